/*
 * Finds the embedded file that a request path names and picks its MIME type, both by linear
 * search: the path match is exact, the extension match ignores case.
 */
#include "shell/page_files.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/text.h"

namespace orlenta::shell {
namespace {

// Extensions carry their dot. The array size must equal the number of rows, since spare slots
// would be filled with empty pairs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kMimeTypes{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain"},
}};

}  // namespace

const PageFile* FindPageFile(std::span<const PageFile> files, std::string_view request_path) {
  // Without a query or fragment the search gives npos and the whole path stays; "/assets/a.js?v=2"
  // becomes "assets/a.js".
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  while (request_path.starts_with('/')) request_path.remove_prefix(1);
  if (request_path.empty()) request_path = "index.html";
  auto it = std::ranges::find(files, request_path, &PageFile::Path);
  return it == files.end() ? nullptr : &*it;
}

std::string_view MimeTypeFor(std::string_view path) {
  const std::string_view ext = base::ExtensionOf(path);
  for (const auto& [known, type] : kMimeTypes) {
    if (base::EqualsIgnoreCase(ext, known)) return type;
  }
  return "application/octet-stream";
}

}  // namespace orlenta::shell
