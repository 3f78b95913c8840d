#include "app/app.h"

#include <functional>
#include <mutex>
#include <utility>

#include "app/file_url.h"
#include "base/files.h"
#include "logbus/entry.h"

namespace orlenta::app {
namespace {

// Until the subsystem behind an operation is wired in, the page gets a
// clear answer instead of a silent one.
base::Error NotAvailable(std::string_view operation) {
  return base::Error(fmt::format("操作 {} 尚不可用", operation));
}

}  // namespace

std::unique_ptr<App> App::NewApp(config::DeploySettings settings) {
  return std::unique_ptr<App>(new App(std::move(settings)));
}

App::App(config::DeploySettings settings)
    : settings_(std::move(settings)), logs_(logbus::New()) {
  // Tile service: created here once the storage subsystem is wired in.
  // Tunnel manager ("localhost:8080", 3 s reconnect delay): likewise.
  config::Config initial;
  initial.Hostname = settings_.DefaultPublicHost;
  cfg_ = std::make_shared<const config::Config>(std::move(initial));
}

App::~App() {
  // Normally shutdown has done this; a process that never opened its window
  // still ends its forwarder.
  logs_->Close();
  if (forwarder_.joinable()) forwarder_.join();
}

void App::startup(shell::Shell& ctx) {
  // 1. The window context, before any task that reads it starts.
  ctx_.store(&ctx);
  // 2.
  logs_->Info("=== Orlenta ===");
  // 3. Tunnel wiring (logger, local address, default cloudflared path) goes here.
  // 4.
  loadConfig();
  // 5. Token hand-over to the tunnel manager goes here.
  // 6. Subscribed here rather than in the task, so that every entry written
  //    from now on reaches the page.
  forwarder_ = std::thread([this, subscription = logs_->Subscribe()]() mutable {
    forwardLogs(std::move(subscription));
  });
  // 7. mountOverlay goes here (its failure logged as "加载地图资源更新层失败：…").
  // 8-9. "正在加载地图数据..." and the base loading task go here.
}

void App::shutdown(shell::Shell&) {
  // 1. Stopping the tunnel manager goes here.
  // 2. Closing the tile service goes here.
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
  auto record = std::make_shared<const config::Config>(std::move(loaded.Cfg));
  std::unique_lock lock(mu_);
  cfg_ = std::move(record);
}

void App::forwardLogs(logbus::Subscription subscription) {
  struct Unsubscriber {
    std::function<void()>& action;
    ~Unsubscriber() {
      if (action) action();
    }
  } unsubscribe{subscription.Unsubscribe};
  while (auto entry = subscription.Queue->Next()) {
    emit("log:new", logbus::ToJson(*entry));
  }
}

std::shared_ptr<const config::Config> App::cfg() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

base::Result<std::filesystem::path> App::dataDir() const {
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(base::Wrapf(exe.error(), "获取程序路径失败"));
  return exe->parent_path() / "data";
}

base::Status App::Start() { return std::unexpected(NotAvailable("Start")); }

base::Status App::Stop() {
  // 1. Stopping the tunnel manager goes here.
  logs_->Info("Tunnel 已停止");
  // 2. emitStatus goes here, once the status can be computed.
  return base::Ok();
}

base::Result<app::StatusInfo> App::Status() { return std::unexpected(NotAvailable("Status")); }

base::Result<app::TileInfo> App::TileInfo() { return std::unexpected(NotAvailable("TileInfo")); }

std::vector<logbus::Entry> App::GetLogs() const { return logs_->History(); }

void App::OpenExternal(std::string_view address) {
  if (address.empty()) return;
  // The shell applies its own address check and logs what it refuses.
  if (shell::Shell* ctx = ctx_.load()) ctx->OpenURL(address);
}

base::Result<boost::json::value> App::OverlayInfo() {
  return std::unexpected(NotAvailable("OverlayInfo"));
}

base::Result<boost::json::value> App::ImportMapPackage() {
  return std::unexpected(NotAvailable("ImportMapPackage"));
}

base::Status App::ClearOverlay() { return std::unexpected(NotAvailable("ClearOverlay")); }

void App::OpenDataDir() {
  auto folder = dataDir();
  if (!folder) {
    logs_->Warn("获取数据目录失败：{}", folder.error());
    return;
  }
  if (shell::Shell* ctx = ctx_.load()) ctx->OpenFileURL(FileURL(*folder));
}

base::Result<boost::json::value> App::RemoteMaps() {
  return std::unexpected(NotAvailable("RemoteMaps"));
}

base::Result<boost::json::value> App::CheckRemote(std::string_view, std::string_view) {
  return std::unexpected(NotAvailable("CheckRemote"));
}

base::Result<boost::json::value> App::ApplyRemote(std::string_view, std::string_view, bool) {
  return std::unexpected(NotAvailable("ApplyRemote"));
}

}  // namespace orlenta::app
