// An MBTiles file (a SQLite database) as a package source: the rows of its
// `tiles` table or view, their TMS rows turned into XYZ positions, the map
// named from its `metadata`.
#include <array>
#include <fstream>

#include "base/text.h"
#include "tiles/map_summary.h"
#include "tiles/package_source.h"
#include "tiles/package_source_internal.h"
#include "tiles/sqlite_db.h"
#include "platform/files.h"

namespace orlenta::tiles {
namespace fs = std::filesystem;
namespace {

constexpr std::array<char, 16> kSqliteMagic = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                               'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// A row's address as the file stores it.
struct TileRow {
  std::int64_t Zoom, Column, Row;
};

// The rows in the file's own order (no ORDER BY, which without an index
// would sort every tile's bytes), each tile's bytes only when they are at
// most ?1 long. List and the reading cursor run this same statement, so
// they meet the rows in the same order.
constexpr std::string_view kRows =
    "SELECT zoom_level, tile_column, tile_row, length(tile_data), "
    "CASE WHEN length(tile_data) <= ?1 THEN tile_data END FROM tiles";

class MbTilesPackage final : public PackageSource {
 public:
  MbTilesPackage(fs::path path, SqliteDb db, SqliteStatement cursor, SqliteStatement lookup,
                 std::string map)
      : path_(std::move(path)),
        db_(std::move(db)),
        cursor_(std::move(cursor)),
        lookup_(std::move(lookup)),
        map_(std::move(map)) {}

  base::Result<std::vector<PackageEntry>> List(std::size_t max_entries) override {
    auto rows = db_.Prepare(kRows);
    if (!rows) return failed(rows.error());
    rows->Bind(1, std::int64_t{-1});  // lengths only
    std::vector<PackageEntry> entries;
    rows_.clear();
    while (entries.size() <= max_entries) {
      auto more = rows->Step();
      if (!more) return failed(more.error());
      if (!*more) break;
      const TileRow row{rows->Int(0), rows->Int(1), rows->Int(2)};
      entries.push_back({nameOf(row),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(rows->Int(3), 0)),
                         rows_.size()});
      rows_.push_back(row);
    }
    return entries;
  }

  // An import reads the entries in the order listed: the cursor walks the
  // rows once. An entry behind the cursor is looked up by its address.
  base::Result<Bytes> Read(const PackageEntry& entry, std::size_t limit) override {
    const auto bound = static_cast<std::int64_t>(limit);
    if (cursor_limit_ != bound) {
      cursor_.Reset();
      cursor_.Bind(1, bound);
      cursor_limit_ = bound;
      cursor_next_ = 0;
    }
    SqliteStatement* row = &cursor_;
    if (entry.ID >= cursor_next_) {
      for (; cursor_next_ <= entry.ID; ++cursor_next_) {
        auto more = cursor_.Step();
        if (!more) return failed(more.error());
        if (!*more) return base::Fail("瓦片已不在 MBTiles 文件中");
      }
    } else {
      const TileRow& address = rows_.at(entry.ID);
      lookup_.Reset();
      lookup_.Bind(1, bound).Bind(2, address.Zoom).Bind(3, address.Column).Bind(4, address.Row);
      auto found = lookup_.Step();
      if (!found) return failed(found.error());
      if (!*found) return base::Fail("瓦片已不在 MBTiles 文件中");
      row = &lookup_;
    }
    if (row->Int(3) > bound) return std::unexpected(EntryTooLarge());
    const auto blob = row->Blob(4);
    return Bytes(blob.begin(), blob.end());
  }

 private:
  // XYZ counts rows from the north, TMS from the south. A row outside its
  // level gets a name that the tile path rule refuses.
  std::string nameOf(const TileRow& row) const {
    const bool in_level = row.Zoom >= 0 && row.Zoom <= kMaxTileZoom && row.Column >= 0 &&
                          row.Row >= 0 && row.Column < (std::int64_t{1} << row.Zoom) &&
                          row.Row < (std::int64_t{1} << row.Zoom);
    if (!in_level) {
      return fmt::format("{}/{}/{}/tms-{}.webp", map_, row.Zoom, row.Column, row.Row);
    }
    const std::int64_t y = (std::int64_t{1} << row.Zoom) - 1 - row.Row;
    return PositionName(map_, static_cast<int>(row.Zoom), static_cast<std::uint64_t>(row.Column),
                        static_cast<std::uint64_t>(y));
  }

  std::unexpected<base::Error> failed(const base::Error& cause) const {
    return base::WrapError(cause, "读取 MBTiles 文件失败：{}", platform::Utf8Path(path_));
  }

  fs::path path_;
  SqliteDb db_;
  SqliteStatement cursor_;  // kRows, stepped to the row of the entry read last
  SqliteStatement lookup_;  // kRows of one address
  std::string map_;
  std::vector<TileRow> rows_;  // by entry ID
  std::int64_t cursor_limit_ = -2;
  std::uint64_t cursor_next_ = 0;  // ID of the row the cursor's next step gives
};

// Whether the file begins as every SQLite database does.
bool hasSqliteMagic(const fs::path& path) {
  std::array<char, kSqliteMagic.size()> head{};
  std::ifstream file(path, std::ios::binary);
  file.read(head.data(), head.size());
  return file && head == kSqliteMagic;
}

// The `metadata` table's name/value pairs that tell how to read the tiles;
// a file without the table has none.
struct Metadata {
  std::string Name;
  std::string Format;
};

base::Result<Metadata> readMetadata(SqliteDb& db) {
  Metadata metadata;
  auto has_table = db.Prepare(
      "SELECT 1 FROM sqlite_master WHERE name = 'metadata' AND type IN ('table', 'view')");
  if (!has_table) return base::Propagate(has_table);
  auto exists = has_table->Step();
  if (!exists) return base::Propagate(exists);
  if (!*exists) return metadata;
  auto rows = db.Prepare("SELECT name, value FROM metadata WHERE name IN ('name', 'format')");
  if (!rows) return base::Propagate(rows);
  for (;;) {
    auto more = rows->Step();
    if (!more) return base::Propagate(more);
    if (!*more) break;
    (rows->Text(0) == "name" ? metadata.Name : metadata.Format) = std::string(rows->Text(1));
  }
  return metadata;
}

}  // namespace

base::Result<std::unique_ptr<PackageSource>> OpenMbTilesPackage(const fs::path& path,
                                                                std::string_view map) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    base::Error cause = ec ? base::Error::FromErrorCode(platform::Utf8Path(path), ec)
                           : base::Error(platform::Utf8Path(path) + ": not a file");
    return base::WrapError(std::move(cause), "打开 MBTiles 文件失败");
  }
  if (!hasSqliteMagic(path)) {
    return base::Failf("不是 MBTiles 文件（不是 SQLite 数据库）：{}", platform::Utf8Path(path));
  }
  auto readFailure = [&](const base::Error& cause) {
    return base::WrapError(cause, "读取 MBTiles 文件失败：{}", platform::Utf8Path(path));
  };
  auto db = SqliteDb::Open(path, SqliteDb::Mode::ReadOnly);
  if (!db) return readFailure(db.error());
  auto has_tiles =
      db->Prepare("SELECT 1 FROM sqlite_master WHERE name = 'tiles' AND type IN ('table', 'view')");
  if (!has_tiles) return readFailure(has_tiles.error());
  auto exists = has_tiles->Step();
  if (!exists) return readFailure(exists.error());
  if (!*exists) return base::Failf("MBTiles 文件中没有 tiles 表：{}", platform::Utf8Path(path));
  auto metadata = readMetadata(*db);
  if (!metadata) return readFailure(metadata.error());
  if (const auto format = base::AsciiLowercase(metadata->Format);
      format == "pbf" || format == "mvt") {
    return VectorTilesRefused(path);
  }
  auto cursor = db->Prepare(kRows);
  if (!cursor) return readFailure(cursor.error());
  auto lookup = db->Prepare(
      std::string(kRows) + " WHERE zoom_level = ?2 AND tile_column = ?3 AND tile_row = ?4 LIMIT 1");
  if (!lookup) return readFailure(lookup.error());
  auto name = ArchiveMapName(map, metadata->Name, path);
  if (!name) return base::Propagate(name);
  return std::make_unique<MbTilesPackage>(path, std::move(*db), std::move(*cursor),
                                          std::move(*lookup), std::move(*name));
}

}  // namespace orlenta::tiles
