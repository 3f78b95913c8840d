// The store tool with the tile archives other tools make and read: GDAL's
// MBTiles files in, refused archives leaving nothing behind.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sstream>

#include <fmt/format.h>

#include "store_tool.h"
#include "support/run_command.h"
#include "support/tile_archives.h"
#include "support/tile_fixtures.h"

namespace orlenta::tools {
namespace {
namespace fs = std::filesystem;
using namespace tiles::fixtures;
using orlenta::testing::RunCommand;
using ::testing::HasSubstr;

class TileFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "deploy.yaml",
              "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
              "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  }

  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"--settings", (dir_ / "deploy.yaml").string()});
    return RunStoreTool(args, out_, err_, {});
  }

  // GDAL's own tool run to its end; its output shown when it fails.
  static void Gdal(const std::vector<std::string>& argv) {
    const auto run = RunCommand(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
  }

  // A 64 x 64 RGB gradient over 0-10 E, 40-50 N as GDAL's MBTiles at its
  // native level, with overviews two levels up, in GDAL's tile format
  // `format` (WEBP, PNG, JPEG).
  fs::path GdalMbTiles(const std::string& format = "WEBP") {
    std::string ppm = "P6\n64 64\n255\n";
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) ppm += {char(x * 4), char(y * 4), char(((x ^ y) * 4) & 255)};
    }
    WriteFile(dir_ / "in.ppm", ppm);
    const fs::path out = dir_ / "gdal.mbtiles";
    std::vector<std::string> translate = {"gdal_translate",
                                          "-q",
                                          "-of",
                                          "MBTILES",
                                          "-a_srs",
                                          "EPSG:4326",
                                          "-a_ullr",
                                          "0",
                                          "50",
                                          "10",
                                          "40",
                                          "-co",
                                          "NAME=Test area",
                                          "-co",
                                          "TILE_FORMAT=" + format,
                                          (dir_ / "in.ppm").string(),
                                          out.string()};
    Gdal(translate);
    Gdal({"gdaladdo", "-q", "-oo", "TILE_FORMAT=" + format, out.string(), "2", "4"});
    return out;
  }

  orlenta::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
  std::ostringstream out_, err_;
};

TEST_F(TileFormats, PackTakesGdalsMbTilesTheirRowsTurnedNorthUp) {
  const fs::path mbtiles = GdalMbTiles();
  const auto rows = ReadMbTiles(mbtiles);
  ASSERT_GE(rows.size(), 3u);
  ASSERT_EQ(Run({"pack", mbtiles.string(), "-o", (dir_ / "maps.dat").string()}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr(fmt::format("{} tiles", rows.size())));
  EXPECT_THAT(out_.str(), HasSubstr("0 skipped, 0 failed"));
  for (const auto& row : rows) {
    // 40-50 N lies in the northern rows of every level: XYZ y below half.
    const std::int64_t y = (std::int64_t{1} << row.zoom) - 1 - row.row;
    EXPECT_LT(y, std::int64_t{1} << (row.zoom - 1));
    const std::string key = fmt::format("Test_area/{}/{}/{}.webp", row.zoom, row.column, y);
    ASSERT_EQ(Run({"get", (dir_ / "maps.dat").string(), key}), 0) << key;
    EXPECT_EQ(out_.str(), row.data) << key;
  }
  // --map names the map instead of the file's metadata.
  ASSERT_EQ(Run({"pack", mbtiles.string(), "-o", (dir_ / "named.dat").string(), "--map", "area"}),
            0)
      << err_.str();
  ASSERT_EQ(Run({"list", (dir_ / "named.dat").string()}), 0);
  EXPECT_THAT(out_.str(), HasSubstr(fmt::format("maps:\n  area\t{}\n", rows.size())));
}

TEST_F(TileFormats, PackRefusesABadArchiveAndWritesNothing) {
  WriteFile(dir_ / "text.mbtiles", "not a database");
  WriteFile(dir_ / "vector.pmtiles",
            PmTilesBytes({.runs = {{.tile_id = 0, .data = FakeWebPText("t")}}, .tile_type = 1}));
  WriteFile(dir_ / "folder/m/1/0/0.webp", FakeWebPText("t"));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after SRC
    std::string src;
    std::string message;
  };
  const Case cases[] = {
      {"no database", {}, "text.mbtiles", "不是 MBTiles 文件（不是 SQLite 数据库）："},
      {"vector tiles", {}, "vector.pmtiles", "该文件为矢量瓦片："},
      {"--map for a folder", {"--map", "x"}, "folder", "--map 只用于 MBTiles 和 PMTiles 文件："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"pack", (dir_ / c.src).string(), "-o",
                                     (dir_ / "out/maps.dat").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 1);
    EXPECT_THAT(err_.str(), HasSubstr(c.message + (dir_ / c.src).string()));
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

}  // namespace
}  // namespace orlenta::tools
