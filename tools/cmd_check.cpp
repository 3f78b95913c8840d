// check STORE: validates the file, deciphers every tile and counts the ones
// that are unreadable or not WebP. A wrong data key shows up as "not WebP".
#include <algorithm>

#include "store_tool.h"
#include "tiles/importer.h"

namespace orlenta::tools {

int CmdCheck(ToolContext& ctx, std::span<const std::string> args) {
  if (args.size() != 1) {
    ctx.Err << "usage: orlenta-store check STORE\n";
    return 2;
  }
  auto store = ctx.OpenExistingStoreOrReport(args[0]);
  if (!store) return 1;
  const auto entries = store->Entries();
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& [k, entry] : entries) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  std::int64_t unreadable = 0, not_webp = 0;
  constexpr int kShown = 10;
  for (const auto& k : keys) {
    auto tile = store->Get(k);
    if (!tile) {
      if (++unreadable <= kShown) ctx.Err << "unreadable: " << k << "\n";
    } else if (!tiles::isWebP(*tile)) {
      if (++not_webp <= kShown) ctx.Err << "not WebP: " << k << "\n";
    }
  }
  ctx.Out << fmt::format("{}: {} tiles, {} bytes of data, {} unreadable, {} not WebP\n", args[0],
                         keys.size(), store->DataSize(), unreadable, not_webp);
  return unreadable == 0 && not_webp == 0 ? 0 : 1;
}

}  // namespace orlenta::tools
