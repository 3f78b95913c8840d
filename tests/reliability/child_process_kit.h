// Running a piece of work in a forked child and killing it with SIGKILL at
// a chosen moment, for the crash-safety tests.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace orlenta::reliability {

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

}  // namespace orlenta::reliability
