/*
 * Keeps a small checksummed record of a store file's length, and uses it to take back whatever was
 * appended after that length. The record is built and checked by the same encoder, so reading one
 * means re-encoding its size and comparing all bytes. Recovery runs in a fixed order: read the
 * record, cut the store, remove the record, then delete leftover temporary files. No state is kept
 * in memory between calls; everything is derived from the store's path and what lies in its
 * folder.
 */
#include "tiles/store_undo.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <xxhash.h>

#include "base/files.h"
#include "base/text.h"
#include "platform/files.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUndoMagic = "TILEUNDO";
constexpr std::size_t kUndoSize = 24;

using UndoBytes = std::array<std::uint8_t, kUndoSize>;

// Shifting byte by byte gives the same layout on any host: 0x0102 is stored as 02 01 followed by
// six zeros.
void putLe64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t le64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

// The order matters: the hash covers bytes 0 to 15, so the magic and the size must be in place
// before it is computed.
UndoBytes encode(std::uint64_t size) {
  UndoBytes record{};
  std::memcpy(record.data(), kUndoMagic.data(), kUndoMagic.size());
  putLe64(record.data() + 8, size);
  putLe64(record.data() + 16, XXH3_64bits(record.data(), 16));
  return record;
}

std::unexpected<base::Error> errnoError(std::string_view what, const fs::path& path, int err) {
  return std::unexpected(
      base::Error::FromErrno(std::string(what) + " " + platform::Utf8Path(path), err));
}

// The file at `path` replaced by `bytes` in place and flushed; it is new or
// torn, so there is nothing to keep.
base::Status writeSynced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto opened = platform::CreateOrTruncate(path, 0644);
  if (!opened) return errnoError("open", path, opened.error());
  base::FdCloser fd(*opened);
  if (auto s = base::WriteAll(fd.get(), std::as_bytes(bytes)); !s) return s;
  if (const int err = platform::SyncFile(fd.get()); err != 0) return errnoError("sync", path, err);
  // Closed explicitly because close can still report a failed write, which would otherwise go
  // unnoticed.
  if (fd.Close() != 0) return errnoError("close", path, errno);
  return base::Ok();
}

// Cuts the file at `path` to `size` when it is longer, and flushes it.
base::Status truncateSynced(const fs::path& path, std::uint64_t size) {
  auto opened = platform::OpenForWriting(path);
  if (!opened) {
    if (opened.error() == ENOENT) return base::Ok();  // nothing was appended to
    return errnoError("open", path, opened.error());
  }
  base::FdCloser fd(*opened);
  auto info = platform::InfoOf(fd.get());
  if (!info) return errnoError("stat", path, info.error());
  // A file already at or below the recorded size is never extended: with 1000 recorded, 1400 bytes
  // are cut to 1000, while 900 stay 900.
  if (info->Size <= size) return base::Ok();
  if (const int err = platform::Truncate(fd.get(), size); err != 0) {
    return errnoError("truncate", path, err);
  }
  if (const int err = platform::SyncFile(fd.get()); err != 0) return errnoError("sync", path, err);
  return base::Ok();
}

// "tiles.dat.tmp-123": what AtomicFile names the temporary files of tiles.dat.
bool isTempOf(std::string_view name, std::string_view store_name) {
  const std::string prefix = std::string(store_name) + ".tmp-";
  // RecoverStore deletes what matches here, so the suffix must be digits and at least one:
  // "tiles.dat.tmp-" and "tiles.dat.tmp-12a" are both left alone.
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (!base::IsAsciiDigit(c)) return false;
  }
  return true;
}

std::vector<fs::path> leftoverTemps(const fs::path& store) {
  std::vector<fs::path> found;
  // A bare file name has an empty parent path, which cannot be iterated, so the current folder is
  // named instead.
  const fs::path folder = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (isTempOf(platform::Utf8Path(it->path().filename()), platform::Utf8Path(store.filename()))) {
      found.push_back(it->path());
    }
  }
  return found;
}

}  // namespace

fs::path UndoRecordPath(const fs::path& store) {
  fs::path record = store;
  record += ".undo";
  return record;
}

base::Status WriteUndoRecord(const fs::path& store, std::uint64_t size) {
  const UndoBytes record = encode(size);
  if (auto s = writeSynced(UndoRecordPath(store), record); !s) return s;
  // Flushing the file does not make its new name durable; the folder needs its own flush.
  return base::SyncFolder(store.parent_path());
}

base::Result<std::optional<std::uint64_t>> ReadUndoRecord(const fs::path& store) {
  auto text = base::ReadFile(UndoRecordPath(store));
  if (!text) {
    if (text.error().Is(base::ErrorKind::NotFound)) return std::nullopt;
    return base::Propagate(text);
  }
  UndoBytes record{};
  if (text->size() == kUndoSize) std::memcpy(record.data(), text->data(), kUndoSize);
  // One comparison covers magic, size and checksum. The length test comes first, since a record of
  // another length was not copied and is still all zeros.
  if (text->size() != kUndoSize || encode(le64(record.data() + 8)) != record) {
    return base::Fail(platform::Utf8Path(UndoRecordPath(store)) + ": torn undo record",
                      base::ErrorKind::BadFormat);
  }
  return le64(record.data() + 8);
}

base::Status RemoveUndoRecord(const fs::path& store) {
  const fs::path record = UndoRecordPath(store);
  if (const int err = platform::RemoveFile(record); err != 0) {
    if (err == ENOENT) return base::Ok();
    return errnoError("remove", record, err);
  }
  return base::SyncFolder(store.parent_path());
}

bool NeedsRecovery(const fs::path& store) {
  return platform::NameExists(UndoRecordPath(store)) || !leftoverTemps(store).empty();
}

base::Status RecoverStore(const fs::path& store) {
  auto recorded = ReadUndoRecord(store);
  // Only a torn record may be passed over. After any other read error the record might be valid,
  // so nothing is touched and it stays for a later attempt.
  if (!recorded && !recorded.error().Is(base::ErrorKind::BadFormat)) {
    return base::Propagate(recorded);
  }
  // The file is cut and flushed before the record goes: a crash in between
  // leaves the record, and the next opening cuts again.
  if (recorded && *recorded) {
    if (auto s = truncateSynced(store, **recorded); !s) return s;
  }
  // True for a torn record and for a valid one, even of size 0, since the optional is tested and
  // not its number; false only when there is no record.
  if (!recorded || *recorded) {
    if (auto s = RemoveUndoRecord(store); !s) return s;
  }
  const std::vector<fs::path> temps = leftoverTemps(store);
  for (const auto& temp : temps) {
    if (const int err = platform::RemoveFile(temp); err != 0 && err != ENOENT) {
      return errnoError("remove", temp, err);
    }
  }
  // One folder flush covers all the removals.
  if (!temps.empty()) return base::SyncFolder(store.parent_path());
  return base::Ok();
}

}  // namespace orlenta::tiles
