/*
 * Feeds a table of URLs through CheckExternalURL and compares whether a value came back with the
 * verdict stored beside each URL. Refused rows must also carry a non-empty error text. Each row is
 * independent of the others, so a new rule needs just a new row.
 */
#include "shell/url_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orlenta::shell {
namespace {

TEST(CheckExternalURLTest, AcceptsOnlyWebAddressesWithAHostAndNoMetaCharacters) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // In the row with an embedded NUL, the length 22 counts the 20 characters through the last
  // slash, the NUL and the x. Without it the string would end at the NUL and turn into a plain
  // address that should be accepted.
  const std::vector<Case> cases = {
      {"https://tiles.example.com/viewer/", true},
      {"http://localhost:8080/m/1/2/3.webp", true},
      {"HTTPS://Example.com", true},
      {"https://user@example.com:8443/path?q=1#top", true},
      {"https://[::1]:8080/", true},
      {"https://例子.测试/地图", true},
      {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},
      {"file://server/share/x", false},
      {"ftps://example.com/", false},
      {"data:text/plain,x", false},
      {"https://[::1/", false},
      {"https://@/", false},
      {" https://example.com/", false},
      {"ftp://example.com/file", false},
      {"javascript:alert(1)", false},
      {"mailto:a@example.com", false},
      {"example.com/path", false},
      {"//example.com/path", false},
      {"https:/example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@/path", false},
      {"https://:8080/", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/\t", false},
      {"https://example.com/\n", false},
      {std::string("https://example.com/\0x", 22), false},
      {"https://example.com/\x7f", false},
      {"https://example.com/;rm -rf", false},
      {"https://example.com/?a=1&b=2", false},
      {"https://example.com/|cat", false},
      {"https://example.com/$(id)", false},
      {"https://example.com/`id`", false},
      {"https://example.com/<x>", false},
      {"https://example.com/'q'", false},
      {"https://example.com/\"q\"", false},
      {"https://example.com/a\\b", false},
  };
  for (const auto& c : cases) {
    auto checked = CheckExternalURL(c.url);
    // An EXPECT keeps the loop going after a wrong verdict, and the streamed URL tells which row
    // failed.
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
    // Reads the error just when there is one; a URL accepted by mistake has already failed above.
    if (!c.accepted && !checked) {
      EXPECT_FALSE(checked.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace orlenta::shell
