// The records the application object's own bound operations answer with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

}  // namespace orlenta::app
