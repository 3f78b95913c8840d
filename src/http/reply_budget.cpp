/*
 * Lets a reply run while the held bytes are below the limit and queues it otherwise, until a Give
 * that leaves room releases the whole queue.
 */
#include "http/reply_budget.h"

#include <iterator>
#include <utility>
#include <vector>

namespace orlenta::http {

bool ReplyBudget::WhenRoom(std::function<void()> go) {
  {
    std::lock_guard lock(mu_);
    // Check and push share one lock, so no Give can drain the queue between them and strand this
    // reply.
    if (Spent()) {
      waiting_.push_back(std::move(go));
      return false;
    }
  }
  go();
  return true;
}

void ReplyBudget::Take(std::size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }

void ReplyBudget::Give(std::size_t bytes) {
  if (bytes == 0) return;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mu_);
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    // Every waiting reply asks again (through WhenRoom) once it runs.
    if (!Spent()) {
      ready.assign(std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.end()));
      waiting_.clear();
    }
  }
  // Run with the lock released, since each may call WhenRoom, which takes mu_.
  for (auto& go : ready) go();
}

void ReplyBudget::DropWaiting() {
  // Declared outside the locked block, so the callbacks are destroyed after the mutex is free.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(waiting_);
  }
}

std::size_t ReplyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace orlenta::http
