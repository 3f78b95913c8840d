/*
 * Exercises importing a zip of map tiles into a store, from naming a single entry up to refusing
 * whole archives. The import tests write a zip into a scratch directory, open a store on a path
 * with no file yet, import, and compare counters, detail lines and store contents. A bad entry is
 * counted and the import goes on, while an unreadable archive, an exceeded package limit or a
 * failed append ends it with an error. Tiles are stored in batches, so such an error can leave
 * earlier batches in the store.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/json/serialize.hpp>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/importer.h"
#include "tiles/store.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Zip items take their data as a string, so the bytes are copied. The sizes expected below imply
// twelve bytes before the payload: Tile("one") counts as 15.
std::string Tile(std::string_view payload) {
  const Bytes b = FakeWebP(payload);
  return std::string(b.begin(), b.end());
}

std::shared_ptr<Store> Open(const fs::path& path) {
  auto store = Store::OpenStore(path, TestKey());
  EXPECT_OK(store);
  return *store;
}

TEST(InferTilePath, KeysFromEntryNames) {
  // The key comes from the last four parts: map, zoom, x and y. Either slash separates, empty
  // parts vanish, the extension is lowered and digits stay as written, so 007 remains 007. A "."
  // or ".." part refuses the name even where, as in top/./m/1/2/3.webp, the last four parts would
  // do.
  const std::pair<const char*, const char*> cases[] = {
      {"top/m1/12/3402/1550.webp", "m1/12/3402/1550.webp"},
      {"m1/12/3402/1551.WEBP", "m1/12/3402/1551.webp"},
      {"m1\\12\\3402\\1551.webp", "m1/12/3402/1551.webp"},
      {"//a_b-C//007/08//09.webp/", "a_b-C/007/08/09.webp"},
      {"../m/1/2/3.webp", nullptr},
      {"m/1/2/../3.webp", nullptr},
      {"top/./m/1/2/3.webp", nullptr},
      {"m x/1/2/3.webp", nullptr},
      {"m\xc3\xa9/1/2/3.webp", nullptr},
      {"m/a/2/3.webp", nullptr},
      {"m/1/b/3.webp", nullptr},
      {"m/1/2/abc.webp", nullptr},
      {"m/1/2/.webp", nullptr},
      {"1/2/3.webp", nullptr},
      {"m/1/2/3.png", nullptr},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    auto got = inferTilePath(name);
    if (key == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got, key);
    }
  }
}

TEST(IsWebP, ChecksTheSignatureOnly) {
  // The size field claims far more than the twelve bytes given, yet the data passes: the length is
  // not compared.
  EXPECT_TRUE(isWebP(ToBytes("RIFF\xff\xff\xff\xffWEBP")));
  EXPECT_FALSE(isWebP(ToBytes("RIFF\0\0\0\0WEB")));
  EXPECT_FALSE(isWebP(ToBytes("RIFX\0\0\0\0WEBPxxxx")));
  EXPECT_FALSE(isWebP(ToBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR")));
}

TEST(Import, CountsEveryKindOfEntry) {
  ScratchDir dir;
  const auto zip = dir / "pack.zip";
  // With the twelve header bytes this makes a tile of exactly kMaxTileSize, which is still taken;
  // one more character is too large.
  const std::string big(kMaxTileSize - 12, 'b');
  WriteZip(zip, {
                    {.name = "m1/", .directory = true},
                    {.name = "m1/12", .directory = true},
                    {.name = "top/m1/12/3402/1550.webp", .data = Tile("one"), .deflate = true},
                    {.name = "m1\\12\\3402\\1551.WEBP", .data = Tile("two")},
                    {.name = "readme.txt", .data = "hello"},
                    {.name = "m2/1/1/1.png", .data = "\x89PNG"},
                    {.name = "m2/1/1/abc.webp", .data = Tile("x")},
                    {.name = "../../evil/1/2/3.webp", .data = Tile("evil")},
                    {.name = "m2/1/1/1.webp", .data = "\x89PNG\r\n\x1a\n0000"},
                    {.name = "m2/1/1/2.webp", .data = Tile(big), .deflate = true},
                    {.name = "m2/1/1/3.webp", .data = Tile(big + "!"), .deflate = true},
                    {.name = "m2/1/1/4.webp", .data = Tile("bad crc"), .crc = 1234},
                    {.name = "m2/1/1/5.webp",
                     .data = Tile("longer than declared"),
                     .deflate = true,
                     .declared_size = 10},
                    {.name = "m2/1/1/6.webp", .data = Tile("shorter"), .declared_size = 40},
                    {.name = "m3/0/0/0.webp", .data = Tile("first")},
                    {.name = "x/m3/0/0/0.webp", .data = Tile("second")},
                });
  auto store = Open(dir / "data" / "tiles.dat");
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto result =
      store->Import(zip, [&](std::int64_t p, std::int64_t t) { calls.emplace_back(p, t); });
  ASSERT_OK(result);

  EXPECT_EQ(result->Imported, 5);  // 1550, 1551, 2 and both copies of m3/0/0/0
  // Directory entries appear in no counter: the 14 files split into 5 imported, 4 skipped for
  // their names and 5 failed on size or content.
  EXPECT_EQ(result->Skipped, 4);
  EXPECT_EQ(result->Failed, 5);
  EXPECT_EQ(result->Maps, (std::vector<std::string>{"m1", "m2", "m3"}));
  ASSERT_TRUE(result->Details);
  const auto& details = *result->Details;
  ASSERT_EQ(details.size(), 9u);
  EXPECT_EQ(details[0], "readme.txt 不是 webp 文件");
  EXPECT_EQ(details[1], "m2/1/1/1.png 不是 webp 文件");
  EXPECT_EQ(details[2], "m2/1/1/abc.webp 结构不匹配");
  EXPECT_EQ(details[3], "../../evil/1/2/3.webp 结构不匹配");
  EXPECT_EQ(details[4], "m2/1/1/1.webp 不是合法的 WebP 文件");
  EXPECT_EQ(details[5], "m2/1/1/3.webp 条目过大");
  EXPECT_THAT(details[6], ::testing::StartsWith("m2/1/1/4.webp 读取失败：读取压缩条目失败："));
  EXPECT_THAT(details[7], ::testing::StartsWith("m2/1/1/5.webp 读取失败：读取压缩条目失败："));
  EXPECT_THAT(details[8], ::testing::StartsWith("m2/1/1/6.webp 读取失败：读取压缩条目失败："));

  // Bytes adds up the imports, not what the store ends up holding: the 17 bytes of "first" count
  // although "second" replaces it under the same key. That is also why five imports leave four
  // tiles.
  EXPECT_EQ(result->Bytes, 2 * 15 + static_cast<std::int64_t>(kMaxTileSize) + 17 + 18);
  EXPECT_EQ(store->Count(), 4);
  EXPECT_EQ(store->Get("m1/12/3402/1551.webp"), FakeWebP("two"));
  EXPECT_EQ(store->Get("m3/0/0/0.webp"), FakeWebP("second"));
  // Progress leaves out skipped entries but includes failed ones: 14 files less 4 is 10, plus the
  // opening call with 0 processed.
  EXPECT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls.front(), (std::pair<std::int64_t, std::int64_t>{0, 10}));
  EXPECT_EQ(calls.back(), (std::pair<std::int64_t, std::int64_t>{10, 10}));
  // Nothing but the store was written.
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("data", "pack.zip", "tiles.dat"));
}

TEST(Import, TilePathsLongerThanTheStoreTakesFailAlone) {
  ScratchDir dir;
  const auto zip = dir / "pack.zip";
  // The digits alone fill the limit, so the parts around them push the key over it. The name is
  // otherwise well formed, which makes the entry a failure and not a skip.
  const std::string long_name = "m/1/" + std::string(kMaxTileKeyLength, '2') + "/3.webp";
  WriteZip(zip, {{.name = "m/1/2/3.webp", .data = Tile("kept")},
                 {.name = long_name, .data = Tile("long")}});
  auto store = Open(dir / "data" / "tiles.dat");
  auto result = store->Import(zip);
  ASSERT_OK(result);
  EXPECT_EQ(result->Imported, 1);
  EXPECT_EQ(result->Failed, 1);
  EXPECT_THAT(result->Details.value_or(std::vector<std::string>{}),
              ElementsAre(long_name + " 路径超过 1024 字节上限"));
  EXPECT_EQ(store->Count(), 1);
}

TEST(Import, ListsTwentyReasonsAndSummarisesTheRest) {
  ScratchDir dir;
  std::vector<ZipItem> items;
  for (int i = 0; i < 25; ++i) items.push_back({.name = fmt::format("f{}.txt", i), .data = "x"});
  WriteZip(dir / "p.zip", items);
  auto store = Open(dir / "tiles.dat");
  bool called = false;
  auto result = store->Import(dir / "p.zip", [&](auto, auto) { called = true; });
  ASSERT_OK(result);
  EXPECT_EQ(result->Skipped, 25);
  // Twenty reasons and one line for the other 25 - 20 = 5; Skipped keeps the full count.
  ASSERT_EQ(result->Details->size(), 21u);
  EXPECT_EQ(result->Details->back(), "还有 5 条…");
  // With no tile path in the archive, Maps stays unset, progress is not called and no store file
  // appears. If there are tile paths but all of them fail, Maps is an empty list instead, as
  // BombWithLyingSizeStopsEarly expects.
  EXPECT_FALSE(result->Maps);
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(dir / "tiles.dat"));
  EXPECT_EQ(boost::json::serialize(ToJson(ImportResult{})),
            R"({"imported":0,"skipped":0,"failed":0,"maps":null,"bytes":0,"details":null})");
}

std::vector<ZipItem> ManyTiles(int n, std::size_t payload = 1) {
  std::vector<ZipItem> items;
  for (int i = 0; i < n; ++i) {
    // The division keeps keys distinct: tile 1099 becomes m/5/10/99.webp.
    items.push_back({.name = fmt::format("m/5/{}/{}.webp", i / 100, i % 100),
                     .data = Tile(std::string(payload, 't'))});
  }
  return items;
}

// Batches of 512 reach the file; a commit makes them visible once they are
// four times the index's bytes (an entry's index text is about 45 bytes),
// and at the end.
TEST(Import, CommitsBatchesOf512OnceTheyOutweighTheIndex) {
  // With a payload of 1, a batch is about 512 * 13 = 6656 bytes. The first meets an empty index
  // and is committed; the second is below 4 * 512 * 45 = 92160 and waits for the end. At 2012
  // bytes a tile, a batch is about 1 MB and is committed at once.
  const struct {
    const char* name;
    std::size_t payload;
    std::vector<std::int64_t> visible;  // the store's count as the import goes
  } cases[] = {
      {"tiles smaller than their index entries", 1, {0, 512, 1100}},
      {"tiles far larger than their index entries", 2000, {0, 512, 1024, 1100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteZip(dir / "p.zip", ManyTiles(1100, c.payload));
    auto store = Open(dir / "tiles.dat");
    std::vector<std::int64_t> counts_seen;
    std::int64_t calls = 0;
    auto result = store->Import(dir / "p.zip", [&](std::int64_t processed, std::int64_t total) {
      if (calls++ == 0) {
        EXPECT_EQ(processed, 0);
      }
      EXPECT_EQ(total, 1100);
      if (counts_seen.empty() || counts_seen.back() != store->Count())
        counts_seen.push_back(store->Count());
    });
    ASSERT_OK(result);
    // Added without comparing, because the remaining tiles are committed after the last progress
    // call. If that call already saw 1100, the number would be listed twice.
    counts_seen.push_back(store->Count());
    EXPECT_EQ(calls, 1101);
    EXPECT_EQ(counts_seen, c.visible);
    EXPECT_EQ(result->Maps, std::vector<std::string>{"m"});
    EXPECT_EQ(Open(dir / "tiles.dat")->Count(), 1100);
  }
}

TEST(Import, FailedAppendKeepsEarlierBatches) {
  ScratchDir dir;
  WriteZip(dir / "p.zip", ManyTiles(1100, 2000));
  auto store = Open(dir / "tiles.dat");
  auto result = store->Import(dir / "p.zip", [&](std::int64_t processed, std::int64_t) {
    // By 1030 both full batches, 1024 tiles, are committed, so closing the store here makes only
    // the append of the last 76 fail.
    if (processed == 1030) {
      ASSERT_OK(store->Close());
    }
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "写入地图数据失败：地图数据存储已关闭，无法追加");
  EXPECT_EQ(Open(dir / "tiles.dat")->Count(), 1024);
}

TEST(Import, LimitsEndTheImport) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<ZipItem> items;
    ImportLimits limits;
    std::string error;
    std::int64_t stored;
  };
  ImportLimits three_entries;
  three_entries.MaxEntries = 3;
  ImportLimits small_actual;
  small_actual.MaxActualBytes = 100;
  small_actual.BatchTiles = 1;
  // Files that are not tiles count towards the entry limit, so notes.txt is the fourth. Two
  // declared sizes of 300 MiB pass singly but add up to 629145600 bytes. In the last case a tile
  // is 72 bytes: the first fits in 100 and, with one tile to a batch, is stored before the second
  // brings the total to 144.
  const Case cases[] = {
      {"entries may reach the limit", ManyTiles(3), three_entries, "", 3},
      {"one entry too many",
       [] {
         auto items = ManyTiles(3);
         items.push_back({.name = "notes.txt"});
         return items;
       }(),
       three_entries, "地图资源包条目数超过上限 3", 0},
      {"declared sizes over 512 MiB",
       {{.name = "m/1/1/1.webp", .data = Tile("a"), .declared_size = 300u << 20},
        {.name = "m/1/1/2.webp", .data = Tile("b"), .declared_size = 300u << 20}},
       ImportLimits{},
       "地图资源包解压后体积超过上限 536870912 字节",
       0},
      {"bytes read over the limit",
       {{.name = "m/1/1/1.webp", .data = Tile(std::string(60, 'a'))},
        {.name = "m/1/1/2.webp", .data = Tile(std::string(60, 'b'))}},
       small_actual,
       "地图资源包实际解压体积超过上限 100 字节",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = dir / "p.zip";
    const auto path = dir / (std::string(c.name) + ".dat");
    WriteZip(zip, c.items);
    auto store = Open(path);
    auto result = ImportPackage(*store, zip, {}, c.limits);
    if (c.error.empty()) {
      EXPECT_OK(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
    EXPECT_EQ(store->Count(), c.stored);
  }
}

TEST(Import, DefaultEntryLimitIsChecked) {
  ScratchDir dir;
  // One entry above the default limit. No name here is a tile path, so without the limit the
  // import would succeed with 200001 skips.
  std::vector<ZipItem> items(200001, ZipItem{});
  for (std::size_t i = 0; i < items.size(); ++i) items[i].name = fmt::format("{}.txt", i);
  WriteZip(dir / "p.zip", items);
  auto store = Open(dir / "tiles.dat");
  auto result = store->Import(dir / "p.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "地图资源包条目数超过上限 200000");
  EXPECT_FALSE(fs::exists(dir / "tiles.dat"));
}

TEST(Import, DamagedArchivesAreRefused) {
  ScratchDir dir;
  WriteZip(dir / "good.zip", ManyTiles(5));
  const std::string good = ReadFile(dir / "good.zip");
  // A zip keeps its directory of entries at the end, so the first half starts like an archive but
  // has lost that list.
  WriteFile(dir / "cut.zip", good.substr(0, good.size() / 2));
  WriteFile(dir / "text.zip", "just some text");
  auto store = Open(dir / "tiles.dat");
  for (const char* name : {"cut.zip", "text.zip", "missing.zip"}) {
    auto result = store->Import(dir / name);
    ASSERT_FALSE(result) << name;
    EXPECT_THAT(result.error().text(), ::testing::StartsWith("打开地图资源包失败：")) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "tiles.dat"));
}

TEST(Import, BombWithLyingSizeStopsEarly) {
  ScratchDir dir;
  const std::string zeros(8 << 20, '\0');
  // The first entry declares 100 bytes, passes the size check and fails while being read. The
  // second declares its true 8 MiB and is refused for its size. Both reasons come before the
  // signature check, which zeros would fail too.
  WriteZip(dir / "bomb.zip",
           {{.name = "m/1/1/1.webp", .data = zeros, .deflate = true, .declared_size = 100},
            {.name = "m/1/1/2.webp", .data = zeros, .deflate = true}});
  auto store = Open(dir / "tiles.dat");
  auto result = store->Import(dir / "bomb.zip");
  ASSERT_OK(result);
  EXPECT_EQ(result->Failed, 2);
  EXPECT_THAT((*result->Details)[0], ::testing::StartsWith("m/1/1/1.webp 读取失败："));
  EXPECT_EQ((*result->Details)[1], "m/1/1/2.webp 条目过大");
  EXPECT_EQ(result->Maps, std::vector<std::string>{});
}

}  // namespace
}  // namespace orlenta::tiles
