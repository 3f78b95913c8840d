// The application object: one per process, alive from before the window
// opens until the process ends. It owns the log bus and the current tunnel
// configuration, starts and stops the background tasks, and fronts every
// operation the page can call.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "app/records.h"
#include "app/traffic_monitor.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http_reply.h"
#include "base/stop_signal.h"
#include "config/config.h"
#include "config/deploy_settings.h"
#include "logbus/bus.h"
#include "remote/remote.h"
#include "shell/shell.h"
#include "tiles/import_result.h"
#include "tiles/service.h"
#include "tiles/traffic_counter.h"
#include "tunnel/download.h"
#include "tunnel/manager.h"

namespace orlenta::tiles {
struct TileFields;  // tiles/tile_handler.h
}  // namespace orlenta::tiles

namespace orlenta::app {

// Where the application finds its files and serves its tiles. The defaults
// are those of a distribution; tests point them at scratch folders.
struct AppOptions {
  // Empty: the folder "data" beside the running executable.
  std::filesystem::path DataDir;
  // Empty: bin/<system>/cloudflared beside the running executable.
  std::filesystem::path CloudflaredPath;
  std::string LocalAddr{tunnel::kDefaultLocalAddr};
  // The cloudflared release fetched when it is missing.
  std::string CloudflaredVersion{tunnel::kCloudflaredVersion};
  // Empty: maps.dat in the data folder.
  std::filesystem::path BaseStore;
};

class App {
 public:
  // The deployment settings are read by the entry (deploy.yaml beside the
  // executable) and kept for the life of the process.
  static std::unique_ptr<App> NewApp(config::DeploySettings settings, AppOptions options = {});

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Takes the data folder's lock for the life of the application, so that a
  // second program started from the same distribution refuses to run rather
  // than overwrite this one's stores and records. The entry calls it before
  // the window opens; a refusal is logged and returned ("另一个 Orlenta 已在
  // 运行：<data folder>"), and nothing else has been touched.
  base::Status LockDataDir();

  // The shell's hooks, each called once on the window's thread. `ctx` stays
  // valid until shutdown returns.
  void startup(shell::Shell& ctx);
  void shutdown(shell::Shell& ctx);

  // Sends an event to the page; dropped while there is no window context.
  // Any thread.
  void emit(std::string_view event, const boost::json::value& payload);

  // The folder "data" beside the running executable (not created here), or
  // the folder the options named.
  base::Result<std::filesystem::path> dataDir() const;

  // Bound operations (see bindings.h for their names and JSON forms).
  base::Status Start();
  base::Status Stop();
  app::StatusInfo Status() const;
  app::TileInfo TileInfo() const;
  std::vector<logbus::Entry> GetLogs() const;
  void OpenExternal(std::string_view address);
  tiles::OverlayInfo OverlayInfo() const;
  base::Result<tiles::ImportResult> ImportMapPackage();
  base::Status ClearOverlay();
  void OpenDataDir();
  std::vector<RemoteMapInfo> RemoteMaps() const;
  // The address of the last check, from an earlier run too; "" for none.
  std::string LastRemoteAddress() const;
  base::Result<tiles::RemoteCheckResult> CheckRemote(std::string_view base_url,
                                                     std::string_view map);
  base::Result<tiles::ImportResult> ApplyRemote(std::string_view base_url, std::string_view map,
                                                bool force);
  // Starts or renews the page's watch of the endpoint's traffic (see
  // TrafficMonitor) and answers the last five minutes.
  boost::json::value WatchTraffic();
  // The maps of both stores with their summaries, by name.
  std::vector<PreviewMapInfo> PreviewMaps() const;
  // The overlay's tiles of `map` at zoom level `zoom` (0-30); at most
  // kMaxOutlineTiles of them.
  base::Result<OverlayTileList> OverlayTiles(std::string_view map, std::int64_t zoom) const;
  static constexpr std::size_t kMaxOutlineTiles = 20000;

  // What the shell serves its page under its tile route: the tile service,
  // overlay first, uncounted (the figures are the endpoint's).
  base::HttpHandler PageTileHandler() const;

  // Sends the tunnel's status to the page as status:change.
  void emitStatus();
  // Tells the page the overlay changed (an import, a clear, a remote
  // update), as tiles:changed with the overlay's figures.
  void EmitTilesChanged();

  const std::shared_ptr<logbus::Bus>& logs() const { return logs_; }
  // The current configuration record (replaced whole, never modified).
  std::shared_ptr<const config::Config> cfg() const;
  // Where the tunnel publishes the tile server under `cfg`: "https://" and
  // its host, or else the distribution's default host.
  std::string publicURL(const config::Config& cfg) const;
  const config::DeploySettings& settings() const { return settings_; }
  const tiles::Service& service() const { return *tiles_; }
  const tunnel::Manager& manager() const { return *tunnel_; }
  const TrafficMonitor& trafficMonitor() const { return traffic_monitor_; }

 private:
  App(config::DeploySettings settings, AppOptions options);

  void loadConfig();
  // "未知的设置项：<key>" for each, in the log and on standard error: a
  // misspelt setting would otherwise be ignored without a word.
  void reportUnknownKeys(const std::vector<std::string>& keys);
  void forwardLogs(logbus::Subscription subscription);
  // The base loading task: loads the base store, tells the page, then makes
  // sure cloudflared is present.
  void loadBase();
  base::Status loadAssets();
  // What the local server answers with: the tile service's route (tiles,
  // TileJSON) behind the health answer, with `fields` on every answer.
  base::HttpHandler tileHandler(const tiles::TileFields& fields) const;
  // Keeps the address of a check for the next start.
  void rememberAddress(std::string_view base_url) const;
  // assetsReady_, under mu_; for the health answer.
  bool assetsReady() const;
  base::Status ensureBinary();
  // The sampling task: once a second until shutdown, sends traffic:sample
  // while the page watches.
  void sampleTraffic();
  // Fails like mountOverlay; `incompatible` is set when the file at the
  // overlay path is not of the store format (and only then).
  base::Status mountOverlay(bool* incompatible = nullptr);
  // Moves an unreadable overlay file aside and mounts an empty overlay at
  // its path, so that the next import or clear writes a fresh file.
  void replaceIncompatibleOverlay();
  // After a write has its result: starts the compaction task, or has the
  // running one look again, so that the write's caller never waits for a
  // copy.
  void compactOverlayLater();
  // The compaction task: when most of the overlay's file is bytes no tile
  // refers to any longer (store.h: WorthCompacting), compacts it at
  // background priority, logs what that reclaimed and tells the page; looks
  // again while writes asked for it meanwhile.
  void compactOverlay();
  // Waits for the compaction task to end, if it runs; with stopping_ raised
  // first, no new one starts.
  void awaitCompaction();
  base::Result<std::unique_ptr<tiles::RemoteUpdater>> remoteUpdater() const;
  tiles::StoreKey dataKey() const;
  std::filesystem::path cloudflaredPath() const;

  const config::DeploySettings settings_;
  const AppOptions options_;
  std::optional<base::FolderLock> data_lock_;  // set once by LockDataDir, before the window opens
  // Set by startup before any task that reads it starts; cleared when
  // shutdown has ended every task, so nothing outlives the window's shell.
  std::atomic<shell::Shell*> ctx_{nullptr};
  std::shared_ptr<logbus::Bus> logs_;

  mutable std::shared_mutex mu_;  // guards cfg_, assetsReady_
  std::shared_ptr<const config::Config> cfg_;
  bool assetsReady_ = false;

  // Created once, never replaced; each serialises its own state. The tile
  // handler held by the manager shares the service.
  std::shared_ptr<tiles::Service> tiles_;
  std::unique_ptr<tunnel::Manager> tunnel_;
  std::shared_ptr<tiles::TrafficCounter> traffic_;  // counts every reply of the endpoint
  TrafficMonitor traffic_monitor_;

  // Raised by shutdown: abandons a cloudflared download of the loader, a
  // running import and a remote check or download.
  base::StopSignal stopping_;
  std::thread forwarder_;  // started by startup, joined by shutdown
  std::thread loader_;     // likewise
  std::thread sampler_;    // likewise

  // The compaction task runs one at a time: started by compactOverlayLater
  // on a bound call's thread, joined by shutdown. compaction_mu_ guards the
  // three; it is never held while a compaction runs.
  std::mutex compaction_mu_;
  std::thread compactor_;
  bool compacting_ = false;        // the task runs and has not yet looked for more
  bool compaction_again_ = false;  // a write ended meanwhile: the task looks once more
};

}  // namespace orlenta::app
