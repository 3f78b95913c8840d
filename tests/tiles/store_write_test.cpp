#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/files.h"
#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"
#include "tiles/store_index.h"
#include "tiles/store_write.h"
#include "tiles/store_write_internal.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

TEST(StoreWrite, WritesExactlyTheDocumentedBytes) {
  ScratchDir dir;
  const auto path = dir / "data" / "tiles.dat";
  auto store = MustOpen(path);
  const std::string m = "tile m, forty bytes of plain text........";
  const std::string a = "tile a";
  const std::string q = "quoted";
  ASSERT_OK(store->Append(
      {{"m/1/2/3.webp", ToBytes(m)}, {"a/0/0/0.webp", ToBytes(a)}, {"q/\"x\"\n", ToBytes(q)}}));
  // Ascending key order: a, m, q.
  std::string index =
      R"({"a/0/0/0.webp":{"offset":8,"size":6},"m/1/2/3.webp":{"offset":14,"size":41},)"
      R"("q/\"x\"\n":{"offset":55,"size":6}})";
  std::string expected = std::string("TILEMAP\x01", 8) + SealedText(a) + SealedText(m) +
                         SealedText(q) + index + Le32(static_cast<std::uint32_t>(index.size()));
  EXPECT_EQ(ReadFile(path), expected);

  // A replacement goes after the end of the file: the old index and length
  // field become unreferenced data, and every byte before stays as it was.
  const std::string first_file = expected;
  const std::string a2 = "tile a, second version";
  ASSERT_OK(store->Append({{"a/0/0/0.webp", ToBytes(a2)}}));
  index = fmt::format(R"({{"a/0/0/0.webp":{{"offset":{},"size":22}},)", first_file.size()) +
          R"("m/1/2/3.webp":{"offset":14,"size":41},"q/\"x\"\n":{"offset":55,"size":6}})";
  expected = first_file + SealedText(a2) + index + Le32(static_cast<std::uint32_t>(index.size()));
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_FALSE(fs::exists(dir / "data" / "tiles.dat.undo"));
  const auto data_size = static_cast<std::int64_t>(first_file.size() + a2.size() - 8);
  EXPECT_EQ(store->Count(), 3);
  EXPECT_EQ(store->DataSize(), data_size);
  EXPECT_EQ(store->Get("a/0/0/0.webp"), ToBytes(a2));
  if (orlenta::testing::kFileModes) {
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms(0755));
  }

  // Reopening reads what was written.
  auto reopened = MustOpen(path);
  EXPECT_EQ(reopened->Get("q/\"x\"\n"), ToBytes(q));
  EXPECT_EQ(reopened->DataSize(), data_size);
}

TEST(StoreWrite, AppendOfNothingWritesNothing) {
  ScratchDir dir;
  auto store = MustOpen(dir / "sub" / "tiles.dat");
  ASSERT_OK(store->Append({}));
  ASSERT_OK(store->Append({{"m/0/0/0.webp", Bytes{}}}));
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_EQ(store->Count(), 0);
}

TEST(StoreWrite, RemoveKeepsTheDataSection) {
  ScratchDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  ASSERT_OK(store->Append({{"m/0/0/0.webp", ToBytes("zero")}, {"m/0/0/1.webp", ToBytes("one")}}));
  const auto before = ReadFile(path);

  ASSERT_OK(store->Remove({"absent/1"}));
  EXPECT_EQ(ReadFile(path), before);

  ASSERT_OK(store->Remove({"m/0/0/0.webp", "absent/1"}));
  EXPECT_EQ(store->Count(), 1);
  // Only a new index is written: the old one joins the data section.
  EXPECT_EQ(store->DataSize(), std::ssize(before) - 8);
  EXPECT_TRUE(ReadFile(path).starts_with(before));
  EXPECT_FALSE(store->Get("m/0/0/0.webp"));
  EXPECT_EQ(store->Get("m/0/0/1.webp"), ToBytes("one"));
  EXPECT_EQ(MustOpen(path)->Count(), 1);
}

TEST(StoreWrite, ClearDeletesTheFileAndStartsAfresh) {
  ScratchDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  ASSERT_OK(store->Clear());  // no file yet
  ASSERT_OK(store->Append({{"m/0/0/0.webp", ToBytes("zero")}}));
  ASSERT_OK(store->Clear());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->DataSize(), 0);
  EXPECT_FALSE(store->Get("m/0/0/0.webp"));
  ASSERT_OK(store->Append({{"m/0/0/1.webp", ToBytes("one")}}));
  EXPECT_EQ(store->Entries().at("m/0/0/1.webp"), (storeEntry{8, 3}));
}

TEST(StoreWrite, ClosedStoreRefusesWrites) {
  ScratchDir dir;
  auto store = MustOpen(dir / "tiles.dat");
  ASSERT_OK(store->Close());
  EXPECT_OK(store->Append({}));
  EXPECT_OK(store->Remove({}));
  EXPECT_EQ(store->Append({{"k", ToBytes("x")}}).error().text(), "地图数据存储已关闭，无法追加");
  EXPECT_EQ(store->Remove({"k"}).error().text(), "地图数据存储已关闭，无法移除");
  EXPECT_EQ(store->Clear().error().text(), "地图数据存储已关闭，无法清空");
  EXPECT_FALSE(fs::exists(dir / "tiles.dat"));
}

TEST(StoreWrite, RefusesToGrowPastTheOffsetRange) {
  ScratchDir dir;
  const auto path = dir / "tiles.dat";
  // A sparse file whose data section is 10 bytes short of the limit.
  const std::int64_t data = kMaxDataSize - 10;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string tail = "{}" + Le32(2);
    ASSERT_TRUE(
        file.write("TILEMAP\x01", 8).seekp(8 + data).write(tail.data(), tail.size()).flush());
  }
  auto store = MustOpen(path);
  ASSERT_EQ(store->DataSize(), data);
  const auto before = fs::last_write_time(path);
  auto status = store->Append({{"m/0/0/0.webp", Bytes(11, 1)}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "地图数据文件超过 4294967287 字节上限，无法继续写入");
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(data + 14));
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_THAT(dir.TempFiles(), IsEmpty());
}

TEST(StoreWrite, TruncatedFileFailsAndIsLeftAsItWas) {
  ScratchDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  ASSERT_OK(store->Append({{"m/0/0/0.webp", Bytes(100, 7)}}));
  // Another program cuts the file inside its data section.
  fs::resize_file(path, 8 + 60);
  const auto cut = ReadFile(path);
  auto status = store->Append({{"m/0/0/1.webp", Bytes(5, 1)}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "地图数据文件的数据段不完整，缺少 40 字节");
  EXPECT_EQ(ReadFile(path), cut);
  EXPECT_FALSE(fs::exists(dir / "tiles.dat.undo"));
  EXPECT_THAT(dir.TempFiles(), IsEmpty());
  EXPECT_EQ(store->Count(), 1);
}

// Whatever the method, the copy is the magic and then the runs of the data
// section, also from a source whose magic was damaged after the store opened
// it, and the next write lands right after it.
TEST(StoreWrite, CopyWritesTheMagicAndTheRunsEitherWay) {
  const std::string magic("TILEMAP\x01", 8);
  const std::string damaged = "TILEMAX\x01";
  std::string data;
  for (int i = 0; data.size() < 3 * 4096 + 5; ++i) data += std::to_string(i * 7919) + ",";
  data.resize(3 * 4096 + 5);
  const auto all = std::ssize(data);
  const struct {
    const char* name;
    std::string source;
    std::vector<DataRun> runs;
    std::string expected;  // or the error's text
  } cases[] = {
      {"data over several blocks, index after it",
       magic + data + "{index}",
       {{8, 8 + all}},
       magic + data},
      {"the start of the data", magic + data, {{8, 108}}, magic + data.substr(0, 100)},
      {"runs with gaps between them",
       magic + data,
       {{10, 20}, {4000, 4100}, {8000, 8 + all}},
       magic + data.substr(2, 10) + data.substr(3992, 100) + data.substr(7992)},
      {"nothing to copy", magic + data, {}, magic},
      {"damaged magic", damaged + data, {{8, 8 + all}}, magic + data},
      {"data shorter than its size",
       magic + data.substr(0, 3000),
       {{8, 3018}},
       "地图数据文件的数据段不完整，缺少 10 字节"},
      {"damaged magic, data shorter than its size",
       damaged + data.substr(0, 3000),
       {{8, 3018}},
       "地图数据文件的数据段不完整，缺少 10 字节"},
  };
  for (const auto& c : cases) {
    for (auto method : {CopyMethod::Kernel, CopyMethod::ReadLoop}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", c.name, method == CopyMethod::Kernel ? "kernel" : "read loop"));
      ScratchDir dir;
      WriteFile(dir / "in", c.source);
      base::FdCloser in(platform::OpenForReading(dir / "in").value_or(-1));
      base::FdCloser out(platform::CreateOrTruncate(dir / "out", 0644).value_or(-1));
      auto copied = copyStoreData(in.get(), out.get(), c.runs, method);
      if (c.expected.starts_with(magic)) {
        ASSERT_OK(copied);
        ASSERT_OK(base::WriteAll(out.get(), std::string_view("+next")));
        EXPECT_EQ(ReadFile(dir / "out"), c.expected + "+next");
      } else {
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text(), c.expected);
      }
    }
  }
}

// An append changes no byte of the file before its old end and never
// replaces the file, so a reader that holds the old index, handle or mapping
// reads on undisturbed.
TEST(StoreWrite, AppendLeavesTheOldFileInPlace) {
  ScratchDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  std::map<std::string, Bytes> first;
  for (int i = 0; i < 40; ++i) {
    first[fmt::format("m/9/{}/0.webp", i)] = Bytes(4001, static_cast<std::uint8_t>(i));
  }
  ASSERT_OK(store->Append(first));
  auto reader = MustOpen(path);
  const auto before = ReadFile(path);
  const auto old_file = platform::OpenForReading(path);
  ASSERT_TRUE(old_file);
  for (int round = 0; round < 3; ++round) {
    ASSERT_OK(store->Append({{fmt::format("m/9/{}/0.webp", round), ToBytes("replaced")},
                             {fmt::format("n/9/{}/0.webp", round), ToBytes("new")}}));
  }
  ASSERT_OK(store->Remove({"m/9/39/0.webp"}));
  const auto file = platform::OpenForReading(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE(platform::SameFile(*file, *old_file)) << "the store file was replaced";
  platform::CloseFile(*file);
  platform::CloseFile(*old_file);
  EXPECT_TRUE(ReadFile(path).starts_with(before));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(reader->Get(fmt::format("m/9/{}/0.webp", i)), first[fmt::format("m/9/{}/0.webp", i)]);
  }
  EXPECT_EQ(store->Get("m/9/1/0.webp"), ToBytes("replaced"));
  EXPECT_FALSE(store->Get("m/9/39/0.webp"));
  EXPECT_EQ(MustOpen(path)->Entries(), store->Entries());
  EXPECT_THAT(dir.TempFiles(), IsEmpty());
}

TEST(StoreWrite, KeysTheIndexCannotHoldAreRefusedAndNothingChanges) {
  struct Case {
    const char* name;
    std::string key;
    std::string error;  // beginning of the error; empty: accepted
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "m/\xff/0.webp", "序列化地图数据索引失败："},
      {"one byte over the key limit", "m/" + std::string(kMaxTileKeyLength - 1, '7'),
       "瓦片键超过 1024 字节上限（1025 字节）："},
      {"at the key limit", "m/" + std::string(kMaxTileKeyLength - 2, '7'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto path = dir / "tiles.dat";
    auto store = MustOpen(path);
    ASSERT_OK(store->Append({{"m/0/0/0.webp", ToBytes("ok")}}));
    const auto before = ReadFile(path);
    auto status = store->Append({{"m/0/0/1.webp", ToBytes("fine")}, {c.key, ToBytes("bad")}});
    if (c.error.empty()) {
      ASSERT_OK(status);
      EXPECT_EQ(store->Get(c.key), ToBytes("bad"));
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_THAT(dir.TempFiles(), IsEmpty());
    EXPECT_EQ(store->Count(), 1);
    EXPECT_EQ(store->Get("m/0/0/0.webp"), ToBytes("ok"));
  }
}

// An index too long for its length field is refused before a byte of it is
// written; at exactly the limit it is written whole.
TEST(StoreWrite, IndexLongerThanItsLengthFieldIsRefused) {
  ScratchDir dir;
  StoreIndex index;
  index.Set("m/0/0/0.webp", storeEntry{8, 3});
  index.Set("m/0/0/1.webp", storeEntry{11, 4});
  const std::string json = *index.Serialize();
  for (const std::uint64_t limit : {json.size() - 1, json.size()}) {
    SCOPED_TRACE(limit);
    const fs::path out_path = dir / ("tail-" + std::to_string(limit));
    const auto out = platform::CreateOrTruncate(out_path, 0644);
    ASSERT_TRUE(out);
    auto status = writeStoreIndexTail(*out, json, limit);
    platform::CloseFile(*out);
    if (limit < json.size()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(
          status.error().text(),
          fmt::format("地图数据索引超过 {} 字节上限（{} 字节），无法写入", limit, json.size()));
      EXPECT_EQ(ReadFile(out_path), "");
    } else {
      ASSERT_OK(status);
      EXPECT_EQ(ReadFile(out_path), json + Le32(static_cast<std::uint32_t>(json.size())));
    }
  }
  EXPECT_EQ(kMaxIndexLength, 0xFFFFFFFFu);
}

using Batches = std::vector<std::map<std::string, Bytes>>;

// Batches of tiles whose keys come from a small set, so that later batches
// insert between earlier keys and replace some of them, and the index grows
// through several table sizes.
Batches InterleavedBatches(int batches) {
  // The fixed seed keeps the batches the same from run to run, so a failure can be repeated.
  std::mt19937 rng(7);
  Batches out(static_cast<std::size_t>(batches));
  for (auto& batch : out) {
    for (int i = 0; i < 40; ++i) {
      // There are 50 * 50 = 2500 possible keys, and 30 batches draw 1200 times, so keys come back.
      // A key drawn twice within a batch leaves it with fewer than 40 tiles. Sizes run from 1 to
      // 300, never 0, because empty tiles are dropped.
      batch[fmt::format("m/9/{}/{}.webp", rng() % 50, rng() % 50)] =
          Bytes(1 + rng() % 300, static_cast<std::uint8_t>(rng()));
    }
  }
  return out;
}

// After every append the store's index and summaries are what opening its
// file gives, whether the batch was set into the index in place or into a
// grown copy.
TEST(StoreWrite, IndexAndSummariesAfterEachAppendAreThoseOfTheFile) {
  ScratchDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  for (const auto& batch : InterleavedBatches(30)) {
    ASSERT_OK(store->Append(batch));
    auto reopened = MustOpen(path);
    ASSERT_EQ(store->Entries(), reopened->Entries());
    ASSERT_EQ(*store->Summaries(), *reopened->Summaries());
  }
  ASSERT_OK(store->Append({{"other/3/1/2.webp", ToBytes("x")}}));
  EXPECT_EQ(*store->Summaries(), *MustOpen(path)->Summaries());
  EXPECT_EQ(store->Get("other/3/1/2.webp"), ToBytes("x"));
}

// The builder's file is the file the same Appends to an empty store leave.
// Staging every batch and committing once is what the builder does.
TEST(StoreBuilder, WritesWhatStagedBatchesOfAnEmptyStoreCommitOnceWrite) {
  const struct {
    const char* name;
    Batches batches;
  } cases[] = {
      {"one batch, keys in byte order",
       {{{"m/1/2/3.webp", ToBytes("tile m")},
         {"a/0/0/0.webp", ToBytes("a")},
         {"B/0/0/0.webp", ToBytes("b")}}}},
      {"a key written again points at its new bytes",
       {{{"a/0/0/0.webp", ToBytes("first")}, {"c/0/0/0.webp", ToBytes("c")}},
        {{"a/0/0/0.webp", ToBytes("second, longer")}}}},
      {"empty tiles and batches are dropped",
       {{{"e/0/0/0.webp", Bytes{}}},
        {},
        {{"f/0/0/0.webp", ToBytes("f")}, {"g/0/0/0.webp", Bytes{}}}}},
      // Where the rewrite clones whole blocks and copies the rest.
      {"data over several blocks, rewritten twice",
       {{{"a/0/0/0.webp", Bytes(5000, 1)}, {"b/0/0/0.webp", Bytes(7001, 2)}},
        {{"c/0/0/0.webp", Bytes(4096, 3)}},
        {{"a/0/0/0.webp", Bytes(3, 4)}}}},
      // Each append's index spliced into the one before it.
      {"many batches between and over earlier keys", InterleavedBatches(30)},
      {"keys with escapes among them",
       {{{"m/0/0/0.webp", ToBytes("a")}, {"q/\"x\"", ToBytes("q")}},
        {{"m/0/0/1.webp", ToBytes("b")}},
        {{"a/0/0/0.webp", ToBytes("c")}, {"q/\"x\"", ToBytes("r")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto store = MustOpen(dir / "appended.dat");
    auto builder = StoreBuilder::Create(dir / "built" / "maps.dat", TestKey());
    ASSERT_OK(builder);
    for (const auto& batch : c.batches) {
      ASSERT_OK(store->Stage(batch));
      ASSERT_OK(builder->Append(batch));
    }
    ASSERT_OK(store->Commit());
    ASSERT_OK(builder->Commit());
    EXPECT_EQ(ReadFile(dir / "built" / "maps.dat"), ReadFile(dir / "appended.dat"));
    if (orlenta::testing::kFileModes) {
      EXPECT_EQ(fs::status(dir / "built" / "maps.dat").permissions(), fs::perms(0644));
    }
    EXPECT_THAT(dir.TempFiles(), IsEmpty());
  }
}

TEST(StoreBuilder, NothingAppearsWithoutCommit) {
  ScratchDir dir;
  const auto path = dir / "maps.dat";
  {
    auto builder = StoreBuilder::Create(path, TestKey());
    ASSERT_OK(builder);
    ASSERT_OK(builder->Append({{"m/0/0/0.webp", ToBytes("tile")}}));
    EXPECT_THAT(dir.TempFiles(), ::testing::SizeIs(1));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(dir.TempFiles(), IsEmpty());

  // A failed commit (an index that cannot be serialised) leaves nothing
  // either, and spends the builder.
  auto builder = StoreBuilder::Create(path, TestKey());
  ASSERT_OK(builder);
  ASSERT_OK(builder->Append({{"m/0/0/0.webp", ToBytes("tile")}, {"m/\xff/0.webp", ToBytes("x")}}));
  auto commit = builder->Commit();
  ASSERT_FALSE(commit);
  EXPECT_THAT(commit.error().text(), ::testing::StartsWith("序列化地图数据索引失败："));
  EXPECT_FALSE(builder->Commit());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(dir.TempFiles(), IsEmpty());
}

}  // namespace
}  // namespace orlenta::tiles
