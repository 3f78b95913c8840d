// A folder of tile files as a package source.
#include <algorithm>
#include <span>

#include "base/files.h"
#include "platform/files.h"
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
  // At once: a named pipe among the tiles must not stall the walk.
  auto opened = platform::OpenForReadingAtOnce(path);
  if (!opened)
    return openFailure(base::Error::FromErrno("open " + platform::Utf8Path(path), opened.error()));
  // Owns the descriptor from here on, so each return below closes it.
  base::FdCloser file(*opened);
  const int fd = file.get();
  // Asks the open descriptor, not the path, so the check and the reads concern the same file even
  // if the path is replaced in between.
  auto st = platform::InfoOf(fd);
  if (!st)
    return openFailure(base::Error::FromErrno("stat " + platform::Utf8Path(path), st.error()));
  if (!st->Regular)
    return openFailure(base::Error(platform::Utf8Path(path) + ": not a regular file"));

  // Sized for the file as it is now; a file that grows meanwhile still reads
  // to its end or one byte past the limit.
  const auto size_now = static_cast<std::size_t>(st->Size);
  // The spare byte lets the end of the file show without growing the buffer. With limit 100, a
  // 40-byte file gets 41 bytes and the last read returns 0; a 500-byte file gets 101, and filling
  // them proves it too large.
  Bytes data(std::min(limit, size_now) + 1);
  std::size_t got = 0;
  while (got <= limit) {
    // Reached when the file has outgrown its first size. Without more room the read would get an
    // empty span, and its 0 would pass for the end of the file. From 41 bytes with limit 100 the
    // buffer grows to 82, then 101.
    if (got == data.size()) data.resize(std::min(limit + 1, data.size() * 2));
    auto n = platform::ReadSome(fd, std::as_writable_bytes(std::span(data).subspan(got)));
    if (!n)
      return readFailure(base::Error::FromErrno("read " + platform::Utf8Path(path), n.error()));
    if (*n == 0) break;
    got += *n;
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
    // An error from opening or advancing the walk ends the loop and is reported below, so a
    // partial listing is not returned as a whole one.
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      // Links to folders are dropped here too: is_directory follows a link, while the iterator by
      // default does not enter it.
      if (it->is_directory(kind_ec)) continue;
      // Stops at one entry over the maximum: with 3 allowed, a larger folder yields 4, which tells
      // it from one holding exactly 3.
      if (entries.size() > max_entries) break;
      std::error_code size_ec;
      // Special files and files whose size cannot be read are still listed, with size 0; Read
      // examines the file anew and reports the failure.
      const std::uintmax_t size = it->is_regular_file(kind_ec) ? it->file_size(size_ec) : 0;
      entries.push_back({it->path().lexically_relative(root_).generic_string(),
                         size_ec ? 0 : static_cast<std::uint64_t>(size), 0});
    }
    if (ec) {
      return base::WrapError(base::Error::FromErrorCode(platform::Utf8Path(root_), ec),
                             "读取地图资源目录失败");
    }
    // Directory order is unspecified, so the IDs are given only after sorting: "b/1" and "a/2" get
    // 1 and 0.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].ID = i;
    return entries;
  }

  // Finds the file by its name relative to the root, as List recorded it; the ID plays no part.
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
    // When the check raised no system error, the path is simply something other than a folder, and
    // the cause has to be worded here.
    base::Error cause = ec ? base::Error::FromErrorCode(platform::Utf8Path(path), ec)
                           : base::Error(platform::Utf8Path(path) + ": not a folder");
    return base::WrapError(std::move(cause), "读取地图资源目录失败");
  }
  return std::make_unique<TileFolder>(path);
}

}  // namespace orlenta::tiles
