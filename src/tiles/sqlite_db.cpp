/*
 * Owns SQLite connections and prepared statements, and turns SQLite's status codes into Results. A
 * caller prepares a statement on an open connection, binds its parameters and steps it, reading
 * columns only after a step that gave true. Text and Blob return views into SQLite's memory, which
 * end with the statement's next step, reset or destruction.
 */
#include "tiles/sqlite_db.h"

#include <sqlite3.h>

#include "platform/files.h"

namespace orlenta::tiles {
namespace {

// SQLite keeps only the latest error of a connection, so this runs before any other call on db.
std::unexpected<base::Error> failure(sqlite3* db) {
  return base::Fail(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

SqliteStatement& SqliteStatement::Bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int index, std::string_view text) {
  // SQLite copies the text here, so the view may end before the step.
  sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
  return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int index, std::span<const std::uint8_t> blob) {
  // The caller keeps the bytes until the step that uses them.
  sqlite3_bind_blob64(statement_.get(), index, blob.data(), blob.size(), SQLITE_STATIC);
  return *this;
}

base::Result<bool> SqliteStatement::Step() {
  const int status = sqlite3_step(statement_.get());
  if (status == SQLITE_ROW) return true;
  if (status == SQLITE_DONE) return false;
  return failure(db_);
}

void SqliteStatement::Reset() { sqlite3_reset(statement_.get()); }

std::int64_t SqliteStatement::Int(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

bool SqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::string_view SqliteStatement::Text(int column) const {
  const auto* text = sqlite3_column_text(statement_.get(), column);
  // A NULL column and an empty text both come back empty; IsNull tells them apart.
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

std::span<const std::uint8_t> SqliteStatement::Blob(int column) const {
  const auto* blob =
      static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_.get(), column));
  if (blob == nullptr) return {};
  return {blob, static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

// The close is deferred while statements are alive, so one may outlive its SqliteDb.
void SqliteDb::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

base::Result<SqliteDb> SqliteDb::Open(const std::filesystem::path& path, Mode mode) {
  sqlite3* db = nullptr;
  const int flags =
      mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int status =
      sqlite3_open_v2(platform::Utf8Path(path).c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails; owning it before the check closes it
  // then too.
  SqliteDb opened(db);
  if (status != SQLITE_OK) return failure(db);
  sqlite3_extended_result_codes(db, 1);
  return opened;
}

base::Result<SqliteStatement> SqliteDb::Prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &statement,
                         nullptr) != SQLITE_OK) {
    return failure(db_.get());
  }
  return SqliteStatement(db_.get(), statement);
}

base::Status SqliteDb::Exec(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure(db_.get());
  }
  return base::Ok();
}

base::Status SqliteDb::Close() {
  sqlite3* db = db_.release();
  // sqlite3_close refuses while a statement is unfinalized and leaves the handle valid, so the
  // message is read first and sqlite3_close_v2 then defers the close.
  if (db != nullptr && sqlite3_close(db) != SQLITE_OK) {
    auto error = failure(db);
    sqlite3_close_v2(db);
    return error;
  }
  return base::Ok();
}

}  // namespace orlenta::tiles
