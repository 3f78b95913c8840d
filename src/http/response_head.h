// The header block of a response, written into a caller-owned string so a
// connection reuses one buffer for every response it sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orlenta::http {

enum class ConnectionField {
  Omit,       // HTTP/1.1 keep-alive, the default
  KeepAlive,  // an HTTP/1.0 client that asked to keep the connection
  Close,      // the connection ends after this response
};

struct ResponseHead {
  unsigned Status = 200;
  std::string_view ContentType;  // omitted when empty
  std::size_t ContentLength = 0;
  bool Nosniff = false;       // "X-Content-Type-Options: nosniff"
  std::string_view Location;  // omitted when empty
  std::string_view Fields;    // further header lines as given, each ending in CRLF
  ConnectionField Connection = ConnectionField::Omit;
};

// Replaces `out` with the status line, the fields and the blank line. A 304
// has no Content-Length: it would have to be the length of the 200 it
// stands for; nor has a 204.
void WriteHead(const ResponseHead& head, std::string& out);

}  // namespace orlenta::http
