/*
 * Holds what checks and downloads share: client settings, the retrying request, the locked version
 * record and the worker loop. An updater starts from a record loaded from disk; worker threads
 * then send through DoRequest, while changes to the record are made under mu_ and written out by
 * saveState. The stop pointer and the retry wait are read without that lock, so both have to be
 * set before workers start.
 */
#include "base/local_time.h"
#include "remote/remote.h"
#include "remote/remote_internal.h"

#include <atomic>
#include <system_error>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace orlenta::tiles {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Error RemoteCancelled() { return base::Error("远端更新已取消", base::ErrorKind::Cancelled); }

boost::json::value ToJson(const RemoteCheckResult& r) {
  boost::json::object o;
  o["baseUrl"] = r.BaseURL;
  o["mapName"] = r.MapName;
  o["total"] = r.Total;
  o["updatable"] = r.Updatable;
  o["unchanged"] = r.Unchanged;
  o["notFound"] = r.NotFound;
  o["failed"] = r.Failed;
  o["bytes"] = r.Bytes;
  o["firstRun"] = r.FirstRun;
  o["checkedAt"] = r.CheckedAt;
  return o;
}

base::HttpClientOptions RemoteClientOptions() {
  base::HttpClientOptions options;
  options.UserAgent = "vexlo";
  options.TotalTimeout = 30s;
  options.ConnectTimeout = 10s;
  options.MaxRedirects = 10;
  options.MaxIdleConnections = 32;
  options.MaxIdlePerHost = 16;
  options.IdleLifetime = 30s;
  options.ProxyFromEnvironment = false;
  return options;
}

RemoteUpdater::RemoteUpdater(std::shared_ptr<Store> base, std::shared_ptr<Store> overlay,
                             fs::path statePath, RemoteState state)
    : client_(RemoteClientOptions()),
      base_(std::move(base)),
      overlay_(std::move(overlay)),
      statePath_(std::move(statePath)),
      retry_wait_([this](std::chrono::milliseconds d) {
        // Read at each wait rather than when the lambda is built, so a signal set after
        // construction still applies.
        if (stop_ != nullptr) {
          stop_->WaitFor(d);
        } else {
          std::this_thread::sleep_for(d);
        }
      }),
      state_(std::move(state)) {}

base::Result<std::unique_ptr<RemoteUpdater>> NewRemoteUpdater(std::shared_ptr<Store> base,
                                                              std::shared_ptr<Store> overlay,
                                                              fs::path statePath) {
  auto state = loadRemoteState(statePath);
  if (!state) return base::Propagate(state);
  return std::make_unique<RemoteUpdater>(std::move(base), std::move(overlay), std::move(statePath),
                                         std::move(*state));
}

void RemoteUpdater::SetRetryWait(std::function<void(std::chrono::milliseconds)> wait) {
  retry_wait_ = std::move(wait);
}

base::Result<base::HttpResponse> RemoteUpdater::DoRequest(const base::HttpRequest& request,
                                                          std::string_view path) {
  constexpr int kAttempts = 3;
  base::HttpRequest sent = request;
  sent.Stop = stop_;
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) retry_wait_((attempt - 1) * 500ms);
    // Tested after the wait, so a stop raised during it prevents the next send.
    if (stopped()) return std::unexpected(RemoteCancelled());
    auto response = client_.Do(sent);
    if (!response && response.error().Is(base::ErrorKind::Cancelled))
      return std::unexpected(RemoteCancelled());
    if (!response) {
      last = std::move(response.error());
      continue;
    }
    // Under load the client now and then reports a finished transfer that
    // carried no status line at all; that is a transport failure, not an
    // answer from the server.
    if (response->Status < 100) {
      last = base::Error("没有收到 HTTP 应答");
      continue;
    }
    if (response->Status >= 500) {
      last = base::Error(fmt::format("状态码 {}", response->Status));
      continue;
    }
    // Statuses from 100 to 499 count as answers, 304 and 404 included; judging them is left to the
    // caller.
    return response;
  }
  // Each attempt that did not return has stored its error, so last is set here and names the final
  // attempt's reason.
  return base::WrapError(std::move(*last), "请求 {} 失败", path);
}

RemoteState RemoteUpdater::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<const remotePlan> RemoteUpdater::plan() const {
  std::lock_guard lock(mu_);
  return plan_;
}

base::Status RemoteUpdater::saveState() {
  std::string text;
  {
    // Only the formatting needs the lock; the file is written after its release, so readers of the
    // state don't wait on the disk.
    std::lock_guard lock(mu_);
    text = FormatRemoteState(state_);
  }
  return WriteRemoteStateFile(statePath_, text);
}

// Takes in the tags of unchanged tiles only. Those of updatable tiles wait until Apply has stored
// the tiles; recorded earlier, they could make a later check get 304 for content never fetched.
base::Status RemoteUpdater::mergeState(const remotePlan& plan) {
  if (plan.etags.empty()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    const std::string recordBase = CredentialFreeBase(plan.scope.BaseURL);
    if (state_.BaseURL != recordBase) state_ = RemoteState{recordBase, {}, {}};
    // Tiles outside this plan keep their tags, so checking one map doesn't forget another from the
    // same base address.
    for (const auto& [key, tile] : plan.etags) state_.Tiles.insert_or_assign(key, tile);
    state_.CheckedAt = base::LocalTimestamp();
  }
  return saveState();
}

void RunRemoteWorkers(std::size_t n, int maxWorkers, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic counter hands each index to exactly one thread, in no fixed order of completion.
    // An exception leaving fn on a worker thread would end the process.
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  // For n = 3 and maxWorkers = 16 this gives 3 threads; zero or a negative maxWorkers counts as 1.
  const std::size_t wanted = std::min(n, static_cast<std::size_t>(std::max(maxWorkers, 1)));
  std::vector<std::thread> workers;
  workers.reserve(wanted);
  for (std::size_t k = 0; k < wanted; ++k) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads than asked for still finish the work
    }
  }
  // If no thread could be started, the calling thread works through all the indexes itself.
  if (workers.empty()) work();
  for (auto& worker : workers) worker.join();
}

}  // namespace orlenta::tiles
