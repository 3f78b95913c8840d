/*
 * Turns the NotFound error of base::ReadFile into a successful empty optional, so callers can tell
 * an absent file from an empty one.
 */
#include "config/read_file.h"

#include "base/files.h"

namespace orlenta::config {

base::Result<std::optional<std::string>> ReadOptionalFile(const std::filesystem::path& path) {
  auto content = base::ReadFile(path);
  if (content) return std::optional<std::string>(std::move(*content));
  if (content.error().kind() == base::ErrorKind::NotFound) return std::optional<std::string>();
  return base::Propagate(content);
}

}  // namespace orlenta::config
