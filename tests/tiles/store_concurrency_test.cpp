#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;

Bytes TileFor(int i) {
  return FakeWebP(std::string(100 + i % 50, static_cast<char>('a' + i % 26)));
}

// Readers run throughout rewrites and the final Close: every tile they get is
// whole and right, and nothing crashes (this test earns its keep under the
// sanitizer build).
TEST(StoreConcurrency, GetDuringAppendAndClose) {
  ScratchDir dir;
  auto opened = Store::OpenStore(dir / "tiles.dat", TestKey());
  ASSERT_TRUE(opened);
  auto store = *opened;
  ASSERT_TRUE(store->Append({{"m/0/0/0.webp", TileFor(0)}}));

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int n = 0; !stop.load(); ++n) {
        const int i = (n + r) % 40;
        if (auto tile = store->Get("m/0/0/" + std::to_string(i) + ".webp")) {
          ++found;
          if (*tile != TileFor(i)) ++wrong;
        }
      }
    });
  }
  for (int i = 1; i < 40; ++i) {
    // Each batch also rewrites tile 0 with the same content.
    ASSERT_TRUE(store->Append(
        {{"m/0/0/" + std::to_string(i) + ".webp", TileFor(i)}, {"m/0/0/0.webp", TileFor(0)}}));
  }
  ASSERT_TRUE(store->Close());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_FALSE(store->Get("m/0/0/0.webp"));
  EXPECT_EQ(store->Count(), 40);
}

}  // namespace
}  // namespace orlenta::tiles
