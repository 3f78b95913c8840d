// What the tiles of each map cover: zoom levels and a bounding box, from the
// keys alone (<map>/<z>/<x>/<y>.webp in the XYZ scheme of Web Mercator).
// Each store generation keeps the summary of its own keys, made when it is
// installed; the tile service joins base and overlay on demand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orlenta::tiles {

class StoreIndex;  // store_index.h

struct MapSummary {
  int MinZoom = 0;
  int MaxZoom = 0;
  // Degrees of longitude and latitude, edges of the union of the tiles.
  double West = 0;
  double South = 0;
  double East = 0;
  double North = 0;
  friend bool operator==(const MapSummary&, const MapSummary&) = default;
};

// The middle of the box, at the map's lowest zoom level.
struct MapCenter {
  double Longitude = 0;
  double Latitude = 0;
  int Zoom = 0;
};
MapCenter CenterOf(const MapSummary& summary);

// Map name -> summary; only maps with at least one tile key appear.
using MapSummaries = std::map<std::string, MapSummary, std::less<>>;

// The deepest zoom level a tile key may name.
constexpr int kMaxTileZoom = 30;

// The tile position a key names, or nullopt for a key of another form: a
// map name without "." and numbers in range (zoom up to kMaxTileZoom, x and
// y below 2^zoom), ending in ".webp".
struct TileAddress {
  std::string_view Map;
  int Z = 0;
  std::uint32_t X = 0;
  std::uint32_t Y = 0;
};
std::optional<TileAddress> ParseTileKey(std::string_view key);

// The summaries of the keys of one index; other keys are left out.
MapSummaries SummarizeKeys(const StoreIndex& index);

// `summaries` with `keys` added: what SummarizeKeys gives for an index of
// the keys summarised before and these, so a store that only gains keys
// never summarises its old ones again.
MapSummaries AddKeys(MapSummaries summaries, std::span<const std::string_view> keys);

// The summary of the union of both (either may be absent).
std::optional<MapSummary> Join(const std::optional<MapSummary>& a,
                               const std::optional<MapSummary>& b);

}  // namespace orlenta::tiles
