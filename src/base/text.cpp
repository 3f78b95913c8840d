#include "base/text.h"

#include <cstddef>
#include <cstdint>

namespace orlenta::config {
namespace {

struct CodePoint {
  char32_t value;    // U+FFFD stands in for an invalid byte
  std::size_t size;  // bytes it takes
};

// Decodes the UTF-8 character at the start of `text` (which is not empty).
CodePoint decodeFirst(std::string_view text) {
  constexpr CodePoint kInvalid{0xFFFD, 1};
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (text.size() < size) return kInvalid;
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
  return {value, size};
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not space
  bool seenText = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePoint cp = decodeFirst(text.substr(pos));
    if (!isWhiteSpace(cp.value)) {
      if (!seenText) begin = pos;
      seenText = true;
      end = pos + cp.size;
    }
    pos += cp.size;
  }
  return seenText ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> SplitCodePoints(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t size = decodeFirst(text.substr(pos)).size;
    chars.push_back(text.substr(pos, size));
    pos += size;
  }
  return chars;
}

}  // namespace orlenta::config
