// A list of records as a JSON array, for any record type with a ToJson of
// its own (found by argument-dependent lookup).
#pragma once

#include <iterator>

#include <boost/json/array.hpp>

namespace orlenta::base {

template <class Records>
boost::json::array JsonArrayOf(const Records& records) {
  boost::json::array out;
  out.reserve(std::size(records));
  for (const auto& record : records) out.push_back(ToJson(record));
  return out;
}

}  // namespace orlenta::base
