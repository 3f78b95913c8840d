// Where an import's entries come from: a zip package's central directory, a
// folder of tile files, or a single-map tile archive (MBTiles, PMTiles). Each
// lists its non-folder entries in a fixed order with the sizes they declare,
// then reads one entry at a time under a limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tiles/store.h"

namespace orlenta::tiles {

struct PackageEntry {
  std::string Name;                // as the source names it, e.g. "m/12/3402/1550.webp"
  std::uint64_t DeclaredSize = 0;  // what the listing says the entry holds
  std::uint64_t ID = 0;            // the source's own reference to the entry
};

class PackageSource {
 public:
  virtual ~PackageSource() = default;

  // The non-folder entries in the order an import meets them. A source that
  // holds more than max_entries stops after max_entries + 1 of them: enough
  // for the caller to refuse it without listing a huge source whole.
  virtual base::Result<std::vector<PackageEntry>> List(std::size_t max_entries) = 0;

  // The entry's bytes, reading at most limit + 1 of them. More than limit
  // bytes gives an error of kind EntryTooLarge; any other failure says what
  // could not be opened or read.
  virtual base::Result<Bytes> Read(const PackageEntry& entry, std::size_t limit) = 0;
};

// A zip archive, open until the source is destroyed. Entries come in
// central-directory order; one that yields more or fewer bytes than its
// header declares, or whose CRC-32 differs, fails as a read failure.
// Failure to open: "打开地图资源包失败：%w".
base::Result<std::unique_ptr<PackageSource>> OpenZipPackage(const std::filesystem::path& path);

// A folder: every file below it, named by its path relative to the folder
// with "/" between the pieces, in ascending byte order of those names.
// Folders (and links to folders) are passed over. Failure to list:
// "读取地图资源目录失败：%w".
base::Result<std::unique_ptr<PackageSource>> OpenTileFolder(const std::filesystem::path& path);

// The single-map archives name each tile "<map>/<z>/<x>/<y>.webp" by its XYZ
// position, whatever its format, so the import's rules see a tile path. The
// map is `map` when given (it must fit the key rule), else the archive's own
// name for it (MBTiles only), else the file's name, made to fit the key rule.
// Archives of vector tiles are refused at once with
// "只支持栅格瓦片（WebP、PNG、JPEG），该文件为矢量瓦片：<path>".

// An MBTiles file: the rows of its `tiles` table or view, TMS rows turned
// into XYZ; `metadata` gives the map's name and tells vector tiles apart.
// A file that is no SQLite database, or has no `tiles`, is refused naming it.
base::Result<std::unique_ptr<PackageSource>> OpenMbTilesPackage(const std::filesystem::path& path,
                                                                std::string_view map = {});

// A PMTiles archive of version 3: the header and every directory are read
// and checked when it opens, so a damaged one is refused before any tile.
base::Result<std::unique_ptr<PackageSource>> OpenPmTilesPackage(const std::filesystem::path& path,
                                                                std::string_view map = {});

// Whichever source `path` is: a folder; an MBTiles or PMTiles file by its
// extension or its first bytes; else a zip package. `map` names the map of
// a single-map archive; given for a folder or a zip it is an error.
base::Result<std::unique_ptr<PackageSource>> OpenPackageSource(const std::filesystem::path& path,
                                                               std::string_view map = {});

}  // namespace orlenta::tiles
