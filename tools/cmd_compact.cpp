// compact STORE: the store rewritten without the bytes its index no longer
// refers to, under the data folder's lock.
#include "store_tool.h"

namespace orlenta::tools {

int CmdCompact(ToolContext& ctx, std::span<const std::string> args) {
  if (args.size() != 1) {
    ctx.Err << "usage: orlenta-store compact STORE\n";
    return 2;
  }
  auto writable = ctx.OpenStoreToWrite(args[0]);
  if (!writable) return 1;
  const auto& store = writable->Store;
  auto compacted = store->Compact();
  if (!compacted) return ctx.Report(base::Wrapf(compacted.error(), "整理地图数据文件失败"));
  ctx.Out << fmt::format("{}: {} bytes reclaimed, {} bytes now\n", args[0],
                         compacted->Before - compacted->After, compacted->After);
  if (auto closed = store->Close(); !closed) return ctx.Report(closed.error());
  return 0;
}

}  // namespace orlenta::tools
