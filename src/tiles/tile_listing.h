// What one generation of a store's keys holds, listed for the preview: how
// many keys each map has, and where each map's tiles lie at each zoom level.
// A store lists a generation the first time it is asked (Store::Listing),
// not when it installs it: only the overlay is ever asked, and the base map
// should not pay for it at startup.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tiles/map_summary.h"

namespace orlenta::tiles {

class StoreIndex;  // store_index.h

struct TilePosition {
  std::uint32_t X = 0;
  std::uint32_t Y = 0;
  friend auto operator<=>(const TilePosition&, const TilePosition&) = default;
};

class TileListing {
 public:
  explicit TileListing(const StoreIndex& index);

  // Keys per map name, the text before a key's first "/" (keys without one
  // are left out): every key, tile position or not.
  const std::map<std::string, std::int64_t>& KeyCounts() const { return key_counts_; }

  // The positions of `map`'s tiles at `zoom` (keys ParseTileKey accepts),
  // ordered by x, then y; empty when there are none.
  std::span<const TilePosition> Tiles(std::string_view map, int zoom) const;

 private:
  using Zooms = std::array<std::vector<TilePosition>, kMaxTileZoom + 1>;  // by zoom level
  std::map<std::string, std::int64_t> key_counts_;
  std::map<std::string, Zooms, std::less<>> tiles_;
};

}  // namespace orlenta::tiles
