// Counts what the tile endpoint answers, per map: replies by status and the
// body bytes actually written to the socket. Counting sits on every request of the endpoint, so it
// costs a request no lock and no atomic read-modify-write: each thread that
// counts writes a shard of its own with plain loads and stores, and finds
// its map's figures without a look-up when the map is the one its previous
// request named. Reading the figures (once a second) locks one shard at a
// time, briefly; a shard whose thread has ended goes to the next new thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_reply.h"

namespace orlenta::tiles {

struct TrafficCounts {
  std::int64_t Ok = 0;           // 200
  std::int64_t NotModified = 0;  // 304
  std::int64_t NotFound = 0;     // 404
  std::int64_t Other = 0;        // any other status
  std::int64_t Bytes = 0;        // body bytes sent

  std::int64_t Requests() const { return Ok + NotModified + NotFound + Other; }
  TrafficCounts& operator+=(const TrafficCounts& other);
  friend bool operator==(const TrafficCounts&, const TrafficCounts&) = default;
};

// The figures since the counter was made. A reply is counted under its map
// (the first segment of a tile key "<map>/<z>/<x>/<y>.<ext>") once that map
// has been served; requests that name no map, and failures under a name
// never served, are counted under the empty name. So names come only from
// the stores, and a client asking for made-up maps cannot grow the table.
struct TrafficTotals {
  std::map<std::string, TrafficCounts, std::less<>> Maps;

  TrafficCounts Sum() const;
};

class TrafficShard;  // traffic_counter.cpp

class TrafficCounter {
 public:
  TrafficCounter();
  ~TrafficCounter();
  TrafficCounter(const TrafficCounter&) = delete;
  TrafficCounter& operator=(const TrafficCounter&) = delete;

  // Any thread. `key` is the tile key asked for; `body_bytes` is what was
  // written of the body (0 for a HEAD).
  void Count(std::string_view key, unsigned status, std::size_t body_bytes);

  TrafficTotals Totals() const;

 private:
  // The shard this thread writes, bound on its first count.
  TrafficShard& shardOfThisThread();

  // Whether some thread has served `map`; adds it when `served`. Taken only
  // when a shard meets a name for the first time, and for failures under
  // names never served.
  bool known(std::string_view map, bool served);

  // Never reused by a later counter, so a thread's binding to a shard of a
  // counter that is gone is never taken for one of this counter.
  const std::uint64_t id_;
  mutable std::mutex shards_mu_;  // guards shards_ (the list, not what each shard holds)
  std::vector<std::shared_ptr<TrafficShard>> shards_;
  std::shared_mutex known_mu_;  // guards known_
  std::set<std::string, std::less<>> known_;
};

// Counts every answer of the local HTTP server as it ended, with the body
// bytes that actually went out.
base::AnswerObserver CountingObserver(std::shared_ptr<TrafficCounter> counter);

}  // namespace orlenta::tiles
