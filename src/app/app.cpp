#include "app/app.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/page_events.h"
#include "base/files.h"
#include "logbus/entry.h"
#include "tunnel/download.h"
#include "platform/files.h"

namespace orlenta::app {

std::unique_ptr<App> App::NewApp(config::DeploySettings settings, AppOptions options) {
  return std::unique_ptr<App>(new App(std::move(settings), std::move(options)));
}

App::App(config::DeploySettings settings, AppOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      logs_(logbus::New()),
      tiles_(tiles::NewService()),
      tunnel_(tunnel::NewManager(std::string(tunnel::kDefaultLocalAddr),
                                 tunnel::kDefaultReconnectDelay)),
      traffic_(std::make_shared<tiles::TrafficCounter>()),
      traffic_monitor_(traffic_) {
  config::Config initial;
  initial.Hostname = settings_.DefaultPublicHost;
  cfg_ = std::make_shared<const config::Config>(std::move(initial));
}

App::~App() {
  // Normally shutdown has done this; a process that never opened its window
  // still ends its tasks before what they use goes away.
  stopping_.Raise();
  if (loader_.joinable()) loader_.join();
  if (sampler_.joinable()) sampler_.join();
  awaitCompaction();
  logs_->Close();
  if (forwarder_.joinable()) forwarder_.join();
}

base::Status App::LockDataDir() {
  auto folder = dataDir();
  if (!folder) return base::Propagate(folder);
  auto made = base::CreateFolders(*folder);
  auto lock = made ? base::FolderLock::Acquire(*folder) : std::unexpected(made.error());
  if (!lock) {
    logs_->Error("{}", lock.error());
    return base::Propagate(lock);
  }
  data_lock_ = std::move(*lock);
  return base::Ok();
}

void App::startup(shell::Shell& ctx) {
  // 1. The window context, before any task that reads it starts.
  ctx_.store(&ctx);
  // 2.
  logs_->Info("=== Orlenta ===");
  reportUnknownKeys(settings_.UnknownKeys);
  // 3. Tunnel wiring.
  tunnel_->SetLogger(logs_);
  tunnel_->SetLocalAddr(options_.LocalAddr);
  tunnel_->SetBinaryPath(platform::Utf8Path(cloudflaredPath()));
  // 4.
  loadConfig();
  // 5. Read without the lock: this thread installed the record just now.
  tunnel_->SetToken(cfg_->ResolveToken(settings_.DefaultTunnelToken));
  // 6. Subscribed here rather than in the task, so that every entry written
  //    from now on reaches the page.
  forwarder_ = std::thread([this, subscription = logs_->Subscribe()]() mutable {
    forwardLogs(std::move(subscription));
  });
  // 7.
  bool incompatible = false;
  if (auto mounted = mountOverlay(&incompatible); !mounted) {
    logs_->Warn("加载地图资源更新层失败：{}", mounted.error());
    if (incompatible) replaceIncompatibleOverlay();
  }
  // 8-9.
  logs_->Info("正在加载地图数据...");
  loader_ = std::thread([this] { loadBase(); });
  sampler_ = std::thread([this] { sampleTraffic(); });
}

void App::shutdown(shell::Shell&) {
  // A cloudflared download still running is abandoned, so closing the
  // window is not held up by it.
  stopping_.Raise();
  if (loader_.joinable()) loader_.join();
  if (sampler_.joinable()) sampler_.join();
  awaitCompaction();
  // 1.
  (void)tunnel_->Stop();
  // 2.
  (void)tiles_->Close();
  // 3. Closing the bus ends the forwarder once it has sent what was queued.
  logs_->Close();
  if (forwarder_.joinable()) forwarder_.join();
  ctx_.store(nullptr);
}

void App::emit(std::string_view event, const boost::json::value& payload) {
  if (shell::Shell* ctx = ctx_.load()) ctx->Emit(event, payload);
}

void App::loadConfig() {
  auto loaded = config::Load(std::filesystem::path(".") / "config" / "tunnel.yaml");
  if (loaded.Err) logs_->Warn("读取配置失败：{}", *loaded.Err);
  reportUnknownKeys(loaded.UnknownKeys);
  auto record = std::make_shared<const config::Config>(std::move(loaded.Cfg));
  std::unique_lock lock(mu_);
  cfg_ = std::move(record);
}

void App::reportUnknownKeys(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    logs_->Warn("未知的设置项：{}", key);
    fmt::print(stderr, "未知的设置项：{}\n", key);
  }
}

void App::forwardLogs(logbus::Subscription subscription) {
  struct Unsubscriber {
    std::function<void()>& action;
    ~Unsubscriber() {
      if (action) action();
    }
  } unsubscribe{subscription.Unsubscribe};
  while (auto entry = subscription.Queue->Next()) {
    emit(kLogNewEvent, logbus::ToJson(*entry));
  }
}

std::shared_ptr<const config::Config> App::cfg() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Result<std::filesystem::path> App::dataDir() const {
  if (!options_.DataDir.empty()) return options_.DataDir;
  auto exe = base::ExecutablePath();
  if (!exe) return base::WrapError(exe, "获取程序路径失败");
  return exe->parent_path() / "data";
}

tiles::StoreKey App::dataKey() const {
  return tiles::StoreKey{settings_.DataKey, settings_.DataIV};
}

std::filesystem::path App::cloudflaredPath() const {
  if (!options_.CloudflaredPath.empty()) return options_.CloudflaredPath;
  return tunnel::DefaultCloudflaredPath(tunnel::AcquisitionPlatform().System);
}

std::vector<logbus::Entry> App::GetLogs() const { return logs_->History(); }

void App::OpenExternal(std::string_view address) {
  if (address.empty()) return;
  // The shell applies its own address check and logs what it refuses.
  if (shell::Shell* ctx = ctx_.load()) ctx->OpenURL(address);
}

}  // namespace orlenta::app
