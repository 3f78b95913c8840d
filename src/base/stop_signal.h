// A one-shot stop signal: raised once, observed by polling or by waiting with
// a timeout. Waiters wake at once when it is raised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orlenta::base {

class StopSignal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);  // guards raised_
      raised_ = true;
    }
    cv_.notify_all();
  }

  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

  // Waits until raised or until `timeout` passes; true when raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised_; });
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace orlenta::base
