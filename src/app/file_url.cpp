/*
 * Turns a folder path into a file URL; separators are made uniform before the prefix is chosen.
 */
#include "app/file_url.h"

#include <algorithm>

#include "base/url.h"

namespace orlenta::app {

std::string FileURL(const std::filesystem::path& folder) {
  std::string path = folder.generic_string();
  std::ranges::replace(path, '\\', '/');
  std::string url = path.starts_with('/') ? "file://" : "file:///";
  base::AppendPercentEncoded(url, path, "/:");
  return url;
}

}  // namespace orlenta::app
