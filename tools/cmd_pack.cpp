// pack SRC -o OUT: a new store from a zip package or a folder of tiles, with
// the import's rules (tile paths, size limit, WebP check) and batching.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "store_tool.h"
#include "tiles/importer.h"

namespace orlenta::tools {
namespace fs = std::filesystem;
namespace {

bool isWebPName(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".webp";
}

// The folder counterpart of a zip import: files in path order instead of
// archive entries.
base::Result<tiles::ImportResult> packFolder(tiles::Store& store, const fs::path& src,
                                             std::ostream& err) {
  const tiles::ImportLimits limits;
  tiles::ImportResult result;
  std::vector<std::pair<std::string, fs::path>> candidates;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(fs::relative(it->path(), src).generic_string());
  }
  if (ec) return base::Failf("cannot read folder {}: {}", src.string(), ec.message());
  std::sort(names.begin(), names.end());
  if (static_cast<std::int64_t>(names.size()) > limits.MaxEntries) {
    return base::Failf("地图资源包条目数超过上限 {}", limits.MaxEntries);
  }
  for (const auto& name : names) {
    if (!isWebPName(name)) {
      ++result.Skipped;
      result.addDetail(fmt::format("{} 不是 webp 文件", name));
    } else if (auto key = tiles::inferTilePath(name)) {
      candidates.emplace_back(std::move(*key), src / name);
    } else {
      ++result.Skipped;
      result.addDetail(fmt::format("{} 结构不匹配", name));
    }
  }
  if (candidates.empty()) {
    result.summarizeDetails();
    return result;
  }
  std::map<std::string, tiles::Bytes> batch;
  std::size_t batch_bytes = 0;
  std::set<std::string> maps;
  auto flush = [&]() -> base::Status {
    if (batch.empty()) return base::Ok();
    if (auto s = store.Append(batch); !s) return std::unexpected(base::Wrapf(s.error(), "写入地图数据失败"));
    batch.clear();
    batch_bytes = 0;
    return base::Ok();
  };
  std::size_t done = 0;
  for (const auto& [key, path] : candidates) {
    const std::string name = fs::relative(path, src).generic_string();
    if (fs::file_size(path, ec) > limits.MaxEntryBytes) {
      ++result.Failed;
      result.addDetail(fmt::format("{} 条目过大", name));
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    tiles::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      ++result.Failed;
      result.addDetail(fmt::format("{} 读取失败：read error", name));
      continue;
    }
    if (!tiles::isWebP(data)) {
      ++result.Failed;
      result.addDetail(fmt::format("{} 不是合法的 WebP 文件", name));
      continue;
    }
    ++result.Imported;
    result.Bytes += static_cast<std::int64_t>(data.size());
    batch_bytes += data.size();
    batch[key] = std::move(data);
    if (auto m = tiles::mapNameOf(key); !m.empty()) maps.emplace(m);
    if (batch.size() >= limits.BatchTiles || batch_bytes >= limits.BatchBytes) {
      if (auto s = flush(); !s) return std::unexpected(s.error());
    }
    if (++done % 1000 == 0) err << "packed " << done << " of " << candidates.size() << "\n";
  }
  if (auto s = flush(); !s) return std::unexpected(s.error());
  result.Maps = tiles::sortedKeys(maps);
  result.summarizeDetails();
  return result;
}

}  // namespace

int CmdPack(ToolContext& ctx, std::span<const std::string> args) {
  std::string src, out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-o" || args[i] == "--output") && i + 1 < args.size()) {
      out = args[++i];
    } else if (src.empty()) {
      src = args[i];
    } else {
      src.clear();
      break;
    }
  }
  if (src.empty() || out.empty()) {
    ctx.err << "usage: orlenta-store pack SRC -o OUT\n";
    return 2;
  }
  std::error_code ec;
  if (fs::exists(out, ec)) {
    ctx.err << "orlenta-store: " << out << " already exists; pack writes a new store\n";
    return 1;
  }
  auto store = ctx.OpenStoreOrReport(out);
  if (!store) return 1;
  base::Result<tiles::ImportResult> result = fs::is_directory(src, ec)
      ? packFolder(*store, src, ctx.err)
      : store->Import(src, [&](std::int64_t done, std::int64_t total) {
          if (done > 0 && (done % 1000 == 0 || done == total)) {
            ctx.err << "packed " << done << " of " << total << "\n";
          }
        });
  const auto closed = store->Close();
  if (!result) return ctx.Report(result.error());
  if (!closed) return ctx.Report(closed.error());
  if (result->Details) {
    for (const auto& line : *result->Details) ctx.err << line << "\n";
  }
  ctx.out << fmt::format("{}: {} tiles ({} bytes) imported, {} skipped, {} failed\n", out,
                         result->Imported, result->Bytes, result->Skipped, result->Failed);
  return result->Imported > 0 ? 0 : 1;
}

}  // namespace orlenta::tools
