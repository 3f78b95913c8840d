/*
 * Imports one folder of tiles under three sets of raster rules and compares the result's JSON, the
 * tiles handed to the sink and the summary line. The folder is written once and only read
 * afterwards; each case opens its own source and collects into its own map, so no case sees
 * another's tiles. The expected text fixes the order of the details as well as the counts.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/json/serialize.hpp>

#include "support/expect_ok.h"
#include "support/tile_fixtures.h"
#include "tiles/importer.h"
#include "tiles/package_source.h"

namespace orlenta::tiles {
namespace {
using namespace fixtures;
namespace fs = std::filesystem;

const std::string kPng = "\x89PNG\r\n\x1a\n-png-";
const std::string kJpeg = "\xff\xd8\xff-jpeg-";

// A stand-in for the codec: the rules around it are what is tested here.
RasterTiles FakeConverter() {
  return {.ToWebP = [](std::span<const std::uint8_t> data) -> base::Result<Bytes> {
    const std::string text(data.begin(), data.end());
    if (text.find("broken") != std::string::npos) return base::Fail("PNG: bad chunk");
    // With the 12 bytes FakeWebP adds this comes to 212, over the 100 the import allows, while the
    // PNG that goes in has only 17.
    if (text.find("huge") != std::string::npos) return FakeWebP(std::string(200, 'h'));
    // The last five bytes show which input a result came from: "-png-" or "jpeg-". Input shorter
    // than five bytes would make substr throw.
    return FakeWebP("from " + text.substr(text.size() - 5));
  }};
}

TEST(RasterTiles, PngAndJpegAreConvertedOrFailNamingWhatWouldConvertThem) {
  ScratchDir dir;
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"m/1/0/0.webp", FakeWebPText("webp")},
           {"m/1/0/1.webp", kPng},  // PNG bytes under a WebP name
           {"m/1/1/0.png", kPng},
           {"m/1/1/1.JPG", kJpeg},
           {"m/2/0/0.jpeg", kJpeg + "broken"},
           {"m/2/0/1.png", kPng + "huge"},
           {"m/2/1/0.webp", "GIF89a"},
       }) {
    WriteFile(dir / "p" / name, data);
  }
  struct Case {
    const char* name;
    RasterTiles raster;
    std::string result;
  };
  // Files refused by extension are skipped and listed before those that fail on content, and a
  // hint changes the wording but not the counts. The 16 bytes are the 4 of "webp" and the 12
  // FakeWebP adds.
  const Case cases[] = {
      {"the window's rules",
       {},
       R"({"imported":1,"skipped":4,"failed":2,"maps":["m"],"bytes":16,"details":[)"
       R"("m/1/1/0.png 不是 webp 文件","m/1/1/1.JPG 不是 webp 文件","m/2/0/0.jpeg 不是 webp 文件",)"
       R"("m/2/0/1.png 不是 webp 文件","m/1/0/1.webp 不是合法的 WebP 文件",)"
       R"("m/2/1/0.webp 不是合法的 WebP 文件"]})"},
      {"told how to convert",
       {.Hint = "加 --convert 可转换为 WebP"},
       R"({"imported":1,"skipped":4,"failed":2,"maps":["m"],"bytes":16,"details":[)"
       R"("m/1/1/0.png 不是 webp 文件（加 --convert 可转换为 WebP）",)"
       R"("m/1/1/1.JPG 不是 webp 文件（加 --convert 可转换为 WebP）",)"
       R"("m/2/0/0.jpeg 不是 webp 文件（加 --convert 可转换为 WebP）",)"
       R"("m/2/0/1.png 不是 webp 文件（加 --convert 可转换为 WebP）",)"
       R"("m/1/0/1.webp 不是合法的 WebP 文件（PNG 瓦片；加 --convert 可转换为 WebP）",)"
       R"("m/2/1/0.webp 不是合法的 WebP 文件"]})"},
      {"converted", FakeConverter(),
       R"({"imported":4,"skipped":0,"failed":3,"maps":["m"],"bytes":82,"details":[)"
       R"("m/2/0/0.jpeg 转换为 WebP 失败：PNG: bad chunk","m/2/0/1.png 条目过大",)"
       R"("m/2/1/0.webp 不是合法的 WebP 文件"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = OpenPackageSource(dir / "p");
    ASSERT_OK(source);
    std::map<std::string, Bytes> tiles;
    auto result = ImportTiles(
        **source,
        [&](const auto& batch) {
          tiles.insert(batch.begin(), batch.end());
          return base::Ok();
        },
        {}, {.MaxEntryBytes = 100}, nullptr, c.raster);
    ASSERT_OK(result);
    EXPECT_EQ(boost::json::serialize(ToJson(*result)), c.result);
    // Three conversions of 22 bytes each and the 16 of the tile that was WebP already make the 82
    // in the expected JSON. Converted tiles are stored under .webp, whatever extension they came
    // with.
    if (c.raster.ToWebP) {
      EXPECT_EQ(result->Converted, 3);
      EXPECT_EQ(tiles.at("m/1/1/0.webp"), FakeWebP("from -png-"));
      EXPECT_EQ(tiles.at("m/1/1/1.webp"), FakeWebP("from jpeg-"));
      EXPECT_EQ(tiles.at("m/1/0/1.webp"), FakeWebP("from -png-"));
      EXPECT_THAT(ImportSummary(*result), ::testing::EndsWith("，已转换 3 张"));
    } else {
      EXPECT_EQ(result->Converted, 0);
      EXPECT_THAT(ImportSummary(*result), ::testing::Not(::testing::HasSubstr("已转换")));
    }
  }
}

}  // namespace
}  // namespace orlenta::tiles
