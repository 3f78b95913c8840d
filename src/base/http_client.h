// A small HTTP client over libcurl, shared by every part of the program that
// talks to a web server (remote tile servers, release downloads).
//
// One HttpClient is used by many threads at once. It keeps finished transfer
// handles, and with them their idle keep-alive connections, in a small pool so
// later requests to the same origin reuse a connection; DNS answers and TLS
// sessions are shared between all its transfers. It never uses a proxy unless
// asked to, follows redirects only to http and https addresses (and from an
// https address only to https ones), and reports
// transport failures as errors, while every HTTP status comes back as a
// response.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"

namespace orlenta::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  std::string UserAgent;  // empty: no User-Agent header
  // Whole request including the body; zero means no limit.
  std::chrono::milliseconds TotalTimeout{0};
  // TCP connect plus TLS handshake; zero means libcurl's default.
  std::chrono::milliseconds ConnectTimeout{0};
  // From sending a request until its response headers are complete, per
  // redirect hop; zero means no separate limit. Checked about once a second.
  std::chrono::milliseconds HeaderTimeout{0};
  // TCP keep-alive probe period; zero leaves keep-alive off.
  std::chrono::seconds TcpKeepalive{0};
  int MaxRedirects = 10;  // 0: redirects are returned, not followed
  std::size_t MaxIdleConnections = 32;
  std::size_t MaxIdlePerHost = 16;
  std::chrono::seconds IdleLifetime{30};
  // Off: no proxy at all, whatever the environment says. On: the standard
  // proxy variables apply, except for loopback addresses.
  bool ProxyFromEnvironment = false;
  // A PEM file of the certificate authorities to trust instead of the
  // system's; empty: the system's (tests point it at their local servers).
  std::string CaFile;
};

struct HttpResponse {
  int Status = 0;
  HttpHeaders Headers;  // of the final response, in the order received
  // Length the final response declared; -1 when it declared none, and when a
  // gzip body was unpacked (the declared length was of the packed form).
  std::int64_t ContentLength = -1;
  bool Uncompressed =
      false;  // a gzip body was unpacked; Content-Encoding and Content-Length removed
  std::string EffectiveURL;        // after redirects, credentials removed
  std::vector<std::uint8_t> Body;  // only when the request had no body sink
  bool BodyTruncated = false;      // the body was longer than max_body

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

enum class HttpMethod { Get, Head };

struct HttpRequest {
  HttpMethod Method = HttpMethod::Get;
  std::string URL;
  HttpHeaders Headers;      // extra request headers, e.g. If-None-Match
  bool AcceptGzip = false;  // announce gzip and unpack it before the body is seen
  std::optional<std::chrono::milliseconds> TotalTimeout;  // overrides the client's

  // Called once with the final response's status and headers, before its
  // first body byte (or at the end when it has none). An error ends the
  // transfer and is returned by Do unchanged.
  std::function<Status(const HttpResponse&)> OnResponse;
  // Receives the (unpacked) body in pieces. An error ends the transfer and is
  // returned by Do unchanged. Without a sink the body is kept in memory.
  std::function<Status(std::span<const std::byte>)> OnBody;
  // Without a sink: the most body bytes kept; a longer body sets
  // body_truncated and the transfer ends there.
  std::size_t MaxBody = 64u << 20;

  // Raised: the transfer is abandoned (within about a second) with an error
  // of kind Cancelled.
  const StopSignal* Stop = nullptr;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole answer. Safe to call from many
  // threads at once. Transport failures (no connection, TLS, time limits,
  // refused redirects, broken bodies, a malformed Content-Length) are errors
  // whose text names the cause and never carries credentials from the
  // address; any HTTP status is a response.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  Result<HttpResponse> Get(std::string url, HttpHeaders headers = {}) const;
  Result<HttpResponse> Head(std::string url, HttpHeaders headers = {}) const;

  const HttpClientOptions& options() const noexcept { return options_; }

 private:
  struct Pool;  // curl's shared connection cache; defined in the implementation

  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace orlenta::base
