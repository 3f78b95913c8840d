/*
 * Feeds splitLines a table of texts and compares the pieces with the expected lines; a final line
 * feed closes a line and adds no empty one after it.
 */
#include "tunnel/log_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orlenta::tunnel {
namespace {

TEST(SplitLines, SplitsAtLineFeedsAndTrimsOneCarriageReturn) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // Only one carriage return goes, and only at a line's end.
  const Case cases[] = {
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\r", {""}},
      {"\r\n", {""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"", {}},
      {"\n\n", {"", ""}},
      {"last without feed", {"last without feed"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (std::string_view line : splitLines(c.text)) got.emplace_back(line);
    EXPECT_EQ(got, c.lines) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace orlenta::tunnel
