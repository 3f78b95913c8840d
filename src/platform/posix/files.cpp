/*
 * Wraps the POSIX file calls so that failure comes back as an errno value, either in a SysResult
 * or as an int where 0 means success. Descriptors are plain ints that the caller owns and hands to
 * CloseFile, and the ones opened here are close-on-exec. Reads, writes and copies may move fewer
 * bytes than asked, so callers loop. A lasting replacement takes SyncFile on the new file,
 * RenameOver, then SyncFolder on the folder, in that order.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orlenta::platform {
namespace fs = std::filesystem;
namespace {

SysResult<int> openRetrying(const fs::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Must take the call's result directly, as anything run in between could change errno.
int status(int rc) { return rc == 0 ? 0 : errno; }

FileInfo infoFrom(const struct stat& st) {
  // A negative size becomes 0, as the cast would turn it into a huge number.
  return {S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
          st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0};
}

}  // namespace

SysResult<int> OpenForReading(const fs::path& path) {
  return openRetrying(path, O_RDONLY | O_CLOEXEC);
}

SysResult<int> OpenForReadingAtOnce(const fs::path& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming ours.
  return openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

SysResult<int> CreateExclusive(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  // The umask may have taken bits away.
  if (::fchmod(fd, mode) != 0) {
    // Saved before close and unlink can change it; the half-made file is removed so that a retry
    // does not meet EEXIST.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return fd;
}

SysResult<int> OpenOrCreate(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

SysResult<int> OpenForWriting(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

SysResult<int> OpenForUpdate(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// An existing file is emptied at once and keeps its permissions; mode, less the umask, applies
// only to a new one.
SysResult<int> CreateOrTruncate(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another file.
int CloseFile(int fd) { return status(::close(fd)); }

SysResult<std::size_t> ReadSome(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> ReadSomeAt(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> WriteSome(int fd, std::span<const std::byte> data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> CopyRange(int in, std::uint64_t offset, int out, std::size_t size) {
  for (;;) {
    // A copy, since the kernel advances it; the source keeps its own position, while out is
    // written at and moves its position.
    loff_t source_offset = static_cast<loff_t>(offset);
    const ssize_t n = ::copy_file_range(in, &source_offset, out, nullptr, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

bool IsOutOfSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// Nothing to recognise: POSIX systems rename over and cut a file even while it is mapped.
bool IsBlockedByMapping(int) { return false; }

int SeekTo(int fd, std::uint64_t offset) {
  const auto at = static_cast<off_t>(offset);
  return ::lseek(fd, at, SEEK_SET) == at ? 0 : errno;
}

int Truncate(int fd, std::uint64_t size) {
  return status(::ftruncate(fd, static_cast<off_t>(size)));
}

bool SameFile(int a, int b) {
  struct stat first {
  }, second{};
  // A device and inode pair names one file, so hard links to it compare equal.
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

int SyncFile(int fd) { return status(::fsync(fd)); }

int SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = rc != 0 ? errno : 0;
  ::close(fd);
  return err;
}

int RenameOver(const fs::path& from, const fs::path& to) {
  return status(::rename(from.c_str(), to.c_str()));
}

int RemoveFile(const fs::path& path) { return status(::unlink(path.c_str())); }

int MakeFolder(const fs::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), mode) != 0) return errno;
  return status(::chmod(dir.c_str(), mode));  // mkdir honours the umask
}

int SetPermissions(int fd, unsigned mode) { return status(::fchmod(fd, mode)); }

bool NameExists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling one still counts as a name.
  return ::lstat(path.c_str(), &st) == 0;
}

SysResult<FileInfo> InfoOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return infoFrom(st);
}

SysResult<FileInfo> InfoOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return infoFrom(st);
}

int TryLockWhole(int fd) {
  // flock, not fcntl: its lock belongs to the open file, so a second
  // descriptor in the same process conflicts too.
  int rc;
  do {
    // EWOULDBLOCK means someone else holds the lock.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace orlenta::platform
