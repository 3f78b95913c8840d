// What the preview tab shows of the stores: the maps with their summaries,
// and the overlay's tiles for its outline.
#include <algorithm>
#include <map>
#include <span>

#include "app/app.h"
#include "tiles/map_summary.h"

namespace orlenta::app {
namespace {

std::int64_t countOf(const std::map<std::string, std::int64_t>& counts, const std::string& name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::vector<PreviewMapInfo> App::PreviewMaps() const {
  // One generation of the overlay for every figure, so a row never mixes
  // the counts of one import step with the extent of the next. Kept per store
  // generation by the service: cheap, whatever the stores hold.
  const tiles::MapsOverview overview = tiles_->Overview();
  const tiles::Stats& base = overview.Base;
  const tiles::OverlayInfo& overlay = overview.Overlay;
  std::vector<PreviewMapInfo> list;
  for (const auto& [name, summary] : overview.Summaries) {
    list.push_back(PreviewMapInfo{.Name = name,
                                  .BaseTiles = countOf(base.Maps, name),
                                  .OverlayTiles = overlay.Maps ? countOf(*overlay.Maps, name) : 0,
                                  .MinZoom = summary.MinZoom,
                                  .MaxZoom = summary.MaxZoom,
                                  .West = summary.West,
                                  .South = summary.South,
                                  .East = summary.East,
                                  .North = summary.North});
  }
  return list;
}

base::Result<OverlayTileList> App::OverlayTiles(std::string_view map, std::int64_t zoom) const {
  if (zoom < 0 || zoom > tiles::kMaxTileZoom) {
    return base::Failf("缩放级别应在 0 到 {} 之间，收到 {}", tiles::kMaxTileZoom, zoom);
  }
  OverlayTileList list;
  const std::shared_ptr<tiles::Store> overlay = tiles_->Overlay();
  if (!overlay) return list;
  // Listed once per generation of the overlay, in order: each zoom asked for
  // is a copy of its first tiles, whatever the overlay holds.
  const std::shared_ptr<const tiles::TileListing> listing = overlay->Listing();
  const std::span<const tiles::TilePosition> tiles = listing->Tiles(map, static_cast<int>(zoom));
  const std::size_t listed = std::min(tiles.size(), kMaxOutlineTiles);
  list.Tiles.reserve(listed);
  for (const tiles::TilePosition& tile : tiles.first(listed))
    list.Tiles.emplace_back(tile.X, tile.Y);
  list.Truncated = tiles.size() > listed;
  return list;
}

}  // namespace orlenta::app
