// The records the application object's own bound operations answer with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace orlenta::app {

// Base map statistics and whether the base store has loaded.
struct TileInfo {
  std::int64_t Total = 0;
  std::int64_t Size = 0;
  std::map<std::string, std::int64_t> Maps;  // map name -> tiles; empty, never absent
  bool Loaded = false;
};

// {"total", "size", "maps", "loaded"}; "maps" is an object, {} when empty.
boost::json::value ToJson(const TileInfo& info);

// The tunnel's state as the page shows it.
struct StatusInfo {
  bool Running = false;
  bool Connecting = false;
  std::string LocalAddr;
  std::string PublicURL;
  std::string MapURL;
  std::string Message;
};

// {"running", "connecting", "localAddr", "publicUrl", "mapUrl", "message"}.
boost::json::value ToJson(const StatusInfo& status);

// One map the remote update form offers.
struct RemoteMapInfo {
  std::string Name;
  std::int64_t Tiles = 0;
};

// {"name", "tiles"}.
boost::json::value ToJson(const RemoteMapInfo& map);
// A JSON list, [] (never null) when empty.
boost::json::value ToJson(const std::vector<RemoteMapInfo>& maps);

// One map the preview offers: its tiles in each store and what they cover.
struct PreviewMapInfo {
  std::string Name;
  std::int64_t BaseTiles = 0;
  std::int64_t OverlayTiles = 0;
  int MinZoom = 0;
  int MaxZoom = 0;
  // Degrees: the edges of the union of the map's tiles.
  double West = 0, South = 0, East = 0, North = 0;
};

// {"name", "baseTiles", "overlayTiles", "minzoom", "maxzoom",
//  "bounds": [west, south, east, north], "center": [longitude, latitude, zoom]},
// the centre being the middle of the bounds at the lowest zoom.
boost::json::value ToJson(const PreviewMapInfo& map);
// A JSON list, [] when empty.
boost::json::value ToJson(const std::vector<PreviewMapInfo>& maps);

// The overlay's tiles of one map at one zoom level, for the preview's outline.
struct OverlayTileList {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Tiles;  // (x, y), in order
  bool Truncated = false;  // more tiles than kMaxOutlineTiles; the first ones are listed
};

// {"tiles": [[x, y], ...], "truncated"}.
boost::json::value ToJson(const OverlayTileList& list);

}  // namespace orlenta::app
