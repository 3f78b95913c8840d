// The application object: one per process, alive from before the window
// opens until the process ends. It owns the log bus and the current tunnel
// configuration, starts and stops the background tasks, and fronts every
// operation the page can call.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "app/records.h"
#include "base/error.h"
#include "config/config.h"
#include "config/deploy_settings.h"
#include "logbus/bus.h"
#include "shell/shell.h"

namespace orlenta::app {

class App {
 public:
  // The deployment settings are read by the entry (deploy.yaml beside the
  // executable) and kept for the life of the process.
  static std::unique_ptr<App> NewApp(config::DeploySettings settings);

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's hooks, each called once on the window's thread. `ctx` stays
  // valid until shutdown returns.
  void startup(shell::Shell& ctx);
  void shutdown(shell::Shell& ctx);

  // Sends an event to the page; dropped while there is no window context.
  // Any thread.
  void emit(std::string_view event, const boost::json::value& payload);

  // The folder "data" beside the running executable (not created here).
  base::Result<std::filesystem::path> dataDir() const;

  // Bound operations (see bindings.h for their names and JSON forms).
  base::Status Start();
  base::Status Stop();
  base::Result<app::StatusInfo> Status();
  base::Result<app::TileInfo> TileInfo();
  std::vector<logbus::Entry> GetLogs() const;
  void OpenExternal(std::string_view address);
  base::Result<boost::json::value> OverlayInfo();
  base::Result<boost::json::value> ImportMapPackage();
  base::Status ClearOverlay();
  void OpenDataDir();
  base::Result<boost::json::value> RemoteMaps();
  base::Result<boost::json::value> CheckRemote(std::string_view base_url, std::string_view map);
  base::Result<boost::json::value> ApplyRemote(std::string_view base_url, std::string_view map,
                                               bool force);

  const std::shared_ptr<logbus::Bus>& logs() const { return logs_; }
  // The current configuration record (replaced whole, never modified).
  std::shared_ptr<const config::Config> cfg() const;
  const config::DeploySettings& settings() const { return settings_; }

 private:
  explicit App(config::DeploySettings settings);

  void loadConfig();
  void forwardLogs(logbus::Subscription subscription);

  const config::DeploySettings settings_;
  // Set by startup before any task that reads it starts; cleared when
  // shutdown has ended every task, so nothing outlives the window's shell.
  std::atomic<shell::Shell*> ctx_{nullptr};
  std::shared_ptr<logbus::Bus> logs_;

  mutable std::shared_mutex mu_;  // guards cfg_, assetsReady_
  std::shared_ptr<const config::Config> cfg_;
  bool assetsReady_ = false;

  std::thread forwarder_;  // started by startup, joined by shutdown
};

}  // namespace orlenta::app
