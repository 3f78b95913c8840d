#include "shell/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace orlenta::shell {
namespace {

TEST(WorkerPoolTest, RunsSeveralCallsAtOnce) {
  // Two tasks that each wait for the other: only completes if both run
  // at the same time.
  std::promise<void> a, b;
  auto a_seen = a.get_future().share();
  auto b_seen = b.get_future().share();
  std::promise<bool> done;
  WorkerPool pool(4);  // declared last: joined before what the tasks use goes
  ASSERT_TRUE(pool.Post([&] {
    a.set_value();
    b_seen.wait();
  }));
  ASSERT_TRUE(pool.Post([&] {
    b.set_value();
    done.set_value(a_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  }));
  EXPECT_TRUE(done.get_future().get());
}

TEST(WorkerPoolTest, StopWaitsForRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  std::promise<void> started, release;
  std::atomic<int> ran{0};
  WorkerPool pool(1);
  pool.Post([&] {
    started.set_value();
    release.get_future().wait();
    ++ran;
  });
  started.get_future().wait();
  pool.Post([&] { ++ran; });  // queued behind the running one

  auto stopping = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopping.get();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(pool.Post([&] { ++ran; }));
  pool.Stop();
}

}  // namespace
}  // namespace orlenta::shell
