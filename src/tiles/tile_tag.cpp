/*
 * Computes tile tags, spells them in hex and remembers them in a table split into shards. Find and
 * Put derive the shard from the position alone, so a tag is looked up exactly where it was stored,
 * under that shard's lock.
 */
#include "tiles/tile_tag.h"

#include <mutex>

#include <xxhash.h>

namespace orlenta::tiles {

TileTag TagOf(std::span<const std::uint8_t> plain) {
  const XXH128_hash_t hash = XXH3_128bits(plain.data(), plain.size());
  return TileTag{hash.high64, hash.low64};
}

TagHex HexOf(const TileTag& tag) {
  static constexpr char kDigits[] = "0123456789abcdef";
  TagHex hex{};
  for (int i = 0; i < 16; ++i) {
    // i = 0 shifts by 60 and takes the top four bits; i = 15 shifts by 0 and takes the lowest.
    hex[i] = kDigits[(tag.High >> (60 - 4 * i)) & 0xf];
    hex[16 + i] = kDigits[(tag.Low >> (60 - 4 * i)) & 0xf];
  }
  return hex;
}

std::optional<TileTag> TileTagCache::Find(std::uint32_t offset, std::uint32_t size) const {
  const std::uint64_t position = positionOf(offset, size);
  const Shard& shard = shardOf(position);
  std::shared_lock lock(shard.Mu);
  const auto it = shard.Tags.find(position);
  if (it == shard.Tags.end()) return std::nullopt;
  return it->second;
}

void TileTagCache::Put(std::uint32_t offset, std::uint32_t size, const TileTag& tag) {
  const std::uint64_t position = positionOf(offset, size);
  Shard& shard = shardOf(position);
  std::unique_lock lock(shard.Mu);
  // An entry already there stays, so two threads that hashed the same tile may both call this.
  shard.Tags.emplace(position, tag);
}

void TileTagCache::CopyInto(TileTagCache& other) const {
  // Same positions, same shards: each pair of shard locks is held briefly.
  for (std::size_t i = 0; i < kShards; ++i) {
    std::shared_lock lock(shards_[i].Mu);
    // `other` must be a different cache, or this would wait for the lock taken just above.
    std::unique_lock into(other.shards_[i].Mu);
    other.shards_[i].Tags.insert(shards_[i].Tags.begin(), shards_[i].Tags.end());
  }
}

}  // namespace orlenta::tiles
