// Long work beside a busy tile endpoint (an import) runs at a lower
// scheduling priority, so that serving wins the processor whenever both
// want it. An unprivileged thread cannot take back a priority it gave up,
// so the work runs on a thread of its own and the caller's stays as it was.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace orlenta::base {

// How far below the process's other threads such work runs, in nice steps
// (each step weighs about a fifth less for the scheduler); at 10 an import
// beside a saturated endpoint still gets about a tenth of a processor.
inline constexpr int kBackgroundNiceSteps = 10;

// Lowers the calling thread's priority by `steps`; a failure leaves it as
// it was, which costs only latency.
void LowerThisThreadPriority(int steps);

// Runs `work` on a new thread at the lower priority and returns what it
// returns, once it has ended.
template <class Work>
std::invoke_result_t<Work&> RunAtBackgroundPriority(Work&& work) {
  std::optional<std::invoke_result_t<Work&>> result;
  std::exception_ptr thrown;
  std::thread worker([&] {
    LowerThisThreadPriority(kBackgroundNiceSteps);
    try {
      result.emplace(work());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace orlenta::base
