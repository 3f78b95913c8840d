#include "tiles/store_file.h"

#include <cerrno>

#include "platform/files.h"
#include "platform/mapping.h"

namespace orlenta::tiles {
namespace {

// The regular file behind fd, mapped read-only whole; empty when it cannot be.
std::span<const std::uint8_t> mapWhole(int fd) {
  auto st = platform::InfoOf(fd);
  if (!st || !st->Regular || st->Size == 0) return {};
  return platform::MapReadOnly(fd, static_cast<std::size_t>(st->Size));
}

}  // namespace

base::Result<std::shared_ptr<StoreFile>> StoreFile::Open(const std::filesystem::path& path) {
  auto fd = platform::OpenForReading(path);
  if (!fd)
    return std::unexpected(base::Error::FromErrno("open " + platform::Utf8Path(path), fd.error()));
  return std::make_shared<StoreFile>(*fd, mapWhole(*fd));
}

base::Result<std::shared_ptr<StoreFile>> StoreFile::OpenUnmapped(
    const std::filesystem::path& path) {
  auto fd = platform::OpenForReading(path);
  if (!fd)
    return std::unexpected(base::Error::FromErrno("open " + platform::Utf8Path(path), fd.error()));
  return std::make_shared<StoreFile>(*fd, std::span<const std::uint8_t>());
}

StoreFile::~StoreFile() {
  platform::Unmap(mapped_);
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) platform::CloseFile(fd);
}

base::Status ReleaseStoreFile(std::shared_ptr<StoreFile> file) {
  if (!file) return base::Ok();
  file->closed_.store(true, std::memory_order_release);
  // Only the store hands out references, and the caller holds its lock, so a
  // count of one cannot grow again.
  if (file.use_count() == 1) {
    // The count is read relaxed; the fence orders the close after the
    // reads of every reader whose release of the handle it saw.
    std::atomic_thread_fence(std::memory_order_acquire);
    const int fd = file->fd_.exchange(-1, std::memory_order_acq_rel);
    if (const int err = fd >= 0 ? platform::CloseFile(fd) : 0; err != 0 && err != EINTR) {
      return std::unexpected(base::Error::FromErrno("close", err));
    }
  }
  return base::Ok();
}

}  // namespace orlenta::tiles
