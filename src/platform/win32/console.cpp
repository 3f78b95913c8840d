#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace orlenta::platform {

// The console calls its handlers on a thread it makes for the purpose, with
// no argument: the one watch of the process is found through a pointer of
// this file, guarded by its lock.
struct ConsoleStopWatch::State {
  std::function<void()> on_stop;
  bool raised = false;
};

namespace {

std::mutex watch_mu;  // guards watch
ConsoleStopWatch::State* watch = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(watch_mu);
      if (watch == nullptr) return FALSE;
      if (!watch->raised) {
        watch->raised = true;
        watch->on_stop();
      }
      return TRUE;
    }
    default: return FALSE;
  }
}

}  // namespace

ConsoleStopWatch::ConsoleStopWatch(std::function<void()> on_stop) : state_(new State) {
  state_->on_stop = std::move(on_stop);
  {
    std::lock_guard lock(watch_mu);
    watch = state_;
  }
  ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

ConsoleStopWatch::~ConsoleStopWatch() {
  ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
  {
    std::lock_guard lock(watch_mu);
    watch = nullptr;
  }
  delete state_;
}

void SetBinaryStandardOutput() {
  std::fflush(stdout);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace orlenta::platform
