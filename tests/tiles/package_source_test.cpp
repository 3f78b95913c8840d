/*
 * Runs the importer on package sources directly, with a sink that records batches in place of a
 * store. One test feeds the same entries as a zip and as a folder and expects identical outcomes;
 * the other applies the import limits to a folder. Comparing the recorded batches shows how much
 * reached the sink before a limit ended the import.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/importer.h"
#include "tiles/package_source.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using orlenta::testing::ExpectValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// What an import handed to its sink, batch by batch, and what it returned.
struct Outcome {
  std::string result;  // the result as JSON, or the error's text
  std::vector<std::size_t> batch_sizes;
  std::map<std::string, Bytes> tiles;  // the later batch wins, as in a store
};

// The sink accepts whatever it gets, so an error in the outcome comes from the source or the
// limits. Batches handed over before an error stay recorded.
Outcome ImportFrom(PackageSource& source, const ImportLimits& limits = {}) {
  Outcome outcome;
  auto result = ImportTiles(
      source,
      [&](const std::map<std::string, Bytes>& batch) {
        outcome.batch_sizes.push_back(batch.size());
        // Assignment and not emplace, since emplace would keep the earlier tile when a key comes
        // again in a later batch.
        for (const auto& [key, data] : batch) outcome.tiles[key] = data;
        return base::Ok();
      },
      {}, limits);
  outcome.result = result ? boost::json::serialize(ToJson(*result)) : result.error().text();
  return outcome;
}

// A folder and a zip holding the same entries give the same import: the
// folder gets the zip's rules, limits and detail lines.
TEST(PackageSources, FolderImportsLikeTheSameZip) {
  ScratchDir dir;
  const std::string four_mib(kMaxTileSize - 12, 'b');
  std::vector<ZipItem> items = {
      {.name = "top/m1/12/3402/1550.webp", .data = FakeWebPText("one")},
      {.name = "m1/12/3402/1551.WEBP", .data = FakeWebPText("two")},
      {.name = "m1\\12\\3402\\1552.webp", .data = FakeWebPText("backslashes")},
      {.name = "readme.txt", .data = "hello"},
      {.name = "m2/1/1/1.png", .data = "\x89PNG"},
      {.name = "m2/1/1/abc.webp", .data = FakeWebPText("x")},
      {.name = "m2/1/1/1.webp", .data = "\x89PNG\r\n\x1a\n0000"},
      {.name = "m2/1/1/2.webp", .data = FakeWebPText(four_mib)},
      {.name = "m2/1/1/3.webp", .data = FakeWebPText(four_mib + "!")},
      {.name = "m3/0/0/0.webp", .data = FakeWebPText("first")},
      {.name = "x/m3/0/0/0.webp", .data = FakeWebPText("second")},
  };
  // A folder lists in byte order; the zip is written in that order too.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  WriteZip(dir / "p.zip", items);
  WriteTree(dir / "p", items);
  // Empty directories must not show up in the counters or details, which would make the folder
  // differ from the zip.
  fs::create_directories(dir / "p" / "empty" / "folder");

  auto zip = ExpectValue(OpenZipPackage(dir / "p.zip"));
  auto folder = ExpectValue(OpenTileFolder(dir / "p"));
  // Stops here if either source failed to open, as both are dereferenced below.
  ASSERT_TRUE(zip && folder);
  const Outcome from_zip = ImportFrom(*zip);
  const Outcome from_folder = ImportFrom(*folder);
  EXPECT_EQ(from_folder.result, from_zip.result);
  EXPECT_EQ(from_folder.tiles, from_zip.tiles);
  // Comparing with a literal as well catches a mistake that both sources share. The 11 files give
  // 6 imports, 3 skips and 2 failures. Skips are listed before failures, so readme.txt precedes
  // m2/1/1/1.webp although it sorts after it.
  EXPECT_EQ(from_folder.result,
            R"({"imported":6,"skipped":3,"failed":2,"maps":["m1","m2","m3"],"bytes":)" +
                std::to_string(2 * 15 + 23 + 17 + 18 + kMaxTileSize) +
                R"(,"details":["m2/1/1/1.png 不是 webp 文件","m2/1/1/abc.webp 结构不匹配",)"
                R"("readme.txt 不是 webp 文件","m2/1/1/1.webp 不是合法的 WebP 文件",)"
                R"("m2/1/1/3.webp 条目过大"]})");
  // In byte order x/m3 follows m3, so "second" is read last and wins.
  EXPECT_EQ(from_folder.tiles.at("m3/0/0/0.webp"), FakeWebP("second"));
}

TEST(PackageSources, LimitsApplyToFoldersToo) {
  ScratchDir dir;
  WriteTree(dir / "p", {{.name = "m/1/1/1.webp", .data = FakeWebPText(std::string(60, 'a'))},
                        {.name = "m/1/1/2.webp", .data = FakeWebPText(std::string(60, 'b'))},
                        {.name = "m/1/1/3.webp", .data = FakeWebPText(std::string(60, 'c'))},
                        {.name = "notes.txt", .data = "n"}});
  struct Case {
    const char* name;
    ImportLimits limits;
    std::string result;
    std::vector<std::size_t> batch_sizes;
  };
  // An empty result stands for an import that completes. The three tiles are 72 bytes each:
  // together 216, over the declared limit of 200, so no batch is sent. With 150 for bytes read,
  // two tiles make 144 and pass, and the third ends the import after two batches of one. A limit
  // of 71 per file fails all three singly, so the import completes without a batch.
  const Case cases[] = {
      {"entries may reach the limit", {.MaxEntries = 4}, "", {3}},
      {"one entry too many", {.MaxEntries = 3}, "地图资源包条目数超过上限 3", {}},
      {"declared sizes", {.MaxDeclaredBytes = 200}, "地图资源包解压后体积超过上限 200 字节", {}},
      {"bytes read",
       {.MaxActualBytes = 150, .BatchTiles = 1},
       "地图资源包实际解压体积超过上限 150 字节",
       {1, 1}},
      {"one file", {.MaxEntryBytes = 71}, "", {}},
      {"batches of two", {.BatchTiles = 2}, "", {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = ExpectValue(OpenTileFolder(dir / "p"));
    ASSERT_TRUE(folder);
    const Outcome outcome = ImportFrom(*folder, c.limits);
    if (c.result.empty()) {
      // The skipped entry is notes.txt, which also counts as the fourth entry in the first two
      // cases.
      EXPECT_THAT(outcome.result, HasSubstr(R"("skipped":1)"));
    } else {
      EXPECT_EQ(outcome.result, c.result);
    }
    EXPECT_EQ(outcome.batch_sizes, c.batch_sizes);
  }
}

}  // namespace
}  // namespace orlenta::tiles
