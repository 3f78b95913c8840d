// TileJSON 3.0.0 of one map, as web maps (MapLibre, Leaflet plug-ins) read
// it to find the tile addresses, zoom levels and extent.
#pragma once

#include <string>
#include <string_view>

#include "base/http_reply.h"
#include "tiles/map_summary.h"

namespace orlenta::tiles {

// "scheme://host" of the request as its client addressed it: the scheme
// from X-Forwarded-Proto ("http" or "https"; otherwise http), the host from
// X-Forwarded-Host or else Host, the first of a proxy's list. A host that is
// not plausible (base::IsHostAndPort) is never used; with none left the
// origin is empty, so addresses stay relative to the server.
std::string RequestOrigin(const base::ServedRequest& request);

// The document: tiles at "<base>/<map>/{z}/{x}/{y}.webp", followed by
// "?v=<version>" when a version is given, the summary's zoom levels, bounds
// and center. Numbers are plain decimals (no exponent), which every reader
// of the format parses.
std::string TileJson(std::string_view map, const MapSummary& summary, std::string_view base,
                     std::string_view version);

}  // namespace orlenta::tiles
