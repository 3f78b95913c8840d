#include "tiles/traffic_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orlenta::tiles {
namespace {

TEST(TrafficCounter, CountsAnswersByMapAndStatus) {
  auto counter = std::make_shared<TrafficCounter>();
  const base::AnswerObserver observe = CountingObserver(counter);
  for (const base::AnsweredRequest& answer : std::vector<base::AnsweredRequest>{
           {"GET", "/a/1/0/0.webp", 200, 5},
           {"HEAD", "/a/1/0/1.webp", 200, 0},
           {"GET", "/a/1/0/2.webp", 200, 1},  // the client went away after a byte
           {"GET", "/a/304/0/0.webp", 304, 0},
           {"GET", "/a/500/0/0.webp", 500, 25},
           {"GET", "/a/9/9/9.txt", 404, 19},   // served: "a" is a map
           {"GET", "/b/0/0/0.webp", 404, 19},  // never served: unnamed
           {"GET", "/", 404, 19},
           {"GET", "", 400, 15}}) {  // refused
    observe(answer);
  }
  const TrafficTotals totals = counter->Totals();
  ASSERT_EQ(totals.Maps.size(), 2u);
  EXPECT_EQ(totals.Maps.at("a"),
            (TrafficCounts{.Ok = 3, .NotModified = 1, .NotFound = 1, .Other = 1, .Bytes = 50}));
  EXPECT_EQ(totals.Maps.at(""),
            (TrafficCounts{.Ok = 0, .NotModified = 0, .NotFound = 2, .Other = 1, .Bytes = 53}));
  EXPECT_EQ(totals.Sum().Requests(), 9);
}

TEST(TrafficCounter, MadeUpMapNamesDoNotGrowTheTable) {
  TrafficCounter counter;
  for (int i = 0; i < 1000; ++i) counter.Count("junk" + std::to_string(i) + "/0/0/0.webp", 404, 0);
  counter.Count("real/0/0/0.webp", 200, 7);
  // A served map keeps its failures, on whichever thread (and shard) they arrive.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&counter] { counter.Count("real/1/0/0.webp", 404, 0); });
  for (auto& thread : threads) thread.join();
  const TrafficTotals totals = counter.Totals();
  ASSERT_EQ(totals.Maps.size(), 2u);
  EXPECT_EQ(totals.Maps.at("").NotFound, 1000);
  EXPECT_EQ(totals.Maps.at("real"), (TrafficCounts{.Ok = 1, .NotFound = 8, .Bytes = 7}));
}

TEST(TrafficCounter, ConcurrentCountsAllArrive) {
  TrafficCounter counter;
  constexpr int kThreads = 6, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < kEach; ++i)
        counter.Count(t % 2 ? "x/0/0/0.webp" : "y/0/0/0.webp", 200, 2);
    });
  }
  // Reading while counting is allowed and sees a consistent, growing sum.
  std::int64_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    const std::int64_t now = counter.Totals().Sum().Requests();
    EXPECT_GE(now, seen);
    seen = now;
  }
  for (auto& thread : threads) thread.join();
  const TrafficTotals totals = counter.Totals();
  EXPECT_EQ(totals.Maps.at("x").Ok, kThreads / 2 * kEach);
  EXPECT_EQ(totals.Maps.at("y").Ok, kThreads / 2 * kEach);
  EXPECT_EQ(totals.Sum().Bytes, 2 * kThreads * kEach);
}

TEST(TrafficCounter, CountsOutliveTheirThreadsAndStayWithTheirCounter) {
  TrafficCounter first, second;
  // Threads one after another, as a server's threads are replaced when it
  // restarts: each takes over the shard of one that has ended.
  for (int t = 0; t < 20; ++t) {
    std::thread([&] {
      for (int i = 0; i < 100; ++i) first.Count(i % 2 ? "m/0/0/0.webp" : "n/0/0/0.webp", 200, 1);
    }).join();
  }
  // One thread counting for both in turn keeps them apart.
  for (int i = 0; i < 10; ++i) {
    first.Count("m/0/0/0.webp", 404, 0);
    second.Count("m/0/0/0.webp", 200, 3);
  }
  const TrafficTotals one = first.Totals();
  EXPECT_EQ(one.Maps.at("m"), (TrafficCounts{.Ok = 1000, .NotFound = 10, .Bytes = 1000}));
  EXPECT_EQ(one.Maps.at("n"), (TrafficCounts{.Ok = 1000, .Bytes = 1000}));
  const TrafficTotals two = second.Totals();
  ASSERT_EQ(two.Maps.size(), 1u);
  EXPECT_EQ(two.Maps.at("m"), (TrafficCounts{.Ok = 10, .Bytes = 30}));
}

}  // namespace
}  // namespace orlenta::tiles
