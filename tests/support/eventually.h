// Eventually: waits for a condition that another thread or process makes
// true, looking again every few milliseconds until it holds or `timeout`
// has passed. Tests wait for an outcome this way rather than sleeping for a
// time they guess is enough.
#pragma once

#include <chrono>
#include <thread>

namespace orlenta::testing {

// Generous, as a busy machine (sanitizers, parallel suites) can be slow; a
// condition that holds ends the wait at once.
inline constexpr std::chrono::milliseconds kEventuallyPatience = std::chrono::seconds(30);

// Whether `condition()` held before `timeout` passed; it is asked once more
// at the end, so a condition met just in time still counts.
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds timeout = kEventuallyPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace orlenta::testing
