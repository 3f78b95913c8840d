#include "tiles/tile_handler.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/entity_tag.h"
#include "tiles/tile_json.h"

namespace orlenta::tiles {
namespace {

void appendETag(std::string& fields, const TagHex& hex) {
  fields.append("ETag: \"");
  fields.append(View(hex));
  fields.append("\"\r\n");
}

// The header lines of `fields`, written once.
std::string fieldLines(const TileFields& fields) {
  std::string lines;
  if (!fields.CacheControl.empty()) lines += "Cache-Control: " + fields.CacheControl + "\r\n";
  if (!fields.CorsOrigin.empty()) {
    lines += "Access-Control-Allow-Origin: " + fields.CorsOrigin + "\r\n";
    // A cache must not hand one origin's answer to another.
    if (fields.CorsOrigin != "*") lines += "Vary: Origin\r\n";
  }
  return lines;
}

// The map named by "/<map>.json", or empty.
std::string_view tileJsonMap(std::string_view path) {
  constexpr std::string_view kSuffix = ".json";
  if (!path.ends_with(kSuffix) || path.size() <= kSuffix.size() + 1) return {};
  const std::string_view map = path.substr(1, path.size() - kSuffix.size() - 1);
  if (map.find_first_of("/.") != std::string_view::npos) return {};
  return map;
}

}  // namespace

base::HttpHandler TileHandler(std::shared_ptr<const Service> service, const TileFields& fields) {
  return [service = std::move(service), lines = fieldLines(fields)](
             const base::ServedRequest& request, base::ByteBuffer& body,
             std::string& reply_fields) -> std::optional<base::HttpReply> {
    reply_fields.append(lines);
    if (const std::string_view map = tileJsonMap(request.Path); !map.empty()) {
      const auto summary = service->Summary(map);
      if (!summary) return std::nullopt;
      body.Assign(TileJson(map, *summary, RequestOrigin(request)));
      return base::HttpReply{200, "application/json"};
    }
    // The server hands over canonical paths that start with "/"; "/" itself
    // asks for the empty key, which no store holds.
    const std::string_view key = request.Path.empty() ? request.Path : request.Path.substr(1);
    const bool conditional =
        !request.IfNoneMatch.empty() && (request.Method == "GET" || request.Method == "HEAD");
    if (conditional) {
      // A revalidation of a tile served before reads nothing: its tag is
      // kept. Otherwise Tag reads the tile into `body` to hash it, and a
      // changed tile is then answered from there instead of read again.
      body.Clear();
      const auto tag = service->Tag(key, body);
      if (!tag) return std::nullopt;
      const TagHex hex = HexOf(*tag);
      if (base::IfNoneMatchNames(request.IfNoneMatch, View(hex))) {
        body.Clear();
        appendETag(reply_fields, hex);
        return base::HttpReply{304, {}};
      }
      if (!body.empty()) {
        appendETag(reply_fields, hex);
        return base::HttpReply{200, ContentType(key)};
      }
    }
    const auto tag = service->GetTagged(key, body);
    if (!tag) return std::nullopt;
    appendETag(reply_fields, HexOf(*tag));
    return base::HttpReply{200, ContentType(key)};
  };
}

}  // namespace orlenta::tiles
