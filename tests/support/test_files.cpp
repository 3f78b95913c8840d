/*
 * Reads and writes whole files as raw bytes in binary mode, using streams without reporting
 * failures.
 */
#include "support/test_files.h"

#include <fstream>
#include <sstream>

namespace orlenta::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  // A bare file name has an empty parent path, which is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace orlenta::testing
