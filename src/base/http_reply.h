// The contract between the local HTTP server and whatever answers its
// requests: the server canonicalises and percent-decodes the path, the
// handler answers it or reports "not found" (the server then sends its
// standard 404 reply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace orlenta::base {

// A request as the handler sees it. The views point into the connection and
// stay valid for the handler's call only.
struct ServedRequest {
  std::string_view Method;
  std::string_view Path;   // decoded, starts with "/", without the query
  std::string_view Query;  // as received, after the "?"; empty without one
  // The fields a handler may answer by, as received; empty when absent.
  // Several If-None-Match fields arrive as one list joined by ", "; of the
  // other fields only the first counts.
  std::string_view IfNoneMatch;
  std::string_view Host;
  std::string_view ForwardedProto;  // X-Forwarded-Proto
  std::string_view ForwardedHost;   // X-Forwarded-Host
  // A browser's preflight: Access-Control-Request-Method and -Headers.
  std::string_view PreflightMethod;
  std::string_view PreflightHeaders;
};

// The most of a reply body a connection holds at once. A larger body is
// given as a BodySource and produced piece by piece as the client takes it,
// so a client that stops reading holds no more than this.
inline constexpr std::size_t kReplyWindow = 64 * 1024;

// A reply body read as it goes out. Read runs on the server's threads, one
// piece at a time, until the reply ends; what it reads from must stay valid
// that long, which the source's own references ensure.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t Size() const = 0;
  // The bytes [offset, offset + out.size()); false when they can no longer
  // be read (the connection then ends).
  virtual bool Read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

struct HttpReply {
  // 200 sends the body; 304 and 204 send neither body nor Content-Type nor
  // Content-Length.
  unsigned Status = 200;
  std::string_view ContentType;  // must have static storage duration
  // When set, the body is the source's bytes, and the handler's `body`
  // holds the first of them (possibly all, possibly none).
  std::shared_ptr<const BodySource> Source = nullptr;
};

// Called on the server's own threads, many at a time. The handler writes
// the reply's body into `body`, which arrives empty and keeps the capacity of
// the connection's earlier replies; with nullopt its contents do not matter.
// `fields` (arriving empty) takes extra header lines, each "Name: value\r\n",
// sent with the reply and with the standard 404 alike; the handler must keep
// CR and LF out of names and values.
using HttpHandler = std::function<std::optional<HttpReply>(const ServedRequest& request,
                                                           ByteBuffer& body, std::string& fields)>;

// An answer once it has ended, as the server sent it. The views stay valid
// for the observer's call only.
struct AnsweredRequest {
  std::string_view Method;
  std::string_view Path;  // as the handler saw it; empty for a refused request
  unsigned Status = 0;
  // Body bytes written to the socket: fewer than the body's length when the
  // connection ended first, none for a HEAD or a 304.
  std::uint64_t BodyBytes = 0;
  // What an access log adds, as received.
  std::string_view Peer;    // the client's address, without its port
  std::string_view Target;  // the request target, the query included; empty when refused early
  int Version = 11;         // 10 or 11
  std::string_view Referer;
  std::string_view UserAgent;
};

// Called on the server's own threads, once for each answer.
using AnswerObserver = std::function<void(const AnsweredRequest& answer)>;

}  // namespace orlenta::base
