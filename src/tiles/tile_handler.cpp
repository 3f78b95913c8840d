#include "tiles/tile_handler.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/entity_tag.h"

namespace orlenta::tiles {
namespace {

void AppendETag(std::string& fields, const TagHex& hex) {
  fields.append("ETag: \"");
  fields.append(View(hex));
  fields.append("\"\r\n");
}

// The header lines of `fields`, written once.
std::string FieldLines(const TileFields& fields) {
  std::string lines;
  if (!fields.cache_control.empty()) lines += "Cache-Control: " + fields.cache_control + "\r\n";
  if (!fields.cors_origin.empty()) {
    lines += "Access-Control-Allow-Origin: " + fields.cors_origin + "\r\n";
    // A cache must not hand one origin's answer to another.
    if (fields.cors_origin != "*") lines += "Vary: Origin\r\n";
  }
  return lines;
}

}  // namespace

base::HttpHandler TileHandler(std::shared_ptr<const Service> service, const TileFields& fields) {
  return [service = std::move(service), lines = FieldLines(fields)](
             const base::ServedRequest& request, base::ByteBuffer& body,
             std::string& reply_fields) -> std::optional<base::HttpReply> {
    reply_fields.append(lines);
    // The server hands over canonical paths that start with "/"; "/" itself
    // asks for the empty key, which no store holds.
    const std::string_view key = request.path.empty() ? request.path : request.path.substr(1);
    const bool conditional = !request.if_none_match.empty() &&
                             (request.method == "GET" || request.method == "HEAD");
    if (conditional) {
      // A revalidation of a tile served before reads nothing: its tag is kept.
      const auto tag = service->Tag(key, body);
      if (!tag) return std::nullopt;
      const TagHex hex = HexOf(*tag);
      if (base::IfNoneMatchNames(request.if_none_match, View(hex))) {
        AppendETag(reply_fields, hex);
        return base::HttpReply{304, {}};
      }
    }
    const auto tag = service->GetTagged(key, body);
    if (!tag) return std::nullopt;
    AppendETag(reply_fields, HexOf(*tag));
    return base::HttpReply{200, ContentType(key)};
  };
}

}  // namespace orlenta::tiles
