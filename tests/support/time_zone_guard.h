// Sets the local time zone (TZ, in the POSIX form "CST-8" that every C
// runtime reads) for as long as the guard lives, and puts back what was there.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace orlenta::testing {

class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const std::string& zone) : saved_(platform::GetEnvironment("TZ")) {
    Set(zone);
  }
  ~TimeZoneGuard() {
    if (saved_) {
      platform::SetEnvironment("TZ", *saved_);
    } else {
      platform::RemoveEnvironment("TZ");
    }
    ::tzset();
  }
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

  // Changes the zone while the guard lives.
  void Set(const std::string& zone) {
    platform::SetEnvironment("TZ", zone);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace orlenta::testing
