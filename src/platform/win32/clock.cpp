#include "platform/clock.h"

namespace orlenta::platform {

std::optional<std::tm> UtcTime(std::time_t seconds) {
  std::tm out{};
  if (::gmtime_s(&out, &seconds) != 0) return std::nullopt;
  return out;
}

std::optional<LocalCalendar> LocalTime(std::time_t seconds) {
  LocalCalendar out;
  if (::localtime_s(&out.Fields, &seconds) != 0) return std::nullopt;
  // The local fields read as if they were UTC, less the real instant.
  std::tm fields = out.Fields;
  const std::time_t as_utc = ::_mkgmtime(&fields);
  if (as_utc != -1) out.UtcOffsetSeconds = static_cast<long>(as_utc - seconds);
  return out;
}

}  // namespace orlenta::platform
