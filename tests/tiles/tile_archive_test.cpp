/*
 * Imports raster tile archives, MBTiles (an SQLite database) and PMTiles, through the package
 * source and the importer, and checks both the reported result and the tiles handed on. Most tests
 * write a small archive into a scratch folder, run it through one helper and compare a single
 * outcome value, so refusals and imports are checked the same way. The PMTiles numbering and
 * directory coding are tested directly first, since the later expectations build on them. The
 * damage tests start from a valid archive and change one thing, so each message can be tied to its
 * cause.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/json/serialize.hpp>

#include "support/expect_ok.h"
#include "support/tile_archives.h"
#include "support/tile_fixtures.h"
#include "tiles/importer.h"
#include "tiles/package_source.h"
#include "tiles/pmtiles_format.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// What an import of the source at `path` gave: the result as JSON (or the
// error's text) and the tiles it handed on.
struct Outcome {
  std::string result;
  std::map<std::string, Bytes> tiles;
};

// A source that cannot be opened and an import that fails both end as an error text in `result`,
// so a test need not know which of the two stages refused the file. An empty `map` leaves the
// choice of name to the source.
Outcome ImportArchive(const fs::path& path, std::string_view map = {},
                      const ImportLimits& limits = {}) {
  Outcome outcome;
  auto source = OpenPackageSource(path, map);
  if (!source) return {source.error().text(), {}};
  auto result = ImportTiles(
      **source,
      [&](const std::map<std::string, Bytes>& batch) {
        // Batches are merged into one map, so expectations do not depend on how the importer
        // splits its work. A key handed on twice would keep its last bytes, and only the imported
        // count in the result could show that.
        for (const auto& [key, data] : batch) outcome.tiles[key] = data;
        return base::Ok();
      },
      {}, limits);
  // If the import fails after some batches, the tiles already collected stay beside the error
  // text, which is why refusal tests also check that `tiles` is empty.
  outcome.result = result ? boost::json::serialize(ToJson(*result)) : result.error().text();
  return outcome;
}

// Level z starts at id (4^z - 1) / 3, the number of tiles on all levels above it: 1 for level 1, 5
// for level 2. The curve ends at the largest x with y 0, so the level 30 case is the last id of
// its level, (4^31 - 1) / 3 - 1 = 1537228672809129300, which needs 64-bit arithmetic throughout.
TEST(PmTilesFormat, TileIdsFollowTheHilbertCurveOfEachLevel) {
  struct Case {
    pmtiles::TilePosition position;
    std::uint64_t id;
  };
  // Level 1 in curve order, then the first ids of level 2 and a deep tile.
  const Case cases[] = {{{0, 0, 0}, 0},
                        {{1, 0, 0}, 1},
                        {{1, 0, 1}, 2},
                        {{1, 1, 1}, 3},
                        {{1, 1, 0}, 4},
                        {{2, 0, 0}, 5},
                        {{2, 1, 3}, 11},
                        {{12, 3423, 1763}, 19078479},
                        {{30, (1u << 30) - 1, 0}, 1537228672809129300ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(pmtiles::TileIdOf(c.position), c.id);
    const auto back = pmtiles::PositionOf(c.id);
    EXPECT_EQ(std::tie(back.Z, back.X, back.Y), std::tie(c.position.Z, c.position.X, c.position.Y));
  }
}

TEST(PmTilesFormat, DirectoriesRoundTripAndRefuseDamage) {
  // An offset is written as 0 only when the bytes directly follow the previous entry's, as 0 + 10
  // = 10 does for the second entry; otherwise it is written plus one. The last entry has run
  // length 0, which marks a pointer to a leaf directory, and its id and offset do not fit 32 bits,
  // so a narrowed field would break the round trip.
  const std::vector<pmtiles::Entry> entries = {
      {.TileID = 0, .Offset = 0, .Length = 10, .RunLength = 1},
      {.TileID = 5, .Offset = 10, .Length = 300, .RunLength = 4},  // follows: offset written 0
      {.TileID = 9, .Offset = 0, .Length = 10, .RunLength = 1},    // shares the first bytes
      {.TileID = 1ull << 40, .Offset = 1ull << 35, .Length = 7, .RunLength = 0}};
  const auto bytes = pmtiles::EncodeDirectory(entries);
  auto decoded = pmtiles::DecodeDirectory(bytes, 100);
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, entries);
  EXPECT_FALSE(pmtiles::DecodeDirectory(bytes, 3));  // more entries than allowed
  // Every proper prefix, the empty one included, must be an error: a decoder that returned the
  // entries it had managed to read would make tiles vanish without notice.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(pmtiles::DecodeDirectory(std::span(bytes).first(cut), 100)) << cut;
  }
}

std::string WebPText(std::string_view payload) { return FakeWebPText(payload); }

TEST(MbTilesSource, RowsBecomeXyzTilesOfOneMap) {
  ScratchDir dir;
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(8, 'p');
  const MbTilesFile file{
      .metadata = {{"name", "Natural Earth (2)"}, {"format", "webp"}},
      .tiles = {{.zoom = 0, .column = 0, .row = 0, .data = WebPText("world")},
                // TMS row 2 of 4 at level 2 is XYZ row 1; row 0 is the southmost.
                {.zoom = 2, .column = 1, .row = 2, .data = WebPText("north")},
                {.zoom = 2, .column = 3, .row = 0, .data = WebPText("south")},
                {.zoom = 2, .column = 0, .row = 4, .data = WebPText("outside")},
                {.zoom = 3, .column = 0, .row = 0, .data = png},
                {.zoom = 3, .column = 1, .row = 0, .data = WebPText(std::string(100, 'x'))}}};
  // Each run of unsuitable characters in the name becomes one underscore, and the closing one is
  // dropped. The three good tiles are 17 bytes each, 51 together. TMS row 4 does not exist at
  // level 2 (rows 0 to 3), so that tile counts as skipped and is named by its raw row; the PNG and
  // the tile over the 100-byte limit count as failed. Their row 0 at level 3 appears as 7 - 0 = 7.
  const std::string expected_result =
      R"({"imported":3,"skipped":1,"failed":2,"maps":["Natural_Earth_2"],"bytes":51,)"
      R"("details":["Natural_Earth_2/2/0/tms-4.webp 结构不匹配",)"
      R"("Natural_Earth_2/3/0/7.webp 不是合法的 WebP 文件",)"
      R"("Natural_Earth_2/3/1/7.webp 条目过大"]})";
  // In SQLite a view has no rowids of its own, so a reader that finds tiles by rowid needs another
  // way for the second round. Both rounds must give identical results.
  for (bool as_view : {false, true}) {
    SCOPED_TRACE(as_view ? "tiles as a view" : "tiles as a table");
    MbTilesFile variant = file;
    variant.tiles_as_view = as_view;
    WriteMbTiles(dir / "ne.mbtiles", variant);
    const Outcome outcome = ImportArchive(dir / "ne.mbtiles", {}, {.MaxEntryBytes = 100});
    EXPECT_EQ(outcome.result, expected_result);
    // The row is flipped as 2^zoom - 1 - row: at level 2, row 2 becomes 3 - 2 = 1 and row 0
    // becomes 3.
    EXPECT_EQ(outcome.tiles,
              (std::map<std::string, Bytes>{{"Natural_Earth_2/0/0/0.webp", FakeWebP("world")},
                                            {"Natural_Earth_2/2/1/1.webp", FakeWebP("north")},
                                            {"Natural_Earth_2/2/3/3.webp", FakeWebP("south")}}));
    // Read out of the listed order too, and each entry again.
    auto source = OpenPackageSource(dir / "ne.mbtiles");
    ASSERT_OK(source);
    auto listed = (*source)->List(100);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 6u);
    // The test in the loop header compares before it decrements, so the unsigned index runs from 5
    // down to 0 without wrapping. Going backwards and reading twice catches a source that can only
    // step forward through its rows. The listing keeps the order of insertion and includes the
    // tiles an import would reject, and the limit of 1000 lets the large one through.
    for (std::size_t i = listed->size(); i-- > 0;) {
      auto first = (*source)->Read((*listed)[i], 1000);
      auto again = (*source)->Read((*listed)[i], 1000);
      ASSERT_OK(first);
      ASSERT_OK(again);
      EXPECT_EQ(*first, ToBytes(variant.tiles[i].data)) << i;
      EXPECT_EQ(*again, *first) << i;
    }
  }
}

TEST(ArchiveSources, MapNameIsAskedForOrTheArchivesOwnOrTheFiles) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string file;
    std::string own;  // MBTiles "name" metadata; empty: none
    std::string asked;
    std::string key_or_error;
  };
  // A name taken from the metadata or the file is cleaned to fit, while a name that was asked for
  // is refused if it does not fit, so a caller never gets a different map than the one requested.
  // "sea.v2.pmtiles" loses only its last extension, and the remaining dot becomes an underscore.
  const Case cases[] = {
      {"asked for", "a.mbtiles", "Own", "roads-2", "roads-2/0/0/0.webp"},
      {"the file's own", "a.mbtiles", "  Über Land  ", "", "ber_Land/0/0/0.webp"},
      {"nothing fits: the file name", "my tiles.mbtiles", "世界", "", "my_tiles/0/0/0.webp"},
      {"PMTiles: the file name", "sea.v2.pmtiles", "", "", "sea_v2/0/0/0.webp"},
      {"asked for, not fitting", "a.mbtiles", "", "a/b",
       "地图名只能由字母、数字、- 和 _ 组成：a/b"},
      {"nothing at all", "世界.pmtiles", "", "", "无法从文件名得出地图名，请用 --map 指定："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.file;
    if (path.extension() == ".mbtiles") {
      MbTilesFile file{.tiles = {{.data = WebPText("t")}}};
      if (!c.own.empty()) file.metadata = {{"name", c.own}};
      WriteMbTiles(path, file);
    } else {
      WriteFile(path, PmTilesBytes({.runs = {{.tile_id = 0, .data = WebPText("t")}}}));
    }
    const Outcome outcome = ImportArchive(path, c.asked);
    // An error case that imported something after all lands in the other branch and fails there,
    // because its first key is not the expected message.
    if (outcome.tiles.empty()) {
      EXPECT_THAT(outcome.result, HasSubstr(c.key_or_error));
    } else {
      EXPECT_EQ(outcome.tiles.begin()->first, c.key_or_error);
    }
  }
}

TEST(PmTilesSource, LeavesAndRunsGiveTheSameTilesAsOneRootDirectory) {
  ScratchDir dir;
  // Level 1 whole (ids 1-4, the last three one run of the same bytes), then
  // level 2 (ids 5-20) every other tile.
  std::vector<PmTilesRun> runs = {{.tile_id = 1, .data = WebPText("nw")},
                                  {.tile_id = 2, .run_length = 3, .data = WebPText("sea")}};
  // The odd ids from 5 to 19 give eight tiles. The gaps between them and the distinct bytes of
  // each would expose a tile placed at a neighbouring id.
  for (std::uint64_t id = 5; id <= 20; id += 2) {
    runs.push_back({.tile_id = id, .data = WebPText("z2-" + std::to_string(id))});
  }
  struct Case {
    const char* name;
    PmTilesFile file;
  };
  const Case cases[] = {
      {"one root", {.runs = runs}},
      {"leaves of three", {.runs = runs, .leaf_entries = 3}},
      {"plain directories", {.runs = runs, .leaf_entries = 4, .gzip_directories = false}},
  };
  std::map<std::string, Bytes> expected = {{"m/1/0/0.webp", FakeWebP("nw")},
                                           {"m/1/0/1.webp", FakeWebP("sea")},
                                           {"m/1/1/1.webp", FakeWebP("sea")},
                                           {"m/1/1/0.webp", FakeWebP("sea")}};
  // The keys come from the same id conversion the source may use, so this test checks directories
  // and runs; the conversion itself is checked against fixed numbers in the Hilbert curve test.
  for (std::uint64_t id = 5; id <= 20; id += 2) {
    const auto p = pmtiles::PositionOf(id);
    expected[fmt::format("m/2/{}/{}.webp", p.X, p.Y)] = FakeWebP("z2-" + std::to_string(id));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "m.pmtiles", PmTilesBytes(c.file));
    const Outcome outcome = ImportArchive(dir / "m.pmtiles");
    // A run counts once for each tile it covers: 1 + 3 on level 1 and 8 on level 2 make 12,
    // although the archive has only ten runs.
    EXPECT_THAT(outcome.result, HasSubstr(R"("imported":12,"skipped":0,"failed":0,"maps":["m"])"));
    EXPECT_EQ(outcome.tiles, expected);
  }
}

// A root of one leaf entry that points at the root itself, the leaf section
// laid over the root directory.
std::string LoopingLeaves() {
  // Directories are left uncompressed so that the five handwritten bytes below can be read as a
  // directory as they stand.
  std::string bytes = PmTilesBytes({.runs = {{.tile_id = 0, .data = FakeWebPText("t")}},
                                    .leaf_entries = 1,
                                    .gzip_directories = false});
  // The root: one entry (id 0, run 0, length 5, offset 0 + 1), five bytes.
  const std::string root = std::string("\x01\x00\x00\x05\x01", 5);
  // The root follows the 127-byte header. Overwriting as many bytes as are put in keeps everything
  // after them at its offset.
  bytes.replace(127, root.size(), root);
  // Header fields are 64-bit little-endian numbers, so the lowest byte goes first.
  auto put = [&](std::size_t field, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) bytes[field + i] = static_cast<char>(value >> (8 * i));
  };
  put(16, root.size());             // root length
  put(40, 127);                     // leaf section = the root
  // With the section exactly as long as the root, the entry passes the bounds check and each step
  // down reads the same entry again; only a limit on nesting can end the descent.
  put(kPmTilesLeafLengthField, 5);  // leaf length
  return bytes;
}

// Each refused whole, before any tile is read, with a message naming the file.
TEST(ArchiveSources, RefuseDamagedOrVectorArchivesNamingTheFile) {
  ScratchDir dir;
  // One entry per leaf makes the archive have a leaf section, which the case with the shortened
  // leaf length needs.
  const PmTilesFile good{.runs = {{.tile_id = 0, .data = WebPText("t")}}, .leaf_entries = 1};
  auto damaged = [&](std::size_t field, std::uint64_t value) {
    std::string bytes = PmTilesBytes(good);
    for (std::size_t i = 0; i < 8; ++i) bytes[field + i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  // The tile bytes stay WebP even where the format is changed to "pbf" below, so the declared
  // format alone must cause that refusal.
  MbTilesFile mbtiles{.metadata = {{"format", "png"}}, .tiles = {{.data = WebPText("t")}}};
  WriteMbTiles(dir / "good.mbtiles", mbtiles);
  const std::string sqlite = ReadFile(dir / "good.mbtiles");
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;  // empty: an MBTiles file written from `mbtiles`
    std::string message;
  };
  // The cut database keeps its SQLite signature and so fails on reading, unlike the plain text,
  // which is no database at all. A root offset of 0 makes the reader unpack the header, which
  // starts with "PM" and not with the gzip signature. A leaf length of 3 is shorter than the leaf
  // its entry points at.
  const Case cases[] = {
      {"MBTiles cut short", "cut.mbtiles", sqlite.substr(0, 1500), "读取 MBTiles 文件失败："},
      {"MBTiles no database", "text.mbtiles", "just text",
       "不是 MBTiles 文件（不是 SQLite 数据库）："},
      {"MBTiles without tiles", "empty.mbtiles", "", "MBTiles 文件中没有 tiles 表："},
      {"MBTiles of vector tiles", "vector.mbtiles", "",
       "只支持栅格瓦片（WebP、PNG、JPEG），该文件为矢量瓦片："},
      {"PMTiles bad magic", "magic.pmtiles", "PMTilez" + PmTilesBytes(good).substr(7),
       "不是 PMTiles 文件："},
      {"PMTiles cut inside the header", "short.pmtiles", PmTilesBytes(good).substr(0, 100),
       "不是 PMTiles 文件："},
      {"PMTiles version 2", "v2.pmtiles", PmTilesBytes({.runs = good.runs, .version = 2}),
       "不支持的 PMTiles 版本 2（只读第 3 版）："},
      {"PMTiles root beyond the file", "root.pmtiles", damaged(kPmTilesRootOffsetField, 1 << 20),
       "PMTiles 文件已损坏（根目录越界）："},
      {"PMTiles leaf beyond its section", "leaf.pmtiles", damaged(kPmTilesLeafLengthField, 3),
       "PMTiles 文件已损坏（叶目录越界）："},
      {"PMTiles root not a directory", "garbage.pmtiles",
       damaged(kPmTilesRootOffsetField, 0),  // the header read as a directory
       "PMTiles 文件已损坏（目录无法解压）："},
      {"PMTiles whose leaves point back at the root", "loop.pmtiles", LoopingLeaves(),
       "PMTiles 文件已损坏（目录嵌套过深）："},
      {"PMTiles of vector tiles", "vector.pmtiles",
       PmTilesBytes({.runs = good.runs, .tile_type = 1}),
       "只支持栅格瓦片（WebP、PNG、JPEG），该文件为矢量瓦片："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.file;
    if (!c.bytes.empty()) {
      WriteFile(path, c.bytes);
    } else {
      // Each case changes its own copy, so a dropped table or another format does not carry over
      // to later cases.
      MbTilesFile file = mbtiles;
      if (c.file == "empty.mbtiles") file.without_tiles = true;
      if (c.file == "vector.mbtiles") file.metadata = {{"format", "pbf"}};
      WriteMbTiles(path, file);
    }
    const Outcome outcome = ImportArchive(path);
    EXPECT_THAT(outcome.result, ::testing::StartsWith(c.message + path.string()));
    EXPECT_TRUE(outcome.tiles.empty());
  }
}

}  // namespace
}  // namespace orlenta::tiles
