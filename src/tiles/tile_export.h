// Every tile of a store (or of one map of it) written out as a single-map
// tile archive for other tools: an MBTiles file or a PMTiles archive of the
// tiles as they are (WebP, plain), with the map's name, zoom range, bounds
// and center from the store's summaries. The output is a temporary file
// renamed over OUT only when complete. Memory grows with the index, never
// with the tile data: tiles are read one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "tiles/pmtiles_format.h"
#include "tiles/store.h"

namespace orlenta::tiles {

struct ExportOptions {
  // The map to write; empty: the store's only map (a store of several maps
  // is refused, as one archive holds one map).
  std::string Map;
  // (tiles written, tiles in all), now and then.
  std::function<void(std::int64_t done, std::int64_t total)> Progress;
  // PMTiles: the root directory's room after the header, and the entries
  // of the first leaf size tried when everything does not fit in it.
  std::size_t MaxRootBytes = pmtiles::kRootSpace - pmtiles::kHeaderSize;
  std::size_t FirstLeafEntries = 4096;
};

struct ExportSummary {
  std::string Map;
  std::int64_t Tiles = 0;     // tiles written
  std::int64_t Skipped = 0;   // keys of the map that name no z/x/y.webp tile
  std::int64_t Contents = 0;  // PMTiles: distinct tile contents stored
};

base::Result<ExportSummary> ExportMbTiles(const Store& store, const std::filesystem::path& out,
                                          const ExportOptions& options);

// Clustered (tile data in tile id order), tiles of equal content stored
// once and runs of them as one entry, directories gzip-compressed, leaf
// directories when the root would not fit.
base::Result<ExportSummary> ExportPmTiles(const Store& store, const std::filesystem::path& out,
                                          const ExportOptions& options);

}  // namespace orlenta::tiles
