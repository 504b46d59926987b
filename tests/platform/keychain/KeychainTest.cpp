/*
 * Tests Keychain's add, copyMatching, update and remove through queries built from a service, an
 * account in bytes, an optional access group and optional attributes. Return flags and a match
 * limit choose what copyMatching hands back. The TEST_P cases run twice through the KeychainTest
 * fixture, once over an in-memory keychain and once over a file. readData and accounts wrap
 * copyMatching so cases can compare plain values. Later tests cover the fault hook, concurrent
 * writers, the file's persistence and permissions, refused files, and the keychain each
 * Environment holds.
 */
#include "platform/keychain/Keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "support/TempDir.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana::platform {
namespace {

using testing::TempDir;

// A query with no group matches every group. An add without one stores the item in the default
// group, which reads back as an empty string.
KeychainQuery item(const std::string& service, const std::string& account,
                   std::optional<std::string> group = std::nullopt) {
  KeychainQuery query;
  query.service = service;
  query.account = toBytes(account);
  query.accessGroup = std::move(group);
  return query;
}

// Sets the data an add stores. Queries for copy or remove must not carry it, as
// MalformedQueriesAreRefused shows.
KeychainQuery withData(KeychainQuery query, const std::string& data) {
  query.valueData = toBytes(data);
  return query;
}

// Without an account it selects every item of the service, which is the shape used to list or
// delete a whole service.
KeychainQuery serviceQuery(const std::string& service, std::optional<std::string> group = std::nullopt) {
  KeychainQuery query;
  query.service = service;
  query.accessGroup = std::move(group);
  return query;
}

/// The data of the one item the query selects, or the status when it fails.
std::variant<OSStatus, std::string> readData(Keychain& keychain, KeychainQuery query) {
  // Forcing limit one and a data return makes a success hold Bytes, so std::get finds that
  // alternative. With several matches, the first item added is read.
  query.matchLimit = KeychainMatchLimit::one;
  query.returnData = true;
  KeychainResult result;
  OSStatus status = keychain.copyMatching(query, &result);
  if (status != errSecSuccess) return status;
  return veltrana::toString(std::get<Bytes>(result));
}

/// The accounts (as text) of every item the query selects, in insertion order.
std::vector<std::string> accounts(Keychain& keychain, KeychainQuery query) {
  query.matchLimit = KeychainMatchLimit::all;
  query.returnAttributes = true;
  KeychainResult result;
  // Any failure, errSecItemNotFound included, gives an empty list, so an empty result does not
  // tell a missing service from an error.
  if (keychain.copyMatching(query, &result) != errSecSuccess) return {};
  std::vector<std::string> names;
  for (const auto& attributes : std::get<std::vector<KeychainAttributes>>(result))
    names.push_back(veltrana::toString(attributes.account));
  return names;
}

/// Runs the same cases over a keychain in memory and one in a file.
class KeychainTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // keychain_ is declared after dir_, so in the file case it is destroyed first, while its
    // directory still exists.
    keychain_ = GetParam() ? Keychain::open(dir_.path() / "keychain.sqlite3") : Keychain::inMemory();
  }
  Keychain& keychain() { return *keychain_; }

  TempDir dir_;
  // Shared ownership lets the worker threads of ConcurrentWritersLoseNothing hold their own
  // copies.
  std::shared_ptr<Keychain> keychain_;
};

// The name generator makes instance names end in Memory or File instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Storage, KeychainTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST_P(KeychainTest, AddedItemReadsBackWithItsAttributes) {
  KeychainQuery add = withData(item("svc", "alice"), "secret");
  // generic is set so the full attribute comparison below also checks that an optional attribute
  // is stored and returned.
  add.generic = toBytes("alice");
  ASSERT_EQ(keychain().add(add), errSecSuccess);

  EXPECT_EQ(readData(keychain(), item("svc", "alice")), (std::variant<OSStatus, std::string>("secret")));

  KeychainQuery query = item("svc", "alice");
  query.returnAttributes = true;
  query.returnData = true;
  KeychainResult result;
  ASSERT_EQ(keychain().copyMatching(query, &result), errSecSuccess);
  KeychainAttributes expected;
  expected.service = "svc";
  expected.account = toBytes("alice");
  expected.generic = toBytes("alice");
  expected.accessGroup = "";
  expected.accessible = KeychainAccessible::whenUnlocked;  // the default of an add
  expected.data = toBytes("secret");
  EXPECT_EQ(std::get<KeychainAttributes>(result), expected);

  // Without a return flag the status alone says whether the item exists.
  ASSERT_EQ(keychain().copyMatching(item("svc", "alice"), &result), errSecSuccess);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
}

TEST_P(KeychainTest, AccountAndDataAreBytesNotText) {
  const Bytes account{0xff, 0x00, 0xfe};  // not UTF-8, with a zero byte
  const Bytes data{0x00, 0x01, 0x00};
  KeychainQuery add = serviceQuery("svc");
  add.account = account;
  add.valueData = data;
  ASSERT_EQ(keychain().add(add), errSecSuccess);
  KeychainQuery query = serviceQuery("svc");
  query.account = account;
  query.returnData = true;
  KeychainResult result;
  ASSERT_EQ(keychain().copyMatching(query, &result), errSecSuccess);
  // Reading with the same bytes shows they were stored without any text conversion: both the zero
  // byte and the invalid sequence survive.
  EXPECT_EQ(std::get<Bytes>(result), data);
  // A prefix of the account is another account.
  query.account = Bytes{0xff};
  EXPECT_EQ(keychain().copyMatching(query, &result), errSecItemNotFound);
}

// Identity is class + service + access group + account: changing any of
// those makes a new item; changing anything else is a duplicate.
TEST_P(KeychainTest, IdentityDecidesDuplicates) {
  struct Case {
    const char* name;
    std::function<void(KeychainQuery&)> change;
    OSStatus expected;
  };
  const std::vector<Case> cases = {
      {"same item", [](KeychainQuery&) {}, errSecDuplicateItem},
      {"other data", [](KeychainQuery& q) { q.valueData = toBytes("other"); }, errSecDuplicateItem},
      {"other generic", [](KeychainQuery& q) { q.generic = toBytes("g2"); }, errSecDuplicateItem},
      {"other accessibility",
       [](KeychainQuery& q) { q.accessible = KeychainAccessible::afterFirstUnlock; },
       errSecDuplicateItem},
      {"other service", [](KeychainQuery& q) { q.service = "svc2"; }, errSecSuccess},
      {"other account", [](KeychainQuery& q) { q.account = toBytes("bob"); }, errSecSuccess},
      {"other group", [](KeychainQuery& q) { q.accessGroup = "group.b"; }, errSecSuccess},
  };
  // Each case starts on a fresh in-memory keychain, so an item added by an earlier accepted case
  // cannot turn a later one into a duplicate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = Keychain::inMemory();
    KeychainQuery original = withData(item("svc", "alice", "group.a"), "first");
    original.generic = toBytes("g1");
    ASSERT_EQ(keychain->add(original), errSecSuccess);
    // The copy keeps the data, generic "g1" and group.a, so each change function alters exactly
    // one field.
    KeychainQuery second = original;
    c.change(second);
    EXPECT_EQ(keychain->add(second), c.expected);
    // A refused add leaves the first item as it was.
    EXPECT_EQ(readData(*keychain, item("svc", "alice", "group.a")),
              (std::variant<OSStatus, std::string>("first")));
  }
}

TEST_P(KeychainTest, AccessGroupInQuerySelectsOnlyThatGroup) {
  ASSERT_EQ(keychain().add(withData(item("svc", "default"), "d")), errSecSuccess);
  ASSERT_EQ(keychain().add(withData(item("svc", "in-a", "group.a"), "a")), errSecSuccess);
  ASSERT_EQ(keychain().add(withData(item("svc", "in-b", "group.b"), "b")), errSecSuccess);

  struct Case {
    std::optional<std::string> group;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"default", "in-a", "in-b"}},  // no group: every group
      {"group.a", {"in-a"}},
      {"group.b", {"in-b"}},
      {"", {"default"}},  // the default group is a group like any other
      {"group.c", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group.value_or("<none>"));
    // Accounts come back in the order they were added, so the no-group case also checks ordering
    // across groups.
    EXPECT_EQ(accounts(keychain(), serviceQuery("svc", c.group)), c.expected);
  }
  // An item is found in its own group only.
  EXPECT_EQ(readData(keychain(), item("svc", "in-a", "group.b")),
            (std::variant<OSStatus, std::string>(errSecItemNotFound)));
}

TEST_P(KeychainTest, CopyAllListsEveryItemOfTheServiceInOrder) {
  // Adding c, a, b in that order makes an insertion-ordered result differ from a sorted one. The
  // item of service "other" must not appear.
  for (const char* name : {"c", "a", "b"})
    ASSERT_EQ(keychain().add(withData(item("svc", name), std::string("data-") + name)), errSecSuccess);
  ASSERT_EQ(keychain().add(withData(item("other", "x"), "x")), errSecSuccess);

  EXPECT_EQ(accounts(keychain(), serviceQuery("svc")), (std::vector<std::string>{"c", "a", "b"}));

  KeychainQuery query = serviceQuery("svc");
  query.matchLimit = KeychainMatchLimit::all;
  query.returnData = true;
  KeychainResult result;
  ASSERT_EQ(keychain().copyMatching(query, &result), errSecSuccess);
  // With limit all and only returnData, the result is a vector of Bytes in the same order as the
  // attribute listing.
  EXPECT_EQ(std::get<std::vector<Bytes>>(result),
            (std::vector<Bytes>{toBytes("data-c"), toBytes("data-a"), toBytes("data-b")}));

  // Attribute lists leave the data out unless it is asked for.
  query.returnData = false;
  query.returnAttributes = true;
  ASSERT_EQ(keychain().copyMatching(query, &result), errSecSuccess);
  for (const auto& attributes : std::get<std::vector<KeychainAttributes>>(result))
    EXPECT_FALSE(attributes.data.has_value());

  // Limit one picks the first added.
  EXPECT_EQ(readData(keychain(), serviceQuery("svc")), (std::variant<OSStatus, std::string>("data-c")));
}

TEST_P(KeychainTest, NothingToFindIsItemNotFound) {
  ASSERT_EQ(keychain().add(withData(item("svc", "alice"), "x")), errSecSuccess);
  // Starting from a stale value shows that a failed copy resets the result to monostate instead of
  // leaving old data.
  KeychainResult result = toBytes("stale");
  KeychainQuery all = serviceQuery("empty");
  all.matchLimit = KeychainMatchLimit::all;
  all.returnAttributes = true;
  EXPECT_EQ(keychain().copyMatching(all, &result), errSecItemNotFound);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
  // remove and update report errSecItemNotFound both for an unknown service and for an unknown
  // account in a known one.
  EXPECT_EQ(keychain().remove(serviceQuery("empty")), errSecItemNotFound);
  EXPECT_EQ(keychain().remove(item("svc", "bob")), errSecItemNotFound);
  KeychainChanges changes;
  changes.valueData = toBytes("y");
  EXPECT_EQ(keychain().update(item("svc", "bob"), changes), errSecItemNotFound);
  // None of the failed calls touched alice.
  EXPECT_EQ(accounts(keychain(), serviceQuery("svc")), (std::vector<std::string>{"alice"}));
}

TEST_P(KeychainTest, RemoveWithServiceOnlyDeletesTheWholeService) {
  // Each name exists three times: in svc's default group, in svc's group.a and in service "kept".
  // Each removal can then be checked against what should stay.
  for (const char* name : {"a", "b"}) {
    ASSERT_EQ(keychain().add(withData(item("svc", name), "x")), errSecSuccess);
    ASSERT_EQ(keychain().add(withData(item("svc", name, "group.a"), "x")), errSecSuccess);
    ASSERT_EQ(keychain().add(withData(item("kept", name), "x")), errSecSuccess);
  }
  // With a group only that group goes.
  ASSERT_EQ(keychain().remove(serviceQuery("svc", "group.a")), errSecSuccess);
  // The a and b still listed are the default-group copies.
  EXPECT_EQ(accounts(keychain(), serviceQuery("svc")), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(keychain().remove(serviceQuery("svc")), errSecSuccess);
  EXPECT_TRUE(accounts(keychain(), serviceQuery("svc")).empty());
  EXPECT_EQ(accounts(keychain(), serviceQuery("kept")), (std::vector<std::string>{"a", "b"}));
  // A second whole-service remove finds nothing and reports it.
  EXPECT_EQ(keychain().remove(serviceQuery("svc")), errSecItemNotFound);
}

TEST_P(KeychainTest, RemoveWithItsFullQueryDeletesOneItem) {
  // The shape of a one-item delete: service, generic attribute and account.
  auto full = [](const std::string& key) {
    KeychainQuery query = item("svc", key);
    query.generic = toBytes(key);
    return query;
  };
  for (const char* key : {"a", "b"}) {
    KeychainQuery add = full(key);
    add.valueData = toBytes("x");
    ASSERT_EQ(keychain().add(add), errSecSuccess);
  }
  // full("a") carries generic "a", which matches the stored item, so only item a goes.
  ASSERT_EQ(keychain().remove(full("a")), errSecSuccess);
  EXPECT_EQ(accounts(keychain(), serviceQuery("svc")), (std::vector<std::string>{"b"}));
  // A generic attribute in the query selects: a wrong one finds nothing.
  KeychainQuery wrong = full("b");
  wrong.generic = toBytes("other");
  EXPECT_EQ(keychain().remove(wrong), errSecItemNotFound);
}

TEST_P(KeychainTest, UpdateChangesSelectedItems) {
  KeychainQuery add = withData(item("svc", "alice"), "old");
  // Stored with afterFirstUnlock, so the query below naming whenUnlocked selects nothing.
  add.accessible = KeychainAccessible::afterFirstUnlock;
  ASSERT_EQ(keychain().add(add), errSecSuccess);
  ASSERT_EQ(keychain().add(withData(item("svc", "bob"), "bob")), errSecSuccess);

  KeychainChanges newData;
  newData.valueData = toBytes("new");
  // The accessibility in a query selects the item; it is not changed.
  KeychainQuery byAccessibility = item("svc", "alice");
  byAccessibility.accessible = KeychainAccessible::whenUnlocked;
  EXPECT_EQ(keychain().update(byAccessibility, newData), errSecItemNotFound);
  byAccessibility.accessible = KeychainAccessible::afterFirstUnlock;
  ASSERT_EQ(keychain().update(byAccessibility, newData), errSecSuccess);
  EXPECT_EQ(readData(keychain(), item("svc", "alice")), (std::variant<OSStatus, std::string>("new")));
  EXPECT_EQ(readData(keychain(), item("svc", "bob")), (std::variant<OSStatus, std::string>("bob")));

  // Renaming onto an existing identity is refused and changes nothing.
  KeychainChanges rename;
  rename.account = toBytes("bob");
  rename.valueData = toBytes("clobbered");
  EXPECT_EQ(keychain().update(item("svc", "alice"), rename), errSecDuplicateItem);
  // The refused rename also leaves alice's data as it was, so the data change that came with it
  // was not applied either.
  EXPECT_EQ(readData(keychain(), item("svc", "alice")), (std::variant<OSStatus, std::string>("new")));
  EXPECT_EQ(readData(keychain(), item("svc", "bob")), (std::variant<OSStatus, std::string>("bob")));

  // An update of a whole service reaches every item of it.
  KeychainChanges generic;
  generic.generic = toBytes("g");
  // serviceQuery selects alice and bob alike, so both get generic "g" and the listing by generic
  // finds both.
  ASSERT_EQ(keychain().update(serviceQuery("svc"), generic), errSecSuccess);
  KeychainQuery byGeneric = serviceQuery("svc");
  byGeneric.generic = toBytes("g");
  EXPECT_EQ(accounts(keychain(), byGeneric), (std::vector<std::string>{"alice", "bob"}));
}

TEST_P(KeychainTest, MalformedQueriesAreRefused) {
  ASSERT_EQ(keychain().add(withData(item("svc", "alice"), "x")), errSecSuccess);
  // withLimit and withReturn are otherwise valid adds of a new account, so only the match limit or
  // the return flag can cause their refusal.
  KeychainQuery withLimit = withData(item("svc", "new"), "x");
  withLimit.matchLimit = KeychainMatchLimit::one;
  KeychainQuery withReturn = withData(item("svc", "new"), "x");
  withReturn.returnData = true;
  KeychainQuery returnOnly = item("svc", "alice");
  returnOnly.returnAttributes = true;
  KeychainChanges someChange;
  someChange.valueData = toBytes("y");

  struct Case {
    const char* name;
    std::function<OSStatus()> call;
  };
  const std::vector<Case> cases = {
      {"add with a match limit", [&] { return keychain().add(withLimit); }},
      {"add asking for data", [&] { return keychain().add(withReturn); }},
      {"copy with value data", [&] { return keychain().copyMatching(withData(item("svc", "alice"), "x")); }},
      {"update without changes", [&] { return keychain().update(item("svc", "alice"), {}); }},
      {"update with a return flag", [&] { return keychain().update(returnOnly, someChange); }},
      {"remove with a return flag", [&] { return keychain().remove(returnOnly); }},
      {"remove with value data", [&] { return keychain().remove(withData(item("svc", "alice"), "x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is refused with errSecParam before it changes anything. The two reads after the
    // loop check this: alice keeps "x" and no account "new" appears.
    EXPECT_EQ(c.call(), errSecParam);
  }
  EXPECT_EQ(readData(keychain(), item("svc", "alice")), (std::variant<OSStatus, std::string>("x")));
  EXPECT_EQ(accounts(keychain(), serviceQuery("svc")), (std::vector<std::string>{"alice"}));
}

TEST_P(KeychainTest, FaultHookFailsTheNextOperationsOfOneKind) {
  ASSERT_EQ(keychain().add(withData(item("svc", "alice"), "x")), errSecSuccess);
  KeychainChanges change;
  change.valueData = toBytes("y");
  struct Case {
    const char* name;
    KeychainOperation kind;
    std::function<OSStatus()> call;
  };
  const std::vector<Case> cases = {
      {"add", KeychainOperation::add, [&] { return keychain().add(withData(item("svc", "bob"), "b")); }},
      {"copy", KeychainOperation::copyMatching, [&] { return keychain().copyMatching(item("svc", "alice")); }},
      {"update", KeychainOperation::update, [&] { return keychain().update(item("svc", "alice"), change); }},
      {"remove", KeychainOperation::remove, [&] { return keychain().remove(serviceQuery("svc")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // failNext(kind, status, count) makes the next count calls of that kind return status. With
    // count 2 both calls below fail, and the copy case uses up its two, so the copyMatching calls
    // used for checking afterwards run normally.
    keychain().failNext(c.kind, errSecIO, 2);
    EXPECT_EQ(c.call(), errSecIO);
    EXPECT_EQ(c.call(), errSecIO);
    // The failed calls touched nothing.
    EXPECT_EQ(accounts(keychain(), serviceQuery("svc")), (std::vector<std::string>{"alice"}));
    EXPECT_EQ(readData(keychain(), item("svc", "alice")), (std::variant<OSStatus, std::string>("x")));
  }

  // A pending fault leaves the other kinds alone, and any status can be injected.
  keychain().failNext(KeychainOperation::add, errSecDuplicateItem);
  EXPECT_EQ(readData(keychain(), item("svc", "alice")), (std::variant<OSStatus, std::string>("x")));
  // With no count given, exactly one add fails. The injected duplicate status is returned although
  // bob does not exist, and the next add of bob succeeds.
  EXPECT_EQ(keychain().add(withData(item("svc", "bob"), "b")), errSecDuplicateItem);
  EXPECT_EQ(keychain().add(withData(item("svc", "bob"), "b")), errSecSuccess);

  // Count 0 and clearFaults() take pending faults back.
  keychain().failNext(KeychainOperation::remove, errSecIO, 5);
  // Count 0 cancels the pending remove fault, and clearFaults then drops the update fault, so the
  // update and remove below both succeed.
  keychain().failNext(KeychainOperation::remove, errSecIO, 0);
  keychain().failNext(KeychainOperation::update, errSecIO, 5);
  keychain().clearFaults();
  EXPECT_EQ(keychain().update(item("svc", "bob"), change), errSecSuccess);
  EXPECT_EQ(keychain().remove(item("svc", "bob")), errSecSuccess);
}

/// Counts finished workers so the test can wait for them with a bound.
class Finished {
 public:
  // Increments under the mutex and wakes every waiter so waitFor rechecks its predicate.
  void one() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    // Returns false when the bound passes first. The predicate also covers spurious wakeups and
    // increments made before the wait began.
    return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

/// Joins every thread once all reported; fails (leaving them detached) when
/// they do not within the bound.
void joinWithin(std::vector<std::thread>& threads, Finished& finished, std::chrono::seconds bound) {
  if (!finished.waitFor(static_cast<int>(threads.size()), bound)) {
    // Detaching comes before FAIL returns, because destroying a joinable std::thread calls
    // std::terminate.
    for (auto& thread : threads) thread.detach();
    FAIL() << "workers did not finish within " << bound.count() << " s";
  }
  for (auto& thread : threads) thread.join();
}

TEST_P(KeychainTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kItems = 100;
  Finished finished;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  KeychainQuery shared = withData(item("svc", "shared"), "0");
  ASSERT_EQ(keychain().add(shared), errSecSuccess);
  for (int t = 0; t < kThreads; ++t) {
    // Each worker captures its own copy of keychain_, so the keychain stays alive even if threads
    // are left detached after a timeout.
    threads.emplace_back([&, t, keychain = keychain_] {
      for (int i = 0; i < kItems; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (keychain->add(withData(item("svc", name), name)) != errSecSuccess) ++failures;
        KeychainChanges change;
        change.valueData = toBytes(name);
        // All threads update the same item, so this checks that concurrent updates succeed, not
        // which value wins.
        if (keychain->update(item("svc", "shared"), change) != errSecSuccess) ++failures;
        if (keychain->copyMatching(item("svc", name)) != errSecSuccess) ++failures;
      }
      finished.one();
    });
  }
  joinWithin(threads, finished, std::chrono::seconds(120));
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 100 items, plus the shared item, gives 801 accounts.
  EXPECT_EQ(accounts(keychain(), serviceQuery("svc")).size(), kThreads * kItems + 1u);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kItems; i += 17) {
      std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(readData(keychain(), item("svc", name)), (std::variant<OSStatus, std::string>(name)));
    }
}

// ---- The file: persistence, permissions, open failures ----

std::string pragma(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

TEST(KeychainFile, ItemsSurviveReopenInAPrivateWalFile) {
  TempDir temp;
  // The two parent directories do not exist yet, so open must create them.
  auto file = temp.path() / "a" / "b" / "keychain.sqlite3";
  {
    auto keychain = Keychain::open(file);
    ASSERT_EQ(keychain->add(withData(item("svc", "alice"), "one")), errSecSuccess);
    ASSERT_EQ(keychain->add(withData(item("svc", "bob", "group.a"), "two")), errSecSuccess);
    KeychainChanges change;
    change.valueData = toBytes("three");
    // An update without a group selects bob in group.a, because a query with no group matches
    // every group.
    ASSERT_EQ(keychain->update(item("svc", "bob"), change), errSecSuccess);
  }
  auto reopened = Keychain::open(file);
  EXPECT_EQ(readData(*reopened, item("svc", "alice")), (std::variant<OSStatus, std::string>("one")));
  EXPECT_EQ(readData(*reopened, item("svc", "bob", "group.a")),
            (std::variant<OSStatus, std::string>("three")));

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the permission bits are compared, so 0600 means read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The journal files SQLite keeps beside it while open are as private.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto journal = file;
    journal += suffix;
    // The journal files are checked only when present, since SQLite may remove them when the last
    // connection closes.
    if (::stat(journal.c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0600u) << journal;
    }
  }
  // Both directories that open created must be 0700.
  for (auto dir : {file.parent_path(), file.parent_path().parent_path()}) {
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  // WAL mode is recorded in the database file, so a fresh connection reading "wal" shows that open
  // stored it there.
  EXPECT_EQ(pragma(file, "PRAGMA journal_mode"), "wal");
}

TEST(KeychainFile, OpenRefusesWhatItCannotUse) {
  TempDir temp;
  // A database of a newer format.
  auto newer = temp.path() / "newer.sqlite3";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    // A user_version above any Keychain writes marks the file as a newer format that open must
    // refuse.
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_THROW(Keychain::open(newer), std::runtime_error);
  // A file that is not a database.
  auto garbage = temp.path() / "garbage.sqlite3";
  // 4096 bytes of 'x' carry no SQLite header, so open fails once the file is read.
  std::ofstream(garbage) << std::string(4096, 'x');
  EXPECT_THROW(Keychain::open(garbage), std::runtime_error);
  // A directory below a regular file.
  EXPECT_ANY_THROW(Keychain::open(garbage / "sub" / "keychain.sqlite3"));
}

TEST(KeychainEnvironment, OneKeychainPerEnvironmentKeptWhereTheOptionsSay) {
  auto runtime = std::make_shared<SimulatedRuntime>();
  TempDir temp;
  EnvironmentOptions onDisk;
  onDisk.storageDirectory = temp.path() / "device";
  {
    // Environments built without storage options keep their keychain in memory. The block destroys
    // both environments before the reopen below.
    Environment memoryEnv(runtime);
    Environment fileEnv(runtime, onDisk);
    auto memory = Keychain::of(memoryEnv);
    // of returns the same keychain on repeated calls for one environment, and a different one for
    // another environment.
    EXPECT_EQ(memory, Keychain::of(memoryEnv));
    EXPECT_NE(memory, Keychain::of(fileEnv));
    ASSERT_EQ(memory->add(withData(item("svc", "a"), "m")), errSecSuccess);
    ASSERT_EQ(Keychain::of(fileEnv)->add(withData(item("svc", "a"), "f")), errSecSuccess);
  }
  // The file-backed keychain is written under storageDirectory as kFileName, and a new Environment
  // with the same options reads "f" back from it.
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "device" / Keychain::kFileName));
  Environment again(runtime, onDisk);
  EXPECT_EQ(readData(*Keychain::of(again), item("svc", "a")), (std::variant<OSStatus, std::string>("f")));
  Environment fresh(runtime);
  // A fresh in-memory environment starts empty: the "m" added earlier did not outlive its
  // environment.
  EXPECT_EQ(readData(*Keychain::of(fresh), item("svc", "a")),
            (std::variant<OSStatus, std::string>(errSecItemNotFound)));
}

TEST(KeychainEnvironment, UnusableStorageGivesAnUnavailableKeychainAndOneErrorLine) {
  auto runtime = std::make_shared<SimulatedRuntime>();
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  EnvironmentOptions options;
  options.storageDirectory = temp.path() / "file";  // a regular file, not a directory
  Environment env(runtime, options);
  CapturingLogHandler capture;
  // The handler is installed before the first Keychain::of, so the open failure is captured.
  env.logger().setHandler(capture.handler());
  auto keychain = Keychain::of(env);
  // A keychain is still returned, but each operation reports errSecNotAvailable instead of
  // throwing.
  EXPECT_EQ(keychain->add(withData(item("svc", "a"), "x")), errSecNotAvailable);
  EXPECT_EQ(keychain->copyMatching(item("svc", "a")), errSecNotAvailable);
  EXPECT_EQ(keychain->remove(serviceQuery("svc")), errSecNotAvailable);
  // A second lookup on the same environment logs nothing more, which is why exactly one record is
  // expected.
  Keychain::of(env);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_THAT(records[0].message, ::testing::StartsWith("Keychain unavailable: "));
}

}  // namespace
}  // namespace veltrana::platform
