#include "config/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orlenta::config {

base::Result<std::optional<std::string>> ReadOptionalFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return std::unexpected(base::Error::FromErrno("open " + path.string(), err));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::Error::FromErrno("read " + path.string(), err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

}  // namespace orlenta::config
