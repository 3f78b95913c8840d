/*
 * Compares whole access log lines with expected text for one fixed instant. Each case sets a time
 * zone, formats its answer and checks the full line, so a change in field order, spacing or
 * escaping shows up.
 */
#include "http/access_log.h"

#include <gtest/gtest.h>

#include "support/time_zone_guard.h"

namespace orlenta::http {
namespace {

// Local time is what the line shows; each case names its zone.
TEST(AccessLog, CombinedFormatWithEveryClientFieldEscaped) {
  // Half past midnight on the first of a month, so a zone to the west also changes the day and
  // month: 3:30 back gives 21:00 on 31 May.
  const auto when = std::chrono::system_clock::from_time_t(1748737800);  // 2025-06-01 00:30:00 UTC
  struct Case {
    const char* what;
    // A POSIX zone string, whose sign is the reverse of the one logged: "CST-8" is east of UTC and
    // prints +0800.
    const char* zone;
    base::AnsweredRequest answer;
    std::string line;
  };
  // Fields a case leaves out test the defaults: a dash for the body size, referrer, agent or
  // request line, and HTTP/1.1 for the version. The expected lines are raw strings, so \n there is
  // a backslash and a letter, while the agent given in the quoting case holds a real line break.
  const Case cases[] = {
      {"a tile",
       "UTC0",
       {.Method = "GET",
        .Status = 200,
        .BodyBytes = 5120,
        .Peer = "127.0.0.1",
        .Target = "/m/1/0/0.webp?v=2",
        .Referer = "https://map.example/",
        .UserAgent = "Mozilla/5.0"},
       R"(127.0.0.1 - - [01/Jun/2025:00:30:00 +0000] "GET /m/1/0/0.webp?v=2 HTTP/1.1" 200 5120 )"
       R"("https://map.example/" "Mozilla/5.0")"},
      {"no body, no referrer, no agent, another zone",
       "CST-8",
       {.Method = "HEAD",
        .Status = 304,
        .Peer = "10.0.0.2",
        .Target = "/m/1/0/0.webp",
        .Version = 10},
       R"(10.0.0.2 - - [01/Jun/2025:08:30:00 +0800] "HEAD /m/1/0/0.webp HTTP/1.0" 304 - "-" "-")"},
      {"west of UTC by a half hour",
       "NST+3:30",
       {.Method = "GET", .Status = 404, .BodyBytes = 19, .Peer = "::1", .Target = "/x"},
       R"(::1 - - [31/May/2025:21:00:00 -0330] "GET /x HTTP/1.1" 404 19 "-" "-")"},
      // A client must not be able to forge a line or a field.
      {"quotes, a line break and a backslash",
       "UTC0",
       {.Method = "GET",
        .Status = 404,
        .BodyBytes = 19,
        .Peer = "127.0.0.1",
        .Target = "/a\"b",
        .Referer = "r\"ef",
        .UserAgent = "evil\n127.0.0.1 - - \\x"},
       R"(127.0.0.1 - - [01/Jun/2025:00:30:00 +0000] "GET /a\"b HTTP/1.1" 404 19 "r\"ef" )"
       R"("evil\n127.0.0.1 - - \\x")"},
      {"refused before its request line",
       "UTC0",
       {.Status = 400, .BodyBytes = 15, .Peer = "127.0.0.1"},
       R"(127.0.0.1 - - [01/Jun/2025:00:30:00 +0000] "-" 400 15 "-" "-")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must be in place before the line is formatted, and lasts for one case.
    orlenta::testing::TimeZoneGuard zone(c.zone);
    EXPECT_EQ(CombinedLogLine(c.answer, when), c.line);
  }
}

}  // namespace
}  // namespace orlenta::http
