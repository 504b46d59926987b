/*
 * Wraps one SQLite connection and the statements prepared on it. openFile makes the directories
 * and the file private before SQLite touches them, then requires WAL; ensureSchema must run next
 * to create or check the schema. prepare hands out cached SqliteStatement objects that the
 * database owns; callers bind, step, read columns and reset, all under their own lock, since the
 * connection is opened without SQLite's mutex.
 */
#include "platform/keychain/SqliteDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace veltrana::platform {

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

void SqliteStatement::bindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the call.
  sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void SqliteStatement::bindBlob(int index, const Bytes& bytes) {
  // A zero-length blob still binds as a blob (not NULL): the pointer must not be null.
  static const std::uint8_t empty = 0;
  sqlite3_bind_blob64(statement_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
}

void SqliteStatement::bindBlobInPlace(int index, const Bytes& bytes) {
  static const std::uint8_t empty = 0;
  // SQLITE_STATIC keeps only the pointer; a zero-length value still gets a non-null pointer so it
  // binds as an empty blob rather than NULL.
  sqlite3_bind_blob64(statement_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_STATIC);
}

void SqliteStatement::bindInt(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

void SqliteStatement::bindNull(int index) { sqlite3_bind_null(statement_, index); }

int SqliteStatement::step() { return sqlite3_step(statement_); }

void SqliteStatement::reset() {
  sqlite3_reset(statement_);
  // Clearing bindings sets every parameter to NULL, so no in-place pointer survives into the next
  // use.
  sqlite3_clear_bindings(statement_);
}

bool SqliteStatement::columnIsNull(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

std::string SqliteStatement::columnText(int index) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  // The size is read after the text pointer so it counts the bytes of the text form; a NULL column
  // gives an empty string.
  int size = sqlite3_column_bytes(statement_, index);
  return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

Bytes SqliteStatement::columnBlob(int index) const {
  auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  int size = sqlite3_column_bytes(statement_, index);
  return data ? Bytes(data, data + size) : Bytes();
}

std::int64_t SqliteStatement::columnInt(int index) const {
  return sqlite3_column_int64(statement_, index);
}

void createPrivateDirectories(const std::filesystem::path& directory) {
  if (directory.empty()) return;
  std::vector<std::filesystem::path> missing;
  // Walks up to an existing ancestor: for /a/b/c with only /a present it collects /a/b/c and /a/b,
  // and the loop below creates them outermost first.
  for (auto p = directory; !p.empty() && !std::filesystem::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is tolerated so a directory created meanwhile elsewhere is not an error; existing
    // directories keep their mode.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      throw std::filesystem::filesystem_error("cannot create directory", *it,
                                              std::error_code(errno, std::generic_category()));
  }
}

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  std::string message = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close_v2(db);
  throw std::runtime_error(message);
}

}  // namespace

std::unique_ptr<SqliteDatabase> SqliteDatabase::openFile(const std::filesystem::path& file) {
  createPrivateDirectories(file.parent_path());
  // Create the file ourselves so that it is private from the first byte;
  // SQLite gives its -wal and -shm files the mode of the database file.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("cannot open " + file.string() + ": " +
                             std::error_code(errno, std::generic_category()).message());
  ::close(fd);

  sqlite3* db = nullptr;
  // The file was just created or opened, so no create flag is passed; NOMUTEX leaves serialising
  // to the owner's lock.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail(db, "cannot open " + file.string());
  // Extended codes let Keychain tell a unique-constraint failure from other errors.
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms for another connection's lock instead of failing at once with a busy code.
  sqlite3_busy_timeout(db, 5000);

  // journal_mode answers the mode in force; anything but "wal" means the file
  // could not be switched (for example a read-only directory).
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement, nullptr) != SQLITE_OK)
    fail(db, "cannot open " + file.string());
  rc = sqlite3_step(statement);
  std::string mode = rc == SQLITE_ROW
                         ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                         : std::string();
  sqlite3_finalize(statement);
  if (mode != "wal") fail(db, "cannot use WAL journal in " + file.string());
  if (sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db, "cannot configure " + file.string());
  return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db));
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::openInMemory() {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail(db, "cannot open an in-memory database");
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db));
}

SqliteDatabase::~SqliteDatabase() {
  statements_.clear();
  sqlite3_close_v2(db_);
}

void SqliteDatabase::ensureSchema(int version, const char* createSql) {
  // IMMEDIATE takes the write lock up front, so two openers of a new file cannot both read version
  // 0 and both create the table.
  if (!exec("BEGIN IMMEDIATE")) throw std::runtime_error("cannot read schema: " + lastError());
  // rollback throws, so each failing step below leaves the function through it after undoing the
  // transaction.
  auto rollback = [this](const std::string& message) {
    exec("ROLLBACK");
    throw std::runtime_error(message);
  };
  SqliteStatement* statement = prepare("PRAGMA user_version");
  if (!statement || statement->step() != SQLITE_ROW) rollback("cannot read schema: " + lastError());
  std::int64_t current = statement->columnInt(0);
  statement->reset();
  if (current == version) {
    exec("COMMIT");
    return;
  }
  // A nonzero version other than the wanted one is refused rather than altered; 0 marks a database
  // not yet initialised.
  if (current != 0)
    rollback("database schema version " + std::to_string(current) + " is not " +
             std::to_string(version));
  if (!exec(createSql)) rollback("cannot create schema: " + lastError());
  std::string setVersion = "PRAGMA user_version=" + std::to_string(version);
  if (!exec(setVersion.c_str()) || !exec("COMMIT")) rollback("cannot create schema: " + lastError());
}

bool SqliteDatabase::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteStatement* SqliteDatabase::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    // The cache key is the exact SQL text, so each distinct combination of query attributes
    // compiles once; PERSISTENT hints that the statement is kept long.
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return nullptr;
    }
    it = statements_.emplace(sql, std::make_unique<SqliteStatement>(raw)).first;
  }
  // Reset on every fetch so a statement left mid-step starts from its first row; the pointer stays
  // valid while the database lives.
  it->second->reset();
  return it->second.get();
}

std::int64_t SqliteDatabase::changes() const { return sqlite3_changes64(db_); }

std::string SqliteDatabase::lastError() const { return sqlite3_errmsg(db_); }

}  // namespace veltrana::platform
