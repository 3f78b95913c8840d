/*
 * Folds ASCII case, finds file extensions, and decodes, repairs and trims UTF-8 text. DecodeRune
 * is the one place that judges whether bytes form a character; MakeValidUtf8, TrimSpace and
 * SplitCodePoints loop over it and go one byte forward where it refuses, so they end on any input
 * and agree on where characters begin. TrimSpace and SplitCodePoints return views into the
 * caller's text, which must outlive them.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace orlenta::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// An invalid byte stands for itself: one U+FFFD, one byte long.
Rune runeOrReplacement(std::string_view text) {
  return DecodeRune(text).value_or(Rune{kReplacement, 1});
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string AsciiLowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), AsciiLower);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view ExtensionOf(std::string_view path) {
  // Searching for both marks at once finds the later one: in "a.b/c" that is the slash, so the dot
  // of a directory is not taken for an extension.
  const std::size_t at = path.find_last_of("./");
  if (at == std::string_view::npos || path[at] == '/') return {};
  return path.substr(at);
}

// The lead byte gives the length, its payload bits and the smallest value that needs this length.
// E4 BD A0 starts with 4, grows to 0x13D and then 0x4F60. C0 80 gives 0, below 0x80, and is
// refused as overlong.
std::optional<Rune> DecodeRune(std::string_view text) {
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return Rune{b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Rune{value, length};
}

std::string MakeValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const auto rune = DecodeRune(text)) {
      out.append(text.substr(0, rune->Length));
      text.remove_prefix(rune->Length);
    } else {
      // A cut-off sequence of two bytes, such as E4 BD, gives two of these marks, since the second
      // byte is refused as a lead byte too.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not space
  bool seenText = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune rune = runeOrReplacement(text.substr(pos));
    if (!isWhiteSpace(rune.Value)) {
      if (!seenText) begin = pos;
      seenText = true;
      // Spaces after the last text do not move end: " a b " leaves begin at 1 and end at 4, which
      // keeps "a b".
      end = pos + rune.Length;
    }
    pos += rune.Length;
  }
  return seenText ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> SplitCodePoints(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = runeOrReplacement(text.substr(pos)).Length;
    chars.push_back(text.substr(pos, length));
    pos += length;
  }
  return chars;
}

}  // namespace orlenta::base
