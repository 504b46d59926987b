#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrana/platform/types/Bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace veltrana::platform {

/// One prepared SQLite statement. Indices of bind* start at 1, of column* at 0.
/// Not thread-safe: its database's owner serialises use.
class SqliteStatement {
 public:
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void bindText(int index, std::string_view text);
  void bindBlob(int index, const Bytes& bytes);
  /// Binds the bytes without copying them: they must stay alive and
  /// unchanged until the next reset().
  void bindBlobInPlace(int index, const Bytes& bytes);
  void bindInt(int index, std::int64_t value);
  void bindNull(int index);

  /// sqlite3_step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  /// Resets the statement and clears its bindings for the next use.
  void reset();

  bool columnIsNull(int index) const;
  std::string columnText(int index) const;
  Bytes columnBlob(int index) const;
  std::int64_t columnInt(int index) const;

 private:
  sqlite3_stmt* statement_;
};

/// The SQLite file of a durable store (keychain, user defaults), opened the
/// way every store opens it: the file created 0600 and its missing
/// directories 0700, WAL journal, synchronous=NORMAL, a busy time-out, and a
/// schema version kept in PRAGMA user_version.
///
/// Not thread-safe: the store that owns it holds a lock around every use.
class SqliteDatabase {
 public:
  /// Opens (creating when missing) `file`. Throws std::runtime_error with
  /// the path and SQLite's message when it cannot.
  static std::unique_ptr<SqliteDatabase> openFile(const std::filesystem::path& file);
  /// A private in-memory database.
  static std::unique_ptr<SqliteDatabase> openInMemory();

  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  /// Brings the schema to `version`: a new database runs `createSql` (in one
  /// transaction) and records the version; one at `version` is left alone.
  /// Throws std::runtime_error for a database of another (newer) version or
  /// when the statements fail.
  void ensureSchema(int version, const char* createSql);

  /// Runs statements without results. False on failure (see lastError()).
  bool exec(const char* sql);

  /// A cached prepared statement for `sql`, reset and ready for binding;
  /// null when it does not compile (see lastError()).
  SqliteStatement* prepare(const std::string& sql);

  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// SQLite's message for the last failed call.
  std::string lastError() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> statements_;
};

/// Creates `directory` and its missing parents with mode 0700 (existing ones
/// are left as they are). Throws std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& directory);

}  // namespace veltrana::platform
