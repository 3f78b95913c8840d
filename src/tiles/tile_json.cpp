/*
 * Works out the address a client used to reach the server, and writes a map's TileJSON as text.
 * The document grows in one string: literals supply keys and punctuation, the append helpers
 * supply quoted strings and numbers. Their order is what keeps the JSON valid, since no parser
 * checks the result.
 */
#include "tiles/tile_json.h"

#include <charconv>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/text.h"
#include "base/url.h"

namespace orlenta::tiles {
namespace {

// The first element of a proxy's comma-separated list, trimmed.
std::string_view firstOfList(std::string_view value) {
  // Without a comma, find gives npos and substr keeps the whole value; "https, http" gives
  // "https".
  return base::TrimSpace(value.substr(0, value.find(',')));
}

void appendString(std::string& out, std::string_view text) {
  out += boost::json::serialize(boost::json::string(text));
}

// The shortest fixed-point text that reads back as the same double.
void appendNumber(std::string& out, double value) {
  char text[400];  // the longest fixed form of a double is about 330 characters
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  out.append(text, written.ptr);
}

void appendNumbers(std::string& out, std::initializer_list<double> values) {
  out += '[';
  for (const double value : values) {
    // A number never ends in a bracket, so a last character of '[' means that nothing is written
    // yet: {1.5, 2} becomes [1.5,2].
    if (out.back() != '[') out += ',';
    appendNumber(out, value);
  }
  out += ']';
}

}  // namespace

std::string RequestOrigin(const base::ServedRequest& request) {
  const std::string_view proto = firstOfList(request.ForwardedProto);
  // The scheme is one of two literals, so no text from the header reaches the address.
  const std::string_view scheme = base::EqualsIgnoreCase(proto, "https") ? "https" : "http";
  std::string_view host = firstOfList(request.ForwardedHost);
  if (!base::IsHostAndPort(host)) host = base::TrimSpace(request.Host);
  if (!base::IsHostAndPort(host)) return {};
  return std::string(scheme) + "://" + base::AsciiLowercase(host);
}

std::string TileJson(std::string_view map, const MapSummary& summary, std::string_view base,
                     std::string_view version) {
  const MapCenter center = CenterOf(summary);
  // Just the map name is escaped; the braces must stay literal for the client to fill in.
  std::string tiles = std::string(base) + "/" + base::EscapePathSegment(map) + "/{z}/{x}/{y}.webp";
  if (!version.empty()) tiles += "?v=" + std::string(version);

  std::string doc = R"({"tilejson":"3.0.0","name":)";
  appendString(doc, map);
  doc += R"(,"scheme":"xyz","format":"webp","tiles":[)";
  appendString(doc, tiles);
  doc += R"(],"minzoom":)" + std::to_string(summary.MinZoom);
  doc += R"(,"maxzoom":)" + std::to_string(summary.MaxZoom);
  doc += R"(,"bounds":)";
  appendNumbers(doc, {summary.West, summary.South, summary.East, summary.North});
  doc += R"(,"center":)";
  appendNumbers(doc, {center.Longitude, center.Latitude, static_cast<double>(center.Zoom)});
  doc += '}';
  return doc;
}

}  // namespace orlenta::tiles
