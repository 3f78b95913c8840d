#include "base/text.h"

#include <gtest/gtest.h>

namespace orlenta::config {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u3000主机\u3000", "主机"},                // ideographic space
      {"\u00a0x\u0085", "x"},                      // NBSP, NEL
      {"\u2003\u200ax\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},          // zero-width space is not white space
      {" \xff ", "\xff"},                          // invalid bytes are kept as text
      {"\xe3\x80", "\xe3\x80"},                    // a cut-off character is text too
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orlenta::config
