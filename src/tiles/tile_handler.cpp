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

}  // namespace

base::HttpHandler TileHandler(std::shared_ptr<const Service> service) {
  return [service = std::move(service)](const base::ServedRequest& request, base::ByteBuffer& body,
                                        std::string& fields) -> std::optional<base::HttpReply> {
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
        AppendETag(fields, hex);
        return base::HttpReply{304, {}};
      }
    }
    const auto tag = service->GetTagged(key, body);
    if (!tag) return std::nullopt;
    AppendETag(fields, HexOf(*tag));
    return base::HttpReply{200, ContentType(key)};
  };
}

}  // namespace orlenta::tiles
