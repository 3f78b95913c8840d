// The remote updater: compares the tiles of one map with a remote tile
// server by ETag or size (Check) and pulls the changed ones into the overlay
// store (Apply). Built afresh for every operation; shares the two stores with
// the tile service and writes only into the overlay.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/http_client.h"
#include "remote/remote_state.h"
#include "remote/remote_url.h"
#include "tiles/import_result.h"
#include "tiles/store.h"

namespace orlenta::tiles {

// The arguments of one check or download. In memory only; the base address
// is kept exactly as passed.
struct RemoteScope {
  std::string BaseURL;
  std::string MapName;  // empty: every map
  bool Force = false;
  bool operator==(const RemoteScope&) const = default;
};

struct RemoteCheckResult {
  std::string BaseURL;  // as passed, without any user name or password
  std::string MapName;
  std::int64_t Total = 0;
  std::int64_t Updatable = 0;
  std::int64_t Unchanged = 0;
  std::int64_t NotFound = 0;
  std::int64_t Failed = 0;
  std::int64_t Bytes = 0;  // declared lengths of the updatable tiles (-1 each for none)
  bool FirstRun = false;
  std::string CheckedAt;
};

// {"baseUrl","mapName","total","updatable","unchanged","notFound","failed",
//  "bytes","firstRun","checkedAt"} in that order.
boost::json::value ToJson(const RemoteCheckResult& result);

struct remotePlan;   // remote_internal.h
struct RemoteProbe;  // remote_internal.h

// A value that stays meaningful when an error comes with it: a complete check
// whose record could not be saved, or the counts of a download whose write
// failed.
template <class T>
struct WithError {
  T Value{};
  std::optional<base::Error> Err;
  bool Ok() const noexcept { return !Err.has_value(); }
};

// (done, total) of a check; runs on a worker thread under the check's
// counter lock, so calls never overlap.
using RemoteCheckProgress = std::function<void(std::int64_t done, std::int64_t total)>;
// (done, total, bytes) of a download run; same threading as above.
using RemoteApplyProgress =
    std::function<void(std::int64_t done, std::int64_t total, std::int64_t bytes)>;

inline constexpr int kRemoteWorkers = 16;
inline constexpr std::int64_t kRemoteMaxBody = 4'194'304;

// Client settings for every remote updater: no proxy, 30 s per attempt
// including the body, 10 s to connect and shake hands, a pool of 32 idle
// connections (16 per host), up to 10 redirects, User-Agent "vexlo".
base::HttpClientOptions RemoteClientOptions();

class RemoteUpdater {
 public:
  RemoteUpdater(std::shared_ptr<Store> base, std::shared_ptr<Store> overlay,
                std::filesystem::path statePath, RemoteState state);
  RemoteUpdater(const RemoteUpdater&) = delete;
  RemoteUpdater& operator=(const RemoteUpdater&) = delete;

  // Probes every ".webp" tile of the base store that belongs to `mapName`
  // (every map when empty). On a failed save of the version record the
  // complete result comes back with the error.
  WithError<RemoteCheckResult> Check(std::string_view baseText, std::string_view mapName,
                                     bool force, const RemoteCheckProgress& progress = {});

  // Downloads what a check of the same scope found updatable (running that
  // check first unless this updater's last check had exactly this scope) and
  // appends it to the overlay store in one write. Per-tile failures are
  // counted; an error comes with the counts gathered so far.
  WithError<ImportResult> Apply(std::string_view baseText, std::string_view mapName, bool force,
                                const RemoteApplyProgress& progress = {});

  // Sends with up to three attempts, waiting 0.5 s and then 1 s before the
  // retries; only transport failures and statuses of 500 and above are
  // retried. `path` is the decoded request path named in the error.
  base::Result<base::HttpResponse> DoRequest(const base::HttpRequest& request,
                                             std::string_view path);

  RemoteState state() const;
  // What the last check found (remote_internal.h); null before one.
  std::shared_ptr<const remotePlan> plan() const;

  // The wait between attempts; tests replace it to observe the waits.
  void SetRetryWait(std::function<void(std::chrono::milliseconds)> wait);

  // Once `stop` is raised (the window closes), no further request is sent,
  // those in flight are abandoned, and Check and Apply end with an error of
  // kind Cancelled without writing anything. Set before the first call.
  void SetStop(const base::StopSignal* stop) { stop_ = stop; }

 private:
  // Runs Check and returns the plan it left behind.
  base::Result<std::shared_ptr<const remotePlan>> checkPlan(
      std::string_view baseText, std::string_view mapName, bool force,
      const RemoteCheckProgress& progress = {});
  RemoteProbe probe(const RemoteURL& base, std::string_view key, std::uint32_t localSize,
                    bool hasLocal, bool force);
  base::Result<Bytes> download(std::string_view baseText, std::string_view key);
  base::Status saveState();
  base::Status mergeState(const remotePlan& plan);

  base::HttpClient client_;
  const std::shared_ptr<Store> base_;
  const std::shared_ptr<Store> overlay_;  // may be null
  const std::filesystem::path statePath_;
  std::function<void(std::chrono::milliseconds)> retry_wait_;
  const base::StopSignal* stop_ = nullptr;

  bool stopped() const { return stop_ != nullptr && stop_->Raised(); }

  mutable std::mutex mu_;  // guards state_, plan_
  RemoteState state_;
  std::shared_ptr<const remotePlan> plan_;
};

// Reads the version record at `statePath` first and fails with its error.
base::Result<std::unique_ptr<RemoteUpdater>> NewRemoteUpdater(std::shared_ptr<Store> base,
                                                              std::shared_ptr<Store> overlay,
                                                              std::filesystem::path statePath);

}  // namespace orlenta::tiles
