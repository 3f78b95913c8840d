#include "base/local_time.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_zone_guard.h"

namespace orlenta::base {
namespace {

TEST(LocalTimestamp, LocalTimeWithOffset) {
  const auto when = std::chrono::system_clock::from_time_t(1748737800);  // 2025-06-01 00:30:00 UTC
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UTC0", "2025-06-01T00:30:00Z"},
      {"CST-8", "2025-06-01T08:30:00+08:00"},
      {"NST+3:30", "2025-05-31T21:00:00-03:30"},
  };
  orlenta::testing::TimeZoneGuard zone("UTC0");
  for (const auto& [tz, want] : cases) {
    zone.Set(tz);
    EXPECT_EQ(LocalTimestamp(when), want) << tz;
  }
}

}  // namespace
}  // namespace orlenta::base
