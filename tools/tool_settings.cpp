/*
 * Gives the commands their settings, data key and opened stores. Opening a store finds the
 * settings file, loads it with the environment overrides and takes the key from it, afresh at each
 * open. Opening one to write first locks its folder, then recovers the store, then opens it. The
 * lower steps return their errors, while the functions that open stores report them and return an
 * empty result.
 */
#include "config/deploy_settings.h"
#include "base/files.h"
#include "store_tool.h"
#include "tiles/store_undo.h"

namespace orlenta::tools {

// The executable's path is looked up only when no file was named, so a failure there cannot affect
// a run with --settings.
base::Result<std::filesystem::path> ToolContext::settingsPath() const {
  if (!SettingsFile.empty()) return std::filesystem::path(SettingsFile);
  auto exe = base::ExecutablePath();
  if (!exe) return base::Propagate(exe);
  return config::DeploySettingsFile(exe->parent_path());
}

base::Result<config::DeploySettings> ToolContext::LoadSettings() const {
  auto file = settingsPath();
  if (!file) return base::Propagate(file);
  return config::LoadDeploySettings(*file, Env);
}

base::Result<tiles::StoreKey> ToolContext::LoadKey() const {
  auto settings = LoadSettings();
  if (!settings) return base::Propagate(settings);
  return KeyOf(*settings);
}

base::Result<tiles::StoreKey> ToolContext::KeyOf(const config::DeploySettings& settings) const {
  if (settings.DataKey.empty()) {
    // The path is wanted only for the message, so failing to find it falls back to the plain file
    // name.
    auto file = settingsPath();
    return base::Fail("no data key: set data_key and data_iv in " +
                      (file ? file->string() : "deploy.yaml") +
                      " or ORLENTA_DATA_KEY and ORLENTA_DATA_IV");
  }
  return tiles::StoreKey{settings.DataKey, settings.DataIV};
}

base::Result<base::FolderLock> ToolContext::LockFolderOf(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  // A bare name such as `tiles.db` has an empty parent, which means the current folder.
  const std::filesystem::path folder = parent.empty() ? std::filesystem::path(".") : parent;
  if (auto made = base::CreateFolders(folder); !made) return base::Propagate(made);
  return base::FolderLock::Acquire(folder);
}

std::optional<ToolContext::WritableStore> ToolContext::OpenStoreToWrite(const std::string& path) {
  auto lock = LockFolderOf(path);
  if (!lock) {
    Report(lock.error());
    return std::nullopt;
  }
  // The lock is this process's now, so the store cannot take it to put
  // right what a crashed write left: that is done here.
  if (auto recovered = tiles::RecoverStore(path); !recovered) {
    Report(base::Wrapf(recovered.error(), "恢复地图数据文件失败"));
    return std::nullopt;
  }
  auto store = OpenStoreOrReport(path);
  if (!store) return std::nullopt;
  // The lock travels with the store. Members are destroyed in reverse order, so this reference to
  // the store goes before the lock does.
  return WritableStore{std::move(*lock), std::move(store)};
}

// Returns 1 so that a command can report and return in one statement.
int ToolContext::Report(const base::Error& error) {
  Err << "orlenta-store: " << error.text() << "\n";
  return 1;
}

base::Status RequireStoreFile(const std::string& path) {
  std::error_code ec;
  // With `ec` given, exists returns false on an error instead of throwing, so a failed lookup is
  // reported as a missing store.
  if (!std::filesystem::exists(path, ec)) return base::Fail("no such store: " + path);
  return base::Ok();
}

std::shared_ptr<tiles::Store> ToolContext::OpenExistingStoreOrReport(const std::string& path) {
  // Must come before the open, which would accept a missing file as an empty store.
  if (auto present = RequireStoreFile(path); !present) {
    Report(present.error());
    return nullptr;
  }
  return OpenStoreOrReport(path);
}

std::shared_ptr<tiles::Store> ToolContext::OpenStoreOrReport(const std::string& path) {
  auto key = LoadKey();
  if (!key) {
    Report(key.error());
    return nullptr;
  }
  auto store = tiles::Store::OpenStore(path, *key);
  if (!store) {
    Report(store.error());
    return nullptr;
  }
  return std::move(*store);
}

}  // namespace orlenta::tools
