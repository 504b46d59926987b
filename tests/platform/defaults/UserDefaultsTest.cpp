/*
 * Tests UserDefaults; the parameterised cases run once in memory and once in a file. reopen stands
 * in for a restart: for a file it opens a new object on the same path, and for memory it hands
 * back the same store, since a new in-memory store would start empty. The file tests reach the
 * SQLite database directly to damage a stored value and to raise user_version. The environment
 * tests check that UserDefaults::standard gives one object per Environment, that its values
 * persist on disk, and that unusable storage falls back to memory with one error line.
 */
#include "platform/defaults/UserDefaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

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
using Date = PropertyList::Date;
using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

/// Runs the same cases over defaults in memory and in a file.
class UserDefaultsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { reopen(); }
  /// For a file, a new object on the same file (what a restart sees).
  void reopen() {
    // The fixture's reference is dropped before a new object is opened.
    defaults_.reset();
    // A true parameter means the file.
    if (GetParam())
      defaults_ = UserDefaults::open(dir_.path() / UserDefaults::kFileName);
    else if (!defaults_)
      defaults_ = memory_ ? memory_ : (memory_ = UserDefaults::inMemory());
  }
  UserDefaults& defaults() { return *defaults_; }

  TempDir dir_;
  // Holds the in-memory store across reopen calls, so its values survive a "restart".
  std::shared_ptr<UserDefaults> memory_;
  std::shared_ptr<UserDefaults> defaults_;
};

INSTANTIATE_TEST_SUITE_P(Storage, UserDefaultsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST_P(UserDefaultsTest, ValuesReadBackExactlyAfterReopen) {
  const std::vector<std::pair<std::string, PropertyList>> values = {
      {"bool", true},
      {"integer", std::int64_t{-9007199254740993}},  // not representable as a double
      {"double", 0.1 + 0.2},
      {"text", "h\xc3\xa9llo"},
      {"date", Date(std::chrono::nanoseconds(1710025200123456789))},
      {"bytes", Bytes{0, 1, 255}},
      {"array", Array{1, "two", 3.0}},
      {"records", Dictionary{{"1710025200", Array{1, 0, 0, 0, 0, 2}}}},
  };
  // All the values are written before a single reopen, so every one must survive it.
  for (const auto& [key, value] : values) ASSERT_TRUE(defaults().set(value, key)) << key;
  reopen();
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    auto stored = defaults().object(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == value);
  }
}

TEST_P(UserDefaultsTest, SetReplacesAndRemoveDeletes) {
  EXPECT_FALSE(defaults().object("k").has_value());
  ASSERT_TRUE(defaults().set("first", "k"));
  ASSERT_TRUE(defaults().set(Array{1}, "k"));  // another type replaces too
  ASSERT_TRUE(defaults().set(1, "other"));
  reopen();
  EXPECT_EQ(defaults().arrayValue("k"), Array{1});
  ASSERT_TRUE(defaults().removeObject("k"));
  EXPECT_TRUE(defaults().removeObject("k"));  // nothing there is not an error
  reopen();
  EXPECT_FALSE(defaults().object("k").has_value());
  EXPECT_EQ(defaults().integerValue("other"), 1);
  // Keys are exact: no prefix, case or trailing-space matches.
  for (const char* near : {"othe", "Other", "other "}) EXPECT_FALSE(defaults().object(near)) << near;
}

// Each typed read answers only for a value of its own type.
TEST_P(UserDefaultsTest, TypedReadsAnswerNothingForAnotherType) {
  const Date date(std::chrono::seconds(1710025200));
  ASSERT_TRUE(defaults().set(true, "bool"));
  ASSERT_TRUE(defaults().set(7, "integer"));
  ASSERT_TRUE(defaults().set(7.5, "double"));
  ASSERT_TRUE(defaults().set("2024-03-10T00:00:00Z", "text"));
  ASSERT_TRUE(defaults().set(date, "date"));
  ASSERT_TRUE(defaults().set(Bytes{1, 2}, "bytes"));
  ASSERT_TRUE(defaults().set(Array{1}, "array"));
  ASSERT_TRUE(defaults().set(Dictionary{{"a", 1}}, "dictionary"));

  // "missing" has no value, so every reader must answer nothing for it.
  const std::vector<std::string> keys = {"bool", "integer", "double", "text", "date",
                                         "bytes", "array", "dictionary", "missing"};
  struct Reader {
    const char* owns;
    std::function<bool(const std::string&)> answers;
  };
  UserDefaults& d = defaults();
  const std::vector<Reader> readers = {
      {"bool", [&](const std::string& k) { return d.boolValue(k).has_value(); }},
      {"integer", [&](const std::string& k) { return d.integerValue(k).has_value(); }},
      {"double", [&](const std::string& k) { return d.doubleValue(k).has_value(); }},
      {"text", [&](const std::string& k) { return d.stringValue(k).has_value(); }},
      {"date", [&](const std::string& k) { return d.dateValue(k).has_value(); }},
      {"bytes", [&](const std::string& k) { return d.dataValue(k).has_value(); }},
      {"array", [&](const std::string& k) { return d.arrayValue(k).has_value(); }},
      {"dictionary", [&](const std::string& k) { return d.dictionaryValue(k).has_value(); }},
  };
  for (const auto& reader : readers)
    for (const auto& key : keys)
      EXPECT_EQ(reader.answers(key), key == reader.owns) << reader.owns << " read of " << key;

  EXPECT_EQ(d.boolValue("bool"), true);
  EXPECT_EQ(d.doubleValue("double"), 7.5);
  EXPECT_EQ(d.stringValue("text"), "2024-03-10T00:00:00Z");
  EXPECT_EQ(d.dateValue("date"), date);
  EXPECT_EQ(d.dataValue("bytes"), (Bytes{1, 2}));
  ASSERT_TRUE(d.dictionaryValue("dictionary"));
  EXPECT_TRUE(d.dictionaryValue("dictionary")->at("a") == PropertyList(1));
}

TEST_P(UserDefaultsTest, TooDeepValueIsRefusedAndTheOldOneKept) {
  ASSERT_TRUE(defaults().set("old", "k"));
  PropertyList deep = 1;
  // kMaxDepth wraps around the integer give kMaxDepth + 1 levels, one past the limit. set returns
  // false and leaves the old string in place.
  for (int i = 0; i < PropertyList::kMaxDepth; ++i) deep = Array{deep};
  EXPECT_FALSE(defaults().set(deep, "k"));
  EXPECT_EQ(defaults().stringValue("k"), "old");
}

// Counts finished writer threads under a mutex. waitFor returns false when the bound passes, so a
// hung writer fails the test instead of blocking join.
class Finished {
 public:
  void one() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

TEST_P(UserDefaultsTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 100;
  Finished finished;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the shared_ptr, so the store stays alive while the
    // thread runs.
    threads.emplace_back([&, t, defaults = defaults_] {
      for (int i = 0; i < kWrites; ++i) {
        // Each thread cycles through 10 keys of its own; the last write to key k has i = 90 + k.
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        if (!defaults->set(Dictionary{{"thread", t}, {"write", i}}, key)) ++failures;
        // Every thread writes "shared", so its final value depends on timing and only its presence
        // is checked.
        if (!defaults->set(i, "shared")) ++failures;
        auto read = defaults->dictionaryValue(key);
        if (!read || !(read->at("write") == PropertyList(i))) ++failures;
      }
      finished.one();
    });
  }
  if (!finished.waitFor(kThreads, std::chrono::seconds(120))) {
    // After a timeout the threads are detached, because join could block forever; FAIL then ends
    // the test.
    for (auto& thread : threads) thread.detach();
    FAIL() << "writers did not finish in time";
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  reopen();
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < 10; ++k) {
      auto value = defaults().dictionaryValue("t" + std::to_string(t) + "-" + std::to_string(k));
      ASSERT_TRUE(value);
      // For example, key "t3-7" must hold write 97 after the reopen.
      EXPECT_TRUE(value->at("write") == PropertyList(kWrites - 10 + k));
    }
  EXPECT_TRUE(defaults().integerValue("shared").has_value());
}

// ---- The file ----

void execSql(const std::filesystem::path& file, const char* sql) {
  // ASSERT_EQ returns from this void helper when the open fails, so exec is never run on a null
  // handle.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(UserDefaultsFile, AValueDamagedOnDiskReadsAsNothingAndCanBeReplaced) {
  TempDir temp;
  auto file = temp.path() / UserDefaults::kFileName;
  UserDefaults::open(file)->set(Array{1, 2}, "records");
  // The stored blob is replaced with bytes that do not decode, without going through UserDefaults.
  execSql(file, "UPDATE user_defaults SET value = x'41ffffffff' WHERE key = 'records'");
  auto defaults = UserDefaults::open(file);
  EXPECT_FALSE(defaults->object("records").has_value());
  EXPECT_FALSE(defaults->arrayValue("records").has_value());
  ASSERT_TRUE(defaults->set(Array{3}, "records"));
  EXPECT_EQ(defaults->arrayValue("records"), Array{3});
}

TEST(UserDefaultsFile, FileIsPrivateAndNewerFormatsAreRefused) {
  TempDir temp;
  // Directory "d" does not exist yet; open creates it with mode 0700 and the file with mode 0600.
  auto file = temp.path() / "d" / UserDefaults::kFileName;
  UserDefaults::open(file);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A user_version above the one the code writes makes open throw std::runtime_error.
  execSql(file, "PRAGMA user_version=2");
  EXPECT_THROW(UserDefaults::open(file), std::runtime_error);
}

TEST(UserDefaultsEnvironment, StandardDefaultsAreOnePerEnvironmentAndPersist) {
  auto runtime = std::make_shared<SimulatedRuntime>();
  TempDir temp;
  EnvironmentOptions onDisk;
  onDisk.storageDirectory = temp.path();
  {
    Environment env(runtime, onDisk);
    auto standard = UserDefaults::standard(env);
    // The same Environment yields the same shared object.
    EXPECT_EQ(standard, UserDefaults::standard(env));
    ASSERT_TRUE(standard->set(false, "firstLaunchFlagKey00"));
    // An Environment with no storageDirectory gets separate defaults that lack the key.
    Environment inMemory(runtime);
    EXPECT_FALSE(UserDefaults::standard(inMemory)->object("firstLaunchFlagKey00").has_value());
  }
  // The first Environment is gone; a new one on the same directory reads the saved value back.
  Environment again(runtime, onDisk);
  EXPECT_EQ(UserDefaults::standard(again)->boolValue("firstLaunchFlagKey00"), false);
}

TEST(UserDefaultsEnvironment, UnusableStorageFallsBackToMemoryWithOneErrorLine) {
  auto runtime = std::make_shared<SimulatedRuntime>();
  TempDir temp;
  // A regular file sits where the storage directory should be, so the file store cannot be opened.
  std::ofstream(temp.path() / "file") << "x";
  EnvironmentOptions options;
  options.storageDirectory = temp.path() / "file";
  Environment env(runtime, options);
  CapturingLogHandler capture;
  // The handler is installed before standard() is called, so the fallback error line is captured.
  env.logger().setHandler(capture.handler());
  auto defaults = UserDefaults::standard(env);
  ASSERT_TRUE(defaults->set(1, "k"));
  EXPECT_EQ(defaults->integerValue("k"), 1);
  auto records = capture.records();
  // The set and the read add no further log lines; only the single fallback error is recorded.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_THAT(records[0].message, ::testing::StartsWith("User defaults kept in memory: "));
}

}  // namespace
}  // namespace veltrana::platform
