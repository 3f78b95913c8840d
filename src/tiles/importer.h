// Map package import: zip archives of map/a/b/n.webp tiles into a store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tiles/store.h"

typedef struct zip zip_t;

namespace orlenta::tiles {

// Every bound of one import; a count or total may reach its value, not pass it.
struct ImportLimits {
  std::int64_t MaxEntries = 200'000;                  // non-folder entries
  std::uint64_t MaxDeclaredBytes = 536'870'912;       // sum of declared sizes of candidates
  std::uint64_t MaxActualBytes = 536'870'912;         // bytes actually decompressed
  std::size_t MaxEntryBytes = kMaxTileSize;           // one entry, decompressed
  std::size_t BatchTiles = 512;                       // a batch is written at this many tiles
  std::size_t BatchBytes = 16 * 1024 * 1024;          // ... or this many bytes
};

// Import with explicit limits; Store::Import uses the defaults.
base::Result<ImportResult> importPackage(Store& store, const std::filesystem::path& package,
                                         const ImportProgress& progress,
                                         const ImportLimits& limits);

// The tile key an entry name stands for: the last four pieces (split at "/"
// and "\") as map/a/b/n.webp, or nullopt when the name is not a tile path.
std::optional<std::string> inferTilePath(std::string_view name);

bool isValidMapName(std::string_view text);  // [A-Za-z0-9_-]+
bool isAllDigits(std::string_view text);     // [0-9]+
// At least 12 bytes, "RIFF" at byte 0 and "WEBP" at byte 8.
bool isWebP(std::span<const std::uint8_t> data);

std::vector<std::string> sortedKeys(const std::set<std::string>& names);

// One entry of an open archive as the first pass saw it.
struct ZipEntry {
  zip_t* archive = nullptr;
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t declared_size = 0;
};

// Decompresses the entry, reading at most limit + 1 bytes. More than limit
// bytes gives the entry-too-large error (ErrorKind::EntryTooLarge, text
// "条目超过体积上限"). An entry longer or shorter than its declared size, or
// whose CRC-32 differs, fails as a read failure.
base::Result<Bytes> readZipEntry(const ZipEntry& entry, std::size_t limit);

}  // namespace orlenta::tiles
