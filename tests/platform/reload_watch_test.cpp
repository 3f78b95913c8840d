// The watch that asks a service to open its files afresh: a file replaced by
// rename is reported, even at once after the watch is made (a service says it
// is serving right after making it, and a test or an operator may replace a
// store the next moment).
#include "platform/reload_watch.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/test_files.h"

namespace orlenta::platform {
namespace {
namespace fs = std::filesystem;

TEST(ReloadWatch, AFileReplacedByRenameAtOnceIsReported) {
  const testing::ScratchDir dir;
  const fs::path store = dir / "store.dat";
  testing::WriteFile(store, "first");
  std::mutex mu;
  std::condition_variable told;
  std::vector<fs::path> reported;  // guarded by mu
  ReloadWatch watch(
      {store},
      [&](const std::vector<fs::path>& files) {
        std::lock_guard lock(mu);
        reported = files;
        told.notify_all();
      },
      [](const std::string&) {});
  testing::WriteFile(dir / "next.dat", "the second one");
  fs::rename(dir / "next.dat", store);
  std::unique_lock lock(mu);
  ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [&] { return !reported.empty(); }));
  EXPECT_EQ(reported, std::vector<fs::path>{store});
}

}  // namespace
}  // namespace orlenta::platform
