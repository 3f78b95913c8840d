// Answers requests of the local HTTP server from a tile service: the request
// path without its leading "/" is the tile key, and "/<map>.json" (map names
// hold no ".", so no tile key looks like it) is the map's TileJSON. Used by
// the window application and by `orlenta-store serve` alike.
#pragma once

#include <memory>
#include <string>

#include "base/http_reply.h"
#include "tiles/service.h"

namespace orlenta::tiles {

// What every answer of the route carries besides its content, from the
// deployment settings (which keep line breaks out of them); an empty value
// sends no field.
struct TileFields {
  std::string CacheControl;  // Cache-Control
  std::string CorsOrigin;    // Access-Control-Allow-Origin, with "Vary: Origin" unless "*"
};

// Every method is answered alike: the tile with status 200, the
// Content-Type of its extension and its ETag (see tile_tag.h), or nullopt
// (the server's standard 404). A GET or HEAD whose If-None-Match names the
// tile's tag, or is "*", is answered 304 with the ETag and no body; the tag
// of a tile served before in the same store generation is known without
// reading the tile. The TileJSON of a map neither store holds a tile of is
// the standard 404. `fields` go with every answer, 404 included. Nothing is
// logged. The handler keeps `service` alive.
base::HttpHandler TileHandler(std::shared_ptr<const Service> service,
                              const TileFields& fields = {});

}  // namespace orlenta::tiles
