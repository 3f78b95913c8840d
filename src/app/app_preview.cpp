// What the preview tab shows of the stores: the maps with the zoom levels and
// the extent of their tiles, and the overlay's tiles for its outline.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numbers>
#include <optional>

#include "app/app.h"

namespace orlenta::app {
namespace {

// The position a tile key "<map>/<z>/<x>/<y>.webp" names in the XYZ scheme
// of Web Mercator; nullopt for a key of another form or out of range.
struct TileAddress {
  std::string_view map;
  int z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

std::optional<std::uint32_t> NumberOf(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<TileAddress> ParseTileKey(std::string_view key) {
  constexpr std::string_view kExtension = ".webp";
  if (!key.ends_with(kExtension)) return std::nullopt;
  key.remove_suffix(kExtension.size());
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    parts[i] = key.substr(0, slash);
    key.remove_prefix(slash + 1);
  }
  parts[3] = key;
  const auto z = NumberOf(parts[1]), x = NumberOf(parts[2]), y = NumberOf(parts[3]);
  if (parts[0].empty() || !z || !x || !y || *z > 30) return std::nullopt;
  const std::uint64_t side = std::uint64_t{1} << *z;
  if (*x >= side || *y >= side) return std::nullopt;
  return TileAddress{parts[0], static_cast<int>(*z), *x, *y};
}

double Longitude(std::uint64_t x, int z) { return static_cast<double>(x) / std::ldexp(1.0, z) * 360.0 - 180.0; }

double Latitude(std::uint64_t y, int z) {
  const double n = std::numbers::pi * (1.0 - 2.0 * static_cast<double>(y) / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

// Widens `map`'s zoom range and extent by the tile at `tile`.
void Cover(PreviewMapInfo& map, bool first, const TileAddress& tile) {
  const double west = Longitude(tile.x, tile.z), east = Longitude(std::uint64_t{tile.x} + 1, tile.z);
  const double north = Latitude(tile.y, tile.z), south = Latitude(std::uint64_t{tile.y} + 1, tile.z);
  if (first) {
    map.MinZoom = map.MaxZoom = tile.z;
    map.West = west, map.East = east, map.North = north, map.South = south;
    return;
  }
  map.MinZoom = std::min(map.MinZoom, tile.z);
  map.MaxZoom = std::max(map.MaxZoom, tile.z);
  map.West = std::min(map.West, west);
  map.East = std::max(map.East, east);
  map.North = std::max(map.North, north);
  map.South = std::min(map.South, south);
}

std::int64_t CountOf(const std::map<std::string, std::int64_t>& counts, const std::string& name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::vector<PreviewMapInfo> App::PreviewMaps() const {
  std::map<std::string, PreviewMapInfo, std::less<>> maps;
  for (const std::shared_ptr<tiles::Store>& store : {tiles_->Base(), tiles_->Overlay()}) {
    if (!store) continue;
    for (const auto& [key, entry] : store->Entries()) {
      const auto tile = ParseTileKey(key);
      if (!tile) continue;
      auto it = maps.find(tile->map);
      const bool first = it == maps.end();
      if (first) it = maps.emplace(std::string(tile->map), PreviewMapInfo{.Name = std::string(tile->map)}).first;
      Cover(it->second, first, *tile);
    }
  }
  const tiles::Stats base = tiles_->Stats();
  const tiles::OverlayInfo overlay = tiles_->OverlayInfo();
  std::vector<PreviewMapInfo> list;
  list.reserve(maps.size());
  for (auto& [name, map] : maps) {
    map.BaseTiles = CountOf(base.Maps, name);
    map.OverlayTiles = overlay.Maps ? CountOf(*overlay.Maps, name) : 0;
    list.push_back(std::move(map));
  }
  return list;
}

base::Result<OverlayTileList> App::OverlayTiles(std::string_view map, std::int64_t zoom) const {
  if (zoom < 0 || zoom > 30) return base::Failf("缩放级别应在 0 到 30 之间，收到 {}", zoom);
  OverlayTileList list;
  const std::shared_ptr<tiles::Store> overlay = tiles_->Overlay();
  if (!overlay) return list;
  for (const auto& [key, entry] : overlay->Entries()) {
    const auto tile = ParseTileKey(key);
    if (!tile || tile->map != map || tile->z != zoom) continue;
    list.Tiles.emplace_back(tile->x, tile->y);
  }
  std::ranges::sort(list.Tiles);
  if (list.Tiles.size() > kMaxOutlineTiles) {
    list.Tiles.resize(kMaxOutlineTiles);
    list.Truncated = true;
  }
  return list;
}

}  // namespace orlenta::app
