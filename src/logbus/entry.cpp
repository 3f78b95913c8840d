/*
 * Turns log entries into JSON for the page; boost::json::object keeps insertion order, so the
 * assignments below fix the key order.
 */
#include "logbus/entry.h"

#include <boost/json/object.hpp>

#include "base/json_array.h"

namespace orlenta::logbus {

boost::json::value ToJson(const Entry& entry) {
  boost::json::object o;
  o["seq"] = entry.Seq;
  o["time"] = entry.Time;
  o["level"] = entry.Level;
  o["message"] = entry.Message;
  return o;
}

boost::json::value ToJson(const std::vector<Entry>& entries) { return base::JsonArrayOf(entries); }

}  // namespace orlenta::logbus
