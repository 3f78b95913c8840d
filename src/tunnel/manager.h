// The tunnel manager publishes the local tile server: it runs the local
// HTTP server and a supervised `cloudflared` child ("tunnel run") that
// connects it to Cloudflare's edge, and restarts the child with a growing
// delay when it exits without being asked to. "Running" only ever means
// that the child was started and has not been seen to exit; the manager
// does not read cloudflared's output to judge the tunnel's health.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http_reply.h"
#include "base/logger.h"
#include "base/stop_signal.h"
#include "platform/child_process.h"

namespace orlenta::config {
struct DeploySettings;
}  // namespace orlenta::config

namespace orlenta::http {
class LocalServer;
}  // namespace orlenta::http

namespace orlenta::tunnel {

class logWriter;
struct DownloadProgress;

inline constexpr std::string_view kDefaultLocalAddr = "localhost:8080";
inline constexpr std::chrono::milliseconds kDefaultReconnectDelay = std::chrono::seconds(3);
// The longest wait of a reconnect sequence.
inline constexpr std::chrono::milliseconds kMaxReconnectDelay = std::chrono::seconds(60);

// What the page is told about the tunnel.
struct Status {
  bool Running = false;
  bool Connecting = false;
  std::string LocalAddr;
  std::string Message;
};

class Manager {
 public:
  Manager(std::string localAddr, std::chrono::milliseconds reconnectDelay);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Stops the tunnel and waits for every task of the manager to end.
  ~Manager();

  // Messages and child output go to `logs`; without one they are dropped.
  void SetLogger(std::shared_ptr<base::Logger> logs);
  // Same, for a logger the caller keeps alive for the manager's lifetime.
  void SetLogger(base::Logger* logs);
  void SetBinaryPath(std::string path);
  void SetToken(std::string token);
  void SetCredentials(std::string tunnelID, std::string credsFile);
  void SetLocalAddr(std::string addr);
  // Serves every request of the local server started after this call;
  // `observer`, when given, is told of every answer as it ended, and
  // `redirect_fields` go with the server's own redirects.
  void SetTileHandler(base::HttpHandler handler, base::AnswerObserver observer = {},
                      std::string redirect_fields = {});

  std::string BinaryPath() const;
  tunnel::Status Status() const;
  // Whether Start has a token or a tunnel with its credentials file to run
  // with; without either it fails with "未配置 Token 或证书".
  bool HasCredentials() const;

  // Starts the local server (when a tile handler is installed) and the
  // child. Fails with "Tunnel 已在运行中", "未配置 Token 或证书",
  // "未指定 cloudflared 路径", "本地服务监听 %s 失败：…" or
  // "启动 cloudflared 失败：…".
  base::Status Start();
  // Kills the child without waiting for it, ends any reconnect sequence and
  // shuts the local server down gracefully. Never fails.
  base::Status Stop();

  // Makes sure the cloudflared executable exists, downloading it if needed
  // from the release places of `settings` (defined with the acquisition
  // code). The settings are those read at start: by now the ORLENTA_*
  // variables that gave some of them are gone from the environment.
  base::Status EnsureBinary(const config::DeploySettings& settings,
                            const std::function<void(const DownloadProgress&)>& progress);

  // The port the local server is bound to, 0 while none runs.
  std::uint16_t LocalServerPort() const;

  // How a reconnect sequence waits before each restart: until `delay` has
  // passed or `stop` is raised; true when raised. Tests put their own here
  // to see every delay of a sequence without living through it.
  using ReconnectWait =
      std::function<bool(const base::StopSignal& stop, std::chrono::milliseconds delay)>;
  void SetReconnectWait(ReconnectWait wait);

 private:
  friend class logWriter;
  using StopSignalPtr = std::shared_ptr<base::StopSignal>;

  base::Status start(const StopSignalPtr& stop);
  base::Result<std::vector<std::string>> buildArgs() const;  // mu_ held
  bool hasCredentials() const;                               // mu_ held
  base::Status startLocalServer();                           // mu_ held for writing
  void stopLocalServer();
  void waitProcess(std::shared_ptr<platform::ChildProcess> child);
  void reconnect();
  void setConnecting(bool connecting);
  std::chrono::milliseconds currentReconnectDelay() const;
  std::shared_ptr<base::Logger> logger() const;

  template <class... Args>
  void logInfo(fmt::format_string<Args...> f, Args&&... args) {
    if (auto logs = logger()) logs->Info(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void logWarn(fmt::format_string<Args...> f, Args&&... args) {
    if (auto logs = logger()) logs->Warn(f, std::forward<Args>(args)...);
  }
  void logRaw(std::string_view level, std::string text);

  static bool isClosed(const StopSignalPtr& stop);

  // Reads one output pipe of the child until it ends (or the manager is
  // destroyed), handing each chunk to `sink`.
  void readOutput(int fd, logWriter sink);
  // Runs `task` on a thread that the destructor joins.
  void startTask(std::function<void()> task);

  mutable std::shared_mutex mu_;  // guards every field from binaryPath_ to reconnect_wait_
  std::string binaryPath_;
  std::string token_;
  std::string tunnelID_;
  std::string credsFile_;
  std::string localAddr_;
  base::HttpHandler tileHandler_;
  base::AnswerObserver tileObserver_;
  std::string redirectFields_;
  std::shared_ptr<platform::ChildProcess> cmd_;
  std::unique_ptr<http::LocalServer> server_;
  bool running_ = false;
  bool wantRun_ = false;
  bool connecting_ = false;
  StopSignalPtr stopCh_;
  std::chrono::milliseconds reconnectDelay_;
  std::shared_ptr<base::Logger> logs_;
  ReconnectWait reconnect_wait_ = [](const base::StopSignal& stop,
                                     std::chrono::milliseconds delay) {
    return stop.WaitFor(delay);
  };

  struct Task {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex tasks_mu_;  // guards tasks_
  std::list<Task> tasks_;
  // Raised when the manager is destroyed, so output readers stop even if
  // something still holds the child's pipes open.
  platform::PipeWake closing_;
};

std::unique_ptr<Manager> NewManager(
    std::string localAddr = std::string(kDefaultLocalAddr),
    std::chrono::milliseconds reconnectDelay = kDefaultReconnectDelay);

}  // namespace orlenta::tunnel
