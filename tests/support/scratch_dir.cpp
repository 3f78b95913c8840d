/*
 * Claims a folder by creating it, retrying under another random name while the name is taken, and
 * deletes the whole tree when the object goes.
 */
#include "support/scratch_dir.h"

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace orlenta::testing {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // A fresh name each time; create_directory tells whether it was free.
  std::mt19937_64 pick{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The shift leaves 48 of the 64 random bits, which fill exactly twelve hex digits.
    fs::path candidate =
        fs::temp_directory_path() / fmt::format("orlenta-test-{:012x}", pick() >> 16);
    if (fs::create_directory(candidate)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free scratch folder name");
}

ScratchDir::~ScratchDir() {
  // With an error_code a failed removal is ignored; an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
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
