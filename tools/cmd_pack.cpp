// pack SRC -o OUT [--map NAME] [--convert [--quality N]]: a new store from a
// zip package, a folder of tiles, an MBTiles or a PMTiles file, under the
// import's rules (PNG and JPEG tiles turned into WebP with --convert),
// written in one pass.
#include <filesystem>
#include <limits>
#include <optional>

#include "base/files.h"
#include "store_tool.h"
#include "tiles/importer.h"
#include "tiles/store_write.h"

namespace orlenta::tools {
namespace fs = std::filesystem;

int CmdPack(ToolContext& ctx, std::span<const std::string> args) {
  std::string src, out, misuse;
  SourceOptions options;
  for (std::size_t i = 0; i < args.size() && misuse.empty(); ++i) {
    if ((args[i] == "-o" || args[i] == "--output") && i + 1 < args.size()) {
      out = args[++i];
    } else if (options.Parse(args, i, misuse)) {
    } else if (src.empty()) {
      src = args[i];
    } else {
      src.clear();
      break;
    }
  }
  if (misuse.empty()) misuse = options.Check();
  if (src.empty() || out.empty() || !misuse.empty()) {
    if (!misuse.empty()) ctx.Err << "orlenta-store: " << misuse << "\n";
    ctx.Err << "usage: orlenta-store pack SRC -o OUT [--map NAME] [--convert [--quality N]]\n";
    return 2;
  }
  // The same lock as the window's on its data folder: two writers of one
  // folder would each lose the other's work. A folder that does not exist
  // yet has no other writer, and a refused pack leaves none behind.
  std::optional<base::FolderLock> lock;
  const fs::path parent = fs::path(out).parent_path();
  if (const fs::path folder = parent.empty() ? fs::path(".") : parent; fs::is_directory(folder)) {
    auto locked = base::FolderLock::Acquire(folder);
    if (!locked) return ctx.Report(locked.error());
    lock = std::move(*locked);
  }
  std::error_code ec;
  if (fs::exists(out, ec)) {
    ctx.Err << "orlenta-store: " << out << " already exists; pack writes a new store\n";
    return 1;
  }
  auto key = ctx.LoadKey();
  if (!key) return ctx.Report(key.error());
  auto source = tiles::OpenPackageSource(src, options.Map);
  if (!source) return ctx.Report(source.error());

  // Made with the first batch, so a source without a tile leaves nothing behind.
  std::optional<tiles::StoreBuilder> builder;
  auto write = [&](const std::map<std::string, tiles::Bytes>& batch) -> base::Status {
    if (!builder) {
      auto created = tiles::StoreBuilder::Create(out, *key);
      if (!created) return base::Propagate(created);
      builder.emplace(std::move(*created));
    }
    return builder->Append(batch);
  };
  auto progress = [&](std::int64_t done, std::int64_t total) {
    if (done > 0 && (done % 1000 == 0 || done == total)) {
      ctx.Err << "packed " << done << " of " << total << "\n";
    }
  };
  // A base map is no package: it may fill what the store format holds, so of
  // the import's limits only those of a single tile apply.
  tiles::ImportLimits limits;
  limits.MaxEntries = std::numeric_limits<std::int64_t>::max();
  limits.MaxDeclaredBytes = limits.MaxActualBytes = tiles::kMaxDataSize;
  auto result = tiles::ImportTiles(**source, write, progress, limits, nullptr, options.Raster());
  if (!result) return ctx.Report(result.error());
  if (builder) {
    if (auto committed = builder->Commit(); !committed) return ctx.Report(committed.error());
  }
  if (result->Details) {
    for (const auto& line : *result->Details) ctx.Err << line << "\n";
  }
  ctx.Out << fmt::format("{}: {} tiles ({} bytes) imported, {} skipped, {} failed", out,
                         result->Imported, result->Bytes, result->Skipped, result->Failed);
  if (result->Converted > 0) ctx.Out << fmt::format("，已转换 {} 张", result->Converted);
  ctx.Out << "\n";
  return result->Imported > 0 ? 0 : 1;
}

}  // namespace orlenta::tools
