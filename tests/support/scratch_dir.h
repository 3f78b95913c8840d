// A scratch folder for one test (or one fixture): made fresh under the
// system's temporary folder and removed, with everything in it, at the end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orlenta::testing {

class ScratchDir {
 public:
  // Throws std::system_error when the folder cannot be made.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Leftover temporary files of an atomic replacement ("*.tmp-*") anywhere
  // below.
  std::vector<std::string> TempFiles() const;

 private:
  std::filesystem::path path_;
};

}  // namespace orlenta::testing
