// The pieces of a store write that Store and StoreBuilder share, and the
// tests drive directly: copying the magic and the enciphered tile data,
// writing the index tail, and what a store has staged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/stop_signal.h"
#include "tiles/store.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {

enum class CopyMethod {
  Kernel,    // copy_file_range where the file system allows it, else a read loop
  ReadLoop,  // always the 1 MiB positioned-read loop
};

// A run of bytes [From, End) of a store file that a new file keeps; From is
// never below 8, the end of the magic.
struct DataRun {
  std::int64_t From = 0;
  std::int64_t End = 0;
};

// Writes the store's magic and then the runs of `in`, back to back, to `out`,
// an empty file, leaving its position after them. A file shorter than a run
// fails with the incomplete-data message. Whatever the method, the bytes
// written are the same; the kernel's copy shares the source's extents where
// the file system can. A raised `stop` (may be null) ends the copy between
// pieces with "整理已取消" (Cancelled).
base::Status copyStoreData(int in, int out, std::span<const DataRun> runs,
                           CopyMethod method = CopyMethod::Kernel,
                           const base::StopSignal* stop = nullptr);

// An empty temporary file beside `path`, its folders made first.
base::Result<base::AtomicFile> createStoreTemp(const std::filesystem::path& path);

// Writes the index text and its length to the temporary file and flushes it.
base::Status finishStoreTemp(const base::AtomicFile& temp, std::string_view index_json);

// The whole store written anew at `path` by replacing it: the magic, the
// runs of `source`, the index and its length, flushed and renamed over it.
// `before_copy` (may be empty) runs just before the copy; a raised `stop`
// (may be null) ends the copy and removes the temporary file.
base::Status writeStoreFile(const std::filesystem::path& path, int source,
                            std::span<const DataRun> runs, std::string_view index_json,
                            const std::function<void()>& before_copy, const base::StopSignal* stop);

// Writes the index text followed by its length (32-bit LE). A text longer
// than `max_length` (what the length field can hold) is refused before
// anything is written.
base::Status writeStoreIndexTail(int out, std::string_view json,
                                 std::uint64_t max_length = kMaxIndexLength);

// Tiles written to the file since the last commit, not yet in its index.
struct Store::Staged {
  // A store with no file yet stages into a new temporary file that the
  // commit renames into place; otherwise the tiles go after the end of the
  // store file itself, behind an undo record.
  std::optional<base::AtomicFile> created;
  std::optional<base::FdCloser> in_place;
  std::int64_t end = 0;    // where the next tile goes
  std::int64_t bytes = 0;  // tile bytes staged
  std::map<std::string, storeEntry> entries;
  // The tags of the staged tiles, from their plain bytes as they were
  // written, for the new generation's handle.
  std::vector<std::pair<storeEntry, TileTag>> tags;

  int fd() const { return created ? created->fd() : in_place ? in_place->get() : -1; }
};

}  // namespace orlenta::tiles
