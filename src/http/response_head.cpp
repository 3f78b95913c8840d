/*
 * Builds a response's header block as text in one pass, appending to the caller's string in the
 * order the lines go out. Common status lines and the date line come ready-made from two helpers
 * as views, so the usual reply formats little beyond its length. The views in the head are copied
 * during the call and must not point into the output string, which is cleared first.
 */
#include "http/response_head.h"

#include <ctime>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "platform/clock.h"

namespace orlenta::http {
namespace {

// "Date: Tue, 15 Dec 2026 06:22:10 GMT\r\n", formatted at most once a second
// per thread.
std::string_view dateField() {
  // No current time equals -1, so a thread's first call formats the field. The returned view
  // points into this thread's buffer and holds until a later call rewrites it.
  thread_local std::time_t cached_second = -1;
  thread_local char field[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    const std::tm tm = platform::UtcTime(now).value_or(std::tm{});
    // The result excludes the terminating null; the line takes 37 of the 64 bytes.
    length = std::strftime(field, sizeof field, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cached_second = now;
  }
  return {field, length};
}

std::string_view statusLine(unsigned status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 204: return "HTTP/1.1 204 No Content\r\n";
    case 304: return "HTTP/1.1 304 Not Modified\r\n";
    case 307: return "HTTP/1.1 307 Temporary Redirect\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 500: return "HTTP/1.1 500 Internal Server Error\r\n";
    // Empty tells WriteHead to build the line itself, as for 503: "HTTP/1.1 503 Service
    // Unavailable".
    default: return {};
  }
}

}  // namespace

void WriteHead(const ResponseHead& head, std::string& out) {
  out.clear();
  std::string_view line = statusLine(head.Status);
  if (!line.empty()) {
    out.append(line);
  } else {
    auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(head.Status));
    out.append("HTTP/1.1 ");
    out.append(fmt::format_int(head.Status).c_str());
    out.push_back(' ');
    out.append(reason.data(), reason.size());
    out.append("\r\n");
  }
  if (!head.ContentType.empty()) {
    out.append("Content-Type: ");
    out.append(head.ContentType);
    out.append("\r\n");
  }
  if (head.Status != 304 && head.Status != 204) {
    out.append("Content-Length: ");
    out.append(fmt::format_int(head.ContentLength).c_str());
    out.append("\r\n");
  }
  if (head.Nosniff) out.append("X-Content-Type-Options: nosniff\r\n");
  if (!head.Location.empty()) {
    out.append("Location: ");
    out.append(head.Location);
    out.append("\r\n");
  }
  // Copied verbatim, so a last line without its CRLF would run into the Date field.
  out.append(head.Fields);
  out.append(dateField());
  switch (head.Connection) {
    case ConnectionField::Omit: break;
    case ConnectionField::KeepAlive: out.append("Connection: keep-alive\r\n"); break;
    case ConnectionField::Close: out.append("Connection: close\r\n"); break;
  }
  out.append("\r\n");
}

}  // namespace orlenta::http
