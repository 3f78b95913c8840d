// What the updater's check, download and tests share beyond its public
// interface: the plan a check leaves behind, one probe's findings, the
// cancellation error and the worker loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/remote.h"

namespace orlenta::tiles {

// The outcome of one check, kept so that a following download of the same
// scope knows what to fetch.
struct remotePlan {
  RemoteScope scope;
  std::vector<std::string> pending;  // updatable keys, ascending
  std::map<std::string, RemoteTile, std::less<>>
      pendingETags;                                      // updatable tiles that carried an ETag
  std::map<std::string, RemoteTile, std::less<>> etags;  // unchanged tiles that carried an ETag
  RemoteCheckResult result;
};

// What one HEAD probe found out about one tile.
struct RemoteProbe {
  std::string ETag;          // empty when the response had none
  std::int64_t Length = -1;  // declared length, -1 when none
  bool Changed = false;
  bool NotFound = false;
  std::optional<base::Error> Err;
};

// The error of a check or download ended by the updater's stop signal.
base::Error RemoteCancelled();

// Runs fn(i) for i in [0, n) on at most `maxWorkers` threads and waits for
// all of them.
void RunRemoteWorkers(std::size_t n, int maxWorkers, const std::function<void(std::size_t)>& fn);

}  // namespace orlenta::tiles
