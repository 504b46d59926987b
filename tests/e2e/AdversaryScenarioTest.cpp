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

// a and b, secure, with what b knows of a written down.
class Scene {
 public:
  void setUp() {
    ASSERT_NO_FATAL_FAILURE(world.startPair());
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

TEST(AdversaryScenarioTest, AVerifiedPairMeetingAgainIsSecureAgain) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> part;
  };
  const Case cases[] = {
      {"a leaves range and comes back",
       [](Scene& t) {
         t.world.air.place(t.a().env, {-100, 0});
         ASSERT_TRUE(t.world.runUntil([&] { return t.b().app->count("didDisconnect a") == 1; }));
         t.world.air.place(t.a().env, {0, 0});
       }},
      {"a's radio goes off and on within the supervision time-out",
       [](Scene& t) {
         t.world.air.setPower(t.a().env, false);
         t.world.run(0.2);
         t.world.air.setPower(t.a().env, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene fixture;
    ASSERT_NO_FATAL_FAILURE(fixture.setUp());
    ASSERT_NO_FATAL_FAILURE(c.part(fixture));
    ASSERT_TRUE(fixture.world.runUntil(
        [&] {
          return fixture.a().app->count("didEstablishSecureConnection b") == 1 &&
                 fixture.b().app->count("didEstablishSecureConnection a") == 1 &&
                 E2EWorld::linked(fixture.a(), fixture.b());
        },
        60));
    // The old link's late end, if any, takes nothing of the new one.
    const auto disconnects = fixture.b().app->count("didDisconnect a");
    fixture.world.run(10);
    EXPECT_EQ(fixture.b().app->count("didDisconnect a"), disconnects);
    EXPECT_TRUE(E2EWorld::linked(fixture.a(), fixture.b()));
    fixture.expectBStillKnowsA();
    fixture.world.sendAndWait(fixture.b(), "again", TransmissionMode::p2p(fixture.a().userID), [&] {
      return fixture.a().app->count("didReceiveData p2p from b: again") == 1;
    });
  }
}

}  // namespace
}  // namespace veltrana
