/*
 * Asks Linux about the running process and adjusts it: executable path, processors, open-file
 * limit, thread priority and cleanup at thread end. Both limit functions turn RLIM_INFINITY into
 * the largest number through asNumber. AtThreadExit queues calls in a list of the calling thread's
 * own, which runs them when that thread ends.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace orlenta::platform {
namespace {

std::uint64_t asNumber(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : limit;
}

// What AtThreadExit collected for this thread; a thread_local with a
// destructor is sound with glibc.
struct ExitList {
  std::vector<std::pair<void (*)(void*), void*>> Calls;
  ~ExitList() {
    // Last registered runs first, so a cleanup may still use what was registered before it.
    for (auto it = Calls.rbegin(); it != Calls.rend(); ++it) it->first(it->second);
  }
};

}  // namespace

SysResult<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return path;
}

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t's 1024 processors; the count below then
  // comes from the library.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

void KeepSocketFromChildren(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

SysResult<std::uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  if (limit.rlim_cur != limit.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno);
  }
  return asNumber(limit.rlim_cur);
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return asNumber(limit.rlim_cur);
}

void LowerThisThreadPriority(int steps) {
  // On Linux a thread id names one thread for PRIO_PROCESS.
  const id_t self = static_cast<id_t>(::gettid());
  // -1 is also a valid nice value, so only errno tells a failure.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, now + steps);
}

void AtThreadExit(void (*cleanup)(void*), void* arg) {
  // Built on the thread's first call; a thread that never calls has nothing to run.
  thread_local ExitList list;
  list.Calls.emplace_back(cleanup, arg);
}

}  // namespace orlenta::platform
