// Compaction keeps exactly the bytes the index refers to: every tile reads
// as before, from a file as short as its tiles and index make it, while a
// reader of the old generation reads on.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/stop_signal.h"
#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
namespace fs = std::filesystem;

using Tiles = std::map<std::string, Bytes>;

TEST(StoreCompact, KeepsOnlyWhatTheIndexRefersTo) {
  struct Case {
    const char* name;
    std::vector<Tiles> appends;
    std::vector<std::string> removed;
    Tiles staged;  // staged and not committed when compaction starts
  };
  const Case cases[] = {
      {"tiles replaced again and again",
       {{{"a/1/0/0.webp", Bytes(3000, 1)}, {"b/1/0/0.webp", Bytes(500, 2)}},
        {{"a/1/0/0.webp", Bytes(2000, 3)}},
        {{"a/1/0/0.webp", Bytes(1000, 4)}, {"c/1/0/0.webp", Bytes(70, 5)}}},
       {},
       {}},
      {"a removed tile",
       {{{"a/1/0/0.webp", Bytes(800, 1)}, {"b/1/0/0.webp", Bytes(900, 2)}}},
       {"a/1/0/0.webp"},
       {}},
      {"staged tiles are committed first",
       {{{"a/1/0/0.webp", Bytes(800, 1)}}, {{"a/1/0/0.webp", Bytes(10, 2)}}},
       {},
       {{"s/1/0/0.webp", Bytes(40, 9)}}},
      {"nothing to reclaim", {{{"a/1/0/0.webp", Bytes(800, 1)}}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path path = dir / "tiles.dat";
    auto opened = Store::OpenStore(path, TestKey());
    ASSERT_OK(opened);
    Store& store = **opened;
    Tiles want;
    for (const auto& batch : c.appends) {
      ASSERT_OK(store.Append(batch));
      for (const auto& [key, tile] : batch) want[key] = tile;
    }
    ASSERT_OK(store.Remove(c.removed));
    for (const auto& key : c.removed) want.erase(key);
    // Opened before the staging: an opening that finds an undo record and
    // a free folder lock undoes what is staged, as after a crash.
    auto old_reader = Store::OpenStore(path, TestKey());
    ASSERT_OK(old_reader);
    const auto old_entries = (*old_reader)->Entries();
    ASSERT_OK(store.Stage(c.staged));
    for (const auto& [key, tile] : c.staged) want[key] = tile;

    auto compacted = store.Compact();
    ASSERT_OK(compacted);
    std::int64_t tile_bytes = 0;
    for (const auto& [key, tile] : want) {
      EXPECT_EQ(store.Get(key), tile) << key;
      tile_bytes += std::ssize(tile);
    }
    EXPECT_EQ(store.Count(), std::ssize(want));
    EXPECT_EQ(store.DataSize(), tile_bytes);
    EXPECT_EQ(store.UnreferencedBytes(), 0);
    EXPECT_EQ(compacted->After, static_cast<std::int64_t>(fs::file_size(path)));
    EXPECT_EQ(compacted->After, store.FileBytes());
    EXPECT_GE(compacted->Before, compacted->After);
    EXPECT_THAT(dir.TempFiles(), ::testing::IsEmpty());
    // The file on disk is what the store now holds.
    auto reopened = Store::OpenStore(path, TestKey());
    ASSERT_OK(reopened);
    EXPECT_EQ((*reopened)->Entries(), store.Entries());
    // A reader of the old generation still reads it whole.
    for (const auto& [key, entry] : old_entries) {
      EXPECT_TRUE((*old_reader)->Get(key)) << key;
    }
    // And the next append goes after the compacted end.
    ASSERT_OK(store.Append({{"n/1/0/0.webp", ToBytes("next")}}));
    EXPECT_EQ(Store::OpenStore(path, TestKey()).value()->Get("n/1/0/0.webp"), ToBytes("next"));
  }
}

// Entries may share bytes; those bytes are kept once and both still read them.
TEST(StoreCompact, SharedBytesAreKeptOnce) {
  ScratchDir dir;
  const fs::path path = dir / "tiles.dat";
  const Bytes sealed = ReferenceCtr(TestKey(), FakeWebP("shared tile"));
  const std::string data = std::string(100, 'x') + std::string(sealed.begin(), sealed.end());
  const std::string index = fmt::format(
      R"({{"a/0/0/0.webp":{{"offset":108,"size":{0}}},"b/0/0/0.webp":{{"offset":108,"size":{0}}}}})",
      sealed.size());
  WriteFile(path, StoreFileBytes(data, index));
  auto store = Store::OpenStore(path, TestKey());
  ASSERT_OK(store);
  // Shared bytes count once per entry, so the figure errs towards keeping.
  EXPECT_LE((*store)->UnreferencedBytes(), 100);
  ASSERT_OK((*store)->Compact());
  EXPECT_EQ((*store)->DataSize(), std::ssize(sealed));
  EXPECT_EQ((*store)->Get("a/0/0/0.webp"), FakeWebP("shared tile"));
  EXPECT_EQ((*store)->Get("b/0/0/0.webp"), FakeWebP("shared tile"));
}

// Closing the window stops a compaction: whether the stop comes before it or
// during its copy, the store file is the one it was, and nothing is left beside it.
TEST(StoreCompact, AStopLeavesTheStoreAsItWas) {
  for (const bool during_copy : {false, true}) {
    SCOPED_TRACE(during_copy ? "raised during the copy" : "raised before");
    ScratchDir dir;
    const fs::path path = dir / "tiles.dat";
    auto opened = Store::OpenStore(path, TestKey());
    ASSERT_OK(opened);
    Store& store = **opened;
    ASSERT_OK(store.Append({{"a/1/0/0.webp", Bytes(3000, 1)}, {"b/1/0/0.webp", Bytes(500, 2)}}));
    ASSERT_OK(store.Append({{"a/1/0/0.webp", Bytes(2000, 3)}}));
    const std::string before = ReadFile(path);
    base::StopSignal stop;
    if (during_copy) {
      store.OnWriteData([&] { stop.Raise(); });
    } else {
      stop.Raise();
    }

    auto compacted = store.Compact(&stop);
    ASSERT_FALSE(compacted);
    EXPECT_TRUE(compacted.error().Is(base::ErrorKind::Cancelled)) << compacted.error().text();
    EXPECT_EQ(compacted.error().text(), "整理已取消");
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_THAT(dir.TempFiles(), ::testing::IsEmpty());
    EXPECT_EQ(store.Get("a/1/0/0.webp"), Bytes(2000, 3));
    EXPECT_EQ(store.FileBytes(), std::ssize(before));
    // Without a stop, the next one compacts.
    store.OnWriteData({});
    ASSERT_OK(store.Compact());
    EXPECT_EQ(store.UnreferencedBytes(), 0);
    EXPECT_EQ(store.Get("b/1/0/0.webp"), Bytes(500, 2));
  }
}

TEST(StoreCompact, WorthItOnlyWhenMostOfALargeFileIsUnreferenced) {
  constexpr std::int64_t kMiB = 1 << 20;
  const struct {
    std::int64_t unreferenced, file;
    bool worth;
  } cases[] = {
      {64 * kMiB, 100 * kMiB, true},
      {64 * kMiB - 1, 100 * kMiB, false},  // too little to bother
      {64 * kMiB, 128 * kMiB, false},      // exactly half
      {64 * kMiB, 128 * kMiB - 1, true},
      {600 * kMiB, 2000 * kMiB, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorthCompacting(c.unreferenced, c.file), c.worth)
        << c.unreferenced << " of " << c.file;
  }
}

}  // namespace
}  // namespace orlenta::tiles
