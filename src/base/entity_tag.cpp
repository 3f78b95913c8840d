#include "base/entity_tag.h"

namespace orlenta::base {
namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

void skipOws(std::string_view& text) {
  while (!text.empty() && isOws(text.front())) text.remove_prefix(1);
}

// etagc: "!", "#" to "~", and every byte from 0x80 up.
bool isEtagChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == 0x21 || (b >= 0x23 && b != 0x7f);
}

// Takes one entity tag off the front of `text` and gives its opaque part
// without the quotes; false when `text` does not start with one.
bool takeEntityTag(std::string_view& text, std::string_view& opaque) {
  if (text.starts_with("W/")) text.remove_prefix(2);
  if (text.empty() || text.front() != '"') return false;
  std::size_t end = 1;
  while (end < text.size() && isEtagChar(text[end])) ++end;
  if (end == text.size() || text[end] != '"') return false;
  opaque = text.substr(1, end - 1);
  text.remove_prefix(end + 1);
  return true;
}

}  // namespace

bool IfNoneMatchNames(std::string_view field, std::string_view opaque) {
  skipOws(field);
  while (!field.empty() && isOws(field.back())) field.remove_suffix(1);
  if (field == "*") return true;
  bool named = false;
  bool any = false;
  while (true) {
    // A list may hold empty elements: ", ,".
    while (!field.empty() && (isOws(field.front()) || field.front() == ',')) field.remove_prefix(1);
    if (field.empty()) break;
    std::string_view tag;
    if (!takeEntityTag(field, tag)) return false;
    any = true;
    named = named || tag == opaque;
    skipOws(field);
    if (!field.empty() && field.front() != ',') return false;
  }
  return any && named;
}

}  // namespace orlenta::base
