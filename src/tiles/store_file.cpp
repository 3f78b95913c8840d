#include "tiles/store_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orlenta::tiles {
namespace {

// The regular file behind fd, mapped read-only whole; empty when it cannot be.
std::span<const std::uint8_t> mapWhole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return {};
  return {static_cast<const std::uint8_t*>(data), size};
}

}  // namespace

base::Result<std::shared_ptr<StoreFile>> StoreFile::Open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open " + path.string(), errno));
  return std::make_shared<StoreFile>(fd, mapWhole(fd));
}

StoreFile::~StoreFile() {
  if (!mapped_.empty()) {
    ::munmap(const_cast<std::uint8_t*>(mapped_.data()), mapped_.size());
  }
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) ::close(fd);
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
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      return std::unexpected(base::Error::FromErrno("close", errno));
    }
  }
  return base::Ok();
}

}  // namespace orlenta::tiles
