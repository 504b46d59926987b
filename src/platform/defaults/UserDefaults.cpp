/*
 * Stores encoded PropertyList values in one SQLite table, keyed by text. Factory functions open or
 * create the database and ensure its schema, then hand out shared owners. Each read or write takes
 * mutex_, prepares its statement, binds the key and steps once. Typed reads go through object()
 * and drop values of the wrong type.
 */
#include "platform/defaults/UserDefaults.h"

#include <sqlite3.h>

#include <stdexcept>

#include "platform/EnvironmentInternals.h"
#include "platform/keychain/SqliteDatabase.h"
#include "platform/log/Log.h"

namespace veltrana::platform {

namespace {

// Passed with the schema to ensureSchema, which checks or sets the database's version.
constexpr int kSchemaVersion = 1;
constexpr const char* kSchema =
    "CREATE TABLE user_defaults("
    "  key TEXT PRIMARY KEY NOT NULL,"
    "  value BLOB NOT NULL);";

}  // namespace

UserDefaults::UserDefaults(std::unique_ptr<SqliteDatabase> db) : db_(std::move(db)) {}

UserDefaults::~UserDefaults() = default;

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
  auto db = SqliteDatabase::openInMemory();
  db->ensureSchema(kSchemaVersion, kSchema);
  // The constructor is private, so make_shared cannot reach it and the object is built with new.
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(db)));
}

std::shared_ptr<UserDefaults> UserDefaults::open(const std::filesystem::path& file) {
  auto db = SqliteDatabase::openFile(file);
  db->ensureSchema(kSchemaVersion, kSchema);
  return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(db)));
}

std::shared_ptr<UserDefaults> UserDefaults::standard(Environment& env) {
  // The factory runs through the environment's service lookup; an empty storage path is treated
  // like none.
  return EnvironmentInternals::service<UserDefaults>(env, [&env]() -> std::shared_ptr<UserDefaults> {
    const auto& directory = env.options().storageDirectory;
    if (!directory || directory->empty()) return inMemory();
    try {
      return open(*directory / kFileName);
    } catch (const std::exception& error) {
      VL_ERROR(env.logger()) << "User defaults kept in memory: " << error.what();
      return inMemory();
    }
  });
}

std::optional<PropertyList> UserDefaults::object(std::string_view forKey) const {
  std::lock_guard lock(mutex_);
  SqliteStatement* select = db_->prepare("SELECT value FROM user_defaults WHERE key = ?");
  if (!select) return std::nullopt;
  select->bindText(1, forKey);
  std::optional<PropertyList> result;
  // No matching row and an undecodable blob both leave result empty, so bad stored data reads as
  // no value.
  if (select->step() == SQLITE_ROW) result = PropertyList::decode(select->columnBlob(0));
  select->reset();
  return result;
}

// Encoding happens before the lock, so a value that is too deep fails without touching the
// database or blocking other callers.
bool UserDefaults::set(const PropertyList& value, std::string_view forKey) {
  Bytes encoded;
  try {
    encoded = value.encode();
  } catch (const std::length_error&) {
    return false;
  }
  std::lock_guard lock(mutex_);
  SqliteStatement* upsert = db_->prepare(
      "INSERT INTO user_defaults(key, value) VALUES(?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!upsert) return false;
  upsert->bindText(1, forKey);
  upsert->bindBlob(2, encoded);
  int rc = upsert->step();
  upsert->reset();
  // Only SQLITE_DONE counts as stored.
  return rc == SQLITE_DONE;
}

// Deleting a missing key still steps to SQLITE_DONE, so it returns true.
bool UserDefaults::removeObject(std::string_view forKey) {
  std::lock_guard lock(mutex_);
  SqliteStatement* remove = db_->prepare("DELETE FROM user_defaults WHERE key = ?");
  if (!remove) return false;
  remove->bindText(1, forKey);
  int rc = remove->step();
  remove->reset();
  return rc == SQLITE_DONE;
}

// Each typed read is one object() call, so it takes the lock once, and a stored value of another
// type gives nullopt.
std::optional<bool> UserDefaults::boolValue(std::string_view forKey) const {
  auto value = object(forKey);
  return value ? value->asBool() : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integerValue(std::string_view forKey) const {
  auto value = object(forKey);
  return value ? value->asInteger() : std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(std::string_view forKey) const {
  auto value = object(forKey);
  return value ? value->asDouble() : std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(std::string_view forKey) const {
  auto value = object(forKey);
  if (auto* text = value ? value->asString() : nullptr) return *text;
  return std::nullopt;
}

std::optional<PropertyList::Date> UserDefaults::dateValue(std::string_view forKey) const {
  auto value = object(forKey);
  return value ? value->asDate() : std::nullopt;
}

std::optional<Bytes> UserDefaults::dataValue(std::string_view forKey) const {
  auto value = object(forKey);
  if (auto* bytes = value ? value->asBytes() : nullptr) return std::move(*bytes);
  return std::nullopt;
}

std::optional<PropertyList::Array> UserDefaults::arrayValue(std::string_view forKey) const {
  auto value = object(forKey);
  if (auto* array = value ? value->asArray() : nullptr) return std::move(*array);
  return std::nullopt;
}

std::optional<PropertyList::Dictionary> UserDefaults::dictionaryValue(std::string_view forKey) const {
  auto value = object(forKey);
  if (auto* dictionary = value ? value->asDictionary() : nullptr) return std::move(*dictionary);
  return std::nullopt;
}

}  // namespace veltrana::platform
