// The message manager on real threads: sends from several app threads while
// the link ends their transactions on its own serial queue.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "FakeMessageOperator.h"
#include "core/MessageManager.h"
#include "crypto/CypherManager.h"
#include "platform/EnvironmentInternals.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/RealRuntime.h"
#include "platform/keychain/Keychain.h"
#include "storage/MessageKeychainRepository.h"

namespace veltrana {
namespace {

/// Counts the sent reports per message id; safe on any thread.
class CountingDelegate : public MessageManagerDelegate {
 public:
  void didStart() override {}
  void didFailToStart(const VeltranaError&) override {}
  void didStop() override {}
  void didConnect(const Uuid&) override {}
  void didDisconnect(const Uuid&) override {}
  void didEstablishSecureConnection(const Uuid&) override {}
  void didFailToEstablishSecureConnection(const Uuid&, const VeltranaError&) override {}
  void didReceiveData(const Bytes&, const Uuid&, const TransmissionMode&) override {}
  void didSendMessage(const Uuid& with) override {
    std::lock_guard lock(mutex);
    ++reports[with];
    ++total;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<Uuid, int> reports;  // guarded by mutex
  int total = 0;                // guarded by mutex
};

/// A message manager on real threads, with one fake operator that has
/// admitted `peer`.
struct ThreadsWorld {
  explicit ThreadsWorld(const char* name, VeltranaOptions options = {})
      : env(std::make_shared<platform::RealRuntime>(), [&] {
          platform::EnvironmentOptions environmentOptions;
          environmentOptions.name = name;
          return environmentOptions;
        }()) {
    MessageManager::Configuration configuration;
    configuration.userID = me;
    configuration.baseUUID = options.baseUUID;
    configuration.cypherManager = CypherManager::make(env, me, options.sharedKey, options);
    configuration.meshManager =
        MeshManager::make(env, me, PropagationProfile::standard,
                          KeychainWrapper(platform::Keychain::of(env), options.meshKeychainService),
                          KeychainAccessManager(Obfuscator(options.obfuscationSalt)));
    configuration.repository = MessageKeychainRepository::make(env, options);
    configuration.messageOperatorsClasses = {type.factory()};
    configuration.options = options;
    manager = MessageManager::make(env, std::move(configuration));
    manager->setDelegate(counter);
    link = type.made().front();
    link->admit(peer, false);
  }

  platform::Environment env;
  const Uuid me = Uuid::random();
  const Uuid peer = Uuid::random();
  testing::FakeOperatorType type;
  std::shared_ptr<MessageManager> manager;
  std::shared_ptr<CountingDelegate> counter = std::make_shared<CountingDelegate>();
  std::shared_ptr<testing::FakeMessageOperator> link;
};

TEST(MessageManagerThreadsTest, EveryMessageIsReportedOnceWhicheverThreadEndsItsTransaction) {
  ThreadsWorld world("threads");
  platform::Environment& env = world.env;
  const Uuid peer = world.peer;
  auto& manager = world.manager;
  auto& counter = world.counter;
  auto& link = world.link;
  auto processes = platform::EnvironmentInternals::serialQueue(env, "BLEProcesses");
  // The link ends every transaction at once, on its own queue, often before
  // the send that queued it has returned.
  link->onQueued = [&](const testing::FakeMessageOperator::Transaction& t) {
    processes->async([link, id = t.transactionID] { link->complete(id); });
  };

  constexpr int kThreads = 4;
  constexpr int kSendsPerThread = 25;
  std::mutex idsMutex;
  std::vector<Uuid> ids;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kSendsPerThread; ++i) {
        const Uuid id = manager->send(toBytes("message"), TransmissionMode::p2p(peer));
        std::lock_guard lock(idsMutex);
        ids.push_back(id);
      }
    });
  }
  for (auto& sender : senders) sender.join();

  {
    std::unique_lock lock(counter->mutex);
    ASSERT_TRUE(counter->changed.wait_for(lock, std::chrono::seconds(60),
                                          [&] { return counter->total >= kThreads * kSendsPerThread; }));
  }
  processes->sync([] {});  // every completion has returned
  std::lock_guard lock(counter->mutex);
  EXPECT_EQ(counter->total, kThreads * kSendsPerThread);
  EXPECT_EQ(counter->reports.size(), ids.size());
  for (const Uuid& id : ids) EXPECT_EQ(counter->reports[id], 1);
  EXPECT_TRUE(manager->repository()->idSendMessages().empty());
}

// Sends from app threads while a key exchange with their receiver fails on
// another thread: a send made once the exchange has ended never waits for it
// (nor is dropped with what did), whether the end's report has come yet or
// not; one made while it ran waits and shares its fate.
TEST(MessageManagerThreadsTest, ASendMadeAfterAKeyExchangeEndedNeverWaitsForIt) {
  VeltranaOptions options;
  options.keyExchangeMaxHeldMessages = 1000;
  ThreadsWorld world("exchange-threads", options);
  const Uuid peer = world.peer;
  auto& manager = world.manager;
  auto& link = world.link;
  link->keyExchanges[peer] = MessageOperator::KeyExchange::startedHere;

  constexpr int kThreads = 4;
  constexpr int kSendsPerThread = 40;
  std::atomic<bool> ended{false};
  std::mutex idsMutex;
  std::vector<Uuid> afterTheEnd;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kSendsPerThread; ++i) {
        const bool endedBefore = ended.load();
        const Uuid id = manager->send(toBytes("message"), TransmissionMode::p2p(peer));
        if (!endedBefore) continue;
        std::lock_guard lock(idsMutex);
        afterTheEnd.push_back(id);
      }
    });
  }
  // The exchange ends on another thread; its report comes a little later.
  std::thread ending([&] {
    link->endKeyExchange(peer);
    ended.store(true);
    std::this_thread::yield();
    link->delegate()->messageOperatorDidFailToEstablishSecureConnection(
        peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
  });
  for (auto& sender : senders) sender.join();
  ending.join();

  std::set<Uuid> queued;
  for (const auto& t : link->transactions) queued.insert(t.transactionID);
  for (const Uuid& id : afterTheEnd) EXPECT_TRUE(queued.contains(id));
  // Nothing waits any more: the next send goes at once.
  const Uuid next = manager->send(toBytes("next"), TransmissionMode::p2p(peer));
  EXPECT_EQ(link->transactions.back().transactionID, next);
}

}  // namespace
}  // namespace veltrana
