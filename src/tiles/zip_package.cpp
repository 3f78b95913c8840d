// The zip archive as a package source, over libzip.
#include <zip.h>

#include <algorithm>
#include <memory>

#include "platform/files.h"
#include "tiles/package_source.h"
#include "tiles/package_source_internal.h"

namespace orlenta::tiles {
namespace {

// zip_discard closes the archive without writing anything back. unique_ptr skips the deleter on
// null, so a failed zip_open needs no special case.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool isFolderEntry(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case 19:  // macOS
      // The Unix mode in the high half; its file type bits 040000 say folder.
      return ((attributes >> 16) & 0170000) == 0040000;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT: return (attributes & 0x10) != 0;
    default: return false;
  }
}

// Decompresses the entry, reading at most limit + 1 bytes.
base::Result<Bytes> readZipEntry(zip_t* archive, const PackageEntry& entry, std::size_t limit) {
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive, entry.ID, 0));
  if (!file) {
    return base::WrapError(base::Error(zip_strerror(archive)), "打开压缩条目失败");
  }
  auto readFailure = [](std::string cause) {
    return base::WrapError(base::Error(std::move(cause)), "读取压缩条目失败");
  };
  // Never decompress more than one byte past what the header declares or
  // past the limit: a lying header cannot make us inflate a bomb.
  const std::uint64_t declared = entry.DeclaredSize;
  // The extra byte is what reveals an excess. With limit 100 and declared 40, cap is 41 and a 41st
  // byte fails the declared size; with declared 500, cap is 101 and the 101st byte exceeds the
  // limit.
  const std::uint64_t cap = std::min<std::uint64_t>(limit, declared) + 1;
  Bytes data;
  // Reserves 1 MiB at most, so a large declared size costs no memory until the bytes really
  // arrive.
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 1 << 20)));
  std::uint8_t buffer[64 * 1024];
  while (data.size() < cap) {
    const auto want =
        static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, cap - data.size()));
    const zip_int64_t got = zip_fread(file.get(), buffer, want);
    if (got < 0) return readFailure(zip_file_strerror(file.get()));
    if (got == 0) break;
    // Tested before the limit: with both at 40, a 41st byte is reported as a wrong size, not as an
    // entry too large.
    if (data.size() + static_cast<std::size_t>(got) > declared) {
      return readFailure("entry is longer than its declared size");
    }
    data.insert(data.end(), buffer, buffer + got);
    if (data.size() > limit) return std::unexpected(EntryTooLarge());
  }
  if (data.size() < declared) return readFailure("unexpected EOF");
  return data;
}

class ZipPackage final : public PackageSource {
 public:
  explicit ZipPackage(Archive archive) : archive_(std::move(archive)) {}

  base::Result<std::vector<PackageEntry>> List(std::size_t max_entries) override {
    std::vector<PackageEntry> entries;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    // Stops at max_entries + 1 entries, so a caller can tell a full list from one that is over.
    // Skipped folders and nameless entries don't count towards it.
    for (zip_int64_t i = 0; i < count && entries.size() <= max_entries; ++i) {
      const auto index = static_cast<zip_uint64_t>(i);
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
          (st.valid & ZIP_STAT_NAME) == 0) {
        continue;  // an entry with no name cannot be a tile or a folder
      }
      // Copied because st.name points into memory the archive owns.
      std::string name = st.name;
      if (isFolderEntry(archive_.get(), index, name)) continue;
      // An entry without a recorded size counts as 0 bytes, so Read accepts it only if it yields
      // none.
      const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      entries.push_back({std::move(name), declared, index});
    }
    return entries;
  }

  base::Result<Bytes> Read(const PackageEntry& entry, std::size_t limit) override {
    return readZipEntry(archive_.get(), entry, limit);
  }

 private:
  Archive archive_;
};

}  // namespace

base::Result<std::unique_ptr<PackageSource>> OpenZipPackage(const std::filesystem::path& path) {
  int open_error = 0;
  Archive archive(zip_open(platform::Utf8Path(path).c_str(), ZIP_RDONLY, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    base::Error cause(fmt::format("{}: {}", platform::Utf8Path(path), zip_error_strerror(&error)));
    zip_error_fini(&error);
    return base::WrapError(std::move(cause), "打开地图资源包失败");
  }
  return std::make_unique<ZipPackage>(std::move(archive));
}

}  // namespace orlenta::tiles
