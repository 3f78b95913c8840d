// Files that only POSIX systems have, for the tests of how code meets them.
// One of the places in tests/ that include POSIX headers (see posix_child.h).
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace orlenta::testing {

// Makes a named pipe (a FIFO) at `path`; false when it cannot.
inline bool MakeNamedPipe(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0644) == 0;
}

}  // namespace orlenta::testing
