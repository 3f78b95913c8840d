// Files as the operating system keeps them. Descriptors are the C runtime's
// `int`s on every system, so the rest of the program passes them around the
// same way; what differs (how a file is opened so that it can be replaced
// while open, positioned reads, flushes, locks) lives behind these calls.
//
// Failures are error numbers in errno's terms (ENOENT, EEXIST, EWOULDBLOCK,
// ENOSPC, ...), translated from the system's own codes where it has others,
// so that callers word and classify them one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace orlenta::platform {

// A value, or the error number of the call that failed.
template <class T>
using SysResult = std::expected<T, int>;

// The path's text in UTF-8, for libraries and messages (on Windows a path
// is UTF-16 inside, and its plain string() would be the ANSI code page).
inline std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// Opens an existing file for reading. The descriptor is not inherited by
// child processes, and the file can still be renamed over or removed by
// others while it is open.
SysResult<int> OpenForReading(const std::filesystem::path& path);

// As OpenForReading, but never waits on the file: a FIFO or a device opens
// at once, and never becomes the controlling terminal.
SysResult<int> OpenForReadingAtOnce(const std::filesystem::path& path);

// Creates a new file for writing that must not exist yet
// (EEXIST when it does), with permission bits `mode` exactly, whatever the
// umask, where the system has such bits.
SysResult<int> CreateExclusive(const std::filesystem::path& path, unsigned mode);

// Opens a file for reading and writing, creating it with `mode` when missing.
SysResult<int> OpenOrCreate(const std::filesystem::path& path, unsigned mode);

// Opens an existing file for writing only, or for reading and writing, at
// its start.
SysResult<int> OpenForWriting(const std::filesystem::path& path);
SysResult<int> OpenForUpdate(const std::filesystem::path& path);

// Opens a file for writing, emptied, creating it with `mode` when missing.
SysResult<int> CreateOrTruncate(const std::filesystem::path& path, unsigned mode);

// Closes the descriptor; the error number of a failed close, else 0.
int CloseFile(int fd);

// Reads up to buffer.size() bytes at the file position; 0 at the end.
SysResult<std::size_t> ReadSome(int fd, std::span<std::byte> buffer);

// Reads up to buffer.size() bytes at offset; 0 at the end. Many threads may
// read one descriptor so at once. Windows moves the descriptor's position
// as it reads, so a descriptor is read either this way or by ReadSome,
// never both.
SysResult<std::size_t> ReadSomeAt(int fd, std::uint64_t offset, std::span<std::byte> buffer);

// Writes up to data.size() bytes at the file position.
SysResult<std::size_t> WriteSome(int fd, std::span<const std::byte> data);

// Copies up to `size` bytes at `offset` of `in` to the file position of
// `out` inside the kernel, which clones whole extents on file systems that
// share them. ENOSYS, EXDEV, EINVAL, EOPNOTSUPP, EBADF or EPERM: not
// possible between these two files (or on this system); copy by reading.
SysResult<std::size_t> CopyRange(int in, std::uint64_t offset, int out, std::size_t size);

// The errors that say the file system has no room left for what was
// written (ENOSPC, and EDQUOT where there are quotas).
bool IsOutOfSpace(int err);

// Moves the file position to `offset` from the start.
int SeekTo(int fd, std::uint64_t offset);

// Cuts (or extends) the file to `size` bytes; the position stays.
int Truncate(int fd, std::uint64_t size);

// The error of a Truncate that a mapped view of the file is in the way of:
// Windows cuts no file while one is mapped, whoever mapped it. Never on POSIX
// systems, where a view past the new end simply faults when read.
bool IsBlockedByMapping(int err);

// Whether two descriptors name the same file (not merely equal content).
bool SameFile(int a, int b);

// Flushes the file's content and size to stable storage.
int SyncFile(int fd);

// Flushes a folder's entries (names created, renamed or removed in it) to
// stable storage, where the system can be asked to.
int SyncFolder(const std::filesystem::path& dir);

// Renames `from` over `to`, replacing it in one step; readers that have `to`
// open (or mapped) keep what they opened. Windows can replace a file that
// is open only with a rename of POSIX semantics (Windows 10 1607 and later,
// on NTFS); where it has none, this fails with EACCES and changes nothing,
// and a writer must change the file in place instead.
int RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a file still open elsewhere goes once the last handle does.
int RemoveFile(const std::filesystem::path& path);

// Makes one folder with permission bits `mode` exactly (EEXIST when the name
// exists).
int MakeFolder(const std::filesystem::path& dir, unsigned mode);

// Sets the permission bits of an open file, where the system has them.
int SetPermissions(int fd, unsigned mode);

// Whether anything has this name: a file, a folder, a link (even one that
// leads nowhere).
bool NameExists(const std::filesystem::path& path);

struct FileInfo {
  bool Regular = false;  // a plain file (not a folder, device or pipe)
  bool Folder = false;
  std::uint64_t Size = 0;
};
SysResult<FileInfo> InfoOf(int fd);
SysResult<FileInfo> InfoOf(const std::filesystem::path& path);

// Takes an exclusive lock on the whole file without waiting: EWOULDBLOCK
// when another descriptor (in this process or another) holds one. The lock
// ends with the descriptor, and so with the process, however it ends.
int TryLockWhole(int fd);

}  // namespace orlenta::platform
