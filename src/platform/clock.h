// Calendar time from a count of seconds, in UTC and in the local time zone,
// safe to call from many threads at once.
#pragma once

#include <ctime>
#include <optional>

namespace orlenta::platform {

std::optional<std::tm> UtcTime(std::time_t seconds);

struct LocalCalendar {
  std::tm Fields{};
  long UtcOffsetSeconds = 0;  // east of UTC positive, as in "+08:00"
};
std::optional<LocalCalendar> LocalTime(std::time_t seconds);

}  // namespace orlenta::platform
