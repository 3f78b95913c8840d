/*
 * Passes a download's bytes to an output, counts them and turns the count into throttled progress
 * reports, which ToJson can convert. The clock is read once at construction, and speed is the
 * average since then.
 */
#include "tunnel/download_progress.h"

#include <boost/json/object.hpp>

namespace orlenta::tunnel {

boost::json::value ToJson(const DownloadProgress& p) {
  boost::json::object o;
  o["source"] = p.Source;
  o["percent"] = p.Percent;
  o["current"] = p.Current;
  o["total"] = p.Total;
  o["speed"] = p.Speed;
  o["finished"] = p.Finished;
  return o;
}

progressWriter::progressWriter(Output out, std::int64_t total, std::string url,
                               ProgressCallback report, std::function<Clock::time_point()> now)
    : out_(std::move(out)),
      total_(total),
      url_(std::move(url)),
      report_(std::move(report)),
      now_(std::move(now)),
      start_(now_()) {}

base::Status progressWriter::Write(std::span<const std::byte> data) {
  if (auto st = out_(data); !st) return st;
  current_ += static_cast<std::int64_t>(data.size());
  if (report_) maybeReport();
  return base::Ok();
}

double progressWriter::percent() const {
  if (total_ <= 0) return 0;
  return static_cast<double>(current_) / static_cast<double>(total_) * 100;
}

std::int64_t progressWriter::speed() const {
  const double seconds = std::chrono::duration<double>(now_() - start_).count();
  if (seconds <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(current_) / seconds);
}

void progressWriter::maybeReport() {
  const double pct = percent();
  const auto now = now_();
  // Both conditions must hold to stay silent: 40 ms after a report at 10.0 percent, 10.5 is
  // dropped but 11.0 goes out. Without a positive total the percent stays 0, so only the interval
  // counts.
  if (lastReport_ && now - *lastReport_ < kProgressInterval &&
      pct - lastPercent_ < kProgressMinStep) {
    return;
  }
  lastReport_ = now;
  lastPercent_ = pct;
  // Finished stays false even at 100 percent, because the install still follows.
  report_(DownloadProgress{url_, pct, current_, total_, speed(), false});
}

}  // namespace orlenta::tunnel
