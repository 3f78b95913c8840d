#include "base/open_file_limit.h"

#include "platform/process.h"

namespace orlenta::base {

Result<std::uint64_t> RaiseOpenFileLimit() {
  auto limit = platform::RaiseOpenFileLimit();
  if (!limit) return std::unexpected(Error::FromErrno("setrlimit RLIMIT_NOFILE", limit.error()));
  return *limit;
}

std::uint64_t OpenFileLimit() { return platform::OpenFileLimit(); }

}  // namespace orlenta::base
