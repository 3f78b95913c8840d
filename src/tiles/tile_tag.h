// A tile's entity tag: the XXH3-128 hash of its plain bytes. The algorithm is
// specified and stable across machines and library versions, so every
// replica serving the same tile gives it the same tag, and a cache in front
// of several replicas can revalidate with any of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

namespace orlenta::tiles {

struct TileTag {
  std::uint64_t High = 0;
  std::uint64_t Low = 0;
  friend bool operator==(const TileTag&, const TileTag&) = default;
};

TileTag TagOf(std::span<const std::uint8_t> plain);

// 32 lower-case hex digits, the high half first (the hash's canonical,
// big-endian form), as the opaque part of an ETag.
using TagHex = std::array<char, 32>;
TagHex HexOf(const TileTag& tag);
inline std::string_view View(const TagHex& hex) { return {hex.data(), hex.size()}; }

// The tags of one store file's tiles, filled as tiles are first served and
// as a write hands over those of the tiles it writes. A tile's bytes never
// move or change while its file is in use (appends go after the end,
// compaction writes a new file), so a tile is known by where its bytes lie. Lookups take one
// shard's lock, shared and briefly; a fill takes it exclusively just for the insertion.
class TileTagCache {
 public:
  std::optional<TileTag> Find(std::uint32_t offset, std::uint32_t size) const;
  void Put(std::uint32_t offset, std::uint32_t size, const TileTag& tag);
  // Adds every tag known here to `other`, a cache of a handle on the same
  // bytes (a later generation of a file that only grew).
  void CopyInto(TileTagCache& other) const;

 private:
  static constexpr std::size_t kShards = 16;  // the top 4 bits of a mixed offset
  struct Shard {
    mutable std::shared_mutex Mu;  // guards tags
    boost::unordered_flat_map<std::uint64_t, TileTag> Tags;
  };
  static std::uint64_t positionOf(std::uint32_t offset, std::uint32_t size) {
    return std::uint64_t{offset} << 32 | size;
  }
  // Tile offsets are arbitrary byte positions: mix them before picking.
  Shard& shardOf(std::uint64_t position) const {
    return shards_[(static_cast<std::uint32_t>(position >> 32) * 0x9E3779B1u) >> 28];
  }

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace orlenta::tiles
