/*
 * Runs the crash writer as a child process and kills it with SIGKILL once it has reported enough
 * committed writes. It then checks that the keychain and defaults files left behind open, pass
 * SQLite's integrity check and hold every reported write. Writer owns the child and the read end
 * of its stdout pipe, and it turns the newline-ended numbers it reads into last(). Each round
 * starts the child at the number after the last one the previous round saw, so the same files keep
 * growing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "CrashPattern.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/Keychain.h"
#include "support/TempDir.h"

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

namespace veltrana::platform {
namespace {

/// A crash writer child with its stdout on a pipe.
class Writer {
 public:
  Writer(const std::filesystem::path& directory, long first) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except the write end that the dup2 places
    // on its stdout.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string dir = directory.string();
    std::string start = std::to_string(first);
    char* argv[] = {const_cast<char*>(KEYCHAIN_CRASH_WRITER), dir.data(), start.data(), nullptr};
    int rc = posix_spawn(&pid_, KEYCHAIN_CRASH_WRITER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's copy of the write end is already closed, so once the child dies read() returns
    // 0 and readSome stops.
    readFd_ = fds[0];
    if (rc != 0) {
      ::close(readFd_);
      throw std::runtime_error("cannot start the writer");
    }
  }
  ~Writer() {
    // A child still running at destruction, as when an assertion returns early, is killed and
    // reaped first.
    if (pid_ > 0) kill();
    ::close(readFd_);
  }

  /// Reads reports until `last` reaches `target`, the pipe closes or the
  /// bound passes. Returns whether the target was reached.
  bool readUntil(long target, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // last_ moves only when a full line arrives, so the loop may poll many times. A poll that
    // times out or is interrupted just recomputes the time left.
    while (last_ < target) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{readFd_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!readSome()) return false;
    }
    return true;
  }

  /// SIGKILL, reap, then take the reports still in the pipe.
  int kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Draining after the reap counts lines the child wrote between readUntil returning and its
    // death. With every write end closed, the loop ends at end of file.
    while (readSome()) {
    }
    return status;
  }

  /// The highest write reported committed; -1 before the first.
  long last() const { return last_; }

 private:
  bool readSome() {
    char buffer[4096];
    ssize_t n = ::read(readFd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        // A number becomes last_ only once its newline arrives, so a report split across two reads
        // is first joined in pending_.
        last_ = std::stol(pending_);
        pending_.clear();
      } else {
        pending_ += buffer[i];
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string pending_;
  long last_ = -1;
};

std::string integrityCheck(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Stays "cannot open" when the open fails. Otherwise it holds the first row of the check, which
  // SQLite gives as "ok" for a sound file.
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// A process killed while it writes leaves stores that open, pass the
// integrity check and hold every write it reported as committed. Three
// rounds on the same files, each killed at a different point.
TEST(KeychainDurability, EveryCommittedWriteSurvivesSigkill) {
  testing::TempDir temp;
  long next = 0;
  // With next = last + 1, a first round that saw up to 512 makes the second round write from 513.
  for (long target : {500L, 1500L, 3000L}) {
    SCOPED_TRACE("round ending at " + std::to_string(target));
    long last;
    {
      Writer writer(temp.path(), next);
      ASSERT_TRUE(writer.readUntil(target, std::chrono::seconds(120)))
          << "the writer reported up to " << writer.last();
      int status = writer.kill();
      // Any other status means the writer stopped by itself, for example with exit code 3 or 4, so
      // the files would not show the effect of a kill.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer exited early";
      last = writer.last();
    }
    ASSERT_GE(last, target);

    EXPECT_EQ(integrityCheck(temp.path() / Keychain::kFileName), "ok");
    EXPECT_EQ(integrityCheck(temp.path() / UserDefaults::kFileName), "ok");

    auto keychain = Keychain::open(temp.path() / Keychain::kFileName);
    // Each item up to the last reported write must hold the exact bytes crashItemData gives for
    // it, so a torn or rolled-back item fails here.
    for (long n = 0; n <= last; ++n) {
      KeychainQuery query;
      query.service = kCrashService;
      query.account = toBytes(crashItemAccount(n));
      query.returnData = true;
      KeychainResult result;
      ASSERT_EQ(keychain->copyMatching(query, &result), errSecSuccess) << "item " << n << " lost";
      ASSERT_EQ(std::get<Bytes>(result), crashItemData(n)) << "item " << n << " damaged";
    }
    KeychainQuery counter;
    counter.service = kCrashService;
    counter.account = toBytes("counter");
    counter.returnData = true;
    KeychainResult result;
    ASSERT_EQ(keychain->copyMatching(counter, &result), errSecSuccess);
    // Only a lower bound is checked: the kill can land after the counter is saved but before n is
    // reported, so the stored counter may be ahead of last. The defaults entry below can be ahead
    // in the same way.
    EXPECT_GE(std::stol(veltrana::toString(std::get<Bytes>(result))), last);

    auto defaults = UserDefaults::open(temp.path() / UserDefaults::kFileName);
    ASSERT_TRUE(defaults->integerValue("last").has_value());
    EXPECT_GE(*defaults->integerValue("last"), last);
    next = last + 1;
  }
}

}  // namespace
}  // namespace veltrana::platform
