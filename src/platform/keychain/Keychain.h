#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

class Environment;
class SqliteDatabase;

/// Status of a keychain operation, with the platform's values.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
/// An item with the same identity is already stored.
inline constexpr OSStatus errSecDuplicateItem = -25299;
/// No item matches the query.
inline constexpr OSStatus errSecItemNotFound = -25300;
/// The query is malformed (for example an update that changes nothing).
inline constexpr OSStatus errSecParam = -50;
/// The database refused a read or write (disk full, I/O error, corrupt file).
/// This is the one status for storage failures.
inline constexpr OSStatus errSecIO = -36;
/// The keychain could not be opened at all (its file is unreadable or of a
/// newer format); every operation answers this.
inline constexpr OSStatus errSecNotAvailable = -25291;

/// kSecClass. Only generic-password items are kept.
enum class KeychainItemClass { genericPassword };

/// kSecAttrAccessible: when the item may be read. Stored with the item and
/// matched by queries; there is no lock screen here, so it restricts nothing.
enum class KeychainAccessible {
  afterFirstUnlock,                // kSecAttrAccessibleAfterFirstUnlock
  afterFirstUnlockThisDeviceOnly,  // kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly
  whenPasscodeSetThisDeviceOnly,   // kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly
  whenUnlocked,                    // kSecAttrAccessibleWhenUnlocked (the default of an add)
  whenUnlockedThisDeviceOnly,      // kSecAttrAccessibleWhenUnlockedThisDeviceOnly
};

/// The platform constant's name ("kSecAttrAccessibleWhenUnlocked").
const char* constantName(KeychainAccessible accessible);

/// kSecMatchLimit.
enum class KeychainMatchLimit { one, all };

/// One query, as the platform's query dictionary with typed entries. Every
/// attribute that is present selects: an item matches when it has that value.
/// An absent attribute matches any value.
struct KeychainQuery {
  KeychainItemClass itemClass = KeychainItemClass::genericPassword;  // kSecClass
  std::optional<std::string> service;                                // kSecAttrService
  std::optional<Bytes> account;                                      // kSecAttrAccount
  std::optional<Bytes> generic;                                      // kSecAttrGeneric
  std::optional<std::string> accessGroup;                            // kSecAttrAccessGroup
  std::optional<KeychainAccessible> accessible;                      // kSecAttrAccessible
  std::optional<Bytes> valueData;                                    // kSecValueData (add only)
  std::optional<KeychainMatchLimit> matchLimit;                      // kSecMatchLimit (copy only)
  bool returnData = false;                                           // kSecReturnData (copy only)
  bool returnAttributes = false;                                     // kSecReturnAttributes (copy only)
};

/// The attributes an update changes (the platform's attributesToUpdate).
/// Absent entries are left as they are.
struct KeychainChanges {
  std::optional<std::string> service;
  std::optional<Bytes> account;
  std::optional<Bytes> generic;
  std::optional<std::string> accessGroup;
  std::optional<KeychainAccessible> accessible;
  std::optional<Bytes> valueData;
};

/// One item's attribute set as copyMatching returns it with returnAttributes.
struct KeychainAttributes {
  KeychainItemClass itemClass = KeychainItemClass::genericPassword;
  std::string service;
  Bytes account;
  std::optional<Bytes> generic;  // absent when the item was added without one
  std::string accessGroup;       // "" is the default group
  KeychainAccessible accessible = KeychainAccessible::whenUnlocked;
  std::optional<Bytes> data;     // present only when returnData was asked too

  bool operator==(const KeychainAttributes&) const = default;
};

/// What copyMatching hands back, by the query's return flags and match limit:
///   no return flag                         -> monostate
///   returnData, limit one                  -> Bytes
///   returnAttributes (+ returnData), one   -> KeychainAttributes
///   returnData, limit all                  -> std::vector<Bytes>
///   returnAttributes (+ returnData), all   -> std::vector<KeychainAttributes>
using KeychainResult = std::variant<std::monostate, Bytes, KeychainAttributes, std::vector<Bytes>,
                                    std::vector<KeychainAttributes>>;

/// The operation kinds the fault hook can target.
enum class KeychainOperation { add, copyMatching, update, remove };

/// A keychain of generic-password items kept in SQLite: the platform keychain
/// for one device (one Environment).
///
/// Item identity: class + service + access group + account. An item added
/// without a service or account has the empty one; an item added without an
/// access group belongs to the default group "". A query without an access
/// group matches items of every group, as the platform does for an app that
/// is entitled to all of its groups (here one process is one app and holds
/// every group); a query with a group matches only that group.
///
/// Durability: with a file, the database is in WAL mode with
/// synchronous=NORMAL and every operation is one transaction, so a write that
/// returned errSecSuccess survives a crash of the process; a power loss may
/// lose the last writes but never corrupts the file.
///
/// Database layout (file "keychain.sqlite3" in the environment's storage
/// directory, mode 0600, PRAGMA user_version 1):
///   keychain_items(id INTEGER PRIMARY KEY, item_class TEXT, service TEXT,
///                  account BLOB, access_group TEXT, generic BLOB NULL,
///                  accessible TEXT (the constant's name), data BLOB,
///                  UNIQUE(item_class, service, account, access_group))
///
/// Thread-safe: every operation may be called from any thread; operations are
/// serialised by one lock.
class Keychain {
 public:
  /// The environment's keychain, made on first use: in memory when the
  /// environment has no storage directory, otherwise in
  /// <storageDirectory>/keychain.sqlite3 (the directory is created 0700). A
  /// file that cannot be opened is logged once at error level and gives a
  /// keychain whose every operation answers errSecNotAvailable.
  static std::shared_ptr<Keychain> of(Environment& env);

  /// A keychain that lives in memory and vanishes with the object.
  static std::shared_ptr<Keychain> inMemory();
  /// A keychain in `file` (created 0600, its directory 0700, when missing).
  /// Throws std::runtime_error when the file cannot be opened or is not a
  /// keychain of a format this code reads.
  static std::shared_ptr<Keychain> open(const std::filesystem::path& file);

  /// The file name used inside a storage directory.
  static constexpr const char* kFileName = "keychain.sqlite3";

  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  /// SecItemAdd. Stores a new item from the query's service, account, generic
  /// attribute, access group, accessibility (whenUnlocked when absent) and
  /// value data (empty when absent). errSecDuplicateItem when an item with the
  /// same identity exists; errSecParam when the query asks for a match limit
  /// or a result.
  OSStatus add(const KeychainQuery& attributes);

  /// SecItemCopyMatching. Finds the items the query selects, in the order they
  /// were added, and fills `result` (when given) as KeychainResult describes;
  /// the match limit is one when absent. errSecItemNotFound when nothing
  /// matches (result left as monostate); valueData in a query is an error
  /// (errSecParam).
  OSStatus copyMatching(const KeychainQuery& query, KeychainResult* result = nullptr);

  /// SecItemUpdate. Applies `changes` to every item the query selects.
  /// errSecItemNotFound when nothing matches; errSecDuplicateItem when the
  /// changes would give two items the same identity (nothing is changed then);
  /// errSecParam when `changes` is empty or the query carries valueData, a
  /// match limit or a return flag.
  OSStatus update(const KeychainQuery& query, const KeychainChanges& changes);

  /// SecItemDelete. Deletes every item the query selects (a query with only
  /// the class and service deletes the whole service). errSecItemNotFound
  /// when nothing matches; errSecParam when the query carries valueData, a
  /// match limit or a return flag.
  OSStatus remove(const KeychainQuery& query);

  /// Test hook: the next `count` operations of `kind` answer `status` without
  /// reading or changing any item. A later call for the same kind replaces
  /// the earlier one; count 0 clears it.
  void failNext(KeychainOperation kind, OSStatus status, int count = 1);
  /// Clears every pending fault.
  void clearFaults();

 private:
  struct Fault {
    OSStatus status = errSecSuccess;
    int remaining = 0;
  };

  explicit Keychain(std::unique_ptr<SqliteDatabase> db);
  /// The pending fault of `kind`, consumed. Call with mutex_ held.
  std::optional<OSStatus> takeFault(KeychainOperation kind);

  std::mutex mutex_;
  std::unique_ptr<SqliteDatabase> db_;          // guarded by mutex_; null when unavailable
  std::map<KeychainOperation, Fault> faults_;  // guarded by mutex_
};

}  // namespace veltrana::platform
