#include "logbus/bus.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/clock.h"

namespace orlenta::logbus {
namespace {

std::string timeOfDayNow() {
  const std::time_t now = std::time(nullptr);
  const auto local = platform::LocalTime(now);
  if (!local) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", local->Fields.tm_hour, local->Fields.tm_min,
                     local->Fields.tm_sec);
}

}  // namespace

// make_shared cannot reach the private constructor. The bus must be owned by a shared_ptr, or the
// weak_from_this in Subscribe would yield an empty pointer and unsubscribing would do nothing.
std::shared_ptr<Bus> New() { return std::shared_ptr<Bus>(new Bus()); }

Bus::Bus() : buf_(kCapacity) {}

// Readers blocked on a queue must not wait forever for a bus that is gone.
Bus::~Bus() { Close(); }

void Bus::Log(std::string_view level, std::string message) {
  std::unique_lock lock(mu_);
  if (isClosed_) return;
  ++seq_;
  Entry entry{seq_, timeOfDayNow(), std::string(level), std::move(message)};
  for (const auto& queue : subs_) queue->deliver(entry);
  if (size_ < kCapacity) {
    buf_[(head_ + size_) % kCapacity] = std::move(entry);
    ++size_;
  } else {
    // Full: the new entry takes the oldest one's place.
    buf_[head_] = std::move(entry);
    head_ = (head_ + 1) % kCapacity;
  }
}

std::vector<Entry> Bus::History() const {
  std::shared_lock lock(mu_);
  std::vector<Entry> copy;
  copy.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) copy.push_back(buf_[(head_ + i) % kCapacity]);
  return copy;
}

Subscription Bus::Subscribe() {
  auto queue = std::make_shared<EntryQueue>();
  {
    std::unique_lock lock(mu_);
    if (isClosed_) {
      queue->close();
      return Subscription{std::move(queue), [] {}};
    }
    subs_.push_back(queue);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Bus> bus = weak_from_this();
  std::weak_ptr<EntryQueue> weakQueue = queue;
  auto action = [done, bus, weakQueue] {
    if (done->exchange(true)) return;
    if (auto self = bus.lock()) {
      if (auto q = weakQueue.lock()) self->unsubscribe(*q);
    }
  };
  return Subscription{std::move(queue), std::move(action)};
}

void Bus::unsubscribe(EntryQueue& queue) {
  std::unique_lock lock(mu_);
  // Not found when Close got there first; the queue is closed either way.
  std::erase_if(subs_, [&queue](const auto& q) { return q.get() == &queue; });
  // Closing also wakes a reader still blocked in Next, which then drains the queue and gets
  // nullopt.
  queue.close();
}

void Bus::Close() {
  std::unique_lock lock(mu_);
  if (isClosed_) return;
  isClosed_ = true;
  for (const auto& queue : subs_) queue->close();
  subs_.clear();
}

}  // namespace orlenta::logbus
