// orlenta-store: prepare and inspect tile stores from the command line.
//
//   orlenta-store [--settings FILE] <command> [arguments]
//
// Each command is one function in its own file (cmd_<name>.cpp), listed in
// the table of store_tool.cpp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "config/deploy_settings.h"
#include "tiles/importer.h"
#include "tiles/store.h"

namespace orlenta::tools {

struct ToolContext {
  std::ostream& Out;                       // results (binary for `get`)
  std::ostream& Err;                       // progress, diagnostics
  std::map<std::string, std::string> Env;  // ORLENTA_* overrides
  std::string SettingsFile;                // --settings; empty: deploy.yaml beside the executable

  // The deployment settings: SettingsFile, or deploy.yaml beside the
  // executable, with the Env overrides.
  base::Result<config::DeploySettings> LoadSettings() const;
  // The data key and counter block from the deployment settings.
  base::Result<tiles::StoreKey> LoadKey() const;
  // The same from settings already loaded; an error when they hold no key.
  base::Result<tiles::StoreKey> KeyOf(const config::DeploySettings& settings) const;

  // Opens the store at `path` with the configured key (a missing file is an
  // empty store); on failure the reason is written to `Err` and the result
  // is null.
  std::shared_ptr<tiles::Store> OpenStoreOrReport(const std::string& path);
  // The same for a store that must be there: a missing file is a failure.
  std::shared_ptr<tiles::Store> OpenExistingStoreOrReport(const std::string& path);

  // The lock of the folder that holds `file` (made first when missing), the
  // same lock the window holds on its data folder: one writer per folder.
  static base::Result<base::FolderLock> LockFolderOf(const std::filesystem::path& file);

  // A store opened to be written: the lock of its folder taken (made first
  // when missing) and what a crashed write left there put right. On failure
  // the reason is written to `Err` and the result is empty.
  struct WritableStore {
    base::FolderLock Lock;
    std::shared_ptr<tiles::Store> Store;
  };
  std::optional<WritableStore> OpenStoreToWrite(const std::string& path);

  // Writes "orlenta-store: <text>" to `Err`; returns the failure exit status.
  int Report(const base::Error& error);

 private:
  base::Result<std::filesystem::path> settingsPath() const;
};

// A store would open as an empty one where its file is missing; a command
// that reads one named on its command line fails instead.
base::Status RequireStoreFile(const std::string& path);

// How `pack` and `import` read a tile source: --map NAME for the map of an
// MBTiles or PMTiles file, --convert (with --quality N, 0-100, default 90)
// for PNG and JPEG tiles.
struct SourceOptions {
  std::string Map;
  bool Convert = false;
  int Quality = 90;
  bool QualityGiven = false;

  // Takes args[i] (and its value, moving i on) when it is one of these
  // options and returns true; a bad or missing value sets `error`.
  bool Parse(std::span<const std::string> args, std::size_t& i, std::string& error);
  // What is wrong with the options together; empty when nothing is.
  std::string Check() const;
  // Conversion through libwebp with --convert; else PNG and JPEG tiles fail
  // with a reason that names --convert.
  tiles::RasterTiles Raster() const;
};

// Exit status: 0 success, 1 failure, 2 wrong usage.
using CommandFn = int (*)(ToolContext& ctx, std::span<const std::string> args);

int CmdPack(ToolContext& ctx, std::span<const std::string> args);
int CmdImport(ToolContext& ctx, std::span<const std::string> args);
int CmdExport(ToolContext& ctx, std::span<const std::string> args);
int CmdCompact(ToolContext& ctx, std::span<const std::string> args);
int CmdList(ToolContext& ctx, std::span<const std::string> args);
int CmdGet(ToolContext& ctx, std::span<const std::string> args);
int CmdCheck(ToolContext& ctx, std::span<const std::string> args);
int CmdServe(ToolContext& ctx, std::span<const std::string> args);

// Runs one command line (without the program name).
int RunStoreTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 std::map<std::string, std::string> env);

}  // namespace orlenta::tools
