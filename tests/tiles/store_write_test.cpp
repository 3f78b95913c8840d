#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tile_fixtures.h"
#include "tiles/store.h"
#include "tiles/store_index.h"
#include "tiles/store_write.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

std::shared_ptr<Store> MustOpen(const fs::path& path) {
  auto store = Store::OpenStore(path, TestKey());
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  return store ? *store : nullptr;
}

std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::string SealedText(std::string_view plain) {
  const Bytes sealed = ReferenceCtr(TestKey(), ToBytes(plain));
  return std::string(sealed.begin(), sealed.end());
}

TEST(StoreWrite, WritesExactlyTheDocumentedBytes) {
  TempDir dir;
  const auto path = dir / "data" / "tiles.dat";
  auto store = MustOpen(path);
  const std::string m = "tile m, forty bytes of plain text........";
  const std::string a = "tile a";
  const std::string q = "quoted";
  ASSERT_TRUE(store->Append({{"m/1/2/3.webp", ToBytes(m)},
                             {"a/0/0/0.webp", ToBytes(a)},
                             {"q/\"x\"\n", ToBytes(q)}}));
  // Ascending key order: a, m, q.
  std::string index = R"({"a/0/0/0.webp":{"offset":8,"size":6},"m/1/2/3.webp":{"offset":14,"size":41},)"
                      R"("q/\"x\"\n":{"offset":55,"size":6}})";
  std::string expected = std::string("TILEMAP\x01", 8) + SealedText(a) + SealedText(m) +
                         SealedText(q) + index + Le32(static_cast<std::uint32_t>(index.size()));
  EXPECT_EQ(ReadFile(path), expected);

  // A replacement goes after the copied data; the old bytes stay.
  const std::string a2 = "tile a, second version";
  ASSERT_TRUE(store->Append({{"a/0/0/0.webp", ToBytes(a2)}}));
  index = R"({"a/0/0/0.webp":{"offset":61,"size":22},"m/1/2/3.webp":{"offset":14,"size":41},)"
          R"("q/\"x\"\n":{"offset":55,"size":6}})";
  expected = std::string("TILEMAP\x01", 8) + SealedText(a) + SealedText(m) + SealedText(q) +
             SealedText(a2) + index + Le32(static_cast<std::uint32_t>(index.size()));
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(store->Count(), 3);
  EXPECT_EQ(store->DataSize(), 75);
  EXPECT_EQ(store->Get("a/0/0/0.webp"), ToBytes(a2));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms(0755));

  // Reopening reads what was written.
  auto reopened = MustOpen(path);
  EXPECT_EQ(reopened->Get("q/\"x\"\n"), ToBytes(q));
  EXPECT_EQ(reopened->DataSize(), 75);
}

TEST(StoreWrite, AppendOfNothingWritesNothing) {
  TempDir dir;
  auto store = MustOpen(dir / "sub" / "tiles.dat");
  ASSERT_TRUE(store->Append({}));
  ASSERT_TRUE(store->Append({{"m/0/0/0.webp", Bytes{}}}));
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_EQ(store->Count(), 0);
}

TEST(StoreWrite, RemoveKeepsTheDataSection) {
  TempDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  ASSERT_TRUE(store->Append({{"m/0/0/0.webp", ToBytes("zero")}, {"m/0/0/1.webp", ToBytes("one")}}));
  const auto before = ReadFile(path);

  ASSERT_TRUE(store->Remove({"absent/1"}));
  EXPECT_EQ(ReadFile(path), before);

  ASSERT_TRUE(store->Remove({"m/0/0/0.webp", "absent/1"}));
  EXPECT_EQ(store->Count(), 1);
  EXPECT_EQ(store->DataSize(), 7);
  EXPECT_FALSE(store->Get("m/0/0/0.webp"));
  EXPECT_EQ(store->Get("m/0/0/1.webp"), ToBytes("one"));
  EXPECT_EQ(MustOpen(path)->Count(), 1);
}

TEST(StoreWrite, ClearDeletesTheFileAndStartsAfresh) {
  TempDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  ASSERT_TRUE(store->Clear());  // no file yet
  ASSERT_TRUE(store->Append({{"m/0/0/0.webp", ToBytes("zero")}}));
  ASSERT_TRUE(store->Clear());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store->Count(), 0);
  EXPECT_EQ(store->DataSize(), 0);
  EXPECT_FALSE(store->Get("m/0/0/0.webp"));
  ASSERT_TRUE(store->Append({{"m/0/0/1.webp", ToBytes("one")}}));
  EXPECT_EQ(store->Entries().at("m/0/0/1.webp"), (StoreEntry{8, 3}));
}

TEST(StoreWrite, ClosedStoreRefusesWrites) {
  TempDir dir;
  auto store = MustOpen(dir / "tiles.dat");
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->Append({}));
  EXPECT_TRUE(store->Remove({}));
  EXPECT_EQ(store->Append({{"k", ToBytes("x")}}).error().text(), "地图数据存储已关闭，无法追加");
  EXPECT_EQ(store->Remove({"k"}).error().text(), "地图数据存储已关闭，无法移除");
  EXPECT_EQ(store->Clear().error().text(), "地图数据存储已关闭，无法清空");
  EXPECT_FALSE(fs::exists(dir / "tiles.dat"));
}

TEST(StoreWrite, RefusesToGrowPastTheOffsetRange) {
  TempDir dir;
  const auto path = dir / "tiles.dat";
  // A sparse file whose data section is 10 bytes short of the limit.
  const std::int64_t data = kMaxDataSize - 10;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "TILEMAP\x01", 8, 0), 8);
    const std::string tail = "{}" + Le32(2);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), 8 + data), static_cast<ssize_t>(tail.size()));
    ::close(fd);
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
  TempDir dir;
  const auto path = dir / "tiles.dat";
  auto store = MustOpen(path);
  ASSERT_TRUE(store->Append({{"m/0/0/0.webp", Bytes(100, 7)}}));
  // Another program cuts the file inside its data section.
  fs::resize_file(path, 8 + 60);
  const auto cut = ReadFile(path);
  auto status = store->Append({{"m/0/0/1.webp", Bytes(5, 1)}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "地图数据文件的数据段不完整，缺少 40 字节");
  EXPECT_EQ(ReadFile(path), cut);
  EXPECT_THAT(dir.TempFiles(), IsEmpty());
  EXPECT_EQ(store->Count(), 1);
}

TEST(StoreWrite, CopyDetectsShortDataEitherWay) {
  TempDir dir;
  WriteFile(dir / "in", std::string(8 + 3000, 'd'));
  for (auto method : {CopyMethod::Kernel, CopyMethod::ReadLoop}) {
    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(copyStoreData(in, out, 3000, method));
    EXPECT_EQ(ReadFile(dir / "out"), std::string(3000, 'd'));
    auto short_copy = copyStoreData(in, out, 3010, method);
    ASSERT_FALSE(short_copy);
    EXPECT_EQ(short_copy.error().text(), "地图数据文件的数据段不完整，缺少 10 字节");
    ::close(in);
    ::close(out);
  }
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
    TempDir dir;
    const auto path = dir / "tiles.dat";
    auto store = MustOpen(path);
    ASSERT_TRUE(store->Append({{"m/0/0/0.webp", ToBytes("ok")}}));
    const auto before = ReadFile(path);
    auto status = store->Append({{"m/0/0/1.webp", ToBytes("fine")}, {c.key, ToBytes("bad")}});
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.error().text();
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
  TempDir dir;
  StoreIndex index;
  index.Set("m/0/0/0.webp", StoreEntry{8, 3});
  index.Set("m/0/0/1.webp", StoreEntry{11, 4});
  const std::string json = *index.Serialize();
  for (const std::uint64_t limit : {json.size() - 1, json.size()}) {
    SCOPED_TRACE(limit);
    const fs::path out_path = dir / ("tail-" + std::to_string(limit));
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    auto status = writeStoreIndexTail(out, index, limit);
    ::close(out);
    if (limit < json.size()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), fmt::format("地图数据索引超过 {} 字节上限（{} 字节），无法写入", limit,
                                                   json.size()));
      EXPECT_EQ(ReadFile(out_path), "");
    } else {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(ReadFile(out_path), json + Le32(static_cast<std::uint32_t>(json.size())));
    }
  }
  EXPECT_EQ(kMaxIndexLength, 0xFFFFFFFFu);
}

using Batches = std::vector<std::map<std::string, Bytes>>;

// The builder's file is the file the same Appends to an empty store leave.
TEST(StoreBuilder, WritesWhatAppendsToAnEmptyStoreWrite) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = MustOpen(dir / "appended.dat");
    auto builder = StoreBuilder::Create(dir / "built" / "maps.dat", TestKey());
    ASSERT_TRUE(builder) << builder.error().text();
    for (const auto& batch : c.batches) {
      ASSERT_TRUE(store->Append(batch));
      ASSERT_TRUE(builder->Append(batch));
    }
    ASSERT_TRUE(builder->Commit());
    EXPECT_EQ(ReadFile(dir / "built" / "maps.dat"), ReadFile(dir / "appended.dat"));
    EXPECT_EQ(fs::status(dir / "built" / "maps.dat").permissions(), fs::perms(0644));
    EXPECT_THAT(dir.TempFiles(), IsEmpty());
  }
}

TEST(StoreBuilder, NothingAppearsWithoutCommit) {
  TempDir dir;
  const auto path = dir / "maps.dat";
  {
    auto builder = StoreBuilder::Create(path, TestKey());
    ASSERT_TRUE(builder);
    ASSERT_TRUE(builder->Append({{"m/0/0/0.webp", ToBytes("tile")}}));
    EXPECT_THAT(dir.TempFiles(), ::testing::SizeIs(1));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(dir.TempFiles(), IsEmpty());

  // A failed commit (an index that cannot be serialised) leaves nothing
  // either, and spends the builder.
  auto builder = StoreBuilder::Create(path, TestKey());
  ASSERT_TRUE(builder);
  ASSERT_TRUE(
      builder->Append({{"m/0/0/0.webp", ToBytes("tile")}, {"m/\xff/0.webp", ToBytes("x")}}));
  auto commit = builder->Commit();
  ASSERT_FALSE(commit);
  EXPECT_THAT(commit.error().text(), ::testing::StartsWith("序列化地图数据索引失败："));
  EXPECT_FALSE(builder->Commit());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(dir.TempFiles(), IsEmpty());
}

}  // namespace
}  // namespace orlenta::tiles
