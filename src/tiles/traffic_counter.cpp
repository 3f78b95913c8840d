#include "tiles/traffic_counter.h"

#include <algorithm>
#include <atomic>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/process.h"
#include "tiles/store.h"

namespace orlenta::tiles {
namespace {

// One map's figures in one shard. Only the shard's writer changes them, by a
// load and a store; they are atomics so that Totals may read them meanwhile.
struct Cell {
  std::atomic<std::int64_t> Ok{0}, NotModified{0}, NotFound{0}, Other{0}, Bytes{0};

  static void Add(std::atomic<std::int64_t>& figure, std::int64_t amount) {
    figure.store(figure.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }

  void AddReply(unsigned status, std::size_t body_bytes) {
    switch (status) {
      case 200: Add(Ok, 1); break;
      case 304: Add(NotModified, 1); break;
      case 404: Add(NotFound, 1); break;
      default: Add(Other, 1); break;
    }
    Add(Bytes, static_cast<std::int64_t>(body_bytes));
  }

  TrafficCounts Load() const {
    constexpr auto kRelaxed = std::memory_order_relaxed;
    return TrafficCounts{Ok.load(kRelaxed), NotModified.load(kRelaxed), NotFound.load(kRelaxed),
                         Other.load(kRelaxed), Bytes.load(kRelaxed)};
  }
};

// Two slots never share a cache line (nor the adjacent line the hardware
// prefetches with it), so threads never bounce one another's lines.
struct alignas(128) Slot {
  explicit Slot(std::string_view map) : Name(map) {}
  const std::string Name;
  Cell Counts;
};

std::atomic<std::uint64_t> next_counter_id{1};

}  // namespace

// What one thread counts. Its writer reads the table without the lock (no
// one else changes it) and changes it only under the lock, which Totals
// takes to read it.
class TrafficShard {
 public:
  // Whether a thread writes this shard: set under the counter's shards_mu_,
  // cleared (release) by the thread when it ends or moves to another counter.
  std::atomic<bool> taken{true};

  // The writer's slot of `map`, or null.
  Slot* Find(std::string_view map) {
    if (last_ != nullptr && last_->Name == map) return last_;
    const auto it = index_.find(map);
    if (it == index_.end()) return nullptr;
    last_ = it->second;
    return last_;
  }

  Slot& Add(std::string_view map) {
    auto slot = std::make_unique<Slot>(map);
    std::lock_guard lock(mu_);
    last_ = slots_.emplace_back(std::move(slot)).get();
    index_.emplace(last_->Name, last_);
    return *last_;
  }

  void AddTo(TrafficTotals& totals) {
    std::lock_guard lock(mu_);
    for (const auto& slot : slots_) {
      auto it = totals.Maps.find(slot->Name);
      if (it == totals.Maps.end()) it = totals.Maps.emplace(slot->Name, TrafficCounts{}).first;
      it->second += slot->Counts.Load();
    }
  }

 private:
  std::mutex mu_;  // guards the shape of slots_ and index_ (not the figures)
  std::vector<std::unique_ptr<Slot>> slots_;
  // Views into the slots' names, which never move.
  boost::unordered_flat_map<std::string_view, Slot*, std::hash<std::string_view>> index_;
  // Most requests name the map the one before named.
  Slot* last_ = nullptr;
};

namespace {

// The shard this thread writes, for one counter at a time: a server thread
// counts for one counter all its life.
struct ThreadShard {
  std::uint64_t Counter = 0;
  std::shared_ptr<TrafficShard> Shard;

  void Release() {
    if (Shard) Shard->taken.store(false, std::memory_order_release);
    Shard.reset();
    Counter = 0;
  }
  ~ThreadShard() { Release(); }
};

// A pointer, not an object, in the thread_local: the destructors of
// thread_local objects crash some runtimes (mingw's) in threads that exit.
ThreadShard& threadShard() {
  thread_local ThreadShard* mine = nullptr;
  if (mine == nullptr) {
    mine = new ThreadShard;
    platform::AtThreadExit([](void* shard) { delete static_cast<ThreadShard*>(shard); }, mine);
  }
  return *mine;
}

}  // namespace

TrafficCounts& TrafficCounts::operator+=(const TrafficCounts& other) {
  Ok += other.Ok;
  NotModified += other.NotModified;
  NotFound += other.NotFound;
  Other += other.Other;
  Bytes += other.Bytes;
  return *this;
}

TrafficCounts TrafficTotals::Sum() const {
  TrafficCounts sum;
  for (const auto& [name, counts] : Maps) sum += counts;
  return sum;
}

TrafficCounter::TrafficCounter() : id_(next_counter_id.fetch_add(1)) {}

TrafficCounter::~TrafficCounter() = default;

TrafficShard& TrafficCounter::shardOfThisThread() {
  ThreadShard& mine = threadShard();
  if (mine.Counter == id_) return *mine.Shard;
  mine.Release();
  std::shared_ptr<TrafficShard> shard;
  {
    std::lock_guard lock(shards_mu_);
    // Shards are claimed only under the lock, so no two threads claim one;
    // a thread gives its shard back without it.
    const auto free = std::ranges::find_if(
        shards_, [](const auto& s) { return !s->taken.load(std::memory_order_acquire); });
    if (free != shards_.end()) {
      shard = *free;
      shard->taken.store(true, std::memory_order_relaxed);
    } else {
      shard = shards_.emplace_back(std::make_shared<TrafficShard>());
    }
  }
  mine.Counter = id_;
  mine.Shard = std::move(shard);
  return *mine.Shard;
}

void TrafficCounter::Count(std::string_view key, unsigned status, std::size_t body_bytes) {
  std::string_view map = mapNameOf(key);
  TrafficShard& shard = shardOfThisThread();
  Slot* slot = shard.Find(map);
  if (slot == nullptr) {
    // First sight of this name in this shard, or a name never served.
    if (!known(map, status == 200 || status == 304)) map = {};
    slot = shard.Find(map);
    if (slot == nullptr) slot = &shard.Add(map);
  }
  slot->Counts.AddReply(status, body_bytes);
}

bool TrafficCounter::known(std::string_view map, bool served) {
  if (map.empty()) return true;
  {
    std::shared_lock lock(known_mu_);
    if (known_.contains(map)) return true;
  }
  if (!served) return false;
  std::unique_lock lock(known_mu_);
  known_.emplace(map);
  return true;
}

TrafficTotals TrafficCounter::Totals() const {
  std::vector<std::shared_ptr<TrafficShard>> shards;
  {
    std::lock_guard lock(shards_mu_);
    shards = shards_;
  }
  TrafficTotals totals;
  for (const auto& shard : shards) shard->AddTo(totals);
  return totals;
}

base::AnswerObserver CountingObserver(std::shared_ptr<TrafficCounter> counter) {
  return [counter = std::move(counter)](const base::AnsweredRequest& answer) {
    const std::string_view key = answer.Path.empty() ? answer.Path : answer.Path.substr(1);
    counter->Count(key, answer.Status, answer.BodyBytes);
  };
}

}  // namespace orlenta::tiles
