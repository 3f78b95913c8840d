#include "logbus/entry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace orlenta::logbus {

boost::json::value ToJson(const Entry& entry) {
  boost::json::object o;
  o["seq"] = entry.Seq;
  o["time"] = entry.Time;
  o["level"] = entry.Level;
  o["message"] = entry.Message;
  return o;
}

boost::json::value ToJson(const std::vector<Entry>& entries) {
  boost::json::array list;
  list.reserve(entries.size());
  for (const Entry& e : entries) list.push_back(ToJson(e));
  return list;
}

}  // namespace orlenta::logbus
