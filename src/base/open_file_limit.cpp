/*
 * Reads the process's soft limit on open descriptors and raises it to the hard limit, which POSIX
 * lets an unprivileged process do.
 */
#include "base/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace orlenta::base {
namespace {

std::uint64_t asNumber(rlim_t limit) {
  // RLIM_INFINITY is a marker whose value the platform chooses, so it becomes the largest 64-bit
  // number, which no finite limit exceeds.
  return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : limit;
}

}  // namespace

Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(Error::FromErrno("getrlimit RLIMIT_NOFILE", errno));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return std::unexpected(Error::FromErrno("setrlimit RLIMIT_NOFILE", errno));
    }
  }
  return asNumber(limit.rlim_cur);
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return asNumber(limit.rlim_cur);
}

}  // namespace orlenta::base
