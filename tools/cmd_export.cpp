// export STORE OUT.mbtiles|OUT.pmtiles [--map NAME]: the tiles of a store, or
// of one map of it, as a tile archive for other tools and static hosting.
#include <filesystem>

#include "base/text.h"
#include "store_tool.h"
#include "tiles/tile_export.h"
#include "platform/files.h"

namespace orlenta::tools {
namespace fs = std::filesystem;

// Checks the whole command line before the store is opened, so misuse returns 2 with nothing read
// or written. The output's extension alone picks the archive format.
int CmdExport(ToolContext& ctx, std::span<const std::string> args) {
  std::vector<std::string> positional;
  tiles::ExportOptions options;
  bool misuse = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A trailing "--map" with no name after it fails this test, falls to the dash branch and
    // counts as misuse.
    if (args[i] == "--map" && i + 1 < args.size()) {
      options.Map = args[++i];
    } else if (args[i].starts_with("-")) {
      misuse = true;
    } else {
      positional.push_back(args[i]);
    }
  }
  // Empty unless there are exactly two positionals, which keeps positional[1] in range and lets
  // the one test below refuse a wrong count too. Lowercasing makes OUT.PMTILES choose PMTiles.
  const std::string extension =
      positional.size() == 2 ? base::AsciiLowercase(fs::path(positional[1]).extension().string())
                             : "";
  if (misuse || (extension != ".mbtiles" && extension != ".pmtiles")) {
    ctx.Err << "usage: orlenta-store export STORE OUT.mbtiles|OUT.pmtiles [--map NAME]\n";
    return 2;
  }
  auto store = ctx.OpenExistingStoreOrReport(positional[0]);
  if (!store) return 1;
  // Progress goes to the error stream, leaving only the closing summary on the output stream.
  options.Progress = [&](std::int64_t done, std::int64_t total) {
    ctx.Err << fmt::format("exported {} of {}\n", done, total);
  };
  const fs::path out = positional[1];
  auto exported = extension == ".mbtiles" ? tiles::ExportMbTiles(*store, out, options)
                                          : tiles::ExportPmTiles(*store, out, options);
  if (!exported) return ctx.Report(exported.error());
  ctx.Out << fmt::format("{}: {} tiles of map {} exported", platform::Utf8Path(out),
                         exported->Tiles, exported->Map);
  // The summary line is built in pieces: a zero count drops its clause, and the newline comes
  // last.
  if (exported->Contents > 0) ctx.Out << fmt::format(" ({} distinct)", exported->Contents);
  if (exported->Skipped > 0) {
    ctx.Out << fmt::format(", {} keys that name no z/x/y tile left out", exported->Skipped);
  }
  ctx.Out << "\n";
  return 0;
}

}  // namespace orlenta::tools
