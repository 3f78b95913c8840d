// Inside the exporters: the tiles of the map being written and what the
// archive's metadata says of them.
#pragma once

#include <string>
#include <vector>

#include "tiles/map_summary.h"
#include "tiles/tile_export.h"

namespace orlenta::tiles {

struct ExportTile {
  int Z = 0;
  std::uint32_t X = 0, Y = 0;
};

struct ExportSelection {
  std::string Map;
  std::vector<ExportTile> Tiles;  // in no particular order
  std::int64_t Skipped = 0;
  MapSummary Summary;
};

// The map's tiles by their keys; the map named in `options`, else the
// store's only one.
base::Result<ExportSelection> SelectForExport(const Store& store, const ExportOptions& options);

// Reads the tiles of one map by position, one buffer for all.
class ExportReader {
 public:
  ExportReader(const Store& store, std::string_view map) : store_(store), map_(map) {}
  // The plain tile, valid until the next call; an error names its key.
  base::Result<std::span<const std::uint8_t>> Read(const ExportTile& tile);

 private:
  const Store& store_;
  std::string_view map_;
  std::string key_;
  base::ByteBuffer buffer_;
};

// {"name","format":"webp","bounds","center","minzoom","maxzoom"} as the
// MBTiles metadata table spells them (all text).
std::vector<std::pair<std::string, std::string>> ArchiveMetadata(const ExportSelection& selection);

}  // namespace orlenta::tiles
