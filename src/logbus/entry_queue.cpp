#include "logbus/entry_queue.h"

#include <utility>

namespace orlenta::logbus {

std::optional<Entry> EntryQueue::Next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return !entries_.empty() || isClosed_; });
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

std::optional<Entry> EntryQueue::TryNext() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

bool EntryQueue::Closed() const {
  std::lock_guard lock(mu_);
  return isClosed_;
}

void EntryQueue::deliver(Entry entry) {
  {
    std::lock_guard lock(mu_);
    if (isClosed_) return;
    if (entries_.size() >= kCapacity) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }
  changed_.notify_one();
}

void EntryQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (isClosed_) return;
    isClosed_ = true;
  }
  changed_.notify_all();
}

}  // namespace orlenta::logbus
