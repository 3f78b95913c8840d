#include "config/deploy_settings.h"
#include "base/files.h"
#include "store_tool.h"

namespace orlenta::tools {

base::Result<tiles::StoreKey> ToolContext::LoadKey() const {
  std::filesystem::path file = settings_file;
  if (file.empty()) {
    auto exe = base::ExecutablePath();
    if (!exe) return base::Propagate(exe);
    file = exe->parent_path() / "deploy.yaml";
  }
  auto settings = config::LoadDeploySettings(file, env);
  if (!settings) return base::Propagate(settings);
  if (settings->DataKey.empty()) {
    return base::Fail("no data key: set data_key and data_iv in " + file.string() +
                      " or ORLENTA_DATA_KEY and ORLENTA_DATA_IV");
  }
  return tiles::StoreKey{settings->DataKey, settings->DataIV};
}

int ToolContext::Report(const base::Error& error) {
  err << "orlenta-store: " << error.text() << "\n";
  return 1;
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
