// Turning an HTTP request target into the path a handler sees. Clients
// reach the same tile by many spellings ("/a/./b", "/a//b", "/x/../a/b");
// only the canonical one is served, the others are redirected to it, so a
// handler never has to think about dot segments or empty segments.
#pragma once

#include <string>
#include <string_view>

namespace orlenta::http {

enum class TargetAction {
  Serve,     // `path` holds the decoded canonical path
  Redirect,  // `location` holds where to send the client (307)
  Reject,    // not a usable target (400)
};

// Splits `target` (origin form "/p?q" or absolute form "http://h/p?q") into
// path and query, percent-decodes the path into `path` and decides what to
// do. `path` and `location` are caller-owned so their capacity is reused
// from request to request.
TargetAction RouteTarget(std::string_view target, std::string& path, std::string& location);

// The query of `target` as received: what follows its first "?", or empty.
std::string_view QueryOf(std::string_view target);

// Lexical clean-up of a slash-rooted path: collapses doubled slashes,
// removes "." segments and resolves ".." (never above the root). A trailing
// slash of the input is kept.
std::string CleanPath(std::string_view path);

// True when CleanPath would change `path`.
bool NeedsCleaning(std::string_view path);

}  // namespace orlenta::http
