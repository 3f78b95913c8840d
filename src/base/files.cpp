/*
 * Turns the platform layer's error codes into Error values and builds crash-safe file replacement
 * on top of them. The usual path runs from AtomicFile::Create, which makes the target's folders
 * and a temporary file, through WriteAll to Commit, which flushes, closes and renames; SyncFolder
 * then makes the new name durable. Ownership rests on two markers: a descriptor of -1 and an empty
 * temporary path mean that nothing is left to clean up. FolderLock keeps its lock for as long as
 * its descriptor stays open.
 */
#include "base/files.h"

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace orlenta::base {
namespace fs = std::filesystem;

Result<fs::path> ExecutablePath() {
  auto path = platform::ExecutablePath();
  if (!path) return std::unexpected(Error::FromErrno("readlink /proc/self/exe", path.error()));
  return *path;
}

// The descriptor is forgotten even when closing fails, so the destructor cannot close a number
// that may since belong to another file. The platform call returns the error code, which is put
// back into errno for callers.
int FdCloser::Close() {
  const int err = fd_ >= 0 ? platform::CloseFile(fd_) : 0;
  fd_ = -1;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

Status ReadAt(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // After 4 of 10 bytes wanted at offset 100, the next read asks for 6 at 104.
    auto n = platform::ReadSomeAt(fd, offset + done, buffer.subspan(done));
    if (!n) return std::unexpected(Error::FromErrno("read", n.error()));
    if (*n == 0) return Fail("unexpected EOF");
    done += *n;
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  auto fd = platform::OpenForReading(path);
  if (!fd) return std::unexpected(Error::FromErrno("open " + platform::Utf8Path(path), fd.error()));
  std::string content;
  std::byte buffer[65536];
  for (;;) {
    auto n = platform::ReadSome(*fd, buffer);
    if (!n) {
      platform::CloseFile(*fd);
      return std::unexpected(Error::FromErrno("read " + platform::Utf8Path(path), n.error()));
    }
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(buffer), *n);
  }
  platform::CloseFile(*fd);
  return content;
}

Status WriteAll(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = platform::WriteSome(fd, data);
    if (!n) return std::unexpected(Error::FromErrno("write", n.error()));
    data = data.subspan(*n);
  }
  return Ok();
}

namespace {

std::uint64_t randomNumber() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// A bare file name has an empty parent path, which stands for the current folder.
std::string folderName(const fs::path& dir) { return dir.empty() ? "." : platform::Utf8Path(dir); }

std::unexpected<Error> errnoError(std::string_view what, const fs::path& path, int err) {
  return std::unexpected(
      Error::FromErrno(fmt::format("{} {}", what, platform::Utf8Path(path)), err));
}

}  // namespace

Status SyncFolder(const fs::path& dir) {
  const std::string name = folderName(dir);
  if (const int err = platform::SyncFolder(name); err != 0) return errnoError("sync", name, err);
  return Ok();
}

Status CreateFolders(const fs::path& dir) {
  if (dir.empty()) return Ok();
  auto isFolder = [&dir] {
    auto info = platform::InfoOf(dir);
    return info && info->Folder;
  };
  if (auto info = platform::InfoOf(dir)) {
    if (info->Folder) return Ok();
    return errnoError("mkdir", dir, ENOTDIR);
  }
  // Parents come first. The recursion ends at an existing folder, an empty path or a root, which
  // is its own parent.
  if (const fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto s = CreateFolders(parent); !s) return s;
  }
  // A trailing slash leads to EEXIST as well: the parent of "a/b/" is "a/b", which the recursion
  // has just made.
  if (const int err = platform::MakeFolder(dir, 0755); err != 0) {
    // Made meanwhile by someone else: theirs to flush.
    if (err == EEXIST && isFolder()) return Ok();
    return errnoError("mkdir", dir, err);
  }
  return SyncFolder(dir.parent_path());
}

Status RenameFile(const fs::path& from, const fs::path& to) {
  if (const int err = platform::RenameOver(from, to); err != 0) {
    return std::unexpected(Error::FromErrno(
        fmt::format("rename {} {}", platform::Utf8Path(from), platform::Utf8Path(to)), err));
  }
  // The new name is flushed before the removal of the old one; a failure here does not undo the
  // rename.
  if (auto s = SyncFolder(to.parent_path()); !s) return s;
  if (from.parent_path() != to.parent_path()) return SyncFolder(from.parent_path());
  return Ok();
}

Result<AtomicFile> AtomicFile::Create(const fs::path& target, unsigned mode) {
  if (auto s = CreateFolders(target.parent_path()); !s) return Propagate(s);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The temporary file sits beside the target because a rename cannot cross file systems. Only a
    // name already taken leads to another try; other errors end the loop.
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(randomNumber() % 10'000'000'000ULL);
    auto fd = platform::CreateExclusive(temp, mode);
    if (!fd) {
      if (fd.error() == EEXIST) continue;
      return errnoError("open", temp, fd.error());
    }
    return AtomicFile(target, std::move(temp), *fd);
  }
  return Fail("open " + platform::Utf8Path(target) + ".tmp-*: too many name collisions");
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      renamed_(other.renamed_) {
  // A moved-from path has unspecified content; left uncleared, it could make the other object's
  // destructor delete the file this one now owns.
  other.temp_path_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    temp_path_ = std::move(other.temp_path_);
    fd_ = std::exchange(other.fd_, -1);
    renamed_ = other.renamed_;
    other.temp_path_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() noexcept {
  if (fd_ >= 0) {
    platform::CloseFile(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    platform::RemoveFile(temp_path_);
    temp_path_.clear();
  }
}

Status AtomicFile::Commit() {
  if (fd_ < 0 || temp_path_.empty()) return Fail("atomic file already finished");
  // The names are taken first: Discard forgets them.
  const fs::path temp = temp_path_;
  // Flushed before the rename, or a crash could leave the target's name on incomplete content.
  if (const int err = platform::SyncFile(fd_); err != 0) {
    Discard();
    return errnoError("sync", temp, err);
  }
  // The member becomes -1 before the result is known, so Discard does not close the descriptor
  // twice.
  if (const int err = platform::CloseFile(std::exchange(fd_, -1)); err != 0) {
    Discard();
    return errnoError("close", temp, err);
  }
  if (const int err = platform::RenameOver(temp, target_); err != 0) {
    Discard();
    return std::unexpected(Error::FromErrno(
        fmt::format("rename {} {}", platform::Utf8Path(temp), platform::Utf8Path(target_)), err));
  }
  // The temporary name is gone, so the destructor must not try to remove it. Both members are set
  // before the folder flush, which may still fail.
  temp_path_.clear();
  renamed_ = true;
  return SyncFolder(target_.parent_path());
}

Result<FolderLock> FolderLock::Acquire(const fs::path& dir) {
  const fs::path file = (dir.empty() ? fs::path(".") : dir) / "orlenta.lock";
  auto fd = platform::OpenOrCreate(file, 0644);
  if (!fd) return errnoError("open", file, fd.error());
  // The lock belongs to this descriptor, so a second acquisition in the
  // same process conflicts too.
  if (const int err = platform::TryLockWhole(*fd); err != 0) {
    platform::CloseFile(*fd);
    if (err == EWOULDBLOCK) return Failf("另一个 Orlenta 已在运行：{}", folderName(dir));
    return errnoError("lock", file, err);
  }
  return FolderLock(*fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor gives up the lock held so far.
    if (fd_ >= 0) platform::CloseFile(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) platform::CloseFile(fd_);
}

Status ReplaceFileContents(const fs::path& target, std::string_view content, unsigned mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return base::Propagate(file);
  // On a failed write the destructor removes the temporary file and the target keeps its old
  // content.
  if (auto s = file->Write(content); !s) return s;
  return file->Commit();
}

}  // namespace orlenta::base
