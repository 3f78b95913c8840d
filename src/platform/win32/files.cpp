/*
 * Offers POSIX-style file calls on top of Win32. The Open and Create functions go through
 * openHandle, which wraps a Win32 handle in a C runtime descriptor; later calls turn that
 * descriptor back into its handle with handleOf. Failures leave here as errno values, either
 * inside a SysResult or as an int where 0 means success. ReadSome, WriteSome and SeekTo share the
 * one file position kept with the handle, so calls on the same descriptor affect each other.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <climits>

#include "platform/win32/system_error.h"

namespace orlenta::platform {
namespace fs = std::filesystem;

// Several system codes fold into one errno value, and a code not listed becomes EIO, so callers
// can only tell apart what this table separates. Winsock codes have numbers of their own, apart
// from the file errors, which lets socket code use the same switch.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER: return EINVAL;
    // IsBlockedByMapping relies on this being the only code that yields EBUSY.
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case WSAEINVAL: return EINVAL;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAENOBUFS: return ENOBUFS;
    default: return EIO;
  }
}

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. The length is passed explicitly, so no terminator is counted: a lone "é" is one wide unit
// and gives n = 2. Empty text returns early because the system call rejects a length of zero.
std::string Utf8Of(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The reverse of Utf8Of, in the same two passes. With flags of 0, malformed UTF-8 is replaced
// rather than refused, so such text does not convert back to the same bytes.
std::wstring WideOf(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

namespace {

// The handle is borrowed: it still belongs to the descriptor and must not be closed on its own.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Every handle shares reading, writing and deletion, so that a store file
// that is open (or mapped) can still be renamed over or removed, as on POSIX
// systems; handles are not inherited by child processes.
SysResult<int> openHandle(const fs::path& path, DWORD access, DWORD disposition, int crt_flags) {
  // FILE_FLAG_BACKUP_SEMANTICS lets this open folders as well as files, so a successful open does
  // not prove that the path is a regular file; InfoOf tells them apart.
  HANDLE h = ::CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastErrno());
  // From here on the descriptor owns the handle, and closing the descriptor closes both. Only when
  // no descriptor could be made does the handle have to be closed by hand.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return std::unexpected(EMFILE);
  }
  return fd;
}

// The system calls take a 32-bit count, and a plain cast of 4 GiB would become 0, which a reader
// would take for the end of the file. Capped at 1 GiB, a 5 GiB request moves at most 1 GiB, so
// callers must go on from the returned count.
DWORD chunkOf(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
}

FileInfo infoFrom(DWORD attributes, std::uint64_t size) {
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool device = (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
  return {!folder && !device, folder, folder ? 0 : size};
}

}  // namespace

SysResult<int> OpenForReading(const fs::path& path) {
  return openHandle(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

SysResult<int> OpenForReadingAtOnce(const fs::path& path) { return OpenForReading(path); }

// CREATE_NEW checks for the name and creates the file in one step, so of two callers racing for a
// name only one succeeds and the other gets EEXIST.
SysResult<int> CreateExclusive(const fs::path& path, unsigned) {
  return openHandle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR);
}

// Unlike CreateOrTruncate, this keeps the contents of a file that already exists.
SysResult<int> OpenOrCreate(const fs::path& path, unsigned) {
  return openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR);
}

SysResult<int> OpenForWriting(const fs::path& path) {
  return openHandle(path, GENERIC_WRITE, OPEN_EXISTING, _O_WRONLY);
}

SysResult<int> OpenForUpdate(const fs::path& path) {
  return openHandle(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, _O_RDWR);
}

SysResult<int> CreateOrTruncate(const fs::path& path, unsigned) {
  return openHandle(path, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY);
}

// _close is a runtime call and reports through errno, not through GetLastError.
int CloseFile(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

SysResult<std::size_t> ReadSome(int fd, std::span<std::byte> buffer) {
  DWORD got = 0;
  if (!::ReadFile(handleOf(fd), buffer.data(), chunkOf(buffer.size()), &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // A pipe whose writer has closed counts as the end, reported as 0 bytes like the end of a
    // file.
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(ErrnoOf(error));
  }
  return got;
}

SysResult<std::size_t> ReadSomeAt(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  // On a handle opened for synchronous use, an offset in OVERLAPPED reads
  // there and waits (and leaves the handle's position after what it read).
  OVERLAPPED at{};
  // The 64-bit offset travels in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(handleOf(fd), buffer.data(), chunkOf(buffer.size()), &got, &at)) {
    const DWORD error = ::GetLastError();
    // With an explicit offset, a read at or past the end fails with this code instead of
    // succeeding with 0 bytes, so it is turned back into 0.
    if (error == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(ErrnoOf(error));
  }
  return got;
}

SysResult<std::size_t> WriteSome(int fd, std::span<const std::byte> data) {
  DWORD done = 0;
  if (!::WriteFile(handleOf(fd), data.data(), chunkOf(data.size()), &done, nullptr)) {
    return std::unexpected(LastErrno());
  }
  return done;
}

// Block cloning (FSCTL_DUPLICATE_EXTENTS_TO_FILE) exists only on ReFS.
SysResult<std::size_t> CopyRange(int, std::uint64_t, int, std::size_t) {
  return std::unexpected(ENOSYS);
}

bool IsOutOfSpace(int err) { return err == ENOSPC; }

bool IsBlockedByMapping(int err) { return err == EBUSY; }

int SeekTo(int fd, std::uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(handleOf(fd), at, nullptr, FILE_BEGIN) ? 0 : LastErrno();
}

// A file with a mapped view cannot be cut (ERROR_USER_MAPPED_FILE, EBUSY
// here): the error says so rather than leaving readers a view past the end.
int Truncate(int fd, std::uint64_t size) {
  // Sets the size without using or moving the file position; a size beyond the current end makes
  // the file longer.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end)
             ? 0
             : LastErrno();
}

// Compares volume and file index, so two hard links to one file count as the same. A failed query
// also gives false.
bool SameFile(int a, int b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return ::GetFileInformationByHandle(handleOf(a), &first) &&
         ::GetFileInformationByHandle(handleOf(b), &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

int SyncFile(int fd) { return ::FlushFileBuffers(handleOf(fd)) ? 0 : LastErrno(); }

// NTFS journals its folder entries itself, and a folder handle cannot be
// flushed without write access to the folder: nothing to ask for.
int SyncFolder(const fs::path&) { return 0; }

int RenameOver(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  const DWORD error = ::GetLastError();
  // Only these two errors suggest a target in use; anything else is final. If the second attempt
  // fails as well, the caller still gets this first error.
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return ErrnoOf(error);
  // The target is open or mapped elsewhere: a rename with POSIX semantics
  // (Windows 10 1607 and later) replaces it all the same, and its readers
  // keep the file they opened.
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ErrnoOf(error);
  // With RootDirectory null, the new name has to be a full path.
  const std::wstring target = fs::absolute(to).wstring();
  // The structure already contains one character of FileName, which leaves room for a terminator
  // in the zeroed storage. FileNameLength leaves it out and counts bytes: four characters give 8.
  const std::size_t size = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  std::string storage(size, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;  // FILE_RENAME_FLAG_*
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  *reinterpret_cast<DWORD*>(&info->ReplaceIfExists) = kReplaceIfExists | kPosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  const bool renamed =
      ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(size));
  ::CloseHandle(h);
  return renamed ? 0 : ErrnoOf(error);
}

int RemoveFile(const fs::path& path) { return ::DeleteFileW(path.c_str()) ? 0 : LastErrno(); }

// Makes one level only: a missing parent gives ENOENT, an existing name EEXIST.
int MakeFolder(const fs::path& dir, unsigned) {
  return ::CreateDirectoryW(dir.c_str(), nullptr) ? 0 : LastErrno();
}

// Windows keeps access in ACLs, which a new file inherits from its folder.
int SetPermissions(int, unsigned) { return 0; }

// True for folders too; a name whose attributes cannot be read counts as absent.
bool NameExists(const fs::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

SysResult<FileInfo> InfoOf(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handleOf(fd), &info)) return std::unexpected(LastErrno());
  return infoFrom(info.dwFileAttributes,
                  (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

// Looks the name up without opening it, so the name may stand for another file by the time it is
// opened; the overload above describes the file actually held.
SysResult<FileInfo> InfoOf(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
    return std::unexpected(LastErrno());
  }
  return infoFrom(info.dwFileAttributes,
                  (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
}

// Locks from offset 0 over the largest possible length, so bytes added later are covered too. It
// never waits: a range locked through another handle, even one of this process, gives EWOULDBLOCK.
// Closing the file releases the lock.
int TryLockWhole(int fd) {
  OVERLAPPED whole{};
  if (::LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
    return 0;
  }
  return LastErrno();
}

}  // namespace orlenta::platform
