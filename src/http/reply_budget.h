// The bytes that replies hold in memory while their clients have not taken
// them, shared by every connection of one server. A reply holds bytes only
// when the socket did not take a body that cannot be produced again (large
// tiles are deciphered again as the socket drains and hold nothing), so the
// budget is spent only by many clients that stopped reading at once; new
// replies then wait until one of them is taken or ends, instead of growing
// the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orlenta::http {

class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  bool Spent() const { return held_.load(std::memory_order_relaxed) >= limit_; }
  // Runs `go` now and returns true when bytes are left; otherwise keeps it
  // and runs it on the thread of a later Give that leaves bytes (it should
  // only post its work on, and ask again).
  bool WhenRoom(std::function<void()> go);
  // Counted however much is left: what a reply holds must be kept.
  void Take(std::size_t bytes);
  void Give(std::size_t bytes);
  // The waiting replies are dropped unrun (the server is ending).
  void DropWaiting();
  // How many replies wait for room now.
  std::size_t Waiting() const;

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mu_;  // guards waiting_, and orders a wait before the Give that ends it
  std::deque<std::function<void()>> waiting_;
};

}  // namespace orlenta::http
