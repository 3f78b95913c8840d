#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/service.h"
#include "tiles/store.h"
#include "tiles/tile_handler.h"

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
  ASSERT_OK(opened);
  auto store = *opened;
  ASSERT_OK(store->Append({{"m/0/0/0.webp", TileFor(0)}}));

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
    ASSERT_OK(store->Append(
        {{"m/0/0/" + std::to_string(i) + ".webp", TileFor(i)}, {"m/0/0/0.webp", TileFor(0)}}));
  }
  ASSERT_OK(store->Close());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_FALSE(store->Get("m/0/0/0.webp"));
  EXPECT_EQ(store->Count(), 40);
}

// Every kind of lookup, each on a thread of its own, while the overlay is
// appended to, pruned, compacted and cleared: whatever a lookup reads of a generation
// stays alive while it is read, and figures answered together come from
// one generation.
TEST(StoreConcurrency, EveryLookupDuringOverlayWrites) {
  ScratchDir dir;
  auto service = std::shared_ptr<Service>(NewService());
  ASSERT_OK(service->LoadBase(dir / "maps.dat", TestKey()));
  ASSERT_OK(service->Base()->Append({{"base/1/0/0.webp", TileFor(0)}}));
  ASSERT_OK(service->LoadBase(dir / "maps.dat", TestKey()));
  ASSERT_OK(service->LoadOverlay(dir / "tiles.dat", TestKey()));
  const std::shared_ptr<Store> overlay = service->Overlay();
  const base::HttpHandler handler = TileHandler(service);

  // Many maps, so that walking a generation's summaries takes a while.
  const auto key = [](int i) {
    return "m" + std::to_string(i % 64) + "/5/" + std::to_string(i % 32) + "/0.webp";
  };
  std::atomic<bool> stop{false};
  std::atomic<int> inconsistent{0};
  const std::vector<std::function<void(int)>> lookups = {
      [&](int n) { (void)service->Get(key(n)); },
      [&](int n) {
        base::ByteBuffer buffer;
        (void)service->GetTagged(key(n), buffer);
        (void)service->Tag(key(n + 1), buffer);
      },
      [&](int) { (void)service->Summary("m1"); },
      [&](int) {
        for (const auto& [name, summary] : service->Summaries()) {
          if (summary.MinZoom > summary.MaxZoom) ++inconsistent;
        }
      },
      [&](int) {
        const OverlayInfo info = service->OverlayInfo();
        std::int64_t counted = 0;
        for (const auto& [name, count] :
             info.Maps.value_or(std::map<std::string, std::int64_t>{})) {
          counted += count;
        }
        if (counted != info.Total) ++inconsistent;
      },
      [&](int) {
        // What the preview lists: every map the overlay counts has an extent.
        const MapsOverview overview = service->Overview();
        for (const auto& [name, count] :
             overview.Overlay.Maps.value_or(std::map<std::string, std::int64_t>{})) {
          if (count > 0 && !overview.Summaries.contains(name)) ++inconsistent;
        }
      },
      [&](int) { (void)overlay->Listing()->Tiles("m1", 5); },
      [&](int) { (void)overlay->Count(), (void)overlay->DataSize(), (void)overlay->Maps(); },
      [&](int) { (void)overlay->Entries(); },
      [&](int) {
        base::ByteBuffer body;
        std::string fields;
        base::ServedRequest request;
        request.Method = "GET";
        request.Path = "/m1.json";
        request.Host = "h";
        (void)handler(request, body, fields);
      },
  };
  std::vector<std::thread> readers;
  for (const auto& lookup : lookups) {
    readers.emplace_back([&] {
      for (int n = 0; !stop.load(); ++n) lookup(n);
    });
  }
  for (int round = 0; round < 40; ++round) {
    std::map<std::string, Bytes> batch;
    for (int i = 0; i < 64; ++i) batch.emplace(key(round * 64 + i), TileFor(round + i));
    ASSERT_OK(overlay->Append(batch));
    ASSERT_OK(overlay->Remove({key(round * 64), key(round * 64 + 1)}));
    if (round % 10 == 4) {
      ASSERT_OK(overlay->Compact());
    }
    if (round % 10 == 9) {
      ASSERT_OK(overlay->Clear());
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace orlenta::tiles
