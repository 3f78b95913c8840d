/*
 * Writes tile archives in two formats and reads one of them back. MBTiles files are made with
 * SQLite statements, their tiles kept in a plain table or behind a view. PMTiles archives are
 * assembled in memory: tile data and entries first, then the directories, and last the header,
 * whose offsets depend on the sizes of all the other sections. Small wrappers tie SQLite handles
 * to scopes, so a Statement must be declared after the Db it uses.
 */
#include "support/tile_archives.h"

#include <sqlite3.h>
#include <zlib.h>

#include <map>
#include <stdexcept>

#include "platform/files.h"

namespace orlenta::tiles::fixtures {
namespace fs = std::filesystem;
namespace {

struct Db {
  explicit Db(const fs::path& path, int flags) {
    if (sqlite3_open_v2(platform::Utf8Path(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite open " + path.string());
    }
  }
  // sqlite3_close refuses to close while statements are unfinalized, so each Statement has to be
  // gone by now.
  ~Db() { sqlite3_close(db); }
  // Runs all the statements in `sql` in turn and stops at the first error. A Statement compiles
  // just the first one, so the schemas with several statements go through here.
  void exec(const std::string& sql) const {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  sqlite3* db = nullptr;
};

struct Statement {
  Statement(const Db& db, const char* sql) {
    if (sqlite3_prepare_v2(db.db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db.db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt); }
  sqlite3_stmt* stmt = nullptr;
};

// Seven bits per byte, lowest first, with the high bit set while more bytes follow: 300 becomes AC
// 02. Zero still takes one byte.
void varint(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
}

// The width comes from T, so callers must pass the exact type of the field. Negative values keep
// their two's complement form: -850000000 as an int32 gives 80 07 56 CD.
template <class T>
void little(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Window bits of 31 are 15 for the largest window plus 16 for a gzip header and trailer instead
  // of zlib's.
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream; the
  // excess is cut off afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct DirEntry {
  std::uint64_t id, offset, length, run;
};

// Every offset written out in full (never the "follows the previous" 0).
std::string directory(const std::vector<DirEntry>& entries, bool compress) {
  // The fields are stored column by column: all ids, then all runs, lengths and offsets. Ids are
  // written as differences, so 5, 9, 12 becomes 5, 4, 3. They must ascend, or the unsigned
  // subtraction wraps to a huge number.
  std::string out;
  varint(out, entries.size());
  std::uint64_t last = 0;
  for (const auto& e : entries) {
    varint(out, e.id - last);
    last = e.id;
  }
  for (const auto& e : entries) varint(out, e.run);
  for (const auto& e : entries) varint(out, e.length);
  // Shifted by one because 0 has the special meaning, so offset 0 is written as 1.
  for (const auto& e : entries) varint(out, e.offset + 1);
  return compress ? gzip(out) : out;
}

}  // namespace

void WriteMbTiles(const fs::path& path, const MbTilesFile& file) {
  // An old file would make CREATE TABLE fail. Removing a path that does not exist is no error.
  fs::remove(path);
  Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec("CREATE TABLE metadata (name TEXT, value TEXT)");
  {
    Statement put(db, "INSERT INTO metadata VALUES (?1, ?2)");
    for (const auto& [name, value] : file.metadata) {
      sqlite3_bind_text(put.stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(put.stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(put.stmt);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(put.stmt);
    }
  }
  if (file.without_tiles) return;
  const char* insert = "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)";
  if (file.tiles_as_view) {
    db.exec(
        "CREATE TABLE map (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
        "tile_id TEXT);"
        "CREATE TABLE images (tile_id TEXT PRIMARY KEY, tile_data BLOB);"
        "CREATE VIEW tiles AS SELECT zoom_level, tile_column, tile_row, tile_data "
        "FROM map JOIN images USING (tile_id)");
  } else {
    // The unique index makes a repeated (zoom, column, row) fail its insert, which throws below.
    // The view's map table has no such rule and accepts duplicates.
    db.exec(
        "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
        "tile_data BLOB);"
        "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row)");
  }
  // One transaction spares a commit for each row. If an insert throws, closing the database rolls
  // everything back.
  db.exec("BEGIN");
  for (std::size_t i = 0; i < file.tiles.size(); ++i) {
    const auto& t = file.tiles[i];
    if (file.tiles_as_view) {
      // A view cannot be inserted into, so the row goes to the two tables behind it, joined by the
      // tile's index as text. Tiles with equal data still get an image each.
      const std::string id = std::to_string(i);
      Statement map(db, "INSERT INTO map VALUES (?1, ?2, ?3, ?4)");
      sqlite3_bind_int64(map.stmt, 1, t.zoom);
      sqlite3_bind_int64(map.stmt, 2, t.column);
      sqlite3_bind_int64(map.stmt, 3, t.row);
      sqlite3_bind_text(map.stmt, 4, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(map.stmt);
      Statement image(db, "INSERT INTO images VALUES (?1, ?2)");
      sqlite3_bind_text(image.stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(image.stmt, 2, t.data.data(), static_cast<int>(t.data.size()),
                        SQLITE_TRANSIENT);
      sqlite3_step(image.stmt);
    } else {
      Statement put(db, insert);
      sqlite3_bind_int64(put.stmt, 1, t.zoom);
      sqlite3_bind_int64(put.stmt, 2, t.column);
      sqlite3_bind_int64(put.stmt, 3, t.row);
      sqlite3_bind_blob(put.stmt, 4, t.data.data(), static_cast<int>(t.data.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(put.stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.db));
    }
  }
  db.exec("COMMIT");
}

std::vector<MbTilesRow> ReadMbTiles(const fs::path& path) {
  Db db(path, SQLITE_OPEN_READONLY);
  Statement rows(db,
                 "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles "
                 "ORDER BY zoom_level, tile_column, tile_row");
  std::vector<MbTilesRow> out;
  while (sqlite3_step(rows.stmt) == SQLITE_ROW) {
    // SQLite owns this memory and may release it at the next step, so the bytes are copied into
    // the row at once.
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(rows.stmt, 3));
    out.push_back(
        {sqlite3_column_int64(rows.stmt, 0), sqlite3_column_int64(rows.stmt, 1),
         sqlite3_column_int64(rows.stmt, 2),
         std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(rows.stmt, 3)))});
  }
  return out;
}

std::string ReadMbTilesMetadata(const fs::path& path, const std::string& name) {
  Db db(path, SQLITE_OPEN_READONLY);
  Statement row(db, "SELECT value FROM metadata WHERE name = ?1");
  sqlite3_bind_text(row.stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  // An absent name and an empty value look the same to the caller. With several rows of that name,
  // the first one returned is used.
  if (sqlite3_step(row.stmt) != SQLITE_ROW) return "";
  return reinterpret_cast<const char*>(sqlite3_column_text(row.stmt, 0));
}

std::string PmTilesBytes(const PmTilesFile& file) {
  std::string tile_data;
  std::map<std::string, std::uint64_t> placed;
  std::vector<DirEntry> entries;
  for (const auto& run : file.runs) {
    // The size is read before the append, so it is where new data will start. Runs holding "aa",
    // "bbb", "aa" get offsets 0, 2, 0 and store five bytes.
    auto [it, added] = placed.try_emplace(run.data, tile_data.size());
    if (added) tile_data += run.data;
    entries.push_back({run.tile_id, it->second, run.data.size(), run.run_length});
  }
  std::string root, leaves;
  if (file.leaf_entries == 0) {
    root = directory(entries, file.gzip_directories);
  } else {
    std::vector<DirEntry> pointers;
    // Five entries with leaf_entries 2 give leaves of 2, 2 and 1. Each pointer carries its leaf's
    // first id, an offset counted from the start of the leaves section, and a run of 0, which
    // marks it as a leaf rather than a tile.
    for (std::size_t i = 0; i < entries.size(); i += file.leaf_entries) {
      std::vector<DirEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(i),
                                 entries.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                       entries.size(), i + file.leaf_entries)));
      const std::string leaf = directory(part, file.gzip_directories);
      pointers.push_back({part.front().id, leaves.size(), leaf.size(), 0});
      leaves += leaf;
    }
    root = directory(pointers, file.gzip_directories);
  }
  const std::string metadata = file.gzip_directories ? gzip("{}") : "{}";
  // The header takes 127 bytes and the sections follow without gaps, in the order they are joined
  // at the end.
  const std::uint64_t root_at = 127, meta_at = root_at + root.size(),
                      leaf_at = meta_at + metadata.size(), data_at = leaf_at + leaves.size();
  std::string out = "PMTiles";
  out += static_cast<char>(file.version);
  // Seven letters and the version byte put the first of these 8-byte fields at offset 8. The leaf
  // length is the sixth, at 8 + 5 * 8 = 48, so the offset constants in the header depend on this
  // order.
  for (std::uint64_t v :
       {root_at, std::uint64_t{root.size()}, meta_at, std::uint64_t{metadata.size()}, leaf_at,
        std::uint64_t{leaves.size()}, data_at, std::uint64_t{tile_data.size()}, std::uint64_t{0},
        std::uint64_t{entries.size()}, std::uint64_t{placed.size()}}) {
    little(out, v);
  }
  out += '\1';  // clustered
  // Describes the directories and the metadata alike, which is why both follow the same flag.
  out += static_cast<char>(file.gzip_directories ? 2 : 1);
  out += '\1';  // tiles not compressed
  out += static_cast<char>(file.tile_type);
  // Lowest and highest zoom, fixed whatever tiles the runs hold.
  out += '\0';
  out += '\5';
  // Bounds in degrees times ten million: west, south, east, north.
  for (std::int32_t v : {-1800000000, -850000000, 1800000000, 850000000}) little(out, v);
  out += '\0';
  little(out, std::int32_t{0});
  little(out, std::int32_t{0});
  return out + root + metadata + leaves + tile_data;
}

}  // namespace orlenta::tiles::fixtures
