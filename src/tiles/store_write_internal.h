// The pieces of a store write that Store and StoreBuilder share, and the
// tests drive directly: copying the magic and the enciphered tile data,
// writing the index tail, and what a store has staged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "tiles/store.h"
#include "tiles/store_index.h"

namespace orlenta::tiles {

enum class CopyMethod {
  Kernel,    // copy_file_range where the file system allows it, else a read loop
  ReadLoop,  // always the 1 MiB positioned-read loop
};

// Writes the store's magic and then the n data bytes that follow the magic
// of `in` (none when `in` is -1) to `out`, an empty file, leaving its
// position after them. A file shorter than 8 + n fails with the
// incomplete-data message. Whatever the method, the bytes written are the
// same; the kernel's copy shares the source's extents where the file system
// can.
base::Status CopyStorePrefix(int in, int out, std::int64_t n,
                             CopyMethod method = CopyMethod::Kernel);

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
  std::map<std::string, StoreEntry> entries;
  // The tags of the staged tiles, from their plain bytes as they were
  // written, for the new generation's handle.
  std::vector<std::pair<StoreEntry, TileTag>> tags;

  int fd() const { return created ? created->fd() : in_place ? in_place->get() : -1; }
};

}  // namespace orlenta::tiles
