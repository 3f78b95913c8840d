/*
 * Sorts a request target into a path to serve, a redirect or a rejection. RouteTarget cuts an
 * absolute form down to its path, decodes that and asks NeedsCleaning; only an unclean path goes
 * through CleanPath and is escaped again for the redirect, with the query carried over undecoded.
 */
#include "http/request_target.h"

#include <vector>

#include "base/text.h"
#include "base/url.h"

namespace orlenta::http {

bool NeedsCleaning(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  // Walk the segments between slashes; an empty one (other than the last,
  // which is a trailing slash) or a dot segment means the path is not clean.
  std::size_t start = 1;
  // For "/" start equals the size, which substr allows, and the empty last segment counts as
  // clean.
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (segment == "." || segment == "..") return true;
    if (segment.empty() && !last) return true;
    if (last) return false;
    start = end + 1;
  }
}

// "/a//b/../c/" keeps a and b, drops b at "..", adds c, and gives "/a/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  // Returning here keeps "/a/../" from becoming "//" through the trailing slash below.
  if (out.empty()) return "/";
  if (path.size() > 1 && path.back() == '/') out.push_back('/');
  return out;
}

std::string_view QueryOf(std::string_view target) {
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

TargetAction RouteTarget(std::string_view target, std::string& path, std::string& location) {
  if (base::StartsWithIgnoreCase(target, "http://") ||
      base::StartsWithIgnoreCase(target, "https://")) {
    std::size_t authority = target.find("://") + 3;
    std::size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return TargetAction::Reject;
  }
  if (target.empty() || target.front() != '/') return TargetAction::Reject;

  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query = QueryOf(target);

  // Decoded before the check, so "/a/%2e%2e/b" is seen as "/a/../b" and redirected to "/b".
  if (!base::PercentDecodeTo(raw_path, path)) return TargetAction::Reject;
  // On Serve, location still holds whatever the caller had in it.
  if (!NeedsCleaning(path)) return TargetAction::Serve;

  location.clear();
  base::AppendEscapedPath(location, CleanPath(path));
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  return TargetAction::Redirect;
}

}  // namespace orlenta::http
