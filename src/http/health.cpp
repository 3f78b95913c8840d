#include "http/health.h"

namespace orlenta::http {

base::HttpHandler WithHealth(base::HttpHandler inner, std::function<bool()> ready) {
  return [inner = std::move(inner), ready = std::move(ready)](
             const base::ServedRequest& request, base::ByteBuffer& body,
             std::string& fields) -> std::optional<base::HttpReply> {
    if (request.Path != kHealthPath || (request.Method != "GET" && request.Method != "HEAD")) {
      return inner(request, body, fields);
    }
    if (auto reply = inner(request, body, fields)) return reply;
    // What the inner handler meant for its 404 is not for this answer.
    fields.clear();
    fields.append("Cache-Control: no-store\r\n");
    const bool up = ready();
    body.Assign(up ? std::string_view("ok\n") : std::string_view("not ready\n"));
    return base::HttpReply{up ? 200u : 503u, "text/plain; charset=utf-8"};
  };
}

}  // namespace orlenta::http
