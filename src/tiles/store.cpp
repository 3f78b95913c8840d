/*
 * Opens a tile store file and serves reads from it. OpenStore settles what an interrupted write
 * left, checks the frame and index, and fills the store before anyone else can see it. A tile read
 * first copies the index entry and the file handle under mu_, then reads and deciphers with no
 * lock held, so a writer can install a new generation meanwhile. Tags are kept per file handle,
 * the listing per generation. Locks are taken in the order write_mu_, mu_, listing_mu_.
 */
#include "tiles/store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/mapped_read.h"
#include "tiles/index_text.h"
#include "tiles/store_file.h"
#include "tiles/store_index.h"
#include "tiles/store_undo.h"
#include "tiles/store_write_internal.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

// A frame or index that is not this format: the only failures that say the
// file itself is unusable, as opposed to the key, the disk or the system.
template <class... Args>
std::unexpected<base::Error> badFormat(fmt::format_string<Args...> f, Args&&... args) {
  return base::Fail(fmt::format(f, std::forward<Args>(args)...), base::ErrorKind::BadFormat);
}

struct ParsedIndex {
  StoreIndex Index;
  std::int64_t DataSize = 0;
};

// Validates the file's frame step by step and parses its index.
base::Result<ParsedIndex> readStoreIndex(int fd, std::int64_t size) {
  // The magic (8) and the length field (4) alone take 12 bytes; a shorter file would make the
  // offsets below overlap or go negative.
  if (size < 12) return badFormat("地图数据文件太小（{} 字节），不是合法的数据文件", size);

  std::array<std::byte, 8> magic{};
  if (auto s = base::ReadAt(fd, 0, magic); !s) {
    return base::WrapError(s, "读取地图数据文件魔数失败");
  }
  if (std::memcmp(magic.data(), kStoreMagic.data(), magic.size()) != 0) {
    return badFormat(
        "地图数据文件魔数不匹配（{}），可能不是本程序的数据文件",
        base::Quoted(std::string_view(reinterpret_cast<const char*>(magic.data()), magic.size())));
  }

  std::array<std::uint8_t, 4> length_field{};
  if (auto s = base::ReadAt(fd, static_cast<std::uint64_t>(size - 4),
                            std::as_writable_bytes(std::span(length_field)));
      !s) {
    return base::WrapError(s, "读取地图数据文件索引长度失败");
  }
  // Assembled byte by byte, so the result does not depend on the machine's byte order: 2C 01 00 00
  // gives 300.
  const std::uint32_t length =
      std::uint32_t{length_field[0]} | std::uint32_t{length_field[1]} << 8 |
      std::uint32_t{length_field[2]} << 16 | std::uint32_t{length_field[3]} << 24;
  // A file of 1000 bytes with an index of 200 has its index at 796 and a data section of 788
  // bytes. The signed 64-bit sum lets an oversized length go negative, which the next check
  // refuses, instead of wrapping.
  const std::int64_t index_start = size - std::int64_t{length} - 4;
  if (index_start < 8) return badFormat("地图数据文件索引长度非法（{} 字节），文件已损坏", length);

  auto index = StoreIndex::Read(length, [&](std::size_t pos, std::span<char> out) {
    return base::ReadAt(fd, static_cast<std::uint64_t>(index_start) + pos,
                        std::as_writable_bytes(out));
  });
  if (!index) {
    // A failed read keeps its own kind, since it does not show that the file is damaged.
    if (!index.error().Is(base::ErrorKind::BadFormat)) {
      return base::WrapError(index, "读取地图数据文件索引失败");
    }
    return std::unexpected(
        base::Wrapf(index.error(), "地图数据文件索引已损坏").WithKind(base::ErrorKind::BadFormat));
  }

  for (const auto& [key, entry] : *index) {
    // Offsets count from the start of the file, so none may fall inside the magic. The sum is
    // 64-bit because two 32-bit values could wrap. With the index at 796, offset 700 and size 96
    // just fits; size 97 is refused.
    if (entry.Offset < 8 || std::int64_t{entry.Offset} + std::int64_t{entry.Size} > index_start) {
      return badFormat("地图数据文件索引条目越界：{}", key);
    }
  }
  return ParsedIndex{std::move(*index), index_start - 8};
}

}  // namespace

// The index and summaries start empty but never null, so a store without a file answers its
// queries without null checks.
Store::Store(std::filesystem::path path, CtrCipher cipher, std::array<std::uint8_t, 16> iv)
    : path_(std::move(path)),
      cipher_(std::move(cipher)),
      iv_(iv),
      idx_(std::make_unique<StoreIndex>()),
      summaries_(std::make_shared<const MapSummaries>()) {}

// Defined here because the header only declares the types its unique_ptr members own.
Store::~Store() = default;

base::Result<std::shared_ptr<Store>> Store::OpenStore(const std::filesystem::path& path,
                                                      const StoreKey& key) {
  if (path.empty()) return base::Fail("地图数据文件路径不能为空");
  auto cipher = CtrCipher::New(key.Key);
  if (!cipher) return base::Propagate(cipher);
  std::shared_ptr<Store> store(new Store(path, std::move(*cipher), key.IV));

  // What a crashed write left is put right first, when no other program
  // writes this folder (its lock is free); otherwise the store is read as
  // its last commit left it, which the undo record tells.
  if (NeedsRecovery(path)) {
    // A bare file name has an empty parent path; its folder is the current one.
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto lock = base::FolderLock::Acquire(folder)) {
      if (auto s = RecoverStore(path); !s) return base::WrapError(s, "恢复地图数据文件失败");
    }
  }
  auto file = StoreFile::Open(path);
  if (!file) {
    if (file.error().Is(base::ErrorKind::NotFound)) return store;
    return base::WrapError(file, "打开地图数据文件失败");
  }
  // Asked of the open descriptor, not the path, so the size belongs to the very file that is read.
  auto st = platform::InfoOf((*file)->fd());
  if (!st) {
    return base::WrapError(base::Error::FromErrno("stat " + platform::Utf8Path(path), st.error()),
                           "读取地图数据文件信息失败");
  }
  if (st->Folder) return base::Failf("地图数据文件路径是目录：{}", platform::Utf8Path(path));

  auto size = static_cast<std::int64_t>(st->Size);
  // Bytes past the recorded length belong to an unfinished write. With 5000 bytes on disk and 4200
  // recorded, the length field is read at 4196, not 4996.
  if (auto recorded = ReadUndoRecord(path); recorded && *recorded) {
    size = std::min(size, static_cast<std::int64_t>(**recorded));
  }
  auto parsed = readStoreIndex((*file)->fd(), size);
  if (!parsed) return base::Propagate(parsed);
  store->file_size_ = size;
  // This sum and the summaries read the parsed index, so both come before it is moved into the
  // store. No lock is needed, as no other thread has the store yet.
  for (const auto& [key, entry] : parsed->Index) store->referenced_bytes_ += entry.Size;
  store->file_ = std::move(*file);
  store->summaries_ = std::make_shared<const MapSummaries>(SummarizeKeys(parsed->Index));
  *store->idx_ = std::move(parsed->Index);
  store->dataSize_ = parsed->DataSize;
  return store;
}

std::optional<Store::Located> Store::locate(std::string_view key) const {
  Located found;
  {
    std::shared_lock lock(mu_);
    // The pointer is good only while mu_ is held, so the entry is copied out along with a share of
    // the file.
    const storeEntry* entry = idx_->Find(key);
    if (entry == nullptr || !file_) return std::nullopt;
    found = Located{*entry, file_};
  }
  // The size comes from the index, so it is bounded here, before callers allocate a buffer of that
  // size.
  if (found.Entry.Size == 0 || found.Entry.Size > kMaxTileSize || found.File->closed()) {
    return std::nullopt;
  }
  return found;
}

bool Store::readTile(const Located& tile, std::span<std::uint8_t> out) const {
  return ReadPart(tile, 0, out);
}

bool Store::ReadPart(const Located& tile, std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Subtracting from the size avoids a sum that could wrap. For a tile of 100 bytes, offset 90
  // takes at most 10 bytes.
  if (offset > tile.Entry.Size || out.size() > tile.Entry.Size - offset) return false;
  const std::uint64_t at = std::uint64_t{tile.Entry.Offset} + offset;
  if (const auto sealed = tile.File->Mapped(at, out.size())) {
    // The cipher position counts from the tile's start, not the file's, because each tile is
    // enciphered on its own.
    auto decipher = [&] { cipher_.ApplyAt(iv_, offset, *sealed, out); };
    if (platform::GuardMappedRead(decipher)) return true;
    // The file fails under its mapping: this tile and every later one of
    // this handle read as not found (through the descriptor, which reports
    // the failure as an error), and the process lives on.
    CtrCipher::ForgetThreadContext();
    if (tile.File->MarkMappingFailed()) reportUnreadable();
    return false;
  }
  if (!base::ReadAt(tile.File->fd(), at, std::as_writable_bytes(out))) return false;
  // The descriptor read put enciphered bytes into out, so they are deciphered in place.
  cipher_.ApplyAt(iv_, offset, out, out);
  return true;
}

void Store::OnUnreadable(std::function<void(const std::string& message)> report) {
  std::unique_lock lock(mu_);
  on_unreadable_ = std::move(report);
}

// The callback is copied under the lock and called after it is released, so it may call back into
// the store without deadlock.
void Store::reportUnreadable() const {
  std::function<void(const std::string&)> report;
  {
    std::shared_lock lock(mu_);
    report = on_unreadable_;
  }
  if (report) {
    report(fmt::format("读取地图数据文件 {} 失败（文件被截断或无法读取），其中的瓦片按不存在处理",
                       platform::Utf8Path(path_)));
  }
}

std::optional<Bytes> Store::Get(std::string_view key) const {
  const auto found = locate(key);
  if (!found) return std::nullopt;
  Bytes tile(found->Entry.Size);
  if (!readTile(*found, tile)) return std::nullopt;
  return tile;
}

bool Store::GetInto(std::string_view key, base::ByteBuffer& out) const {
  const auto found = locate(key);
  // The buffer is resized only once the key is found; a missing key leaves it untouched.
  return found && readTile(*found, out.Resize(found->Entry.Size));
}

// Tags are filed by offset and size within one handle, so keys that share the same bytes share a
// tag. `plain` must be the whole tile, not a part. Two threads may both hash a new tile, but they
// store the same value.
TileTag Store::keepTag(const Located& tile, std::span<const std::uint8_t> plain) {
  TileTagCache& tags = tile.File->tags();
  if (auto known = tags.Find(tile.Entry.Offset, tile.Entry.Size)) return *known;
  const TileTag tag = TagOf(plain);
  tags.Put(tile.Entry.Offset, tile.Entry.Size, tag);
  return tag;
}

std::optional<TileTag> Store::GetTagged(std::string_view key, base::ByteBuffer& out) const {
  const auto found = locate(key);
  if (!found) return std::nullopt;
  return ReadTagged(*found, out);
}

std::optional<TileTag> Store::ReadTagged(const Located& tile, base::ByteBuffer& out) const {
  if (!readTile(tile, out.Resize(tile.Entry.Size))) return std::nullopt;
  return keepTag(tile, out.bytes());
}

std::optional<TileTag> Store::Tag(std::string_view key, base::ByteBuffer& scratch) const {
  const auto found = locate(key);
  if (!found) return std::nullopt;
  return TagFor(*found, scratch);
}

std::optional<TileTag> Store::TagFor(const Located& tile, base::ByteBuffer& scratch) const {
  // A known tag returns without touching scratch, so callers must not take scratch for the tile's
  // bytes.
  if (auto known = tile.File->tags().Find(tile.Entry.Offset, tile.Entry.Size)) return *known;
  if (!readTile(tile, scratch.Resize(tile.Entry.Size))) return std::nullopt;
  return keepTag(tile, scratch.bytes());
}

std::unordered_map<std::string, storeEntry> Store::Entries() const {
  // The shared lock lasts for the whole copy, and a writer waits that long to swap in its index.
  std::shared_lock lock(mu_);
  std::unordered_map<std::string, storeEntry> copy;
  copy.reserve(idx_->size());
  for (const auto& [key, entry] : *idx_) copy.emplace(key, entry);
  return copy;
}

// Counts the matches in a first pass, then takes every stride-th one in a second. With 1000
// matches and count 3 the stride is 333, giving matches 0, 333 and 666. `wanted` runs under mu_
// and must answer the same in both passes.
std::vector<std::string> Store::SpreadKeys(
    std::size_t count, const std::function<bool(std::string_view)>& wanted) const {
  std::vector<std::string> keys;
  if (count == 0) return keys;
  std::shared_lock lock(mu_);
  std::size_t matching = 0;
  for (const auto& [key, entry] : *idx_) matching += wanted(key) ? 1 : 0;
  // Fewer matches than `count` would give a stride of 0; at least 1 takes them all.
  const std::size_t stride = std::max<std::size_t>(1, matching / count);
  std::size_t seen = 0;
  for (const auto& [key, entry] : *idx_) {
    // The division rounds down, so more than `count` keys can fall on the stride; in the example,
    // match 999 is left out here.
    if (keys.size() == count) break;
    if (wanted(key) && seen++ % stride == 0) keys.emplace_back(key);
  }
  return keys;
}

std::int64_t Store::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(idx_->size());
}

std::int64_t Store::DataSize() const {
  std::shared_lock lock(mu_);
  return dataSize_;
}

std::map<std::string, std::int64_t> Store::Maps() const {
  // Tally under string_view first: far fewer map names than tiles.
  boost::unordered_flat_map<std::string_view, std::int64_t, std::hash<std::string_view>> counts;
  std::map<std::string, std::int64_t> maps;
  // The tallied names are views into the index's keys, so the lock is held until they are copied
  // into `maps`.
  std::shared_lock lock(mu_);
  for (const auto& [key, entry] : *idx_) {
    const std::string_view name = mapNameOf(key);
    // Keys without a map name are not tallied, so the counts can sum to less than Count().
    if (!name.empty()) ++counts[name];
  }
  for (const auto& [name, count] : counts) maps.emplace(name, count);
  return maps;
}

std::shared_ptr<const MapSummaries> Store::Summaries() const {
  std::shared_lock lock(mu_);
  return summaries_;
}

std::shared_ptr<const TileListing> Store::Listing() const {
  std::shared_lock lock(mu_);
  return listingLocked();
}

std::shared_ptr<const TileListing> Store::listingLocked() const {
  // Several readers can hold mu_ shared at once; this lock keeps them from setting listing_
  // together.
  std::lock_guard listing_lock(listing_mu_);
  if (!listing_) listing_ = std::make_shared<const TileListing>(*idx_);
  return listing_;
}

StoreFigures Store::Figures() const {
  std::shared_lock lock(mu_);
  // Uses listingLocked, not Listing, because this thread already holds mu_ and must not lock it
  // again.
  return StoreFigures{static_cast<std::int64_t>(idx_->size()), dataSize_, summaries_,
                      listingLocked()};
}

base::Status Store::Close() {
  // Waits for a running writer to finish and keeps out later ones while the store closes.
  std::lock_guard writer(write_mu_);
  // Tiles staged and not committed are dropped, as a crash would drop them.
  auto undone = rollback();
  std::shared_ptr<StoreFile> file;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // Lookups from here on find no file and give nullopt, while the index stays, so Count and Maps
    // still answer.
    file = std::move(file_);
  }
  // Released outside mu_, so lookups are not held back by it. Its error takes precedence over that
  // of the rollback.
  if (auto s = ReleaseStoreFile(std::move(file)); !s) {
    return base::WrapError(s, "关闭地图数据文件失败");
  }
  return undone;
}

// "a/b/c" gives "a"; "/b" and "b" both give an empty name.
std::string_view mapNameOf(std::string_view key) {
  const auto slash = key.find('/');
  return slash == std::string_view::npos ? std::string_view{} : key.substr(0, slash);
}

bool HasWebPExtension(std::string_view name) {
  return base::EqualsIgnoreCase(base::ExtensionOf(name), ".webp");
}

}  // namespace orlenta::tiles
