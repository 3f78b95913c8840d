// Parses a request head for the local server, keeping only what it needs
// (method, target, version) and holding the framing to the strict rules a
// server facing the internet needs: a head of bounded size, one Host
// (HTTP/1.1), and a body length that no two parties can read differently.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

namespace orlenta::http {

// The largest request head accepted, request line and final blank line
// included; the edge in front of the tunnel forwards at most half as much.
// The parser's own limit only bounds what it has not consumed yet, so the
// reader counts the whole head against this.
inline constexpr std::uint32_t kRequestHeadLimit = 64 * 1024;

// The request fields a handler may answer by, kept by the connection and
// reused from request to request.
struct RequestFields {
  std::string IfNoneMatch;  // every If-None-Match field, joined by ", "
  std::string Host;
  std::string ForwardedProto;  // the first X-Forwarded-Proto
  std::string ForwardedHost;   // the first X-Forwarded-Host
  std::string Referer;         // the first of each, for the access log
  std::string UserAgent;
  std::string PreflightMethod;   // the first Access-Control-Request-Method
  std::string PreflightHeaders;  // every Access-Control-Request-Headers, joined by ", "
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `method`, `target` and `fields` are the connection's own, reused from
  // request to request so parsing allocates nothing once they have grown;
  // the fields are cleared here.
  RequestParser(std::string& method, std::string& target, RequestFields& fields);

  int version() const { return version_; }
  // Body bytes (without chunked framing) taken so far.
  std::uint64_t BodyBytes() const { return body_bytes_; }

  // The status that refuses a request whose read failed with `ec`: 431 for
  // a head over the limit, 501 for a transfer coding other than exactly
  // "chunked", 400 for any other malformed request. 0 when the failure is
  // the connection's (closed, reset, cut short), not the request's.
  unsigned RefusalFor(const boost::system::error_code& ec) const;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  using field = boost::beast::http::field;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view name_text, string_view value, error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override {
    body_bytes_ += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    body_bytes_ += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string& method_;
  std::string& target_;
  RequestFields& fields_;
  bool forwarded_proto_seen_ = false;
  bool forwarded_host_seen_ = false;
  bool referer_seen_ = false;
  bool user_agent_seen_ = false;
  bool preflight_method_seen_ = false;
  int version_ = 11;
  int hosts_ = 0;
  int transfer_encodings_ = 0;
  bool chunked_only_ = false;  // the one Transfer-Encoding field is "chunked"
  bool content_length_ = false;
  unsigned refusal_ = 0;  // decided once the whole head is known
  std::uint64_t body_bytes_ = 0;
};

}  // namespace orlenta::http
