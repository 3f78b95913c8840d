// The single-file tile archive of the published "PMTiles" version 3 layout:
// a 127-byte header, a root directory within the first 16 KiB, optional
// leaf directories, a JSON metadata record and the tile data. Tiles are
// addressed by one number along a Hilbert curve per zoom level.
//
// Header (little-endian):
//   0 magic "PMTiles", 7 version 3, then offsets and lengths (u64) of the
//   root directory (8, 16), metadata (24, 32), leaf directories (40, 48)
//   and tile data (56, 64); counts (u64) of addressed tiles (72), tile
//   entries (80) and distinct tile contents (88); clustered (96), internal
//   compression (97), tile compression (98), tile type (99), min zoom
//   (100), max zoom (101), bounds as degrees * 1e7 (i32: 102 west, 106
//   south, 110 east, 114 north), center zoom (118), center (i32: 119
//   longitude, 123 latitude).
//
// Directory: varints of the entry count, then the tile ids as deltas, the
// run lengths, the lengths, and the offsets (0: right after the previous
// entry's bytes, else offset + 1). An entry of run length 0 points at a
// leaf directory (offset within the leaf section) instead of tile data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace orlenta::tiles::pmtiles {

inline constexpr std::size_t kHeaderSize = 127;
// The header and the root directory lie within this many first bytes.
inline constexpr std::size_t kRootSpace = 16384;

enum class Compression : std::uint8_t { Unknown = 0, None = 1, Gzip = 2, Brotli = 3, Zstd = 4 };
enum class TileType : std::uint8_t { Unknown = 0, Mvt = 1, Png = 2, Jpeg = 3, WebP = 4, Avif = 5 };

struct Header {
  std::uint8_t Version = 3;
  std::uint64_t RootOffset = 0, RootLength = 0;
  std::uint64_t MetadataOffset = 0, MetadataLength = 0;
  std::uint64_t LeafOffset = 0, LeafLength = 0;
  std::uint64_t TileDataOffset = 0, TileDataLength = 0;
  std::uint64_t AddressedTiles = 0, TileEntries = 0, TileContents = 0;
  bool Clustered = false;
  Compression InternalCompression = Compression::Gzip;
  Compression TileCompression = Compression::None;
  TileType Type = TileType::Unknown;
  std::uint8_t MinZoom = 0, MaxZoom = 0;
  std::int32_t West = 0, South = 0, East = 0, North = 0;  // degrees * 1e7
  std::uint8_t CenterZoom = 0;
  std::int32_t CenterLongitude = 0, CenterLatitude = 0;  // degrees * 1e7
};

std::array<std::uint8_t, kHeaderSize> EncodeHeader(const Header& header);
// Checks the magic only; the caller judges the version and the fields.
base::Result<Header> DecodeHeader(std::span<const std::uint8_t> bytes);

struct Entry {
  std::uint64_t TileID = 0;
  std::uint64_t Offset = 0;
  std::uint32_t Length = 0;
  std::uint32_t RunLength = 0;  // 0: a leaf directory
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Entries in ascending tile id order.
std::vector<std::uint8_t> EncodeDirectory(std::span<const Entry> entries);
// At most max_entries; a longer directory, a cut-off varint or a value out
// of range is an error.
base::Result<std::vector<Entry>> DecodeDirectory(std::span<const std::uint8_t> bytes,
                                                 std::size_t max_entries);

inline constexpr int kMaxZoom = 31;  // ids of deeper levels overflow 64 bits

struct TilePosition {
  int Z = 0;
  std::uint32_t X = 0;
  std::uint32_t Y = 0;
};
// z up to kMaxZoom, x and y below 2^z.
std::uint64_t TileIdOf(const TilePosition& position);
// The position an id names; Z is -1 for an id past the deepest level.
TilePosition PositionOf(std::uint64_t tile_id);

}  // namespace orlenta::tiles::pmtiles
