/*
 * Turns a tile address into the path given to the tile handler, and decides from the shown page
 * and the Origin header whether a request may have tiles.
 */
#include "shell/page_tiles.h"

#include "base/url.h"

namespace orlenta::shell {

std::optional<std::string> PageTilePath(std::string_view uri) {
  if (!uri.starts_with(kPageTilesPrefix)) return std::nullopt;
  std::string_view key = uri.substr(kPageTilesPrefix.size());
  key = key.substr(0, key.find_first_of("?#"));
  // Decoded before the segment check, so "%2e%2e" is seen as ".." and refused like the plain form.
  std::optional<std::string> decoded = base::PercentDecode(key);
  if (!decoded || decoded->empty()) return std::nullopt;
  std::string_view rest = *decoded;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return "/" + *decoded;
}

bool TileRequestFromPage(std::string_view view_uri, std::optional<std::string_view> origin) {
  const bool page_shown = view_uri.starts_with(kPageOrigin) &&
                          view_uri.size() > kPageOrigin.size() &&
                          view_uri[kPageOrigin.size()] == '/';
  return page_shown && (!origin || *origin == kPageOrigin);
}

}  // namespace orlenta::shell
