// What an export writes, and the MBTiles writer.
#include "tiles/tile_export.h"

#include <iterator>

#include <fmt/format.h>

#include "base/files.h"
#include "tiles/sqlite_db.h"
#include "tiles/tile_export_internal.h"
#include "platform/files.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;

// Settles the map name first, then checks it against the same summaries, and only then collects
// tile positions. A store without maps, an ambiguous choice, an unknown name or a map without
// tiles each ends in an error, so a caller that gets a selection has at least one tile to write.
base::Result<ExportSelection> SelectForExport(const Store& store, const ExportOptions& options) {
  const auto summaries = store.Summaries();
  ExportSelection selection;
  if (!options.Map.empty()) {
    selection.Map = options.Map;
  } else if (summaries->size() == 1) {
    selection.Map = summaries->begin()->first;
  } else if (summaries->empty()) {
    return base::Failf("地图数据文件中没有可导出的瓦片：{}", platform::Utf8Path(store.Path()));
  } else {
    std::string names;
    for (const auto& [name, summary] : *summaries) names += (names.empty() ? "" : "、") + name;
    return base::Failf("地图数据文件中有多张地图（{}），请用 --map 选择一张", names);
  }
  // A name taken from the options is unchecked until here; one taken from the summaries themselves
  // is found again.
  const auto found = summaries->find(selection.Map);
  if (found == summaries->end()) {
    return base::Failf("地图数据文件中没有地图 {}：{}", selection.Map,
                       platform::Utf8Path(store.Path()));
  }
  selection.Summary = found->second;
  // The listing holds each map's tile positions (keys of other forms are
  // counted only): far less than a copy of the index.
  const auto listing = store.Listing();
  for (int z = 0; z <= kMaxTileZoom; ++z) {
    for (const TilePosition& p : listing->Tiles(selection.Map, z)) {
      selection.Tiles.push_back({z, p.X, p.Y});
    }
  }
  // Whatever the key count holds beyond the collected positions is skipped: 10 keys with 8
  // positions give 2. A map without a count entry counts as 0 keys.
  const auto keys = listing->KeyCounts().find(selection.Map);
  selection.Skipped = (keys == listing->KeyCounts().end() ? 0 : keys->second) -
                      static_cast<std::int64_t>(selection.Tiles.size());
  // A map can be listed in the summaries and still have only keys of other forms, which would make
  // an empty archive.
  if (selection.Tiles.empty()) {
    return base::Failf("地图 {} 没有可导出的 z/x/y 瓦片：{}", selection.Map,
                       platform::Utf8Path(store.Path()));
  }
  return selection;
}

// Builds the store key from the position: map "city" with Z 3, X 5, Y 2 reads "city/3/5/2.webp".
// The key string and the buffer are reused from call to call, and `map_` is only a view, so the
// string behind it must outlive the reader.
base::Result<std::span<const std::uint8_t>> ExportReader::Read(const ExportTile& tile) {
  key_.clear();
  fmt::format_to(std::back_inserter(key_), "{}/{}/{}/{}.webp", map_, tile.Z, tile.X, tile.Y);
  if (!store_.GetInto(key_, buffer_)) return base::Failf("读取瓦片失败：{}", key_);
  return buffer_.bytes();
}

// The order inside the joined values matters: bounds run west, south, east, north, and the center
// is longitude, latitude, zoom.
std::vector<std::pair<std::string, std::string>> ArchiveMetadata(const ExportSelection& s) {
  const MapSummary& m = s.Summary;
  const MapCenter center = CenterOf(m);
  return {{"name", s.Map},
          {"format", "webp"},
          {"bounds", fmt::format("{},{},{},{}", m.West, m.South, m.East, m.North)},
          {"center", fmt::format("{},{},{}", center.Longitude, center.Latitude, center.Zoom)},
          {"minzoom", std::to_string(m.MinZoom)},
          {"maxzoom", std::to_string(m.MaxZoom)},
          {"type", "baselayer"}};
}

// The selection comes before the temporary file, so a wrong map name fails without creating
// anything. After that all rows go into one transaction, and the database is closed before the
// file is renamed.
base::Result<ExportSummary> ExportMbTiles(const Store& store, const fs::path& out,
                                          const ExportOptions& options) {
  auto selection = SelectForExport(store, options);
  if (!selection) return base::Propagate(selection);
  auto file = base::AtomicFile::Create(out);
  if (!file) return base::WrapError(file, "写入 MBTiles 文件失败");
  auto failed = [&](const base::Error& cause) {
    return base::WrapError(cause, "写入 MBTiles 文件失败：{}", platform::Utf8Path(out));
  };
  // SQLite writes the temporary file itself; the file is thrown away on
  // failure, so it needs no journal of its own.
  auto db = SqliteDb::Open(file->temp_path(), SqliteDb::Mode::ReadWrite);
  if (!db) return failed(db.error());
  if (auto s =
          db->Exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
                   "CREATE TABLE metadata (name TEXT, value TEXT);"
                   "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
                   " tile_data BLOB);"
                   "BEGIN");
      !s) {
    return failed(s.error());
  }
  {
    // The enclosing block ends the statement's life before the database is closed below.
    auto put = db->Prepare("INSERT INTO metadata (name, value) VALUES (?1, ?2)");
    if (!put) return failed(put.error());
    for (const auto& [name, value] : ArchiveMetadata(*selection)) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      put->Reset();
      put->Bind(1, name).Bind(2, value);
      if (auto done = put->Step(); !done) return failed(done.error());
    }
  }
  ExportSummary summary{.Map = selection->Map, .Skipped = selection->Skipped};
  {
    auto put = db->Prepare(
        "INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)");
    if (!put) return failed(put.error());
    ExportReader reader(store, selection->Map);
    const auto total = static_cast<std::int64_t>(selection->Tiles.size());
    for (const ExportTile& t : selection->Tiles) {
      auto tile = reader.Read(t);
      // This failure concerns the store, not the output, so it is passed on without the output
      // path that `failed` adds.
      if (!tile) return base::Propagate(tile);
      // TMS rows count from the south.
      const std::int64_t row = (std::int64_t{1} << t.Z) - 1 - std::int64_t{t.Y};
      put->Reset();
      put->Bind(1, std::int64_t{t.Z}).Bind(2, std::int64_t{t.X}).Bind(3, row);
      // The blob is a view of the reader's buffer, so the row must be stepped before the next Read
      // overwrites it.
      put->BindBlob(4, *tile);
      if (auto done = put->Step(); !done) return failed(done.error());
      ++summary.Tiles;
      // With 25000 tiles this reports at 10000, 20000 and 25000; a total of 20000 ends with a
      // single call, not two.
      if (options.Progress && (summary.Tiles % 10000 == 0 || summary.Tiles == total)) {
        options.Progress(summary.Tiles, total);
      }
    }
  }
  // Indexing after the inserts builds the index once instead of updating it per row. As it is
  // unique, two rows for one position would fail the export here.
  if (auto s =
          db->Exec("CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
                   "COMMIT");
      !s) {
    return failed(s.error());
  }
  // SQLite has to let go of the temporary file before it is renamed into place.
  if (auto s = db->Close(); !s) return failed(s.error());
  if (auto s = file->Commit(); !s) return failed(s.error());
  return summary;
}

}  // namespace orlenta::tiles
