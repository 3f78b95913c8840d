// Loading the base store in the background and the tile statistics.
#include <mutex>

#include "app/app.h"
#include "http/health.h"
#include "app/page_events.h"
#include "base/url.h"
#include "platform/files.h"
#include "tiles/tile_handler.h"
#include "tiles/traffic_counter.h"

namespace orlenta::app {

void App::loadBase() {
  if (auto loaded = loadAssets(); !loaded) {
    logs_->Error("加载瓦片失败：{}", loaded.error());
    return;
  }
  logs_->Success("瓦片加载完成，共 {} 个", tiles_->Stats().Total);
  emitStatus();
  emit(kTilesLoadedEvent, ToJson(TileInfo()));
  if (auto ready = ensureBinary(); !ready) {
    // Abandoned because the window is closing: nothing to tell anyone.
    if (ready.error().Is(base::ErrorKind::Cancelled) && stopping_.Raised()) return;
    logs_->Error("准备 cloudflared 失败：{}", ready.error());
    // Offline, the download cannot succeed; the operator can still bring it.
    logs_->Info("未能下载 cloudflared：可将 cloudflared {} 的官方发布文件放到 {}，程序会直接使用它",
                options_.CloudflaredVersion, platform::Utf8Path(cloudflaredPath()));
  }
}

base::Status App::loadAssets() {
  std::filesystem::path path = options_.BaseStore;
  if (path.empty()) {
    auto folder = dataDir();
    if (!folder) return base::Propagate(folder);
    path = *folder / "maps.dat";
  }
  // A missing base store would open as an empty one; it has to be there.
  if (!platform::InfoOf(path)) {
    return base::Failf("缺少地图数据文件：{}；请确认分发包完整，或从地图资源包导入",
                       platform::Utf8Path(path));
  }
  if (auto loaded = tiles_->LoadBase(path, dataKey()); !loaded) {
    return base::WrapError(loaded, "加载地图数据文件失败");
  }
  if (auto base = tiles_->Base()) {
    base->OnUnreadable([logs = logs_](const std::string& message) { logs->Error("{}", message); });
  }
  {
    std::unique_lock lock(mu_);
    assetsReady_ = true;
  }
  // TileJSON names the tunnel's address, whoever asks: a host that is not
  // usable in an address leaves it to the request's.
  const tiles::TileFields fields{.CacheControl = settings_.TileCacheControl,
                                 .VersionedCacheControl = settings_.TileVersionedCacheControl,
                                 .CorsOrigin = settings_.TileCorsOrigin,
                                 .PublicURL = base::PublicBaseURL(publicURL(*cfg())).value_or("")};
  tunnel_->SetTileHandler(tileHandler(fields), tiles::CountingObserver(traffic_),
                          tiles::RedirectFields(fields));
  return base::Ok();
}

base::HttpHandler App::tileHandler(const tiles::TileFields& fields) const {
  return http::WithHealth(
      tiles::TileHandler(tiles_, fields, std::make_shared<tiles::MapVersions>(tiles_)),
      [this] { return assetsReady(); });
}

bool App::assetsReady() const {
  std::shared_lock lock(mu_);
  return assetsReady_;
}

app::TileInfo App::TileInfo() const {
  tiles::Stats stats = tiles_->Stats();
  app::TileInfo info{stats.Total, stats.Size, std::move(stats.Maps), false};
  std::shared_lock lock(mu_);
  info.Loaded = assetsReady_;
  return info;
}

}  // namespace orlenta::app
