// The outcome of a map package import or a remote download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace orlenta::tiles {

struct ImportResult {
  std::int64_t Imported = 0;  // tiles accepted and handed to the store
  std::int64_t Skipped = 0;   // entries not taken as tiles
  std::int64_t Failed = 0;    // candidates unreadable, too large or not WebP
  // Distinct map names of the accepted tiles, ascending; absent when there was
  // no candidate at all.
  std::optional<std::vector<std::string>> Maps;
  std::int64_t Bytes = 0;  // total plain length of the accepted tiles
  // Of the imported tiles, those turned from PNG or JPEG into WebP (only the
  // store tool converts); not part of the JSON record.
  std::int64_t Converted = 0;
  // Reasons for skipped and failed entries, at most kMaxDetails plus one
  // summary line; absent when there is nothing to report.
  std::optional<std::vector<std::string>> Details;

  static constexpr std::size_t kMaxDetails = 20;

  // Keeps the line only while fewer than kMaxDetails are held.
  void addDetail(std::string line);
  // Appends "还有 N 条…" when some reasons were not listed.
  void summarizeDetails();
};

// The line that reports a finished package import to the operator, in the
// window's log and from the store tool alike.
std::string ImportSummary(const ImportResult& result);

// {"imported","skipped","failed","maps","bytes","details"} in that order.
boost::json::value ToJson(const ImportResult& result);

}  // namespace orlenta::tiles
