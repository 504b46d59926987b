#include "link/handshake/BLEHandshakeManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/VLMessageMetadata.h"
#include "crypto/CypherManager.h"
#include "crypto/VLSignalProtocolStore.h"
#include "link/handshake/HandshakeTestKit.h"
#include "platform/crypto/Hash.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Type = BLEHandshakeMessageType;

// A handshake of each kind that the central starts and the other side never
// hears of, and what the central does when it ends early.
struct UnansweredHandshake {
  const char* name;
  bool secure;
  std::vector<std::string> events;

  void start(HandshakeWorld& w) const {
    if (secure) w.admit();
    w.a.delivers = false;
    if (secure) {
      w.a.manager->startSecureConnection(w.a.peer);
    } else {
      w.a.manager->startHandshake(w.a.peer);
    }
  }
};
const UnansweredHandshake kUnansweredHandshakes[] = {
    {"admitting: the peer is disconnected", false, {"send aes start", "disconnect"}},
    // Its keyExchange, still held on the link, is taken back.
    {"secure connection: the failure is reported",
     true,
     {"send aes keyExchange", "take back aes keyExchange", "failed cannotCreateSecureConnection"}},
};

class BLEHandshakeManagerTest : public ::testing::Test {
 protected:
  HandshakeWorld w;
  HandshakeSide& a = w.a;
  HandshakeSide& b = w.b;
};

// MARK: The admitting handshake

TEST_F(BLEHandshakeManagerTest, CentralAdmitsAPeerThatHoldsNoIdentityOfIt) {
  a.manager->startHandshake(a.peer);
  EXPECT_EQ(a.manager->handshakes().size(), 1u);
  w.run();
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes start", "send aes success", "admitted"));
  EXPECT_THAT(b.takeEvents(),
              ElementsAre("send aes startResponse", "send aes successAcknowledge", "admitted"));
  EXPECT_TRUE(a.peer->hasFinishedHandshake() && b.peer->hasFinishedHandshake());
  EXPECT_FALSE(a.peer->isConnectedSecurely() || b.peer->isConnectedSecurely());
  EXPECT_EQ(b.peer->userID(), a.userId);  // learnt from the "id" of start
  EXPECT_EQ(b.peer->deviceType(), DeviceType::iOS);
  EXPECT_THAT(a.manager->handshakes(), IsEmpty());
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
  // Every message of the handshake goes under the user id of the other side.
  EXPECT_THAT(a.transactionIDs, ElementsAre(b.userId, b.userId));
  EXPECT_THAT(b.transactionIDs, ElementsAre(a.userId, a.userId));
}

TEST_F(BLEHandshakeManagerTest, APeerThatIsTheCentralIsNotStartedWith) {
  b.manager->startHandshake(b.peer);
  w.run();
  EXPECT_THAT(b.takeEvents(), IsEmpty());
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
}

TEST_F(BLEHandshakeManagerTest, AStartBeyondTheConnectionLimitIsRejectedAndThePeerDisconnected) {
  b.acceptsConnections = false;
  a.manager->startHandshake(a.peer);
  w.run();
  EXPECT_THAT(b.takeEvents(), ElementsAre("send aes reject", "disconnect"));  // the reject goes out first
  EXPECT_NE(b.transactionIDs.at(0), a.userId);  // a refused reject drops no handshake
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes start", "admission rejected", "disconnect"));
  EXPECT_THAT(a.manager->handshakes(), IsEmpty());
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
  EXPECT_FALSE(b.peer->hasFinishedHandshake());
}

TEST_F(BLEHandshakeManagerTest, AnAdmittedPeerIsAdmittedAgainByANewStart) {
  w.admit();
  // The central linked anew (a new peer object there); the peripheral still
  // holds its admitted peer.
  const auto admitted = b.peer;
  w.relink();
  b.peer = admitted;
  a.delivers = false;  // hold the start to look at the peripheral's flag
  a.manager->startHandshake(a.peer);
  a.delivers = true;
  ASSERT_EQ(a.held.size(), 1u);
  EXPECT_TRUE(b.manager->handleReceivedData(a.held.at(0), b.peer));
  EXPECT_FALSE(b.peer->hasFinishedHandshake());  // cleared by the start
  w.run();
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes start", "send aes success", "admitted"));
  EXPECT_THAT(b.takeEvents(),
              ElementsAre("send aes startResponse", "send aes successAcknowledge", "admitted"));
  EXPECT_TRUE(a.peer->hasFinishedHandshake() && b.peer->hasFinishedHandshake());
}

TEST_F(BLEHandshakeManagerTest, AStartWithAnUnreadableIdDisconnectsWithoutAMessage) {
  b.manager->handleReceivedData(
      b.sealed(BLEHandshakeMessage::make(a.env, Type::start, "not an advertising string")), b.peer);
  EXPECT_THAT(b.takeEvents(), ElementsAre("disconnect"));
  EXPECT_FALSE(b.peer->userID());
}

TEST(BLEHandshakeManagerReplyTest, AReplyThatFitsNoStepAbortsThePeer) {
  for (const auto& c : kUnansweredHandshakes) {
    SCOPED_TRACE(c.name);
    HandshakeWorld w;
    c.start(w);
    // successAcknowledge answers success, which the central has not sent yet.
    const auto wrong =
        BLEHandshakeMessage::make(w.b.env, Type::successAcknowledge, w.b.manager->advertisingString());
    EXPECT_TRUE(w.a.manager->handleReceivedData(w.a.sealed(wrong), w.a.peer));
    EXPECT_EQ(w.a.takeEvents(), c.events);
    EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());
  }
}

TEST_F(BLEHandshakeManagerTest, WhatIsNotAHandshakeMessageIsNotConsumed) {
  const auto reject = BLEHandshakeMessage::make(b.env, Type::reject, b.manager->advertisingString());
  // A reply while no handshake runs is consumed and ignored.
  EXPECT_TRUE(a.manager->handleReceivedData(a.sealed(reject), a.peer));
  EXPECT_THAT(a.takeEvents(), IsEmpty());

  Bytes tampered = a.sealed(reject);
  tampered.back() ^= 1;
  VLMessageMetadata metadata;
  metadata.messageID = Uuid::random(a.env.random());
  const Bytes notHandshakeMessages[] = {
      Bytes{},
      reject.encodedData(),  // not sealed
      tampered,
      *a.cypherManager->aes()->encrypt(metadata.encodedData()),
      Bytes(40, 0x03),  // no Signal envelope either
  };
  for (const Bytes& bytes : notHandshakeMessages) {
    EXPECT_FALSE(a.manager->handleReceivedData(bytes, a.peer)) << bytes.size();  // a's peer has a user id
    EXPECT_FALSE(b.manager->handleReceivedData(bytes, b.peer)) << bytes.size();  // b's peer not yet
  }
  EXPECT_THAT(a.takeEvents(), IsEmpty());
  EXPECT_THAT(b.takeEvents(), IsEmpty());
}

// MARK: Safety numbers in the admitting handshake

// Both sides first hold each other's identity from a secure connection; then
// a side may forget it, and a new link runs the admitting handshake.
TEST_F(BLEHandshakeManagerTest, TheAdmissionIsSecureOnlyWhenBothSidesAgreeOnTheSafetyNumber) {
  struct Case {
    const char* name;
    bool centralKeeps;
    bool peripheralKeeps;
    std::vector<std::string> central;
    std::vector<std::string> peripheral;
  };
  const Case cases[] = {
      // Both halves agree: success and its acknowledgement go under the
      // session, which each side's peer thereby proves it holds.
      {"both hold it",
       true,
       true,
       {"send aes start+half", "send signal", "admitted", "secure"},
       {"send aes startResponse+half", "send signal", "admitted", "secure"}},
      {"only the central holds it",
       true,
       false,
       {"send aes start+half", "send aes success", "admitted"},
       {"send aes startResponse", "send aes successAcknowledge", "admitted"}},
      {"only the peripheral holds it",
       false,
       true,
       {"send aes start", "send aes success", "admitted"},
       {"send aes startResponse", "send aes successAcknowledge", "admitted"}},
      {"neither holds it",
       false,
       false,
       {"send aes start", "send aes success", "admitted"},
       {"send aes startResponse", "send aes successAcknowledge", "admitted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeWorld world;
    world.admit();
    world.secure(world.a);
    ASSERT_TRUE(world.a.peer->isConnectedSecurely() && world.b.peer->isConnectedSecurely());
    world.a.takeEvents();
    world.b.takeEvents();
    if (!c.centralKeeps)
      world.a.cypherManager->signalManager()->keyHelper()->deleteSession(world.b.userId.toString());
    if (!c.peripheralKeeps)
      world.b.cypherManager->signalManager()->keyHelper()->deleteSession(world.a.userId.toString());

    world.relink();
    world.a.manager->startHandshake(world.a.peer);
    world.run();
    EXPECT_EQ(world.a.takeEvents(), c.central);
    EXPECT_EQ(world.b.takeEvents(), c.peripheral);
    const bool agreed = c.centralKeeps && c.peripheralKeeps;
    EXPECT_EQ(world.a.peer->isConnectedSecurely(), agreed);
    EXPECT_EQ(world.b.peer->isConnectedSecurely(), agreed);
    // A side whose check failed forgot the other's identity and session.
    EXPECT_EQ(world.a.holdsIdentityOfOther(), agreed);
    EXPECT_EQ(world.b.holdsIdentityOfOther(), agreed);
    EXPECT_EQ(world.a.hasSessionWithOther(), agreed);
  }
}

// A side that kept the other's identity but cannot seal under the session
// (its session record is unusable) still admits the peer, without the
// secure report on either side.
TEST_F(BLEHandshakeManagerTest, AnAdmissionWhoseSessionCannotSealCompletesWithoutTheSecureReport) {
  w.admit();
  w.secure(a);
  a.takeEvents();
  b.takeEvents();
  const auto& store = a.cypherManager->signalManager()->keyHelper()->store();
  store->storeSession(signal::SessionRecord::deserialize(store->signalContext(), Bytes{}),
                      signal::ProtocolAddress(b.userId.toString(), VLSignalKeyHelper::kDefaultDeviceID),
                      store->context());
  ASSERT_TRUE(a.holdsIdentityOfOther());
  w.relink();
  a.manager->startHandshake(a.peer);
  w.run();
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes start+half", "send aes success", "admitted"));
  EXPECT_THAT(b.takeEvents(),
              ElementsAre("send aes startResponse+half", "send aes successAcknowledge", "admitted"));
  EXPECT_FALSE(a.peer->isConnectedSecurely() || b.peer->isConnectedSecurely());
}

// MARK: The secure-connection handshake

TEST_F(BLEHandshakeManagerTest, EitherSideSetsUpASecureConnection) {
  for (const bool centralStarts : {true, false}) {
    SCOPED_TRACE(centralStarts ? "the central starts" : "the peripheral starts");
    HandshakeWorld world;
    world.admit();
    HandshakeSide& initiator = centralStarts ? world.a : world.b;
    HandshakeSide& responder = centralStarts ? world.b : world.a;
    world.secure(initiator);
    EXPECT_THAT(initiator.takeEvents(), ElementsAre("send aes keyExchange", "send signal", "secure"));
    EXPECT_THAT(responder.takeEvents(), ElementsAre("send signal", "send signal", "secure"));
    EXPECT_TRUE(initiator.peer->isConnectedSecurely() && responder.peer->isConnectedSecurely());
    EXPECT_TRUE(initiator.peer->hasFinishedHandshake() && responder.peer->hasFinishedHandshake());
    EXPECT_TRUE(initiator.hasSessionWithOther() && responder.hasSessionWithOther());
    EXPECT_THAT(initiator.manager->handshakes(), IsEmpty());
    EXPECT_THAT(responder.manager->handshakes(), IsEmpty());
    // The new session carries data both ways.
    auto& helper = *initiator.cypherManager->signalManager()->keyHelper();
    auto envelope = helper.encrypt(toBytes("hello"), responder.userId.toString());
    ASSERT_TRUE(envelope);
    EXPECT_EQ(responder.cypherManager->signalManager()->keyHelper()->decrypt(*envelope,
                                                                             initiator.userId.toString()),
              toBytes("hello"));
  }
}

TEST_F(BLEHandshakeManagerTest, ABundleTheResponderCannotUseIsAnsweredWithReject) {
  w.admit();
  a.delivers = false;
  a.manager->startSecureConnection(a.peer);
  ASSERT_EQ(a.held.size(), 1u);
  auto keyExchange = a.opened(a.held.at(0));
  ASSERT_TRUE(keyExchange && keyExchange->preKeyBundle);
  keyExchange->preKeyBundle = "not a bundle";
  EXPECT_TRUE(b.manager->handleReceivedData(b.sealed(*keyExchange), b.peer));
  w.run();
  EXPECT_THAT(b.takeEvents(), ElementsAre("send aes reject"));  // no disconnect: the peer stays admitted
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes keyExchange", "failed cannotCreateSecureConnection"));
  EXPECT_TRUE(a.peer->hasFinishedHandshake() && b.peer->hasFinishedHandshake());
  EXPECT_FALSE(a.peer->isConnectedSecurely() || b.peer->isConnectedSecurely());
  EXPECT_THAT(a.manager->handshakes(), IsEmpty());
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
}

TEST_F(BLEHandshakeManagerTest, AKeyExchangeWithoutBundleOrNamingAnotherUserIsRejected) {
  w.admit();
  const Uuid stranger = Uuid::random(a.env.random());
  const BLEHandshakeMessage messages[] = {
      BLEHandshakeMessage::make(a.env, Type::keyExchange, a.manager->advertisingString()),
      BLEHandshakeMessage::make(a.env, Type::keyExchange, "not an advertising string", std::nullopt, {},
                                "bundle"),
      BLEHandshakeMessage::make(a.env, Type::keyExchange, makeAdvertisingString(stranger), std::nullopt, {},
                                *a.cypherManager->signalManager()->generatePreKeyBundles(1)->data()),
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.debugDescription());
    EXPECT_TRUE(b.manager->handleReceivedData(b.sealed(message), b.peer));
    EXPECT_THAT(b.takeEvents(), ElementsAre("send aes reject"));
    EXPECT_EQ(b.peer->userID(), a.userId);  // the admitted user stays the peer's user
    EXPECT_FALSE(b.cypherManager->signalManager()->hasSession(stranger));
    EXPECT_THAT(b.manager->handshakes(), IsEmpty());
  }
}

TEST_F(BLEHandshakeManagerTest, ASecureConnectionNeedsAFinishedAdmission) {
  // Not admitted.
  a.manager->startSecureConnection(a.peer);
  EXPECT_THAT(a.takeEvents(), ElementsAre("failed inconsistentConnection"));
  // An admission runs: it is dropped as well.
  a.delivers = false;
  a.manager->startHandshake(a.peer);
  ASSERT_EQ(a.manager->handshakes().size(), 1u);
  a.manager->startSecureConnection(a.peer);
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes start", "failed inconsistentConnection"));
  EXPECT_THAT(a.manager->handshakes(), IsEmpty());
}

// A request made while a key exchange with the peer runs, in either role,
// sends nothing, ends nothing, and hears that exchange's one outcome.
TEST_F(BLEHandshakeManagerTest, ARequestWhileAKeyExchangeRunsIsAnsweredByIt) {
  for (const bool responderAsks : {false, true}) {
    SCOPED_TRACE(responderAsks ? "the responder asks" : "the initiator asks again");
    HandshakeWorld world;
    world.admit();
    world.a.delivers = false;
    world.a.manager->startSecureConnection(world.a.peer);
    ASSERT_EQ(world.a.held.size(), 1u);
    EXPECT_EQ(world.a.manager->keyExchangeRole(*world.a.peer), BLEKeyExchangeRole::initiator);
    world.a.delivers = true;
    world.b.delivers = false;
    world.b.manager->handleReceivedData(world.a.held.at(0), world.b.peer);
    EXPECT_EQ(world.b.manager->keyExchangeRole(*world.b.peer), BLEKeyExchangeRole::responder);
    HandshakeSide& asker = responderAsks ? world.b : world.a;
    asker.manager->startSecureConnection(asker.peer);
    EXPECT_EQ(asker.manager->handshakes().size(), 1u);
    world.b.delivers = true;
    world.a.manager->handleReceivedData(world.b.held.at(0), world.a.peer);
    world.run();
    for (HandshakeSide* side : {&world.a, &world.b}) {
      const auto events = side->takeEvents();
      EXPECT_EQ(std::ranges::count(events, "secure"), 1) << ::testing::PrintToString(events);
      EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.starts_with("failed"); }), 0)
          << ::testing::PrintToString(events);
      EXPECT_EQ(side->manager->keyExchangeRole(*side->peer), BLEKeyExchangeRole::none);
    }
  }
}

// The central links anew and admits the peer again while the peripheral's
// own key exchange runs: the peripheral's request hears that it failed, once,
// and the admission completes as ever.
TEST_F(BLEHandshakeManagerTest, AKeyExchangeEndedByTheCentralsNewAdmissionIsReportedFailed) {
  w.admit();
  b.delivers = false;  // the key exchange never reaches the central
  b.manager->startSecureConnection(b.peer);
  ASSERT_EQ(b.held.size(), 1u);
  b.delivers = true;
  b.takeEvents();
  const auto admitted = b.peer;
  w.relink();
  b.peer = admitted;
  a.manager->startHandshake(a.peer);
  w.run();
  EXPECT_THAT(b.takeEvents(), ElementsAre("take back aes keyExchange", "failed cannotCreateSecureConnection",
                                          "send aes startResponse", "send aes successAcknowledge", "admitted"));
  EXPECT_TRUE(a.peer->hasFinishedHandshake() && b.peer->hasFinishedHandshake());
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
}

TEST_F(BLEHandshakeManagerTest, ASideThatGaveItsRequestUpHearsItsRefusalOfTheOthersBundle) {
  w.admit();
  // Both ask at once: the side with the lower user id gives its own
  // exchange up and answers the other's, whose bundle it cannot use.
  const bool aIsLower = a.userId.bytes() < b.userId.bytes();
  HandshakeSide& higher = aIsLower ? b : a;
  HandshakeSide& lower = aIsLower ? a : b;
  higher.delivers = false;
  lower.delivers = false;
  higher.manager->startSecureConnection(higher.peer);
  lower.manager->startSecureConnection(lower.peer);
  ASSERT_EQ(higher.held.size(), 1u);
  lower.takeEvents();
  auto keyExchange = higher.opened(higher.held.at(0));
  ASSERT_TRUE(keyExchange && keyExchange->preKeyBundle);
  keyExchange->preKeyBundle = "not a bundle";
  lower.delivers = true;
  EXPECT_TRUE(lower.manager->handleReceivedData(lower.sealed(*keyExchange), lower.peer));
  // Its own keyExchange, still held, is taken back as it gives the exchange up.
  EXPECT_THAT(lower.takeEvents(),
              ElementsAre("take back aes keyExchange", "send aes reject", "failed cannotCreateSecureConnection"));
  EXPECT_THAT(lower.manager->handshakes(), IsEmpty());
}

// An admitted peer runs one key exchange at a time here, whatever it sends:
// each new one replaces the one it runs, so it never holds more than its own
// connection slot.
TEST_F(BLEHandshakeManagerTest, AKeyExchangeReplacesThePeersRunningOne) {
  w.admit();
  b.delivers = false;
  for (int i = 0; i < 7; ++i) {
    const auto bundle = a.cypherManager->signalManager()->generatePreKeyBundles(1);
    ASSERT_TRUE(bundle && bundle->size() == 1);
    b.manager->handleReceivedData(
        b.sealed(BLEHandshakeMessage::make(a.env, Type::keyExchange, a.manager->advertisingString(),
                                           std::nullopt, {}, bundle->front())),
        b.peer);
    EXPECT_EQ(b.manager->handshakes().size(), 1u);
  }
  // Each answer still held goes with the exchange it answered.
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i) {
    if (i > 0) expected.push_back("take back signal");
    expected.push_back("send signal");
  }
  EXPECT_EQ(b.takeEvents(), expected);
  EXPECT_EQ(b.held.size(), 1u);
}

// Both apps ask for a secure connection at the same moment: the side with the
// greater user id keeps its key exchange, the other answers it, and both end
// secure with one working session.
TEST_F(BLEHandshakeManagerTest, KeyExchangesThatCrossEndInOneSecureConnection) {
  w.admit();
  a.delivers = false;
  b.delivers = false;
  // Both key exchanges are on the air when they cross.
  a.heldAreMoving = true;
  b.heldAreMoving = true;
  a.manager->startSecureConnection(a.peer);
  b.manager->startSecureConnection(b.peer);
  ASSERT_EQ(a.held.size(), 1u);
  ASSERT_EQ(b.held.size(), 1u);
  a.delivers = true;
  b.delivers = true;
  b.manager->handleReceivedData(a.held.at(0), b.peer);
  a.manager->handleReceivedData(b.held.at(0), a.peer);
  w.run();
  const auto aEvents = a.takeEvents();
  const auto bEvents = b.takeEvents();
  EXPECT_EQ(std::ranges::count(aEvents, "secure"), 1) << ::testing::PrintToString(aEvents);
  EXPECT_EQ(std::ranges::count(bEvents, "secure"), 1) << ::testing::PrintToString(bEvents);
  EXPECT_EQ(std::ranges::count_if(aEvents, [](const auto& e) { return e.starts_with("failed"); }), 0);
  EXPECT_EQ(std::ranges::count_if(bEvents, [](const auto& e) { return e.starts_with("failed"); }), 0);
  EXPECT_THAT(a.manager->handshakes(), IsEmpty());
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
  auto envelope =
      a.cypherManager->signalManager()->keyHelper()->encrypt(toBytes("hello"), b.userId.toString());
  ASSERT_TRUE(envelope);
  EXPECT_EQ(b.cypherManager->signalManager()->keyHelper()->decrypt(*envelope, a.userId.toString()),
            toBytes("hello"));
}

// A message the link refuses to queue (the peer's queue is full) fails its
// handshake at once, the way its time-out would much later.
TEST(BLEHandshakeManagerSendTest, AMessageTheLinkRefusesFailsItsHandshakeAtOnce) {
  for (const auto& c : kUnansweredHandshakes) {
    SCOPED_TRACE(c.name);
    HandshakeWorld w;
    c.start(w);
    w.a.manager->removeHandshakes(*w.a.peer);
    w.a.takeEvents();
    w.a.queues = false;
    if (c.secure) {
      w.a.manager->startSecureConnection(w.a.peer);
    } else {
      w.a.manager->startHandshake(w.a.peer);
    }
    auto expected = c.events;
    expected.front().replace(0, 4, "refused");
    std::erase_if(expected, [](const std::string& e) { return e.starts_with("take back"); });  // none queued
    EXPECT_EQ(w.a.takeEvents(), expected);
    EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());
  }
}

// MARK: The list

TEST_F(BLEHandshakeManagerTest, RemovingDropsEveryHandshakeOfThePeer) {
  w.admit();
  b.delivers = false;
  const auto bundle = a.cypherManager->signalManager()->generatePreKeyBundles(1);
  b.manager->handleReceivedData(
      b.sealed(BLEHandshakeMessage::make(a.env, Type::keyExchange, a.manager->advertisingString(),
                                         std::nullopt, {}, bundle->front())),
      b.peer);
  EXPECT_FALSE(b.manager->removeHandshake(b.userId));
  EXPECT_EQ(b.manager->handshakes().size(), 1u);
  EXPECT_TRUE(b.manager->removeHandshake(a.userId));
  EXPECT_THAT(b.manager->handshakes(), IsEmpty());
}

// The platform may hand out the same peer object for a new link to the same
// device: a late loss of the old link's peer must leave the new link's
// handshake alone, and a reply over the new link is not taken for the old one.
TEST_F(BLEHandshakeManagerTest, HandshakesBelongToTheirLinkPeerObject) {
  const auto oldPeer = a.peer;
  a.delivers = false;
  a.manager->startHandshake(oldPeer);
  w.relink();  // a new link: a new peer object over the same platform peripheral
  ASSERT_TRUE(BLEPeer::same(*oldPeer, *a.peer));
  a.manager->startHandshake(a.peer);
  ASSERT_EQ(a.manager->handshakes().size(), 2u);
  a.manager->removeHandshakes(*oldPeer);  // the old link's loss, reported late
  ASSERT_EQ(a.manager->handshakes().size(), 1u);
  EXPECT_EQ(a.manager->handshakes().front()->blePeer(), a.peer);
  a.delivers = true;
  a.takeEvents();
  // The new link's handshake runs to the end.
  ASSERT_EQ(a.held.size(), 2u);
  EXPECT_TRUE(b.manager->handleReceivedData(a.held.at(1), b.peer));
  w.run();
  EXPECT_THAT(a.takeEvents(), ElementsAre("send aes success", "admitted"));
  EXPECT_TRUE(a.peer->hasFinishedHandshake());
  EXPECT_FALSE(oldPeer->hasFinishedHandshake());
}

// MARK: Claims

// A device of the network (it holds the shared key) that speaks the
// handshake itself, with a Signal identity of its own, over a link of its
// own to b. a and b made a secure connection before; what the device claims
// must neither take a's place at b nor touch b's Signal state for a.
class BLEHandshakeClaimTest : public ::testing::Test {
 public:
  BLEHandshakeClaimTest() {
    w.admit();
    w.secure(w.a);
    w.a.takeEvents();
    w.b.takeEvents();
    fingerprintOfA = fingerprint(w.b, w.a.userId);
    // The device's link to b: a central b has not admitted.
    intruder = std::make_shared<BLEPeer>(w.nodeB.subscribers().at(0), w.nodeB.env.clock().now());
  }

  std::optional<std::string> fingerprint(HandshakeSide& side, const Uuid& of) {
    const auto number = side.cypherManager->signalManager()->keyHelper()->generateFingerprint(of.toString());
    if (!number) return std::nullopt;
    return number->displayable.formatted;
  }
  /// The halves of the safety-number hash of a and b: what anyone who knows
  /// their public identity keys can compute.
  std::pair<std::string, std::string> halves() {
    const std::string hash = platform::sha256Hex(toBytes(*fingerprintOfA));
    return {hash.substr(0, 32), hash.substr(32)};
  }
  BLEHandshakeMessage claim(Type type, const Uuid& as,
                            std::optional<std::pair<std::string, std::string>> withHalves = {},
                            std::optional<std::string> bundle = {}) {
    return BLEHandshakeMessage::make(w.b.env, type, makeAdvertisingString(as), std::nullopt, withHalves,
                                     std::move(bundle));
  }
  std::string intruderBundle() {
    VeltranaOptions options;
    auto cypher =
        CypherManager::make(w.nodeA.env, Uuid::random(w.nodeA.env.random()), options.sharedKey, options);
    return cypher->signalManager()->generatePreKeyBundles(1)->front();
  }
  /// b still holds its session and a's identity as they were.
  void expectStateOfAIntact() {
    EXPECT_TRUE(w.b.hasSessionWithOther());
    EXPECT_EQ(fingerprint(w.b, w.a.userId), fingerprintOfA);
  }

  HandshakeWorld w;
  std::optional<std::string> fingerprintOfA;
  std::shared_ptr<BLEPeer> intruder;
};

TEST_F(BLEHandshakeClaimTest, ClaimsThatWouldTakeAUsersPlaceAreRejectedAndTouchNothing) {
  const Uuid stranger = Uuid::random(w.nodeB.env.random());
  struct Case {
    const char* name;
    std::function<void(BLEHandshakeClaimTest&)> play;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a key exchange from a peer never admitted, naming a",
       [](BLEHandshakeClaimTest& t) {
         t.w.b.manager->handleReceivedData(
             t.w.b.sealed(t.claim(Type::keyExchange, t.w.a.userId, {}, t.intruderBundle())), t.intruder);
       },
       {"send aes reject", "disconnect"}},
      {"a key exchange during the peer's admitting handshake, naming a",
       [](BLEHandshakeClaimTest& t) {
         t.w.b.delivers = false;
         t.w.b.manager->handleReceivedData(t.w.b.sealed(t.claim(Type::start, t.w.a.userId, t.halves())),
                                           t.intruder);
         t.w.b.delivers = true;
         t.w.b.manager->handleReceivedData(
             t.w.b.sealed(t.claim(Type::keyExchange, t.w.a.userId, {}, t.intruderBundle())), t.intruder);
       },
       {"send aes startResponse+half", "send aes reject", "disconnect"}},
      {"a start naming a, whose link proved the session",
       [](BLEHandshakeClaimTest& t) {
         t.w.b.admittedElsewhere[t.w.a.userId] = true;
         t.w.b.manager->handleReceivedData(t.w.b.sealed(t.claim(Type::start, t.w.a.userId, t.halves())),
                                           t.intruder);
       },
       {"send aes reject", "disconnect"}},
      // It might yet prove the session, but its check fails first: refused
      // before the failed check deletes anything.
      {"a start naming a without the half, while a's link has not proved the session",
       [](BLEHandshakeClaimTest& t) {
         t.w.b.admittedElsewhere[t.w.a.userId] = false;
         t.w.b.manager->handleReceivedData(t.w.b.sealed(t.claim(Type::start, t.w.a.userId)), t.intruder);
       },
       {"send aes reject", "disconnect"}},
      {"a start from a's admitted link naming another user",
       [&](BLEHandshakeClaimTest& t) {
         t.w.b.manager->handleReceivedData(t.w.b.sealed(t.claim(Type::start, stranger)), t.w.b.peer);
       },
       {"send aes reject"}},  // the peer stays linked and admitted as a
      {"a key exchange from a's admitted link naming another user",
       [&](BLEHandshakeClaimTest& t) {
         t.w.b.manager->handleReceivedData(
             t.w.b.sealed(t.claim(Type::keyExchange, stranger, {}, t.intruderBundle())), t.w.b.peer);
       },
       {"send aes reject"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BLEHandshakeClaimTest& t = *this;
    c.play(t);
    w.run();
    EXPECT_EQ(w.b.takeEvents(), c.events);
    expectStateOfAIntact();
    EXPECT_FALSE(w.b.cypherManager->signalManager()->hasSession(stranger));
    EXPECT_THAT(w.b.manager->handshakes(), IsEmpty());
    // a's link keeps its user and its admission.
    EXPECT_EQ(w.b.peer->userID(), w.a.userId);
    EXPECT_TRUE(w.b.peer->hasFinishedHandshake());
    w.b.admittedElsewhere.clear();
  }
}

TEST_F(BLEHandshakeClaimTest, ACentralLetsAPeripheralClaimingAUserAdmittedElsewhereGo) {
  // At a: a new link over which "b" advertises while b is admitted through another.
  w.a.admittedElsewhere[w.b.userId] = true;
  w.relink();
  w.a.manager->startHandshake(w.a.peer);
  w.run();
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("disconnect"));
  EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());
  EXPECT_TRUE(w.a.hasSessionWithOther());

  // b admitted elsewhere only once a's start is out: a's failed check then
  // deletes nothing either, and the peer is let go.
  w.a.admittedElsewhere.clear();
  w.relink();
  w.b.cypherManager->signalManager()->keyHelper()->deleteSession(w.a.userId.toString());
  w.a.delivers = false;
  w.a.manager->startHandshake(w.a.peer);
  w.a.delivers = true;
  w.a.admittedElsewhere[w.b.userId] = true;
  EXPECT_TRUE(w.b.manager->handleReceivedData(w.a.held.at(0), w.b.peer));
  w.run();
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("send aes start+half", "disconnect"));
  EXPECT_TRUE(w.a.hasSessionWithOther());
}

// The safety-number halves are hashes of public keys: a device that merely
// knows them is admitted under its claim, never reported secure.
TEST_F(BLEHandshakeClaimTest, MatchingHalvesWithoutTheSessionAreNotASecureConnection) {
  // As the responder: the device claims a, sends the right first half, and
  // answers with success sealed with the shared key.
  w.b.delivers = false;
  w.b.manager->handleReceivedData(w.b.sealed(claim(Type::start, w.a.userId, halves())), intruder);
  EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes startResponse+half"));
  w.b.manager->handleReceivedData(w.b.sealed(claim(Type::success, w.a.userId)), intruder);
  EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes successAcknowledge", "admitted"));
  EXPECT_FALSE(intruder->isConnectedSecurely());
  expectStateOfAIntact();

  // As the initiator: over a new link at a, "b" answers with the right second
  // half and an acknowledgement sealed with the shared key.
  w.relink();
  w.a.delivers = false;
  w.a.manager->startHandshake(w.a.peer);
  w.a.manager->handleReceivedData(w.a.sealed(claim(Type::startResponse, w.b.userId, halves())), w.a.peer);
  w.a.manager->handleReceivedData(w.a.sealed(claim(Type::successAcknowledge, w.b.userId)), w.a.peer);
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("send aes start+half", "send signal", "admitted"));
  EXPECT_FALSE(w.a.peer->isConnectedSecurely());
  EXPECT_TRUE(w.a.hasSessionWithOther());
}

TEST_F(BLEHandshakeClaimTest, ASecureConnectionNeedsEveryReplyUnderTheSession) {
  // The initiator takes no keyExchangeResponse sealed with the shared key.
  w.a.delivers = false;
  w.a.heldAreMoving = true;  // the keyExchange is on its way to b
  w.a.manager->startSecureConnection(w.a.peer);
  w.a.manager->handleReceivedData(w.a.sealed(claim(Type::keyExchangeResponse, w.b.userId)), w.a.peer);
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("send aes keyExchange", "failed cannotCreateSecureConnection"));
  EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());

  // The responder takes no success sealed with the shared key.
  w.b.delivers = false;
  w.b.manager->handleReceivedData(w.a.held.at(0), w.b.peer);
  w.b.manager->handleReceivedData(w.b.sealed(claim(Type::success, w.a.userId)), w.b.peer);
  // Its answer, still held, goes with the exchange, and so does the session.
  EXPECT_THAT(w.b.takeEvents(),
              ElementsAre("send signal", "take back signal", "failed cannotCreateSecureConnection"));
  EXPECT_FALSE(w.b.hasSessionWithOther());
  EXPECT_THAT(w.b.manager->handshakes(), IsEmpty());
}

// A claim checked once is not enough: the user may be admitted through
// another link while the claim's admitting handshake runs. The claim that
// passed the safety-number check with halves anyone can compute then
// completes nothing, whether the user's link proved the session or not.
TEST_F(BLEHandshakeClaimTest, AClaimIsCheckedAgainWhenItsAdmissionCompletes) {
  for (const bool linkProven : {false, true}) {
    SCOPED_TRACE(linkProven ? "the user's link proved the session" : "the user's link did not prove it");
    w.b.delivers = false;
    w.b.manager->handleReceivedData(w.b.sealed(claim(Type::start, w.a.userId, halves())), intruder);
    EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes startResponse+half"));
    w.b.admittedElsewhere[w.a.userId] = linkProven;  // a came back meanwhile
    w.b.manager->handleReceivedData(w.b.sealed(claim(Type::success, w.a.userId)), intruder);
    EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes reject", "disconnect"));  // no acknowledgement
    EXPECT_FALSE(intruder->hasFinishedHandshake());
    EXPECT_FALSE(intruder->isConnectedSecurely());
    EXPECT_THAT(w.b.manager->handshakes(), IsEmpty());
    expectStateOfAIntact();
    w.b.admittedElsewhere.clear();
  }
}

TEST_F(BLEHandshakeClaimTest, AClaimOfThisDevicesOwnUserIsRefused) {
  // As the responder: a start naming b, at b.
  w.b.manager->handleReceivedData(w.b.sealed(claim(Type::start, w.b.userId, halves())), intruder);
  EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes reject", "disconnect"));
  EXPECT_THAT(w.b.manager->handshakes(), IsEmpty());
  EXPECT_FALSE(w.b.cypherManager->signalManager()->hasSession(w.b.userId));
  // As the central: a peripheral advertising a's own user, at a.
  w.relink();
  w.a.peer->setUserID(w.a.userId);
  w.a.manager->startHandshake(w.a.peer);
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("disconnect"));
  EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());
}

// The link that proves the session of a user is the link for that user: a
// real a, over a new link, takes the place of a link of a that has not proved
// it (the other side lets that one go), never of one that has.
TEST_F(BLEHandshakeClaimTest, OnlyALinkThatProvesTheSessionTakesTheUsersUnprovenLink) {
  struct Case {
    const char* name;
    bool linkProven;
    std::vector<std::string> central;
    std::vector<std::string> peripheral;
  };
  const Case cases[] = {
      {"a's link at b has not proved the session",
       false,
       {"send aes start+half", "send signal", "admitted", "secure"},
       {"send aes startResponse+half", "send signal", "admitted", "secure"}},
      {"a's link at b has proved it",
       true,
       {"send aes start+half", "admission rejected", "disconnect"},
       {"send aes reject", "disconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeWorld world;
    world.admit();
    world.secure(world.a);
    world.a.takeEvents();
    world.b.takeEvents();
    world.relink();
    world.b.admittedElsewhere[world.a.userId] = c.linkProven;
    world.a.manager->startHandshake(world.a.peer);
    world.run();
    EXPECT_EQ(world.a.takeEvents(), c.central);
    EXPECT_EQ(world.b.takeEvents(), c.peripheral);
    EXPECT_EQ(world.b.peer->hasFinishedHandshake(), !c.linkProven);
    EXPECT_TRUE(world.b.hasSessionWithOther());
    EXPECT_TRUE(world.b.holdsIdentityOfOther());
  }
}

// b's session with a no longer matches a's (a device rebuilt it at b from a
// bundle of a's it had kept), though both still hold each other's identity.
// a's admitting message under its session does not open at b: the handshake
// fails at once, as a failed check does (b lets the unusable session and
// identity go), and the next admission completes, without the secure report;
// a new key exchange then makes the pair secure again, with the same safety
// number.
TEST_F(BLEHandshakeClaimTest, AnAdmittingMessageThatDoesNotOpenUnderTheSessionFailsAndTheRetryRecovers) {
  const auto bundleOfA = w.a.cypherManager->signalManager()->generatePreKeyBundles(1)->front();
  auto& helperOfB = *w.b.cypherManager->signalManager()->keyHelper();
  helperOfB.deleteSession(w.a.userId.toString());
  ASSERT_TRUE(w.b.cypherManager->establishSession(bundleOfA, w.a.userId));
  ASSERT_EQ(fingerprint(w.b, w.a.userId), fingerprintOfA);

  w.relink();
  w.a.manager->startHandshake(w.a.peer);
  w.run();
  // Not consumed either: the operator drops it, the peer not being admitted.
  EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes startResponse+half", "disconnect", "not consumed"));
  EXPECT_THAT(w.b.manager->handshakes(), IsEmpty());
  EXPECT_FALSE(w.b.holdsIdentityOfOther());
  w.a.manager->removeHandshakes(*w.a.peer);  // a's link is gone with b's disconnect
  w.a.takeEvents();

  w.relink();
  w.a.manager->startHandshake(w.a.peer);
  w.run();
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("send aes start+half", "send aes success", "admitted"));
  EXPECT_THAT(w.b.takeEvents(),
              ElementsAre("send aes startResponse", "send aes successAcknowledge", "admitted"));
  w.secure(w.b);
  EXPECT_THAT(w.a.takeEvents(), ElementsAre("send signal", "send signal", "secure"));
  EXPECT_THAT(w.b.takeEvents(), ElementsAre("send aes keyExchange", "send signal", "secure"));
  EXPECT_EQ(fingerprint(w.b, w.a.userId), fingerprintOfA);
}

// MARK: A key exchange that does not end secure

// a asks b for a secure connection, and the exchange ends on either side
// without the secure report (each side times out after 4 s): neither side
// keeps a session the other may not hold, and a side whose messages may have
// changed the other's session holds the user in doubt.
struct UnsecureEnd {
  const char* name;
  std::function<void(HandshakeWorld&)> play;
  bool aHoldsSession;
  bool bHoldsSession;
  bool aInDoubt;
  bool bInDoubt;
  std::vector<std::string> aEvents;
  std::vector<std::string> bEvents;
};

void PrintTo(const UnsecureEnd& c, std::ostream* os) {
  *os << c.name;
}

constexpr auto kExchangeTimeout = std::chrono::seconds(4);

// a's keyExchange reaches b; b's answer reaches a; a's success is held at a.
void upToTheSuccess(HandshakeWorld& w) {
  w.a.delivers = false;
  w.a.manager->startSecureConnection(w.a.peer);
  w.a.deliverHeld();
  w.run();
}

class UnsecureEndTest : public ::testing::TestWithParam<UnsecureEnd> {};

TEST_P(UnsecureEndTest, LeavesNoSessionOnOneSideOnlyAndSaysWhenInDoubt) {
  const UnsecureEnd& c = GetParam();
  HandshakeWorld w({.handshakeTimeout = kExchangeTimeout});
  w.admit();
  c.play(w);
  w.air.world.runtime().advance(kExchangeTimeout * 2);
  EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());
  EXPECT_THAT(w.b.manager->handshakes(), IsEmpty());
  EXPECT_EQ(w.a.hasSessionWithOther(), c.aHoldsSession);
  EXPECT_EQ(w.b.hasSessionWithOther(), c.bHoldsSession);
  EXPECT_EQ(w.a.manager->isInDoubt(w.b.userId), c.aInDoubt);
  EXPECT_EQ(w.b.manager->isInDoubt(w.a.userId), c.bInDoubt);
  EXPECT_EQ(w.a.takeEvents(), c.aEvents);
  EXPECT_EQ(w.b.takeEvents(), c.bEvents);
  EXPECT_THAT(w.a.held, IsEmpty());  // nothing of the exchange is left to go out
  EXPECT_THAT(w.b.held, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UnsecureEndTest,
    ::testing::Values(
        UnsecureEnd{"KeyExchangeStillQueued",
                    [](HandshakeWorld& w) {
                      w.a.delivers = false;
                      w.a.manager->startSecureConnection(w.a.peer);
                    },
                    false,
                    false,
                    false,
                    false,
                    {"send aes keyExchange", "take back aes keyExchange", "failed cannotCreateSecureConnection"},
                    {}},
        // Half written when a gives up: it reaches b, which answers; a no
        // longer listens, and b gives up in turn.
        UnsecureEnd{"KeyExchangeUnderWay",
                    [](HandshakeWorld& w) {
                      w.a.delivers = false;
                      w.a.heldAreMoving = true;
                      w.a.manager->startSecureConnection(w.a.peer);
                      w.air.world.runtime().advance(kExchangeTimeout);
                      w.a.deliverHeld();
                    },
                    false,
                    false,
                    true,
                    true,
                    {"send aes keyExchange", "failed cannotCreateSecureConnection", "not consumed"},
                    {"send signal", "failed cannotCreateSecureConnection"}},
        UnsecureEnd{"AnswerStillQueued",
                    [](HandshakeWorld& w) {
                      w.b.delivers = false;
                      w.a.manager->startSecureConnection(w.a.peer);
                      w.run();
                    },
                    false,
                    false,
                    true,
                    false,
                    {"send aes keyExchange", "failed cannotCreateSecureConnection"},
                    {"send signal", "take back signal", "failed cannotCreateSecureConnection"}},
        UnsecureEnd{"AnswerRefusedByTheLink",
                    [](HandshakeWorld& w) {
                      w.b.queues = false;
                      w.a.manager->startSecureConnection(w.a.peer);
                      w.run();
                    },
                    false,
                    false,
                    true,
                    false,
                    {"send aes keyExchange", "failed cannotCreateSecureConnection"},
                    {"refused signal", "failed cannotCreateSecureConnection"}},
        // a holds the session b's answer set up; b never hears a's success.
        UnsecureEnd{"SuccessStillQueued",
                    upToTheSuccess,
                    true,
                    false,
                    true,
                    true,
                    {"send aes keyExchange", "send signal", "take back signal",
                     "failed cannotCreateSecureConnection"},
                    {"send signal", "failed cannotCreateSecureConnection"}},
        // b has the success and ends secure; its acknowledgement is lost.
        UnsecureEnd{"AcknowledgementLost",
                    [](HandshakeWorld& w) {
                      upToTheSuccess(w);
                      w.b.delivers = false;
                      w.a.deliverHeld();
                      w.run();
                      w.b.held.clear();
                      w.b.heldTransactionIDs.clear();
                    },
                    true,
                    true,
                    true,
                    false,
                    {"send aes keyExchange", "send signal", "failed cannotCreateSecureConnection"},
                    {"send signal", "send signal", "secure"}},
        UnsecureEnd{"RefusedByThePeer",
                    [](HandshakeWorld& w) {
                      w.b.admittedElsewhere[w.a.userId] = true;  // b takes no key exchange over this link
                      w.a.manager->startSecureConnection(w.a.peer);
                      w.run();
                    },
                    false,
                    false,
                    false,
                    false,
                    {"send aes keyExchange", "failed cannotCreateSecureConnection"},
                    {"send aes reject"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnsecureEndSettleTest, ANewExchangeThatEndsSecureOrANewAdmissionSettlesTheDoubt) {
  for (const bool byAdmission : {false, true}) {
    SCOPED_TRACE(byAdmission ? "a new admission" : "a new exchange");
    HandshakeWorld w({.handshakeTimeout = kExchangeTimeout});
    w.admit();
    upToTheSuccess(w);
    w.air.world.runtime().advance(kExchangeTimeout * 2);
    ASSERT_TRUE(w.a.manager->isInDoubt(w.b.userId) && w.b.manager->isInDoubt(w.a.userId));
    w.a.delivers = true;
    if (byAdmission) {
      w.relink();
      w.a.manager->startHandshake(w.a.peer);
      w.run();
      // a's session does not match b's missing one: the check deletes it.
      EXPECT_FALSE(w.a.hasSessionWithOther() || w.b.hasSessionWithOther());
    } else {
      w.secure(w.b);
      EXPECT_TRUE(w.a.peer->isConnectedSecurely() && w.b.peer->isConnectedSecurely());
    }
    EXPECT_FALSE(w.a.manager->isInDoubt(w.b.userId));
    EXPECT_FALSE(w.b.manager->isInDoubt(w.a.userId));
  }
}

// An exchange whose message never left the link settles nothing either: the
// earlier doubt stays.
TEST(UnsecureEndSettleTest, AnExchangeThatNeverLeftKeepsAnEarlierDoubt) {
  HandshakeWorld w({.handshakeTimeout = kExchangeTimeout});
  w.admit();
  upToTheSuccess(w);
  w.air.world.runtime().advance(kExchangeTimeout * 2);
  ASSERT_TRUE(w.a.manager->isInDoubt(w.b.userId));
  w.a.manager->startSecureConnection(w.a.peer);  // a.delivers is still false: held, then taken back
  w.air.world.runtime().advance(kExchangeTimeout * 2);
  EXPECT_THAT(w.a.held, IsEmpty());
  EXPECT_TRUE(w.a.manager->isInDoubt(w.b.userId));
}

// The link of an exchange is let go once another link carries its user (one
// that proved the session took its place): the user's state is that link's.
TEST(UnsecureEndSettleTest, AnExchangeWhoseUserAnotherLinkCarriesNowLeavesTheUsersStateAlone) {
  HandshakeWorld w({.handshakeTimeout = kExchangeTimeout});
  w.admit();
  w.b.delivers = false;
  w.a.manager->startSecureConnection(w.a.peer);
  w.run();
  ASSERT_TRUE(w.b.hasSessionWithOther());
  w.b.admittedElsewhere[w.a.userId] = true;
  w.b.manager->removeHandshakes(*w.b.peer);
  EXPECT_TRUE(w.b.hasSessionWithOther());
  EXPECT_FALSE(w.b.manager->isInDoubt(w.a.userId));
}

TEST(UnsecureEndSettleTest, PastItsBoundTheOldestDoubtIsForgotten) {
  for (const std::size_t bound : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(bound);
    HandshakeWorld w({.handshakeTimeout = kExchangeTimeout, .maxUsersInDoubt = bound});
    w.admit();
    // Two users in turn over a's link, each exchange under way when it times out.
    const Uuid first = w.b.userId;
    const Uuid second = Uuid::random(w.nodeA.env.random());
    w.a.delivers = false;
    w.a.heldAreMoving = true;
    for (const Uuid& user : {first, second}) {
      w.relink();
      w.a.peer->setUserID(user);
      w.a.peer->setHasFinishedHandshake(true);
      w.a.manager->startSecureConnection(w.a.peer);
      w.air.world.runtime().advance(kExchangeTimeout);
    }
    EXPECT_TRUE(w.a.manager->isInDoubt(second));
    EXPECT_EQ(w.a.manager->isInDoubt(first), bound == 2);
  }
}

// MARK: The time-out

TEST(BLEHandshakeManagerTimeoutTest, AHandshakeThatDoesNotCompleteInTimeIsDropped) {
  const auto timeout = std::chrono::seconds(4);
  for (const auto& c : kUnansweredHandshakes) {
    SCOPED_TRACE(c.name);
    HandshakeWorld w({.handshakeTimeout = timeout});
    c.start(w);
    auto& runtime = w.air.world.runtime();
    runtime.advance(timeout - std::chrono::milliseconds(1));
    EXPECT_EQ(w.a.manager->handshakes().size(), 1u);
    runtime.advance(std::chrono::milliseconds(1));
    EXPECT_THAT(w.a.manager->handshakes(), IsEmpty());
    EXPECT_EQ(w.a.takeEvents(), c.events);
    EXPECT_EQ(w.a.peer->hasFinishedHandshake(), c.secure);
  }
}

TEST(BLEHandshakeManagerTimeoutTest, ACompletedHandshakeIsNotTimedOutLater) {
  HandshakeWorld w({.handshakeTimeout = std::chrono::seconds(4)});
  w.admit();
  w.air.world.runtime().advance(std::chrono::seconds(5));
  EXPECT_THAT(w.a.takeEvents(), IsEmpty());
  EXPECT_THAT(w.b.takeEvents(), IsEmpty());
}

TEST(BLEHandshakeManagerTimeoutTest, TheDefaultIsTenSeconds) {
  EXPECT_EQ(BLEHandshakeManager::Settings{}.handshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(VeltranaOptions{}.handshakeTimeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace veltrana::testing
