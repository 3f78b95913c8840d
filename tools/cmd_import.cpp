// import STORE PACKAGE [--map NAME] [--convert [--quality N]]: a zip package,
// a folder of tiles, an MBTiles or a PMTiles file appended to a store as the
// window's import appends it, for servers without a window.
#include <filesystem>

#include "base/background_priority.h"
#include "base/files.h"
#include "store_tool.h"

namespace orlenta::tools {
namespace fs = std::filesystem;

int CmdImport(ToolContext& ctx, std::span<const std::string> args) {
  std::vector<std::string> positional;
  std::string misuse;
  SourceOptions options;
  for (std::size_t i = 0; i < args.size() && misuse.empty(); ++i) {
    if (!options.Parse(args, i, misuse)) positional.push_back(args[i]);
  }
  if (misuse.empty()) misuse = options.Check();
  if (positional.size() != 2 || !misuse.empty()) {
    if (!misuse.empty()) ctx.Err << "orlenta-store: " << misuse << "\n";
    ctx.Err << "usage: orlenta-store import STORE PACKAGE [--map NAME] [--convert [--quality N]]\n";
    return 2;
  }
  auto writable = ctx.OpenStoreToWrite(positional[0]);
  if (!writable) return 1;
  const auto& store = writable->Store;

  auto progress = [&](std::int64_t processed, std::int64_t total) {
    if (processed % 1000 == 0 || processed == total) {
      ctx.Err << fmt::format("已处理 {} / {}\n", processed, total);
    }
  };
  // The window's rules and limits, with the tool's own for the source.
  auto source = tiles::OpenPackageSource(positional[1], options.Map);
  if (!source) return ctx.Report(base::Wrapf(source.error(), "导入地图包失败"));
  auto imported = base::RunAtBackgroundPriority([&] {
    return tiles::ImportIntoStore(*store, **source, progress, {}, nullptr, options.Raster());
  });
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
