#include "core/MeshManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "platform/keychain/Keychain.h"
#include "storage/Obfuscator.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {
namespace {

using platform::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// The message manager as the mesh manager sees it: the reachable users, and
/// a record of every send, which fails at once for the users in `failing`
/// (refused now) and in `tooSmall` (a connection that can never carry it).
/// The link holds every transaction while `linkHoldsEverySend`, and those
/// to the users in `slow` always.
class FakeNeighbours : public MeshManagerDelegate, public MeshManagerDataSource {
 public:
  struct Send {
    VLMessageMetadata metadata;
    Bytes payload;
    Uuid user;
    Uuid transactionID;
  };

  std::vector<Uuid> connected;
  std::set<Uuid> failing;
  std::set<Uuid> tooSmall;
  bool linkHoldsEverySend = false;
  std::set<Uuid> slow;
  std::vector<Send> sends;
  std::weak_ptr<MeshManager> mesh;

  std::vector<Uuid> connectedPeers() override { return connected; }

  void sendToPeer(const VLMessageMetadata& metadata, const Bytes& payload, const Uuid& userID,
                  const Uuid& transactionID) override {
    sends.push_back({metadata, payload, userID, transactionID});
    if (failing.contains(userID)) {
      if (auto m = mesh.lock()) m->didFailSendingMessage(transactionID);
    } else if (tooSmall.contains(userID)) {
      if (auto m = mesh.lock()) m->didFailSendingMessage(transactionID, MeshSendFailure::cannotCarry);
    }
  }

  bool isSendUnderway(const Uuid& transactionID) override {
    if (linkHoldsEverySend) return true;
    return std::any_of(sends.begin(), sends.end(), [&](const Send& send) {
      return send.transactionID == transactionID && slow.contains(send.user);
    });
  }

  std::size_t sendsTo(const Uuid& user) const {
    return static_cast<std::size_t>(
        std::count_if(sends.begin(), sends.end(), [&](const Send& send) { return send.user == user; }));
  }

  /// The transaction id of the latest send of message `id` (to `user`, when given).
  Uuid transaction(const Uuid& id, std::optional<Uuid> user = std::nullopt) const {
    for (auto it = sends.rbegin(); it != sends.rend(); ++it) {
      if (it->metadata.messageID == id && (!user || it->user == *user)) return it->transactionID;
    }
    ADD_FAILURE() << "no send of " << id.toString();
    return Uuid();
  }

  std::vector<Uuid> users() const {
    std::vector<Uuid> result;
    for (const auto& send : sends) result.push_back(send.user);
    return result;
  }
};

class MeshManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MeshManager> makeMesh(PropagationProfile profile = PropagationProfile::standard,
                                        MeshManagerSettings settings = {}) {
    auto mesh = MeshManager::make(env, me, profile, wrapper, access, settings);
    mesh->setDelegate(neighbours);
    mesh->setDataSource(neighbours);
    neighbours->mesh = mesh;
    return mesh;
  }

  /// Forgets the sends and the saved list of the previous case of a table.
  void startCase() {
    neighbours->sends.clear();
    keychain = platform::Keychain::inMemory();
    wrapper = KeychainWrapper(keychain, "com.veltrana.test.mesh");
  }

  Uuid user() { return Uuid::random(env.random()); }
  std::vector<Uuid> users(std::size_t n) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(user());
    return ids;
  }

  std::uint64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(env.clock().now().time_since_epoch()).count();
  }

  /// A received mesh message for somebody else, as another device made it.
  VLMessageMetadata received(std::optional<std::int64_t> hops = 10) {
    VLMessageMetadata m;
    m.metadataType = VLMetadataType::mesh;
    m.messageID = user();
    m.senderID = user();
    m.receiverID = user();
    m.hops = hops;
    m.propagation = 7;
    m.tracking = {*m.senderID};
    m.timestamp = nowSeconds();
    m.sharingTime = nowSeconds() + 1000;
    return m;
  }

  /// What a new manager reads back from the keychain.
  std::vector<PropagateMessage> savedList() {
    return MeshManager::make(env, me, PropagationProfile::standard, wrapper, access)->propagationList();
  }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  std::shared_ptr<platform::Keychain> keychain = platform::Keychain::of(env);
  KeychainWrapper wrapper{keychain, "com.veltrana.test.mesh"};
  KeychainAccessManager access{Obfuscator("test-salt")};
  Uuid me = Uuid::random(env.random());
  std::shared_ptr<FakeNeighbours> neighbours = std::make_shared<FakeNeighbours>();
  Bytes payload = toBytes("hello");
};

// MARK: New messages

TEST_F(MeshManagerTest, NewMessagesTakeTheProfilesConstants) {
  struct Case {
    PropagationProfile profile;
    std::int64_t hops, propagation;
    std::uint64_t window;
  };
  for (const Case& c : {Case{PropagationProfile::standard, 100, 200, 15000},
                        Case{PropagationProfile::highDensityNetwork, 50, 50, 10000},
                        Case{PropagationProfile::sparseNetwork, 100, 250, 10000},
                        Case{PropagationProfile::longReach, 250, 1000, 15000},
                        Case{PropagationProfile::shortReach, 50, 50, 10000}}) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    auto mesh = makeMesh(c.profile);
    const Uuid receiver = user();
    VLMessageMetadata m = mesh->makeMetadata(me, receiver);
    EXPECT_EQ(m.metadataType, VLMetadataType::mesh);
    EXPECT_EQ(m.senderID, me);
    EXPECT_EQ(m.receiverID, receiver);
    EXPECT_EQ(m.hops, c.hops);
    EXPECT_EQ(m.propagation, c.propagation);
    EXPECT_THAT(m.tracking, ElementsAre(me));
    EXPECT_EQ(m.timestamp, nowSeconds());
    EXPECT_EQ(*m.sharingTime - *m.timestamp, c.window);

    VLMessageMetadata b = mesh->makeMetadata(me, std::nullopt);
    EXPECT_EQ(b.metadataType, VLMetadataType::broadcast);
    EXPECT_FALSE(b.receiverID);
    EXPECT_NE(b.messageID, m.messageID);
  }
}

TEST_F(MeshManagerTest, WithoutADataSourceANewMessageIsRefusedAndNothingStored) {
  auto mesh = MeshManager::make(env, me, PropagationProfile::standard, wrapper, access);
  for (std::optional<Uuid> receiver : {std::optional<Uuid>(user()), std::optional<Uuid>()}) {
    try {
      mesh->sendMeshMessage(payload, receiver);
      FAIL() << "no error";
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::encodingError);
      EXPECT_EQ(error.code(), 2);
    }
  }
  EXPECT_THAT(mesh->propagationList(), IsEmpty());
}

TEST_F(MeshManagerTest, WhileNobodyIsReachableAMessageWaitsAndGoesOutHalfASecondAfterAnAdmission) {
  auto mesh = makeMesh();
  const Uuid id = mesh->sendMeshMessage(payload, user());
  ASSERT_EQ(mesh->propagationList().size(), 1u);
  EXPECT_EQ(mesh->propagationList()[0].metadata.messageID, id);
  EXPECT_THAT(savedList(), ::testing::SizeIs(1));
  world.runtime().advance(seconds(10));
  EXPECT_THAT(neighbours->sends, IsEmpty());

  const Uuid a = user();
  neighbours->connected = {a};
  mesh->propagatePendingMessages(a);
  world.runtime().advance(seconds(0.49));
  EXPECT_THAT(neighbours->sends, IsEmpty());
  world.runtime().advance(seconds(0.01));
  ASSERT_EQ(neighbours->sends.size(), 1u);
  EXPECT_EQ(neighbours->sends[0].user, a);
  EXPECT_EQ(neighbours->sends[0].metadata.messageID, id);
  EXPECT_THAT(neighbours->sends[0].metadata.tracking, ElementsAre(me, a));
  EXPECT_EQ(neighbours->sends[0].payload, payload);
}

TEST_F(MeshManagerTest, StoredMessagesAreOfferedOneSecondApartFromHalfASecond) {
  auto mesh = makeMesh();
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(mesh->sendMeshMessage(payload, user()));
  const Uuid a = user();
  neighbours->connected = {a};
  mesh->propagatePendingMessages(a);

  std::map<Uuid, platform::Duration> sentAt;
  const auto start = world.runtime().elapsed();
  for (int step = 0; step < 400; ++step) {
    world.runtime().advance(seconds(0.01));
    for (const auto& send : neighbours->sends) {
      if (!sentAt.contains(send.metadata.messageID)) {
        sentAt[send.metadata.messageID] = world.runtime().elapsed() - start;
        mesh->didSendMessage(send.transactionID);
      }
    }
  }
  ASSERT_EQ(sentAt.size(), 3u);
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_NEAR(std::chrono::duration<double>(sentAt[ids[n]]).count(), n + 0.5, 0.011) << n;
  }
}

TEST_F(MeshManagerTest, ADelayedOfferOutlivedByItsManagerDoesNothing) {
  auto mesh = makeMesh();
  mesh->sendMeshMessage(payload, user());
  const Uuid a = user();
  neighbours->connected = {a};
  mesh->propagatePendingMessages(a);
  mesh.reset();
  world.runtime().advance(seconds(2));
  EXPECT_THAT(neighbours->sends, IsEmpty());
}

TEST_F(MeshManagerTest, AnOfferSkipsMessagesTheAdmittedUserHasHad) {
  auto mesh = makeMesh();
  const Uuid a = user();
  neighbours->connected = {a};
  const Uuid had = mesh->sendMeshMessage(payload, user());  // goes to A at once
  mesh->didSendMessage(neighbours->transaction(had));
  world.runtime().runUntilIdle();
  neighbours->connected = {};
  const Uuid waiting = mesh->sendMeshMessage(payload, user());
  neighbours->sends.clear();

  neighbours->connected = {a};
  mesh->propagatePendingMessages(a);
  world.runtime().advance(seconds(5));
  ASSERT_EQ(neighbours->sends.size(), 1u);
  EXPECT_EQ(neighbours->sends[0].metadata.messageID, waiting);
}

// MARK: Targets

TEST_F(MeshManagerTest, FourOrMoreNeighboursGiveARandomHalf) {
  struct Case {
    std::size_t neighbours, served;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{4, 2}, Case{5, 2}, Case{7, 3}}) {
    SCOPED_TRACE(c.neighbours);
    neighbours->sends.clear();
    auto mesh = makeMesh();
    neighbours->connected = users(c.neighbours);
    const Uuid id = mesh->sendMeshMessage(payload, user());
    for (std::size_t i = 0; i < c.served + 1; ++i) {
      if (!neighbours->sends.empty()) mesh->didSendMessage(neighbours->transaction(id));
      world.runtime().runUntilIdle();
    }
    std::vector<Uuid> served = neighbours->users();
    ASSERT_EQ(served.size(), c.served);
    EXPECT_EQ(std::set<Uuid>(served.begin(), served.end()).size(), c.served);
    for (const Uuid& u : served)
      EXPECT_TRUE(std::count(neighbours->connected.begin(), neighbours->connected.end(), u));
    if (c.neighbours < 4) {
      EXPECT_EQ(served, neighbours->connected);  // all, in their order
    }
  }
}

TEST_F(MeshManagerTest, RandomElementsReachesEverySubsetEvenly) {
  auto mesh = makeMesh();
  const std::vector<Uuid> list = users(4);
  std::map<std::set<Uuid>, int> seen;
  for (int i = 0; i < 6000; ++i) {
    auto chosen = mesh->randomElements(list, 2);
    ASSERT_EQ(chosen.size(), 2u);
    seen[{chosen.begin(), chosen.end()}]++;
  }
  ASSERT_EQ(seen.size(), 6u);  // every pair of four
  for (const auto& [subset, count] : seen) {
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
}

TEST_F(MeshManagerTest, TrackedNeighboursAreNeverChosen) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  VLMessageMetadata m = received();
  m.tracking = {*m.senderID, a, b};
  neighbours->connected = {a, b};
  mesh->relayReceivedMessage(m, payload);
  world.runtime().runUntilIdle();
  EXPECT_THAT(neighbours->sends, IsEmpty());
  ASSERT_EQ(mesh->propagationList().size(), 1u);
  EXPECT_EQ(mesh->propagationList()[0].metadata.tracking, m.tracking);
  EXPECT_EQ(mesh->outstandingSends(), 0);
}

// MARK: The send chain

TEST_F(MeshManagerTest, AChainServesOneTargetAtATimeAndTracksEach) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  const Uuid id = mesh->sendMeshMessage(payload, user());
  const std::uint64_t created = *mesh->propagationList()[0].metadata.sharingTime;
  world.runtime().advance(seconds(3));  // renewal would move the sharing time
  ASSERT_EQ(neighbours->sends.size(), 1u);
  EXPECT_EQ(neighbours->sends[0].user, a);
  EXPECT_THAT(neighbours->sends[0].metadata.tracking, ElementsAre(me, a));
  EXPECT_EQ(mesh->outstandingSends(), 1);
  EXPECT_THAT(mesh->pendingPropagationQueue(id), ElementsAre(a));

  EXPECT_EQ(mesh->didSendMessage(neighbours->sends[0].transactionID), id);
  world.runtime().runUntilIdle();
  ASSERT_EQ(neighbours->sends.size(), 2u);
  EXPECT_EQ(neighbours->sends[1].user, b);
  EXPECT_THAT(neighbours->sends[1].metadata.tracking, ElementsAre(me, a, b));
  EXPECT_NE(neighbours->sends[1].transactionID, neighbours->sends[0].transactionID);
  mesh->didSendMessage(neighbours->sends[1].transactionID);
  world.runtime().runUntilIdle();

  // The stored entry wins over the adjusted copy: budget and sharing time
  // stay as created while the message is in the list.
  for (const auto& send : neighbours->sends) {
    EXPECT_EQ(send.metadata.propagation, 200);
    EXPECT_EQ(send.metadata.sharingTime, created);
  }
  ASSERT_EQ(mesh->propagationList().size(), 1u);
  EXPECT_THAT(mesh->propagationList()[0].metadata.tracking, ElementsAre(me, a, b));
  EXPECT_THAT(savedList()[0].metadata.tracking, ElementsAre(me, a, b));
  EXPECT_EQ(mesh->outstandingSends(), 0);
  EXPECT_EQ(mesh->pendingPropagationQueueCount(), 0u);  // emptied queues are dropped
}

TEST_F(MeshManagerTest, AFailedSendLeavesItsUserUntrackedAndTheChainGoesOnAtOnce) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  neighbours->failing = {a};
  const Uuid id = mesh->sendMeshMessage(payload, user());
  world.runtime().runUntilIdle();
  // B is served at once; A, offered the message again, fails again and waits
  // for B's send like any later step.
  std::vector<Uuid> toB;
  for (const auto& send : neighbours->sends) {
    if (send.user == b) toB.push_back(send.transactionID);
  }
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(neighbours->sends[0].user, a);
  for (const auto& send : neighbours->sends) {
    if (send.user == b) {
      EXPECT_THAT(send.metadata.tracking, ElementsAre(me, b));
    }
  }
  EXPECT_THAT(mesh->pendingPropagationQueue(id), ElementsAre(b));
  // B has the message once its send is reported, not before.
  EXPECT_THAT(mesh->propagationList()[0].metadata.tracking, ElementsAre(me));
  mesh->didSendMessage(toB[0]);
  EXPECT_THAT(mesh->propagationList()[0].metadata.tracking, ElementsAre(me, b));
  EXPECT_THAT(savedList()[0].metadata.tracking, ElementsAre(me, b));
}

TEST_F(MeshManagerTest, OneWaitHoldsEveryChain) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  const Uuid first = mesh->sendMeshMessage(payload, user());
  const Uuid second = mesh->sendMeshMessage(payload, user());
  world.runtime().runUntilIdle();
  ASSERT_EQ(neighbours->sends.size(), 2u);  // A for each message
  mesh->didSendMessage(neighbours->transaction(second));
  world.runtime().runUntilIdle();
  EXPECT_EQ(neighbours->sends.size(), 2u);  // the first message's send to A is outstanding
  mesh->didSendMessage(neighbours->transaction(first));
  world.runtime().runUntilIdle();
  ASSERT_EQ(neighbours->sends.size(), 4u);
  EXPECT_EQ(neighbours->sends[2].user, b);
  EXPECT_EQ(neighbours->sends[3].user, b);
}

TEST_F(MeshManagerTest, ReportsWithoutAnOutstandingSendChangeNothing) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  const Uuid id = mesh->sendMeshMessage(payload, user());
  EXPECT_FALSE(mesh->didSendMessage(user()));  // a direct message or a handshake
  mesh->didFailSendingMessage(user());
  EXPECT_FALSE(mesh->didSendMessage(id));  // a message id is no transaction of a mesh send
  EXPECT_EQ(mesh->outstandingSends(), 1);
  mesh->didSendMessage(neighbours->transaction(id));
  world.runtime().runUntilIdle();  // B's send is now outstanding
  mesh->didSendMessage(neighbours->transaction(id));
  EXPECT_FALSE(mesh->didSendMessage(neighbours->transaction(id)));  // a second report for one send
  EXPECT_EQ(mesh->outstandingSends(), 0);
  world.runtime().runUntilIdle();
  EXPECT_EQ(neighbours->sends.size(), 2u);
}

TEST_F(MeshManagerTest, AFailureAfterTheEntryLeftTheListStillLeavesTheWait) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  const Uuid id = mesh->sendMeshMessage(payload, user());
  VLMessageMetadata reach;
  reach.metadataType = VLMetadataType::reach;
  reach.messageID = id;
  mesh->didReceiveReach(reach);
  mesh->didFailSendingMessage(neighbours->transaction(id));
  EXPECT_EQ(mesh->outstandingSends(), 0);
  world.runtime().runUntilIdle();
  // The chain goes on to B and stores the message again with what it sends.
  ASSERT_EQ(neighbours->sends.size(), 2u);
  EXPECT_EQ(neighbours->sends[1].user, b);
  ASSERT_EQ(mesh->propagationList().size(), 1u);
}

TEST_F(MeshManagerTest, ASendNeverReportedIsGivenUpAfterTheTimeOutAsAFailure) {
  MeshManagerSettings settings;
  settings.sendTimeout = seconds(20);
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  const Uuid id = mesh->sendMeshMessage(payload, user());
  world.runtime().advance(seconds(19.9));
  EXPECT_EQ(neighbours->sends.size(), 1u);
  world.runtime().advance(seconds(0.1));
  // The chain goes on to B, and A is offered the message again.
  ASSERT_EQ(neighbours->sends.size(), 3u);
  EXPECT_EQ(neighbours->sends[1].user, b);
  EXPECT_THAT(neighbours->sends[1].metadata.tracking, ElementsAre(me, b));  // A untracked
  EXPECT_EQ(neighbours->sends[2].user, a);
  EXPECT_THAT(mesh->pendingPropagationQueue(id), ElementsAre(b, a));

  // Both are reported in time: their own time-outs later change nothing.
  mesh->didSendMessage(neighbours->transaction(id, b));
  mesh->didSendMessage(neighbours->transaction(id, a));
  world.runtime().advance(seconds(30));
  EXPECT_EQ(mesh->outstandingSends(), 0);
  EXPECT_EQ(neighbours->sends.size(), 3u);
  EXPECT_THAT(mesh->propagationList()[0].metadata.tracking, ElementsAre(me, b, a));
}

TEST_F(MeshManagerTest, TheLossOfANeighbourFailsItsOutstandingSendsAtOnce) {
  auto mesh = makeMesh();
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  const Uuid first = mesh->sendMeshMessage(payload, user());
  const Uuid second = mesh->sendMeshMessage(payload, user());
  ASSERT_EQ(neighbours->sends.size(), 2u);
  EXPECT_EQ(mesh->outstandingSends(), 2);

  mesh->didDisconnect(b);  // nothing outstanding toward B: nothing changes
  EXPECT_EQ(mesh->outstandingSends(), 2);
  // A goes: the link dropped both sends without a word. Both count as failed
  // now, not after the time-out, and the chains go on to B.
  mesh->didDisconnect(a);
  EXPECT_EQ(mesh->outstandingSends(), 0);
  EXPECT_EQ(mesh->pendingPropagationQueueCount(), 0u);
  world.runtime().runUntilIdle();
  ASSERT_EQ(neighbours->sends.size(), 4u);
  EXPECT_EQ(neighbours->sends[0].user, a);
  EXPECT_EQ(neighbours->sends[1].user, a);
  EXPECT_EQ(neighbours->sends[2].user, b);
  EXPECT_EQ(neighbours->sends[3].user, b);
  for (const auto& entry : mesh->propagationList()) {
    EXPECT_THAT(entry.metadata.tracking, ::testing::Not(::testing::Contains(a)));  // offered again later
  }
  EXPECT_THAT(mesh->pendingPropagationQueue(first), ElementsAre(b));
  EXPECT_THAT(mesh->pendingPropagationQueue(second), ElementsAre(b));
}

TEST_F(MeshManagerTest, ASendToANeighbourWithAsManyOutstandingAsItMayHaveIsKeptForLater) {
  MeshManagerSettings settings;
  settings.maxOutstandingSendsPerPeer = 2;
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user();
  neighbours->connected = {a};
  const Uuid first = mesh->sendMeshMessage(payload, user());
  const Uuid second = mesh->sendMeshMessage(payload, user());
  // A third message finds A full: nothing is sent or tracked, and A is kept
  // with the entry instead of a chain waiting for it.
  const Uuid third = mesh->sendMeshMessage(payload, user());
  world.runtime().runUntilIdle();
  ASSERT_EQ(neighbours->sends.size(), 2u);
  EXPECT_EQ(mesh->outstandingSends(a), 2u);
  EXPECT_EQ(mesh->waitingChains(), 0u);
  EXPECT_THAT(mesh->propagationList()[2].metadata.tracking, ElementsAre(me));
  mesh->didSendMessage(neighbours->transaction(first));
  world.runtime().runUntilIdle();
  EXPECT_EQ(neighbours->sends.size(), 2u);  // still one outstanding: the wait holds
  mesh->didSendMessage(neighbours->transaction(second));
  world.runtime().runUntilIdle();
  ASSERT_EQ(neighbours->sends.size(), 3u);
  EXPECT_EQ(neighbours->sends[2].user, a);
  EXPECT_EQ(neighbours->sends[2].metadata.messageID, third);
  EXPECT_THAT(neighbours->sends[2].metadata.tracking, ElementsAre(me, a));
}

TEST_F(MeshManagerTest, TargetsOfAChainBeyondTheWaitingBoundAreOfferedTheMessageOnceAChainMayWait) {
  MeshManagerSettings settings;
  settings.maxWaitingChains = 2;
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user(), b = user();
  neighbours->connected = {a, b};
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(mesh->sendMeshMessage(payload, user()));
  ASSERT_EQ(neighbours->sends.size(), 3u);  // A for each message
  EXPECT_EQ(mesh->waitingChains(), 2u);     // the third chain keeps B with its entry instead
  for (const Uuid& id : ids) mesh->didSendMessage(neighbours->transaction(id, a));
  world.runtime().runUntilIdle();
  EXPECT_EQ(mesh->waitingChains(), 0u);
  ASSERT_EQ(neighbours->sends.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(neighbours->sends[i].user, b);
    EXPECT_EQ(neighbours->sends[i].metadata.messageID, ids[i - 3]);
    mesh->didSendMessage(neighbours->sends[i].transactionID);
  }
  for (const auto& entry : mesh->propagationList())
    EXPECT_THAT(entry.metadata.tracking, ElementsAre(me, a, b));
}

TEST_F(MeshManagerTest, EveryMessageOfABurstReachesASteadyNeighbourAsTheBoundsFreeUp) {
  // One send outstanding per neighbour and two waiting chains: a burst of
  // twenty messages is far beyond both, and each still reaches A once.
  MeshManagerSettings settings;
  settings.maxOutstandingSendsPerPeer = 1;
  settings.maxWaitingChains = 2;
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user();
  neighbours->connected = {a};
  std::vector<Uuid> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(mesh->sendMeshMessage(payload, user()));
  // The link reports every transaction it was handed.
  for (std::size_t reported = 0; reported < neighbours->sends.size(); ++reported) {
    mesh->didSendMessage(neighbours->sends[reported].transactionID);
    world.runtime().runUntilIdle();
  }
  std::vector<Uuid> delivered;
  for (const auto& send : neighbours->sends) delivered.push_back(send.metadata.messageID);
  EXPECT_EQ(delivered, ids);
  EXPECT_EQ(mesh->outstandingSends(), 0);
  EXPECT_EQ(mesh->waitingChains(), 0u);
}

TEST_F(MeshManagerTest, AListFullOfOwnMessagesOnTheirWayRefusesANewOneAndTakesNoRelay) {
  MeshManagerSettings settings;
  settings.maxOutstandingSendsPerPeer = 1;
  settings.maxWaitingChains = 1;
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user();
  neighbours->connected = {a};
  for (std::size_t i = 0; i < MeshManager::kPropagationListLimit + 1; ++i)
    mesh->sendMeshMessage(payload, user());
  const auto full = mesh->propagationList();
  ASSERT_EQ(full.size(), MeshManager::kPropagationListLimit + 1);

  // Making room would drop a message still on its way: refused up front.
  for (std::optional<Uuid> receiver : {std::optional<Uuid>(user()), std::optional<Uuid>()}) {
    try {
      mesh->sendMeshMessage(payload, receiver);
      FAIL() << "no error";
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::internalError);
    }
    EXPECT_THROW(mesh->checkNewMessage(), VeltranaError);
  }
  mesh->relayReceivedMessage(received(), payload);  // dropped, as the oldest entry would be
  EXPECT_EQ(mesh->propagationList(), full);
  EXPECT_EQ(savedList(), full);

  // Once the messages have gone out, the oldest makes room again.
  for (std::size_t reported = 0; reported < neighbours->sends.size(); ++reported) {
    mesh->didSendMessage(neighbours->sends[reported].transactionID);
    world.runtime().runUntilIdle();
  }
  EXPECT_EQ(neighbours->sends.size(), full.size());
  EXPECT_NO_THROW(mesh->checkNewMessage());
  const Uuid next = mesh->sendMeshMessage(payload, user());
  EXPECT_EQ(mesh->propagationList().back().metadata.messageID, next);
  EXPECT_FALSE(mesh->isNewMessage(mesh->propagationList().back().metadata));
  EXPECT_TRUE(mesh->isNewMessage(full[0].metadata));  // the oldest made room
}

TEST_F(MeshManagerTest, AReportEndsOnlyTheSendItNamesAndALostSendIsOfferedAgain) {
  // A's send is given up after the time-out and the chain goes on to B; A's
  // transaction is then reported late. How B's own send ends decides whether
  // B is offered the message again.
  struct Case {
    const char* name;
    std::function<void(MeshManager&, const Uuid& bTransaction)> endB;
    bool bOfferedAgain;
  };
  const Case cases[] = {
      {"B's send reported", [](MeshManager& m, const Uuid& t) { m.didSendMessage(t); }, false},
      {"B's send failed", [](MeshManager& m, const Uuid& t) { m.didFailSendingMessage(t); }, true},
      {"B's send given up", [&](MeshManager&, const Uuid&) { world.runtime().advance(seconds(30)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    auto mesh = makeMesh();
    const Uuid a = user(), b = user();
    neighbours->connected = {a, b};
    const Uuid id = mesh->sendMeshMessage(payload, user());
    const Uuid aGivenUp = neighbours->transaction(id, a);
    world.runtime().advance(seconds(30));  // A given up, B served, A offered it again
    const Uuid bTransaction = neighbours->transaction(id, b);
    EXPECT_THAT(mesh->pendingPropagationQueue(id), ::testing::UnorderedElementsAre(a, b));

    // The late report of A's given-up send ends nothing else.
    EXPECT_EQ(mesh->didSendMessage(aGivenUp), id);
    EXPECT_THAT(mesh->pendingPropagationQueue(id), ::testing::UnorderedElementsAre(a, b));
    EXPECT_EQ(mesh->outstandingSends(b), 1u);
    EXPECT_EQ(mesh->didSendMessage(neighbours->transaction(id, a)), id);  // A's second send
    EXPECT_THAT(mesh->pendingPropagationQueue(id), ElementsAre(b));

    c.endB(*mesh, bTransaction);
    mesh->didSendMessage(user());  // the link ends another transaction
    world.runtime().runUntilIdle();
    const auto toB = std::count_if(neighbours->sends.begin(), neighbours->sends.end(),
                                   [&](const auto& send) { return send.user == b; });
    EXPECT_EQ(toB, c.bOfferedAgain ? 2 : 1);
    if (c.bOfferedAgain) mesh->didSendMessage(neighbours->transaction(id, b));
    EXPECT_EQ(mesh->outstandingSends(), 0);
    EXPECT_THAT(mesh->propagationList().at(0).metadata.tracking, ::testing::UnorderedElementsAre(me, a, b));
  }
}

TEST_F(MeshManagerTest, ANeighbourWhoseSendsFailIsOfferedTheMessageAgainWhileTheBudgetAllows) {
  // highDensityNetwork: a budget of 50. Each offer again takes one unit of
  // the stored entry's budget; at 0 the neighbour is not offered it again.
  struct Case {
    const char* name;
    bool givenUp;  // else the send fails at once
  };
  for (const Case& c : {Case{"failed at once", false}, Case{"given up after the time-out", true}}) {
    SCOPED_TRACE(c.name);
    startCase();
    auto mesh = makeMesh(PropagationProfile::highDensityNetwork);
    const Uuid a = user();
    neighbours->connected = {a};
    if (!c.givenUp) neighbours->failing = {a};
    const Uuid id = mesh->sendMeshMessage(payload, user());
    world.runtime().runUntilIdle();
    EXPECT_EQ(neighbours->sends.size(), 1u);  // not again before anything has moved
    for (int round = 0; round < 60; ++round) {
      if (c.givenUp) {
        world.runtime().advance(seconds(30));
      } else {
        EXPECT_FALSE(mesh->didSendMessage(user()));  // the link ends another transaction
      }
      world.runtime().runUntilIdle();
    }
    EXPECT_EQ(neighbours->sends.size(), 51u);  // the first offer and fifty more
    ASSERT_EQ(mesh->propagationList().size(), 1u);
    EXPECT_EQ(mesh->propagationList()[0].metadata.propagation, 0);
    EXPECT_THAT(mesh->propagationList()[0].metadata.tracking, ElementsAre(me));
    EXPECT_EQ(mesh->outstandingSends(), 0);
    EXPECT_EQ(mesh->pendingPropagationQueue(id).size(), 0u);
    neighbours->failing.clear();
  }
}

TEST_F(MeshManagerTest, AChainWithNoTargetLeftDoesNotWait) {
  auto mesh = makeMesh();
  neighbours->connected = {user()};
  for (int i = 0; i < 3; ++i) mesh->sendMeshMessage(payload, user());
  EXPECT_EQ(mesh->outstandingSends(), 3);
  EXPECT_EQ(mesh->waitingChains(), 0u);
}

TEST_F(MeshManagerTest, WithoutADelegateTheWaitIsLeftOnlyByTheTimeOut) {
  auto mesh = MeshManager::make(env, me, PropagationProfile::standard, wrapper, access);
  mesh->setDataSource(neighbours);
  const Uuid a = user();
  neighbours->connected = {a};
  const Uuid id = mesh->sendMeshMessage(payload, user());
  EXPECT_EQ(mesh->outstandingSends(), 1);
  world.runtime().advance(seconds(29.9));
  EXPECT_EQ(mesh->propagationList()[0].metadata.propagation, 200);
  // Given up: the wait is left, and A is offered the message again (one
  // unit of the budget), which is outstanding in its turn.
  world.runtime().advance(seconds(0.1));
  EXPECT_EQ(mesh->propagationList()[0].metadata.propagation, 199);
  EXPECT_EQ(mesh->outstandingSends(), 1);
  EXPECT_THAT(mesh->pendingPropagationQueue(id), ElementsAre(a));
}

TEST_F(MeshManagerTest, AManagerWithAnOutstandingSendGoesWithItsOwner) {
  auto mesh = makeMesh();
  neighbours->connected = {user(), user()};
  mesh->sendMeshMessage(payload, user());
  std::weak_ptr<MeshManager> weak = mesh;
  mesh.reset();
  EXPECT_TRUE(weak.expired());
  world.runtime().advance(seconds(60));  // its time-outs find nothing to do
  EXPECT_EQ(neighbours->sends.size(), 1u);
}

// MARK: The propagation list

TEST_F(MeshManagerTest, TheListKeepsAtMostFiftyOneEntriesDroppingTheOldest) {
  auto mesh = makeMesh();
  std::vector<Uuid> ids;
  for (int i = 0; i < 51; ++i) ids.push_back(mesh->sendMeshMessage(payload, user()));
  ASSERT_EQ(mesh->propagationList().size(), 51u);
  const Uuid newest = mesh->sendMeshMessage(payload, user());
  auto list = mesh->propagationList();
  ASSERT_EQ(list.size(), 51u);
  EXPECT_EQ(list.front().metadata.messageID, ids[1]);
  EXPECT_EQ(list.back().metadata.messageID, newest);
  EXPECT_EQ(savedList(), list);
}

// The saved form: the array of ids under "propagationList", each entry in an
// item of its own under "propagationList/<id>".
std::string entryAccount(const KeychainAccessManager& access, const Uuid& id) {
  return access.accountName("propagationList/" + id.toString());
}

TEST_F(MeshManagerTest, AChangeRewritesOnlyItsOwnEntryAndLeftEntriesAreDeleted) {
  auto mesh = makeMesh();
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(mesh->sendMeshMessage(payload, user()));
  EXPECT_EQ(wrapper.storedKeys().size(), 4u);  // the id array and three entries
  auto ids0 = access.loadJson("propagationList", wrapper);
  ASSERT_TRUE(ids0);
  EXPECT_EQ(*ids0, Json(ids));

  // An entry spoilt from outside stays spoilt: changing another one does not rewrite it.
  ASSERT_TRUE(wrapper.save(toBytes("spoilt"), entryAccount(access, ids[0])));
  VLMessageMetadata changed = mesh->propagationList()[1].metadata;
  changed.hops = 3;
  mesh->storePropagateMessage(changed, payload);
  auto saved = savedList();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].metadata, changed);
  EXPECT_EQ(saved[1].metadata.messageID, ids[2]);

  mesh->didReceiveReach(changed);
  EXPECT_FALSE(wrapper.data(entryAccount(access, ids[1])));
  EXPECT_EQ(*access.loadJson("propagationList", wrapper), Json(std::vector<Uuid>{ids[0], ids[2]}));
}

TEST_F(MeshManagerTest, AListSavedWholeStillLoadsAndIsThenSavedEntryByEntry) {
  auto first = PropagateMessage{received(), toBytes("one")};
  first.metadata.senderID = me;  // says nothing about who made it
  auto second = PropagateMessage{received(), toBytes("two")};
  // The list as earlier versions saved it: the entries themselves in one array.
  ASSERT_TRUE(access.saveJson(Json::array({toJson(first), Json::object(), toJson(second)}), "propagationList",
                              wrapper));
  world.runtime().advance(seconds(100));
  auto mesh = makeMesh();
  // Nothing said which entry this device made or when it came: each reads
  // as a relay held from now, and the list is written again at once with
  // that time, entry by entry, so that a relaunch does not make it younger.
  first.storedAt = second.storedAt = nowSeconds();
  EXPECT_THAT(mesh->propagationList(), ElementsAre(first, second));
  EXPECT_THAT(savedList(), ElementsAre(first, second));
  EXPECT_EQ(wrapper.storedKeys().size(), 3u);

  const Uuid third = mesh->sendMeshMessage(payload, user());
  EXPECT_EQ(*access.loadJson("propagationList", wrapper),
            Json(std::vector<Uuid>{first.metadata.messageID, second.metadata.messageID, third}));
  EXPECT_EQ(wrapper.storedKeys().size(), 4u);
  EXPECT_EQ(savedList(), mesh->propagationList());
}

TEST_F(MeshManagerTest, WhatASaveFailedToWriteIsWrittenByTheNextOne) {
  auto mesh = makeMesh();
  keychain->failNext(platform::KeychainOperation::add, platform::errSecIO);
  const Uuid first = mesh->sendMeshMessage(payload, user());
  EXPECT_THAT(savedList(), IsEmpty());
  const Uuid second = mesh->sendMeshMessage(payload, user());
  auto saved = savedList();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].metadata.messageID, first);
  EXPECT_EQ(saved[1].metadata.messageID, second);
}

TEST_F(MeshManagerTest, AnIdWhoseEntryWasNeverWrittenIsSkippedAndDroppedFromTheArray) {
  auto mesh = makeMesh();
  const Uuid kept = mesh->sendMeshMessage(payload, user());
  mesh.reset();
  // A save that stopped after the array named a new entry, before writing it.
  const Uuid lost = user();
  ASSERT_TRUE(access.saveJson(Json(std::vector<Uuid>{kept, lost}), "propagationList", wrapper));
  auto again = makeMesh();
  ASSERT_EQ(again->propagationList().size(), 1u);
  EXPECT_EQ(again->propagationList()[0].metadata.messageID, kept);
  again->sendMeshMessage(payload, user());
  auto ids = access.loadJson("propagationList", wrapper);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0], Json(kept));
}

TEST_F(MeshManagerTest, StoringAKnownIdReplacesItsEntryInPlace) {
  auto mesh = makeMesh();
  const Uuid first = mesh->sendMeshMessage(payload, user());
  mesh->sendMeshMessage(payload, user());
  VLMessageMetadata changed = mesh->propagationList()[0].metadata;
  changed.hops = 3;
  mesh->storePropagateMessage(changed, toBytes("other"));
  auto list = mesh->propagationList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].metadata.messageID, first);
  EXPECT_EQ(list[0].metadata.hops, 3);
  EXPECT_EQ(list[0].payload, toBytes("other"));
}

TEST_F(MeshManagerTest, ThePurgeDropsUsedUpAndExpiredEntries) {
  const std::uint64_t now = nowSeconds();
  struct Case {
    const char* name;
    std::function<void(VLMessageMetadata&)> change;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"fresh", [](VLMessageMetadata&) {}, true},
      {"no hops", [](VLMessageMetadata& m) { m.hops.reset(); }, false},
      {"one hop left (relayed with none)", [](VLMessageMetadata& m) { m.hops = 1; }, false},
      {"no timestamp", [](VLMessageMetadata& m) { m.timestamp.reset(); }, false},
      {"sharing time passed", [&](VLMessageMetadata& m) { m.sharingTime = now - 1; }, false},
      {"sharing time now", [&](VLMessageMetadata& m) { m.sharingTime = now; }, true},
      {"no sharing time", [](VLMessageMetadata& m) { m.sharingTime.reset(); }, false},
      {"lifetime passed (1801 s)", [&](VLMessageMetadata& m) { m.timestamp = now - 1801; }, false},
      {"lifetime left (1799 s)", [&](VLMessageMetadata& m) { m.timestamp = now - 1799; }, true},
      {"lifetime ends now", [&](VLMessageMetadata& m) { m.timestamp = now - 1800; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = platform::Keychain::inMemory();
    wrapper = KeychainWrapper(keychain, "com.veltrana.test.mesh");
    auto mesh = makeMesh(PropagationProfile::shortReach);
    VLMessageMetadata m = received();
    c.change(m);
    mesh->relayReceivedMessage(m, payload);
    ASSERT_EQ(mesh->propagationList().size(), 1u);  // the relay itself tests nothing
    mesh->propagatePendingMessages(user());         // an admission purges
    EXPECT_EQ(mesh->propagationList().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(savedList().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(MeshManagerTest, ANewManagerLoadsTheSavedListBack) {
  auto mesh = makeMesh();
  mesh->sendMeshMessage(payload, user());
  mesh->sendMeshMessage(toBytes(""), std::nullopt);
  auto list = mesh->propagationList();
  mesh.reset();
  auto again = makeMesh();
  EXPECT_EQ(again->propagationList(), list);
  // Known ids are still known: a received copy is not relayed again.
  again->relayReceivedMessage(list[0].metadata, payload);
  EXPECT_EQ(again->propagationList(), list);
}

TEST_F(MeshManagerTest, AnUnreadableSavedListGivesAnEmptyOne) {
  ASSERT_TRUE(wrapper.save(toBytes("not what was saved"), access.accountName("propagationList")));
  EXPECT_THAT(makeMesh()->propagationList(), IsEmpty());
  ASSERT_TRUE(
      access.saveJson(Json::array({Json{{"metadata", 1}}, Json::object()}), "propagationList", wrapper));
  EXPECT_THAT(makeMesh()->propagationList(), IsEmpty());
}

// Entries written entry by entry with only their metadata and payload, as
// the previous version wrote them, load as relays held from the load on.
TEST_F(MeshManagerTest, AListWrittenEntryByEntryWithoutOriginAndTimeStillLoads) {
  VLMessageMetadata mine = received();
  mine.senderID = me;
  mine.tracking = {me};
  std::vector<Uuid> ids;
  for (const VLMessageMetadata& m : {mine, received()}) {
    ids.push_back(m.messageID);
    ASSERT_TRUE(access.saveJson(Json{{"metadata", toJson(m)}, {"payload", base64Encode(payload)}},
                                "propagationList/" + m.messageID.toString(), wrapper));
  }
  ASSERT_TRUE(access.saveJson(Json(ids), "propagationList", wrapper));
  world.runtime().advance(seconds(100));
  const std::uint64_t loadedAt = nowSeconds();
  auto mesh = makeMesh();
  auto list = mesh->propagationList();
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].metadata.messageID, ids[i]);
    EXPECT_EQ(list[i].payload, payload);
    EXPECT_FALSE(list[i].own);
    EXPECT_EQ(list[i].storedAt, loadedAt);
  }
  world.runtime().advance(seconds(100));
  EXPECT_EQ(savedList(), list);  // the time was written at the load
}

// MARK: Served, own and age, as this device knows them

TEST_F(MeshManagerTest, ANeighbourHasTheMessageOnlyOnceItsSendIsReported) {
  // A's send is handed to the link; then it ends one way or another, and a
  // new manager reads the list back (a relaunch) and admits A again.
  struct Case {
    const char* name;
    std::function<void(MeshManager&, const Uuid& transaction, const Uuid& a)> end;
    bool served;
  };
  const Case cases[] = {
      {"reported", [](MeshManager& m, const Uuid& t, const Uuid&) { m.didSendMessage(t); }, true},
      {"still outstanding (stopped or killed)", [](MeshManager&, const Uuid&, const Uuid&) {}, false},
      {"refused", [](MeshManager& m, const Uuid& t, const Uuid&) { m.didFailSendingMessage(t); }, false},
      {"lost with the link", [](MeshManager& m, const Uuid&, const Uuid& a) { m.didDisconnect(a); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    const Uuid a = user();
    neighbours->connected = {a};
    {
      auto mesh = makeMesh();
      const Uuid id = mesh->sendMeshMessage(payload, user());
      ASSERT_EQ(neighbours->sends.size(), 1u);
      EXPECT_THAT(neighbours->sends[0].metadata.tracking, ElementsAre(me, a));  // the copy names A
      EXPECT_THAT(savedList()[0].metadata.tracking, ElementsAre(me));           // the list does not yet
      c.end(*mesh, neighbours->transaction(id), a);
    }
    neighbours->sends.clear();
    auto relaunched = makeMesh();
    EXPECT_EQ(relaunched->propagationList()[0].metadata.tracking.size(), c.served ? 2u : 1u);
    relaunched->propagatePendingMessages(a);
    world.runtime().advance(seconds(1));
    EXPECT_EQ(neighbours->sends.size(), c.served ? 0u : 1u);
  }
}

TEST_F(MeshManagerTest, ASendTheLinkStillHoldsIsNotGivenUpAndNoSecondCopyGoes) {
  // A's transfer takes 100 s; the time-out is 30 s. Whether the link says it
  // holds the transfer decides whether a copy follows it.
  struct Case {
    const char* name;
    bool held;
  };
  for (const Case& c : {Case{"held by the link", true}, Case{"dropped by the link (control)", false}}) {
    SCOPED_TRACE(c.name);
    startCase();
    neighbours->linkHoldsEverySend = c.held;
    auto mesh = makeMesh();
    const Uuid a = user(), b = user();
    neighbours->connected = {a};
    const Uuid id = mesh->sendMeshMessage(payload, user());
    const Uuid first = neighbours->transaction(id, a);
    // Another user admitted meanwhile: A is not chosen again while its send is out.
    world.runtime().advance(seconds(10));
    neighbours->connected = {a, b};
    mesh->propagatePendingMessages(b);
    world.runtime().advance(seconds(90));
    if (c.held) {
      EXPECT_EQ(neighbours->sendsTo(a), 1u);
      EXPECT_EQ(neighbours->sendsTo(b), 1u);
      EXPECT_EQ(mesh->outstandingSends(), 2);
      EXPECT_EQ(mesh->propagationList()[0].metadata.propagation, 200);
    } else {
      EXPECT_GT(neighbours->sendsTo(a), 1u);  // given up and offered again
      EXPECT_LT(mesh->propagationList()[0].metadata.propagation, 200);
    }
    const std::size_t copiesToA = neighbours->sendsTo(a);

    // The first transfer ends: A has the message, and no further copy goes to it.
    neighbours->linkHoldsEverySend = false;
    mesh->didSendMessage(first);
    for (const auto& send : neighbours->sends) mesh->didSendMessage(send.transactionID);
    world.runtime().advance(seconds(300));
    for (const auto& send : neighbours->sends) mesh->didSendMessage(send.transactionID);
    mesh->propagatePendingMessages(a);
    world.runtime().advance(seconds(300));
    EXPECT_EQ(neighbours->sendsTo(a), copiesToA);
    EXPECT_THAT(mesh->propagationList()[0].metadata.tracking, ::testing::Contains(a));
  }
}

TEST_F(MeshManagerTest, ASendHeldPastTheTimeOutLeavesTheWaitOnceAndStaysOutstandingToItsNeighbour) {
  // A's link holds A's send far longer than the 30 s time-out; B's and D's
  // sends are reported when the test says. D's send is the one other send in
  // the wait when A's send ends, so a second leave for A's would show.
  struct Case {
    const char* name;
    std::function<void(MeshManager&, const Uuid& aTransaction, const Uuid& a)> endA;
    bool aLeaves;          // A is no longer reachable when its send ends
    std::size_t sendsToA;  // in all
    bool aHasIt;           // A is tracked in the end
  };
  const Case cases[] = {
      {"reported", [](MeshManager& m, const Uuid& t, const Uuid&) { m.didSendMessage(t); }, false, 1, true},
      {"lost with the link", [](MeshManager& m, const Uuid&, const Uuid& a) { m.didDisconnect(a); }, true, 1,
       false},
      // Offered again, sent again and reported.
      {"let go by the link without a report",
       [&](MeshManager&, const Uuid&, const Uuid& a) {
         neighbours->slow.erase(a);
         world.runtime().advance(seconds(29));   // given up when looked at again, at 90 s
         EXPECT_EQ(neighbours->sendsTo(a), 1u);  // offered again once D's send leaves the wait
       },
       false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCase();
    auto mesh = makeMesh();
    const Uuid a = user(), b = user(), d = user();
    neighbours->slow = {a};
    neighbours->connected = {a, b};
    const Uuid id = mesh->sendMeshMessage(payload, user());
    const Uuid aTransaction = neighbours->transaction(id, a);
    world.runtime().advance(seconds(29.9));
    EXPECT_EQ(neighbours->sendsTo(b), 0u);  // B waits for A's send...
    world.runtime().advance(seconds(0.1));
    // ...until its time-out finds the link still holding it: A's send stays
    // outstanding (not given up, no budget spent) but no longer holds B up.
    EXPECT_EQ(neighbours->sendsTo(b), 1u);
    EXPECT_EQ(mesh->outstandingSends(a), 1u);
    EXPECT_EQ(mesh->sendsHoldingTheWait(), 1);  // B's
    EXPECT_THAT(mesh->pendingPropagationQueue(id), ElementsAre(a, b));
    EXPECT_EQ(mesh->propagationList()[0].metadata.propagation, 200);
    mesh->didSendMessage(neighbours->transaction(id, b));
    EXPECT_EQ(mesh->sendsHoldingTheWait(), 0);
    mesh->propagatePendingMessages(a);  // no second copy while the first is on its way
    world.runtime().advance(seconds(1));
    EXPECT_EQ(neighbours->sendsTo(a), 1u);

    // t = 45 s: a message for D alone enters the wait; A's send is looked at
    // again at 60 s, still held: the wait holds D's send alone.
    world.runtime().advance(seconds(14));
    neighbours->connected = {d};
    const Uuid forD = mesh->sendMeshMessage(payload, user());
    neighbours->connected = {a, b, d};
    world.runtime().advance(seconds(16));
    EXPECT_EQ(mesh->sendsHoldingTheWait(), 1);
    mesh->didSendMessage(neighbours->transaction(forD, d));

    // t = 62 s: another message for D; then A's send ends.
    world.runtime().advance(seconds(1));
    neighbours->connected = {d};
    const Uuid laterForD = mesh->sendMeshMessage(payload, user());
    neighbours->connected = c.aLeaves ? std::vector<Uuid>{b, d} : std::vector<Uuid>{a, b, d};
    c.endA(*mesh, aTransaction, a);
    EXPECT_EQ(mesh->sendsHoldingTheWait(), 1);  // D's
    mesh->didSendMessage(neighbours->transaction(laterForD, d));
    world.runtime().runUntilIdle();
    for (const auto& send : neighbours->sends) {
      if (send.user == a && send.transactionID != aTransaction) mesh->didSendMessage(send.transactionID);
    }
    world.runtime().advance(seconds(100));
    EXPECT_EQ(neighbours->sendsTo(a), c.sendsToA);
    EXPECT_EQ(mesh->outstandingSends(), 0);
    EXPECT_EQ(mesh->sendsHoldingTheWait(), 0);
    const auto tracking = mesh->propagationList()[0].metadata.tracking;
    EXPECT_EQ(std::count(tracking.begin(), tracking.end(), a), c.aHasIt ? 1 : 0);
  }
}

TEST_F(MeshManagerTest, SendsThatEnterTheWaitLaterDoNotHoldUpAStepAlreadyWaiting) {
  // A message every 10 s, each served to A and then B. A's link holds every
  // send to A, so each holds the wait for the whole time-out, and the next
  // one enters before it leaves: the wait is never empty while the stream
  // lasts. B is still served each message within the time-out of its send.
  MeshManagerSettings settings;
  settings.maxOutstandingSendsPerPeer = 1000;  // A is never passed over
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user(), b = user();
  neighbours->slow = {a};
  neighbours->connected = {a, b};
  std::map<Uuid, double> sentAt;
  std::map<Uuid, double> servedAt;
  for (int second = 0; second < 240; ++second) {
    if (second % 10 == 0 && second < 180) sentAt[mesh->sendMeshMessage(payload, user())] = second;
    world.runtime().advance(seconds(1));
    for (const auto& send : neighbours->sends) {
      if (send.user != b || servedAt.contains(send.metadata.messageID)) continue;
      servedAt[send.metadata.messageID] = second + 1;
      mesh->didSendMessage(send.transactionID);
    }
  }
  ASSERT_EQ(servedAt.size(), sentAt.size());
  for (const auto& [id, sent] : sentAt) EXPECT_LE(servedAt[id] - sent, 31) << id.toString();
  EXPECT_EQ(neighbours->sendsTo(a), sentAt.size());  // one each, none given up
}

TEST_F(MeshManagerTest, ASlowNeighbourHoldsNoOtherUpAndGetsEveryMessageOnceItsLinkCatchesUp) {
  // One message a minute for ten minutes to A and B. A's link holds every
  // send to A while the stream lasts (each a transfer much longer than a
  // minute); B's sends are reported a second after they go out.
  MeshManagerSettings settings;
  settings.maxOutstandingSendsPerPeer = 2;
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  const Uuid a = user(), b = user();
  neighbours->slow = {a};
  neighbours->connected = {a, b};
  // Reports every send to `to` so far (a report may start further sends).
  auto reportSendsTo = [&](const Uuid& to) {
    std::vector<Uuid> transactions;
    for (const auto& send : neighbours->sends) {
      if (send.user == to) transactions.push_back(send.transactionID);
    }
    for (const Uuid& t : transactions) mesh->didSendMessage(t);
  };
  std::vector<Uuid> ids;
  for (int minute = 0; minute < 10; ++minute) {
    SCOPED_TRACE(minute);
    ids.push_back(mesh->sendMeshMessage(payload, user()));
    for (int second = 1; second <= 60; ++second) {
      world.runtime().advance(seconds(1));
      reportSendsTo(b);
      // B has had every message so far, each within the send time-out of its send.
      if (second == 31) {
        EXPECT_EQ(neighbours->sendsTo(b), ids.size());
      }
    }
    EXPECT_LE(mesh->outstandingSends(a), 2u);
  }
  EXPECT_EQ(neighbours->sendsTo(a), 2u);

  // The stream is over and A's link catches up: A's transfers end one at a
  // time, and A is sent every message, each once, in order.
  for (int round = 0; round < 20 && mesh->outstandingSends(a) > 0; ++round) {
    reportSendsTo(a);
    world.runtime().advance(seconds(10));
  }
  std::vector<Uuid> toA;
  for (const auto& send : neighbours->sends) {
    if (send.user == a) toA.push_back(send.metadata.messageID);
  }
  EXPECT_EQ(toA, ids);
  EXPECT_EQ(mesh->outstandingSends(), 0);
  for (const auto& entry : mesh->propagationList())
    EXPECT_THAT(entry.metadata.tracking, ElementsAre(me, b, a));
}

TEST_F(MeshManagerTest, AConnectionThatCanNeverCarryTheMessageIsPassedOverAtNoCost) {
  // B's connection is too small for the message; many other transactions
  // end on the link meanwhile. C, out of range until then, is admitted last.
  struct Case {
    const char* name;
    bool tooSmall;  // else B's sends are refused for a full queue
  };
  for (const Case& c : {Case{"too small for it", true}, Case{"queue full (control)", false}}) {
    SCOPED_TRACE(c.name);
    startCase();
    neighbours->failing.clear();
    neighbours->tooSmall.clear();
    auto mesh = makeMesh(PropagationProfile::highDensityNetwork);  // a budget of 50
    const Uuid b = user(), receiver = user();
    neighbours->connected = {b};
    (c.tooSmall ? neighbours->tooSmall : neighbours->failing).insert(b);
    mesh->sendMeshMessage(payload, receiver);
    for (int i = 0; i < 200; ++i) {
      mesh->didSendMessage(user());  // a direct message to B ends
      world.runtime().runUntilIdle();
    }
    EXPECT_EQ(neighbours->sendsTo(b), c.tooSmall ? 1u : 51u);
    neighbours->connected = {b, receiver};
    mesh->propagatePendingMessages(receiver);
    world.runtime().advance(seconds(1));
    EXPECT_EQ(neighbours->sendsTo(receiver), c.tooSmall ? 1u : 0u);
  }
}

TEST_F(MeshManagerTest, OnlyWhatThisDevicesSendMadeIsOwnWhateverTheSenderFieldSays) {
  // 51 messages on their way to A (never reported): whether they came from
  // this device's send or as relays naming this device as their sender
  // decides whether the app may still send.
  struct Case {
    const char* name;
    bool fromSend;
  };
  for (const Case& c : {Case{"relays naming this device", false}, Case{"this device's sends", true}}) {
    SCOPED_TRACE(c.name);
    startCase();
    MeshManagerSettings settings;
    settings.maxOutstandingSendsPerPeer = 1;
    settings.maxWaitingChains = 1;
    auto mesh = makeMesh(PropagationProfile::standard, settings);
    neighbours->connected = {user()};
    for (std::size_t i = 0; i < MeshManager::kPropagationListLimit + 1; ++i) {
      if (c.fromSend) {
        mesh->sendMeshMessage(payload, user());
      } else {
        VLMessageMetadata m = received();
        m.senderID = me;
        mesh->relayReceivedMessage(m, payload);
      }
    }
    ASSERT_EQ(mesh->propagationList().size(), MeshManager::kPropagationListLimit + 1);
    for (const auto& entry : savedList()) EXPECT_EQ(entry.own, c.fromSend);
    if (c.fromSend) {
      EXPECT_THROW(mesh->checkNewMessage(), VeltranaError);
    } else {
      EXPECT_NO_THROW(mesh->checkNewMessage());
      const Uuid next = mesh->sendMeshMessage(payload, std::nullopt);
      EXPECT_EQ(mesh->propagationList().back().metadata.messageID, next);
      EXPECT_TRUE(mesh->propagationList().back().own);
      EXPECT_TRUE(savedList().back().own);  // kept across a relaunch
    }
  }
}

TEST_F(MeshManagerTest, AnEntrysAgeFollowsThisDevicesClock) {
  // shortReach: a lifetime of 1800 s. What the relay's metadata says of its
  // time, and how long this device has held it, across a relaunch at 1000 s.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::int64_t timestampFromNow;  // or kMax
    bool largest;
    double heldSeconds;
    bool kept;
  };
  const Case cases[] = {
      {"dated now, held 1799 s", 0, false, 1799, true},
      {"dated now, held 1801 s", 0, false, 1801, false},
      {"dated at the largest value, held 1801 s", 0, true, 1801, false},
      {"dated at the largest value, held 1799 s", 0, true, 1799, true},
      {"dated an hour ahead, held 1801 s", 3600, false, 1801, false},
      {"dated 1000 s ago, held 801 s", -1000, false, 801, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keychain = platform::Keychain::inMemory();
    wrapper = KeychainWrapper(keychain, "com.veltrana.test.mesh");
    VLMessageMetadata m = received();
    if (c.largest) {
      m.timestamp = m.sharingTime = kMax;
    } else {
      m.timestamp = nowSeconds() + c.timestampFromNow;
      m.sharingTime = kMax;
    }
    makeMesh(PropagationProfile::shortReach)->relayReceivedMessage(m, payload);
    world.runtime().advance(seconds(std::min(c.heldSeconds, 1000.0)));
    auto relaunched = makeMesh(PropagationProfile::shortReach);
    world.runtime().advance(seconds(c.heldSeconds - std::min(c.heldSeconds, 1000.0)));
    relaunched->propagatePendingMessages(user());  // an admission purges
    EXPECT_EQ(relaunched->propagationList().size(), c.kept ? 1u : 0u);
  }
}

// MARK: Relay and reach

TEST_F(MeshManagerTest, ARelayPassesTheMessageOnWithOneHopFewerAndAFreshBudget) {
  auto mesh = makeMesh(PropagationProfile::sparseNetwork);
  const Uuid a = user();
  neighbours->connected = {a};
  VLMessageMetadata m = received(1);
  mesh->relayReceivedMessage(m, payload);
  ASSERT_EQ(neighbours->sends.size(), 1u);
  const VLMessageMetadata& sent = neighbours->sends[0].metadata;
  EXPECT_EQ(sent.hops, 0);
  EXPECT_EQ(sent.propagation, 250);
  EXPECT_EQ(sent.sharingTime, m.sharingTime);
  EXPECT_EQ(sent.timestamp, m.timestamp);
  EXPECT_EQ(sent.senderID, m.senderID);
  EXPECT_EQ(sent.receiverID, m.receiverID);
  EXPECT_THAT(sent.tracking, ElementsAre(*m.senderID, a));

  // Known now: not relayed again.
  mesh->didSendMessage(neighbours->sends[0].transactionID);
  mesh->relayReceivedMessage(m, payload);
  world.runtime().runUntilIdle();
  EXPECT_EQ(neighbours->sends.size(), 1u);
}

TEST_F(MeshManagerTest, ARelayKeepsAnAbsentHopCountAbsentAndDropsOneThatCannotBeLowered) {
  auto mesh = makeMesh();
  mesh->relayReceivedMessage(received(std::nullopt), payload);
  ASSERT_EQ(mesh->propagationList().size(), 1u);
  EXPECT_FALSE(mesh->propagationList()[0].metadata.hops);

  mesh->relayReceivedMessage(received(std::numeric_limits<std::int64_t>::min()), payload);
  EXPECT_EQ(mesh->propagationList().size(), 1u);
}

TEST_F(MeshManagerTest, AReachForgetsTheMessageAndBarsItsRelay) {
  auto mesh = makeMesh();
  VLMessageMetadata stored = received();
  VLMessageMetadata other = received();
  mesh->relayReceivedMessage(stored, payload);
  mesh->relayReceivedMessage(other, payload);

  VLMessageMetadata reach;
  reach.metadataType = VLMetadataType::reach;
  reach.messageID = stored.messageID;
  mesh->didReceiveReach(reach);
  ASSERT_EQ(mesh->propagationList().size(), 1u);
  EXPECT_EQ(mesh->propagationList()[0].metadata.messageID, other.messageID);
  EXPECT_EQ(savedList().size(), 1u);
  mesh->relayReceivedMessage(stored, payload);
  EXPECT_EQ(mesh->propagationList().size(), 1u);

  reach.messageID = user();  // unknown: only remembered
  mesh->didReceiveReach(reach);
  EXPECT_EQ(mesh->propagationList().size(), 1u);
  EXPECT_EQ(mesh->idReachMessages().size(), 2u);
}

TEST_F(MeshManagerTest, TheReachIdsAreBoundedForgettingTheOldest) {
  MeshManagerSettings settings;
  settings.maxReachMessageIds = 3;
  auto mesh = makeMesh(PropagationProfile::standard, settings);
  std::vector<Uuid> ids = users(4);
  for (const Uuid& id : ids) {
    VLMessageMetadata reach;
    reach.metadataType = VLMetadataType::reach;
    reach.messageID = id;
    mesh->didReceiveReach(reach);
  }
  EXPECT_THAT(mesh->idReachMessages(), ElementsAre(ids[1], ids[2], ids[3]));
}

}  // namespace
}  // namespace veltrana
