// The receiving side of one log subscriber: a first-in first-out queue of at
// most 64 entries. The bus puts entries in without ever waiting; when the
// queue is full the oldest queued entry makes room, so a slow reader sees gaps
// instead of slowing the writers down.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "logbus/entry.h"

namespace orlenta::logbus {

class EntryQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Waits for the next entry. Entries queued before the queue was closed are
  // still handed out; nullopt means closed and drained: no entry will come.
  std::optional<Entry> Next();

  // The next entry if one is queued now, else nullopt; never waits.
  std::optional<Entry> TryNext();

  // True once the queue has been closed (entries may still be queued).
  bool Closed() const;

 private:
  friend class Bus;

  // Never waits: on a full queue the oldest entry is dropped first. An entry
  // put into a closed queue is dropped.
  void deliver(Entry entry);
  // Idempotent; wakes every waiting reader.
  void close();

  mutable std::mutex mu_;  // guards entries_, isClosed_
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  bool isClosed_ = false;
};

}  // namespace orlenta::logbus
