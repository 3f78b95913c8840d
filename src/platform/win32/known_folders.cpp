/*
 * Asks the shell for the machine-wide settings folder, keeping a fixed path if that fails; root
 * copies the string before it is freed.
 */
#include "platform/known_folders.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

namespace orlenta::platform {

std::filesystem::path SystemSettingsRoot() {
  wchar_t* folder = nullptr;
  std::filesystem::path root = L"C:\\ProgramData";
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK) root = folder;
  ::CoTaskMemFree(folder);
  return root;
}

}  // namespace orlenta::platform
