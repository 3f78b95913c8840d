// The page's files, compiled into the binary and served from memory.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace orlenta::shell {

struct PageFile {
  std::string_view Path;  // relative to the page folder, forward slashes: "assets/index-x.js"
  const unsigned char* Data = nullptr;
  std::size_t Size = 0;
};

// The files of the page folder embedded at build time (generated source).
std::span<const PageFile> EmbeddedPageFiles();

// The file a request path names: "/" and "" mean "index.html"; the leading
// slash, a query and a fragment are ignored. nullptr when there is none.
const PageFile* FindPageFile(std::span<const PageFile> files, std::string_view request_path);

// The MIME type by file extension. Module scripts are refused by the browser
// unless they are sent as JavaScript, so .js is text/javascript.
std::string_view MimeTypeFor(std::string_view path);

}  // namespace orlenta::shell
