// Reading a whole configuration file that may legitimately be absent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace orlenta::config {

// The file's bytes; nullopt when nothing exists at `path`. Any other failure
// (no permission, a folder, a read error) is an error naming the path.
base::Result<std::optional<std::string>> ReadOptionalFile(const std::filesystem::path& path);

}  // namespace orlenta::config
