#include "http/health.h"

#include <gtest/gtest.h>

namespace orlenta::http {
namespace {

// An inner handler that holds "/m/1/0/0.webp", and "/health" when asked to,
// and names a field on every answer as the tile handler does.
base::HttpHandler Inner(bool holds_health) {
  // Captured by value, since the returned handler outlives this call's parameter.
  return [holds_health](const base::ServedRequest& request, base::ByteBuffer& body,
                        std::string& fields) -> std::optional<base::HttpReply> {
    // Added before the path is looked at, so it is there even when the result is nullopt.
    fields.append("Access-Control-Allow-Origin: *\r\n");
    if (request.Path == "/m/1/0/0.webp" || (holds_health && request.Path == "/health")) {
      body.Assign("tile");
      return base::HttpReply{200, "image/webp"};
    }
    return std::nullopt;
  };
}

TEST(Health, AnswersOnlyItsPathAndLeavesEveryKeyToTheInnerHandler) {
  struct Case {
    const char* what;
    std::string_view method, path;
    bool ready, holds_health;
    std::optional<unsigned> status;  // nullopt: the standard 404
    std::string body, fields;
  };
  // When the health answer is used, the inner handler's field must not appear beside it. A stored
  // "/health" key wins over the health answer, and a tile is served even while not ready.
  const Case cases[] = {
      {"ready", "GET", "/health", true, false, 200, "ok\n", "Cache-Control: no-store\r\n"},
      {"head", "HEAD", "/health", true, false, 200, "ok\n", "Cache-Control: no-store\r\n"},
      {"not ready", "GET", "/health", false, false, 503, "not ready\n",
       "Cache-Control: no-store\r\n"},
      {"a store that holds the key", "GET", "/health", true, true, 200, "tile",
       "Access-Control-Allow-Origin: *\r\n"},
      {"another method", "POST", "/health", true, false, std::nullopt, "",
       "Access-Control-Allow-Origin: *\r\n"},
      {"below it", "GET", "/health/x", true, false, std::nullopt, "",
       "Access-Control-Allow-Origin: *\r\n"},
      {"a tile", "GET", "/m/1/0/0.webp", false, false, 200, "tile",
       "Access-Control-Allow-Origin: *\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The readiness lambda refers to this pass's case, which outlives the handler.
    const auto handler = WithHealth(Inner(c.holds_health), [&] { return c.ready; });
    base::ByteBuffer body;
    std::string fields;
    const auto reply =
        handler(base::ServedRequest{.Method = c.method, .Path = c.path}, body, fields);
    // ASSERT leaves the test on a mismatch, so the status read below is known to be set.
    ASSERT_EQ(reply.has_value(), c.status.has_value());
    if (reply) {
      EXPECT_EQ(reply->Status, *c.status);
      EXPECT_EQ(body.text(), c.body);
    }
    // Checked without a reply too, as the inner handler's field must survive a 404.
    EXPECT_EQ(fields, c.fields);
  }
}

}  // namespace
}  // namespace orlenta::http
