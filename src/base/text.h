// Text helpers shared by every module: ASCII character classes and case,
// file name extensions, UTF-8 decoding and white space. Nothing here depends
// on the process locale: a byte of 0x80 or above is never a letter, a digit
// or a case to fold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::base {

inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// The value of a hexadecimal digit of either case, -1 for any other byte.
int HexDigitValue(char c);

inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLowercase(std::string_view text);
// Byte for byte, ASCII letters compared without their case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// The text from the last "." of the last path element to its end (".webp"
// of "m/1.2/3.webp"), or empty when that element has no ".".
std::string_view ExtensionOf(std::string_view path);

// One UTF-8 encoded code point and the bytes it takes.
struct Rune {
  char32_t Value;
  std::size_t Length;
};

// The code point at the start of `text` (not empty) when it begins with a
// well-formed UTF-8 sequence; nullopt for an invalid or cut-off sequence,
// an overlong form, a surrogate or a value past U+10FFFF.
std::optional<Rune> DecodeRune(std::string_view text);

// `text` with every byte that does not belong to a well-formed UTF-8
// sequence replaced by U+FFFD, so that any consumer can take it.
std::string MakeValidUtf8(std::string_view text);

// Removes leading and trailing white space in the Unicode sense (every code
// point with the White_Space property: ASCII blanks, NEL, NBSP, the
// typographic spaces, line and paragraph separators, ideographic space).
// Bytes that are not valid UTF-8 count as text, never as space.
std::string_view TrimSpace(std::string_view text);

// The text cut into its characters (code points), each as its bytes; an
// invalid byte is a character of its own.
std::vector<std::string_view> SplitCodePoints(std::string_view text);

}  // namespace orlenta::base
