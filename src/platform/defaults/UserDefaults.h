#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/PropertyList.h"

namespace veltrana::platform {

class Environment;
class SqliteDatabase;

/// The standard user defaults of one device: property-list values under text
/// keys, kept in SQLite.
///
/// Every write is one transaction; with a file the database is in WAL mode
/// with synchronous=NORMAL, so a write that returned true survives a crash of
/// the process. Reads go to the database, so what a read returns is always
/// what is stored.
///
/// Database layout (file "defaults.sqlite3" in the environment's storage
/// directory, mode 0600, PRAGMA user_version 1):
///   user_defaults(key TEXT PRIMARY KEY, value BLOB)  -- value: PropertyList::encode()
/// A stored value that does not decode reads as no value.
///
/// Thread-safe: operations may be called from any thread; they are
/// serialised by one lock, so each read or write is atomic. A read, change
/// and write of one entry by two threads needs the callers' own lock.
class UserDefaults {
 public:
  /// The environment's standard defaults, made on first use: in memory when
  /// the environment has no storage directory, otherwise in
  /// <storageDirectory>/defaults.sqlite3 (directory created 0700). A file
  /// that cannot be opened is logged once at error level and the defaults
  /// live in memory for this run.
  static std::shared_ptr<UserDefaults> standard(Environment& env);

  /// Defaults that live in memory and vanish with the object.
  static std::shared_ptr<UserDefaults> inMemory();
  /// Defaults in `file` (created 0600, its directory 0700, when missing).
  /// Throws std::runtime_error when the file cannot be opened or is of a
  /// format this code does not read.
  static std::shared_ptr<UserDefaults> open(const std::filesystem::path& file);

  static constexpr const char* kFileName = "defaults.sqlite3";

  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  /// The value stored under the key, of whatever type.
  std::optional<PropertyList> object(std::string_view forKey) const;
  /// Stores the value under the key, replacing any earlier one. False when it
  /// was not stored: nested deeper than PropertyList::kMaxDepth, or the
  /// database refused the write (the earlier value stays).
  bool set(const PropertyList& value, std::string_view forKey);
  /// Removes the key's value; true when nothing is stored under it afterwards
  /// (also when there was none).
  bool removeObject(std::string_view forKey);

  /// Typed reads: the stored value when it has that type, otherwise nothing
  /// (no value, or one of another type; an integer is not read as a bool or
  /// a double).
  std::optional<bool> boolValue(std::string_view forKey) const;
  std::optional<std::int64_t> integerValue(std::string_view forKey) const;
  std::optional<double> doubleValue(std::string_view forKey) const;
  std::optional<std::string> stringValue(std::string_view forKey) const;
  std::optional<PropertyList::Date> dateValue(std::string_view forKey) const;
  std::optional<Bytes> dataValue(std::string_view forKey) const;
  std::optional<PropertyList::Array> arrayValue(std::string_view forKey) const;
  std::optional<PropertyList::Dictionary> dictionaryValue(std::string_view forKey) const;

 private:
  explicit UserDefaults(std::unique_ptr<SqliteDatabase> db);

  mutable std::mutex mutex_;
  std::unique_ptr<SqliteDatabase> db_;  // guarded by mutex_
};

}  // namespace veltrana::platform
