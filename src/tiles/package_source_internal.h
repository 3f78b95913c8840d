// Inside the tile library: what the package sources share beyond their
// public interface.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace orlenta::tiles {

// The distinguished error of an entry over the read limit.
inline base::Error EntryTooLarge() {
  return base::Error("条目超过体积上限", base::ErrorKind::EntryTooLarge);
}

// A tile archive of vector tiles, which nothing here can serve.
inline std::unexpected<base::Error> VectorTilesRefused(const std::filesystem::path& path) {
  return base::Failf("只支持栅格瓦片（WebP、PNG、JPEG），该文件为矢量瓦片：{}",
                     platform::Utf8Path(path));
}

// The map name for the tiles of a single-map archive: the one asked for, or
// else the archive's own name for its map, or else the file's name, made to
// fit the key rule. An asked-for name that does not fit is an error.
base::Result<std::string> ArchiveMapName(std::string_view asked, std::string_view own,
                                         const std::filesystem::path& path);

// "<map>/<z>/<x>/<y>.webp": the name of a tile that an archive addresses by
// position, which the import's tile path rule turns into that key.
std::string PositionName(std::string_view map, int z, std::uint64_t x, std::uint64_t y);

}  // namespace orlenta::tiles
