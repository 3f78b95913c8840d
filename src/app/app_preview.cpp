// What the preview tab shows of the stores: the maps with their summaries,
// and the overlay's tiles for its outline.
#include <algorithm>
#include <map>

#include "app/app.h"
#include "tiles/map_summary.h"

namespace orlenta::app {
namespace {

std::int64_t CountOf(const std::map<std::string, std::int64_t>& counts, const std::string& name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::vector<PreviewMapInfo> App::PreviewMaps() const {
  const tiles::Stats base = tiles_->Stats();
  const tiles::OverlayInfo overlay = tiles_->OverlayInfo();
  std::vector<PreviewMapInfo> list;
  // Kept per store generation by the service: cheap, whatever the stores hold.
  for (const auto& [name, summary] : tiles_->Summaries()) {
    list.push_back(PreviewMapInfo{.Name = name,
                                  .BaseTiles = CountOf(base.Maps, name),
                                  .OverlayTiles = overlay.Maps ? CountOf(*overlay.Maps, name) : 0,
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
  if (zoom < 0 || zoom > 30) return base::Failf("缩放级别应在 0 到 30 之间，收到 {}", zoom);
  OverlayTileList list;
  const std::shared_ptr<tiles::Store> overlay = tiles_->Overlay();
  if (!overlay) return list;
  for (const auto& [key, entry] : overlay->Entries()) {
    const auto tile = tiles::ParseTileKey(key);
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
