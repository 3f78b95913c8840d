/*
 * Groups a store index by map in one pass, keeping a key count and sorted tile positions per zoom
 * level, so that Tiles answers without walking the index again.
 */
#include "tiles/tile_listing.h"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "tiles/map_summary.h"
#include "tiles/store.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {

TileListing::TileListing(const StoreIndex& index) {
  struct Gathered {
    std::int64_t Keys = 0;
    Zooms Tiles;
  };
  // One look-up per key, under views into the index: far fewer maps than keys.
  boost::unordered_flat_map<std::string_view, Gathered, std::hash<std::string_view>> maps;
  for (const auto& [key, entry] : index) {
    const std::string_view name = mapNameOf(key);
    if (name.empty()) continue;
    Gathered& map = maps[name];
    // Counted before parsing, so a key that names a map but is no tile key still adds to the
    // count.
    ++map.Keys;
    // A tile key's map is the same first segment.
    if (const auto tile = ParseTileKey(key)) {
      map.Tiles[static_cast<std::size_t>(tile->Z)].push_back({tile->X, tile->Y});
    }
  }
  for (auto& [name, map] : maps) {
    key_counts_.emplace(name, map.Keys);
    for (auto& positions : map.Tiles) {
      std::ranges::sort(positions);
      positions.shrink_to_fit();
    }
    tiles_.emplace(name, std::move(map.Tiles));
  }
}

// The span views the listing's own vectors and must not outlive them; an unknown map or zoom gives
// an empty one.
std::span<const TilePosition> TileListing::Tiles(std::string_view map, int zoom) const {
  const auto it = tiles_.find(map);
  if (it == tiles_.end() || zoom < 0 || zoom >= static_cast<int>(it->second.size())) return {};
  return it->second[static_cast<std::size_t>(zoom)];
}

}  // namespace orlenta::tiles
