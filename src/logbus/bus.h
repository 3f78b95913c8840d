// The operator's log: every subsystem writes here. The bus keeps the newest
// 500 entries for a page that opens later, and hands each new entry to every
// subscriber through that subscriber's own bounded queue. Writers never wait
// for a reader; a reader that falls behind loses its oldest queued entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "logbus/entry.h"
#include "logbus/entry_queue.h"

namespace orlenta::logbus {

// What Subscribe hands out: the queue to read and the action that ends the
// subscription. The action may be called any number of times from any
// thread; only the first call does anything.
struct Subscription {
  std::shared_ptr<EntryQueue> Queue;
  std::function<void()> Unsubscribe;
};

class Bus;

// An open bus with room for 500 entries, no entries and no subscribers.
std::shared_ptr<Bus> New();

// Thread-safe. Info/Success/Warn/Error (inherited from Logger) format in the
// caller before any lock is taken; Log writes its message unchanged.
class Bus final : public base::Logger, public std::enable_shared_from_this<Bus> {
 public:
  static constexpr std::size_t kCapacity = 500;

  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void Log(std::string_view level, std::string message) override;

  // A copy of the kept entries, oldest first; later writes do not change it.
  std::vector<Entry> History() const;

  // A new subscriber that receives every entry written after this call (the
  // history is not replayed). On a closed bus the queue is already closed
  // and the action does nothing.
  Subscription Subscribe();

  // Closes the bus for good and every subscriber's queue; later writes are
  // dropped without advancing the sequence. History stays readable.
  void Close();

 private:
  friend std::shared_ptr<Bus> New();
  Bus();

  void unsubscribe(EntryQueue& queue);

  mutable std::shared_mutex mu_;  // guards buf_, head_, size_, subs_, seq_, isClosed_
  // The kept entries as a ring: the oldest is buf_[head_], size_ of them.
  std::vector<Entry> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  // Current subscribers in the order they subscribed.
  std::vector<std::shared_ptr<EntryQueue>> subs_;
  std::uint64_t seq_ = 0;  // the last sequence number given
  bool isClosed_ = false;
};

}  // namespace orlenta::logbus
