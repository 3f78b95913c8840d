// import STORE PACKAGE: a zip package or a folder of tiles appended to a
// store as the window's import appends it, for servers without a window.
#include <filesystem>

#include "base/files.h"
#include "store_tool.h"

namespace orlenta::tools {
namespace fs = std::filesystem;

int CmdImport(ToolContext& ctx, std::span<const std::string> args) {
  if (args.size() != 2) {
    ctx.Err << "usage: orlenta-store import STORE PACKAGE\n";
    return 2;
  }
  const fs::path store_path = args[0];
  auto lock = ctx.LockFolderOf(store_path);
  if (!lock) return ctx.Report(lock.error());
  auto store = ctx.OpenStoreOrReport(args[0]);
  if (!store) return 1;

  auto progress = [&](std::int64_t processed, std::int64_t total) {
    if (processed % 1000 == 0 || processed == total) {
      ctx.Err << fmt::format("已处理 {} / {}\n", processed, total);
    }
  };
  auto imported = store->Import(args[1], progress);
  if (!imported) {
    return ctx.Report(base::Wrapf(imported.error(), "导入地图包失败"));
  }
  if (imported->Details) {
    for (const auto& line : *imported->Details) ctx.Err << line << "\n";
  }
  ctx.Out << tiles::ImportSummary(*imported) << "\n";
  if (auto closed = store->Close(); !closed) return ctx.Report(closed.error());
  return imported->Imported > 0 ? 0 : 1;
}

}  // namespace orlenta::tools
