#include "base/quote.h"

#include <gtest/gtest.h>

namespace orlenta::base {
namespace {

TEST(QuotedTest, EscapesLikeTheMessagesExpect) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"TILEMAP\x01", R"("TILEMAP\x01")"},
      {std::string("PK\x03\x04\x14\x00\x00\x00", 8), R"("PK\x03\x04\x14\x00\x00\x00")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"地图", "\"地图\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},  // truncated multi-byte sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace orlenta::base
