// The store tool with the tile archives other tools make and read: GDAL's
// MBTiles files in (WebP as they are, PNG and JPEG converted), refused
// archives leaving nothing behind, and exports that GDAL and the `pmtiles`
// npm package read.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <png.h>
#include <webp/decode.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include "store_tool.h"
#include "support/expect_ok.h"
#include "support/run_command.h"
#include "support/tile_archives.h"
#include "support/tile_fixtures.h"
#include "tiles/store.h"
#include "tiles/tile_export.h"

namespace orlenta::tools {
namespace {
namespace fs = std::filesystem;
using namespace tiles::fixtures;
using orlenta::testing::RunCommand;
using ::testing::HasSubstr;

// An image as RGBA rows, decoded by the codecs' own libraries.
struct Rgba {
  int width = 0, height = 0;
  // Four bytes per pixel without padding between rows: pixel (x, y) starts at (y * width + x) * 4.
  // A failed decoding gives a width of 0 and no pixels.
  std::vector<std::uint8_t> pixels;
};

// The pixels come in a buffer that libwebp allocated, so they are copied out and the buffer is
// given back with WebPFree.
Rgba DecodeWebP(const std::string& data) {
  Rgba image;
  std::uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(data.data()),
                                      data.size(), &image.width, &image.height);
  if (rgba == nullptr) return {};
  // The width is widened before multiplying, so the product is not computed in int.
  image.pixels.assign(rgba, rgba + std::size_t(image.width) * image.height * 4);
  WebPFree(rgba);
  return image;
}

// Uses libpng's simplified interface, which wants a fixed order: a zeroed struct with its version
// set, then the header read, then the output format, and only then the size and the pixels.
Rgba DecodePng(const std::string& data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) return {};
  // Has to be set before PNG_IMAGE_SIZE, which computes the buffer from width, height and this
  // format. Palette or RGB tiles come out as RGBA too, so all images compare pixel by pixel.
  png.format = PNG_FORMAT_RGBA;
  Rgba image{static_cast<int>(png.width), static_cast<int>(png.height),
             std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  // The row stride 0 stands for tightly packed rows. This call also releases the decoder's state,
  // whether it succeeds or not.
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return {};
  return image;
}

class TileFormats : public ::testing::Test {
 protected:
  // The PMTiles export test opens a store with this key and IV spelled out in code; the two must
  // stay the same.
  void SetUp() override {
    WriteFile(dir_ / "deploy.yaml",
              "data_key: \"0123456789abcdefghijklmnopqrstuv\"\n"
              "data_iv: \"000102030405060708090a0b0c0d0e0f\"\n");
  }

  // Empties both streams first, so a tile fetched with get must be decoded or compared before the
  // next call. The environment is passed empty, which leaves deploy.yaml as the source of the key.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    args.insert(args.begin(), {"--settings", (dir_ / "deploy.yaml").string()});
    return RunStoreTool(args, out_, err_, {});
  }

  // GDAL's own tool run to its end; its output shown when it fails.
  static void Gdal(const std::vector<std::string>& argv) {
    // ASSERT_EQ returns from the function it stands in, so this one has to be void, and a failure
    // ends only this function, not the test that called it.
    const auto run = RunCommand(argv);
    ASSERT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
  }

  // A 64 x 64 RGB gradient over 0-10 E, 40-50 N as GDAL's MBTiles at its
  // native level, with overviews two levels up, in GDAL's tile format
  // `format` (WEBP, PNG, JPEG).
  fs::path GdalMbTiles(const std::string& format = "WEBP") {
    // Binary PPM: a text header with width, height and highest value, then three bytes per pixel.
    std::string ppm = "P6\n64 64\n255\n";
    for (int y = 0; y < 64; ++y) {
      // Red grows with x, green with y, and blue is a fine pattern of both: pixel (1, 2) is 4, 8,
      // 12. The values end at 63 * 4 = 252. The list of chars appends zero bytes like any others.
      for (int x = 0; x < 64; ++x) ppm += {char(x * 4), char(y * 4), char(((x ^ y) * 4) & 255)};
    }
    WriteFile(dir_ / "in.ppm", ppm);
    // The path is the same on every call, so a test that needs two archives has to move the first
    // away before making the second.
    const fs::path out = dir_ / "gdal.mbtiles";
    // The corners after -a_ullr are upper left, then lower right: 0 E 50 N and 10 E 40 N. The
    // space in the name is deliberate input for the tests, whose keys start with Test_area.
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
    // The format is passed again because gdaladdo opens the file anew; without it the overviews
    // would be written in the driver's default format.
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
    // MBTiles counts rows from the south, the store's keys from the north. On level 3 with its 8
    // rows, row 5 becomes y = 8 - 1 - 5 = 2, which is below 4; left unturned, 5 would fail here.
    // The shift needs a level of at least 1.
    EXPECT_LT(y, std::int64_t{1} << (row.zoom - 1));
    const std::string key = fmt::format("Test_area/{}/{}/{}.webp", row.zoom, row.column, y);
    ASSERT_EQ(Run({"get", (dir_ / "maps.dat").string(), key}), 0) << key;
    // The bytes are the same as in the archive: WebP tiles are stored as they are, not encoded
    // again.
    EXPECT_EQ(out_.str(), row.data) << key;
  }
  // --map names the map instead of the file's metadata.
  ASSERT_EQ(Run({"pack", mbtiles.string(), "-o", (dir_ / "named.dat").string(), "--map", "area"}),
            0)
      << err_.str();
  ASSERT_EQ(Run({"list", (dir_ / "named.dat").string()}), 0);
  EXPECT_THAT(out_.str(), HasSubstr(fmt::format("maps:\n  area\t{}\n", rows.size())));
}

// GDAL writes PNG tiles (transparent outside the raster) and JPEG ones.
TEST_F(TileFormats, PackConvertsGdalsPngAndJpegTilesWithConvertOnly) {
  const fs::path png = GdalMbTiles("PNG");
  // The JPEG archive is about to be written to the same path.
  fs::rename(png, dir_ / "png.mbtiles");
  const fs::path jpeg = GdalMbTiles("JPEG");
  const auto rows = ReadMbTiles(dir_ / "png.mbtiles");
  // Both archives must cover the same tiles, since the loop below walks the PNG rows and fetches
  // each key from both stores.
  ASSERT_EQ(rows.size(), ReadMbTiles(jpeg).size());

  // Without --convert every tile fails, so nothing is imported and no store may appear.
  ASSERT_EQ(Run({"pack", (dir_ / "png.mbtiles").string(), "-o", (dir_ / "no.dat").string()}), 1);
  EXPECT_THAT(err_.str(),
              HasSubstr("不是合法的 WebP 文件（PNG 瓦片；加 --convert 可转换为 WebP）"));
  EXPECT_FALSE(fs::exists(dir_ / "no.dat"));
  // --quality without --convert counts as wrong usage, hence 2 and not 1.
  EXPECT_EQ(Run({"pack", jpeg.string(), "-o", (dir_ / "no.dat").string(), "--quality", "80"}), 2);

  // No --quality here: plain --convert has to be lossless, which the pixel comparison below
  // checks.
  ASSERT_EQ(Run({"pack", (dir_ / "png.mbtiles").string(), "-o", (dir_ / "png.dat").string(),
                 "--convert"}),
            0)
      << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr(fmt::format("，已转换 {} 张", rows.size())));
  ASSERT_EQ(Run({"pack", jpeg.string(), "-o", (dir_ / "jpeg.dat").string(), "--convert",
                 "--quality", "95"}),
            0)
      << err_.str();
  for (const auto& row : rows) {
    const std::string key = fmt::format("Test_area/{}/{}/{}.webp", row.zoom, row.column,
                                        (std::int64_t{1} << row.zoom) - 1 - row.row);
    SCOPED_TRACE(key);
    const Rgba expected = DecodePng(row.data);
    // Stops at a PNG that could not be decoded; its empty pixel list would let the loop below pass
    // without comparing anything.
    ASSERT_GT(expected.width, 0);
    ASSERT_EQ(Run({"get", (dir_ / "png.dat").string(), key}), 0);
    const Rgba lossless = DecodeWebP(out_.str());
    ASSERT_EQ(Run({"get", (dir_ / "jpeg.dat").string(), key}), 0);
    const Rgba lossy = DecodeWebP(out_.str());
    // Equal sizes mean equally long pixel lists, so one index serves all three images in the loop.
    // A WebP that failed to decode has width 0 and ends here.
    ASSERT_EQ(std::tie(lossless.width, lossless.height), std::tie(expected.width, expected.height));
    ASSERT_EQ(std::tie(lossy.width, lossy.height), std::tie(expected.width, expected.height));
    // Lossless and transparency kept: the colour of every pixel that shows
    // at all, the alpha of all. JPEG keeps no alpha; where the PNG is opaque
    // it stays close: GDAL's JPEG and then WebP each blur the fine pattern by
    // about 10 levels on average; a wrong decoding differs by far more.
    std::int64_t opaque = 0, difference = 0, wrong = 0;
    for (std::size_t i = 0; i < expected.pixels.size(); i += 4) {
      const std::uint8_t alpha = expected.pixels[i + 3];
      // A mismatch adds one, so wrong counts channels, not pixels.
      wrong += lossless.pixels[i + 3] != alpha;
      // Colour under an alpha of 0 is left out, as a WebP encoder may change what cannot be seen.
      for (std::size_t c = 0; c < 3 && alpha > 0; ++c) {
        wrong += lossless.pixels[i + c] != expected.pixels[i + c];
      }
      if (alpha == 255) {
        ++opaque;
        for (std::size_t c = 0; c < 3; ++c) {
          difference += std::abs(int(lossy.pixels[i + c]) - int(expected.pixels[i + c]));
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    // Guards the division in the next line, and requires that each tile shows some of the raster.
    ASSERT_GT(opaque, 0);
    // The average per colour channel: 100 opaque pixels with a summed difference of 3000 give 3000
    // / 300 = 10. The limit of 24 leaves room above the usual blur.
    EXPECT_LT(difference / (opaque * 3), 24);
  }
}

TEST_F(TileFormats, ImportAppendsArchivesWithTheOptionsOfPack) {
  // One entry covers the tile ids 1 to 4, which in PMTiles are the four tiles of level 1. That is
  // why list shows 4 tiles for ocean at the end.
  WriteFile(dir_ / "sea.pmtiles",
            PmTilesBytes({.runs = {{.tile_id = 1, .run_length = 4, .data = FakeWebPText("sea")}}}));
  const fs::path png = GdalMbTiles("PNG");
  const std::string store = (dir_ / "data/tiles.dat").string();
  ASSERT_EQ(Run({"import", store, (dir_ / "sea.pmtiles").string(), "--map", "ocean"}), 0)
      << err_.str();
  // The refused import comes between two good ones, so the final list also shows that it left the
  // tiles of ocean in place.
  EXPECT_EQ(Run({"import", store, png.string()}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("加 --convert 可转换为 WebP"));
  ASSERT_EQ(Run({"import", store, png.string(), "--convert"}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("，已转换 "));
  ASSERT_EQ(Run({"list", store}), 0);
  // Test_area comes first because upper-case letters sort before lower-case ones.
  EXPECT_THAT(out_.str(), HasSubstr("maps:\n  Test_area\t"));
  EXPECT_THAT(out_.str(), HasSubstr("\n  ocean\t4\n"));
}

// Makes tile bytes comparable with the text that the Node script prints. The loop variable is
// unsigned so that bytes from 0x80 up do not turn negative; every byte gives two digits, "R" for
// example 52.
std::string Hex(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST_F(TileFormats, ExportedMbTilesIsGdalsOwnAgainAndGdalReadsIt) {
  const fs::path gdal = GdalMbTiles();
  ASSERT_EQ(Run({"pack", gdal.string(), "-o", (dir_ / "maps.dat").string()}), 0) << err_.str();
  const fs::path out = dir_ / "out.mbtiles";
  ASSERT_EQ(Run({"export", (dir_ / "maps.dat").string(), out.string()}), 0) << err_.str();
  // No --map is needed as the store holds a single map.
  EXPECT_THAT(out_.str(), HasSubstr("3 tiles of map Test_area exported"));
  EXPECT_TRUE(scratch_.TempFiles().empty());

  // The same rows, TMS again, and the metadata from the store's summary.
  const auto rows = ReadMbTiles(out);
  const auto original = ReadMbTiles(gdal);
  ASSERT_EQ(rows.size(), original.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Turning a row twice gives it back: on level 3, 5 becomes 2 in the store and 7 - 2 = 5 in the
    // export. The data has to be the same byte for byte.
    EXPECT_EQ(std::tie(rows[i].zoom, rows[i].column, rows[i].row, rows[i].data),
              std::tie(original[i].zoom, original[i].column, original[i].row, original[i].data));
  }
  EXPECT_EQ(ReadMbTilesMetadata(out, "name"), "Test_area");
  EXPECT_EQ(ReadMbTilesMetadata(out, "format"), "webp");
  EXPECT_EQ(ReadMbTilesMetadata(out, "minzoom"), "2");
  EXPECT_EQ(ReadMbTilesMetadata(out, "maxzoom"), "3");

  const auto info = RunCommand({"gdalinfo", out.string()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("Driver: MBTiles/MBTiles"));
  EXPECT_THAT(info.out, HasSubstr("name=Test_area"));

  // One pixel, asked of GDAL by its longitude and latitude (the centre of
  // pixel (40, 200) of tile 3/4/2), equals that pixel of the store's tile.
  const int z = 3, tx = 4, ty = 2, px = 40, py = 200;
  // The width of level 3 in pixels, 256 * 8 = 2048.
  const double world = 256.0 * (1 << z);
  // The half addresses the middle of the pixel, so rounding cannot slip to a neighbour: 1064.5 /
  // 2048 * 360 - 180 is about 7.12 E.
  const double lon = (tx * 256 + px + 0.5) / world * 360.0 - 180.0;
  // The inverse of the Web Mercator projection. Pixel row 712.5 of 2048 gives about 47.93 N,
  // inside the raster's 40 to 50 N.
  const double lat =
      std::atan(std::sinh(std::numbers::pi * (1 - 2 * (ty * 256 + py + 0.5) / world))) * 180.0 /
      std::numbers::pi;
  const auto value = RunCommand({"gdallocationinfo", "-valonly", "-wgs84", out.string(),
                                 fmt::format("{:.9f}", lon), fmt::format("{:.9f}", lat)});
  ASSERT_EQ(value.exit_code, 0) << value.err;
  ASSERT_EQ(Run({"get", (dir_ / "maps.dat").string(), "Test_area/3/4/2.webp"}), 0);
  const Rgba tile = DecodeWebP(out_.str());
  // The index below is computed with a fixed row length of 256.
  ASSERT_EQ(tile.width, 256);
  std::istringstream bands(value.out);
  // GDAL prints one value per band. Only red, green and blue are compared; pixel (40, 200) starts
  // at byte (200 * 256 + 40) * 4 = 204960.
  for (int band = 0, v = 0; band < 3 && bands >> v; ++band) {
    EXPECT_EQ(v, tile.pixels[(std::size_t(py) * 256 + px) * 4 + band]) << "band " << band;
  }
}

TEST_F(TileFormats, ExportedPmTilesIsReadByThePmtilesPackageAndPacksBackTheSame) {
  // Level 0, level 1 all one "sea" tile (one run), level 2 every other tile
  // sea: runs, and contents stored once.
  std::vector<std::string> positions = {"0/0/0"};
  WriteFile(dir_ / "src/m/0/0/0.webp", FakeWebPText("world"));
  for (int x = 0; x < 2; ++x) {
    for (int y = 0; y < 2; ++y) {
      WriteFile(dir_ / fmt::format("src/m/1/{}/{}.webp", x, y), FakeWebPText("sea"));
      positions.push_back(fmt::format("1/{}/{}", x, y));
    }
  }
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 4; ++y) {
      // A chessboard: 8 of the 16 tiles are sea, the other 8 each have a content of their own.
      // With "world" and "sea" that makes 10 distinct contents among 1 + 4 + 16 = 21 tiles.
      const bool sea = (x + y) % 2 == 0;
      WriteFile(dir_ / fmt::format("src/m/2/{}/{}.webp", x, y),
                FakeWebPText(sea ? "sea" : fmt::format("land {} {}", x, y)));
      positions.push_back(fmt::format("2/{}/{}", x, y));
    }
  }
  const std::string store_path = (dir_ / "maps.dat").string();
  ASSERT_EQ(Run({"pack", (dir_ / "src").string(), "-o", store_path}), 0) << err_.str();
  // Written with the tool's default limits; the check further down expects this archive to have no
  // leaf directories.
  ASSERT_EQ(Run({"export", store_path, (dir_ / "root.pmtiles").string()}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("21 tiles of map m exported (10 distinct)"));
  {
    // A root too small for the entries: leaf directories. (The key of the
    // scratch folder's deploy.yaml.)
    const tiles::StoreKey key{.Key = "0123456789abcdefghijklmnopqrstuv",
                              .IV = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    // Goes through the library because the export command has no option for the directory limits.
    // The block closes the store again before the tool reads the file.
    auto store = tiles::Store::OpenStore(store_path, key);
    ASSERT_OK(store);
    ASSERT_OK(tiles::ExportPmTiles(**store, dir_ / "leaves.pmtiles",
                                   {.MaxRootBytes = 40, .FirstLeafEntries = 2}));
  }
  std::map<std::string, std::string> expected;
  for (const auto& position : positions) {
    // The expected bytes come out of the store itself, so both archives are measured against what
    // was exported.
    ASSERT_EQ(Run({"get", store_path, "m/" + position + ".webp"}), 0);
    expected[position] = Hex(out_.str());
  }
  for (const char* name : {"root.pmtiles", "leaves.pmtiles"}) {
    SCOPED_TRACE(name);
    // ORLENTA_SOURCE_DIR must be a string literal, as it is joined with the path that follows it.
    // The last fixed argument, 3/0/0, lies one level below the deepest in the archive and has to
    // come back as null.
    std::vector<std::string> argv = {"node", ORLENTA_SOURCE_DIR "/tests/tools/read-pmtiles.mjs",
                                     ORLENTA_SOURCE_DIR "/frontend", (dir_ / name).string(),
                                     "3/0/0"};
    argv.insert(argv.end(), positions.begin(), positions.end());
    const auto read = RunCommand(argv);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    const auto seen = boost::json::parse(read.out).as_object();
    const auto& header = seen.at("header").as_object();
    EXPECT_EQ(header.at("specVersion"), 3);
    EXPECT_EQ(header.at("clustered"), true);
    EXPECT_EQ(header.at("tileType"), 4);             // WebP
    EXPECT_EQ(header.at("internalCompression"), 2);  // gzip
    EXPECT_EQ(header.at("tileCompression"), 1);      // none
    EXPECT_EQ(header.at("minZoom"), 0);
    EXPECT_EQ(header.at("maxZoom"), 2);
    EXPECT_EQ(header.at("numAddressedTiles"), 21);
    EXPECT_EQ(header.at("numTileContents"), 10);
    // Neighbouring ids with the same content share an entry, such as the four tiles of level 1, so
    // there must be fewer entries than tiles.
    EXPECT_LT(header.at("numTileEntries").as_int64(), 21);
    // Tile 0/0/0 spans the whole Web Mercator square, which ends a little above 85 degrees.
    // to_number accepts the value whether JSON holds it as an integer or a fraction.
    EXPECT_EQ(header.at("maxLat").to_number<double>() > 85, true);
    // Compares two truth values: leaves.pmtiles must have leaf directories, and root.pmtiles must
    // have none.
    EXPECT_EQ(header.at("leafDirectoryLength").to_number<double>() > 0,
              std::string_view(name) == "leaves.pmtiles");
    EXPECT_EQ(seen.at("metadata").at("name"), "m");
    EXPECT_EQ(seen.at("metadata").at("format"), "webp");
    const auto& tiles = seen.at("tiles").as_object();
    EXPECT_TRUE(tiles.at("3/0/0").is_null());
    for (const auto& [position, hex] : expected) {
      EXPECT_EQ(tiles.at(position), boost::json::value(hex)) << position;
    }

    // Each archive gets a store of its own, root.pmtiles.dat for example, because pack refuses to
    // write over an existing one.
    const std::string back = (dir_ / (std::string(name) + ".dat")).string();
    ASSERT_EQ(Run({"pack", (dir_ / name).string(), "-o", back, "--map", "m"}), 0) << err_.str();
    for (const auto& [position, hex] : expected) {
      ASSERT_EQ(Run({"get", back, "m/" + position + ".webp"}), 0) << position;
      EXPECT_EQ(Hex(out_.str()), hex) << position;
    }
    ASSERT_EQ(Run({"list", back}), 0);
    // All 21 tiles are back, so runs and shared contents were expanded into single keys.
    EXPECT_THAT(out_.str(), HasSubstr("maps:\n  m\t21\n"));
  }
}

TEST_F(TileFormats, ExportNeedsOneMapAndLeavesNothingWhenRefused) {
  WriteFile(dir_ / "src/a/0/0/0.webp", FakeWebPText("a"));
  WriteFile(dir_ / "src/b/0/0/0.webp", FakeWebPText("b"));
  const std::string store = (dir_ / "maps.dat").string();
  ASSERT_EQ(Run({"pack", (dir_ / "src").string(), "-o", store}), 0) << err_.str();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The first three are well-formed commands that cannot be carried out and return 1; an output
  // name with an unknown extension is wrong usage and returns 2.
  const Case cases[] = {
      {{"export", store, (dir_ / "out.pmtiles").string()},
       1,
       "地图数据文件中有多张地图（a、b），请用 --map 选择一张"},
      {{"export", store, (dir_ / "out.mbtiles").string(), "--map", "c"},
       1,
       "地图数据文件中没有地图 c："},
      {{"export", (dir_ / "missing.dat").string(), (dir_ / "out.pmtiles").string()},
       1,
       "no such store:"},
      {{"export", store, (dir_ / "out.zip").string()}, 2, "usage: orlenta-store export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_THAT(err_.str(), HasSubstr(c.message));
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.pmtiles"));
  EXPECT_FALSE(fs::exists(dir_ / "out.mbtiles"));
  // Looks for temporary files too, since an export given up halfway could leave one under another
  // name.
  EXPECT_TRUE(scratch_.TempFiles().empty());
  // The same store exports once a map is named, so the refusals above were not due to the store.
  ASSERT_EQ(Run({"export", store, (dir_ / "b.pmtiles").string(), "--map", "b"}), 0) << err_.str();
  EXPECT_THAT(out_.str(), HasSubstr("1 tiles of map b exported"));
}

TEST_F(TileFormats, PackRefusesABadArchiveAndWritesNothing) {
  WriteFile(dir_ / "text.mbtiles", "not a database");
  // Tile type 1 in a PMTiles header means vector tiles. The content carries a WebP signature all
  // the same, so the refusal has to come from the header.
  WriteFile(dir_ / "vector.pmtiles",
            PmTilesBytes({.runs = {{.tile_id = 0, .data = FakeWebPText("t")}}, .tile_type = 1}));
  WriteFile(dir_ / "folder/m/1/0/0.webp", FakeWebPText("t"));
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after SRC
    std::string src;
    std::string message;
  };
  // The folder of the last case holds a valid tile, which leaves --map as the only reason to
  // refuse it.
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
    // The message must end in the full source path, so the user can tell which file was refused.
    EXPECT_THAT(err_.str(), HasSubstr(c.message + (dir_ / c.src).string()));
    // The parent folder is checked, not just the store: it must not be created for a refused
    // archive. No case clears it, so a folder left by one would fail the following ones as well.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
}

}  // namespace
}  // namespace orlenta::tools
