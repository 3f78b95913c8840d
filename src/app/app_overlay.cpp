// The overlay store data/tiles.dat: mounting it, importing map packages into
// it, clearing it, and showing its folder.
#include <string>

#include <boost/json/object.hpp>

#include "app/app.h"
#include "app/file_url.h"
#include "app/page_events.h"
#include "base/background_priority.h"
#include "platform/files.h"
#include "base/files.h"
#include "tiles/store_undo.h"

namespace orlenta::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOverlayFile = "tiles.dat";

// "<file>.bak", or "<file>.bak.N" with the first N that is free, so an older
// copy kept the same way is never overwritten.
fs::path freeBackupPath(const fs::path& file) {
  fs::path candidate = file;
  candidate += ".bak";
  for (int n = 1; platform::NameExists(candidate); ++n) {
    candidate = file;
    candidate += ".bak." + std::to_string(n);
  }
  return candidate;
}

}  // namespace

base::Status App::mountOverlay(bool* incompatible) {
  auto folder = dataDir();
  if (!folder) return base::Propagate(folder);
  const fs::path path = *folder / kOverlayFile;
  // Holding the data folder's lock, this process puts right what a crashed
  // write left: the store cannot take the lock itself then.
  if (auto recovered = data_lock_ ? tiles::RecoverStore(path) : base::Ok(); !recovered) {
    return base::WrapError(recovered, "恢复地图资源更新文件 {} 失败", platform::Utf8Path(path));
  }
  if (auto loaded = tiles_->LoadOverlay(path, dataKey()); !loaded) {
    // A missing key, a permission, an I/O failure or a folder in its place
    // says nothing about the file: it stays where it is, and fixing the cause
    // and restarting serves every tile again.
    if (!loaded.error().Is(base::ErrorKind::BadFormat)) return loaded;
    if (incompatible != nullptr) *incompatible = true;
    return base::WrapError(loaded,
                           "地图资源更新文件 {} 格式不兼容（旧版本格式），请重新导入地图包覆盖它",
                           platform::Utf8Path(path));
  }
  if (auto overlay = tiles_->Overlay()) {
    overlay->OnUnreadable(
        [logs = logs_](const std::string& message) { logs->Error("{}", message); });
  }
  const tiles::OverlayInfo info = tiles_->OverlayInfo();
  if (info.Total > 0) {
    logs_->Info("已加载地图资源更新：{} 张，覆盖 {} 张地图", info.Total,
                info.Maps ? info.Maps->size() : 0);
  }
  return base::Ok();
}

// The warning tells the operator to import a package over the unreadable
// file; that only works with an overlay mounted at its path. The file is
// moved aside first, so that what it held is never lost without a word.
void App::replaceIncompatibleOverlay() {
  auto folder = dataDir();
  if (!folder) return;
  const fs::path path = *folder / kOverlayFile;
  const fs::path backup = freeBackupPath(path);
  if (auto moved = base::RenameFile(path, backup); !moved) {
    logs_->Error("无法将地图资源更新文件 {} 移至 {}：{}；请手动移走它后重启",
                 platform::Utf8Path(path), platform::Utf8Path(backup), moved.error());
    return;
  }
  logs_->Warn("已将无法读取的地图资源更新文件移至 {}，新的导入将写入 {}",
              platform::Utf8Path(backup), platform::Utf8Path(path));
  if (auto loaded = tiles_->LoadOverlay(path, dataKey()); !loaded) {
    logs_->Warn("加载地图资源更新层失败：{}", loaded.error());
  }
}

void App::compactOverlayLater() {
  // The task weighs the overlay itself: asking here would wait for the
  // writer lock, which a compaction holds for its whole copy.
  std::lock_guard lock(compaction_mu_);
  if (stopping_.Raised()) return;
  if (compacting_) {
    compaction_again_ = true;
    return;
  }
  // A task that cleared compacting_ has let go of the lock and only ends.
  if (compactor_.joinable()) compactor_.join();
  compacting_ = true;
  compactor_ = std::thread([this] { compactOverlay(); });
}

void App::compactOverlay() {
  // Lookups go on reading the old file meanwhile; the copy yields to them.
  base::LowerThisThreadPriority(base::kBackgroundNiceSteps);
  for (;;) {
    auto overlay = tiles_->Overlay();
    if (overlay && tiles::WorthCompacting(overlay->UnreferencedBytes(), overlay->FileBytes())) {
      // Closing the window abandons the copy; the overlay stays as it was.
      if (auto compacted = overlay->Compact(&stopping_); !compacted) {
        if (!compacted.error().Is(base::ErrorKind::Cancelled)) {
          logs_->Warn("整理地图资源更新文件失败：{}", compacted.error());
        }
      } else {
        logs_->Info("已整理地图资源更新文件：回收 {} 字节（{} 字节 → {} 字节）",
                    compacted->Before - compacted->After, compacted->Before, compacted->After);
        EmitTilesChanged();
      }
    }
    std::lock_guard lock(compaction_mu_);
    if (!compaction_again_ || stopping_.Raised()) {
      compacting_ = false;
      return;
    }
    compaction_again_ = false;
  }
}

void App::awaitCompaction() {
  std::thread compactor;
  {
    std::lock_guard lock(compaction_mu_);
    compactor = std::move(compactor_);
  }
  if (compactor.joinable()) compactor.join();
}

tiles::OverlayInfo App::OverlayInfo() const { return tiles_->OverlayInfo(); }

void App::EmitTilesChanged() { emit(kTilesChangedEvent, tiles::ToJson(tiles_->OverlayInfo())); }

base::Result<tiles::ImportResult> App::ImportMapPackage() {
  shell::Shell* ctx = ctx_.load();
  if (ctx == nullptr) {
    return base::WrapError(base::Error("窗口尚未打开"), "打开文件对话框失败");
  }
  // Besides zip packages, the single-map tile archives other tools write;
  // the import's rules (WebP only) hold for all of them.
  auto chosen = ctx->OpenFileDialog(
      "选择地图资源包", {{"地图资源包 (*.zip;*.mbtiles;*.pmtiles)", "*.zip;*.mbtiles;*.pmtiles"},
                         {"ZIP 压缩包 (*.zip)", "*.zip"},
                         {"MBTiles (*.mbtiles)", "*.mbtiles"},
                         {"PMTiles (*.pmtiles)", "*.pmtiles"}});
  if (!chosen) return base::WrapError(chosen, "打开文件对话框失败");
  if (chosen->empty()) return tiles::ImportResult{};

  auto overlay = tiles_->Overlay();
  if (!overlay) return base::Fail("地图资源覆盖层未就绪");
  // Closing the window raises stopping_: the import ends before its next
  // tile rather than keep the process alive.
  auto imported = overlay->Import(
      *chosen,
      [this](std::int64_t processed, std::int64_t total) {
        emit(kImportProgressEvent, boost::json::object{{"processed", processed}, {"total", total}});
      },
      &stopping_);
  if (!imported) {
    logs_->Error("导入地图包失败：{}", imported.error());
    return base::Propagate(imported);
  }
  logs_->Success("{}", tiles::ImportSummary(*imported));
  EmitTilesChanged();
  compactOverlayLater();
  return imported;
}

base::Status App::ClearOverlay() {
  auto overlay = tiles_->Overlay();
  if (!overlay) return base::Fail("地图资源覆盖层未就绪");
  if (auto cleared = overlay->Clear(); !cleared) {
    logs_->Error("清空覆盖层失败：{}", cleared.error());
    return cleared;
  }
  logs_->Info("已清空地图资源覆盖层");
  EmitTilesChanged();
  return base::Ok();
}

void App::OpenDataDir() {
  auto folder = dataDir();
  if (!folder) {
    logs_->Warn("获取数据目录失败：{}", folder.error());
    return;
  }
  if (shell::Shell* ctx = ctx_.load()) ctx->OpenFileURL(FileURL(*folder));
}

}  // namespace orlenta::app
