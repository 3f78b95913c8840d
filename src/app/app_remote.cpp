// Remote updates: the maps offered, the update check and the download, each
// with its own updater.
#include <boost/json/object.hpp>

#include "app/app.h"
#include "app/page_events.h"
#include "remote/last_address.h"
#include "remote/remote_url.h"

namespace orlenta::app {

base::Result<std::unique_ptr<tiles::RemoteUpdater>> App::remoteUpdater() const {
  auto base = tiles_->Base();
  if (!base) return base::Fail("基础地图数据尚未加载");
  auto folder = dataDir();
  if (!folder) return base::Propagate(folder);
  auto updater =
      tiles::NewRemoteUpdater(std::move(base), tiles_->Overlay(), *folder / "remote-state.json");
  // Closing the window ends a check or download at its next request.
  if (updater) (*updater)->SetStop(&stopping_);
  return updater;
}

// The form shows it again after a restart; a failure to keep it costs only that.
void App::rememberAddress(std::string_view base_url) const {
  auto folder = dataDir();
  if (!folder) return;
  if (auto saved = tiles::SaveLastRemoteAddress(*folder / tiles::kLastAddressFile, base_url);
      !saved) {
    logs_->Warn("保存远端地址失败：{}", saved.error());
  }
}

std::string App::LastRemoteAddress() const {
  auto folder = dataDir();
  return folder ? tiles::LoadLastRemoteAddress(*folder / tiles::kLastAddressFile) : std::string();
}

std::vector<RemoteMapInfo> App::RemoteMaps() const {
  std::vector<RemoteMapInfo> maps;
  if (!tiles_->Base()) return maps;
  // The base never changes once loaded, and the service counted its maps
  // then, ordered by name (ascending byte order): no walk over its keys.
  for (const auto& [name, tiles] : tiles_->Stats().Maps) maps.push_back(RemoteMapInfo{name, tiles});
  return maps;
}

base::Result<tiles::RemoteCheckResult> App::CheckRemote(std::string_view base_url,
                                                        std::string_view map) {
  auto updater = remoteUpdater();
  if (!updater) return base::Propagate(updater);
  if (tiles::validateRemoteURL(base_url)) rememberAddress(base_url);
  auto checked =
      (*updater)->Check(base_url, map, false, [this](std::int64_t done, std::int64_t total) {
        emit(kRemoteProgressEvent, boost::json::object{{"done", done}, {"total", total}});
      });
  if (!checked.Ok()) {
    logs_->Error("检查远端更新失败：{}", *checked.Err);
    return std::unexpected(*checked.Err);
  }
  const tiles::RemoteCheckResult& result = checked.Value;
  if (result.FirstRun) logs_->Info("首次检查该地图，已按文件大小比对（后续将使用 ETag 精确比对）");
  logs_->Info("检查完成：可更新 {} 张 / 未变化 {} 张 / 远端缺失 {} 张 / 失败 {} 张",
              result.Updatable, result.Unchanged, result.NotFound, result.Failed);
  return std::move(checked.Value);
}

base::Result<tiles::ImportResult> App::ApplyRemote(std::string_view base_url, std::string_view map,
                                                   bool force) {
  auto updater = remoteUpdater();
  if (!updater) return base::Propagate(updater);
  auto applied = (*updater)->Apply(
      base_url, map, force, [this](std::int64_t done, std::int64_t total, std::int64_t bytes) {
        emit(kRemoteProgressEvent,
             boost::json::object{{"done", done}, {"total", total}, {"bytes", bytes}});
      });
  if (!applied.Ok()) {
    logs_->Error("下载远端更新失败：{}", *applied.Err);
    return std::unexpected(*applied.Err);
  }
  logs_->Success("远端更新完成：下载 {} 张，失败 {} 张", applied.Value.Imported,
                 applied.Value.Failed);
  EmitTilesChanged();
  compactOverlayLater();
  return std::move(applied.Value);
}

}  // namespace orlenta::app
