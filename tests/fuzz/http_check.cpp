/*
 * Walks a server's byte stream one response at a time, taking the head off the front, then its
 * fields, then its body, until the bytes run out or a rule is broken. What is left in the view is
 * the only parsing position, so each step must remove exactly what it has checked.
 */
#include "http_check.h"

#include <cctype>
#include <charconv>
#include <cstdint>

#include "base/text.h"

namespace orlenta::fuzz {
namespace {

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The unsigned type matters: bytes from 128 up would be negative in a signed char.
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace

HttpCheck CheckResponses(std::string_view bytes, bool truncated_ok) {
  HttpCheck check;
  auto fail = [&](std::string why) {
    check.problem = std::move(why);
    return check;
  };
  bool closed = false;
  while (!bytes.empty()) {
    // Tested at the top of the loop, so the closing response's own body has already been removed.
    if (closed) return fail("bytes after a Connection: close response");
    std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (truncated_ok) return check;
      return fail("a response head without its blank line");
    }
    // Keeps the line break of the last field, so each find in the field loop succeeds; a head with
    // no fields leaves nothing to loop over.
    std::string_view head = bytes.substr(0, end + 2);
    bytes.remove_prefix(end + 4);

    std::size_t line_end = head.find("\r\n");
    std::string_view status = head.substr(0, line_end);
    // Nine bytes of version, three digits and a space make 13, so "HTTP/1.1 200 " passes with an
    // empty reason.
    if (status.size() < 13 || status.substr(0, 9) != "HTTP/1.1 " ||
        !std::isdigit(static_cast<unsigned char>(status[9])) ||
        !std::isdigit(static_cast<unsigned char>(status[10])) ||
        !std::isdigit(static_cast<unsigned char>(status[11])) || status[12] != ' ' ||
        !IsFieldValue(status)) {
      return fail("a malformed status line");
    }
    std::optional<std::uint64_t> length;
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      std::size_t next = head.find("\r\n");
      std::string_view line = head.substr(0, next);
      head.remove_prefix(next + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("a field line without a colon");
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      if (!IsToken(name)) return fail("a malformed field name");
      if (!IsFieldValue(value) || value.find('\r') != std::string_view::npos ||
          value.find('\n') != std::string_view::npos) {
        return fail("a control character in a field value");
      }
      // Only one space is dropped. from_chars skips none, so "Content-Length:  5" with two spaces
      // is refused.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (base::EqualsIgnoreCase(name, "Content-Length")) {
        if (length) return fail("two Content-Length fields");
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Both tests are needed: "12x" parses as 12 without an error but stops at the x, while an
        // empty or overflowing number sets ec.
        if (ec != std::errc() || ptr != value.data() + value.size())
          return fail("a non-numeric Content-Length");
        length = n;
      } else if (base::EqualsIgnoreCase(name, "Connection") &&
                 base::EqualsIgnoreCase(value, "close")) {
        closed = true;
      }
    }
    if (!length) return fail("a response without Content-Length");
    ++check.responses;
    // No body is removed here, whatever the length says: a HEAD answer names the length that a GET
    // would send.
    if (bytes.empty() || bytes.starts_with("HTTP/1.1 ")) continue;  // the answer to a HEAD
    if (bytes.size() < *length) {
      if (truncated_ok) return check;
      return fail("a body shorter than its Content-Length");
    }
    bytes.remove_prefix(*length);
  }
  return check;
}

}  // namespace orlenta::fuzz
