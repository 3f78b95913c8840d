// The undo record of a store appended in place, and putting a store's folder
// back to its last commit after a crash.
//
// An append writes after the end of the store file and never changes the
// bytes before it. Before its first byte, "<store>.undo" is written beside
// the store and flushed together with the folder:
//   0   8  "TILEUNDO"
//   8   8  the store file's size before the append (unsigned 64-bit LE)
//   16  8  XXH3-64 of bytes 0..15 (unsigned 64-bit LE)
// Once the append's index and length field are written and flushed, the
// record is removed and the folder flushed. A valid record therefore means
// "everything after this size is an append that did not finish"; a record
// that fails its checksum was torn while being written, before the store
// was touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace orlenta::tiles {

std::filesystem::path UndoRecordPath(const std::filesystem::path& store);

// Writes the record of a store `size` bytes long and flushes it and its folder.
base::Status WriteUndoRecord(const std::filesystem::path& store, std::uint64_t size);

// The size a valid record holds; nullopt when there is none. A torn record is
// an error of kind BadFormat.
base::Result<std::optional<std::uint64_t>> ReadUndoRecord(const std::filesystem::path& store);

// Removes the record (none is no failure) and flushes the folder.
base::Status RemoveUndoRecord(const std::filesystem::path& store);

// Whether the store's folder holds an undo record or a temporary file of the
// store ("<store>.tmp-<digits>") left by a crash.
bool NeedsRecovery(const std::filesystem::path& store);

// Puts the store back to its last commit: a valid record is applied (the
// file cut to the recorded size and flushed) and removed, a torn one removed,
// and temporary files of the store removed. Only for a caller that holds
// the folder's lock: another writer's append in progress would be undone.
base::Status RecoverStore(const std::filesystem::path& store);

}  // namespace orlenta::tiles
