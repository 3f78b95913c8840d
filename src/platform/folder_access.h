// Whether this user may create files in a folder: an installed program's
// folder is not the user's, and its changing files go elsewhere.
#pragma once

#include <filesystem>

namespace orlenta::platform {

bool CanWriteFolder(const std::filesystem::path& folder);

}  // namespace orlenta::platform
