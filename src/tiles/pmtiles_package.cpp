// A PMTiles archive (version 3) as a package source: every tile its
// directories address, named by position, read from the tile data section.
#include <algorithm>
#include <fstream>
#include <limits>

#include "base/gzip.h"
#include "tiles/package_source.h"
#include "tiles/package_source_internal.h"
#include "tiles/pmtiles_format.h"
#include "platform/files.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

// Far beyond the directories of any real archive (a million tiles take a
// few MiB), for all of them together: leaves that point at one another
// cannot make the walk grow without end.
constexpr std::size_t kMaxDirectoryBytes = 64 << 20;
// Leaves of leaves are allowed; deeper nesting is a loop or a lie.
constexpr int kMaxDirectoryDepth = 4;

// A run of tiles with the same bytes: run_length positions from first_id.
struct TileRun {
  std::uint64_t FirstID;
  // At least 1, since Walk takes an entry of run length 0 for a leaf directory.
  std::uint32_t RunLength;
  std::uint64_t Offset;  // within the tile data section
  // Bytes as stored, so the packed size when tiles are gzipped.
  std::uint32_t Length;
};

// Owns the open file and reads ranges of it. ReadHeader must succeed first: Walk and the tile
// reads depend on the header it stores and on the section bounds it checked.
class PmTilesReader {
 public:
  PmTilesReader(fs::path path, std::ifstream file, std::uint64_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}

  const fs::path& path() const { return path_; }

  std::unexpected<base::Error> corrupt(std::string_view what) const {
    return base::Failf("PMTiles 文件已损坏（{}）：{}", what, platform::Utf8Path(path_));
  }

  // `length` bytes at `offset`, which the caller checked against the size.
  base::Result<Bytes> readAt(std::uint64_t offset, std::uint64_t length) {
    Bytes bytes(length);
    // Clears what an earlier failed read left, or the seek would fail too. Seek and read share the
    // one stream position, so calls must not overlap.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    if (!file_ || static_cast<std::uint64_t>(file_.gcount()) != length) {
      return base::Failf("读取 PMTiles 文件失败：{}", platform::Utf8Path(path_));
    }
    return bytes;
  }

  // Whether [offset, offset + length) lies within [0, limit).
  static bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
    // Subtracts instead of adding, as offset + length could wrap: an offset of 2^64 - 1 with
    // length 2 would sum to 1 and seem to fit. An empty range at the very end is allowed.
    return offset <= limit && length <= limit - offset;
  }

  base::Status ReadHeader() {
    if (size_ < pmtiles::kHeaderSize)
      return base::Failf("不是 PMTiles 文件：{}", platform::Utf8Path(path_));
    auto bytes = readAt(0, pmtiles::kHeaderSize);
    if (!bytes) return base::Propagate(bytes);
    auto header = pmtiles::DecodeHeader(*bytes);
    if (!header) return base::Failf("不是 PMTiles 文件：{}", platform::Utf8Path(path_));
    if (header->Version != 3) {
      return base::Failf("不支持的 PMTiles 版本 {}（只读第 3 版）：{}", header->Version,
                         platform::Utf8Path(path_));
    }
    header_ = *header;
    if (header_.Type == pmtiles::TileType::Mvt) return VectorTilesRefused(path_);
    using pmtiles::Compression;
    if (header_.InternalCompression != Compression::None &&
        header_.InternalCompression != Compression::Gzip) {
      return base::Failf("不支持的 PMTiles 目录压缩方式 {}：{}",
                         static_cast<int>(header_.InternalCompression), platform::Utf8Path(path_));
    }
    // Unknown is let through and read like None, since Read unpacks for Gzip alone.
    if (header_.TileCompression != Compression::None &&
        header_.TileCompression != Compression::Unknown &&
        header_.TileCompression != Compression::Gzip) {
      return base::Failf("不支持的 PMTiles 瓦片压缩方式 {}：{}",
                         static_cast<int>(header_.TileCompression), platform::Utf8Path(path_));
    }
    // With these sections inside the file, Walk need only hold an entry's range against its
    // section's length; adding the section's offset then neither wraps nor leaves the file. The
    // metadata range goes unchecked because nothing here reads it.
    if (!within(header_.RootOffset, header_.RootLength, size_)) return corrupt("根目录越界");
    if (!within(header_.LeafOffset, header_.LeafLength, size_)) return corrupt("叶目录越界");
    if (!within(header_.TileDataOffset, header_.TileDataLength, size_)) {
      return corrupt("瓦片数据越界");
    }
    return base::Ok();
  }

  // Every tile run of the directory at [offset, offset + length), leaves
  // followed, in the order of the directories.
  base::Status Walk(std::uint64_t offset, std::uint64_t length, int depth,
                    std::vector<TileRun>& runs) {
    // The root is depth 0, so up to four levels of leaves may follow it.
    if (depth > kMaxDirectoryDepth) return corrupt("目录嵌套过深");
    // directory_bytes_ counts against one budget for the whole walk. Each directory is held to
    // what is left, packed here and unpacked below, which keeps this subtraction from wrapping.
    // After a first directory of 1 MiB packed and 3 MiB plain, 61 of the 64 MiB remain.
    if (length > kMaxDirectoryBytes - directory_bytes_) return corrupt("目录过大");
    auto packed = readAt(offset, length);
    if (!packed) return base::Propagate(packed);
    const std::size_t packed_size = packed->size();
    Bytes plain;
    if (header_.InternalCompression == pmtiles::Compression::Gzip) {
      auto unpacked = base::GzipDecompress(*packed, kMaxDirectoryBytes - directory_bytes_);
      if (!unpacked && unpacked.error().Is(base::ErrorKind::EntryTooLarge)) {
        return corrupt("目录过大");
      }
      if (!unpacked) return corrupt("目录无法解压");
      plain = std::move(*unpacked);
    } else {
      plain = std::move(*packed);
    }
    directory_bytes_ += std::max(plain.size(), packed_size);
    // No count limit is needed: DecodeDirectory refuses more than one entry per four bytes, so the
    // byte budget bounds the count as well.
    auto entries = pmtiles::DecodeDirectory(plain, std::numeric_limits<std::size_t>::max());
    if (!entries) return corrupt("目录无法解析");
    for (const auto& e : *entries) {
      if (e.RunLength == 0) {
        if (!within(e.Offset, e.Length, header_.LeafLength)) return corrupt("叶目录越界");
        if (auto s = Walk(header_.LeafOffset + e.Offset, e.Length, depth + 1, runs); !s) return s;
      } else {
        if (!within(e.Offset, e.Length, header_.TileDataLength)) return corrupt("瓦片越界");
        // Checking the last id is enough, as smaller ids lie on the same level or a shallower one.
        // The sum may wrap round to a small valid id, which the second test catches.
        if (pmtiles::PositionOf(e.TileID + e.RunLength - 1).Z < 0 ||
            e.TileID + e.RunLength < e.TileID) {
          return corrupt("瓦片编号越界");
        }
        runs.push_back({e.TileID, e.RunLength, e.Offset, e.Length});
      }
    }
    return base::Ok();
  }

  const pmtiles::Header& header() const { return header_; }

 private:
  fs::path path_;
  std::ifstream file_;
  std::uint64_t size_;
  pmtiles::Header header_;
  std::size_t directory_bytes_ = 0;  // read and unpacked so far, all directories
};

// Ties listed entries to runs by index: List stores a run's index as the entry's ID and Read looks
// it up, so runs_ must keep its order once entries are out.
class PmTilesPackage final : public PackageSource {
 public:
  PmTilesPackage(PmTilesReader reader, std::vector<TileRun> runs, std::string map)
      : reader_(std::move(reader)), runs_(std::move(runs)), map_(std::move(map)) {}

  base::Result<std::vector<PackageEntry>> List(std::size_t max_entries) override {
    std::vector<PackageEntry> entries;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const TileRun& run = runs_[i];
      for (std::uint32_t k = 0; k < run.RunLength; ++k) {
        // Tested per tile, because one small directory entry can claim billions of positions. The
        // list ends one over the limit: max_entries 10 and a run of 50 give 11 entries, which lets
        // a caller see that the limit was passed.
        if (entries.size() > max_entries) return entries;
        const auto p = pmtiles::PositionOf(run.FirstID + k);
        entries.push_back({PositionName(map_, p.Z, p.X, p.Y), run.Length, i});
      }
    }
    return entries;
  }

  base::Result<Bytes> Read(const PackageEntry& entry, std::size_t limit) override {
    const TileRun& run = runs_.at(entry.ID);
    const bool gzip = reader_.header().TileCompression == pmtiles::Compression::Gzip;
    // Without compression the stored length is the final one, so an oversized tile is refused
    // before it is read. For gzipped tiles the limit applies to the unpacked bytes instead.
    if (!gzip && run.Length > limit) return std::unexpected(EntryTooLarge());
    auto bytes = reader_.readAt(reader_.header().TileDataOffset + run.Offset, run.Length);
    if (!bytes || !gzip) return bytes;
    auto unpacked = base::GzipDecompress(*bytes, limit);
    if (!unpacked && unpacked.error().Is(base::ErrorKind::EntryTooLarge)) {
      return std::unexpected(EntryTooLarge());
    }
    return unpacked;
  }

 private:
  PmTilesReader reader_;
  std::vector<TileRun> runs_;
  std::string map_;
};

}  // namespace

// Checks the header, then walks all directories, then settles the map name, so the package is
// built from runs already held to the file's bounds. Tile bytes stay unread until Read.
base::Result<std::unique_ptr<PackageSource>> OpenPmTilesPackage(const fs::path& path,
                                                                std::string_view map) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    return base::WrapError(base::Error::FromErrorCode(platform::Utf8Path(path), ec),
                           "打开 PMTiles 文件失败");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return base::WrapError(base::Error(platform::Utf8Path(path) + ": cannot be opened"),
                           "打开 PMTiles 文件失败");
  }
  PmTilesReader reader(path, std::move(file), size);
  if (auto s = reader.ReadHeader(); !s) return base::Propagate(s);
  std::vector<TileRun> runs;
  // Refers into `reader`, so it must not be used after the move at the end.
  const auto& header = reader.header();
  if (auto s = reader.Walk(header.RootOffset, header.RootLength, 0, runs); !s) {
    return base::Propagate(s);
  }
  auto name = ArchiveMapName(map, "", path);
  if (!name) return base::Propagate(name);
  return std::make_unique<PmTilesPackage>(std::move(reader), std::move(runs), std::move(*name));
}

}  // namespace orlenta::tiles
