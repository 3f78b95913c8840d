// Times as the operator reads them: local time with its offset.
#pragma once

#include <chrono>
#include <string>

namespace orlenta::base {

// `when` as local time in RFC 3339 form with seconds and the local offset
// ("Z" for UTC), e.g. 2025-06-01T08:30:00+08:00.
std::string LocalTimestamp(
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace orlenta::base
