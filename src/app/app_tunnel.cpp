// Tunnel control: cloudflared on hand, start, stop and the status record.
#include <mutex>

#include "app/app.h"
#include "app/page_events.h"
#include "tunnel/download.h"
#include "platform/files.h"

namespace orlenta::app {

base::Status App::ensureBinary() {
  const std::filesystem::path path = cloudflaredPath();
  if (tunnel::FileExists(path)) {
    logs_->Info("已找到本地 cloudflared：{}", platform::Utf8Path(path));
    tunnel_->SetBinaryPath(platform::Utf8Path(path));
    return base::Ok();
  }
  logs_->Info("未找到 cloudflared，开始下载...");
  const tunnel::Platform platform = tunnel::AcquisitionPlatform();
  tunnel::AcquireOptions options;
  options.Sources = tunnel::ReleaseSourcesFrom(settings_);
  options.Stop = &stopping_;
  auto installed =
      tunnel::EnsureCloudflared(path, platform.System, platform.Arch, options_.CloudflaredVersion,
                                options, [this](const tunnel::DownloadProgress& progress) {
                                  emit(kDownloadProgressEvent, ToJson(progress));
                                });
  if (!installed) return installed;
  tunnel_->SetBinaryPath(platform::Utf8Path(path));
  logs_->Success("cloudflared 下载完成：{}", platform::Utf8Path(path));
  return base::Ok();
}

base::Status App::Start() {
  {
    std::shared_lock lock(mu_);
    if (!assetsReady_) return base::Fail("瓦片尚未加载完成");
  }
  if (auto started = tunnel_->Start(); !started) {
    logs_->Error("启动 Tunnel 失败：{}", started.error());
    if (!tunnel_->HasCredentials()) {
      logs_->Info(
          "Tunnel Token 在工作目录的 config/tunnel.yaml（token）中设置，或在程序旁 deploy.yaml 的 "
          "default_tunnel_token 中设置");
    }
    return started;
  }
  logs_->Success("Tunnel 已启动");
  emitStatus();
  return base::Ok();
}

base::Status App::Stop() {
  (void)tunnel_->Stop();
  logs_->Info("Tunnel 已停止");
  emitStatus();
  return base::Ok();
}

app::StatusInfo App::Status() const {
  const tunnel::Status status = tunnel_->Status();
  const std::shared_ptr<const config::Config> cfg = this->cfg();
  return app::StatusInfo{status.Running,
                         status.Connecting,
                         status.LocalAddr,
                         publicURL(*cfg),
                         cfg->ViewerURL(settings_.DefaultViewerURL),
                         status.Message};
}

std::string App::publicURL(const config::Config& cfg) const {
  std::string url = cfg.PublicURL();
  return url.empty() ? "https://" + settings_.DefaultPublicHost : url;
}

void App::emitStatus() { emit(kStatusChangeEvent, ToJson(Status())); }

}  // namespace orlenta::app
