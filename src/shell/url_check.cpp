/*
 * Vets an address by its text alone, in a fixed order: forbidden characters, then the scheme, then
 * the host. The first test that fails ends the check with a message quoting the address, so later
 * steps can rely on the earlier ones having passed.
 */
#include "shell/url_check.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/quote.h"
#include "base/text.h"

namespace orlenta::shell {
namespace {

constexpr std::string_view kShellMeta = "|&;()<>`$\\\"' \t";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isSchemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// The host part of an authority: without user information and port; an IPv6
// literal keeps its brackets.
std::string_view hostOf(std::string_view authority) {
  // The last @ counts, and user information goes before the port does, since it may hold a colon
  // itself: user:pw@host:80 becomes host:80, then host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

base::Status CheckExternalURL(std::string_view url) {
  for (unsigned char c : url) {
    if (isControl(c)) return base::Failf("地址含有控制字符：{}", base::Quoted(url));
    if (kShellMeta.find(static_cast<char>(c)) != std::string_view::npos) {
      return base::Failf("地址含有不安全的字符：{}", base::Quoted(url));
    }
  }
  auto colon = url.find(':');
  // The colon tests come first so that url[0] exists when it is read; an empty address has no
  // colon and stops there.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + colon,
                   [](char c) { return isSchemeChar(static_cast<unsigned char>(c)); })) {
    return base::Failf("地址缺少协议：{}", base::Quoted(url));
  }
  std::string scheme = base::AsciiLowercase(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    return base::Failf("不支持的地址协议 {}：{}", base::Quoted(scheme), base::Quoted(url));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return base::Failf("地址缺少主机名：{}", base::Quoted(url));
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = hostOf(authority);
  // An authority such as :80 or an unclosed bracket comes back from hostOf as empty.
  if (host.empty() || host == "[]") return base::Failf("地址缺少主机名：{}", base::Quoted(url));
  return base::Ok();
}

}  // namespace orlenta::shell
