// One tile store file: enciphered tiles followed by a plain JSON index.
//
// File layout (all integers little-endian; D = data length, L = index length):
//   0        8  magic "TILEMAP\x01"
//   8        D  data section: each tile AES-CTR enciphered on its own
//   8+D      L  index: JSON object {"<tile key>":{"offset":N,"size":M},...}
//   8+D+L    4  L as an unsigned 32-bit integer
// D is never stored; a reader derives it as file size - L - 12.
// The whole format (cipher and counter rule, index, keys, how a write
// reaches the disk) is described in docs/store-format.md.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/byte_buffer.h"
#include "base/error.h"
#include "base/files.h"
#include "base/stop_signal.h"
#include "tiles/ctr_cipher.h"
#include "tiles/import_result.h"
#include "tiles/map_summary.h"
#include "tiles/tile_listing.h"
#include "tiles/tile_tag.h"

namespace orlenta::tiles {

using Bytes = std::vector<std::uint8_t>;

// The figures of one generation of a store, read together (Store::Figures).
struct StoreFigures {
  std::int64_t Count = 0;
  std::int64_t DataSize = 0;
  std::shared_ptr<const MapSummaries> Summaries;  // never null
  std::shared_ptr<const TileListing> Listing;     // never null
};

// The data key (32 bytes of text) and the initial counter block shared by
// every tile of both stores.
struct StoreKey {
  std::string Key;
  std::array<std::uint8_t, 16> IV{};
};

struct storeEntry {
  std::uint32_t Offset = 0;
  std::uint32_t Size = 0;
  friend bool operator==(const storeEntry&, const storeEntry&) = default;
};

inline constexpr std::array<std::uint8_t, 8> kStoreMagic = {'T', 'I', 'L', 'E', 'M', 'A', 'P', 1};
// The largest tile Get reads; also the largest entry an import accepts.
inline constexpr std::uint32_t kMaxTileSize = 4 * 1024 * 1024;
// 8 + D must still fit in an unsigned 32-bit offset.
inline constexpr std::int64_t kMaxDataSize = 4294967287;
// The index length field is an unsigned 32-bit number.
inline constexpr std::uint64_t kMaxIndexLength = 4294967295;
// The longest tile key a store accepts: far above any real tile path, and
// small enough that a million keys cannot make the index unwritable.
inline constexpr std::size_t kMaxTileKeyLength = 1024;

// (processed, total) of an import; called on the importing thread.
using ImportProgress = std::function<void(std::int64_t processed, std::int64_t total)>;

class StoreIndex;  // store_index.h
class IndexText;   // index_text.h
class StoreFile;   // store_file.h

// An open store. Always held by std::shared_ptr: the tile service, the remote
// updater and imports share one object per file.
class Store {
 public:
  // A missing file is no error: the store starts empty and the first write
  // creates the file.
  static base::Result<std::shared_ptr<Store>> OpenStore(const std::filesystem::path& path,
                                                        const StoreKey& key);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The plain tile, or nullopt for every kind of failure.
  std::optional<Bytes> Get(std::string_view key) const;
  // The same into `out` (its contents unspecified when false): a caller that
  // reads many tiles reuses one buffer.
  bool GetInto(std::string_view key, base::ByteBuffer& out) const;
  // GetInto, and the tag of the tile read; nullopt when GetInto fails.
  std::optional<TileTag> GetTagged(std::string_view key, base::ByteBuffer& out) const;
  // The tile's tag without reading it once this generation of the store has
  // served it; the first time, the tile is read into `scratch` and hashed.
  // nullopt where Get would fail.
  std::optional<TileTag> Tag(std::string_view key, base::ByteBuffer& scratch) const;
  // A tile of the current generation held open: its bytes stay readable
  // through the handle it keeps, whatever writers install meanwhile.
  struct Located {
    storeEntry Entry;
    std::shared_ptr<StoreFile> File;  // keeps the handle open during the read
  };
  // The readable entry of `key`, or nullopt.
  std::optional<Located> Locate(std::string_view key) const { return locate(key); }
  // GetTagged for a located tile.
  std::optional<TileTag> ReadTagged(const Located& tile, base::ByteBuffer& out) const;
  // The tag of `tile` (see Tag); reads it into `scratch` the first time.
  std::optional<TileTag> TagFor(const Located& tile, base::ByteBuffer& scratch) const;
  // The plain bytes [offset, offset + out.size()) of `tile`; false when
  // they cannot be read.
  bool ReadPart(const Located& tile, std::uint64_t offset, std::span<std::uint8_t> out) const;

  std::unordered_map<std::string, storeEntry> Entries() const;
  // Up to `count` of the keys for which `wanted` holds, evenly spread over the
  // index in file order: a sample of a large store without copying its index.
  std::vector<std::string> SpreadKeys(std::size_t count,
                                      const std::function<bool(std::string_view)>& wanted) const;
  std::int64_t Count() const;
  std::int64_t DataSize() const;
  std::map<std::string, std::int64_t> Maps() const;
  // What the keys of this generation cover, summarised when it was
  // installed (never null).
  std::shared_ptr<const MapSummaries> Summaries() const;
  // What the keys of this generation hold (tile_listing.h), listed the first
  // time it is asked for and kept until the next generation (never null).
  std::shared_ptr<const TileListing> Listing() const;
  // Count, data size, summaries and listing of one generation: an answer
  // built from several of them never mixes two.
  StoreFigures Figures() const;
  base::Status Close();

  // Writes (store_write.cpp). Writers run one at a time. A batch of tiles
  // goes after the current end of the file, then the new index and its
  // length field; the bytes before the old end are never changed, so
  // lookups go on reading the old generation through the old handle while a
  // write runs, and are held back only for the moment the new index and
  // handle are swapped in. An undo record beside the file (store_undo.h)
  // makes a crash leave the old store or the new one.
  //
  // Append is Stage then Commit. Remove writes a new index only; Clear
  // deletes the file.
  base::Status Append(const std::map<std::string, Bytes>& tiles);
  base::Status Remove(const std::vector<std::string>& keys);
  base::Status Clear();

  // Stage writes a batch's tiles to the file without making them visible;
  // Commit writes the index that makes every staged tile visible (a write
  // of the whole index: the importer commits only every so often). A
  // failed Stage or Commit drops what was staged since the last commit;
  // so does Rollback, and Close.
  base::Status Stage(const std::map<std::string, Bytes>& tiles);
  base::Status Commit();
  base::Status Rollback();
  // Tile bytes staged since the last commit, and the length of the index the
  // next commit writes again (that of the current one).
  std::int64_t StagedBytes() const;
  std::int64_t IndexBytes() const;

  // Data section bytes that no index entry refers to (replaced and removed
  // tiles, the indexes of earlier commits): what Compact would reclaim.
  std::int64_t UnreferencedBytes() const;
  // The committed length of the file; 0 without one.
  std::int64_t FileBytes() const;

  // The file's length before and after a compaction.
  struct Compaction {
    std::int64_t Before = 0;
    std::int64_t After = 0;
  };
  // Rewrites the store keeping only the bytes its index refers to
  // (store_compact.cpp): into a temporary file beside it, flushed and
  // renamed over it, while lookups read the old generation through the old
  // handle; tiles staged and not committed are committed first. A raised
  // `stop` abandons the copy ("整理已取消", Cancelled): the store stays as it
  // was, its staged tiles committed.
  base::Result<Compaction> Compact(const base::StopSignal* stop = nullptr);

  // Called by each write just before it writes tile data, with no lock but
  // the writers' held; tests hold a write there.
  void OnWriteData(std::function<void()> hook);

  // Reads a zip map package (or a folder of tiles) and appends its tiles in batches (importer.cpp),
  // on a thread of its own at a lower priority than serving. On error the result gathered so far is
  // dropped; batches already appended stay in the store. A raised `stop` cancels it before its next
  // tile.
  base::Result<ImportResult> Import(const std::filesystem::path& package,
                                    const ImportProgress& progress = {},
                                    const base::StopSignal* stop = nullptr);

  // Where the store says, once per handle, that its file failed under a
  // read (cut short or unreadable); its tiles then read as not found.
  void OnUnreadable(std::function<void(const std::string& message)> report);

  const std::filesystem::path& Path() const { return path_; }

 private:
  Store(std::filesystem::path path, CtrCipher cipher, std::array<std::uint8_t, 16> iv);

  std::optional<Located> locate(std::string_view key) const;
  bool readTile(const Located& tile, std::span<std::uint8_t> out) const;
  void reportUnreadable() const;
  // This generation's listing, made now if it has none; mu_ held shared.
  std::shared_ptr<const TileListing> listingLocked() const;
  // The kept tag of `tile`, or the tag of `plain` (its bytes), kept from now on.
  static TileTag keepTag(const Located& tile, std::span<const std::uint8_t> plain);

  // The writer's side (store_write.cpp), run with write_mu_ held.
  struct Staged;
  base::Status stage(const std::map<std::string, Bytes>& tiles);
  base::Status beginStaging();
  // Writes the index (the current one with the staged tiles set, or
  // `replacement` with them set: null for the current one), flushes and
  // installs it. No default argument: clang would need StoreIndex whole here.
  base::Status commit(std::unique_ptr<StoreIndex> replacement);
  base::Status rollback();
  int cutUnmapped(int fd, std::uint64_t size);  // write_mu_ held

  const std::filesystem::path path_;
  const CtrCipher cipher_;  // holds the private copy of the key
  const std::array<std::uint8_t, 16> iv_;

  // Held by every writer (Append, Remove, Clear, Close) for its whole run.
  // Only its holder changes the fields below, so it reads them without mu_.
  mutable std::mutex write_mu_;
  std::function<void()> write_data_hook_;  // guarded by write_mu_
  // The current generation's index text once a write made it (null before
  // and after Clear), so the next commit splices its tiles into it; guarded
  // by write_mu_.
  std::unique_ptr<IndexText> index_text_;
  // The committed length of the file, 12 + D + L (0 without a file), and the
  // tiles staged after it; guarded by write_mu_.
  std::int64_t file_size_ = 0;
  std::unique_ptr<Staged> staged_;
  // The sum of the sizes of the index's entries; guarded by write_mu_.
  std::int64_t referenced_bytes_ = 0;

  // Guards file_, idx_, summaries_, dataSize_, closed_: shared by lookups,
  // exclusive only while a writer swaps in their new values.
  mutable std::shared_mutex mu_;
  std::shared_ptr<StoreFile> file_;
  std::unique_ptr<StoreIndex> idx_;
  std::shared_ptr<const MapSummaries> summaries_;
  std::int64_t dataSize_ = 0;
  bool closed_ = false;
  // This generation's listing, or null until asked for. Made while holding
  // mu_ shared and listing_mu_ (so it is made once); dropped by a writer
  // with mu_ exclusive as it swaps in a new generation.
  std::function<void(const std::string&)> on_unreadable_;  // guarded by mu_
  mutable std::mutex listing_mu_;
  mutable std::shared_ptr<const TileListing> listing_;
};

// Whether a store is worth compacting after a write: more than half of its
// file unreferenced, and at least kCompactAtLeast bytes of it.
inline constexpr std::int64_t kCompactAtLeast = 64 << 20;
bool WorthCompacting(std::int64_t unreferenced, std::int64_t file_bytes);

// The map name: the text before the first "/", empty when there is none.
std::string_view mapNameOf(std::string_view key);

// Whether the name ends in ".webp", in any letter case.
bool HasWebPExtension(std::string_view name);

}  // namespace orlenta::tiles
