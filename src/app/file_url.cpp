#include "app/file_url.h"

#include <algorithm>

#include <fmt/format.h>

namespace orlenta::app {
namespace {

bool StaysAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

std::string FileURL(const std::filesystem::path& folder) {
  std::string path = folder.generic_string();
  std::ranges::replace(path, '\\', '/');
  std::string url = path.starts_with('/') ? "file://" : "file:///";
  for (unsigned char c : path) {
    if (StaysAsIs(c)) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

}  // namespace orlenta::app
