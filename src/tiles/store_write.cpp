#include "platform/files.h"
#include "tiles/store_write.h"
#include "tiles/store_write_internal.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/quote.h"
#include "tiles/index_text.h"
#include "tiles/store.h"
#include "tiles/store_file.h"
#include "tiles/store_undo.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;
// What one copy_file_range call is asked for: small enough that a stop is
// seen within a fraction of a second.
constexpr std::int64_t kCopyPiece = 64 << 20;

std::unexpected<base::Error> incompleteData(std::int64_t missing) {
  return base::Failf("地图数据文件的数据段不完整，缺少 {} 字节", missing);
}

std::span<const std::byte> asBytes(std::span<const std::uint8_t> data) {
  return std::as_bytes(data);
}

bool isWriteSideErrno(int err) { return platform::IsOutOfSpace(err) || err == EFBIG || err == EIO; }

std::unexpected<base::Error> copyCancelled() {
  return base::Fail("整理已取消", base::ErrorKind::Cancelled);
}

bool raised(const base::StopSignal* stop) { return stop != nullptr && stop->Raised(); }

// Copies bytes [from, end) of `in` to the current position of `out`: with
// copy_file_range when asked and possible (the kernel clones aligned ranges
// on file systems with shared extents), otherwise through a buffer. A raised
// `stop` ends it between pieces.
base::Status copyRange(int in, int out, std::int64_t from, std::int64_t end, CopyMethod method,
                       const base::StopSignal* stop) {
  std::int64_t at = from;
  if (method == CopyMethod::Kernel) {
    while (at < end) {
      if (raised(stop)) return copyCancelled();
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - at, kCopyPiece));
      const auto got = platform::CopyRange(in, static_cast<std::uint64_t>(at), out, want);
      if (!got) {
        const int err = got.error();
        if (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
            err == EPERM) {
          break;  // not possible between these files: fall back to reading
        }
        auto e = base::Error::FromErrno("copy_file_range", err);
        if (isWriteSideErrno(err)) return base::WrapError(std::move(e), "写入地图数据失败");
        return base::WrapError(std::move(e), "读取地图数据失败");
      }
      if (*got == 0) return incompleteData(end - at);
      at += static_cast<std::int64_t>(*got);
    }
    if (at == end) return base::Ok();
  }
  std::vector<std::byte> buffer(kCopyBuffer);
  while (at < end) {
    if (raised(stop)) return copyCancelled();
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(end - at, static_cast<std::int64_t>(buffer.size())));
    const auto got =
        platform::ReadSomeAt(in, static_cast<std::uint64_t>(at), std::span(buffer.data(), want));
    if (!got) {
      return base::WrapError(base::Error::FromErrno("read", got.error()), "读取地图数据失败");
    }
    if (*got == 0) return incompleteData(end - at);
    if (auto s = base::WriteAll(out, std::span(buffer.data(), *got)); !s) {
      return base::WrapError(s, "写入地图数据失败");
    }
    at += static_cast<std::int64_t>(*got);
  }
  return base::Ok();
}

base::Status writeMagic(int out) {
  if (auto s = base::WriteAll(out, asBytes(kStoreMagic)); !s) {
    return base::WrapError(s, "写入地图数据魔数失败");
  }
  return base::Ok();
}

bool hasStoreMagic(int in) {
  std::array<std::byte, 8> head{};
  return base::ReadAt(in, 0, head) &&
         std::memcmp(head.data(), kStoreMagic.data(), head.size()) == 0;
}

// The tiles of one append that carry bytes, in ascending key order (a
// std::map's own order), and their total length.
struct AppendPlan {
  std::vector<const std::pair<const std::string, Bytes>*> Tiles;
  std::int64_t TotalBytes = 0;
};

// Drops empty tiles and refuses a data section that would outgrow offsets.
base::Result<AppendPlan> planAppend(const std::map<std::string, Bytes>& tiles,
                                    std::int64_t data_size) {
  AppendPlan plan;
  for (const auto& tile : tiles) {
    if (tile.second.empty()) continue;
    if (tile.first.size() > kMaxTileKeyLength) {
      return base::Failf("瓦片键超过 {} 字节上限（{} 字节）：{}", kMaxTileKeyLength,
                         tile.first.size(), base::Quoted(tile.first.substr(0, 64)) + "…");
    }
    plan.Tiles.push_back(&tile);
    plan.TotalBytes += static_cast<std::int64_t>(tile.second.size());
  }
  if (data_size + plan.TotalBytes > kMaxDataSize) {
    return base::Failf("地图数据文件超过 {} 字节上限，无法继续写入", kMaxDataSize);
  }
  return plan;
}

// Enciphers each planned tile into its own buffer, writes it with one write
// and records where it went, in key order; the first lands at file offset
// `offset`.
base::Status sealTiles(int out, const CtrCipher& cipher, const std::array<std::uint8_t, 16>& iv,
                       const AppendPlan& plan, std::int64_t offset, IndexChanges& changes) {
  changes.reserve(plan.Tiles.size());
  for (const auto* tile : plan.Tiles) {
    const Bytes sealed = encryptCTR(cipher, iv, tile->second);
    if (auto s = base::WriteAll(out, asBytes(sealed)); !s) {
      return base::WrapError(s, "写入地图数据失败");
    }
    changes.emplace_back(tile->first, storeEntry{static_cast<std::uint32_t>(offset),
                                                 static_cast<std::uint32_t>(sealed.size())});
    offset += static_cast<std::int64_t>(sealed.size());
  }
  return base::Ok();
}

void setAll(StoreIndex& index, const IndexChanges& changes) {
  for (const auto& [key, entry] : changes) index.Set(key, entry);
}

// The whole index serialised, for a store with no index text to splice into.
base::Result<IndexText> serialized(const StoreIndex& index) {
  auto json = index.Serialize();
  if (!json) return base::Propagate(json);
  return IndexText::Of(std::move(*json));
}

}  // namespace

// An empty temporary file beside `path`, its folders made first.
base::Result<base::AtomicFile> createStoreTemp(const fs::path& path) {
  if (auto s = base::CreateFolders(path.parent_path()); !s) {
    return base::WrapError(s, "创建地图数据目录失败");
  }
  auto temp = base::AtomicFile::Create(path, 0644);
  if (!temp) return base::WrapError(temp, "创建地图数据临时文件失败");
  return temp;
}

// The index, its length, and the flush to stable storage.
base::Status finishStoreTemp(const base::AtomicFile& temp, std::string_view index_json) {
  if (auto s = writeStoreIndexTail(temp.fd(), index_json); !s) return s;
  if (const int err = platform::SyncFile(temp.fd()); err != 0) {
    return base::WrapError(
        base::Error::FromErrno("sync " + platform::Utf8Path(temp.temp_path()), err),
        "同步地图数据文件失败");
  }
  return base::Ok();
}

base::Status copyStoreData(int in, int out, std::span<const DataRun> runs, CopyMethod method,
                           const base::StopSignal* stop) {
  // Both files start with the same magic, so a first run right after it is
  // copied from offset 0 in both: only a range aligned in both files can
  // share extents. A source whose magic was damaged since it was opened is
  // copied after a fresh one.
  std::size_t first = 0;
  if (!runs.empty() && runs[0].From == 8 && hasStoreMagic(in)) {
    if (auto s = copyRange(in, out, 0, runs[0].End, method, stop); !s) return s;
    first = 1;
  } else if (auto s = writeMagic(out); !s) {
    return s;
  }
  for (const DataRun& run : runs.subspan(first)) {
    if (auto s = copyRange(in, out, run.From, run.End, method, stop); !s) return s;
  }
  return base::Ok();
}

base::Status writeStoreIndexTail(int out, std::string_view json, std::uint64_t max_length) {
  // A longer one would be written with a truncated length field, and the
  // file could never be opened again.
  if (json.size() > max_length) {
    return base::Failf("地图数据索引超过 {} 字节上限（{} 字节），无法写入", max_length,
                       json.size());
  }
  if (auto s = base::WriteAll(out, json); !s) {
    return base::WrapError(s, "写入地图数据索引失败");
  }
  const auto length = static_cast<std::uint32_t>(json.size());
  const std::uint8_t field[4] = {
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (auto s = base::WriteAll(out, asBytes(field)); !s) {
    return base::WrapError(s, "写入地图数据索引长度失败");
  }
  return base::Ok();
}

base::Status Store::Append(const std::map<std::string, Bytes>& tiles) {
  if (tiles.empty()) return base::Ok();
  std::lock_guard writer(write_mu_);
  if (closed_) return base::Fail("地图数据存储已关闭，无法追加");
  if (auto s = stage(tiles); !s) return s;
  return commit(nullptr);
}

base::Status Store::Stage(const std::map<std::string, Bytes>& tiles) {
  if (tiles.empty()) return base::Ok();
  std::lock_guard writer(write_mu_);
  if (closed_) return base::Fail("地图数据存储已关闭，无法追加");
  return stage(tiles);
}

base::Status Store::Commit() {
  std::lock_guard writer(write_mu_);
  if (!staged_) return base::Ok();
  if (closed_) return base::Fail("地图数据存储已关闭，无法追加");
  return commit(nullptr);
}

base::Status Store::Rollback() {
  std::lock_guard writer(write_mu_);
  return rollback();
}

std::int64_t Store::StagedBytes() const {
  std::lock_guard writer(write_mu_);
  return staged_ ? staged_->bytes : 0;
}

std::int64_t Store::UnreferencedBytes() const {
  std::lock_guard writer(write_mu_);
  return std::max<std::int64_t>(dataSize_ - referenced_bytes_, 0);
}

std::int64_t Store::FileBytes() const {
  std::lock_guard writer(write_mu_);
  return file_size_;
}

std::int64_t Store::IndexBytes() const {
  std::lock_guard writer(write_mu_);
  return file_size_ > 0 ? file_size_ - 12 - dataSize_ : 0;
}

base::Status Store::Remove(const std::vector<std::string>& keys) {
  if (keys.empty()) return base::Ok();
  std::lock_guard writer(write_mu_);
  if (closed_) return base::Fail("地图数据存储已关闭，无法移除");
  auto index = std::make_unique<StoreIndex>(*idx_);
  std::size_t removed = 0;
  for (const auto& key : keys) removed += index->Erase(key) ? 1 : 0;
  if (removed == 0) return base::Ok();
  if (!staged_) {
    if (auto s = beginStaging(); !s) return s;
  }
  return commit(std::move(index));
}

// The file goes first: lookups keep reading through the open handle until
// the empty index replaces theirs, and a failed deletion leaves the store
// exactly as it was.
base::Status Store::Clear() {
  std::lock_guard writer(write_mu_);
  if (closed_) return base::Fail("地图数据存储已关闭，无法清空");
  const int remove_error = platform::RemoveFile(path_);
  const bool removed = remove_error == 0;
  if (!removed && remove_error != ENOENT) {
    return base::WrapError(
        base::Error::FromErrno("remove " + platform::Utf8Path(path_), remove_error),
        "删除地图数据文件失败");
  }
  // What was staged went with the file; its undo record has nothing left to undo.
  staged_.reset();
  auto undone = RemoveUndoRecord(path_);
  auto index = std::make_unique<StoreIndex>();
  auto summaries = std::make_shared<const MapSummaries>();
  index_text_.reset();
  file_size_ = 0;
  referenced_bytes_ = 0;
  std::shared_ptr<StoreFile> file;
  {
    std::unique_lock lock(mu_);
    std::swap(idx_, index);
    std::swap(summaries_, summaries);
    listing_.reset();
    dataSize_ = 0;
    file = std::move(file_);
  }
  if (auto s = ReleaseStoreFile(std::move(file)); !s) {
    return base::WrapError(s, "关闭地图数据文件失败");
  }
  // The file is gone whatever the flushes below say, so the store is empty.
  if (auto synced = removed ? base::SyncFolder(path_.parent_path()) : base::Ok(); !synced) {
    return base::WrapError(synced, "删除地图数据文件失败");
  }
  if (!undone) return base::WrapError(undone, "删除地图数据撤销记录失败");
  return base::Ok();
}

void Store::OnWriteData(std::function<void()> hook) {
  std::lock_guard writer(write_mu_);
  write_data_hook_ = std::move(hook);
}

base::Status Store::stage(const std::map<std::string, Bytes>& tiles) {
  const std::int64_t end = staged_ ? staged_->end : std::max<std::int64_t>(file_size_, 8);
  auto plan = planAppend(tiles, end - 8);
  if (!plan) return base::Propagate(plan);
  if (plan->Tiles.empty()) return base::Ok();
  if (!staged_) {
    if (auto s = beginStaging(); !s) return s;
  }
  if (write_data_hook_) write_data_hook_();
  IndexChanges changes;
  if (auto s = sealTiles(staged_->fd(), cipher_, iv_, *plan, staged_->end, changes); !s) {
    (void)rollback();  // the index could name bytes that never reached the file
    return s;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    staged_->entries[std::string(changes[i].first)] = changes[i].second;
    staged_->tags.emplace_back(changes[i].second, TagOf(plan->Tiles[i]->second));
  }
  staged_->end += plan->TotalBytes;
  staged_->bytes += plan->TotalBytes;
  return base::Ok();
}

namespace {

std::int64_t fileSize(int fd) {
  auto info = platform::InfoOf(fd);
  return info ? static_cast<std::int64_t>(info->Size) : -1;
}

}  // namespace

// A store without a file stages into a new file. Otherwise the file at the
// path must still be the one this store reads, at least as long as its last
// commit: the tiles go after that commit's end, so a file that someone else
// cut, copied over or replaced is refused rather than appended to. The undo
// record is on disk before the first byte changes.
base::Status Store::beginStaging() {
  auto staged = std::make_unique<Staged>();
  if (file_size_ == 0) {
    auto temp = createStoreTemp(path_);
    if (!temp) return base::Propagate(temp);
    if (auto s = writeMagic(temp->fd()); !s) return s;
    staged->created.emplace(std::move(*temp));
    staged->end = 8;
    staged_ = std::move(staged);
    return base::Ok();
  }
  std::shared_ptr<StoreFile> source = file_;
  if (!source) {
    auto reopened = StoreFile::Open(path_);
    if (!reopened) return base::WrapError(reopened, "打开地图数据文件失败");
    source = std::move(*reopened);
  }
  auto opened = platform::OpenForUpdate(path_);
  if (!opened) {
    return base::WrapError(
        base::Error::FromErrno("open " + platform::Utf8Path(path_), opened.error()),
        "打开地图数据文件失败");
  }
  staged->in_place.emplace(*opened);
  const int fd = staged->fd();
  const std::int64_t size = fileSize(fd);
  if (!platform::SameFile(fd, source->fd())) {
    return base::Failf("地图数据文件 {} 已被其他程序替换，无法追加，请重启程序",
                       platform::Utf8Path(path_));
  }
  if (size < 8 + dataSize_) return incompleteData(8 + dataSize_ - std::max<std::int64_t>(size, 0));
  if (size < file_size_) {
    return base::Failf("地图数据文件 {} 已被其他程序改动，无法追加，请重启程序",
                       platform::Utf8Path(path_));
  }
  if (auto s = WriteUndoRecord(path_, static_cast<std::uint64_t>(file_size_)); !s) {
    return base::WrapError(s, "写入地图数据撤销记录失败");
  }
  // Bytes past the last commit are what an append that failed left behind.
  const auto end = static_cast<std::uint64_t>(file_size_);
  int err = size > file_size_ ? platform::Truncate(fd, end) : 0;
  if (err == 0) err = platform::SeekTo(fd, end);
  if (err != 0) {
    auto e = base::Error::FromErrno("seek " + platform::Utf8Path(path_), err);
    (void)RemoveUndoRecord(path_);
    return base::WrapError(std::move(e), "写入地图数据失败");
  }
  staged->end = file_size_;
  staged_ = std::move(staged);
  return base::Ok();
}

// The index, its length field and the flush make the staged tiles the new
// generation; only then is it installed and the undo record removed. A
// failure before the flush ends drops what was staged.
base::Status Store::commit(std::unique_ptr<StoreIndex> replacement) {
  if (!staged_) return base::Ok();  // nothing was staged: no tile carried bytes
  IndexChanges changes;
  changes.reserve(staged_->entries.size());
  for (const auto& [key, entry] : staged_->entries) changes.emplace_back(key, entry);

  // The index text spliced, or serialised in full where there is nothing to
  // splice into; the new index is the current one with the changes set at
  // the swap, or a copy where there is no room for them.
  const bool replaced = replacement != nullptr;
  // A store opened from its file has no index text yet: the file's own is
  // read back to splice into, which costs far less than serialising a large
  // index whole.
  if (!replaced && !index_text_ && file_ && file_size_ > 0) {
    std::string json(static_cast<std::size_t>(file_size_ - 12 - dataSize_), '\0');
    if (base::ReadAt(file_->fd(), static_cast<std::uint64_t>(8 + dataSize_),
                     std::as_writable_bytes(std::span(json)))) {
      IndexText read = IndexText::OfFile(std::move(json), idx_->size());
      if (read.Spliceable()) index_text_ = std::make_unique<IndexText>(std::move(read));
    }
  }
  std::unique_ptr<StoreIndex> index = std::move(replacement);
  const bool spliced = !index && index_text_;
  if (index) {
    setAll(*index, changes);
  } else if (!index_text_ || !idx_->HasRoomFor(changes.size())) {
    index = std::make_unique<StoreIndex>(*idx_);
    // Half as much again of room, so the commits after this one are set in
    // place, and copying the index is amortised over them.
    index->Reserve(index->size() + changes.size() + index->size() / 2);
    setAll(*index, changes);
  }
  auto text = spliced ? index_text_->With(changes) : serialized(index ? *index : *idx_);
  if (!text) {
    (void)rollback();
    return base::WrapError(text, "序列化地图数据索引失败");
  }
  std::shared_ptr<const MapSummaries> summaries;
  if (!replaced) {  // an append only adds keys
    std::vector<std::string_view> keys;
    keys.reserve(changes.size());
    for (const auto& change : changes) keys.push_back(change.first);
    summaries = std::make_shared<const MapSummaries>(AddKeys(*summaries_, keys));
  } else {
    summaries = std::make_shared<const MapSummaries>(SummarizeKeys(*index));
  }

  std::int64_t referenced = replaced ? 0 : referenced_bytes_;
  if (replaced) {
    for (const auto& [key, entry] : *index) referenced += entry.Size;
  } else {
    for (const auto& [key, entry] : changes) {
      if (const storeEntry* old = idx_->Find(key)) referenced -= old->Size;
      referenced += entry.Size;
    }
  }

  const int fd = staged_->fd();
  if (auto s = writeStoreIndexTail(fd, text->text()); !s) {
    (void)rollback();
    return s;
  }
  const bool created = staged_->created.has_value();
  base::Status renamed = base::Ok();
  if (created) {
    // Commit flushes the file, renames it into place and flushes the
    // folder. Once the rename went through, the new file is the one on
    // disk, so the store follows it and a failed flush is still reported.
    renamed = staged_->created->Commit();
    if (!renamed && !staged_->created->renamed()) {
      staged_.reset();
      return base::WrapError(renamed, "替换地图数据文件失败");
    }
  } else if (const int err = platform::SyncFile(fd); err != 0) {
    auto e = base::Error::FromErrno("sync " + platform::Utf8Path(path_), err);
    (void)rollback();
    return base::WrapError(std::move(e), "同步地图数据文件失败");
  }
  const std::int64_t data_size = staged_->end - 8;
  const std::int64_t file_size = staged_->end + static_cast<std::int64_t>(text->text().size()) + 4;
  // Kept to the end: `changes` name its keys.
  const std::unique_ptr<Staged> committed = std::move(staged_);
  auto reopened = StoreFile::Open(path_);
  if (reopened) {
    // The new handle starts out knowing the tags: those the old one had
    // learnt (an in-place write leaves every byte before its end where it
    // was) and those of the tiles just written, so neither serving nor the
    // maps' versions reads a tile to hash it.
    TileTagCache& tags = (*reopened)->tags();
    if (!created && file_) file_->tags().CopyInto(tags);
    for (const auto& [entry, tag] : committed->tags) tags.Put(entry.Offset, entry.Size, tag);
  }

  std::shared_ptr<StoreFile> old;
  {
    std::unique_lock lock(mu_);
    if (index) {
      std::swap(idx_, index);
    } else {
      setAll(*idx_, changes);
    }
    std::swap(summaries_, summaries);
    listing_.reset();
    dataSize_ = data_size;
    old = std::exchange(file_, reopened ? *reopened : nullptr);
  }
  file_size_ = file_size;
  referenced_bytes_ = referenced;
  index_text_ = text->Spliceable() ? std::make_unique<IndexText>(std::move(*text)) : nullptr;
  // Nothing was ever written through the old read-only handle, so failing
  // to close it loses nothing; the store has moved on either way.
  (void)ReleaseStoreFile(std::move(old));
  if (!reopened) return base::WrapError(reopened, "地图数据文件已替换但重新打开失败");
  if (!renamed) return base::WrapError(renamed, "替换地图数据文件失败");
  if (!created) {
    if (auto s = RemoveUndoRecord(path_); !s) return base::WrapError(s, "删除地图数据撤销记录失败");
  }
  return base::Ok();
}

// The file cut back to its last commit and flushed before the undo record
// goes; when either fails the record stays, and the next opening applies it.
base::Status Store::rollback() {
  if (!staged_) return base::Ok();
  std::unique_ptr<Staged> staged = std::move(staged_);
  if (staged->created) return base::Ok();  // its temporary file goes with it
  const int fd = staged->fd();
  int err = platform::Truncate(fd, static_cast<std::uint64_t>(file_size_));
  if (platform::IsBlockedByMapping(err))
    err = cutUnmapped(fd, static_cast<std::uint64_t>(file_size_));
  if (err == 0) err = platform::SyncFile(fd);
  if (err != 0) {
    return base::WrapError(base::Error::FromErrno("truncate " + platform::Utf8Path(path_), err),
                           "撤销地图数据写入失败");
  }
  if (auto s = RemoveUndoRecord(path_); !s) return base::WrapError(s, "撤销地图数据写入失败");
  return base::Ok();
}

// Where no file is cut while a view of it is mapped (Windows), readers move
// to an unmapped handle of the same bytes for the cut, and to a new mapping
// after it. A reader still holding the mapped handle (or another process's
// view) keeps the cut from happening: the error stays, and with it the undo
// record, which the next opening applies before it maps anything.
int Store::cutUnmapped(int fd, std::uint64_t size) {
  auto plain = StoreFile::OpenUnmapped(path_);
  if (!plain) return EBUSY;
  std::shared_ptr<StoreFile> mapped;
  {
    std::unique_lock lock(mu_);
    mapped = std::exchange(file_, *plain);
  }
  // Unmapped here unless a read still holds it. Not released: its bytes are
  // still the store's, and a read that took it just now goes on with it.
  mapped.reset();
  const int err = platform::Truncate(fd, size);
  if (auto remapped = StoreFile::Open(path_)) {
    std::unique_lock lock(mu_);
    file_ = std::move(*remapped);
  }
  return err;
}

base::Result<StoreBuilder> StoreBuilder::Create(const fs::path& path, const StoreKey& key) {
  auto cipher = CtrCipher::New(key.Key);
  if (!cipher) return base::Propagate(cipher);
  auto temp = createStoreTemp(path);
  if (!temp) return base::Propagate(temp);
  if (auto s = writeMagic(temp->fd()); !s) return base::Propagate(s);
  return StoreBuilder(std::move(*temp), std::move(*cipher), key.IV);
}

base::Status StoreBuilder::Append(const std::map<std::string, Bytes>& tiles) {
  if (file_.fd() < 0) return base::Fail("地图数据临时文件已放弃，无法追加");
  auto plan = planAppend(tiles, data_size_);
  if (!plan) return base::Propagate(plan);
  IndexChanges changes;
  if (auto s = sealTiles(file_.fd(), cipher_, iv_, *plan, 8 + data_size_, changes); !s) {
    file_.Discard();  // the index may name bytes that never reached the file
    return s;
  }
  setAll(index_, changes);
  data_size_ += plan->TotalBytes;
  return base::Ok();
}

base::Status StoreBuilder::Commit() {
  if (file_.fd() < 0) return base::Fail("地图数据临时文件已放弃，无法完成");
  auto json = index_.Serialize();
  if (!json) {
    file_.Discard();
    return base::WrapError(json, "序列化地图数据索引失败");
  }
  if (auto s = finishStoreTemp(file_, *json); !s) {
    file_.Discard();
    return s;
  }
  if (auto s = file_.Commit(); !s) {
    return base::WrapError(s, "替换地图数据文件失败");
  }
  return base::Ok();
}

}  // namespace orlenta::tiles
