// One line of the operator's log, as kept by the bus and sent to the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace orlenta::logbus {

struct Entry {
  std::uint64_t Seq = 0;  // 1 for a bus's first entry, then without gaps
  std::string Time;       // local time of day, "HH:MM:SS"
  std::string Level;      // "info", "success", "warn", "error", or any text given to Log
  std::string Message;
};

// {"seq", "time", "level", "message"} in that order.
boost::json::value ToJson(const Entry& entry);
// A JSON list, empty (never null) when there are no entries.
boost::json::value ToJson(const std::vector<Entry>& entries);

}  // namespace orlenta::logbus
