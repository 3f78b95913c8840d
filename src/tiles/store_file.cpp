#include "tiles/store_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orlenta::tiles {

base::Result<std::shared_ptr<StoreFile>> StoreFile::Open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(base::Error::FromErrno("open " + path.string(), errno));
  return std::make_shared<StoreFile>(fd);
}

StoreFile::~StoreFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status releaseStoreFile(std::shared_ptr<StoreFile> file) {
  if (!file) return base::Ok();
  file->closed_.store(true, std::memory_order_release);
  // Only the store hands out references, and the caller holds its lock, so a
  // count of one cannot grow again.
  if (file.use_count() == 1 && file->fd_ >= 0) {
    const int fd = file->fd_;
    file->fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      return std::unexpected(base::Error::FromErrno("close", errno));
    }
  }
  return base::Ok();
}

}  // namespace orlenta::tiles
