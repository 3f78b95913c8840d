#include "tunnel/manager.h"

#include <algorithm>

#include "http/local_server.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "tunnel/log_writer.h"

namespace orlenta::tunnel {
namespace {

constexpr std::string_view kTokenVariable = "TUNNEL_TOKEN";

// The parent's environment with the token appended last. An inherited
// TUNNEL_TOKEN is left out: lookups take the first match, so it would
// otherwise win over ours.
std::vector<std::string> environmentWithToken(const std::string& token) {
  std::vector<std::string> env;
  for (const auto& [name, value] : platform::EnvironmentEntries()) {
    if (name == kTokenVariable) continue;
    env.push_back(name + "=" + value);
  }
  env.push_back(std::string(kTokenVariable) + "=" + token);
  return env;
}

// How the child ended, as the reconnect message words it.
std::string describeEnd(const platform::SysResult<platform::ChildExit>& end) {
  if (!end) return base::Error::FromErrno("wait", end.error()).text();
  return end->Succeeded() ? std::string("<nil>") : platform::DescribeExit(*end);
}

}  // namespace

Manager::Manager(std::string localAddr, std::chrono::milliseconds reconnectDelay)
    : localAddr_(std::move(localAddr)), reconnectDelay_(reconnectDelay) {}

Manager::~Manager() {
  Stop();
  closing_.Raise();
  // A task may start another while it ends (a reconnect that was already
  // past its checks), so collect until none is left.
  while (true) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    for (Task& task : tasks) task.Thread.join();
  }
}

std::unique_ptr<Manager> NewManager(std::string localAddr,
                                    std::chrono::milliseconds reconnectDelay) {
  return std::make_unique<Manager>(std::move(localAddr), reconnectDelay);
}

void Manager::SetLogger(std::shared_ptr<base::Logger> logs) {
  std::unique_lock lock(mu_);
  logs_ = std::move(logs);
}

void Manager::SetLogger(base::Logger* logs) {
  // Shares no ownership: the caller keeps the logger alive.
  SetLogger(std::shared_ptr<base::Logger>(std::shared_ptr<void>(), logs));
}

void Manager::SetBinaryPath(std::string path) {
  std::unique_lock lock(mu_);
  binaryPath_ = std::move(path);
}

void Manager::SetToken(std::string token) {
  std::unique_lock lock(mu_);
  token_ = std::move(token);
}

void Manager::SetCredentials(std::string tunnelID, std::string credsFile) {
  std::unique_lock lock(mu_);
  tunnelID_ = std::move(tunnelID);
  credsFile_ = std::move(credsFile);
}

void Manager::SetLocalAddr(std::string addr) {
  std::unique_lock lock(mu_);
  localAddr_ = std::move(addr);
}

void Manager::SetTileHandler(base::HttpHandler handler, base::AnswerObserver observer,
                             std::string redirect_fields) {
  std::unique_lock lock(mu_);
  tileHandler_ = std::move(handler);
  tileObserver_ = std::move(observer);
  redirectFields_ = std::move(redirect_fields);
}

std::string Manager::BinaryPath() const {
  std::shared_lock lock(mu_);
  return binaryPath_;
}

tunnel::Status Manager::Status() const {
  std::shared_lock lock(mu_);
  tunnel::Status status;
  status.Running = running_;
  status.Connecting = connecting_;
  status.LocalAddr = localAddr_;
  if (running_) {
    status.Message = "Tunnel 运行中";
  } else if (connecting_) {
    status.Message = "Tunnel 正在重连...";
  } else {
    status.Message = "Tunnel 未启动";
  }
  return status;
}

std::uint16_t Manager::LocalServerPort() const {
  std::shared_lock lock(mu_);
  return server_ ? server_->Port() : 0;
}

base::Status Manager::Start() {
  {
    std::unique_lock lock(mu_);
    if (running_) return base::Fail("Tunnel 已在运行中");
    wantRun_ = true;
  }
  return start(nullptr);
}

base::Status Manager::Stop() {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::unique_lock lock(mu_);
    StopSignalPtr stop = std::move(stopCh_);
    child = std::move(cmd_);
    wantRun_ = false;
    connecting_ = false;
    running_ = false;
    stopCh_.reset();
    cmd_.reset();
    // Raised under the lock, so a reconnect sequence either sees it before
    // restarting or finds its signal stale inside `start`.
    if (stop) stop->Raise();
  }
  if (child) child->Kill();
  stopLocalServer();
  return base::Ok();
}

base::Status Manager::start(const StopSignalPtr& stop) {
  std::shared_ptr<platform::ChildProcess> child;
  {
    std::unique_lock lock(mu_);
    if (running_) return base::Fail("Tunnel 已在运行中");
    if (stop && (stop != stopCh_ || stop->Raised())) {
      return base::Fail("启动已取消", base::ErrorKind::Cancelled);
    }
    auto args = buildArgs();
    if (!args) return base::Propagate(args);
    if (binaryPath_.empty()) return base::Fail("未指定 cloudflared 路径");
    if (!stopCh_) stopCh_ = std::make_shared<base::StopSignal>();
    if (auto served = startLocalServer(); !served) return served;

    platform::ChildSpec launch;
    launch.Program = binaryPath_;
    launch.Args = std::move(*args);
    // The token travels in the environment only, never on the command
    // line, where any user of the machine could read it.
    if (!token_.empty()) launch.Env = environmentWithToken(token_);
    auto spawned = platform::ChildProcess::Spawn(launch);
    if (!spawned) {
      return base::WrapError(base::Error::FromErrno("fork/exec " + launch.Program, spawned.error()),
                             "启动 cloudflared 失败");
    }
    child = std::move(*spawned);
    cmd_ = child;
    running_ = true;
    connecting_ = false;
  }
  int out = child->TakeStdout();
  int err = child->TakeStderr();
  startTask([this, out] { readOutput(out, logWriter(*this, "out")); });
  startTask([this, err] { readOutput(err, logWriter(*this, "err")); });
  startTask([this, child] { waitProcess(child); });
  return base::Ok();
}

bool Manager::HasCredentials() const {
  std::shared_lock lock(mu_);
  return hasCredentials();
}

bool Manager::hasCredentials() const {
  return !token_.empty() || (!tunnelID_.empty() && !credsFile_.empty());
}

base::Result<std::vector<std::string>> Manager::buildArgs() const {
  if (!token_.empty()) {
    return std::vector<std::string>{"tunnel", "run", "--protocol", "http2"};
  }
  if (!tunnelID_.empty() && !credsFile_.empty()) {
    return std::vector<std::string>{
        "tunnel", "run", "--credentials-file", credsFile_, "--protocol", "http2", tunnelID_};
  }
  return base::Fail("未配置 Token 或证书");
}

base::Status Manager::startLocalServer() {
  if (!tileHandler_ || server_) return base::Ok();
  http::LocalServerOptions options;
  options.OnError = [this](const base::Error& e) { logWarn("本地服务错误：{}", e); };
  options.OnAnswered = tileObserver_;
  options.RedirectFields = redirectFields_;
  auto server = http::LocalServer::Listen(localAddr_, tileHandler_, std::move(options));
  if (!server) return base::Propagate(server);
  server_ = std::move(*server);
  return base::Ok();
}

void Manager::stopLocalServer() {
  std::unique_ptr<http::LocalServer> server;
  {
    std::unique_lock lock(mu_);
    server = std::move(server_);
  }
  if (server) (void)server->Shutdown(http::kShutdownGrace);
}

void Manager::waitProcess(std::shared_ptr<platform::ChildProcess> child) {
  auto exit = child->Wait();
  {
    std::unique_lock lock(mu_);
    if (cmd_ != child) return;
    if (!wantRun_ || isClosed(stopCh_)) return;
    running_ = false;
  }
  logWarn("Tunnel 意外断开，开始重连：{}", describeEnd(exit));
  reconnect();
}

void Manager::reconnect() {
  std::chrono::milliseconds delay = currentReconnectDelay();
  while (true) {
    StopSignalPtr stop;
    ReconnectWait wait;
    {
      // Checked and marked in one step: a Stop in between would otherwise
      // be followed by "connecting" on a stopped manager.
      std::unique_lock lock(mu_);
      stop = stopCh_;
      if (!wantRun_ || isClosed(stop)) return;
      connecting_ = true;
      wait = reconnect_wait_;
    }
    if (wait(*stop, delay)) return;
    {
      std::shared_lock lock(mu_);
      stop = stopCh_;
      if (!wantRun_ || isClosed(stop)) return;
    }
    if (Status().Running) {
      setConnecting(false);
      return;
    }
    base::Status started = start(stop);
    if (started) break;
    // A Stop that came after the checks above ends the sequence quietly,
    // as one during the wait does.
    if (started.error().Is(base::ErrorKind::Cancelled)) return;
    logWarn("Tunnel 重连失败：{}", started.error());
    if (delay < kMaxReconnectDelay) delay = std::min(delay * 2, kMaxReconnectDelay);
  }
  setConnecting(false);
  logInfo("Tunnel 重连成功");
}

void Manager::SetReconnectWait(ReconnectWait wait) {
  std::unique_lock lock(mu_);
  reconnect_wait_ = std::move(wait);
}

void Manager::setConnecting(bool connecting) {
  std::unique_lock lock(mu_);
  connecting_ = connecting;
}

std::chrono::milliseconds Manager::currentReconnectDelay() const {
  std::shared_lock lock(mu_);
  return reconnectDelay_;
}

std::shared_ptr<base::Logger> Manager::logger() const {
  std::shared_lock lock(mu_);
  return logs_;
}

void Manager::logRaw(std::string_view level, std::string text) {
  if (auto logs = logger()) logs->Log(level, std::move(text));
}

bool Manager::isClosed(const StopSignalPtr& stop) { return !stop || stop->Raised(); }

void Manager::readOutput(int fd, logWriter sink) {
  std::byte buffer[32 * 1024];
  while (true) {
    auto n = platform::ReadPipe(fd, buffer, closing_);
    if (!n || *n == 0) break;
    sink.Write(std::string_view(reinterpret_cast<const char*>(buffer), *n));
  }
  platform::CloseFile(fd);
}

void Manager::startTask(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  // Finished tasks are joined here, so a long run does not pile them up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->Done->load()) {
      it->Thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

}  // namespace orlenta::tunnel
