#include "app/traffic_monitor.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <utility>
#include <vector>

namespace orlenta::app {
namespace {

boost::json::object sampleJson(const TrafficSample& sample) {
  return {{"time", sample.Time}, {"requests", sample.Requests}, {"bytes", sample.Bytes}};
}

}  // namespace

TrafficMonitor::TrafficMonitor(std::shared_ptr<const tiles::TrafficCounter> counter)
    : counter_(std::move(counter)) {}

std::optional<boost::json::value> TrafficMonitor::Sample(std::int64_t time_ms,
                                                         Clock::time_point now) {
  tiles::TrafficTotals totals = counter_->Totals();
  std::lock_guard lock(mu_);
  const tiles::TrafficCounts before = last_.Sum();
  const tiles::TrafficCounts after = totals.Sum();
  const TrafficSample sample{time_ms, after.Requests() - before.Requests(),
                             after.Bytes - before.Bytes};
  ring_[next_] = sample;
  next_ = (next_ + 1) % kSamples;
  filled_ = std::min(filled_ + 1, kSamples);
  ++taken_;
  last_ = std::move(totals);
  if (now >= watched_until_) return std::nullopt;
  return boost::json::object{
      {"sample", sampleJson(sample)}, {"totals", totalsJson()}, {"top", topJson()}};
}

boost::json::value TrafficMonitor::Watch(Clock::time_point now) {
  std::lock_guard lock(mu_);
  watched_until_ = now + kLease;
  boost::json::array samples;
  samples.reserve(filled_);
  for (std::size_t i = 0; i < filled_; ++i) {
    // Walks from the oldest sample. With 5 stored and next_ 5 it starts at slot 0; with a full
    // ring and next_ 5 it starts at slot 5, the next to be overwritten. Adding kSamples first
    // keeps the unsigned subtraction from wrapping.
    samples.push_back(sampleJson(ring_[(next_ + kSamples - filled_ + i) % kSamples]));
  }
  return boost::json::object{
      {"samples", std::move(samples)}, {"totals", totalsJson()}, {"top", topJson()}};
}

std::uint64_t TrafficMonitor::SamplesTaken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

// Takes no lock itself: the caller must hold mu_, which is not recursive.
boost::json::value TrafficMonitor::totalsJson() const {
  const tiles::TrafficCounts sum = last_.Sum();
  return boost::json::object{{"requests", sum.Requests()},
                             {"bytes", sum.Bytes},
                             {"notModified", sum.NotModified},
                             {"notFound", sum.NotFound}};
}

// The caller must hold mu_, because the list below points into last_ instead of copying names and
// counts.
boost::json::value TrafficMonitor::topJson() const {
  std::vector<std::pair<std::string_view, const tiles::TrafficCounts*>> maps;
  for (const auto& [name, counts] : last_.Maps) {
    if (!name.empty()) maps.emplace_back(name, &counts);  // the unnamed rest is no map
  }
  const std::size_t shown = std::min(maps.size(), kTopMaps);
  // Only the first `shown` places are put in order. Equal request counts fall back to the name, so
  // ties do not swap places between samples.
  std::partial_sort(maps.begin(), maps.begin() + static_cast<std::ptrdiff_t>(shown), maps.end(),
                    [](const auto& a, const auto& b) {
                      if (a.second->Requests() != b.second->Requests()) {
                        return a.second->Requests() > b.second->Requests();
                      }
                      return a.first < b.first;
                    });
  boost::json::array top;
  for (std::size_t i = 0; i < shown; ++i) {
    top.push_back(boost::json::object{{"map", maps[i].first},
                                      {"requests", maps[i].second->Requests()},
                                      {"bytes", maps[i].second->Bytes}});
  }
  return top;
}

}  // namespace orlenta::app
