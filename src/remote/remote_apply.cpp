// The update download: fetch what a check found updatable, accept only WebP
// bodies within the tile size limit, write them to the overlay store in one
// rewrite and remember the ETags the check saw for them.
#include <fmt/format.h>

#include "base/local_time.h"
#include "remote/remote.h"
#include "remote/remote_internal.h"
#include "tiles/importer.h"

namespace orlenta::tiles {
namespace {

struct downloaded {
  std::string path;
  Bytes data;
  std::optional<base::Error> err;
};

}  // namespace

base::Result<Bytes> RemoteUpdater::download(std::string_view baseText, std::string_view key) {
  auto address = validateRemoteURL(baseText);
  if (!address) return base::Propagate(address);
  auto url = joinRemoteURL(*address, key);
  if (!url) return base::Propagate(url);

  base::HttpRequest request;
  request.Method = base::HttpMethod::Get;
  request.URL = std::move(*url);
  request.AcceptGzip = true;
  // One byte past the limit tells an oversize body apart from one that fits.
  request.MaxBody = static_cast<std::size_t>(kRemoteMaxBody) + 1;
  auto response = DoRequest(request, JoinedRemotePath(*address, key));
  if (!response) return base::Propagate(response);
  if (response->Status != 200) return base::Failf("状态码 {}", response->Status);
  if (response->BodyTruncated ||
      static_cast<std::int64_t>(response->Body.size()) > kRemoteMaxBody) {
    return base::Failf("远端文件超过 {} 字节上限", kRemoteMaxBody);
  }
  if (!isWebP(response->Body)) return base::Fail("远端内容不是合法的 WebP 文件");
  return std::move(response->Body);
}

WithError<ImportResult> RemoteUpdater::Apply(std::string_view baseText, std::string_view mapName,
                                             bool force, const RemoteApplyProgress& progress) {
  const RemoteScope scope{std::string(baseText), std::string(mapName), force};
  ImportResult result;
  result.Maps.emplace();

  std::shared_ptr<const remotePlan> plan = this->plan();
  if (!plan || plan->scope != scope) {
    auto checked = checkPlan(baseText, mapName, force);
    if (!checked) return {std::move(result), std::move(checked.error())};
    plan = std::move(*checked);
  }
  const std::vector<std::string>& pending = plan->pending;
  if (pending.empty()) return {std::move(result), std::nullopt};
  // Without an overlay store nothing could be kept, so nothing is fetched.
  if (!overlay_) return {std::move(result), base::Error("地图资源覆盖层未就绪")};

  std::vector<downloaded> outcomes(pending.size());
  std::mutex counterMu;  // guards outcomes, result's counts and details, done, bytes
  std::int64_t done = 0;
  std::int64_t bytes = 0;
  const auto total = static_cast<std::int64_t>(pending.size());
  RunRemoteWorkers(pending.size(), kRemoteWorkers, [&](std::size_t i) {
    const std::string& key = pending[i];
    auto body = download(scope.BaseURL, key);
    std::lock_guard lock(counterMu);
    downloaded& slot = outcomes[i];
    slot.path = key;
    if (body) {
      ++result.Imported;
      bytes += static_cast<std::int64_t>(body->size());
      slot.data = std::move(*body);
    } else {
      ++result.Failed;
      result.addDetail(fmt::format("{} 下载失败：{}", key, body.error().text()));
      slot.err = std::move(body.error());
    }
    ++done;
    if (progress) progress(done, total, bytes);
  });

  // Closed meanwhile: what came is dropped rather than written.
  if (stopped()) return {std::move(result), RemoteCancelled()};
  std::map<std::string, Bytes> tiles;
  for (auto& outcome : outcomes) {
    if (!outcome.err) tiles.emplace(std::move(outcome.path), std::move(outcome.data));
  }
  if (!tiles.empty()) {
    if (auto written = overlay_->Append(tiles); !written) {
      return {std::move(result), base::Wrapf(std::move(written.error()), "写入覆盖层失败")};
    }
    std::map<std::string, RemoteTile> tags;
    for (const auto& [key, data] : tiles) {
      if (const auto it = plan->pendingETags.find(key); it != plan->pendingETags.end())
        tags.insert(*it);
    }
    if (!tags.empty()) {
      {
        std::lock_guard lock(mu_);
        // Tags are only ever held for one base address at a time.
        const std::string recordBase = CredentialFreeBase(scope.BaseURL);
        if (state_.BaseURL != recordBase) state_ = RemoteState{recordBase, {}, {}};
        for (auto& [key, tile] : tags) state_.Tiles.insert_or_assign(key, std::move(tile));
        state_.CheckedAt = base::LocalTimestamp();
      }
      if (auto saved = saveState(); !saved) return {std::move(result), std::move(saved.error())};
    }
  }
  if (!mapName.empty()) result.Maps->emplace_back(mapName);
  result.Bytes = bytes;
  return {std::move(result), std::nullopt};
}

}  // namespace orlenta::tiles
