/*
 * Parses a typed base address into its parts, checks it, and puts tile addresses together from it.
 * Validation trims the text, insists on "://", then uses a parser that peels off fragment, scheme,
 * query and authority in that order and decodes what is left as the path. Joining goes the other
 * way: user name, password and path are escaped again, while the host goes back as written. A
 * separate routine cuts the user information out of the raw text without validating it, and shares
 * the scheme splitter with the parser so that both look for the authority in the same place.
 */
#include "remote/remote_url.h"

#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"

namespace orlenta::tiles {
namespace {

using base::Fail;
using base::Result;
using base::Status;

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

Result<std::string> unescape(std::string_view s) {
  auto decoded = base::PercentDecode(s);
  if (!decoded) return Fail("百分号转义无效");
  return std::move(*decoded);
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (!base::IsAsciiDigit(c)) return false;
  }
  return true;
}

// Bytes from 0x80 up pass, so a host name in UTF-8 is accepted as typed. Brackets and colons are
// in the set because the whole host text, port included, is tested.
bool validHostChar(char c) {
  return base::IsAsciiAlpha(c) || base::IsAsciiDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         contains("-_.~!$&'()*+,;=:[]<>\"%", c);
}

// "@" is allowed because parseAuthority cuts at the last one: in "a@b@host" the user information
// is "a@b".
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!(base::IsAsciiAlpha(c) || base::IsAsciiDigit(c) || contains("-._:~!$&'()*+,;=%@", c)))
      return false;
  }
  return true;
}

// The host name without brackets or port, for the emptiness test.
std::string_view hostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    // For "[::1]:8080" the closing bracket is at index 4, so 3 characters from index 1 give "::1".
    return host.substr(1, close == std::string_view::npos ? 0 : close - 1);
  }
  const auto colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// With a bracket, only what follows the last "]" is read as a port, so the colons of an IPv6
// address are not taken for one. Otherwise the port begins at the last colon. An empty host passes
// here; validateRemoteURL refuses it.
Status parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("主机名缺少 ]");
    if (!validOptionalPort(host.substr(close + 1))) return Fail("端口无效");
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Fail("端口无效");
  }
  for (char c : host) {
    if (!validHostChar(c)) return Fail("主机名含有非法字符");
  }
  if (!base::HasValidPercentEscapes(host)) return Fail("百分号转义无效");
  return base::Ok();
}

Status parseAuthority(std::string_view authority, RemoteURL& url) {
  const auto at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto s = parseHost(host); !s) return s;
  url.Host = std::string(host);
  if (at == std::string_view::npos) return base::Ok();

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail("用户信息含有非法字符");
  // The first colon separates name from password, so a password may hold more of them: "u:a:b"
  // gives "u" and "a:b". The split comes before decoding, so an escaped %3A in the name does not
  // act as the separator.
  const auto colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon));
  if (!user) return base::Propagate(user);
  url.HasUser = true;
  url.User = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1));
    if (!password) return base::Propagate(password);
    url.HasPassword = true;
    url.Password = std::move(*password);
  }
  return base::Ok();
}

struct SchemeSplit {
  std::string_view Scheme;
  std::string_view Rest;
};

// A scheme is a letter followed by letters, digits, "+", "-" or "." and a
// colon; anything else means the text has no scheme.
Result<SchemeSplit> splitScheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (base::IsAsciiAlpha(c)) continue;
    if (base::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("缺少协议名");
      return SchemeSplit{s.substr(0, i), s.substr(i + 1)};
    }
    // Any other character ends the search before a colon was seen: "a/b:c" stops at the slash and
    // has no scheme.
    return SchemeSplit{{}, s};
  }
  return SchemeSplit{{}, s};
}

// The parser's complaints name what is wrong but never repeat the address,
// which may hold a password.
Result<RemoteURL> parseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("含有控制字符");
  }
  RemoteURL url;
  std::string_view rest = text;
  // The fragment comes off first, so that a "?" or "/" behind the "#" is not taken for a query or
  // a path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!base::HasValidPercentEscapes(rest.substr(hash + 1))) return Fail("百分号转义无效");
    url.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto split = splitScheme(rest);
  if (!split) return base::Propagate(split);
  url.Scheme = base::AsciiLowercase(split->Scheme);
  rest = split->Rest;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    // "scheme:opaque" has no host; without a scheme a colon in the first
    // segment would be mistaken for one.
    if (!url.Scheme.empty()) return url;
    const auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return Fail("首段路径含有冒号");
  }
  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (auto s = parseAuthority(rest.substr(0, slash), url); !s) return base::Propagate(s);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto path = unescape(rest);
  if (!path) return base::Propagate(path);
  url.Path = std::move(*path);
  return url;
}

// A user name or password as written back: "-._~" and "$&+,;=" stay.
std::string escapeUserinfo(std::string_view s) { return base::PercentEncode(s, "$&+,;="); }

}  // namespace

Result<RemoteURL> validateRemoteURL(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return Fail("远端地址不能为空");
  // An address typed without its scheme ("tiles.example.com",
  // "127.0.0.1:8080") would otherwise meet the parser's own words.
  if (trimmed.find("://") == std::string_view::npos) {
    return Fail("远端地址必须以 http:// 或 https:// 开头");
  }
  auto url = parseURL(trimmed);
  if (!url) return base::WrapError(url, "远端地址无效");
  if (url->Scheme != "http" && url->Scheme != "https") {
    return base::Failf("远端地址只支持 http 或 https，收到 {}", base::Quoted(url->Scheme));
  }
  if (hostName(url->Host).empty()) return Fail("远端地址缺少主机名");
  return url;
}

std::string JoinedRemotePath(const RemoteURL& base, std::string_view key) {
  std::string_view basePath = base.Path;
  // Base paths "/t/" and "/t" both give "/t/5/3.png" for key "5/3.png"; an empty base path gives
  // "/5/3.png".
  if (basePath.ends_with('/')) basePath.remove_suffix(1);
  std::string path(basePath);
  path += '/';
  path += key;
  return path;
}

Result<std::string> joinRemoteURL(const RemoteURL& base, std::string_view key) {
  const auto refuse = [&] { return base::Failf("瓦片路径非法：{}", base::Quoted(key)); };
  if (key.empty() || key.front() == '/') return refuse();
  std::size_t start = 0;
  while (true) {
    const auto slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash is caught here too: after "a/" the next segment is empty.
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  std::string out = base.Scheme + "://";
  if (base.HasUser) {
    out += escapeUserinfo(base.User);
    if (base.HasPassword) out += ':' + escapeUserinfo(base.Password);
    out += '@';
  }
  out += base.Host;
  out += base::EscapePath(JoinedRemotePath(base, key));
  return out;
}

std::string CredentialFreeBase(std::string_view text) {
  // Locate the authority exactly as the parser does, but in the untrimmed
  // text, so that everything around it is kept byte for byte.
  const std::string_view trimmed = base::TrimSpace(text);
  // The trimmed view points into `text`, so the pointer difference is the number of leading blank
  // bytes.
  const std::size_t begin =
      trimmed.empty() ? text.size() : static_cast<std::size_t>(trimmed.data() - text.data());
  std::string_view rest = text.substr(begin);
  const auto split = splitScheme(rest.substr(0, rest.find('#')));
  std::size_t pos = begin;
  if (split && !split->Scheme.empty()) pos += split->Scheme.size() + 1;
  if (text.substr(pos).starts_with("//")) {
    pos += 2;
    const auto end = text.find_first_of("/?#", pos);
    const std::string_view authority =
        text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string out(text.substr(0, pos));
      out += text.substr(pos + at + 1);
      return out;
    }
  }
  return std::string(text);
}

}  // namespace orlenta::tiles
