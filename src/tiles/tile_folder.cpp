// A folder of tile files as a package source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "tiles/package_source.h"
#include "tiles/package_source_internal.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

// Reads at most limit + 1 bytes of the regular file at path.
base::Result<Bytes> readTileFile(const fs::path& path, std::size_t limit) {
  auto openFailure = [](base::Error cause) {
    return base::WrapError(std::move(cause), "打开文件失败");
  };
  auto readFailure = [](base::Error cause) {
    return base::WrapError(std::move(cause), "读取文件失败");
  };
  // O_NONBLOCK: a named pipe among the tiles must not stall the walk.
  base::FdCloser file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const int fd = file.get();
  if (fd < 0) return openFailure(base::Error::FromErrno("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return openFailure(base::Error::FromErrno("stat " + path.string(), errno));
  }
  if (!S_ISREG(st.st_mode)) return openFailure(base::Error(path.string() + ": not a regular file"));

  // Sized for the file as it is now; a file that grows meanwhile still reads
  // to its end or one byte past the limit.
  const auto size_now = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  // The spare byte lets the read that finds the end run without growing the buffer: a 100-byte
  // file under a limit of 1000 gets 101 bytes, one read can fill 100 and the next returns 0.
  Bytes data(std::min(limit, size_now) + 1);
  std::size_t got = 0;
  while (got <= limit) {
    // got is at most limit here, so a full buffer is still shorter than limit + 1 and this
    // enlarges it. Without that, read would be asked for 0 bytes and its 0 would pass for the end
    // of the file.
    if (got == data.size()) data.resize(std::min(limit + 1, data.size() * 2));
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readFailure(base::Error::FromErrno("read " + path.string(), errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::unexpected(EntryTooLarge());
  data.resize(got);
  return data;
}

class TileFolder final : public PackageSource {
 public:
  explicit TileFolder(fs::path root) : root_(std::move(root)) {}

  base::Result<std::vector<PackageEntry>> List(std::size_t max_entries) override {
    std::vector<PackageEntry> entries;
    std::error_code ec;
    // A failed step ends the loop through ec, and the check after the loop then drops the partial
    // list.
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      // A symlink to a directory counts as a directory here, and the iterator does not descend
      // into it, so its contents are not listed.
      if (it->is_directory(kind_ec)) continue;
      // With max_entries at 2 the list can reach 3 entries, so the caller can tell that the folder
      // holds more than the cap.
      if (entries.size() > max_entries) break;
      std::error_code size_ec;
      // Pipes, broken links and the like are still listed, with size 0; Read returns an error for
      // them.
      const std::uintmax_t size = it->is_regular_file(kind_ec) ? it->file_size(size_ec) : 0;
      entries.push_back({it->path().lexically_relative(root_).generic_string(),
                         size_ec ? 0 : static_cast<std::uint64_t>(size), 0});
    }
    if (ec) {
      return base::WrapError(base::Error::FromErrorCode(root_.string(), ec),
                             "读取地图资源目录失败");
    }
    // Directory iteration has no fixed order; numbering after the sort makes each ID the entry's
    // position in the returned list.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ID = i;
    return entries;
  }

  base::Result<Bytes> Read(const PackageEntry& entry, std::size_t limit) override {
    return readTileFile(root_ / entry.Name, limit);
  }

 private:
  fs::path root_;
};

}  // namespace

base::Result<std::unique_ptr<PackageSource>> OpenTileFolder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    base::Error cause = ec ? base::Error::FromErrorCode(path.string(), ec)
                           : base::Error(path.string() + ": not a folder");
    return base::WrapError(std::move(cause), "读取地图资源目录失败");
  }
  return std::make_unique<TileFolder>(path);
}

}  // namespace orlenta::tiles
