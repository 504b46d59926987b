/*
 * Keeps generic-password items in one SQLite table and answers add, copyMatching, update and
 * remove over it. Each of these takes the lock, consumes a pending test fault, refuses work when
 * no database was opened, and checks the query's shape before any SQL. selectionOf turns the
 * query's present attributes into a WHERE clause whose values Selection::bindTo binds in the same
 * order. Statements come from the database's cache and are reset after stepping, which drops
 * bindings made in place before the bound bytes can go away.
 */
#include "platform/keychain/Keychain.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/EnvironmentInternals.h"
#include "platform/keychain/SqliteDatabase.h"
#include "platform/log/Log.h"

namespace veltrana::platform {

namespace {

constexpr int kSchemaVersion = 1;
// The UNIQUE constraint is the item identity; a write that would repeat it fails with a constraint
// code that add and update turn into errSecDuplicateItem.
constexpr const char* kSchema =
    "CREATE TABLE keychain_items("
    "  id INTEGER PRIMARY KEY,"
    "  item_class TEXT NOT NULL,"
    "  service TEXT NOT NULL,"
    "  account BLOB NOT NULL,"
    "  access_group TEXT NOT NULL,"
    "  generic BLOB,"
    "  accessible TEXT NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(item_class, service, account, access_group));";

constexpr const char* kGenericPasswordClass = "genp";

// Maps each accessibility value to the text stored in the accessible column; both lookups below
// scan it linearly.
constexpr std::array<std::pair<KeychainAccessible, const char*>, 5> kAccessibleNames{{
    {KeychainAccessible::afterFirstUnlock, "kSecAttrAccessibleAfterFirstUnlock"},
    {KeychainAccessible::afterFirstUnlockThisDeviceOnly,
     "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly"},
    {KeychainAccessible::whenPasscodeSetThisDeviceOnly,
     "kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly"},
    {KeychainAccessible::whenUnlocked, "kSecAttrAccessibleWhenUnlocked"},
    {KeychainAccessible::whenUnlockedThisDeviceOnly, "kSecAttrAccessibleWhenUnlockedThisDeviceOnly"},
}};

KeychainAccessible accessibleFromString(const std::string& name) {
  for (const auto& [value, text] : kAccessibleNames)
    if (name == text) return value;
  // Only a file changed from outside holds another name; such an item reads
  // with the default accessibility rather than disappearing.
  return KeychainAccessible::whenUnlocked;
}

/// A WHERE clause for a query with the values to bind, in order.
struct Selection {
  std::string sql;
  std::vector<std::variant<std::string, Bytes>> values;

  // Parameters are numbered from firstIndex in the order of values: a string binds as text, Bytes
  // as a blob, so with firstIndex 3 two values take 3 and 4.
  void bindTo(SqliteStatement& statement, int firstIndex) const {
    int index = firstIndex;
    for (const auto& value : values) {
      if (auto* text = std::get_if<std::string>(&value))
        statement.bindText(index++, *text);
      else
        statement.bindBlob(index++, std::get<Bytes>(value));
    }
  }
};

// For a query with service and account this gives " WHERE item_class = ? AND service = ? AND
// account = ?" with the class name, service and account as values; absent attributes add nothing
// and so match every item.
Selection selectionOf(const KeychainQuery& query) {
  Selection selection;
  selection.sql = " WHERE item_class = ?";
  selection.values.emplace_back(std::string(kGenericPasswordClass));
  auto add = [&](const char* column, auto value) {
    selection.sql += std::string(" AND ") + column + " = ?";
    selection.values.emplace_back(std::move(value));
  };
  if (query.service) add("service", *query.service);
  if (query.account) add("account", *query.account);
  if (query.accessGroup) add("access_group", *query.accessGroup);
  if (query.generic) add("generic", *query.generic);
  if (query.accessible) add("accessible", std::string(constantName(*query.accessible)));
  return selection;
}

// True when the query asks for copyMatching-style output, which add, update and remove reject with
// errSecParam.
bool asksForResult(const KeychainQuery& query) {
  return query.matchLimit || query.returnData || query.returnAttributes;
}

// These extended codes arrive only because the database turns on extended result codes when
// opened; a plain SQLITE_CONSTRAINT would fall through to errSecIO.
bool isUniqueViolation(int rc) {
  return rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY;
}

}  // namespace

const char* constantName(KeychainAccessible accessible) {
  for (const auto& [value, text] : kAccessibleNames)
    if (value == accessible) return text;
  return "kSecAttrAccessibleWhenUnlocked";
}

Keychain::Keychain(std::unique_ptr<SqliteDatabase> db) : db_(std::move(db)) {}

Keychain::~Keychain() = default;

std::shared_ptr<Keychain> Keychain::inMemory() {
  auto db = SqliteDatabase::openInMemory();
  db->ensureSchema(kSchemaVersion, kSchema);
  return std::shared_ptr<Keychain>(new Keychain(std::move(db)));
}

std::shared_ptr<Keychain> Keychain::open(const std::filesystem::path& file) {
  auto db = SqliteDatabase::openFile(file);
  // Errors from opening, or from a schema of another version, propagate as exceptions; of catches
  // them.
  db->ensureSchema(kSchemaVersion, kSchema);
  return std::shared_ptr<Keychain>(new Keychain(std::move(db)));
}

std::shared_ptr<Keychain> Keychain::of(Environment& env) {
  return EnvironmentInternals::service<Keychain>(env, [&env]() -> std::shared_ptr<Keychain> {
    const auto& directory = env.options().storageDirectory;
    if (!directory || directory->empty()) return inMemory();
    try {
      return open(*directory / kFileName);
    } catch (const std::exception& error) {
      VL_ERROR(env.logger()) << "Keychain unavailable: " << error.what();
      // A keychain with no database: once any pending fault is spent, every operation answers
      // errSecNotAvailable, so callers get a status rather than an exception.
      return std::shared_ptr<Keychain>(new Keychain(nullptr));
    }
  });
}

void Keychain::failNext(KeychainOperation kind, OSStatus status, int count) {
  std::lock_guard lock(mutex_);
  // A count of zero or less removes the entry, so failNext(kind, status, 0) cancels a pending
  // fault of that kind.
  if (count <= 0)
    faults_.erase(kind);
  else
    faults_[kind] = Fault{status, count};
}

void Keychain::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<OSStatus> Keychain::takeFault(KeychainOperation kind) {
  auto it = faults_.find(kind);
  if (it == faults_.end()) return std::nullopt;
  OSStatus status = it->second.status;
  // Each call spends one: after failNext(add, errSecIO, 2) the first two adds answer errSecIO, the
  // second erases the entry, and the third runs normally.
  if (--it->second.remaining <= 0) faults_.erase(it);
  return status;
}

OSStatus Keychain::add(const KeychainQuery& attributes) {
  std::lock_guard lock(mutex_);
  // Faults are taken before the availability check, so a test can force any status even on a
  // keychain without a database.
  if (auto fault = takeFault(KeychainOperation::add)) return *fault;
  if (!db_) return errSecNotAvailable;
  if (asksForResult(attributes)) return errSecParam;

  SqliteStatement* insert = db_->prepare(
      "INSERT INTO keychain_items(item_class, service, account, access_group, generic, "
      "accessible, data) VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return errSecIO;
  insert->bindText(1, kGenericPasswordClass);
  // An absent service, account or access group is stored as an empty value because these columns
  // are NOT NULL and form the identity; only generic may be NULL.
  insert->bindText(2, attributes.service.value_or(""));
  insert->bindBlob(3, attributes.account.value_or(Bytes{}));
  insert->bindText(4, attributes.accessGroup.value_or(""));
  if (attributes.generic)
    insert->bindBlob(5, *attributes.generic);
  else
    insert->bindNull(5);
  insert->bindText(6, constantName(attributes.accessible.value_or(KeychainAccessible::whenUnlocked)));
  static const Bytes kNoData;
  // kNoData is static so the in-place binding points at storage that outlives the step.
  insert->bindBlobInPlace(7, attributes.valueData ? *attributes.valueData : kNoData);  // reset() below
  int rc = insert->step();
  // Reset also clears the bindings, dropping the in-place pointer into the caller's data before
  // add returns.
  insert->reset();
  if (rc == SQLITE_DONE) return errSecSuccess;
  if (isUniqueViolation(rc)) return errSecDuplicateItem;
  return errSecIO;
}

OSStatus Keychain::copyMatching(const KeychainQuery& query, KeychainResult* result) {
  // Cleared before the lock and every check, so each failing path, faults included, leaves
  // monostate.
  if (result) *result = std::monostate{};
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(KeychainOperation::copyMatching)) return *fault;
  if (!db_) return errSecNotAvailable;
  if (query.valueData) return errSecParam;

  const bool all = query.matchLimit == KeychainMatchLimit::all;
  Selection selection = selectionOf(query);
  // Matches come in the order they were added (by id). The rows are put in
  // that order here rather than by an ORDER BY: SQLite would sort even the
  // one row a lookup by the unique key finds, copying its data into a sorter.
  std::string sql = "SELECT id, service, account, access_group, generic, accessible";
  // The data column is selected only when asked, so column 6 exists only when returnData is set.
  sql += query.returnData ? ", data" : "";
  sql += " FROM keychain_items" + selection.sql;
  SqliteStatement* select = db_->prepare(sql);
  if (!select) return errSecIO;
  selection.bindTo(*select, 1);

  std::vector<std::pair<std::int64_t, KeychainAttributes>> rows;
  int rc;
  while ((rc = select->step()) == SQLITE_ROW) {
    const std::int64_t id = select->columnInt(0);
    // Without a limit every match is kept; with one, only the earliest added.
    if (!all && !rows.empty() && rows.front().first < id) continue;
    KeychainAttributes item;
    item.service = select->columnText(1);
    item.account = select->columnBlob(2);
    item.accessGroup = select->columnText(3);
    if (!select->columnIsNull(4)) item.generic = select->columnBlob(4);
    item.accessible = accessibleFromString(select->columnText(5));
    if (query.returnData) item.data = select->columnBlob(6);
    if (!all) rows.clear();
    rows.emplace_back(id, std::move(item));
  }
  select->reset();
  if (rc != SQLITE_DONE) return errSecIO;
  if (rows.empty()) return errSecItemNotFound;
  // Needed only with all, since the SELECT has no ORDER BY; with limit one there is a single row.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KeychainAttributes> items;
  items.reserve(rows.size());
  for (auto& row : rows) items.push_back(std::move(row.second));
  if (!result) return errSecSuccess;

  // returnAttributes wins over returnData, the data then riding inside each KeychainAttributes;
  // with neither flag result stays monostate though the status is success.
  if (query.returnAttributes) {
    if (all)
      *result = std::move(items);
    else
      *result = std::move(items.front());
  } else if (query.returnData) {
    if (all) {
      std::vector<Bytes> data;
      data.reserve(items.size());
      for (auto& item : items) data.push_back(std::move(*item.data));
      *result = std::move(data);
    } else {
      *result = std::move(*items.front().data);
    }
  }
  return errSecSuccess;
}

OSStatus Keychain::update(const KeychainQuery& query, const KeychainChanges& changes) {
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(KeychainOperation::update)) return *fault;
  if (!db_) return errSecNotAvailable;
  if (query.valueData || asksForResult(query)) return errSecParam;

  Selection set;
  auto change = [&](const char* column, auto value) {
    // The first change opens the SET clause and later ones join with a comma.
    set.sql += set.sql.empty() ? " SET " : ", ";
    set.sql += std::string(column) + " = ?";
    set.values.emplace_back(std::move(value));
  };
  if (changes.service) change("service", *changes.service);
  if (changes.account) change("account", *changes.account);
  if (changes.accessGroup) change("access_group", *changes.accessGroup);
  if (changes.generic) change("generic", *changes.generic);
  if (changes.accessible) change("accessible", std::string(constantName(*changes.accessible)));
  // The data, the one large value, is bound last and in place rather than copied.
  if (changes.valueData) set.sql += set.sql.empty() ? " SET data = ?" : ", data = ?";
  if (set.sql.empty()) return errSecParam;

  Selection where = selectionOf(query);
  SqliteStatement* statement = db_->prepare("UPDATE keychain_items" + set.sql + where.sql);
  if (!statement) return errSecIO;
  set.bindTo(*statement, 1);
  // Parameters follow the SQL order: SET values, then data, then WHERE values; for a service and
  // data change on a query by service, the new service binds 1, data 2 and the WHERE values start
  // at 3.
  int next = static_cast<int>(set.values.size()) + 1;
  if (changes.valueData) statement->bindBlobInPlace(next++, *changes.valueData);  // reset() below
  where.bindTo(*statement, next);
  int rc = statement->step();
  statement->reset();
  // A conflicting identity fails the whole statement, so no row is changed.
  if (isUniqueViolation(rc)) return errSecDuplicateItem;
  if (rc != SQLITE_DONE) return errSecIO;
  // changes() counts the rows this UPDATE touched; zero means the WHERE matched nothing.
  return db_->changes() == 0 ? errSecItemNotFound : errSecSuccess;
}

OSStatus Keychain::remove(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  if (auto fault = takeFault(KeychainOperation::remove)) return *fault;
  if (!db_) return errSecNotAvailable;
  if (query.valueData || asksForResult(query)) return errSecParam;

  Selection where = selectionOf(query);
  SqliteStatement* statement = db_->prepare("DELETE FROM keychain_items" + where.sql);
  if (!statement) return errSecIO;
  where.bindTo(*statement, 1);
  int rc = statement->step();
  statement->reset();
  if (rc != SQLITE_DONE) return errSecIO;
  return db_->changes() == 0 ? errSecItemNotFound : errSecSuccess;
}

}  // namespace veltrana::platform
