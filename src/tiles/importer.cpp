#include "tiles/importer.h"

#include <algorithm>

#include "base/background_priority.h"
#include "base/text.h"
#include "tiles/package_source_internal.h"
#include "tiles/store.h"

namespace orlenta::tiles {
namespace {

// A non-folder entry that passed the first pass, with its tile key.
struct importCandidate {
  PackageEntry Entry;
  std::string Key;
};

// The first pass, over names and declared sizes only: the candidates, with
// every entry that is not one counted and described in `result`.
// "<tile path>.webp" for a name ending in .png, .jpg or .jpeg (any case).
std::optional<std::string> rasterTilePath(std::string_view name) {
  const auto extension = base::AsciiLowercase(base::ExtensionOf(name));
  if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") return std::nullopt;
  std::string as_webp(name.substr(0, name.size() - extension.size()));
  return inferTilePath(as_webp + ".webp");
}

std::string withHint(std::string line, const RasterTiles& raster) {
  return raster.Hint.empty() ? line : fmt::format("{}（{}）", line, raster.Hint);
}

// Data read for a tile that is not WebP: a PNG or JPEG converted when
// `raster` converts, else an error of kind BadFormat whose text ends the
// detail line after the entry's name.
base::Result<Bytes> asWebP(Bytes data, const ImportLimits& limits, const RasterTiles& raster,
                           ImportResult& result) {
  const std::string_view format = RasterFormatOf(data);
  const auto bad = [](std::string text) {
    return base::Fail(std::move(text), base::ErrorKind::BadFormat);
  };
  if (format.empty()) return bad("不是合法的 WebP 文件");
  if (!raster.ToWebP) {
    return bad(raster.Hint.empty()
                   ? "不是合法的 WebP 文件"
                   : fmt::format("不是合法的 WebP 文件（{} 瓦片；{}）", format, raster.Hint));
  }
  auto converted = raster.ToWebP(data);
  if (!converted) return bad(fmt::format("转换为 WebP 失败：{}", converted.error().text()));
  if (converted->size() > limits.MaxEntryBytes) return std::unexpected(EntryTooLarge());
  ++result.Converted;
  return converted;
}

base::Result<std::vector<importCandidate>> selectCandidates(std::vector<PackageEntry> entries,
                                                            const ImportLimits& limits,
                                                            const RasterTiles& raster,
                                                            ImportResult& result) {
  std::vector<importCandidate> candidates;
  std::int64_t count = 0;
  std::uint64_t declared_total = 0;
  for (auto& entry : entries) {
    if (++count > limits.MaxEntries) {
      return base::Failf("地图资源包条目数超过上限 {}", limits.MaxEntries);
    }
    std::optional<std::string> key;
    if (HasWebPExtension(entry.Name)) {
      key = inferTilePath(entry.Name);
    } else if (raster.ToWebP && (key = rasterTilePath(entry.Name))) {
    } else {
      ++result.Skipped;
      const bool raster_name = rasterTilePath(entry.Name).has_value();
      std::string line = fmt::format("{} 不是 webp 文件", entry.Name);
      result.addDetail(raster_name ? withHint(std::move(line), raster) : std::move(line));
      continue;
    }
    if (!key) {
      ++result.Skipped;
      result.addDetail(fmt::format("{} 结构不匹配", entry.Name));
      continue;
    }
    // The store refuses such a key, and with it the whole batch.
    if (key->size() > kMaxTileKeyLength) {
      ++result.Failed;
      result.addDetail(fmt::format("{} 路径超过 {} 字节上限", entry.Name, kMaxTileKeyLength));
      continue;
    }
    const std::uint64_t declared = entry.DeclaredSize;
    // declared_total never exceeds the limit, so the sum cannot overflow.
    if (declared > limits.MaxDeclaredBytes || declared_total + declared > limits.MaxDeclaredBytes) {
      return base::Failf("地图资源包解压后体积超过上限 {} 字节", limits.MaxDeclaredBytes);
    }
    declared_total += declared;
    candidates.push_back({std::move(entry), std::move(*key)});
  }
  return candidates;
}

// The tiles accepted since the last hand-over to the sink.
class PendingBatch {
 public:
  PendingBatch(const TileBatchSink& sink, const ImportLimits& limits)
      : sink_(sink), limits_(limits) {}

  // Takes the tile, replacing a pending one of the same key, and hands the
  // batch on once it is full.
  base::Status Add(const std::string& key, Bytes data) {
    // The new size is added before a replaced one is taken off: with 300 bytes pending and a
    // 100-byte tile replaced by one of 40, bytes_ goes to 340, then 240.
    bytes_ += data.size();
    auto [it, added] = tiles_.try_emplace(key);
    if (!added) bytes_ -= it->second.size();
    it->second = std::move(data);
    // Tested after the tile is in, so a batch may exceed BatchBytes, but by less than the size of
    // its last tile.
    if (tiles_.size() >= limits_.BatchTiles || bytes_ >= limits_.BatchBytes) return Flush();
    return base::Ok();
  }

  base::Status Flush() {
    if (tiles_.empty()) return base::Ok();
    if (auto s = sink_(tiles_); !s) {
      return base::WrapError(s, "写入地图数据失败");
    }
    tiles_.clear();
    bytes_ = 0;
    return base::Ok();
  }

 private:
  // Held by reference, so the sink and the limits must outlive the batch.
  const TileBatchSink& sink_;
  const ImportLimits& limits_;
  std::map<std::string, Bytes> tiles_;
  std::size_t bytes_ = 0;
};

}  // namespace

bool isValidMapName(std::string_view text) {
  // The empty text needs its own test because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return base::IsAsciiAlnum(c) || c == '-' || c == '_';
  });
}

bool isAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), base::IsAsciiDigit);
}

std::string_view RasterFormatOf(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() >= 8 && std::equal(data.begin(), data.begin() + 8, kPng)) return "PNG";
  if (data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return "JPEG";
  return {};
}

bool isWebP(std::span<const std::uint8_t> data) {
  // The size test must come first, as the comparisons read up to byte 11.
  return data.size() >= 12 && std::equal(data.begin(), data.begin() + 4, "RIFF") &&
         std::equal(data.begin() + 8, data.begin() + 12, "WEBP");
}

std::optional<std::string> inferTilePath(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed too. Empty pieces are dropped:
  // /m//1/2/3.webp gives m, 1, 2 and 3.webp.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 4) return std::nullopt;
  // Looks at every piece, not just the last four, so x/../m/1/2/3.webp is refused although its
  // tail fits.
  for (auto piece : pieces) {
    if (piece == "." || piece == "..") return std::nullopt;
  }
  const auto map = pieces[pieces.size() - 4];
  const auto a = pieces[pieces.size() - 3];
  const auto b = pieces[pieces.size() - 2];
  const auto file = pieces[pieces.size() - 1];
  if (!isValidMapName(map) || !isAllDigits(a) || !isAllDigits(b)) return std::nullopt;
  // The last dot splits the name: 3.1.webp leaves 3.1, which is not all digits, and .webp leaves
  // nothing; both are refused.
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || !base::EqualsIgnoreCase(file.substr(dot), ".webp") ||
      !isAllDigits(file.substr(0, dot))) {
    return std::nullopt;
  }
  // Leading folders fall away and the extension becomes lower case, so pack/m/1/2/3.WEBP gives
  // m/1/2/3.webp. Digits are kept as written: 01 and 1 make different keys.
  std::string key;
  key.reserve(name.size());
  key.append(map).append("/").append(a).append("/").append(b).append("/");
  key.append(file.substr(0, dot)).append(".webp");
  return key;
}

std::vector<std::string> sortedKeys(const std::set<std::string>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

base::Result<ImportResult> Store::Import(const std::filesystem::path& package,
                                         const ImportProgress& progress,
                                         const base::StopSignal* stop) {
  // With the endpoint busy, the import waits for the processor rather than
  // the tile requests.
  return base::RunAtBackgroundPriority(
      [&] { return ImportPackage(*this, package, progress, ImportLimits{}, stop); });
}

namespace {

// A commit writes the whole index again, so committing every batch would
// make an import's index writes grow with the square of the store. The tiles
// written since the last commit must be at least this many times the index
// first: the index written over a whole import then stays under a quarter
// of its tile bytes, and a small store still commits every batch.
constexpr std::int64_t kCommitAfterIndexTimes = 4;

}  // namespace

base::Result<ImportResult> ImportPackage(Store& store, const std::filesystem::path& package,
                                         const ImportProgress& progress, const ImportLimits& limits,
                                         const base::StopSignal* stop) {
  auto source = OpenPackageSource(package);
  if (!source) return base::Propagate(source);
  return ImportIntoStore(store, **source, progress, limits, stop);
}

base::Result<ImportResult> ImportIntoStore(Store& store, PackageSource& source,
                                           const ImportProgress& progress,
                                           const ImportLimits& limits, const base::StopSignal* stop,
                                           const RasterTiles& raster) {
  // Batches bound the memory: each one's tiles reach the file as soon as it
  // is full, and become visible with the next commit.
  auto stage = [&store](const std::map<std::string, Bytes>& batch) -> base::Status {
    if (auto s = store.Stage(batch); !s) return s;
    if (store.StagedBytes() < kCommitAfterIndexTimes * store.IndexBytes()) return base::Ok();
    return store.Commit();
  };
  auto result = ImportTiles(source, stage, progress, limits, stop, raster);
  if (!result) {
    // A cancelled import (the window closing) keeps what it committed and
    // ends at once; one that failed keeps every whole batch it wrote, as
    // it would have with a commit per batch.
    if (result.error().Is(base::ErrorKind::Cancelled)) {
      (void)store.Rollback();
    } else {
      (void)store.Commit();
    }
    return result;
  }
  if (auto s = store.Commit(); !s) return base::WrapError(s, "写入地图数据失败");
  return result;
}

base::Result<ImportResult> ImportTiles(PackageSource& source, const TileBatchSink& sink,
                                       const ImportProgress& progress, const ImportLimits& limits,
                                       const base::StopSignal* stop, const RasterTiles& raster) {
  ImportResult result;
  auto listed = source.List(static_cast<std::size_t>(std::max<std::int64_t>(limits.MaxEntries, 0)));
  if (!listed) return base::Propagate(listed);
  auto candidates = selectCandidates(std::move(*listed), limits, raster, result);
  if (!candidates) return base::Propagate(candidates);
  if (candidates->empty()) {
    result.summarizeDetails();
    return result;
  }

  // Second pass: each candidate read once, in order.
  const auto total = static_cast<std::int64_t>(candidates->size());
  if (progress) progress(0, total);
  PendingBatch batch(sink, limits);
  std::set<std::string> maps;
  std::uint64_t actual_total = 0;
  std::int64_t processed = 0;
  for (const auto& [entry, key] : *candidates) {
    if (stop != nullptr && stop->Raised())
      return base::Fail("导入已取消", base::ErrorKind::Cancelled);
    ++processed;
    auto data = source.Read(entry, limits.MaxEntryBytes);
    if (data) actual_total += data->size();
    if (actual_total > limits.MaxActualBytes) {
      return base::Failf("地图资源包实际解压体积超过上限 {} 字节", limits.MaxActualBytes);
    }
    if (data && !isWebP(*data)) data = asWebP(std::move(*data), limits, raster, result);
    if (!data) {
      ++result.Failed;
      const auto& error = data.error();
      if (error.Is(base::ErrorKind::EntryTooLarge)) {
        result.addDetail(fmt::format("{} 条目过大", entry.Name));
      } else if (error.Is(base::ErrorKind::BadFormat)) {
        result.addDetail(fmt::format("{} {}", entry.Name, error.text()));
      } else {
        result.addDetail(fmt::format("{} 读取失败：{}", entry.Name, error.text()));
      }
    } else {
      ++result.Imported;
      result.Bytes += static_cast<std::int64_t>(data->size());
      if (auto name = mapNameOf(key); !name.empty()) maps.emplace(name);
      if (auto s = batch.Add(key, std::move(*data)); !s) {
        return base::Propagate(s);
      }
    }
    if (progress) progress(processed, total);
  }
  if (auto s = batch.Flush(); !s) return base::Propagate(s);
  result.Maps = sortedKeys(maps);
  result.summarizeDetails();
  return result;
}

}  // namespace orlenta::tiles
