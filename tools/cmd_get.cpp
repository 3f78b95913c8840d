// get STORE KEY: the plain tile to standard output.
#include "store_tool.h"

namespace orlenta::tools {

// Usage and failure messages go to the error stream, so the output stream carries nothing but the
// tile's bytes.
int CmdGet(ToolContext& ctx, std::span<const std::string> args) {
  if (args.size() != 2) {
    ctx.Err << "usage: orlenta-store get STORE KEY\n";
    return 2;
  }
  auto store = ctx.OpenExistingStoreOrReport(args[0]);
  if (!store) return 1;
  auto tile = store->Get(args[1]);
  if (!tile) {
    ctx.Err << "orlenta-store: tile not found: " << args[1] << "\n";
    return 1;
  }
  // Unformatted and with an explicit length: zero bytes inside the tile pass through, and no
  // newline is added.
  ctx.Out.write(reinterpret_cast<const char*>(tile->data()),
                static_cast<std::streamsize>(tile->size()));
  return ctx.Out.good() ? 0 : 1;
}

}  // namespace orlenta::tools
