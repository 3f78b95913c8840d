#include "base/url.h"

#include <algorithm>

#include <curl/curl.h>

#include "base/quote.h"
#include "base/text.h"

namespace orlenta::base {
namespace {

// Parts of a URL as libcurl parses it; empty parts when it does not parse.
struct URLParts {
  std::string Scheme, User, Password, Host, Port;
};

URLParts parseURL(std::string_view url) {
  URLParts parts;
  CURLU* h = curl_url();
  if (h == nullptr) return parts;
  const std::string text(url);
  // Any scheme parses, whichever protocols this libcurl was built with, so
  // the rules that follow name the scheme they refuse.
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    auto take = [h](CURLUPart part, std::string& out, unsigned flags) {
      char* value = nullptr;
      if (curl_url_get(h, part, &value, flags) == CURLUE_OK && value != nullptr) out = value;
      curl_free(value);
    };
    take(CURLUPART_SCHEME, parts.Scheme, 0);
    take(CURLUPART_USER, parts.User, 0);
    take(CURLUPART_PASSWORD, parts.Password, 0);
    take(CURLUPART_HOST, parts.Host, 0);
    take(CURLUPART_PORT, parts.Port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(h);
  return parts;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains what it replaces,
  // such as "xxxxx" for "x", cannot loop for ever.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

bool staysAsIs(char c, std::string_view keep) {
  return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         keep.find(c) != std::string_view::npos;
}

// Whether text[i] starts a "%XX" escape.
bool isEscapeAt(std::string_view text, std::size_t i) {
  return i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0;
}

// A slash is not kept, so "a/b" becomes "a%2Fb" and stays one segment.
constexpr std::string_view kPathSegmentKeeps = "$&+:=@";
constexpr std::string_view kPathKeeps = "/$&+,:;=@";

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (staysAsIs(c, keep)) {
      out.push_back(c);
    } else {
      // Without the cast a byte of 0x80 or above could be negative and index outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
}

std::string PercentEncode(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  AppendPercentEncoded(out, text, keep);
  return out;
}

std::string EscapePathSegment(std::string_view text) {
  return PercentEncode(text, kPathSegmentKeeps);
}
std::string EscapePath(std::string_view text) { return PercentEncode(text, kPathKeeps); }
void AppendEscapedPath(std::string& out, std::string_view path) {
  AppendPercentEncoded(out, path, kPathKeeps);
}

// out is cleared before text is read, so text must not be a view of out. On failure out holds the
// part decoded so far.
bool PercentDecodeTo(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (!isEscapeAt(text, i)) return false;
    out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
    i += 2;
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!PercentDecodeTo(text, out)) return std::nullopt;
  return out;
}

bool HasValidPercentEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (!isEscapeAt(text, i)) return false;
    i += 2;
  }
  return true;
}

// The parts are tested in order: an empty scheme means that the parse failed, as it does for
// "example.com/x", which names no scheme.
Status CheckHttpURL(std::string_view url) {
  const URLParts p = parseURL(url);
  if (p.Scheme.empty()) return Failf("无法解析地址 {}", RedactURL(url));
  if (p.Scheme != "http" && p.Scheme != "https") return Failf("不支持的协议 {}", p.Scheme);
  if (p.Host.empty()) return Failf("地址缺少主机名 {}", RedactURL(url));
  return Ok();
}

SchemeAndHost SchemeAndHostOf(std::string_view url) {
  URLParts p = parseURL(url);
  if (p.Host.empty()) return {};
  return {std::move(p.Scheme), std::move(p.Host)};
}

bool IsHostAndPort(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so host is "::1", rest is ":8080" and port is "8080".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return false;
    if (!rest.empty()) port = rest.substr(1);
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
      if (!IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
  }
  // Five digits at most keep std::stoul in range, and digits alone keep it from throwing; 65536
  // passes this test but not the next.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return port.empty() || std::stoul(std::string(port)) <= 65535;
}

namespace {

// A path prefix of unreserved characters, sub-delimiters, ":" "@" and valid
// escapes, in non-empty segments that are not "." or "..".
bool isPlainPathPrefix(std::string_view path) {
  if (!HasValidPercentEscapes(path)) return false;
  for (char c : path) {
    if (!IsAsciiAlnum(c) &&
        std::string_view("-._~!$&'()*+,;=:@%/").find(c) == std::string_view::npos) {
      return false;
    }
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<std::string> PublicBaseURL(std::string_view url) {
  const auto refuse = [url](std::string_view why) {
    return Failf("公开地址 {} 无效：{}", Quoted(url), why);
  };
  const std::size_t mark = url.find("://");
  const std::string scheme = AsciiLowercase(url.substr(0, mark));
  if (mark == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return refuse("必须以 http:// 或 https:// 开头");
  }
  std::string_view rest = url.substr(mark + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (!IsHostAndPort(host)) return refuse("主机名无效");
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty() && !isPlainPathPrefix(path)) {
    return refuse("只能是一个来源，可带路径前缀，不能带查询或片段");
  }
  return scheme + "://" + AsciiLowercase(host) + std::string(path);
}

std::string OriginOf(std::string_view url) {
  const URLParts p = parseURL(url);
  if (p.Host.empty()) return {};
  return p.Scheme + "://" + p.Host + ":" + p.Port;
}

std::string RedactURL(std::string_view url) {
  // Credentials need an "@" before the host; most addresses have none and
  // need no parsing.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const URLParts p = parseURL(url);
  if (p.Password.empty()) return std::string(url);
  return ScrubCredentials(std::string(url), url);
}

std::string ScrubCredentials(std::string text, std::string_view url) {
  const URLParts p = parseURL(url);
  if (!p.Password.empty()) {
    replaceAll(text, p.User + ":" + p.Password, p.User + ":xxxxx");
    replaceAll(text, p.Password, "xxxxx");
  }
  return text;
}

}  // namespace orlenta::base
