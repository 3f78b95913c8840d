/*
 * Builds a map's TileJSON document from its summary, with a tile address that starts with the
 * origin worked out from the request's proxy headers or, failing those, its Host.
 */
#include "tiles/tile_json.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/text.h"
#include "base/url.h"

namespace orlenta::tiles {
namespace {

// The first element of a proxy's comma-separated list, trimmed.
std::string_view firstOfList(std::string_view value) {
  // Without a comma, find gives npos and the whole value is kept; "https, http" gives "https".
  return base::TrimSpace(value.substr(0, value.find(',')));
}

}  // namespace

std::string RequestOrigin(const base::ServedRequest& request) {
  const std::string_view proto = firstOfList(request.ForwardedProto);
  const std::string_view scheme = base::EqualsIgnoreCase(proto, "https") ? "https" : "http";
  std::string_view host = firstOfList(request.ForwardedHost);
  if (!base::IsHostAndPort(host)) host = base::TrimSpace(request.Host);
  if (!base::IsHostAndPort(host)) return {};
  // Host names ignore case, so Example.org and example.org yield the same origin.
  return std::string(scheme) + "://" + base::AsciiLowercase(host);
}

std::string TileJson(std::string_view map, const MapSummary& summary, std::string_view origin) {
  const MapCenter center = CenterOf(summary);
  boost::json::object doc;
  doc["tilejson"] = "3.0.0";
  doc["name"] = map;
  doc["scheme"] = "xyz";
  doc["format"] = "webp";
  // With an empty origin, a map named city gets "/city/{z}/{x}/{y}.webp".
  doc["tiles"] = boost::json::array{boost::json::string(
      std::string(origin) + "/" + base::EscapePathSegment(map) + "/{z}/{x}/{y}.webp")};
  doc["minzoom"] = summary.MinZoom;
  doc["maxzoom"] = summary.MaxZoom;
  doc["bounds"] = boost::json::array{summary.West, summary.South, summary.East, summary.North};
  doc["center"] = boost::json::array{center.Longitude, center.Latitude, center.Zoom};
  return boost::json::serialize(doc);
}

}  // namespace orlenta::tiles
