// Which package source a path is, and the names that single-map archives
// give their tiles.
#include <array>
#include <fstream>

#include "base/text.h"
#include "tiles/importer.h"
#include "tiles/package_source.h"
#include "tiles/package_source_internal.h"
#include "platform/files.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

// OpenPackageSource classifies the path once, refuses a map name the source cannot use, then hands
// over to the matching opener. The MBTiles opener calls back into ArchiveMapName once to settle
// its map, and PositionName then joins that map with each tile position.
enum class Kind { Folder, MbTiles, PmTiles, Zip };

Kind kindOf(const fs::path& path) {
  std::error_code ec;
  // Tested before the extension, so a folder called "x.mbtiles" is still a folder; an error here
  // counts as not a folder.
  if (fs::is_directory(path, ec)) return Kind::Folder;
  const std::string extension = base::AsciiLowercase(platform::Utf8Path(path.extension()));
  if (extension == ".mbtiles") return Kind::MbTiles;
  if (extension == ".pmtiles") return Kind::PmTiles;
  std::array<char, 16> head{};
  std::ifstream file(path, std::ios::binary);
  file.read(head.data(), head.size());
  // A short or unreadable file yields fewer bytes, perhaps none, and falls through to Zip, whose
  // opener reports the failure.
  const std::string_view start(head.data(), static_cast<std::size_t>(file.gcount()));
  if (start.starts_with(std::string_view("SQLite format 3\0", 16))) return Kind::MbTiles;
  if (start.starts_with("PMTiles")) return Kind::PmTiles;
  return Kind::Zip;
}

// Every run of bytes outside [A-Za-z0-9_-] becomes one "_"; "_" at either
// end goes.
std::string fitKeyRule(std::string_view text) {
  // "City map (v2)" becomes "City_map_v2"; a name wholly in Chinese becomes empty.
  std::string fitted;
  for (char c : text) {
    if (base::IsAsciiAlnum(c) || c == '-' || c == '_') {
      fitted += c;
    } else if (!fitted.empty() && fitted.back() != '_') {
      fitted += '_';
    }
  }
  while (!fitted.empty() && fitted.back() == '_') fitted.pop_back();
  return fitted;
}

}  // namespace

base::Result<std::string> ArchiveMapName(std::string_view asked, std::string_view own,
                                         const fs::path& path) {
  // A requested name is used unchanged or refused, never fitted.
  if (!asked.empty()) {
    if (!isValidMapName(asked)) {
      return base::Failf("地图名只能由字母、数字、- 和 _ 组成：{}", asked);
    }
    return std::string(asked);
  }
  for (const std::string& candidate :
       {fitKeyRule(own), fitKeyRule(platform::Utf8Path(path.stem()))}) {
    if (!candidate.empty()) return candidate;
  }
  return base::Failf("无法从文件名得出地图名，请用 --map 指定：{}", platform::Utf8Path(path));
}

// y must already count from the north: TMS row 2 at zoom 3 arrives as 8 - 1 - 2 = 5.
std::string PositionName(std::string_view map, int z, std::uint64_t x, std::uint64_t y) {
  return fmt::format("{}/{}/{}/{}.webp", map, z, x, y);
}

base::Result<std::unique_ptr<PackageSource>> OpenPackageSource(const fs::path& path,
                                                               std::string_view map) {
  const Kind kind = kindOf(path);
  // These two openers take no map, so the name would otherwise be dropped silently.
  if (!map.empty() && (kind == Kind::Folder || kind == Kind::Zip)) {
    return base::Failf("--map 只用于 MBTiles 和 PMTiles 文件：{}", platform::Utf8Path(path));
  }
  switch (kind) {
    case Kind::Folder: return OpenTileFolder(path);
    case Kind::MbTiles: return OpenMbTilesPackage(path, map);
    case Kind::PmTiles: return OpenPmTilesPackage(path, map);
    case Kind::Zip: break;
  }
  return OpenZipPackage(path);
}

}  // namespace orlenta::tiles
