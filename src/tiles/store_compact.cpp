// Compaction: a store rewritten with only the bytes its index refers to.
// Appends leave replaced tiles and the indexes of earlier commits in the
// data section; this is the one write that gives their space back, and the
// one that replaces the store file (by rename, as every replaced file is).
#include <algorithm>
#include <vector>

#include "tiles/index_text.h"
#include "tiles/store.h"
#include "tiles/store_file.h"
#include "tiles/store_index.h"
#include "tiles/store_write_internal.h"

namespace orlenta::tiles {
namespace {

// The entries' byte ranges merged into runs in file order (entries may
// overlap or share bytes), each with where it starts in the new file.
struct Kept {
  std::vector<DataRun> Runs;
  std::vector<std::int64_t> NewFrom;  // per run
  std::int64_t DataSize = 0;          // of the new file
};

Kept keptRuns(const StoreIndex& index) {
  std::vector<DataRun> ranges;
  ranges.reserve(index.size());
  for (const auto& [key, entry] : index) {
    if (entry.Size > 0) {
      ranges.push_back({entry.Offset, std::int64_t{entry.Offset} + std::int64_t{entry.Size}});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const DataRun& a, const DataRun& b) { return a.From < b.From; });
  Kept kept;
  for (const DataRun& range : ranges) {
    if (!kept.Runs.empty() && range.From <= kept.Runs.back().End) {
      kept.Runs.back().End = std::max(kept.Runs.back().End, range.End);
      continue;
    }
    kept.Runs.push_back(range);
  }
  std::int64_t at = 8;
  for (const DataRun& run : kept.Runs) {
    kept.NewFrom.push_back(at);
    at += run.End - run.From;
  }
  kept.DataSize = at - 8;
  return kept;
}

// The index with every entry moved to where its run lands in the new file.
StoreIndex movedIndex(const StoreIndex& index, const Kept& kept) {
  StoreIndex moved;
  moved.Reserve(index.size());
  for (const auto& [key, entry] : index) {
    storeEntry at = entry;
    if (entry.Size > 0) {
      const auto run =
          std::upper_bound(kept.Runs.begin(), kept.Runs.end(), std::int64_t{entry.Offset},
                           [](std::int64_t offset, const DataRun& r) { return offset < r.From; }) -
          1;
      const std::size_t i = static_cast<std::size_t>(run - kept.Runs.begin());
      at.Offset = static_cast<std::uint32_t>(kept.NewFrom[i] + (entry.Offset - run->From));
    }
    moved.Set(key, at);
  }
  return moved;
}

}  // namespace

// The new store file: the magic, the kept runs, the index and its length,
// flushed and renamed over the store (the folder flushed after). Until the
// rename the old file is the store on disk, whole.
base::Status writeStoreFile(const std::filesystem::path& path, int source,
                            std::span<const DataRun> runs, std::string_view index_json,
                            const std::function<void()>& before_copy,
                            const base::StopSignal* stop) {
  auto temp = createStoreTemp(path);
  if (!temp) return base::Propagate(temp);
  if (before_copy) before_copy();
  if (auto s = copyStoreData(source, temp->fd(), runs, CopyMethod::Kernel, stop); !s) return s;
  if (auto s = finishStoreTemp(*temp, index_json); !s) return s;
  if (auto s = temp->Commit(); !s && !temp->renamed()) {
    return base::WrapError(s, "替换地图数据文件失败");
  }
  return base::Ok();
}

base::Result<Store::Compaction> Store::Compact(const base::StopSignal* stop) {
  std::lock_guard writer(write_mu_);
  if (closed_) return base::Fail("地图数据存储已关闭，无法整理");
  if (auto s = commit(nullptr); !s) return base::Propagate(s);
  Compaction result{file_size_, file_size_};
  if (file_size_ == 0 || !file_) return result;

  const Kept kept = keptRuns(*idx_);
  auto index = std::make_unique<StoreIndex>(movedIndex(*idx_, kept));
  auto json = index->Serialize();
  if (!json) return base::WrapError(json, "序列化地图数据索引失败");
  IndexText text = IndexText::Of(std::move(*json));
  if (auto s = writeStoreFile(path_, file_->fd(), kept.Runs, text.text(), write_data_hook_, stop);
      !s) {
    return base::Propagate(s);
  }
  auto reopened = StoreFile::Open(path_);

  std::shared_ptr<StoreFile> old;
  {
    std::unique_lock lock(mu_);
    std::swap(idx_, index);
    listing_.reset();
    dataSize_ = kept.DataSize;
    old = std::exchange(file_, reopened ? *reopened : nullptr);
  }
  file_size_ = 8 + kept.DataSize + static_cast<std::int64_t>(text.text().size()) + 4;
  referenced_bytes_ = 0;
  for (const auto& [key, entry] : *idx_) referenced_bytes_ += entry.Size;
  index_text_ = text.Spliceable() ? std::make_unique<IndexText>(std::move(text)) : nullptr;
  (void)ReleaseStoreFile(std::move(old));
  if (!reopened) return base::WrapError(reopened, "地图数据文件已替换但重新打开失败");
  result.After = file_size_;
  return result;
}

bool WorthCompacting(std::int64_t unreferenced, std::int64_t file_bytes) {
  return unreferenced >= kCompactAtLeast && unreferenced * 2 > file_bytes;
}

}  // namespace orlenta::tiles
