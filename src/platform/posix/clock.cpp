#include "platform/clock.h"

namespace orlenta::platform {

std::optional<std::tm> UtcTime(std::time_t seconds) {
  std::tm out{};
  if (::gmtime_r(&seconds, &out) == nullptr) return std::nullopt;
  return out;
}

std::optional<std::tm> LocalTime(std::time_t seconds) {
  std::tm out{};
  if (::localtime_r(&seconds, &out) == nullptr) return std::nullopt;
  return out;
}

}  // namespace orlenta::platform
