#include "tiles/importer.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include "tiles/store.h"

namespace orlenta::tiles {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The text from the last "." after the last "/", or empty.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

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
      return S_ISDIR(attributes >> 16);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & 0x10) != 0;
    default:
      return false;
  }
}

struct Candidate {
  ZipEntry entry;
  std::string key;
};

}  // namespace

bool isValidMapName(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

bool isAllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isWebP(std::span<const std::uint8_t> data) {
  return data.size() >= 12 && std::equal(data.begin(), data.begin() + 4, "RIFF") &&
         std::equal(data.begin() + 8, data.begin() + 12, "WEBP");
}

std::optional<std::string> inferTilePath(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 4) return std::nullopt;
  for (auto piece : pieces) {
    if (piece == "." || piece == "..") return std::nullopt;
  }
  const auto map = pieces[pieces.size() - 4];
  const auto a = pieces[pieces.size() - 3];
  const auto b = pieces[pieces.size() - 2];
  const auto file = pieces[pieces.size() - 1];
  if (!isValidMapName(map) || !isAllDigits(a) || !isAllDigits(b)) return std::nullopt;
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || !equalsIgnoreCase(file.substr(dot), ".webp") ||
      !isAllDigits(file.substr(0, dot))) {
    return std::nullopt;
  }
  std::string key;
  key.reserve(name.size());
  key.append(map).append("/").append(a).append("/").append(b).append("/");
  key.append(file.substr(0, dot)).append(".webp");
  return key;
}

std::vector<std::string> sortedKeys(const std::set<std::string>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

base::Result<Bytes> readZipEntry(const ZipEntry& entry, std::size_t limit) {
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(entry.archive, entry.index, 0));
  if (!file) {
    return std::unexpected(
        base::Wrapf(base::Error(zip_strerror(entry.archive)), "打开压缩条目失败"));
  }
  auto readFailure = [](std::string cause) {
    return std::unexpected(base::Wrapf(base::Error(std::move(cause)), "读取压缩条目失败"));
  };
  // Never decompress more than one byte past what the header declares or
  // past the limit: a lying header cannot make us inflate a bomb.
  const std::uint64_t declared = entry.declared_size;
  const std::uint64_t cap = std::min<std::uint64_t>(limit, declared) + 1;
  Bytes data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 1 << 20)));
  std::uint8_t buffer[64 * 1024];
  while (data.size() < cap) {
    const auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(sizeof buffer, cap - data.size()));
    const zip_int64_t got = zip_fread(file.get(), buffer, want);
    if (got < 0) return readFailure(zip_file_strerror(file.get()));
    if (got == 0) break;
    if (data.size() + static_cast<std::size_t>(got) > declared) {
      return readFailure("entry is longer than its declared size");
    }
    data.insert(data.end(), buffer, buffer + got);
    if (data.size() > limit) {
      return std::unexpected(base::Error("条目超过体积上限", base::ErrorKind::EntryTooLarge));
    }
  }
  if (data.size() < declared) return readFailure("unexpected EOF");
  return data;
}

base::Result<ImportResult> Store::Import(const std::filesystem::path& package,
                                         const ImportProgress& progress) {
  return importPackage(*this, package, progress, ImportLimits{});
}

base::Result<ImportResult> importPackage(Store& store, const std::filesystem::path& package,
                                         const ImportProgress& progress,
                                         const ImportLimits& limits) {
  ImportResult result;
  int open_error = 0;
  Archive archive(zip_open(package.c_str(), ZIP_RDONLY, &open_error));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    base::Error cause(fmt::format("{}: {}", package.string(), zip_error_strerror(&error)));
    zip_error_fini(&error);
    return std::unexpected(base::Wrapf(std::move(cause), "打开地图资源包失败"));
  }

  // First pass: the central directory only.
  std::vector<Candidate> candidates;
  std::int64_t entries = 0;
  std::uint64_t declared_total = 0;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      continue;  // an entry with no name cannot be a tile or a folder
    }
    const std::string name = st.name;
    if (isFolderEntry(archive.get(), index, name)) continue;
    if (++entries > limits.MaxEntries) {
      return base::Failf("地图资源包条目数超过上限 {}", limits.MaxEntries);
    }
    if (!equalsIgnoreCase(extensionOf(name), ".webp")) {
      ++result.Skipped;
      result.addDetail(fmt::format("{} 不是 webp 文件", name));
      continue;
    }
    auto key = inferTilePath(name);
    if (!key) {
      ++result.Skipped;
      result.addDetail(fmt::format("{} 结构不匹配", name));
      continue;
    }
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // declared_total never exceeds the limit, so the sum cannot overflow.
    if (declared > limits.MaxDeclaredBytes || declared_total + declared > limits.MaxDeclaredBytes) {
      return base::Failf("地图资源包解压后体积超过上限 {} 字节", limits.MaxDeclaredBytes);
    }
    declared_total += declared;
    candidates.push_back({ZipEntry{archive.get(), index, name, declared}, std::move(*key)});
  }
  if (candidates.empty()) {
    result.summarizeDetails();
    return result;
  }

  const auto total = static_cast<std::int64_t>(candidates.size());
  if (progress) progress(0, total);
  std::map<std::string, Bytes> batch;
  std::size_t batch_bytes = 0;
  std::set<std::string> maps;
  std::uint64_t actual_total = 0;
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    if (auto s = store.Append(batch); !s) {
      return std::unexpected(base::Wrapf(s.error(), "写入地图数据失败"));
    }
    batch.clear();
    batch_bytes = 0;
    return base::Ok();
  };

  std::int64_t processed = 0;
  for (auto& candidate : candidates) {
    ++processed;
    auto data = readZipEntry(candidate.entry, limits.MaxEntryBytes);
    if (!data) {
      ++result.Failed;
      if (data.error().Is(base::ErrorKind::EntryTooLarge)) {
        result.addDetail(fmt::format("{} 条目过大", candidate.entry.name));
      } else {
        result.addDetail(fmt::format("{} 读取失败：{}", candidate.entry.name, data.error().text()));
      }
      if (progress) progress(processed, total);
      continue;
    }
    actual_total += data->size();
    if (actual_total > limits.MaxActualBytes) {
      return base::Failf("地图资源包实际解压体积超过上限 {} 字节", limits.MaxActualBytes);
    }
    if (!isWebP(*data)) {
      ++result.Failed;
      result.addDetail(fmt::format("{} 不是合法的 WebP 文件", candidate.entry.name));
      if (progress) progress(processed, total);
      continue;
    }
    const auto length = static_cast<std::int64_t>(data->size());
    if (auto it = batch.find(candidate.key); it != batch.end()) {
      batch_bytes -= it->second.size();  // the later tile replaces the pending one
      it->second = std::move(*data);
    } else {
      batch.emplace(candidate.key, std::move(*data));
    }
    batch_bytes += static_cast<std::size_t>(length);
    ++result.Imported;
    result.Bytes += length;
    if (auto name = mapNameOf(candidate.key); !name.empty()) maps.emplace(name);
    if (batch.size() >= limits.BatchTiles || batch_bytes >= limits.BatchBytes) {
      if (auto s = flush(); !s) return std::unexpected(std::move(s.error()));
    }
    if (progress) progress(processed, total);
  }
  if (auto s = flush(); !s) return std::unexpected(std::move(s.error()));
  result.Maps = sortedKeys(maps);
  result.summarizeDetails();
  return result;
}

}  // namespace orlenta::tiles
