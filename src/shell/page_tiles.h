// The page's own tile route: the window serves tiles to its page under
// app://localhost/tiles/<map>/<z>/<x>/<y>.<ext>, without the local server or
// the tunnel. Only the page may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orlenta::shell {

inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kPageTilesPrefix = "app://localhost/tiles/";

// The tile handler's path ("/<key>", percent-decoded) for a request address
// under the tile route; the query and fragment are ignored. nullopt for any
// other address, and for a key with an empty, "." or ".." segment, which
// would name no tile anyway.
std::optional<std::string> PageTilePath(std::string_view uri);

// Whether a tile request comes from the page: the view that asks shows a
// page of our origin (`view_uri`), and the request's Origin header, when the
// engine sends one (`origin`, nullopt when absent), is ours.
bool TileRequestFromPage(std::string_view view_uri, std::optional<std::string_view> origin);

}  // namespace orlenta::shell
