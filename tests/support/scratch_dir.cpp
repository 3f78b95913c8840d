/*
 * Makes a uniquely named folder on construction and deletes the whole tree on destruction, with a
 * search for leftover temporary files in between.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace orlenta::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "orlenta-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside pattern itself, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::TempFiles() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace orlenta::testing
