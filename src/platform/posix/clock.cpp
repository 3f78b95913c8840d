/*
 * Breaks a Unix time into calendar fields through the reentrant gmtime_r and localtime_r, giving
 * nullopt when the year does not fit.
 */
#include "platform/clock.h"

namespace orlenta::platform {

std::optional<std::tm> UtcTime(std::time_t seconds) {
  std::tm out{};
  if (::gmtime_r(&seconds, &out) == nullptr) return std::nullopt;
  return out;
}

std::optional<LocalCalendar> LocalTime(std::time_t seconds) {
  LocalCalendar out;
  if (::localtime_r(&seconds, &out.Fields) == nullptr) return std::nullopt;
  out.UtcOffsetSeconds = out.Fields.tm_gmtoff;
  return out;
}

}  // namespace orlenta::platform
