// Answers requests of the local HTTP server from a tile service: the request
// path without its leading "/" is the tile key, and "/<map>.json" (map names
// hold no ".", so no tile key looks like it) is the map's TileJSON. Used by
// the window application and by `orlenta-store serve` alike.
#pragma once

#include <memory>
#include <string>

#include "base/http_reply.h"
#include "tiles/map_versions.h"
#include "tiles/service.h"

namespace orlenta::tiles {

// What the answers of the route carry besides their content, from the
// deployment settings (which keep line breaks out of them) and the server's
// public address; an empty value sends no field.
struct TileFields {
  std::string CacheControl;  // Cache-Control of tile answers (200, 304, 404)
  // Cache-Control in its place for a 200 or 304 whose query's "v" is the
  // map's current version.
  std::string VersionedCacheControl;
  std::string CorsOrigin;  // Access-Control-Allow-Origin, with "Vary: Origin" unless "*"
  // Where clients reach this server (base::PublicBaseURL form), the base of
  // TileJSON's tile addresses. Empty: the request's own origin, which a
  // client chooses, so such a TileJSON varies by the headers it came from
  // and is kept by no shared cache.
  std::string PublicURL;
};

// Every method is answered alike: the tile with status 200, the
// Content-Type of its extension and its ETag (see tile_tag.h), or nullopt
// (the server's standard 404). A GET or HEAD whose If-None-Match names the
// tile's tag, or is "*", is answered 304 with the ETag and no body; the tag
// of a tile served before in the same store generation is known without
// reading the tile. The TileJSON of a map neither store holds a tile of is
// the standard 404. TileJSON is always "no-cache" ("private, no-cache"
// without a public address) with an ETag of its own, and is revalidated
// like a tile. With `versions`, TileJSON's addresses carry "?v=<version>"
// once the map's version is ready, and a tile request whose "v" is the
// map's current version is answered with VersionedCacheControl; the key
// never includes the query. `fields` go with every answer, 404 included.
// Nothing is logged. The handler keeps `service` and `versions` alive.
//
// With a CorsOrigin, every answer also exposes its ETag to the page that
// fetched it, and a browser's preflight (any method with
// Access-Control-Request-Method) is answered 204, allowing GET and HEAD
// and, of the headers asked for, If-None-Match, for a day.
base::HttpHandler TileHandler(std::shared_ptr<const Service> service, const TileFields& fields = {},
                              std::shared_ptr<const MapVersions> versions = nullptr);

// The header lines of the server's own redirects: the tiles' Cache-Control
// and cross-origin fields, so that a fetch from another site may follow one.
std::string RedirectFields(const TileFields& fields);

}  // namespace orlenta::tiles
