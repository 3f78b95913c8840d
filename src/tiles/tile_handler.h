// Answers tile requests of the local HTTP server from a tile service: the
// request path without its leading "/" is the tile key. Used by the window
// application and by `orlenta-store serve` alike.
#pragma once

#include <memory>

#include "base/http_reply.h"
#include "tiles/service.h"

namespace orlenta::tiles {

// Every method is answered alike: the tile with status 200 and the
// Content-Type of its extension, or nullopt (the server's standard 404).
// Nothing is cached and nothing is logged. The handler keeps `service`
// alive.
base::HttpHandler TileHandler(std::shared_ptr<const Service> service);

}  // namespace orlenta::tiles
