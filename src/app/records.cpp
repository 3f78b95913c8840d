/*
 * Turns the records into the JSON values that the page receives. The record overloads build an
 * object key by key, and the list overloads pass the whole vector to one shared helper. The key
 * strings are the contract with the page, so renaming a C++ field must leave them as they are.
 */
#include "app/records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json_array.h"

namespace orlenta::app {

boost::json::value ToJson(const TileInfo& info) {
  boost::json::object maps;
  // Map names are unique keys in the source, so no assignment overwrites another; with no maps the
  // object stays {}.
  for (const auto& [name, count] : info.Maps) maps[name] = count;
  boost::json::object out;
  out["total"] = info.Total;
  out["size"] = info.Size;
  out["maps"] = std::move(maps);
  out["loaded"] = info.Loaded;
  return out;
}

boost::json::value ToJson(const StatusInfo& status) {
  boost::json::object out;
  out["running"] = status.Running;
  out["connecting"] = status.Connecting;
  out["localAddr"] = status.LocalAddr;
  out["publicUrl"] = status.PublicURL;
  out["mapUrl"] = status.MapURL;
  out["message"] = status.Message;
  return out;
}

boost::json::value ToJson(const RemoteMapInfo& map) {
  boost::json::object out;
  out["name"] = map.Name;
  out["tiles"] = map.Tiles;
  return out;
}

boost::json::value ToJson(const std::vector<RemoteMapInfo>& maps) {
  return base::JsonArrayOf(maps);
}

boost::json::value ToJson(const PreviewMapInfo& map) {
  boost::json::object out;
  out["name"] = map.Name;
  out["baseTiles"] = map.BaseTiles;
  out["overlayTiles"] = map.OverlayTiles;
  out["minzoom"] = map.MinZoom;
  out["maxzoom"] = map.MaxZoom;
  out["bounds"] = boost::json::array{map.West, map.South, map.East, map.North};
  // Longitude comes before latitude: west 10, east 20, south 40, north 50 and MinZoom 3 give [15,
  // 45, 3].
  out["center"] =
      boost::json::array{(map.West + map.East) / 2, (map.South + map.North) / 2, map.MinZoom};
  return out;
}

boost::json::value ToJson(const std::vector<PreviewMapInfo>& maps) {
  return base::JsonArrayOf(maps);
}

boost::json::value ToJson(const OverlayTileList& list) {
  boost::json::array tiles;
  tiles.reserve(list.Tiles.size());
  // Each pair becomes a two-element array, and the list's order is kept.
  for (const auto& [x, y] : list.Tiles) tiles.push_back(boost::json::array{x, y});
  boost::json::object out;
  out["tiles"] = std::move(tiles);
  out["truncated"] = list.Truncated;
  return out;
}

}  // namespace orlenta::app
