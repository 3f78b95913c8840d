#include "tiles/store_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <xxhash.h>

#include "base/files.h"
#include "base/text.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kUndoMagic = "TILEUNDO";
constexpr std::size_t kUndoSize = 24;

using UndoBytes = std::array<std::uint8_t, kUndoSize>;

void putLe64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t le64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

UndoBytes encode(std::uint64_t size) {
  UndoBytes record{};
  std::memcpy(record.data(), kUndoMagic.data(), kUndoMagic.size());
  putLe64(record.data() + 8, size);
  putLe64(record.data() + 16, XXH3_64bits(record.data(), 16));
  return record;
}

std::unexpected<base::Error> errnoError(std::string_view what, const fs::path& path, int err) {
  return std::unexpected(base::Error::FromErrno(std::string(what) + " " + path.string(), err));
}

// The file at `path` replaced by `bytes` in place and flushed; it is new or
// torn, so there is nothing to keep.
base::Status writeSynced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  base::FdCloser fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return errnoError("open", path, errno);
  if (auto s = base::WriteAll(fd.get(), std::as_bytes(bytes)); !s) return s;
  if (::fsync(fd.get()) != 0) return errnoError("sync", path, errno);
  if (fd.Close() != 0) return errnoError("close", path, errno);
  return base::Ok();
}

// Cuts the file at `path` to `size` when it is longer, and flushes it.
base::Status truncateSynced(const fs::path& path, std::uint64_t size) {
  base::FdCloser fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return base::Ok();  // nothing was appended to
    return errnoError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errnoError("stat", path, errno);
  if (static_cast<std::uint64_t>(info.st_size) <= size) return base::Ok();
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return errnoError("truncate", path, errno);
  }
  if (::fsync(fd.get()) != 0) return errnoError("sync", path, errno);
  return base::Ok();
}

// "tiles.dat.tmp-123": what AtomicFile names the temporary files of tiles.dat.
bool isTempOf(std::string_view name, std::string_view store_name) {
  const std::string prefix = std::string(store_name) + ".tmp-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  for (char c : name.substr(prefix.size())) {
    if (!base::IsAsciiDigit(c)) return false;
  }
  return true;
}

std::vector<fs::path> leftoverTemps(const fs::path& store) {
  std::vector<fs::path> found;
  const fs::path folder = store.parent_path().empty() ? fs::path(".") : store.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (isTempOf(it->path().filename().native(), store.filename().native())) {
      found.push_back(it->path());
    }
  }
  return found;
}

bool pathExists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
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
  if (text->size() != kUndoSize || encode(le64(record.data() + 8)) != record) {
    return base::Fail(UndoRecordPath(store).string() + ": torn undo record",
                      base::ErrorKind::BadFormat);
  }
  return le64(record.data() + 8);
}

base::Status RemoveUndoRecord(const fs::path& store) {
  const fs::path record = UndoRecordPath(store);
  if (::unlink(record.c_str()) != 0) {
    if (errno == ENOENT) return base::Ok();
    return errnoError("remove", record, errno);
  }
  return base::SyncFolder(store.parent_path());
}

bool NeedsRecovery(const fs::path& store) {
  return pathExists(UndoRecordPath(store)) || !leftoverTemps(store).empty();
}

base::Status RecoverStore(const fs::path& store) {
  auto recorded = ReadUndoRecord(store);
  if (!recorded && !recorded.error().Is(base::ErrorKind::BadFormat)) {
    return base::Propagate(recorded);
  }
  // The file is cut and flushed before the record goes: a crash in between
  // leaves the record, and the next opening cuts again.
  if (recorded && *recorded) {
    if (auto s = truncateSynced(store, **recorded); !s) return s;
  }
  if (!recorded || *recorded) {
    if (auto s = RemoveUndoRecord(store); !s) return s;
  }
  const std::vector<fs::path> temps = leftoverTemps(store);
  for (const auto& temp : temps) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errnoError("remove", temp, errno);
  }
  if (!temps.empty()) return base::SyncFolder(store.parent_path());
  return base::Ok();
}

}  // namespace orlenta::tiles
