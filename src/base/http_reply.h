// The contract between the local HTTP server and whatever answers its
// requests: the server canonicalises and percent-decodes the path, the
// handler answers it or reports "not found" (the server then sends its
// standard 404 reply).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"

namespace orlenta::base {

struct HttpReply {
  unsigned status = 200;
  std::string_view content_type;  // must have static storage duration
};

// Called on the server's own threads, many at a time. `path` is decoded and
// starts with "/"; the query is not part of it. The handler writes the
// reply's body into `body`, which arrives empty and keeps the capacity of the
// connection's earlier replies; with nullopt its contents do not matter.
using HttpHandler = std::function<std::optional<HttpReply>(std::string_view method,
                                                           std::string_view path,
                                                           ByteBuffer& body)>;

}  // namespace orlenta::base
