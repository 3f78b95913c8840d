// File-system helpers shared by every subsystem: the running executable's
// path, positioned reads, and replacing a file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orlenta::base {

// The path of the running executable as the kernel reports it (not resolved
// further), e.g. for finding data/ and bin/ beside it.
Result<std::filesystem::path> ExecutablePath();

// Owns a file descriptor and closes it on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { Close(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and returns what close returned; later calls do nothing.
  int Close();

 private:
  int fd_;
};

// Reads exactly buffer.size() bytes at offset without moving any shared file
// position; a short read is an error ("unexpected EOF").
Status ReadAt(int fd, std::uint64_t offset, std::span<std::byte> buffer);

// The whole file's bytes. A missing file is an error of kind NotFound, so
// callers for whom absence is normal can tell it apart.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Flushes a folder's entries (names created, renamed or removed in it) to
// stable storage. Every failure is an error.
Status SyncFolder(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each with permission bits 0755, and
// flushes every folder it makes into its parent, so that the new folders
// survive a crash together with what is later written into them. Folders
// that exist already keep their permission bits.
Status CreateFolders(const std::filesystem::path& dir);

// Renames `from` over `to` and flushes the folders that changed.
Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes all of data to fd, retrying on partial writes and EINTR.
Status WriteAll(int fd, std::span<const std::byte> data);
inline Status WriteAll(int fd, std::string_view data) {
  return WriteAll(fd, std::as_bytes(std::span(data.data(), data.size())));
}

// A new file that replaces `target` only when committed.
//
// Create() makes "<target name>.tmp-<random decimal>" in the target's folder
// (exclusively, so it never overwrites anything; missing folders are made
// with CreateFolders). The caller writes through fd(); Commit() flushes it to
// stable storage, closes it, renames it over the target and flushes the
// folder. If the object dies before the rename the temporary file is
// removed, so every way out leaves nothing behind. Error texts name the file.
class AtomicFile {
 public:
  static Result<AtomicFile> Create(const std::filesystem::path& target, unsigned mode = 0644);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const noexcept { return fd_; }
  const std::filesystem::path& temp_path() const noexcept { return temp_path_; }
  const std::filesystem::path& target() const noexcept { return target_; }

  Status Write(std::span<const std::byte> data) { return WriteAll(fd_, data); }
  Status Write(std::string_view data) { return WriteAll(fd_, data); }

  // fsync, close, rename over the target, fsync the folder. A failure after
  // the rename (the folder flush) is an error too; renamed() then tells the
  // caller that the new content is in place nonetheless.
  Status Commit();
  bool renamed() const noexcept { return renamed_; }

  // Removes the temporary file now; also what the destructor does.
  void Discard() noexcept;

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_path_(std::move(temp)), fd_(fd) {}

  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// An advisory lock on the file "orlenta.lock" in a folder, held for the
// object's life: one process at a time writes the stores and records of that
// folder. The kernel drops the lock when the process ends, however it ends,
// so there is never a stale lock to clean up; the descriptor is not inherited
// by child processes, so a child never keeps it alive either.
class FolderLock {
 public:
  // The folder must exist. When another process (or another FolderLock in
  // this one) holds the lock, fails at once with
  // "另一个 Orlenta 已在运行：<folder>".
  static Result<FolderLock> Acquire(const std::filesystem::path& dir);

  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Convenience: replace `target` with `content` atomically.
Status ReplaceFileContents(const std::filesystem::path& target, std::string_view content,
                           unsigned mode = 0644);

}  // namespace orlenta::base
