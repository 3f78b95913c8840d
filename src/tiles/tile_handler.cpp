#include "tiles/tile_handler.h"

#include <string_view>
#include <utility>

namespace orlenta::tiles {

base::HttpHandler TileHandler(std::shared_ptr<const Service> service) {
  return [service = std::move(service)](std::string_view /*method*/, std::string_view path,
                                        base::ByteBuffer& body) -> std::optional<base::HttpReply> {
    // The server hands over canonical paths that start with "/"; "/" itself
    // asks for the empty key, which no store holds.
    const std::string_view key = path.empty() ? path : path.substr(1);
    if (!service->GetInto(key, body)) return std::nullopt;
    return base::HttpReply{200, ContentType(key)};
  };
}

}  // namespace orlenta::tiles
