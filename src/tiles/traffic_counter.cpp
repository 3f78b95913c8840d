#include "tiles/traffic_counter.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace orlenta::tiles {
namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

void AddReply(TrafficCounts& counts, unsigned status, std::size_t body_bytes) {
  switch (status) {
    case 200: ++counts.Ok; break;
    case 304: ++counts.NotModified; break;
    case 404: ++counts.NotFound; break;
    default: ++counts.Other; break;
  }
  counts.Bytes += static_cast<std::int64_t>(body_bytes);
}

// Two shards never share a cache line (nor the adjacent line the hardware
// prefetches with it).
constexpr std::size_t kShardAlignment = 128;

}  // namespace

struct alignas(kShardAlignment) TrafficCounter::Shard {
  std::mutex mu;  // guards maps
  boost::unordered_flat_map<std::string, TrafficCounts, NameHash, NameEqual> maps;
};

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

TrafficCounter::TrafficCounter(unsigned shards)
    : shard_count_(shards != 0 ? shards : std::max(1u, std::thread::hardware_concurrency())) {
  shards_ = std::make_unique<Shard[]>(shard_count_);
}

TrafficCounter::~TrafficCounter() = default;

TrafficCounter::Shard& TrafficCounter::shardOfThisThread() {
  const std::size_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return shards_[id % shard_count_];
}

void TrafficCounter::Count(std::string_view key, unsigned status, std::size_t body_bytes) {
  std::string_view map = MapOfKey(key);
  const bool served = status == 200 || status == 304;
  Shard& shard = shardOfThisThread();
  {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.maps.find(map); it != shard.maps.end()) {
      AddReply(it->second, status, body_bytes);
      return;
    }
  }
  // First sight of this name on this shard: off the shard's lock.
  if (!known(map, served)) map = {};
  std::lock_guard lock(shard.mu);
  AddReply(shard.maps.try_emplace(std::string(map)).first->second, status, body_bytes);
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
  TrafficTotals totals;
  for (unsigned i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mu);
    for (const auto& [name, counts] : shard.maps) {
      auto it = totals.Maps.find(name);
      if (it == totals.Maps.end()) it = totals.Maps.emplace(name, TrafficCounts{}).first;
      it->second += counts;
    }
  }
  return totals;
}

std::string_view MapOfKey(std::string_view key) {
  const std::size_t slash = key.find('/');
  return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
}

base::HttpHandler CountingHandler(base::HttpHandler inner,
                                  std::shared_ptr<TrafficCounter> counter) {
  return [inner = std::move(inner), counter = std::move(counter)](
             const base::ServedRequest& request, base::ByteBuffer& body,
             std::string& fields) -> std::optional<base::HttpReply> {
    std::optional<base::HttpReply> reply = inner(request, body, fields);
    const std::string_view key = request.path.empty() ? request.path : request.path.substr(1);
    // A 304 sends no body, whatever the buffer holds.
    const bool has_body = reply && reply->status != 304 && request.method != "HEAD";
    counter->Count(key, reply ? reply->status : 404, has_body ? body.size() : 0);
    return reply;
  };
}

}  // namespace orlenta::tiles
