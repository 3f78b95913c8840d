#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace orlenta::base {
namespace fs = std::filesystem;

Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::FromErrorCode("readlink /proc/self/exe", ec));
  return path;
}

int FdCloser::Close() {
  const int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

Status ReadAt(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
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

std::uint64_t RandomNumber() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

Status SyncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + dir.string(), errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems refuse fsync on directories; the rename itself stands.
  if (rc != 0 && err != EINVAL && err != EROFS) {
    return std::unexpected(Error::FromErrno("sync " + dir.string(), err));
  }
  return Ok();
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const fs::path& target, mode_t mode) {
  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // Only the folders made here get 0755; existing ones keep what they have.
    std::vector<fs::path> created;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      created.push_back(p);
      if (p == p.parent_path()) break;
    }
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error::FromErrorCode("mkdir " + dir.string(), ec));
    for (const auto& p : created) fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(RandomNumber() % 10'000'000'000ULL);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(Error::FromErrno("open " + temp.string(), errno));
    }
    if (::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(Error::FromErrno("chmod " + temp.string(), err));
    }
    return AtomicFile(target, std::move(temp), fd);
  }
  return Fail("open " + target.string() + ".tmp-*: too many name collisions");
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::exchange(other.fd_, -1)) {
  other.temp_path_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    temp_path_ = std::move(other.temp_path_);
    fd_ = std::exchange(other.fd_, -1);
    other.temp_path_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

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

Status AtomicFile::Commit() {
  if (fd_ < 0 || temp_path_.empty()) return Fail("atomic file already finished");
  if (::fsync(fd_) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(Error::FromErrno("sync " + temp_path_.string(), err));
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(Error::FromErrno("close " + temp_path_.string(), err));
  }
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Discard();
    return std::unexpected(Error::FromErrno("rename " + temp_path_.string(), err));
  }
  temp_path_.clear();
  return SyncDirectory(target_.parent_path());
}

Status ReplaceFileContents(const fs::path& target, std::string_view content, mode_t mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return std::unexpected(file.error());
  if (auto s = file->Write(content); !s) return s;
  return file->Commit();
}

}  // namespace orlenta::base
