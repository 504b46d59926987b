#include "storage/MessageKeychainRepository.h"

#include <gtest/gtest.h>

#include <thread>

#include "veltrana/platform/Environment.h"
#include "veltrana/platform/types/Random.h"
#include "storage/Base85.h"
#include "support/SimulatedWorld.h"
#include "support/TempDir.h"

namespace veltrana {
namespace {

using Limits = MessageKeychainRepository::Limits;
using platform::KeychainOperation;

class MessageKeychainRepositoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Keychain> keychain_ = platform::Keychain::inMemory();
  KeychainWrapper wrapper_{keychain_, "message-ids"};
  // A fixed seed makes the generated ids the same on every run.
  platform::SeededRandom random_{3};

  std::unique_ptr<MessageKeychainRepository> make(Limits limits = {}) {
    // Every repository in a test shares this wrapper and salt, so a later one reads what an
    // earlier one wrote.
    return std::make_unique<MessageKeychainRepository>(wrapper_, Obfuscator("salt"), limits);
  }
  Uuid id() { return Uuid::random(random_); }
  /// What the keychain holds for a set, as another reader would load it.
  std::optional<std::vector<Uuid>> stored(std::string_view key) {
    // The tests take nullopt here to mean no readable set, as for an item never written.
    return KeychainAccessManager(Obfuscator("salt")).loadUUIDs(key, wrapper_);
  }
  /// The JSON text stored for a set, undoing obfuscation and base-85 by hand.
  std::string storedText(std::string_view key) {
    KeychainAccessManager access(Obfuscator("salt"));
    auto data = wrapper_.data(access.accountName(key));
    // Each stage may yield nothing, and any failure falls through to the marker, so a mismatch
    // shows "<unreadable>" instead of dereferencing an empty optional.
    auto text = data ? access.obfuscator().reveal(*data) : std::nullopt;
    auto json = text ? base85Decoded(*text) : std::nullopt;
    return json ? toString(*json) : "<unreadable>";
  }
  std::optional<std::vector<Uuid>> storedSent() { return stored(MessageKeychainRepository::kDefaultKeyRecordsSendIDs); }
  std::optional<std::vector<Uuid>> storedReceived() {
    return stored(MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs);
  }
};

TEST_F(MessageKeychainRepositoryTest, EveryChangeWritesBothSets) {
  auto repository = make();
  const Uuid sent = id(), received = id(), absent = id();
  repository->addSentMessageID(sent);
  EXPECT_EQ(storedSent(), std::vector<Uuid>{sent});
  // Adding to the sent set also writes the received set, here as an empty array.
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{});

  repository->addReceivedMessageID(received);
  EXPECT_EQ(storedSent(), std::vector<Uuid>{sent});
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{received});
  EXPECT_TRUE(repository->containsReceivedMessageID(received));
  EXPECT_FALSE(repository->containsReceivedMessageID(sent));

  // Written exactly as the kit's JSON writer writes an array of UUIDs.
  const Uuid second = id();
  repository->addReceivedMessageID(second);
  EXPECT_EQ(storedText(MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs),
            dumpJson(Json(std::vector<Uuid>{received, second})));
  EXPECT_EQ(storedText(MessageKeychainRepository::kDefaultKeyRecordsSendIDs), dumpJson(Json(std::vector<Uuid>{sent})));
  // No lowercase hex letters appear, so the UUIDs are written in uppercase.
  EXPECT_EQ(storedText(MessageKeychainRepository::kDefaultKeyRecordsSendIDs).find_first_of("abcdef"), std::string::npos);

  repository->removeSentMessageID(absent);  // no change, still written
  EXPECT_EQ(repository->idSendMessages(), std::vector<Uuid>{sent});
  repository->removeSentMessageID(sent);
  EXPECT_FALSE(repository->containsSentMessageID(sent));
  EXPECT_EQ(storedSent(), std::vector<Uuid>{});
  EXPECT_EQ(storedReceived(), (std::vector<Uuid>{received, second}));
}

TEST_F(MessageKeychainRepositoryTest, WritesTheSentSetFirst) {
  // The first write of a fresh store is refused: only the received set lands.
  auto repository = make();
  // The test relies on the sent set being written first: the one failed add hits it, and the
  // received write that follows succeeds.
  keychain_->failNext(KeychainOperation::add, platform::errSecIO);
  repository->addReceivedMessageID(id());
  EXPECT_FALSE(storedSent());
  EXPECT_TRUE(storedReceived());
}

TEST_F(MessageKeychainRepositoryTest, EvenAnUnchangedSetIsWritten) {
  auto repository = make();
  repository->removeSentMessageID(id());
  EXPECT_EQ(storedSent(), std::vector<Uuid>{});
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{});

  const Uuid again = id();
  repository->addReceivedMessageID(again);
  // Wiping the keychain behind the repository shows that the next add, which changes nothing in
  // memory, still writes.
  wrapper_.removeAll();
  repository->addReceivedMessageID(again);
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{again});
}

TEST_F(MessageKeychainRepositoryTest, FailedWritesKeepTheChangeAndRaiseNothing) {
  auto repository = make();
  // Enough armed failures that every add in this test fails.
  keychain_->failNext(KeychainOperation::add, platform::errSecIO, 100);
  const Uuid received = id();
  // A failed write neither throws nor undoes the change in memory.
  EXPECT_NO_THROW(repository->addReceivedMessageID(received));
  EXPECT_TRUE(repository->containsReceivedMessageID(received));
  EXPECT_FALSE(storedReceived());
}

TEST_F(MessageKeychainRepositoryTest, SetsSurviveARestart) {
  const Uuid sent = id(), received = id();
  {
    auto repository = make();
    repository->addSentMessageID(sent);
    repository->addReceivedMessageID(received);
  }
  // The first repository was destroyed at the closing brace; this one loads from the keychain
  // alone.
  auto restarted = make();
  EXPECT_TRUE(restarted->containsSentMessageID(sent));
  EXPECT_TRUE(restarted->containsReceivedMessageID(received));
  EXPECT_FALSE(restarted->containsReceivedMessageID(sent));
}

TEST_F(MessageKeychainRepositoryTest, SetsSurviveARestartOfTheDevice) {
  testing::TempDir dir;
  VeltranaOptions options;
  const Uuid received = id();
  // Two runs on the same storage directory, each in a new simulated world: the first finds nothing
  // and adds, and the second must find the id that the first stored.
  for (int run = 0; run < 2; ++run) {
    testing::SimulatedWorld world;
    platform::Environment env(world.sharedRuntime(), {.name = "device", .storageDirectory = dir.path()});
    auto repository = MessageKeychainRepository::make(env, options);
    EXPECT_EQ(repository->containsReceivedMessageID(received), run == 1);
    // The keychain service comes from the options.
    EXPECT_EQ(repository->recordsIDsService(), options.messageIdsKeychainService);
    repository->addReceivedMessageID(received);
  }
}

TEST_F(MessageKeychainRepositoryTest, KeepsTheNewestIdsUpToTheLimit) {
  // Each set has its own limit.
  auto repository = make({.maxSentIds = 2, .maxReceivedIds = 3});
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(id());
  for (const Uuid& each : ids) {
    repository->addReceivedMessageID(each);
    repository->addSentMessageID(each);
  }
  // Adding a held id again does not make it newer.
  repository->addReceivedMessageID(ids[2]);
  // ids[2] is still held, so adding it changes nothing; ids[0] was evicted, so it comes back as
  // the newest and evicts ids[2], taking the received set from 2,3,4 to 3,4,0.
  repository->addReceivedMessageID(ids[0]);
  const std::vector<Uuid> newestReceived{ids[3], ids[4], ids[0]};
  EXPECT_EQ(repository->idReceivedMessages(), newestReceived);
  EXPECT_EQ(repository->idSendMessages(), (std::vector<Uuid>{ids[3], ids[4]}));
  EXPECT_EQ(storedReceived(), newestReceived);

  // A restart with a smaller limit keeps the newest of what was stored.
  auto smaller = make({.maxSentIds = 1, .maxReceivedIds = 2});
  EXPECT_EQ(smaller->idReceivedMessages(), (std::vector<Uuid>{ids[4], ids[0]}));
  EXPECT_EQ(smaller->idSendMessages(), std::vector<Uuid>{ids[4]});
}

TEST_F(MessageKeychainRepositoryTest, UnreadableStoredSetsStartEmpty) {
  // A number stored where the received set belongs cannot be read as an id list.
  ASSERT_TRUE(KeychainAccessManager(Obfuscator("salt")).saveUInt32(7, MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs, wrapper_));
  auto repository = make();
  EXPECT_TRUE(repository->idReceivedMessages().empty());
  // A limit of zero is refused at construction.
  EXPECT_THROW(make({.maxSentIds = 0}), std::invalid_argument);
}

TEST_F(MessageKeychainRepositoryTest, ChangesFromManyThreadsAreAllKept) {
  auto repository = make();
  // Four threads of 25 ids each; the even threads remove each sent id right after adding it.
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::vector<Uuid>> ids(kThreads);
  for (auto& batch : ids)
    for (int i = 0; i < kPerThread; ++i) batch.push_back(id());
  {
    // jthread joins on destruction, so leaving this scope waits for every thread before the
    // restart reads the keychain.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const Uuid& each : ids[t]) {
          repository->addSentMessageID(each);
          repository->addReceivedMessageID(each);
          if (t % 2 == 0) repository->removeSentMessageID(each);
        }
      });
    }
  }
  // A restarted repository sees only what reached the keychain, so a write lost to a race would
  // show up here.
  auto restarted = make();
  for (int t = 0; t < kThreads; ++t) {
    for (const Uuid& each : ids[t]) {
      EXPECT_TRUE(restarted->containsReceivedMessageID(each));
      EXPECT_EQ(restarted->containsSentMessageID(each), t % 2 == 1);
    }
  }
}

// MARK: The save window

class MessageKeychainRepositorySaveWindowTest : public MessageKeychainRepositoryTest {
 protected:
  // 250 ms of simulated time, moved forward by hand with world_.runtime().advance.
  static constexpr platform::Duration kWindow = std::chrono::milliseconds(250);

  // Held by shared_ptr, because the window writes later only when the repository has a shared
  // owner, as the unshared test shows.
  std::shared_ptr<MessageKeychainRepository> makeWindowed() {
    return std::make_shared<MessageKeychainRepository>(
        wrapper_, Obfuscator("salt"), Limits{}, std::string(MessageKeychainRepository::kDefaultKeyRecordsSendIDs),
        std::string(MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs),
        MessageKeychainRepository::SaveWindow{kWindow, env_.globalQueue()});
  }

  testing::SimulatedWorld world_;
  // Declared after world_, so the world exists before the device is added to it.
  platform::Environment& env_ = world_.addDevice("ids");
};

TEST_F(MessageKeychainRepositorySaveWindowTest, ChangesInsideTheWindowShareOneWriteAtItsEnd) {
  auto repository = makeWindowed();
  const Uuid received = id(), sent = id();
  repository->addReceivedMessageID(received);
  EXPECT_TRUE(repository->containsReceivedMessageID(received));  // the sets change at once
  // One millisecond short of the window's end, nothing is written yet.
  world_.runtime().advance(kWindow - std::chrono::milliseconds(1));
  repository->addSentMessageID(sent);  // does not extend the window
  EXPECT_FALSE(storedReceived());
  EXPECT_FALSE(storedSent());
  // The last millisecond closes the window, and both sets land together.
  world_.runtime().advance(std::chrono::milliseconds(1));
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{received});
  EXPECT_EQ(storedSent(), std::vector<Uuid>{sent});

  // The next change opens a new window.
  repository->removeSentMessageID(sent);
  // Still the old set: the removal waits for its new window to close.
  EXPECT_EQ(storedSent(), std::vector<Uuid>{sent});
  world_.runtime().advance(kWindow);
  EXPECT_EQ(storedSent(), std::vector<Uuid>{});
}

TEST_F(MessageKeychainRepositorySaveWindowTest, FlushAndTheDestructorWriteWhatIsPending) {
  auto repository = makeWindowed();
  const Uuid first = id(), second = id();
  repository->addReceivedMessageID(first);
  // flush writes the pending change at once, without waiting for the window.
  repository->flush();
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{first});

  repository->addReceivedMessageID(second);
  // Destroying the repository writes what is pending.
  repository.reset();
  EXPECT_EQ(storedReceived(), (std::vector<Uuid>{first, second}));
  world_.runtime().advance(kWindow);  // the scheduled write finds its repository gone
  EXPECT_EQ(storedReceived(), (std::vector<Uuid>{first, second}));
}

TEST_F(MessageKeychainRepositorySaveWindowTest, WithoutASharedOwnerEveryChangeIsWrittenAtOnce) {
  const Uuid received = id();
  // Owned by unique_ptr, so there is no shared owner for a deferred write, and each change is
  // written at once.
  auto unshared = std::make_unique<MessageKeychainRepository>(
      wrapper_, Obfuscator("salt"), Limits{}, std::string(MessageKeychainRepository::kDefaultKeyRecordsSendIDs),
      std::string(MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs),
      MessageKeychainRepository::SaveWindow{kWindow, env_.globalQueue()});
  unshared->addReceivedMessageID(received);
  EXPECT_EQ(storedReceived(), std::vector<Uuid>{received});
}

}  // namespace
}  // namespace veltrana
