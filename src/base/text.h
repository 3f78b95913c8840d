// Text helpers for configuration values, which are UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orlenta::config {

// Removes leading and trailing white space in the Unicode sense (every code
// point with the White_Space property: ASCII blanks, NEL, NBSP, the
// typographic spaces, line and paragraph separators, ideographic space).
// Bytes that are not valid UTF-8 count as text, never as space.
std::string_view TrimSpace(std::string_view text);

// The text cut into its characters (code points), each as its bytes; an
// invalid byte is a character of its own.
std::vector<std::string_view> SplitCodePoints(std::string_view text);

}  // namespace orlenta::config
