// Processes on POSIX systems, for the tests of what only those systems have
// (a forked child killed at a chosen moment, signals, inherited
// descriptors, open-file limits, strace): running a piece of work in a
// forked child and killing it with SIGKILL at a chosen moment, reading a
// child's lines. With posix_socket.h and posix_files.h the one place in
// tests/ that includes POSIX headers: the suites that use these for calls of
// their own (crash safety, secrets, connection limits, the store tool's
// server, the folder lock, the tunnel's child) are built on POSIX systems
// only.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace orlenta::testing {

// Forks; the child runs `work` and leaves with _exit (no destructors, no
// atexit handlers of the test process). Call only while the process has a
// single thread.
inline pid_t Spawn(const std::function<void()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  return pid;
}

// Kills the child after `delay` unless it ended first; true when it was
// killed, false when it had already ended.
inline bool KillAfter(pid_t pid, std::chrono::microseconds delay) {
  std::this_thread::sleep_for(delay);
  bool killed = ::kill(pid, SIGKILL) == 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// As KillAfter, but `delay` is the child's own CPU time (with a wall-clock
// allowance of twenty times that for a child waiting on the disk), so that
// on a busy machine, where the child gets a small share of a core, it still
// gets as far between kills as on a quiet one.
inline bool KillAfterCpuTime(pid_t pid, std::chrono::microseconds delay) {
  using namespace std::chrono;
  clockid_t child_clock{};
  const bool has_clock = ::clock_getcpuclockid(pid, &child_clock) == 0;
  const auto give_up = steady_clock::now() + delay * 20 + 20ms;
  const auto ran = [&] {
    timespec used{};
    if (!has_clock || ::clock_gettime(child_clock, &used) != 0) return delay;
    return duration_cast<microseconds>(seconds(used.tv_sec) + nanoseconds(used.tv_nsec));
  };
  int status = 0;
  while (ran() < delay && steady_clock::now() < give_up) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended on its own
    std::this_thread::sleep_for(std::min<microseconds>(delay / 4 + 1us, 1ms));
  }
  bool killed = ::kill(pid, SIGKILL) == 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// One line (without its line feed) that a child writes to the pipe `fd`;
// nullopt when the child closes its end or says nothing for `timeout`.
inline std::optional<std::string> ReadLineFrom(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  for (char c;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1 || ::read(fd, &c, 1) != 1)
      return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace orlenta::testing
