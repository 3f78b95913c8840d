// The update check: one HEAD request per candidate tile, conditional on the
// stored ETag where there is one, otherwise the declared length is compared
// with the local size.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/local_time.h"
#include "remote/remote.h"
#include "remote/remote_internal.h"

namespace orlenta::tiles {
namespace {

// A tile to probe. Size and HasLocal describe the copy in the overlay if there is one, otherwise
// the one in the base store.
struct Candidate {
  std::string Key;
  std::uint32_t Size = 0;
  bool HasLocal = false;
};

}  // namespace

// Runs on several workers at once, so it takes the lock only to copy the stored tag and holds none
// during the request. The tags it finds belong to the right server only because Check resets the
// record for a new base address before starting the workers.
RemoteProbe RemoteUpdater::probe(const RemoteURL& base, std::string_view key,
                                 std::uint32_t localSize, bool hasLocal, bool force) {
  RemoteProbe out;
  auto url = joinRemoteURL(base, key);
  if (!url) {
    out.Err = std::move(url.error());
    return out;
  }
  base::HttpRequest request;
  request.Method = base::HttpMethod::Head;
  request.URL = std::move(*url);
  bool conditional = false;
  if (!force) {
    std::string etag;
    {
      std::lock_guard lock(mu_);
      if (const auto it = state_.Tiles.find(key); it != state_.Tiles.end()) etag = it->second.ETag;
    }
    if (!etag.empty()) {
      request.Headers.emplace_back("If-None-Match", std::move(etag));
      conditional = true;
    }
  }
  auto response = DoRequest(request, JoinedRemotePath(base, key));
  if (!response) {
    out.Err = std::move(response.error());
    return out;
  }
  switch (response->Status) {
    case 200:
    case 304:
      out.ETag = response->Header("ETag").value_or("");
      out.Length = response->ContentLength;
      // A 304 is never a change. A 200 to a conditional request means the stored tag no longer
      // matches, so the tile changed whatever its size. Without a tag the sizes decide: 1200 bytes
      // locally and 1200 declared is unchanged, 1300 declared is changed, and a missing length
      // (-1) also counts as changed.
      out.Changed =
          response->Status == 200 && (conditional || force || !hasLocal || localSize == 0 ||
                                      static_cast<std::int64_t>(localSize) != out.Length);
      return out;
    // Kept apart from Err, so a tile the server lacks is counted as not found and not as a
    // failure.
    case 404: out.NotFound = true; return out;
    default: out.Err = base::Error(fmt::format("状态码 {}", response->Status)); return out;
  }
}

WithError<RemoteCheckResult> RemoteUpdater::Check(std::string_view baseText,
                                                  std::string_view mapName, bool force,
                                                  const RemoteCheckProgress& progress) {
  auto url = validateRemoteURL(baseText);
  if (!url) return {{}, std::move(url.error())};

  // Copies of both indexes: no store lock is held while requests are out,
  // and writes to the overlay meanwhile do not disturb the check.
  const auto baseEntries = base_->Entries();
  const auto overlayEntries =
      overlay_ ? overlay_->Entries() : std::unordered_map<std::string, storeEntry>{};

  std::vector<Candidate> candidates;
  for (const auto& [key, entry] : baseEntries) {
    if (!mapName.empty() && mapNameOf(key) != mapName) continue;
    if (!HasWebPExtension(key)) continue;
    if (const auto it = overlayEntries.find(key); it != overlayEntries.end()) {
      candidates.push_back({key, it->second.Size, true});
    } else {
      candidates.push_back({key, entry.Size, entry.Size > 0});
    }
  }
  if (candidates.empty()) return {{}, base::Error(fmt::format("本地没有地图 {} 的瓦片", mapName))};
  // In key order, the lists gathered from them below come out sorted.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.Key < b.Key; });

  const std::string recordBase = CredentialFreeBase(baseText);
  bool firstRun = true;
  {
    std::lock_guard lock(mu_);
    if (state_.BaseURL != recordBase) state_ = RemoteState{recordBase, {}, {}};
    for (const auto& c : candidates) {
      const auto it = state_.Tiles.find(c.Key);
      if (it != state_.Tiles.end() && !it->second.ETag.empty()) {
        firstRun = false;
        break;
      }
    }
  }

  auto plan = std::make_shared<remotePlan>();
  plan->scope = RemoteScope{std::string(baseText), std::string(mapName), force};
  RemoteCheckResult& result = plan->result;
  const auto total = static_cast<std::int64_t>(candidates.size());

  // Each worker keeps what its probe found in its own slot and takes the
  // counter lock only to count; the key lists and tags are gathered after the
  // workers, so sixteen threads never queue behind map insertions.
  enum class Outcome : std::uint8_t { Failed, NotFound, Changed, Unchanged };
  struct Found {
    Outcome Verdict = Outcome::Failed;
    RemoteTile Tag;                  // ETag and declared length
    std::optional<base::Error> Err;  // why a failed probe failed
  };
  std::vector<Found> found(candidates.size());
  std::mutex counterMu;  // guards result's counts and Bytes, and done
  std::int64_t done = 0;
  RunRemoteWorkers(candidates.size(), kRemoteWorkers, [&](std::size_t i) {
    const Candidate& c = candidates[i];
    RemoteProbe p = probe(*url, c.Key, c.Size, c.HasLocal, force);
    Found& f = found[i];
    f.Verdict = p.Err        ? Outcome::Failed
                : p.NotFound ? Outcome::NotFound
                : p.Changed  ? Outcome::Changed
                             : Outcome::Unchanged;
    f.Tag = RemoteTile{std::move(p.ETag), p.Length};
    f.Err = std::move(p.Err);
    std::lock_guard lock(counterMu);
    ++done;
    switch (f.Verdict) {
      case Outcome::Failed: ++result.Failed; break;
      case Outcome::NotFound: ++result.NotFound; break;
      case Outcome::Changed:
        ++result.Updatable;
        result.Bytes += f.Tag.Size;
        break;
      case Outcome::Unchanged: ++result.Unchanged; break;
    }
    if (progress) progress(done, total);
  });
  if (stopped()) return {{}, RemoteCancelled()};
  // No tile could be checked: that is no "nothing to download" but a
  // server out of reach (a host that does not resolve, a refused port) or
  // not answering as a tile server, said as such with the first reason.
  if (result.Failed == total) {
    const Found& first = found.front();
    return {{},
            base::Wrapf(first.Err.value_or(base::Error("未知错误")), "远端检查全部失败（共 {} 张）",
                        total)};
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Found& f = found[i];
    if (f.Verdict == Outcome::Changed) plan->pending.push_back(candidates[i].Key);
    if (f.Tag.ETag.empty()) continue;
    if (f.Verdict == Outcome::Changed) {
      plan->pendingETags.insert_or_assign(plan->pendingETags.end(), candidates[i].Key,
                                          std::move(f.Tag));
    } else if (f.Verdict == Outcome::Unchanged) {
      plan->etags.insert_or_assign(plan->etags.end(), candidates[i].Key, std::move(f.Tag));
    }
  }

  result.BaseURL = recordBase;
  result.MapName = std::string(mapName);
  result.Total = total;
  result.FirstRun = firstRun;
  result.CheckedAt = base::LocalTimestamp();
  {
    std::lock_guard lock(mu_);
    plan_ = plan;
  }
  WithError<RemoteCheckResult> out{result, std::nullopt};
  if (auto saved = mergeState(*plan); !saved) out.Err = std::move(saved.error());
  return out;
}

base::Result<std::shared_ptr<const remotePlan>> RemoteUpdater::checkPlan(
    std::string_view baseText, std::string_view mapName, bool force,
    const RemoteCheckProgress& progress) {
  auto checked = Check(baseText, mapName, force, progress);
  // A failed save counts as an error here too, although the check itself was complete, so Apply
  // stops before it downloads anything.
  if (!checked.Ok()) return std::unexpected(std::move(*checked.Err));
  return plan();
}

}  // namespace orlenta::tiles
