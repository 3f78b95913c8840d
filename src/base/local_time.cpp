#include "base/local_time.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/clock.h"

namespace orlenta::base {

std::string LocalTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const platform::LocalCalendar calendar =
      platform::LocalTime(seconds).value_or(platform::LocalCalendar{});
  const std::tm& local = calendar.Fields;
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = calendar.UtcOffsetSeconds;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

}  // namespace orlenta::base
