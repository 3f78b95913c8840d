/*
 * Turns tile keys into each map's zoom range and bounding box in degrees. A key is parsed strictly
 * and dropped when it has another form; the others widen integer tile ranges, held per map and
 * zoom level. The ranges become degrees only once the keys are counted, and are then joined across
 * zoom levels and with any earlier summaries. Map names stay views into the keys until that last
 * step, so the keys must outlive the counting.
 */
#include "tiles/map_summary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "tiles/store.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {
namespace {

// Plain decimal digits only, no sign and no leading zero.
bool parseNumber(std::string_view text, std::uint32_t& value) {
  // A lone "0" passes but "007" does not, so a number has one spelling.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end rejects "12a"; a value above 4294967295 comes back as an error.
  return error == std::errc() && end == text.data() + text.size();
}

double longitude(std::uint64_t x, int z) {
  return static_cast<double>(x) / std::ldexp(1.0, z) * 360.0 - 180.0;
}

// The upper edge of row y, by the inverse Mercator formula: y = 0 gives about 85.05, y = 2^z about
// -85.05, and the edge halfway between them 0.
double latitude(std::uint64_t y, int z) {
  const double n = std::numbers::pi * (1.0 - 2.0 * static_cast<double>(y) / std::ldexp(1.0, z));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

// The tile ranges of one map, per zoom level.
struct Extent {
  struct Range {
    // Needed because all zeros is also a real range, that of tile 0/0.
    bool Any = false;
    std::uint32_t MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
  };
  std::array<Range, kMaxTileZoom + 1> Zooms{};

  void Add(const TileAddress& tile) {
    Range& r = Zooms[static_cast<std::size_t>(tile.Z)];
    if (!r.Any) {
      r = {true, tile.X, tile.X, tile.Y, tile.Y};
      return;
    }
    r.MinX = std::min(r.MinX, tile.X);
    r.MaxX = std::max(r.MaxX, tile.X);
    r.MinY = std::min(r.MinY, tile.Y);
    r.MaxY = std::max(r.MaxY, tile.Y);
  }

  MapSummary Summary() const {
    std::optional<MapSummary> joined;
    for (int z = 0; z <= kMaxTileZoom; ++z) {
      const Range& r = Zooms[static_cast<std::size_t>(z)];
      if (!r.Any) continue;
      // Rows count down from the north: the top row's upper edge is north.
      joined = Join(joined,
                    MapSummary{z, z, longitude(r.MinX, z), latitude(std::uint64_t{r.MaxY} + 1, z),
                               longitude(std::uint64_t{r.MaxX} + 1, z), latitude(r.MinY, z)});
    }
    return joined.value_or(MapSummary{});
  }
};

// The extents of the maps of some keys, keyed by views into those keys while
// counting: far fewer maps than keys.
class Extents {
 public:
  void Add(std::string_view key) {
    if (const auto tile = ParseTileKey(key)) extents_[tile->Map].Add(*tile);
  }

  // Their summaries joined into `summaries`.
  MapSummaries JoinedWith(MapSummaries summaries) const {
    for (const auto& [name, extent] : extents_) {
      const MapSummary added = extent.Summary();
      const auto [it, inserted] = summaries.try_emplace(std::string(name), added);
      // The map was summarised before, so its box is widened; both sides are present, so Join has
      // a value to dereference.
      if (!inserted) it->second = *Join(it->second, added);
    }
    return summaries;
  }

 private:
  boost::unordered_flat_map<std::string_view, Extent, std::hash<std::string_view>> extents_;
};

}  // namespace

MapCenter CenterOf(const MapSummary& summary) {
  return MapCenter{(summary.West + summary.East) / 2, (summary.South + summary.North) / 2,
                   summary.MinZoom};
}

std::optional<TileAddress> ParseTileKey(std::string_view key) {
  const std::size_t slash1 = key.find('/');
  if (slash1 == std::string_view::npos || slash1 == 0) return std::nullopt;
  const std::size_t slash2 = key.find('/', slash1 + 1);
  if (slash2 == std::string_view::npos) return std::nullopt;
  const std::size_t slash3 = key.find('/', slash2 + 1);
  if (slash3 == std::string_view::npos) return std::nullopt;
  const std::string_view last = key.substr(slash3 + 1);
  const std::size_t dot = last.find('.');
  // The first dot must begin the five-character extension, so "1.2.webp" fails. Extra slashes
  // remain in `last` and fail as a number below.
  if (dot == std::string_view::npos || !HasWebPExtension(last) || last.size() - dot != 5)
    return std::nullopt;
  TileAddress tile;
  tile.Map = key.substr(0, slash1);
  if (tile.Map.find('.') != std::string_view::npos) return std::nullopt;
  std::uint32_t z = 0;
  if (!parseNumber(key.substr(slash1 + 1, slash2 - slash1 - 1), z) || z > kMaxTileZoom)
    return std::nullopt;
  if (!parseNumber(key.substr(slash2 + 1, slash3 - slash2 - 1), tile.X) ||
      !parseNumber(last.substr(0, dot), tile.Y)) {
    return std::nullopt;
  }
  tile.Z = static_cast<int>(z);
  // At zoom 12, x = 4095 shifts to 0 and 4096 to 1. The zoom check above also keeps the shift
  // below the 32-bit width.
  if (tile.X >> z != 0 || tile.Y >> z != 0) return std::nullopt;
  return tile;
}

MapSummaries SummarizeKeys(const StoreIndex& index) {
  Extents extents;
  for (const auto& [key, entry] : index) extents.Add(key);
  return extents.JoinedWith({});
}

// Ranges only grow, so a key counted before changes nothing, and removed keys cannot be taken out
// this way.
MapSummaries AddKeys(MapSummaries summaries, std::span<const std::string_view> keys) {
  Extents extents;
  for (const std::string_view key : keys) extents.Add(key);
  return extents.JoinedWith(std::move(summaries));
}

// The result is a hull: zooms 3 to 5 joined with 8 to 9 give 3 to 9, and the box also spans any
// gap between the two.
std::optional<MapSummary> Join(const std::optional<MapSummary>& a,
                               const std::optional<MapSummary>& b) {
  if (!a) return b;
  if (!b) return a;
  return MapSummary{std::min(a->MinZoom, b->MinZoom), std::max(a->MaxZoom, b->MaxZoom),
                    std::min(a->West, b->West),       std::min(a->South, b->South),
                    std::max(a->East, b->East),       std::max(a->North, b->North)};
}

}  // namespace orlenta::tiles
