// Answers tile requests of the local HTTP server from a tile service: the
// request path without its leading "/" is the tile key. Used by the window
// application and by `orlenta-store serve` alike.
#pragma once

#include <memory>

#include "base/http_reply.h"
#include "tiles/service.h"

namespace orlenta::tiles {

// Every method is answered alike: the tile with status 200, the
// Content-Type of its extension and its ETag (see tile_tag.h), or nullopt
// (the server's standard 404). A GET or HEAD whose If-None-Match names the
// tile's tag, or is "*", is answered 304 with the ETag and no body; the tag
// of a tile served before in the same store generation is known without
// reading the tile. Nothing is logged. The handler keeps `service` alive.
base::HttpHandler TileHandler(std::shared_ptr<const Service> service);

}  // namespace orlenta::tiles
