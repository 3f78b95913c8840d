// A SQLite database file through fixed statements with bound parameters
// only: no text from outside ever becomes part of a statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orlenta::tiles {

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&&) noexcept = default;
  SqliteStatement& operator=(SqliteStatement&&) noexcept = default;

  // Parameters count from 1, as in the statement's ?1, ?2...
  SqliteStatement& Bind(int index, std::int64_t value);
  SqliteStatement& Bind(int index, std::string_view text);
  SqliteStatement& BindBlob(int index, std::span<const std::uint8_t> blob);

  // True with a row to read, false when done; an error names the database.
  base::Result<bool> Step();
  // Ready to run again, with its parameters kept.
  void Reset();

  std::int64_t Int(int column) const;
  bool IsNull(int column) const;
  std::string_view Text(int column) const;
  std::span<const std::uint8_t> Blob(int column) const;

 private:
  friend class SqliteDb;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

class SqliteDb {
 public:
  enum class Mode { ReadOnly, ReadWrite };
  // ReadWrite makes the file when it is missing. Errors carry SQLite's text.
  static base::Result<SqliteDb> Open(const std::filesystem::path& path, Mode mode);

  SqliteDb(SqliteDb&&) noexcept = default;
  SqliteDb& operator=(SqliteDb&&) noexcept = default;

  base::Result<SqliteStatement> Prepare(std::string_view sql);
  // Runs a fixed statement (or several) that binds nothing.
  base::Status Exec(const char* sql);
  // Closes now, reporting what SQLite reports (the destructor cannot).
  base::Status Close();

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace orlenta::tiles
