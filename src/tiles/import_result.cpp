/*
 * Gathers an import's reasons up to a cap, then renders the finished counts as an operator's line
 * or as JSON.
 */
#include "tiles/import_result.h"

#include <fmt/format.h>

namespace orlenta::tiles {

void ImportResult::addDetail(std::string line) {
  if (!Details) Details.emplace();
  if (Details->size() < kMaxDetails) Details->push_back(std::move(line));
}

void ImportResult::summarizeDetails() {
  const std::int64_t listed = Details ? static_cast<std::int64_t>(Details->size()) : 0;
  // With 25 entries skipped or failed and 20 lines held, the added line says 5. Call once, after
  // the last count: a second call would count that line as a reason and append another saying 4.
  if (listed < Skipped + Failed) {
    if (!Details) Details.emplace();
    Details->push_back(fmt::format("还有 {} 条…", Skipped + Failed - listed));
  }
}

std::string ImportSummary(const ImportResult& result) {
  std::string line = fmt::format("地图包导入完成：成功 {} 张，跳过 {} 条，失败 {} 条",
                                 result.Imported, result.Skipped, result.Failed);
  if (result.Converted > 0) line += fmt::format("，已转换 {} 张", result.Converted);
  return line;
}

namespace {
boost::json::value listOrNull(const std::optional<std::vector<std::string>>& list) {
  // A list that was set but is empty gives [] instead, as for maps when every candidate failed.
  if (!list) return nullptr;
  boost::json::array array;
  array.reserve(list->size());
  for (const auto& item : *list) array.emplace_back(item);
  return array;
}
}  // namespace

boost::json::value ToJson(const ImportResult& result) {
  boost::json::object object;
  // Boost.JSON objects keep insertion order, so these assignments fix the field order.
  object["imported"] = result.Imported;
  object["skipped"] = result.Skipped;
  object["failed"] = result.Failed;
  object["maps"] = listOrNull(result.Maps);
  object["bytes"] = result.Bytes;
  object["details"] = listOrNull(result.Details);
  return object;
}

}  // namespace orlenta::tiles
