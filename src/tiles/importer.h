// Map package import: the entries of a package source (a zip archive or a
// folder of map/a/b/n.webp tiles) checked, turned into tile keys and handed on
// in batches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "tiles/package_source.h"
#include "tiles/store.h"

namespace orlenta::tiles {

// Every bound of one import; a count or total may reach its value, not pass it.
struct ImportLimits {
  std::int64_t MaxEntries = 200'000;             // non-folder entries
  std::uint64_t MaxDeclaredBytes = 536'870'912;  // sum of declared sizes of candidates
  std::uint64_t MaxActualBytes = 536'870'912;    // bytes actually decompressed
  std::size_t MaxEntryBytes = kMaxTileSize;      // one entry, decompressed
  std::size_t BatchTiles = 512;                  // a batch is written at this many tiles
  std::size_t BatchBytes = 16 * 1024 * 1024;     // ... or this many bytes
};

// What becomes of PNG and JPEG tiles (told by their signature), which the
// window's import fails as not WebP.
struct RasterTiles {
  // Turns one into WebP; absent: such tiles fail. With it, files named
  // .png, .jpg or .jpeg are tiles too (their keys end in .webp).
  std::function<base::Result<Bytes>(std::span<const std::uint8_t>)> ToWebP;
  // Without ToWebP: what the failure of such a tile, and the skip line of
  // such a name, add in brackets (the store tool names its --convert).
  std::string Hint;
};

// Where the accepted tiles go, one batch at a time (tile key -> plain bytes).
using TileBatchSink = std::function<base::Status(const std::map<std::string, Bytes>& batch)>;

// The import itself, whatever the source: the tile path rule, the limits, the
// WebP check and the detail lines. A batch goes to `sink` as soon as it holds
// BatchTiles tiles or BatchBytes bytes, and once more at the end; a sink
// failure ends the import with "写入地图数据失败：%w". On error the result
// gathered so far is dropped; batches already handed on stay where they went.
// A raised `stop` ends the import before its next tile with an error of kind
// Cancelled ("导入已取消"); the pending batch is dropped (a batch already
// handed on was written whole). `raster` says what becomes of PNG and JPEG
// tiles; those converted count in Converted too.
base::Result<ImportResult> ImportTiles(PackageSource& source, const TileBatchSink& sink,
                                       const ImportProgress& progress,
                                       const ImportLimits& limits = {},
                                       const base::StopSignal* stop = nullptr,
                                       const RasterTiles& raster = {});

// The tiles of `source` appended to `store`. Each batch is staged (its
// tiles written to the file); a commit makes the staged tiles visible once
// they are at least four times as many bytes as the store's index, and at
// the end. On failure the whole batches written so far are committed; on
// cancellation only what was committed stays.
base::Result<ImportResult> ImportIntoStore(Store& store, PackageSource& source,
                                           const ImportProgress& progress,
                                           const ImportLimits& limits = {},
                                           const base::StopSignal* stop = nullptr,
                                           const RasterTiles& raster = {});

// A zip package (or a folder of tiles) appended to `store` by
// ImportIntoStore with explicit limits; Store::Import uses the defaults.
base::Result<ImportResult> ImportPackage(Store& store, const std::filesystem::path& package,
                                         const ImportProgress& progress, const ImportLimits& limits,
                                         const base::StopSignal* stop = nullptr);

// The tile key an entry name stands for: the last four pieces (split at "/"
// and "\") as map/a/b/n.webp, or nullopt when the name is not a tile path.
std::optional<std::string> inferTilePath(std::string_view name);

bool isValidMapName(std::string_view text);  // [A-Za-z0-9_-]+
bool isAllDigits(std::string_view text);     // [0-9]+
// At least 12 bytes, "RIFF" at byte 0 and "WEBP" at byte 8.
bool isWebP(std::span<const std::uint8_t> data);

// "PNG" or "JPEG" for data with that signature (PNG's eight bytes, JPEG's
// FF D8 FF), else empty.
std::string_view RasterFormatOf(std::span<const std::uint8_t> data);

std::vector<std::string> sortedKeys(const std::set<std::string>& names);

}  // namespace orlenta::tiles
