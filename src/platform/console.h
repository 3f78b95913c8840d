// The console a command-line program runs in: its stop requests (Ctrl-C,
// SIGINT, SIGTERM; a console's close on Windows) and its standard output.
#pragma once

#include <functional>

namespace orlenta::platform {

// For its lifetime, turns the console's stop requests into one call of
// `on_stop` on a thread of its own instead of ending the process. Create it
// before starting other threads: on POSIX systems the signals are blocked
// in the creating thread, and so in every thread started after it. One at a
// time per process.
class ConsoleStopWatch {
 public:
  explicit ConsoleStopWatch(std::function<void()> on_stop);
  ~ConsoleStopWatch();
  ConsoleStopWatch(const ConsoleStopWatch&) = delete;
  ConsoleStopWatch& operator=(const ConsoleStopWatch&) = delete;

  struct State;  // each system's own, in its implementation file

 private:
  State* state_;
};

// Puts standard output in binary mode: bytes pass unchanged (without it,
// Windows turns every LF into CR LF). Does nothing where output has no modes.
void SetBinaryStandardOutput();

}  // namespace orlenta::platform
