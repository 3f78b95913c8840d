/*
 * Checks write and search permission, both needed to create files there.
 */
#include "platform/folder_access.h"

#include <unistd.h>

namespace orlenta::platform {

bool CanWriteFolder(const std::filesystem::path& folder) {
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace orlenta::platform
