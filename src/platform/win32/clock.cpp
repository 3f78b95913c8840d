#include "platform/clock.h"

namespace orlenta::platform {

std::optional<std::tm> UtcTime(std::time_t seconds) {
  std::tm out{};
  if (::gmtime_s(&out, &seconds) != 0) return std::nullopt;
  return out;
}

std::optional<std::tm> LocalTime(std::time_t seconds) {
  std::tm out{};
  if (::localtime_s(&out, &seconds) != 0) return std::nullopt;
  return out;
}

}  // namespace orlenta::platform
