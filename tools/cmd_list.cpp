// list STORE: every key with its size in key order, then tiles per map.
#include <algorithm>

#include "store_tool.h"

namespace orlenta::tools {

// Prints one tab-separated line per key, then the map counts and the store's totals, all read from
// the one opened store.
int CmdList(ToolContext& ctx, std::span<const std::string> args) {
  if (args.size() != 1) {
    ctx.Err << "usage: orlenta-store list STORE\n";
    return 2;
  }
  auto store = ctx.OpenExistingStoreOrReport(args[0]);
  if (!store) return 1;
  const auto entries = store->Entries();
  // Copied into a vector because std::sort needs random access and elements it can move.
  std::vector<std::pair<std::string, tiles::storeEntry>> sorted(entries.begin(), entries.end());
  // Plain string order, not numeric: a key "m/10/0/0" comes before "m/2/0/0", since '1' sorts
  // below '2'.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, entry] : sorted) ctx.Out << k << "\t" << entry.Size << "\n";
  ctx.Out << "maps:\n";
  for (const auto& [name, count] : store->Maps()) ctx.Out << "  " << name << "\t" << count << "\n";
  ctx.Out << fmt::format("{} tiles, {} bytes of data\n", store->Count(), store->DataSize());
  ctx.Out << fmt::format("{} bytes unreferenced\n", store->UnreferencedBytes());
  return 0;
}

}  // namespace orlenta::tools
