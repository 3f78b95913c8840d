// The health answer that load balancers and supervisors poll: `GET /health`
// (and HEAD) is 200 with "ok" while the server's content is there, else 503.
// No tile key a store is made with can be "health" (a key has a map and
// three numbers), and a store that holds it all the same keeps it: the path
// goes to the inner handler first.
#pragma once

#include <functional>

#include "base/http_reply.h"

namespace orlenta::http {

inline constexpr std::string_view kHealthPath = "/health";

// `inner` with the health answer in front of it; `ready` is asked on the
// server's threads, many at a time.
base::HttpHandler WithHealth(base::HttpHandler inner, std::function<bool()> ready);

}  // namespace orlenta::http
