#include "config/deploy_settings.h"
#include "base/files.h"
#include "store_tool.h"

namespace orlenta::tools {

base::Result<tiles::StoreKey> ToolContext::LoadKey() const {
  std::filesystem::path file = settings_file;
  if (file.empty()) {
    auto exe = base::ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    file = exe->parent_path() / "deploy.yaml";
  }
  auto settings = config::LoadDeploySettings(file, env);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (settings->DataKey.empty()) {
    return base::Fail("no data key: set data_key and data_iv in " + file.string() +
                      " or ORLENTA_DATA_KEY and ORLENTA_DATA_IV");
  }
  return tiles::StoreKey{settings->DataKey, settings->DataIV};
}

}  // namespace orlenta::tools
