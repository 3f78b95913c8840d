#include "platform/console.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace orlenta::platform {

// SIGINT and SIGTERM are blocked in the creating thread (and so in every
// thread started after it) and taken by a thread of their own with
// sigtimedwait, so no handler runs at an arbitrary point of other code.
struct ConsoleStopWatch::State {
  sigset_t set{};
  sigset_t previous{};
  std::atomic<bool> done{false};
  std::thread waiter;
};

ConsoleStopWatch::ConsoleStopWatch(std::function<void()> on_stop) : state_(new State) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->set, &state_->previous);
  state_->waiter = std::thread([state = state_, on_stop = std::move(on_stop)] {
    const timespec tick{0, 200'000'000};
    while (!state->done.load()) {
      if (sigtimedwait(&state->set, nullptr, &tick) > 0) {
        on_stop();
        return;
      }
    }
  });
}

ConsoleStopWatch::~ConsoleStopWatch() {
  state_->done.store(true);
  state_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
  delete state_;
}

void SetBinaryStandardOutput() {}

}  // namespace orlenta::platform
