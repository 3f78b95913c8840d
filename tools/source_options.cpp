/*
 * Collects the tile source options one argument at a time, checks them as a set and turns them
 * into the raster tile handling.
 */
#include <charconv>

#include "store_tool.h"
#include "tiles/webp_convert.h"

namespace orlenta::tools {

// True means the argument was taken, even with a bad value, so the caller must look at `error`
// too.
bool SourceOptions::Parse(std::span<const std::string> args, std::size_t& i, std::string& error) {
  const std::string& arg = args[i];
  if (arg == "--convert") {
    Convert = true;
    return true;
  }
  if (arg != "--map" && arg != "--quality") return false;
  if (i + 1 >= args.size()) {
    error = arg + " needs a value";
    return true;
  }
  const std::string& value = args[++i];
  if (arg == "--map") {
    Map = value;
    return true;
  }
  int quality = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), quality);
  // `85x` parses as 85 but leaves `end` before the last character, so it is refused.
  if (ec != std::errc() || end != value.data() + value.size() || quality < 0 || quality > 100) {
    error = "--quality takes a number from 0 to 100";
    return true;
  }
  Quality = quality;
  QualityGiven = true;
  return true;
}

std::string SourceOptions::Check() const {
  return QualityGiven && !Convert ? "--quality applies only with --convert" : "";
}

tiles::RasterTiles SourceOptions::Raster() const {
  tiles::RasterTiles raster;
  if (Convert) {
    // `quality` is copied, so the function can outlive these options.
    raster.ToWebP = [quality = Quality](std::span<const std::uint8_t> data) {
      return tiles::ConvertToWebP(data, quality);
    };
  } else {
    raster.Hint = "加 --convert 可转换为 WebP";
  }
  return raster;
}

}  // namespace orlenta::tools
