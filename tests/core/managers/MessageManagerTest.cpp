#include "core/MessageManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "FakeMessageOperator.h"
#include "core/LinkFraming.h"
#include "crypto/AESCipher.h"
#include "crypto/CypherManager.h"
#include "platform/crypto/Hash.h"
#include "platform/keychain/Keychain.h"
#include "platform/log/CapturingLogHandler.h"
#include "storage/MessageKeychainRepository.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/analytics/Analytics.h"

namespace veltrana {
namespace {

using analytics::AnalyticsEvent;
using platform::seconds;
using ::testing::ElementsAre;
using testing::FakeMessageOperator;
using testing::FakeOperatorType;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

/// The service manager as the message manager sees it.
class RecordingManagerDelegate : public MessageManagerDelegate {
 public:
  struct Delivery {
    Bytes data;
    Uuid messageID;
    TransmissionMode::Kind kind;
    Uuid sender;
  };

  void didStart() override { events.push_back("didStart"); }
  void didFailToStart(const VeltranaError& with) override {
    events.push_back("didFailToStart " + std::string(with.errorDescription()));
  }
  void didStop() override { events.push_back("didStop"); }
  void didConnect(const Uuid& with) override { events.push_back("didConnect " + with.toString()); }
  void didDisconnect(const Uuid& from) override {
    events.push_back("didDisconnect " + from.toString());
    runInsideEnd();
  }
  void didEstablishSecureConnection(const Uuid& with) override {
    events.push_back("didEstablishSecureConnection " + with.toString());
    runInsideEnd();
  }
  void didFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) override {
    events.push_back("didFailToEstablishSecureConnection " + with.toString() + " " +
                     std::string(error.errorDescription()));
    runInsideEnd();
  }
  void didSendMessage(const Uuid& with) override { sent.push_back(with); }
  void didReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override {
    deliveries.push_back({data, with, using_.kind(), using_.id()});
  }

  std::vector<std::string> events;
  std::vector<Uuid> sent;
  std::vector<Delivery> deliveries;
  /// Runs once, inside the next report that can end a key exchange (secure,
  /// failed, the user lost): the app acting from inside it.
  std::function<void()> insideEnd;

 private:
  void runInsideEnd() {
    if (auto act = std::exchange(insideEnd, nullptr)) act();
  }
};

VeltranaError::Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const VeltranaError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no VeltranaError";
  return VeltranaError::Kind::internalError;
}

class MessageManagerTest : public ::testing::Test {
 protected:
  MessageManagerTest() { makeManager({types.factory()}); }

  void makeManager(std::vector<MessageOperatorFactory> operatorTypes) {
    mesh = MeshManager::make(
        env, me, PropagationProfile::standard,
        KeychainWrapper(platform::Keychain::of(env), "com.veltrana.test.mesh." + std::to_string(meshes++)),
        KeychainAccessManager(Obfuscator(options.obfuscationSalt)));
    MessageManager::Configuration configuration;
    configuration.userID = me;
    configuration.baseUUID = baseUUID;
    configuration.cypherManager = cypher;
    configuration.meshManager = mesh;
    configuration.repository = repository;
    configuration.messageOperatorsClasses = std::move(operatorTypes);
    configuration.maximumAllowedConnections = 5;
    configuration.options = options;
    manager = MessageManager::make(env, std::move(configuration));
    manager->setDelegate(recorder);
  }

  FakeMessageOperator& link() { return types.latest(); }

  Bytes seal(const VLMessageMetadata& metadata) {
    return *AESCipher(sharedKey).encrypt(metadata.encodedData());
  }
  Bytes seal(const Bytes& payload) { return *AESCipher(sharedKey).encrypt(payload); }
  VLMessageMetadata open(const Bytes& sealed) {
    return VLMessageMetadata::decode(AESCipher::decrypt(sealed, sharedKey));
  }

  VLMessageMetadata metadata(VLMetadataType type, std::optional<Uuid> sender, std::optional<Uuid> receiver) {
    VLMessageMetadata m;
    m.metadataType = type;
    m.messageID = Uuid::random(env.random());
    m.senderID = sender;
    m.receiverID = receiver;
    if (type == VLMetadataType::mesh || type == VLMetadataType::broadcast) {
      m.hops = 5;
      m.propagation = 5;
      m.tracking = {*sender};
      m.timestamp = 1710000000;
      m.sharingTime = 1710009000;
    }
    return m;
  }

  /// Every keychain item of this device: its service, account and a digest of its data.
  std::vector<std::string> keychainItems() {
    repository->flush();
    platform::KeychainQuery query;
    query.matchLimit = platform::KeychainMatchLimit::all;
    query.returnAttributes = true;
    query.returnData = true;
    platform::KeychainResult result;
    platform::Keychain::of(env)->copyMatching(query, &result);
    std::vector<std::string> items;
    if (auto* found = std::get_if<std::vector<platform::KeychainAttributes>>(&result)) {
      for (const auto& item : *found) {
        items.push_back(item.service + " " + platform::sha256Hex(item.account).substr(0, 12) + " " +
                        platform::sha256Hex(item.data.value_or(Bytes())).substr(0, 12));
      }
    }
    return items;
  }

  std::int64_t count(AnalyticsEvent event) {
    std::int64_t total = 0;
    for (const auto& [day, counters] : analytics::Analytics::shared(env)->loadRecords()) {
      total += counters.at(analytics::rawValue(event));
    }
    return total;
  }

  /// This device gets a Signal session with the peer (from the peer's bundle).
  void sessionWithPeer() {
    auto bundles = peerCypher->signalManager()->generatePreKeyBundles(1);
    ASSERT_TRUE(bundles);
    ASSERT_TRUE(cypher->establishSession(bundles->at(0), peer));
  }
  /// The peer opens this device's first message to it, as the reply to the
  /// key exchange the peer started (which set up this device's session).
  std::optional<Bytes> peerOpens(const Bytes& envelope) {
    return peerCypher->signalManager()->keyHelper()->decryptSettingUpSession(
        envelope, me.toString(), [](platform::ByteView) { return true; });
  }
  /// The peer gets a Signal session with this device.
  void peerSessionWithMe() {
    auto bundles = cypher->signalManager()->generatePreKeyBundles(1);
    ASSERT_TRUE(bundles);
    ASSERT_TRUE(peerCypher->establishSession(bundles->at(0), me));
  }
  /// A key exchange this device started: the peer sets up the session from
  /// this device's bundle, and its reply sets it up here.
  void sessionBothWays() {
    peerSessionWithMe();
    const auto reply = peerCypher->signalManager()->keyHelper()->encrypt(toBytes("reply"), me.toString());
    ASSERT_TRUE(reply);
    ASSERT_TRUE(cypher->signalManager()->keyHelper()->decryptSettingUpSession(
        *reply, peer.toString(), [](platform::ByteView) { return true; }));
  }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  platform::Environment& peerEnv = world.addDevice("peer");
  VeltranaOptions options;
  Bytes sharedKey = Bytes(32, 0x5A);
  Uuid me = Uuid::random(env.random());
  Uuid peer = Uuid::random(env.random());
  Uuid baseUUID = Uuid::random(env.random());
  std::shared_ptr<CypherManager> cypher = CypherManager::make(env, me, sharedKey, options);
  std::shared_ptr<CypherManager> peerCypher = CypherManager::make(peerEnv, peer, sharedKey, options);
  std::shared_ptr<MessageKeychainRepository> repository = MessageKeychainRepository::make(env, options);
  std::shared_ptr<RecordingManagerDelegate> recorder = std::make_shared<RecordingManagerDelegate>();
  FakeOperatorType types;
  int meshes = 0;  // each manager gets a mesh manager with a list of its own
  std::shared_ptr<MeshManager> mesh;
  std::shared_ptr<MessageManager> manager;
  Bytes data = toBytes("hello there");
};

// MARK: Sending

// MARK: Sends waiting for a key exchange with their receiver

TEST_F(MessageManagerTest, SendsWaitingForAKeyExchangeGoInOrderUnderItsSessionOnceTheLinkHasRoom) {
  link().admit(peer, false);
  link().keyExchanges[peer] = MessageOperator::KeyExchange::startedHere;
  const Uuid first = manager->send(toBytes("one"), TransmissionMode::p2p(peer));
  const Uuid second = manager->send(toBytes("two"), TransmissionMode::mesh(peer));
  const Uuid third = manager->send(toBytes("three"), TransmissionMode::p2p(peer));
  EXPECT_THAT(link().transactions, IsEmpty());
  EXPECT_THAT(mesh->propagationList(), IsEmpty());
  EXPECT_THAT(repository->idSendMessages(), UnorderedElementsAre(first, second, third));

  // The exchange ends secure while the link has no room: they wait, first in line.
  ASSERT_NO_FATAL_FAILURE(sessionBothWays());
  link().refuseSends = std::make_exception_ptr(VeltranaError(VeltranaError::Kind::internalError));
  link().keyExchanges.clear();
  link().secureUsers.insert(peer);
  link().delegate()->messageOperatorDidEstablishSecureConnection(peer);
  EXPECT_THAT(link().transactions, IsEmpty());
  // A send meanwhile is refused at the call, as the link refuses it.
  EXPECT_THROW(manager->send(toBytes("refused"), TransmissionMode::p2p(peer)), VeltranaError);

  // Room comes as a transaction ends: all go, in the order sent, sealed under the session.
  link().refuseSends = nullptr;
  link().complete(Uuid::random(env.random()));
  world.runtime().runUntilIdle();
  ASSERT_EQ(link().transactions.size(), 3u);
  EXPECT_EQ(link().transactions[0].transactionID, first);
  EXPECT_EQ(mesh->propagationList().at(0).metadata.messageID, second);
  EXPECT_EQ(open(link().transactions[1].metadata).messageID, second);
  EXPECT_EQ(link().transactions[2].transactionID, third);
  auto& peerKeys = *peerCypher->signalManager()->keyHelper();
  EXPECT_EQ(peerKeys.decrypt(*link().transactions[0].payload, me.toString()), toBytes("one"));
  EXPECT_EQ(peerKeys.decrypt(*link().transactions[1].payload, me.toString()), toBytes("two"));
  EXPECT_EQ(peerKeys.decrypt(*link().transactions[2].payload, me.toString()), toBytes("three"));
  // Nothing waits any more: the next send goes at once.
  manager->send(toBytes("four"), TransmissionMode::p2p(peer));
  EXPECT_EQ(link().transactions.size(), 4u);
}

TEST_F(MessageManagerTest, WaitingSendsAreBoundedPerUserAndSendsToOthersNeverWait) {
  options.keyExchangeMaxHeldMessages = 2;
  makeManager({types.factory()});
  const Uuid other = Uuid::random(env.random());
  link().admit(peer, false);
  link().admit(other, false);
  link().keyExchanges[peer] = MessageOperator::KeyExchange::startedHere;
  manager->send(data, TransmissionMode::p2p(peer));
  manager->send(data, TransmissionMode::mesh(peer));
  for (const TransmissionMode& mode : {TransmissionMode::p2p(peer), TransmissionMode::mesh(peer)}) {
    try {
      manager->send(data, mode);
      ADD_FAILURE() << "accepted";
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::internalError);
    }
  }
  EXPECT_EQ(repository->idSendMessages().size(), 2u);
  const Uuid toOther = manager->send(data, TransmissionMode::p2p(other));
  ASSERT_EQ(link().transactions.size(), 1u);
  EXPECT_EQ(link().transactions[0].transactionID, toOther);
  // A key exchange the user started holds this device's sends too: the
  // session this device sets up for it is not the user's until it ends secure.
  link().keyExchanges[other] = MessageOperator::KeyExchange::answering;
  manager->send(data, TransmissionMode::p2p(other));
  EXPECT_EQ(link().transactions.size(), 1u);
}

TEST_F(MessageManagerTest, SendsWaitingForAKeyExchangeThatDoesNotEndSecureAreDroppedUnreported) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"failed",
       [this] {
         link().keyExchanges.clear();
         link().delegate()->messageOperatorDidFailToEstablishSecureConnection(
             peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
       }},
      {"user lost",
       [this] {
         link().keyExchanges.clear();
         link().lose(peer);
       }},
      {"service stopped", [this] { manager->removeAllMessageOperators(); }},
      {"ended unreported",
       [this] {
         link().keyExchanges.clear();
         world.runtime().advance(options.handshakeTimeout);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeManager({types.factory()});
    link().admit(peer, false);
    link().keyExchanges[peer] = MessageOperator::KeyExchange::startedHere;
    manager->send(data, TransmissionMode::p2p(peer));
    manager->send(data, TransmissionMode::mesh(peer));
    c.end();
    world.runtime().runUntilIdle();
    EXPECT_THAT(link().transactions, IsEmpty());
    EXPECT_THAT(mesh->propagationList(), IsEmpty());
    EXPECT_THAT(repository->idSendMessages(), IsEmpty());  // never reported sent
  }
}

// Whatever the app does inside the report that ends a key exchange (here: a
// direct send to the user) meets a user with nothing of that exchange left
// waiting: what waited was handed on (secure) or dropped first, and the new
// send goes as any send to the user goes then. So does a send that comes
// after the exchange ended and before its report.
TEST_F(MessageManagerTest, WhatWaitedIsDealtWithBeforeTheExchangesEndIsReported) {
  struct Case {
    const char* name;
    std::function<void()> end;
    bool secure;
    bool stillAdmitted;
  };
  const Case cases[] = {
      {"failed",
       [this] {
         link().delegate()->messageOperatorDidFailToEstablishSecureConnection(
             peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
       },
       false, true},
      {"user lost", [this] { link().lose(peer); }, false, false},
      {"secure",
       [this] {
         link().secureUsers.insert(peer);
         link().delegate()->messageOperatorDidEstablishSecureConnection(peer);
       },
       true, true},
      {"ended, its report still on its way", [this] { std::exchange(recorder->insideEnd, nullptr)(); }, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeManager({types.factory()});
    link().admit(peer, false);
    if (c.secure) ASSERT_NO_FATAL_FAILURE(sessionBothWays());
    link().keyExchanges[peer] = MessageOperator::KeyExchange::startedHere;
    const Uuid waiting = manager->send(toBytes("waits"), TransmissionMode::p2p(peer));
    std::optional<Uuid> inside;
    recorder->insideEnd = [&] { inside = manager->send(toBytes("inside"), TransmissionMode::p2p(peer)); };
    link().keyExchanges.clear();
    c.end();
    world.runtime().runUntilIdle();
    ASSERT_TRUE(inside);
    // The new send is on its way, never left waiting for an exchange that ended.
    EXPECT_TRUE(repository->containsSentMessageID(*inside));
    if (c.stillAdmitted) {
      ASSERT_FALSE(link().transactions.empty());
      EXPECT_EQ(link().transactions.back().transactionID, *inside);
    } else {
      ASSERT_EQ(mesh->propagationList().size(), 1u);  // not connected: over several hops
      EXPECT_EQ(mesh->propagationList().at(0).metadata.messageID, *inside);
    }
    // What waited went first when the exchange ended secure, and is gone otherwise.
    EXPECT_EQ(repository->containsSentMessageID(waiting), c.secure);
    EXPECT_EQ(link().transactions.size(), c.secure ? 2u : (c.stillAdmitted ? 1u : 0u));
    if (c.secure) EXPECT_EQ(link().transactions.front().transactionID, waiting);
  }
}

// A key exchange that ended in doubt: the other side may hold a session this
// side does not, or none where this side holds one.
TEST_F(MessageManagerTest, DirectAndMeshSendsToAUserInDoubtAreRefusedAtTheCall) {
  const Uuid other = Uuid::random(env.random());
  link().admit(peer, false);
  link().admit(other, false);
  link().usersInDoubt.insert(peer);
  const Uuid away = Uuid::random(env.random());
  link().usersInDoubt.insert(away);  // reached only over several hops
  for (const TransmissionMode& mode :
       {TransmissionMode::p2p(peer), TransmissionMode::mesh(peer), TransmissionMode::p2p(away)}) {
    EXPECT_EQ(kindOf([&] { manager->send(data, mode); }), VeltranaError::Kind::inconsistentConnection);
  }
  EXPECT_THAT(link().transactions, IsEmpty());
  EXPECT_THAT(mesh->propagationList(), IsEmpty());
  EXPECT_THAT(repository->idSendMessages(), IsEmpty());
  auto queued = [&](const Uuid& id) {
    return std::ranges::any_of(link().transactions, [&](const auto& t) { return t.transactionID == id; });
  };
  // Others, and broadcasts, go as ever.
  EXPECT_TRUE(queued(manager->send(data, TransmissionMode::p2p(other))));
  manager->send(data, TransmissionMode::broadcast(peer));
  EXPECT_EQ(mesh->propagationList().size(), 1u);
  // A new exchange with the user runs: the send waits for it.
  link().keyExchanges[peer] = MessageOperator::KeyExchange::startedHere;
  const Uuid waits = manager->send(data, TransmissionMode::p2p(peer));
  EXPECT_TRUE(repository->containsSentMessageID(waits));
  EXPECT_FALSE(queued(waits));
  // Settled: sends go again.
  link().keyExchanges.clear();
  link().usersInDoubt.clear();
  link().delegate()->messageOperatorDidFailToEstablishSecureConnection(
      peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
  EXPECT_TRUE(queued(manager->send(data, TransmissionMode::p2p(peer))));
}

TEST_F(MessageManagerTest, OperatorsAreMadeFromTheirTypesWithTheStartValues) {
  EXPECT_EQ(link().userID, me);
  EXPECT_EQ(link().baseUUID, baseUUID);
  EXPECT_EQ(link().cypherManager, cypher);
  EXPECT_EQ(link().maximumAllowedConnections, 5);
  EXPECT_EQ(link().delegate(), manager);
}

TEST_F(MessageManagerTest, PayloadSizeIsCheckedFirstInEveryMode) {
  link().admit(peer, false);
  const Bytes tooLarge(MessageManager::kMaximumDataLength + 1, 0x01);
  for (const TransmissionMode& mode :
       {TransmissionMode::p2p(peer), TransmissionMode::mesh(peer), TransmissionMode::broadcast(peer)}) {
    SCOPED_TRACE(static_cast<int>(mode.kind()));
    EXPECT_EQ(kindOf([&] { manager->send(tooLarge, mode); }), VeltranaError::Kind::dataLengthExceeded);
    EXPECT_EQ(kindOf([&] { manager->send({}, mode); }), VeltranaError::Kind::dataValueIsEmpty);
  }
  EXPECT_THAT(repository->idSendMessages(), IsEmpty());
}

TEST_F(MessageManagerTest, APayloadNoLinkCanFrameIsRefusedAndNothingIsStored) {
  // 255 chunks of 512 bytes; a broadcast's link payload is the data sealed (28 bytes more).
  static_assert(kLargestFramablePayloadLength == 130'560);
  constexpr std::size_t kSealing = 28;
  link().admit(peer, false);
  struct Case {
    const char* what;
    TransmissionMode mode;
    std::size_t largest;  // the largest data whose link payload can be framed
  };
  const Case cases[] = {
      {"direct", TransmissionMode::p2p(peer), kLargestFramablePayloadLength},
      {"mesh", TransmissionMode::mesh(Uuid::random(env.random())), kLargestFramablePayloadLength},
      {"broadcast", TransmissionMode::broadcast(peer), kLargestFramablePayloadLength - kSealing},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t listed = mesh->propagationList().size();
    EXPECT_EQ(kindOf([&] { manager->send(Bytes(c.largest + 1, 0x01), c.mode); }),
              VeltranaError::Kind::dataLengthExceeded);
    EXPECT_EQ(mesh->propagationList().size(), listed);
    EXPECT_EQ(repository->idSendMessages().size(), accepted);
    EXPECT_NO_THROW(manager->send(Bytes(c.largest, 0x01), c.mode));
    EXPECT_EQ(repository->idSendMessages().size(), ++accepted);
  }
  EXPECT_EQ(mesh->propagationList().size(), 2u);  // the accepted mesh message and broadcast
}

TEST_F(MessageManagerTest, ADirectMessageGoesToTheFirstOperatorWithSealedMetadata) {
  link().admit(peer, false);
  const Uuid id = manager->send(data, TransmissionMode::p2p(peer));
  ASSERT_EQ(link().transactions.size(), 1u);
  const auto& transaction = link().transactions[0];
  EXPECT_EQ(transaction.to, peer);
  EXPECT_EQ(transaction.transactionID, id);
  EXPECT_EQ(transaction.payload, data);  // no session: the bytes as they are
  const VLMessageMetadata sent = open(transaction.metadata);
  EXPECT_EQ(sent.metadataType, VLMetadataType::direct);
  EXPECT_EQ(sent.messageID, id);
  EXPECT_EQ(sent.senderID, me);
  EXPECT_EQ(sent.receiverID, peer);
  EXPECT_THAT(sent.tracking, IsEmpty());
  EXPECT_FALSE(sent.hops || sent.propagation || sent.timestamp || sent.sharingTime);
  EXPECT_EQ(count(AnalyticsEvent::directMessageSent), 1);
  EXPECT_THAT(repository->idSendMessages(), ElementsAre(id));
}

TEST_F(MessageManagerTest, WithASessionTheDirectPayloadIsTheSignalEnvelope) {
  sessionWithPeer();
  link().admit(peer, false);
  manager->send(data, TransmissionMode::p2p(peer));
  const Bytes& envelope = *link().transactions.at(0).payload;
  EXPECT_NE(envelope, data);
  EXPECT_EQ(peerOpens(envelope), data);
}

TEST_F(MessageManagerTest, ADirectMessageToAUserWhoIsNotConnectedGoesAsMesh) {
  const Uuid id = manager->send(data, TransmissionMode::p2p(peer));
  EXPECT_THAT(link().transactions, IsEmpty());
  const auto list = mesh->propagationList();
  ASSERT_EQ(list.size(), 1u);
  const VLMessageMetadata& stored = list[0].metadata;
  EXPECT_EQ(stored.messageID, id);
  EXPECT_EQ(stored.metadataType, VLMetadataType::mesh);
  EXPECT_EQ(stored.receiverID, peer);
  EXPECT_EQ(list[0].payload, data);
  EXPECT_EQ(count(AnalyticsEvent::meshMessageSent), 1);
  EXPECT_EQ(count(AnalyticsEvent::directMessageSent), 0);
  EXPECT_THAT(repository->idSendMessages(), ElementsAre(id));
}

TEST_F(MessageManagerTest, OnlyTheFirstOperatorSends) {
  FakeOperatorType second;
  makeManager({types.factory(), second.factory()});
  second.latest().admit(peer, false);
  manager->send(data, TransmissionMode::p2p(peer));
  EXPECT_THAT(second.latest().transactions, IsEmpty());
  EXPECT_EQ(count(AnalyticsEvent::meshMessageSent), 1);  // went as mesh
}

TEST_F(MessageManagerTest, AMeshMessageIsStoredAndHandedToTheNeighbours) {
  sessionWithPeer();
  const Uuid neighbour = Uuid::random(env.random());
  link().admit(neighbour, false);
  const Uuid id = manager->send(data, TransmissionMode::mesh(peer));
  ASSERT_EQ(link().transactions.size(), 1u);
  const auto transaction = link().transactions[0];
  EXPECT_EQ(transaction.to, neighbour);
  const VLMessageMetadata sent = open(transaction.metadata);
  EXPECT_EQ(sent.messageID, id);
  EXPECT_EQ(sent.metadataType, VLMetadataType::mesh);
  EXPECT_THAT(sent.tracking, ElementsAre(me, neighbour));
  EXPECT_EQ(peerOpens(*transaction.payload), data);
  EXPECT_EQ(count(AnalyticsEvent::meshMessageSent), 1);
  // The neighbour's send has a transaction id of its own; its end is the message's.
  EXPECT_NE(transaction.transactionID, id);
  link().complete(transaction.transactionID);
  EXPECT_THAT(recorder->sent, ElementsAre(id));
}

TEST_F(MessageManagerTest, ABroadcastIsSealedAndIgnoresTheIdItCarries) {
  const Uuid neighbour = Uuid::random(env.random());
  link().admit(neighbour, false);
  for (const Uuid& carried : {peer, me, Uuid()}) {
    const Uuid id = manager->send(data, TransmissionMode::broadcast(carried));
    const auto transaction = link().transactions.back();
    link().complete(transaction.transactionID);
    world.runtime().runUntilIdle();
    const VLMessageMetadata sent = open(transaction.metadata);
    EXPECT_EQ(sent.messageID, id);
    EXPECT_EQ(sent.metadataType, VLMetadataType::broadcast);
    EXPECT_EQ(sent.senderID, me);
    EXPECT_FALSE(sent.receiverID);
    EXPECT_EQ(AESCipher::decrypt(*transaction.payload, sharedKey), data);
  }
  EXPECT_EQ(count(AnalyticsEvent::broadcastMessageSent), 3);
}

TEST_F(MessageManagerTest, TheLinksRefusalReachesTheAppForADirectMessageAndTheMeshManagerOtherwise) {
  struct LinkRefusal : std::exception {};
  const Uuid other = Uuid::random(env.random());
  link().admit(peer, false);
  link().admit(other, false);
  link().refuseSends = std::make_exception_ptr(LinkRefusal());
  EXPECT_THROW(manager->send(data, TransmissionMode::p2p(peer)), LinkRefusal);
  EXPECT_THAT(repository->idSendMessages(), IsEmpty());

  // A mesh send: each neighbour's failure is the chain's, which goes on at once.
  const Uuid id = manager->send(data, TransmissionMode::mesh(Uuid::random(env.random())));
  world.runtime().runUntilIdle();
  EXPECT_EQ(mesh->outstandingSends(), 0);
  EXPECT_THAT(mesh->propagationList().at(0).metadata.tracking, ElementsAre(me));
  EXPECT_THAT(repository->idSendMessages(), ElementsAre(id));
}

TEST_F(MessageManagerTest, AMeshSendTheNeighboursConnectionCanNeverCarryCostsNoRelayBudget) {
  // How the link refuses the send to the only neighbour, and what the relay
  // budget (200) is after ten other transactions have ended on the link: a
  // refusal that may pass later costs one unit for the refusal and one for
  // each offer again.
  struct Case {
    const char* name;
    VeltranaError::Kind refusal;
    std::int64_t budget;
  };
  for (const Case& c :
       {Case{"too much data for its connection", VeltranaError::Kind::dataLengthExceeded, 200},
        Case{"its queue full (control)", VeltranaError::Kind::internalError, 189}}) {
    SCOPED_TRACE(c.name);
    makeManager({types.factory()});
    link().admit(peer, false);
    link().refuseSends = std::make_exception_ptr(VeltranaError(c.refusal));
    manager->send(data, TransmissionMode::mesh(Uuid::random(env.random())));
    for (int i = 0; i < 10; ++i) {
      link().complete(Uuid::random(env.random()));
      world.runtime().runUntilIdle();
    }
    EXPECT_EQ(mesh->propagationList().back().metadata.propagation, c.budget);
  }
}

TEST_F(MessageManagerTest, TheMeshManagerAsksTheFirstOperatorWhetherItsLinkHoldsATransaction) {
  makeManager({types.factory(), types.factory()});
  const Uuid held = Uuid::random(env.random()), heldByTheOther = Uuid::random(env.random());
  const auto& operators = types.made();
  operators[operators.size() - 2]->held = {held};
  operators.back()->held = {heldByTheOther};
  EXPECT_TRUE(manager->isSendUnderway(held));
  EXPECT_FALSE(manager->isSendUnderway(heldByTheOther));  // only the first operator sends
  // A stopped service holds nothing.
  manager->removeAllMessageOperators();
  EXPECT_FALSE(manager->isSendUnderway(held));
}

TEST_F(MessageManagerTest, ARefusedSendChangesNoStoredStateTheSessionIncluded) {
  // Every refusal comes before the bytes are encrypted: a refused send to a
  // user with a session moves the session on no more than a refused send to
  // anybody else, so the keychain (which holds the session) stays as it was.
  struct Case {
    const char* name;
    TransmissionMode mode;
    VeltranaError::Kind refusal;
    std::function<void()> arrange;
  };
  const Uuid neighbour = Uuid::random(env.random());
  const Case cases[] = {
      {"direct, the link's queue for the receiver is full", TransmissionMode::p2p(peer),
       VeltranaError::Kind::internalError,
       [&] {
         link().refuseSends = std::make_exception_ptr(VeltranaError(VeltranaError::Kind::internalError));
       }},
      {"direct, too large for the receiver's connection", TransmissionMode::p2p(peer),
       VeltranaError::Kind::dataLengthExceeded,
       [&] {
         link().refuseSends = std::make_exception_ptr(VeltranaError(VeltranaError::Kind::dataLengthExceeded));
       }},
      {"mesh, the list full of messages on their way", TransmissionMode::mesh(peer),
       VeltranaError::Kind::internalError,
       [&] {
         // Messages to another user the neighbour never takes: all on their way.
         link().admit(neighbour, false);
         for (std::size_t i = 0; i <= MeshManager::kPropagationListLimit; ++i)
           manager->send(data, TransmissionMode::mesh(Uuid::random(env.random())));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeManager({types.factory()});
    cypher->signalManager()->keyHelper()->deleteSession(peer.toString());
    sessionWithPeer();
    link().admit(peer, false);
    c.arrange();
    const std::size_t recorded = repository->idSendMessages().size();
    const auto listed = mesh->propagationList();
    const auto stored = keychainItems();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kindOf([&] { manager->send(data, c.mode); }), c.refusal);
    EXPECT_EQ(keychainItems(), stored);
    EXPECT_EQ(mesh->propagationList(), listed);
    EXPECT_EQ(repository->idSendMessages().size(), recorded);
  }
}

TEST_F(MessageManagerTest, TheEnvelopeOverheadBoundsWhatSignalEncryptionAdds) {
  sessionWithPeer();
  const auto& helper = cypher->signalManager()->keyHelper();
  for (std::size_t size : {1u, 15u, 16u, 17u, 1000u, 130'000u}) {
    SCOPED_TRACE(size);
    auto envelope =
        helper->encrypt(Bytes(size, 0x42), peer.toString());  // a pre-key message, the larger kind
    ASSERT_TRUE(envelope);
    EXPECT_LE(envelope->size(), size + MessageManager::kSignalEnvelopeOverhead);
  }
}

// MARK: Sent reports

TEST_F(MessageManagerTest, TheAppHearsOnceOfTheFirstTransactionOfItsMessage) {
  const Uuid a = Uuid::random(env.random()), b = Uuid::random(env.random());
  link().admit(a, false);
  link().admit(b, false);
  const Uuid id = manager->send(data, TransmissionMode::broadcast(me));
  link().complete(link().transactions.at(0).transactionID);
  world.runtime().runUntilIdle();  // the chain goes on to the second neighbour
  ASSERT_EQ(link().transactions.size(), 2u);
  link().complete(link().transactions.at(1).transactionID);
  world.runtime().runUntilIdle();
  EXPECT_THAT(recorder->sent, ElementsAre(id));
  EXPECT_THAT(repository->idSendMessages(), IsEmpty());

  // A handshake transaction (its id is a user id): the mesh manager hears of
  // it, the app does not.
  link().complete(a);
  EXPECT_THAT(recorder->sent, ElementsAre(id));
}

TEST_F(MessageManagerTest, ATransactionEndingInsideTheSendIsStillReportedOnce) {
  link().admit(peer, false);
  link().onQueued = [&](const FakeMessageOperator::Transaction& t) { link().complete(t.transactionID); };
  for (const TransmissionMode& mode :
       {TransmissionMode::p2p(peer), TransmissionMode::mesh(Uuid::random(env.random())),
        TransmissionMode::broadcast(me)}) {
    recorder->sent.clear();
    const Uuid id = manager->send(data, mode);
    world.runtime().runUntilIdle();
    EXPECT_THAT(recorder->sent, ElementsAre(id)) << static_cast<int>(mode.kind());
  }
  EXPECT_THAT(repository->idSendMessages(), IsEmpty());
}

// MARK: Receiving

TEST_F(MessageManagerTest, ReceivedMessagesAreDeliveredRelayedOrDroppedByTheirType) {
  const Uuid stranger = Uuid::random(env.random());
  const Uuid neighbour = Uuid::random(env.random());
  struct Expect {
    std::optional<TransmissionMode::Kind> delivered;
    bool relayed;
    AnalyticsEvent counted;
    std::int64_t count;
  };
  struct Case {
    const char* name;
    std::function<std::pair<Bytes, std::optional<Bytes>>()> packet;
    Expect expect;
  };
  const auto direct = [&](std::optional<Uuid> sender, std::optional<Uuid> receiver, bool payload = true) {
    return [=, this] {
      return std::pair{seal(metadata(VLMetadataType::direct, sender, receiver)),
                       payload ? std::optional<Bytes>(data) : std::nullopt};
    };
  };
  const std::vector<Case> cases = {
      {"direct for me",
       direct(peer, me),
       {TransmissionMode::Kind::p2p, false, AnalyticsEvent::directMessageReceived, 1}},
      {"direct from a user other than the link's",
       direct(stranger, me),
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"direct for another user",
       direct(peer, stranger),
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"direct without payload",
       direct(peer, me, false),
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"direct without sender",
       direct(std::nullopt, me),
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"mesh for me",
       [&] {
         return std::pair{seal(metadata(VLMetadataType::mesh, stranger, me)), std::optional<Bytes>(data)};
       },
       {TransmissionMode::Kind::mesh, false, AnalyticsEvent::meshMessageReceived, 1}},
      {"mesh for another user",
       [&] {
         return std::pair{seal(metadata(VLMetadataType::mesh, stranger, peer)), std::optional<Bytes>(data)};
       },
       {{}, true, AnalyticsEvent::meshMessageReceived, 1}},
      {"mesh without receiver",
       [&] {
         return std::pair{seal(metadata(VLMetadataType::mesh, stranger, std::nullopt)),
                          std::optional<Bytes>(data)};
       },
       {{}, false, AnalyticsEvent::meshMessageReceived, 0}},
      {"broadcast",
       [&] {
         return std::pair{seal(metadata(VLMetadataType::broadcast, stranger, std::nullopt)),
                          std::optional<Bytes>(seal(data))};
       },
       {TransmissionMode::Kind::broadcast, true, AnalyticsEvent::broadcastMessageReceived, 1}},
      {"broadcast whose payload does not open",
       [&] {
         return std::pair{seal(metadata(VLMetadataType::broadcast, stranger, std::nullopt)),
                          std::optional<Bytes>(data)};
       },
       {{}, false, AnalyticsEvent::broadcastMessageReceived, 0}},
      {"handshake",
       [&] {
         return std::pair{seal(metadata(VLMetadataType::handshake, peer, me)), std::optional<Bytes>(data)};
       },
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"metadata not sealed",
       [&] {
         return std::pair{metadata(VLMetadataType::direct, peer, me).encodedData(),
                          std::optional<Bytes>(data)};
       },
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"sealed metadata that is not JSON",
       [&] {
         return std::pair{seal(toBytes("{\"metadataType\":1")), std::optional<Bytes>(data)};
       },
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
      {"too short to be sealed",
       [&] {
         return std::pair{Bytes{1, 2, 3}, std::optional<Bytes>(data)};
       },
       {{}, false, AnalyticsEvent::directMessageReceived, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    analytics::Analytics::shared(env)->cleanRecords();
    recorder->deliveries.clear();
    makeManager({types.factory()});
    link().admit(peer, false);
    link().admit(neighbour, false);
    auto [sealedMetadata, payload] = c.packet();
    link().deliver(sealedMetadata, payload, peer);
    world.runtime().runUntilIdle();

    if (c.expect.delivered) {
      ASSERT_EQ(recorder->deliveries.size(), 1u);
      EXPECT_EQ(recorder->deliveries[0].kind, *c.expect.delivered);
      EXPECT_EQ(recorder->deliveries[0].data, data);
      EXPECT_EQ(recorder->deliveries[0].sender,
                c.expect.delivered == TransmissionMode::Kind::p2p ? peer : stranger);
    } else {
      EXPECT_THAT(recorder->deliveries, IsEmpty());
    }
    EXPECT_EQ(mesh->propagationList().size(), c.expect.relayed ? 1u : 0u);
    EXPECT_EQ(link().transactions.size(), c.expect.relayed ? 1u : 0u);  // relayed to the neighbour
    if (c.expect.relayed) {
      EXPECT_EQ(link().transactions[0].to, neighbour);
      EXPECT_EQ(link().transactions[0].payload, payload);  // as received (a broadcast still sealed)
    }
    EXPECT_EQ(count(c.expect.counted), c.expect.count);
  }
}

TEST_F(MessageManagerTest, AMessageIsDeliveredOnceButCountedEachTime) {
  link().admit(peer, false);
  const Bytes packet = seal(metadata(VLMetadataType::direct, peer, me));
  link().deliver(packet, data, peer);
  link().deliver(packet, data, peer);
  EXPECT_EQ(recorder->deliveries.size(), 1u);
  EXPECT_EQ(count(AnalyticsEvent::directMessageReceived), 2);
  EXPECT_EQ(repository->idReceivedMessages().size(), 1u);
}

// While this device holds a session with the sender, only what opens under
// it reaches the app: another device's bytes never arrive as the sender's.
// Without a session, a payload that does not decrypt arrives as it came.
TEST_F(MessageManagerTest, AReceivedPayloadIsDeliveredOnlyWhenItOpensUnderTheSessionWithTheSender) {
  enum class Payload { envelope, plain, tampered };
  struct Case {
    const char* name;
    bool session;
    VLMetadataType type;
    Payload payload;
    bool delivered;
  };
  const Case cases[] = {
      {"session, direct envelope", true, VLMetadataType::direct, Payload::envelope, true},
      {"session, mesh envelope", true, VLMetadataType::mesh, Payload::envelope, true},
      {"session, direct plain bytes", true, VLMetadataType::direct, Payload::plain, false},
      {"session, mesh plain bytes", true, VLMetadataType::mesh, Payload::plain, false},
      {"session, direct envelope with one bit changed", true, VLMetadataType::direct, Payload::tampered,
       false},
      {"no session, direct plain bytes", false, VLMetadataType::direct, Payload::plain, true},
      {"no session, mesh plain bytes", false, VLMetadataType::mesh, Payload::plain, true},
  };
  const Bytes plain = toBytes("plain bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No session on either side from an earlier case.
    cypher->signalManager()->keyHelper()->deleteSession(peer.toString());
    peerCypher->signalManager()->keyHelper()->deleteSession(me.toString());
    recorder->deliveries.clear();
    analytics::Analytics::shared(env)->cleanRecords();
    makeManager({types.factory()});
    link().admit(peer, false);
    Bytes payload = plain;
    if (c.session) {
      sessionBothWays();
      auto& peerHelper = *peerCypher->signalManager()->keyHelper();
      ASSERT_TRUE(cypher->signalManager()->hasSession(peer));
      if (c.payload != Payload::plain) payload = *peerHelper.encrypt(data, me.toString());
    }
    if (c.payload == Payload::tampered) payload[payload.size() / 2] ^= 1;
    const VLMessageMetadata m = metadata(c.type, peer, me);
    link().deliver(seal(m), payload, peer);
    world.runtime().runUntilIdle();
    if (c.delivered) {
      ASSERT_EQ(recorder->deliveries.size(), 1u);
      EXPECT_EQ(recorder->deliveries[0].data, c.payload == Payload::envelope ? data : plain);
    } else {
      EXPECT_THAT(recorder->deliveries, IsEmpty());
    }
    // A dropped message leaves its id free, so the sender's genuine copy is still delivered.
    EXPECT_EQ(std::ranges::count(repository->idReceivedMessages(), m.messageID), c.delivered ? 1 : 0);
  }
}

// A payload is never what sets up a session or keeps a sender's identity:
// a pre-key message, from the link's user or in another user's name, from a
// device that holds a bundle of this one, leaves the Signal store as it was.
TEST_F(MessageManagerTest, APreKeyPayloadNeverSetsUpASessionOrKeepsAnIdentity) {
  platform::Environment& rogueEnv = world.addDevice("rogue");
  const Uuid stranger = Uuid::random(env.random());
  struct Case {
    const char* name;
    VLMetadataType type;
    bool peerSession;  // this device and the peer share a session before
    bool fromPeer;     // the peer's own pre-key message, else a rogue device's in the peer's name
  };
  const Case cases[] = {
      {"direct from the link's user, no session", VLMetadataType::direct, false, true},
      {"mesh in the peer's name, no session", VLMetadataType::mesh, false, false},
      {"direct from the link's user, a new session over the one held", VLMetadataType::direct, true, true},
      {"mesh in the peer's name, a session held with the peer", VLMetadataType::mesh, true, false},
  };
  auto& keyHelper = *cypher->signalManager()->keyHelper();
  const auto& repo = *keyHelper.store()->signalKeychainRepository();
  const auto stored = [&](const KeychainWrapper& wrapper) {
    return repo.keychainAccess().loadData(peer.toString(), wrapper);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyHelper.deleteSession(peer.toString());
    peerCypher->signalManager()->keyHelper()->deleteSession(me.toString());
    recorder->deliveries.clear();
    makeManager({types.factory()});
    link().admit(peer, false);
    if (c.peerSession) sessionBothWays();
    // A pre-key message made from a bundle of this device (one went out, under
    // the shared key only, with a key exchange this device started).
    auto sender = c.fromPeer ? peerCypher : CypherManager::make(rogueEnv, stranger, sharedKey, options);
    ASSERT_TRUE(sender->establishSession(cypher->signalManager()->generatePreKeyBundles(1)->at(0), me));
    const Bytes envelope = *sender->signalManager()->keyHelper()->encrypt(data, me.toString());
    ASSERT_EQ(envelope.front(), 3);
    const auto session = stored(repo.sessionsKeychainWrapper());
    const auto identity = stored(repo.genericKeychainWrapper());

    link().deliver(seal(metadata(c.type, peer, me)), envelope, peer);
    world.runtime().runUntilIdle();

    EXPECT_EQ(stored(repo.sessionsKeychainWrapper()), session);
    EXPECT_EQ(stored(repo.genericKeychainWrapper()), identity);
    EXPECT_EQ(cypher->signalManager()->hasSession(peer), c.peerSession);
    if (c.peerSession) {
      EXPECT_THAT(recorder->deliveries, IsEmpty());  // does not open under the session held
    } else {
      // Without a session a payload arrives as it came, never as its plaintext.
      ASSERT_EQ(recorder->deliveries.size(), 1u);
      EXPECT_EQ(recorder->deliveries[0].data, envelope);
    }
  }
}

TEST_F(MessageManagerTest, AReachMakesTheMeshManagerForgetTheMessage) {
  const Uuid id = manager->send(data, TransmissionMode::mesh(peer));
  link().admit(peer, false);
  VLMessageMetadata reach = metadata(VLMetadataType::reach, std::nullopt, std::nullopt);
  reach.messageID = id;
  link().deliver(seal(reach), std::nullopt, peer);
  EXPECT_THAT(mesh->propagationList(), IsEmpty());
  EXPECT_THAT(recorder->deliveries, IsEmpty());
  EXPECT_EQ(count(AnalyticsEvent::meshMessageReceived), 0);
}

TEST_F(MessageManagerTest, RelaysNamingThisDeviceAsTheirSenderNeverKeepItsAppFromSending) {
  // An admitted neighbour hands over 51 mesh messages for an absent user
  // and then takes none of them back (its queue in the link stays full), so
  // each waits to be offered to it again. Whose name they carry as sender
  // changes nothing: the app may still send.
  struct Case {
    const char* name;
    bool namingMe;
  };
  for (const Case& c : {Case{"naming this device", true}, Case{"naming another user (control)", false}}) {
    SCOPED_TRACE(c.name);
    makeManager({types.factory()});
    link().admit(peer, false);
    link().refuseSends = std::make_exception_ptr(VeltranaError(VeltranaError::Kind::internalError));
    for (std::size_t i = 0; i < MeshManager::kPropagationListLimit + 1; ++i) {
      const auto relay = metadata(VLMetadataType::mesh, c.namingMe ? me : peer, Uuid::random(env.random()));
      link().deliver(seal(relay), data, peer);
    }
    world.runtime().runUntilIdle();
    ASSERT_EQ(mesh->propagationList().size(), MeshManager::kPropagationListLimit + 1);
    EXPECT_NO_THROW(manager->send(data, TransmissionMode::mesh(Uuid::random(env.random()))));
    EXPECT_NO_THROW(manager->send(data, TransmissionMode::broadcast(me)));
  }
}

TEST_F(MessageManagerTest, ARelayDatedInTheFutureIsNotOfferedPastItsLifetime) {
  // standard: a lifetime of a day. The relay's timestamp and sharing time
  // are the largest there are.
  VLMessageMetadata relay = metadata(VLMetadataType::mesh, peer, Uuid::random(env.random()));
  relay.timestamp = relay.sharingTime = std::numeric_limits<std::uint64_t>::max();
  link().admit(peer, false);
  link().deliver(seal(relay), data, peer);
  ASSERT_EQ(mesh->propagationList().size(), 1u);
  world.runtime().advance(platform::seconds(86'401));
  const Uuid newcomer = Uuid::random(env.random());
  link().admit(newcomer);
  world.runtime().advance(platform::seconds(5));
  EXPECT_THAT(mesh->propagationList(), IsEmpty());
  for (const auto& transaction : link().transactions) EXPECT_NE(transaction.to, newcomer);
}

// MARK: Peers and reports

TEST_F(MessageManagerTest, ConnectedPeersListsEachUserOnce) {
  FakeOperatorType second;
  makeManager({types.factory(), second.factory()});
  EXPECT_THAT(manager->connectedPeers(), IsEmpty());
  const Uuid other = Uuid::random(env.random());
  link().admit(peer, false);
  second.latest().admit(peer, false);
  second.latest().admit(other, false);
  EXPECT_THAT(manager->connectedPeers(), UnorderedElementsAre(peer, other));
}

TEST_F(MessageManagerTest, ASecureConnectionIsAskedOfTheFirstOperatorThatHasTheUser) {
  FakeOperatorType second;
  makeManager({types.factory(), second.factory()});
  second.latest().admit(peer, false);
  manager->establishSecureConnection(peer);
  EXPECT_THAT(link().secureConnectionRequests, IsEmpty());
  EXPECT_THAT(second.latest().secureConnectionRequests, ElementsAre(peer));

  const Uuid stranger = Uuid::random(env.random());
  manager->establishSecureConnection(stranger);
  EXPECT_THAT(recorder->events, ElementsAre("didFailToEstablishSecureConnection " + stranger.toString() +
                                            " The requested peer is not connected"));
}

TEST_F(MessageManagerTest, OperatorReportsGoUpAndAnAdmissionReoffersStoredMessages) {
  const Uuid id = manager->send(data, TransmissionMode::mesh(Uuid::random(env.random())));
  link().reportStarted();
  link().reportStartFailure(VeltranaError(VeltranaError::Kind::BLEPoweredOff));
  link().admit(peer);
  link().delegate()->messageOperatorDidEstablishSecureConnection(peer);
  link().delegate()->messageOperatorDidFailToEstablishSecureConnection(
      peer, VeltranaError(VeltranaError::Kind::cannotCreateSecureConnection));
  link().lose(peer);
  link().stopLink();
  EXPECT_THAT(recorder->events,
              ElementsAre("didStart", "didFailToStart The BLE antenna has been turned off",
                          "didConnect " + peer.toString(), "didEstablishSecureConnection " + peer.toString(),
                          "didFailToEstablishSecureConnection " + peer.toString() +
                              " Is not possible to create a secure connection",
                          "didDisconnect " + peer.toString(), "didStop"));

  // The admission also re-offered the stored message, half a second later.
  link().admit(peer, false);
  world.runtime().advance(seconds(0.5));
  ASSERT_EQ(link().transactions.size(), 1u);
  EXPECT_EQ(open(link().transactions[0].metadata).messageID, id);
}

TEST_F(MessageManagerTest, DestructionLogsItsDescription) {
  platform::CapturingLogHandler logs;
  env.logger().setHandler(logs.handler());
  env.logger().setLevel(platform::LogLevel::trace);
  manager.reset();
  ASSERT_THAT(logs.messages(), ::testing::Contains("Deinit VeltranaSDK.MessageManager"));
  for (const auto& record : logs.records()) {
    if (record.message == "Deinit VeltranaSDK.MessageManager") {
      EXPECT_EQ(record.file, "VeltranaSDK/MessageManager");
      EXPECT_EQ(record.function, "deinit");
    }
  }
}

}  // namespace
}  // namespace veltrana
