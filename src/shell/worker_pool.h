// A fixed set of threads that run posted tasks, several at a time. The
// bound operations of the page run here so the window never waits on them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orlenta::shell {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false (and the task is dropped) once Stop has begun.
  bool Post(std::function<void()> task);

  // Refuses new tasks, drops the ones not started yet and waits for the
  // running ones to end. Idempotent.
  void Stop();

 private:
  void run();

  std::mutex mu_;  // guards tasks_, stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // touched only by the owner
};

}  // namespace orlenta::shell
