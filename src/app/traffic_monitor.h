// The endpoint's traffic as the page shows it: once a second the counters
// are sampled into a ring of the last five minutes, and the sample goes to
// the page only while the page watches. Watching is a lease the page renews
// (a page that goes away, or a tab that closes, stops the events by itself).
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tiles/traffic_counter.h"

namespace orlenta::app {

// What the endpoint answered in one second.
struct TrafficSample {
  std::int64_t Time = 0;  // end of the second, milliseconds since the Unix epoch
  std::int64_t Requests = 0;
  std::int64_t Bytes = 0;
};

class TrafficMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kSamples = 300;  // five minutes
  static constexpr std::size_t kTopMaps = 5;
  static constexpr Clock::duration kLease = std::chrono::seconds(10);

  explicit TrafficMonitor(std::shared_ptr<const tiles::TrafficCounter> counter);

  // Takes the next sample, at `time_ms`. Returns the payload of the page's
  // traffic:sample event while a watch lease runs at `now`:
  // {"sample": {"time","requests","bytes"}, "totals", "top"}.
  std::optional<boost::json::value> Sample(std::int64_t time_ms, Clock::time_point now);

  // Starts or renews the page's lease until `now` + kLease, and answers the
  // history: {"samples": [oldest first], "totals", "top"}, where "totals" is
  // {"requests","bytes","notModified","notFound"} since start and "top" the
  // busiest maps [{"map","requests","bytes"}], at most kTopMaps.
  boost::json::value Watch(Clock::time_point now);

  // How many samples were taken since the start: whoever waits for the next
  // one (a test that shows what an unwatched second sends) waits on this.
  std::uint64_t SamplesTaken() const;

 private:
  boost::json::value totalsJson() const;
  boost::json::value topJson() const;

  const std::shared_ptr<const tiles::TrafficCounter> counter_;
  mutable std::mutex mu_;  // guards everything below
  std::array<TrafficSample, kSamples> ring_{};
  std::size_t next_ = 0;  // where the next sample goes
  std::size_t filled_ = 0;
  std::uint64_t taken_ = 0;
  tiles::TrafficTotals last_;
  Clock::time_point watched_until_{};
};

}  // namespace orlenta::app
