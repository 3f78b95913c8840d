/*
 * A missing folder gives false, as does any other failed check.
 */
#include "platform/folder_access.h"

#include <io.h>

namespace orlenta::platform {

bool CanWriteFolder(const std::filesystem::path& folder) {
  return ::_waccess(folder.c_str(), 2) == 0;
}

}  // namespace orlenta::platform
