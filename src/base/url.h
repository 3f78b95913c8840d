// URL helpers shared by every module: percent-encoding and decoding, and the
// few questions asked of whole addresses (is it a usable http address, what
// is its origin, what does it look like without its password).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orlenta::base {

// Percent-encoding with upper-case hex digits. ASCII letters, digits and
// "-._~" always stay as they are, and so does every byte of `keep`; every
// other byte becomes %XX.
std::string PercentEncode(std::string_view text, std::string_view keep);
void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view keep);

// A path segment keeps "$&+:=@" besides; a path also keeps "/" "," ";".
std::string EscapePathSegment(std::string_view text);
std::string EscapePath(std::string_view text);
// EscapePath appended to `out`, whose capacity the caller reuses.
void AppendEscapedPath(std::string& out, std::string_view path);

// Undoes percent-encoding into `out` (replacing what it held); false when a
// "%" is not followed by two hex digits.
bool PercentDecodeTo(std::string_view text, std::string& out);
std::optional<std::string> PercentDecode(std::string_view text);
// Whether every "%" of `text` starts a well-formed escape.
bool HasValidPercentEscapes(std::string_view text);

// Whether `url` is an absolute http or https address with a host, as the
// HTTP client will parse it.
Status CheckHttpURL(std::string_view url);

// The scheme (lower case) and the host of `url` as the HTTP client reads
// them, IPv6 hosts in brackets: {"http", "evil.example"} for
// "http://localhost:80@evil.example/". Both empty when it does not parse.
struct SchemeAndHost {
  std::string Scheme;
  std::string Host;
};
SchemeAndHost SchemeAndHostOf(std::string_view url);

// Whether `text` is a plausible host as a Host field names one: a DNS name
// or IPv4 address (ASCII letters, digits, "-", "_" and "." only, at most 253
// of them), or an IPv6 address in brackets, optionally followed by ":" and a
// port number. Nothing that could change a URL it is put into passes.
bool IsHostAndPort(std::string_view text);

// `url` as the one public address a server is reached at, for addresses it
// writes into its answers: "http(s)://host[:port]" and optionally a path
// prefix, scheme and host in lower case and without a trailing "/". Refused:
// any other scheme, user info, an implausible host (IsHostAndPort), a query
// or fragment, empty or dot segments, and path characters that would need
// escaping.
Result<std::string> PublicBaseURL(std::string_view url);

// "scheme://host:port" (the port filled in from the scheme), or empty when
// `url` has no host.
std::string OriginOf(std::string_view url);

// The address with any password replaced by "xxxxx" (user names stay), for
// messages. Text that does not parse as a URL comes back unchanged.
std::string RedactURL(std::string_view url);

// `text` (a message about `url`) with the password `url` carries replaced by
// "xxxxx" wherever it appears.
std::string ScrubCredentials(std::string text, std::string_view url);

}  // namespace orlenta::base
