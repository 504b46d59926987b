// A device on the air that holds the network's shared key, as every device of
// the network does, and speaks the handshake itself, against two kits a and b
// that made a secure connection: what it claims must not take a's place at b,
// touch b's Signal state for a, be reported secure or reach b's app as a's
// words, and a silent device must not hold b's connections. The legitimate
// ways back (a device that lost its keys, one that comes back quickly, a
// verified pair meeting again) keep working.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2EWorld.h"
#include "core/VLMessageMetadata.h"
#include "crypto/AESCipher.h"
#include "platform/crypto/Hash.h"
#include "support/RogueDevice.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

using ::testing::Contains;
using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::HasSubstr;
using testing::kHigh;
using testing::kLow;
using ::testing::Not;
using testing::RogueDevice;
using Type = BLEHandshakeMessageType;

// a and b, secure, with what b knows of a written down. a is the central of
// their link, unless b is asked to be.
class Scene {
 public:
  void setUp(bool bIsCentral = false) {
    if (bIsCentral) {
      auto& b = world.add("b", testing::kHigh, {0, 0});
      auto& a = world.add("a", testing::kLow, {5, 0});
      a.start();
      b.start();
      ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
    } else {
      ASSERT_NO_FATAL_FAILURE(world.startPair());
    }
    ASSERT_NO_FATAL_FAILURE(world.secure(a(), b()));
    const auto fingerprint = b().kit->fingerprint(a().userID);
    ASSERT_TRUE(fingerprint);
    displayableOfA = fingerprint->displayable();
    scannableOfA = fingerprint->scannable();
    world.clearRecords();
  }

  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  /// The device m, in range of b only, linked to b as its central.
  std::shared_ptr<RogueDevice> addRogue(const std::string& name = "m",
                                        platform::bluetooth::Position at = {12, 0}) {
    auto& env = world.world.addDevice(name);
    world.air.place(env, at);
    auto device = RogueDevice::make(env);
    device->start();
    EXPECT_TRUE(world.runUntil([&] { return device->peerOf(b().userID) != nullptr; }));
    device->connects = false;
    return device;
  }
  /// The device m, in range of b only, advertising a: b is its central.
  std::shared_ptr<RogueDevice> addRogueAdvertisingA(platform::bluetooth::Position at = {0, 8}) {
    auto& env = world.world.addDevice("m");
    world.air.place(env, at);
    auto device = RogueDevice::advertising(env, a().userID);
    device->start();
    return device;
  }
  /// Has m answer b's admitting handshake as a would, with the half anyone
  /// can compute, and acknowledge what follows (b's success, which it cannot
  /// open) with the shared key.
  void answerAsA(RogueDevice& m) {
    m.onPacket = [this, &m](const std::optional<BLEHandshakeMessage>& message,
                            const std::shared_ptr<BLEPeer>& from) {
      if (message && message->type == Type::start) {
        m.send(m.message(Type::startResponse, a().userID, halves()), from);
      } else if (!message || message->type == Type::success) {
        m.send(m.message(Type::successAcknowledge, a().userID), from);
      }
    };
  }
  /// m, linked to b as its central, is admitted there as a with the half
  /// anyone can compute (a being away).
  void admitAsA(RogueDevice& m) {
    const auto peer = m.peerOf(b().userID);
    m.send(m.message(Type::start, a().userID, halves()), peer);
    world.run(1);
    m.send(m.message(Type::success, a().userID), peer);
    ASSERT_TRUE(world.runUntil([&] { return b().app->count("didConnect a") == 1; }, 5));
  }
  /// Takes m out of everyone's range.
  void sendAway(RogueDevice& m) { world.air.place(m.env, {500, 500}); }
  /// a and b carry each other's messages over their own link, both ways.
  void expectAAndBTalk(const std::string& text) {
    world.sendAndWait(b(), text, TransmissionMode::p2p(a().userID),
                      [&] { return a().app->count("didReceiveData p2p from b: " + text) == 1; });
    world.sendAndWait(a(), text, TransmissionMode::p2p(b().userID),
                      [&] { return b().app->count("didReceiveData p2p from a: " + text) == 1; });
  }
  /// b's app heard a come and go in turn, never connected twice, and ends
  /// with a connected; secure, when asked, after a's last connect.
  void expectBHeardAInTurn(bool endsSecure) {
    bool connected = false;
    bool secure = false;
    for (const auto& event : b().events()) {
      if (event == "didConnect a") {
        EXPECT_FALSE(connected) << "a second didConnect a without a disconnect";
        connected = true;
        secure = false;
      } else if (event == "didDisconnect a") {
        EXPECT_TRUE(connected) << "didDisconnect a while a was not connected";
        connected = false;
      } else if (event == "didEstablishSecureConnection a") {
        EXPECT_TRUE(connected) << "secure report for a while a was not connected";
        secure = true;
      }
    }
    EXPECT_TRUE(connected);
    if (endsSecure) {
      EXPECT_TRUE(secure);
    }
  }
  /// a leaves; b reports it gone.
  void sendAAway() {
    world.air.place(a().env, {-100, 0});
    ASSERT_TRUE(world.runUntil([&] { return b().app->count("didDisconnect a") == 1; }));
  }
  /// The halves of the hash of a and b's safety number: public knowledge.
  std::pair<std::string, std::string> halves() const {
    const std::string hash = platform::sha256Hex(toBytes(displayableOfA));
    return {hash.substr(0, 32), hash.substr(32)};
  }
  /// m's bytes as a direct message from a to b, metadata sealed with the shared key.
  void sendAsA(RogueDevice& m, VLMetadataType type, const std::string& text) {
    VLMessageMetadata metadata;
    metadata.metadataType = type;
    metadata.messageID = Uuid::random(m.env.random());
    metadata.senderID = a().userID;
    metadata.receiverID = b().userID;
    if (type == VLMetadataType::mesh) {
      metadata.hops = 3;
      metadata.propagation = 3;
      metadata.tracking = {a().userID};
      metadata.timestamp = 1710000000;
      metadata.sharingTime = 1710009000;
    }
    m.link->send(*m.cypher->aes()->encrypt(metadata.encodedData()), testing::text(text), m.peerOf(b().userID),
                 metadata.messageID);
  }
  /// b's Signal state for a is as the secure connection left it.
  void expectBStillKnowsA() {
    const auto fingerprint = b().kit->fingerprint(a().userID);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->scannable(), scannableOfA);
    EXPECT_TRUE(b().kit->isFingerprintValid(a().kit->fingerprint(b().userID)->scannable(), a().userID));
  }

  E2EWorld world;
  std::string displayableOfA;
  Bytes scannableOfA;
};

struct Attack {
  const char* name;
  bool aStays;  // a stays linked to b; otherwise a has left before m comes
  std::function<void(Scene&, RogueDevice&, const std::shared_ptr<BLEPeer>&)> play;
  // What m hears back; nothing when b lets m go (b then asks m to close the
  // link, and whether m reads the reject first is the link's ordering).
  std::optional<std::vector<std::string>> rogueHears;
};

TEST(AdversaryScenarioTest, ClaimsOfADeviceWithTheSharedKeyTakeNothingOfA) {
  const Uuid other = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  const Attack attacks[] = {
      {"a key exchange naming a, never admitted", true,
       [](auto& t, RogueDevice& m, const auto& peer) {
         m.send(m.message(Type::keyExchange, t.a().userID, {}, m.preKeyBundle()), peer);
       },
       std::nullopt},
      {"admitted as x, then a start naming a", false,
       [&](auto& t, RogueDevice& m, const auto& peer) {
         m.send(m.message(Type::start, other), peer);
         t.world.run(1);
         m.send(m.message(Type::success, other), peer);
         t.world.run(1);
         m.send(m.message(Type::start, t.a().userID), peer);
       },
       std::vector<std::string>{"startResponse", "successAcknowledge", "reject"}},
      {"admitted as x, then a key exchange naming a", false,
       [&](auto& t, RogueDevice& m, const auto& peer) {
         m.send(m.message(Type::start, other), peer);
         t.world.run(1);
         m.send(m.message(Type::success, other), peer);
         t.world.run(1);
         m.send(m.message(Type::keyExchange, t.a().userID, {}, m.preKeyBundle()), peer);
       },
       std::vector<std::string>{"startResponse", "successAcknowledge", "reject"}},
      {"a start naming a while a is linked, without a half", true,
       [](auto& t, RogueDevice& m, const auto& peer) { m.send(m.message(Type::start, t.a().userID), peer); },
       std::nullopt},
      {"a start naming a while a is away, with the half anyone can compute", false,
       [](auto& t, RogueDevice& m, const auto& peer) {
         m.send(m.message(Type::start, t.a().userID, t.halves()), peer);
         t.world.run(1);
         m.send(m.message(Type::success, t.a().userID), peer);
       },
       std::vector<std::string>{"startResponse+half", "successAcknowledge"}},
      {"admitted as a with the half, then a's direct and mesh messages", false,
       [](auto& t, RogueDevice& m, const auto& peer) {
         m.send(m.message(Type::start, t.a().userID, t.halves()), peer);
         t.world.run(1);
         m.send(m.message(Type::success, t.a().userID), peer);
         t.world.run(1);
         t.sendAsA(m, VLMetadataType::direct, "forged");
         t.sendAsA(m, VLMetadataType::mesh, "forged");
       },
       std::vector<std::string>{"startResponse+half", "successAcknowledge"}},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Scene fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.setUp());
    if (!attack.aStays) {
      ASSERT_NO_FATAL_FAILURE(fixture.sendAAway());
    }
    fixture.world.clearRecords();
    auto m = fixture.addRogue();
    ASSERT_TRUE(m);
    attack.play(fixture, *m, m->peerOf(fixture.b().userID));
    fixture.world.run(5);

    if (attack.rogueHears) {
      EXPECT_EQ(m->takeReceived(), *attack.rogueHears);
    } else {
      EXPECT_EQ(m->peerOf(fixture.b().userID), nullptr);
    }
    const auto heard = fixture.b().events();
    EXPECT_THAT(heard, Not(Contains(HasSubstr("didEstablishSecureConnection"))));
    EXPECT_THAT(heard, Not(Contains(HasSubstr("forged"))));
    if (attack.aStays) {
      EXPECT_THAT(heard, Not(Contains("didConnect a")));
    }
    fixture.expectBStillKnowsA();

    if (attack.aStays) {
      // a's next message reaches b's app as a wrote it.
      fixture.world.sendAndWait(fixture.a(), "still a", TransmissionMode::p2p(fixture.b().userID), [&] {
        return fixture.b().app->count("didReceiveData p2p from a: still a") == 1;
      });
    } else {
      // a comes back: m holds a's place at b (a claim b accepted as nothing
      // more), so a is refused while m's link is up and admitted once it goes.
      fixture.world.air.place(m->env, {100, 100});
      fixture.world.air.place(fixture.a().env, {0, 0});
      EXPECT_TRUE(fixture.world.runUntil([&] { return E2EWorld::linked(fixture.a(), fixture.b()); }, 60));
      EXPECT_TRUE(fixture.world.runUntil(
          [&] { return fixture.b().app->count("didEstablishSecureConnection a") == 1; }, 30));
      fixture.expectBStillKnowsA();
    }
  }
}

// A device with the shared key and its own Signal identity, but none of a's
// keys, plays each step a trusted a could take, and the rule that answers it:
// one admitted link per user, every step of a claim checked, the link that
// proves the session wins, and a verified pair always ends up admitted and
// secure again once the device has gone.
TEST(AdversaryScenarioTest, ADeviceWithoutAsKeysCannotStandInForA) {
  struct Case {
    const char* name;
    bool bIsCentral;
    std::function<void(Scene&)> play;
  };
  const Case cases[] = {
      {"a claim that passed the check while a was away completes nothing once a is back", false,
       [](Scene& t) {
         t.sendAAway();
         t.world.clearRecords();
         auto m = t.addRogue();
         const auto peer = m->peerOf(t.b().userID);
         m->send(m->message(Type::start, t.a().userID, t.halves()), peer);
         // a comes back and is admitted and secure again (within b's
         // handshake time-out); only then m goes on.
         t.world.air.place(t.a().env, {0, 0});
         ASSERT_TRUE(
             t.world.runUntil([&] { return t.b().app->count("didEstablishSecureConnection a") == 1; }, 8));
         EXPECT_THAT(m->takeReceived(), ::testing::ElementsAre("startResponse+half"));
         m->send(m->message(Type::success, t.a().userID), peer);
         t.world.run(1);
         m->send(m->message(Type::keyExchange, t.a().userID, {}, m->preKeyBundle()), peer);
         t.world.run(5);
         EXPECT_EQ(m->peerOf(t.b().userID), nullptr);  // let go
         EXPECT_EQ(t.b().app->count("didConnect a"), 1u);
         t.expectBStillKnowsA();
         t.expectAAndBTalk("after the claim");
         // a leaves: nothing of m takes its place.
         t.sendAAway();
         t.world.run(5);
         EXPECT_THAT(t.b().kit->connectedPeers().value_or(std::vector<Uuid>{}), Not(Contains(t.a().userID)));
         t.world.air.place(t.a().env, {0, 0});
       }},
      {"of two devices advertising a in one scan, the one that proves the session carries a", true,
       [](Scene& t) {
         t.sendAAway();
         t.world.clearRecords();
         auto m = t.addRogueAdvertisingA();
         t.answerAsA(*m);
         t.world.air.place(t.a().env, {5, 0});
         ASSERT_TRUE(
             t.world.runUntil([&] { return t.b().app->count("didEstablishSecureConnection a") == 1; }, 60));
         t.world.run(3);
         t.expectBHeardAInTurn(true);
         t.expectAAndBTalk("the proving link");
         EXPECT_THAT(m->takeReceived(), Not(Contains("data")));  // nothing for a went to m
         t.expectBStillKnowsA();
       }},
      {"an unproven claim of an absent a gives way to a at once", false,
       [](Scene& t) {
         t.sendAAway();
         t.world.clearRecords();
         auto m = t.addRogue();
         ASSERT_NO_FATAL_FAILURE(t.admitAsA(*m));
         const double back = t.world.now();
         t.world.air.place(t.a().env, {0, 0});
         ASSERT_TRUE(
             t.world.runUntil([&] { return t.b().app->count("didEstablishSecureConnection a") == 1; }, 30));
         EXPECT_LT(t.world.now() - back, 15);  // not after the time m would have stayed
         EXPECT_TRUE(t.world.runUntil([&] { return m->peerOf(t.b().userID) == nullptr; }, 5));  // let go
         t.expectBHeardAInTurn(true);
         EXPECT_THAT(t.b().events(), ::testing::IsSupersetOf({"didConnect a", "didDisconnect a",
                                                              "didEstablishSecureConnection a"}));
         EXPECT_EQ(t.b().app->count("didConnect a"), 2u);
         t.expectAAndBTalk("a is back");
         t.expectBStillKnowsA();
       }},
      {"a replayed key exchange of a keeps the pair apart only while the device stays", false,
       [](Scene& t) {
         t.sendAAway();
         t.world.clearRecords();
         // m gets a key exchange of a's own: a runs one with m, which claims some user x.
         auto& env = t.world.world.addDevice("m");
         t.world.air.place(env, {-100, 8});
         auto m = RogueDevice::make(env);
         m->start();
         ASSERT_TRUE(t.world.runUntil([&] { return m->peerOf(t.a().userID) != nullptr; }));
         const Uuid x = *Uuid::parse("33333333-3333-4333-8333-333333333333");
         const auto toA = m->peerOf(t.a().userID);
         m->send(m->message(Type::start, x), toA);
         t.world.run(1);
         m->send(m->message(Type::success, x), toA);
         t.world.run(1);
         t.a().kit->establishSecureConnection(x);
         t.world.run(1);
         Bytes keyExchangeOfA;
         for (const auto& bytes : m->receivedBytes()) {
           try {
             const auto message = BLEHandshakeMessage::tryDecode(
                 AESCipher::decrypt(bytes, m->cypher->aes()->key()), env.random());
             if (message && message->type == Type::keyExchange) keyExchangeOfA = bytes;
           } catch (const std::exception&) {
           }
         }
         ASSERT_FALSE(keyExchangeOfA.empty());
         // At b, m is admitted as the absent a and replays it.
         t.world.air.place(env, {12, 0});
         ASSERT_TRUE(t.world.runUntil([&] { return m->peerOf(t.b().userID) != nullptr; }, 30));
         m->connects = false;
         ASSERT_NO_FATAL_FAILURE(t.admitAsA(*m));
         m->sendBytes(keyExchangeOfA, m->peerOf(t.b().userID));
         t.world.run(15);
         // m leaves; a comes back: within a bound the pair is admitted again,
         // and a new key exchange makes it secure.
         t.sendAway(*m);
         t.world.air.place(t.a().env, {0, 0});
         ASSERT_TRUE(t.world.runUntil([&] { return E2EWorld::linked(t.a(), t.b()); }, 60));
         t.world.run(3);
         if (t.b().app->events().back() != "didEstablishSecureConnection a") {
           t.world.clearRecords();
           ASSERT_NO_FATAL_FAILURE(t.world.secure(t.a(), t.b()));
         }
         EXPECT_EQ(t.b().kit->fingerprint(t.a().userID)->scannable(), t.scannableOfA);
         t.expectAAndBTalk("together again");
       }},
      {"an admitted device's key exchanges hold no slot beyond its own", false,
       [](Scene& t) {
         t.sendAAway();
         t.world.clearRecords();
         auto m = t.addRogue();
         const Uuid x = *Uuid::parse("33333333-3333-4333-8333-333333333333");
         const auto peer = m->peerOf(t.b().userID);
         m->send(m->message(Type::start, x), peer);
         t.world.run(1);
         m->send(m->message(Type::success, x), peer);
         t.world.run(1);
         // Seven key exchanges it never answers; a comes back once they have
         // reached b, and is admitted at once.
         for (int i = 0; i < 7; ++i) m->send(m->message(Type::keyExchange, x, {}, m->preKeyBundle()), peer);
         t.world.run(3);
         EXPECT_EQ(m->takeReceived().size(), 9u);  // b answered each
         t.world.air.place(t.a().env, {0, 0});
         EXPECT_TRUE(t.world.runUntil([&] { return E2EWorld::linked(t.a(), t.b()); }, 5));
         // Seven more, renewed before b's time-out, while a is linked.
         t.world.run(6.9 - 3);
         for (int i = 0; i < 7; ++i) m->send(m->message(Type::keyExchange, x, {}, m->preKeyBundle()), peer);
         t.world.run(9.9);
         EXPECT_TRUE(E2EWorld::linked(t.a(), t.b()));
         ASSERT_TRUE(
             t.world.runUntil([&] { return t.b().app->count("didEstablishSecureConnection a") == 1; }, 10));
         t.expectAAndBTalk("a slot for a");
       }},
      {"a claim of b's own user is refused", false,
       [](Scene& t) {
         auto m = t.addRogue();
         const auto peer = m->peerOf(t.b().userID);
         m->send(m->message(Type::start, t.b().userID, t.halves()), peer);
         t.world.run(3);
         if (m->peerOf(t.b().userID)) m->send(m->message(Type::success, t.b().userID), peer);
         t.world.run(3);
         EXPECT_EQ(m->peerOf(t.b().userID), nullptr);
         EXPECT_THAT(t.b().events(), Not(Contains("didConnect b")));
         EXPECT_THAT(t.b().kit->connectedPeers().value_or(std::vector<Uuid>{}), Not(Contains(t.b().userID)));
         EXPECT_FALSE(t.b().kit->fingerprint(t.b().userID));
         t.expectAAndBTalk("still us");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.setUp(c.bIsCentral));
    c.play(fixture);
    EXPECT_TRUE(fixture.world.runUntil([&] { return E2EWorld::linked(fixture.a(), fixture.b()); }, 60));
  }
}

// Centrals that link and never start the admitting handshake: b lets each go
// once the handshake time-out has passed, so they hold neither b's
// connection limit nor its radio, and a real device is then admitted.
TEST(AdversaryScenarioTest, SilentCentralsAreLetGoAndARealDeviceLinks) {
  Scene t;
  ASSERT_NO_FATAL_FAILURE(t.setUp());
  t.sendAAway();
  t.world.air.setConnectionLimit(t.b().env, 2);
  auto m1 = t.addRogue("m1", {12, 0});
  auto m2 = t.addRogue("m2", {12, 1});
  t.world.air.place(t.a().env, {0, 0});
  t.world.run(5);
  EXPECT_FALSE(E2EWorld::linked(t.a(), t.b()));  // b's radio is full
  ASSERT_TRUE(t.world.runUntil([&] { return E2EWorld::linked(t.a(), t.b()); }, 30));
  EXPECT_EQ(m1->peerOf(t.b().userID), nullptr);
  EXPECT_EQ(m2->peerOf(t.b().userID), nullptr);
  // A verified pair meeting again is secure again.
  ASSERT_TRUE(t.world.runUntil([&] { return t.b().app->count("didEstablishSecureConnection a") == 1; }));
}

// MARK: The legitimate ways back

TEST(AdversaryScenarioTest, ADeviceThatLostItsKeysIsAdmittedAndSetsUpANewSession) {
  Scene t;
  ASSERT_NO_FATAL_FAILURE(t.setUp());
  t.a().kit->destroySession();
  ASSERT_TRUE(t.world.runUntil([&] { return t.b().app->count("didDisconnect a") == 1; }));
  t.a().start();  // the same user id, a new Signal identity
  ASSERT_TRUE(t.world.runUntil([&] { return E2EWorld::linked(t.a(), t.b()); }, 60));
  EXPECT_EQ(t.b().app->count("didEstablishSecureConnection a"), 0u);
  EXPECT_EQ(t.b().kit->fingerprint(t.a().userID), std::nullopt);  // b's failed check let the old one go
  t.world.clearRecords();
  ASSERT_NO_FATAL_FAILURE(t.world.secure(t.a(), t.b()));
  EXPECT_NE(t.b().kit->fingerprint(t.a().userID)->scannable(), t.scannableOfA);
  t.world.sendAndWait(t.a(), "new keys", TransmissionMode::p2p(t.b().userID),
                      [&] { return t.b().app->count("didReceiveData p2p from a: new keys") == 1; });
}

// b hears a leave only when its link to a ended; when the platform kept it
// (a's radio was off for less than the supervision time-out), a's admitting
// handshake runs again over it and b hears nothing new. Either way b hears a
// come back as often as it heard it go, and the link is secure on both sides.
TEST(AdversaryScenarioTest, AVerifiedPairMeetingAgainIsSecureAgain) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> part;
    std::size_t bHearsALeave;
  };
  const Case cases[] = {
      {"a leaves range and comes back",
       [](Scene& t) {
         t.world.air.place(t.a().env, {-100, 0});
         ASSERT_TRUE(t.world.runUntil([&] { return t.b().app->count("didDisconnect a") == 1; }));
         t.world.air.place(t.a().env, {0, 0});
       },
       1},
      {"a's radio goes off and on within the supervision time-out",
       [](Scene& t) {
         t.world.air.setPower(t.a().env, false);
         t.world.run(0.2);
         t.world.air.setPower(t.a().env, true);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.setUp());
    ASSERT_NO_FATAL_FAILURE(c.part(fixture));
    auto& b = *fixture.b().app;
    const bool ok = fixture.world.runUntil(
        [&] {
          return fixture.a().app->count("didEstablishSecureConnection b") == 1 &&
                 b.count("didConnect a") == c.bHearsALeave &&
                 b.count("didEstablishSecureConnection a") == c.bHearsALeave &&
                 E2EWorld::linked(fixture.a(), fixture.b());
        },
        60);
    ASSERT_TRUE(ok) << ::testing::PrintToString(fixture.a().events()) << "\n"
                    << ::testing::PrintToString(b.events());
    // The old link's late end, if any, takes nothing of the new one.
    fixture.world.run(10);
    EXPECT_EQ(b.count("didDisconnect a"), c.bHearsALeave);
    EXPECT_EQ(b.count("didConnect a"), c.bHearsALeave);
    EXPECT_TRUE(E2EWorld::linked(fixture.a(), fixture.b()));
    fixture.expectBStillKnowsA();
    // b's side of the link is secure as well.
    fixture.b().kit->establishSecureConnection(fixture.a().userID);
    EXPECT_EQ(b.events().back(),
              "didFailToEstablishSecureConnection a: " +
                  std::string(VeltranaError::description(VeltranaError::Kind::connectionIsAlreadySecure)));
    fixture.world.sendAndWait(fixture.b(), "again", TransmissionMode::p2p(fixture.a().userID), [&] {
      return fixture.a().app->count("didReceiveData p2p from b: again") == 1;
    });
  }
}

}  // namespace
}  // namespace veltrana
