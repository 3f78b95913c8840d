// Progress of a cloudflared download: the report handed to the caller, and
// the writer that counts bytes on their way to the temporary file and
// decides when a report is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace orlenta::tunnel {

struct DownloadProgress {
  std::string Source;  // full address being downloaded, mirror prefix included
  double Percent = 0;  // Current / Total × 100; 0 without a positive Total; 100 when finished
  std::int64_t Current = 0;  // bytes written so far
  std::int64_t Total = -1;   // length the server declared; -1 when it declared none
  std::int64_t Speed = 0;    // bytes per second since the download began
  bool Finished = false;     // only in the final report after a successful install
};

// {"source","percent","current","total","speed","finished"} in that order.
boost::json::value ToJson(const DownloadProgress& progress);

using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Reports are throttled to one per this interval unless the percent grows by
// at least kProgressMinStep points.
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr double kProgressMinStep = 1.0;

// The sink the downloaded body passes through: it writes to `out`, counts
// and reports. One writer per attempt, so a retry reports from zero.
class progressWriter {
 public:
  using Clock = std::chrono::steady_clock;
  using Output = std::function<base::Status(std::span<const std::byte>)>;

  progressWriter(Output out, std::int64_t total, std::string url, ProgressCallback report,
                 std::function<Clock::time_point()> now = &Clock::now);

  // Passes the bytes to `out`; counts them and reports when due. A failure
  // of `out` is returned and nothing is counted.
  base::Status Write(std::span<const std::byte> data);

  double percent() const;
  std::int64_t speed() const;
  std::int64_t current() const noexcept { return current_; }
  std::int64_t total() const noexcept { return total_; }
  const std::string& url() const noexcept { return url_; }

 private:
  void maybeReport();

  Output out_;
  std::int64_t total_;
  std::int64_t current_ = 0;
  std::string url_;
  ProgressCallback report_;
  std::function<Clock::time_point()> now_;
  Clock::time_point start_;
  // Absent until the first report: "earliest time", so the first write reports.
  std::optional<Clock::time_point> lastReport_;
  double lastPercent_ = 0;
};

}  // namespace orlenta::tunnel
