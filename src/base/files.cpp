/*
 * Wraps Linux file calls so that failures come back as Error values and finished changes survive a
 * crash. A replacement is written to a temporary file beside its target, flushed, closed, renamed
 * over the target, and then the folder is flushed; any other order could leave a name pointing at
 * incomplete data. AtomicFile and FolderLock own their descriptors and give them up on
 * destruction. The folder helpers flush the parent of what they create or rename, since a new name
 * is part of the folder's data.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace orlenta::base {
namespace fs = std::filesystem;

Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::FromErrorCode("readlink /proc/self/exe", ec));
  return path;
}

// Forgets the descriptor even when close fails, because Linux has released the number by then and
// another open may reuse it. Returns 0 when nothing is open.
int FdCloser::Close() {
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

// Fills the whole buffer or fails, without moving the file's own position. If 100 bytes are wanted
// at offset 40 and 60 arrive, the next pread asks for 40 at offset 100.
Status ReadAt(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", errno));
    }
    if (n == 0) return Fail("unexpected EOF");
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path.string(), errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// write may take only part of the data, so the span shrinks by what was taken until it is empty.
Status WriteAll(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("write", errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Ok();
}

namespace {

// Each thread seeds its own engine once, so callers need no lock.
std::uint64_t randomNumber() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// The parent of a bare file name is an empty path, which here means the current folder.
std::string folderName(const fs::path& dir) { return dir.empty() ? "." : dir.string(); }

std::unexpected<Error> errnoError(std::string_view what, const fs::path& path, int err) {
  return std::unexpected(Error::FromErrno(fmt::format("{} {}", what, path.string()), err));
}

}  // namespace

Status SyncFolder(const fs::path& dir) {
  const std::string name = folderName(dir);
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", name, errno);
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errnoError("sync", name, err);
  return Ok();
}

// Creates missing parents first, then flushes each new folder's entry. For "a/b/c" with only "a"
// present, it makes "a/b" and flushes "a", then makes "a/b/c" and flushes "a/b". An existing
// folder keeps its mode.
Status CreateFolders(const fs::path& dir) {
  if (dir.empty()) return Ok();
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Ok();
    return errnoError("mkdir", dir, ENOTDIR);
  }
  // The root is its own parent, so the comparison ends the recursion there.
  if (const fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto s = CreateFolders(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: theirs to flush.
    if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Ok();
    return errnoError("mkdir", dir, err);
  }
  if (::chmod(dir.c_str(), 0755) != 0)
    return errnoError("chmod", dir, errno);  // mkdir honours the umask
  return SyncFolder(dir.parent_path());
}

Status RenameFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(
        Error::FromErrno(fmt::format("rename {} {}", from.string(), to.string()), errno));
  }
  if (auto s = SyncFolder(to.parent_path()); !s) return s;
  // A move between folders changes two of them, and the old name's removal must be flushed too.
  if (from.parent_path() != to.parent_path()) return SyncFolder(from.parent_path());
  return Ok();
}

// The temporary file sits in the target's folder because rename cannot cross file systems. The
// target itself stays untouched until Commit.
Result<AtomicFile> AtomicFile::Create(const fs::path& target, mode_t mode) {
  if (auto s = CreateFolders(target.parent_path()); !s) return Propagate(s);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(randomNumber() % 10'000'000'000ULL);
    // O_EXCL refuses a name already in use, so another writer's file is never opened; the loop
    // then draws a new number.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errnoError("open", temp, errno);
    }
    // open applies the umask to the mode, so the exact bits are set afterwards.
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return errnoError("chmod", temp, err);
    }
    return AtomicFile(target, std::move(temp), fd);
  }
  return Fail("open " + target.string() + ".tmp-*: too many name collisions");
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)),
      renamed_(other.renamed_) {
  // A moved-from path has no guaranteed value; cleared, it keeps the other object's destructor
  // from unlinking this file.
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

// Both members are reset as they are released, so repeated calls do nothing, and after a
// successful rename there is nothing left to remove.
void AtomicFile::Discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }
}

// Can succeed once: a second call finds no open descriptor and fails. Errors before the rename
// remove the temporary file and leave the old target in place.
Status AtomicFile::Commit() {
  if (fd_ < 0 || temp_path_.empty()) return Fail("atomic file already finished");
  // The names are taken first: Discard forgets them.
  const fs::path temp = temp_path_;
  if (::fsync(fd_) != 0) {
    const int err = errno;
    Discard();
    return errnoError("sync", temp, err);
  }
  // fd_ is emptied before the result is known, so that Discard does not close the same number
  // twice.
  if (::close(std::exchange(fd_, -1)) != 0) {
    const int err = errno;
    Discard();
    return errnoError("close", temp, err);
  }
  if (::rename(temp.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(
        Error::FromErrno(fmt::format("rename {} {}", temp.string(), target_.string()), err));
  }
  // From here the new content is under the target's name; if the folder flush below fails, the
  // caller gets an error but the target stays replaced.
  temp_path_.clear();
  renamed_ = true;
  return SyncFolder(target_.parent_path());
}

// The lock lasts as long as the returned object keeps the descriptor open. The lock file stays on
// disk afterwards; its presence alone does not mean that the folder is taken.
Result<FolderLock> FolderLock::Acquire(const fs::path& dir) {
  const fs::path file = (dir.empty() ? fs::path(".") : dir) / "orlenta.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", file, errno);
  // flock, not fcntl: its lock belongs to this open file, so a second
  // acquisition in the same process conflicts too.
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Failf("另一个 Orlenta 已在运行：{}", folderName(dir));
    return errnoError("lock", file, err);
  }
  return FolderLock(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

// An early return after a failed write destroys `file`, which removes the temporary file and
// leaves the target as it was.
Status ReplaceFileContents(const fs::path& target, std::string_view content, mode_t mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return base::Propagate(file);
  if (auto s = file->Write(content); !s) return s;
  return file->Commit();
}

}  // namespace orlenta::base
