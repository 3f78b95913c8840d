/*
 * Walks the input one code point at a time through DecodeRune and appends either its own bytes or
 * an escape. A byte that DecodeRune refuses is escaped alone, so the walk moves on for any input
 * and the output stays valid UTF-8.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orlenta::base {
namespace {

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;       // C1 controls
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators and bidi overrides
  if (r >= 0x2066 && r <= 0x2069) return false;  // bidi isolates
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

}  // namespace

std::string Quoted(std::string_view bytes) {
  std::string out;
  // Room for the two quote marks, which are all that empty input gives; escapes may still make the
  // text grow beyond this.
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    const auto decoded = DecodeRune(bytes);
    if (!decoded) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    const char32_t r = decoded->Value;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          // The input's own bytes are copied, so nothing has to be encoded again.
          out.append(bytes.substr(0, decoded->Length));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    bytes.remove_prefix(decoded->Length);
  }
  out.push_back('"');
  return out;
}

}  // namespace orlenta::base
