#include "base/local_time.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orlenta::base {
namespace {

TEST(LocalTimestamp, LocalTimeWithOffset) {
  const char* old = ::getenv("TZ");
  const std::string saved = old ? old : "";
  const auto restore = [&] {
    if (old) {
      ::setenv("TZ", saved.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  };
  const auto when = std::chrono::system_clock::from_time_t(1748737800);  // 2025-06-01 00:30:00 UTC
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UTC0", "2025-06-01T00:30:00Z"},
      {"CST-8", "2025-06-01T08:30:00+08:00"},
      {"NST+3:30", "2025-05-31T21:00:00-03:30"},
  };
  for (const auto& [tz, want] : cases) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
    EXPECT_EQ(LocalTimestamp(when), want) << tz;
  }
  restore();
}

}  // namespace
}  // namespace orlenta::base
