// The PMTiles writer. The tile data is written once, in tile id order, after
// room kept for the header and the root directory; the leaves follow it, and
// the header and root go into the room last, when every offset is known.
//
//   0       header (127 bytes), root directory, zeros up to kRootSpace
//   16384   metadata (gzip JSON), tile data, leaf directories
#include <algorithm>
#include <cmath>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <xxhash.h>

#include "base/files.h"
#include "base/gzip.h"
#include "tiles/tile_export.h"
#include "tiles/tile_export_internal.h"
#include "platform/files.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

struct ContentHash {
  std::uint64_t Low, High, Length;
  friend bool operator==(const ContentHash&, const ContentHash&) = default;
};
// The content hash is already uniform: its low half is the table's hash.
struct HashOfHash {
  using is_avalanching = void;
  std::size_t operator()(const ContentHash& h) const { return h.Low; }
};

std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 1e7)); }

std::vector<std::uint8_t> packedDirectory(std::span<const pmtiles::Entry> entries) {
  return base::GzipCompress(pmtiles::EncodeDirectory(entries));
}

// The root directory, and the leaves it points at (one after another, as
// the leaf section holds them): everything in the root when it fits in
// max_root bytes, else leaves of `leaf` entries, twice as many each time
// the root of pointers does not fit.
struct Directories {
  std::vector<std::uint8_t> Root;
  std::vector<std::uint8_t> Leaves;
};

Directories buildDirectories(const std::vector<pmtiles::Entry>& entries, std::size_t max_root,
                             std::size_t leaf) {
  Directories d{packedDirectory(entries), {}};
  if (d.Root.size() <= max_root) return d;
  for (leaf = std::max<std::size_t>(leaf, 1);; leaf *= 2) {
    std::vector<pmtiles::Entry> pointers;
    d.Leaves.clear();
    for (std::size_t i = 0; i < entries.size(); i += leaf) {
      const auto part = std::span(entries).subspan(i, std::min(leaf, entries.size() - i));
      const auto packed = packedDirectory(part);
      pointers.push_back({.TileID = part.front().TileID,
                          .Offset = d.Leaves.size(),
                          .Length = static_cast<std::uint32_t>(packed.size()),
                          .RunLength = 0});
      d.Leaves.insert(d.Leaves.end(), packed.begin(), packed.end());
    }
    d.Root = packedDirectory(pointers);
    if (d.Root.size() <= max_root || pointers.size() == 1) return d;
  }
}

}  // namespace

base::Result<ExportSummary> ExportPmTiles(const Store& store, const fs::path& out,
                                          const ExportOptions& options) {
  auto selection = SelectForExport(store, options);
  if (!selection) return base::Propagate(selection);
  struct Placed {
    std::uint64_t ID;
    const ExportTile* Tile;
  };
  std::vector<Placed> order;
  order.reserve(selection->Tiles.size());
  for (const ExportTile& t : selection->Tiles) {
    order.push_back({pmtiles::TileIdOf({t.Z, t.X, t.Y}), &t});
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });

  auto file = base::AtomicFile::Create(out);
  if (!file) return base::WrapError(file, "写入 PMTiles 文件失败");
  const auto failed = [&] {
    return base::Failf("写入 PMTiles 文件失败：{}", platform::Utf8Path(out));
  };
  // Written through a stream of its own, which can go back to the header;
  // the temporary file's own handle flushes it to disk on commit.
  std::vector<char> stream_buffer(1 << 20);  // few, large writes
  std::ofstream stream;
  stream.rdbuf()->pubsetbuf(stream_buffer.data(),
                            static_cast<std::streamsize>(stream_buffer.size()));
  stream.open(file->temp_path(), std::ios::binary | std::ios::in | std::ios::out);
  if (!stream) return failed();
  auto write = [&](std::span<const std::uint8_t> bytes) {
    stream.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
  };

  boost::json::object meta;
  for (const auto& [name, value] : ArchiveMetadata(*selection)) meta[name] = value;
  const std::string meta_text = boost::json::serialize(meta);
  const auto metadata = base::GzipCompress(
      std::span(reinterpret_cast<const std::uint8_t*>(meta_text.data()), meta_text.size()));
  stream.seekp(static_cast<std::streamoff>(pmtiles::kRootSpace));
  write(metadata);
  const std::uint64_t data_start = pmtiles::kRootSpace + metadata.size();

  ExportSummary summary{.Map = selection->Map, .Skipped = selection->Skipped};
  std::vector<pmtiles::Entry> entries;
  boost::unordered_flat_map<ContentHash, std::uint64_t, HashOfHash> stored;  // content -> offset
  stored.reserve(order.size());
  std::uint64_t data_length = 0;
  ExportReader reader(store, selection->Map);
  const auto total = static_cast<std::int64_t>(order.size());
  for (const auto& [id, t] : order) {
    auto tile = reader.Read(*t);
    if (!tile) return base::Propagate(tile);
    const XXH128_hash_t h = XXH3_128bits(tile->data(), tile->size());
    const ContentHash hash{h.low64, h.high64, tile->size()};
    auto [it, added] = stored.try_emplace(hash, data_length);
    if (added) {
      write(*tile);
      data_length += tile->size();
    }
    const auto length = static_cast<std::uint32_t>(tile->size());
    if (!entries.empty() && entries.back().Offset == it->second &&
        entries.back().Length == length && entries.back().TileID + entries.back().RunLength == id) {
      ++entries.back().RunLength;  // the same bytes at the next position
    } else {
      entries.push_back({.TileID = id, .Offset = it->second, .Length = length, .RunLength = 1});
    }
    ++summary.Tiles;
    if (options.Progress && (summary.Tiles % 10000 == 0 || summary.Tiles == total)) {
      options.Progress(summary.Tiles, total);
    }
  }
  summary.Contents = static_cast<std::int64_t>(stored.size());

  const Directories dirs =
      buildDirectories(entries, options.MaxRootBytes, options.FirstLeafEntries);
  if (dirs.Root.size() > pmtiles::kRootSpace - pmtiles::kHeaderSize) {
    return base::Failf("PMTiles 根目录超过 {} 字节：{}", pmtiles::kRootSpace,
                       platform::Utf8Path(out));
  }
  write(dirs.Leaves);

  const MapSummary& m = selection->Summary;
  const MapCenter center = CenterOf(m);
  pmtiles::Header header{
      .RootOffset = pmtiles::kHeaderSize,
      .RootLength = dirs.Root.size(),
      .MetadataOffset = pmtiles::kRootSpace,
      .MetadataLength = metadata.size(),
      .LeafOffset = data_start + data_length,
      .LeafLength = dirs.Leaves.size(),
      .TileDataOffset = data_start,
      .TileDataLength = data_length,
      .AddressedTiles = static_cast<std::uint64_t>(summary.Tiles),
      .TileEntries = entries.size(),
      .TileContents = stored.size(),
      .Clustered = true,
      .InternalCompression = pmtiles::Compression::Gzip,
      .TileCompression = pmtiles::Compression::None,
      .Type = pmtiles::TileType::WebP,
      .MinZoom = static_cast<std::uint8_t>(m.MinZoom),
      .MaxZoom = static_cast<std::uint8_t>(m.MaxZoom),
      .West = e7(m.West),
      .South = e7(m.South),
      .East = e7(m.East),
      .North = e7(m.North),
      .CenterZoom = static_cast<std::uint8_t>(center.Zoom),
      .CenterLongitude = e7(center.Longitude),
      .CenterLatitude = e7(center.Latitude),
  };
  stream.seekp(0);
  write(pmtiles::EncodeHeader(header));
  write(dirs.Root);
  stream.close();
  if (!stream) return failed();
  if (auto s = file->Commit(); !s) return base::WrapError(s, "写入 PMTiles 文件失败");
  return summary;
}

}  // namespace orlenta::tiles
