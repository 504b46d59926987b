// A device on the air that holds the network's shared key and a Signal
// identity of its own, and seals handshake and Signal messages itself, against
// two kits a and b that are linked but share no secure session yet. It has a
// pre-key bundle of b (b sends one, under the shared key only, with every key
// exchange it starts). Nothing it sends, as a payload or as a handshake
// packet, in a's name, in its own or in a stranger's, makes or changes b's
// Signal state: only the key exchange of the link admitted as a user does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2EWorld.h"
#include "core/VLMessageMetadata.h"
#include "crypto/CypherManager.h"
#include "crypto/VLSignalKeyHelper.h"
#include "crypto/VLSignalManager.h"
#include "crypto/VLSignalProtocolStore.h"
#include "support/RogueDevice.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

using ::testing::Contains;
using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RogueDevice;
using Type = BLEHandshakeMessageType;

constexpr const char* kRogueUser = "77777777-7777-4777-8777-777777777777";
constexpr const char* kStranger = "33333333-3333-4333-8333-333333333333";

// a and b linked, not secure; m linked to b and admitted as itself, holding a
// bundle of b's from the key exchange b started with it.
class Scene {
 public:
  void setUp() {
    ASSERT_NO_FATAL_FAILURE(world.startPair());
    mUser = world.nameUser(kRogueUser, "m");
    stranger = world.nameUser(kStranger, "c");
    m = addRogue("m", {12, 0});
    ASSERT_TRUE(m);
    admitAsItself();
    b().kit->establishSecureConnection(mUser);
    ASSERT_TRUE(world.runUntil([&] { return !m->bundles.empty(); }));
    world.clearRecords();
  }

  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  /// A rogue device in range of b only, linked to b as its central.
  std::shared_ptr<RogueDevice> addRogue(const std::string& name, platform::bluetooth::Position at) {
    auto& env = world.world.addDevice(name);
    world.air.place(env, at);
    auto device = RogueDevice::make(env);
    device->start();
    EXPECT_TRUE(world.runUntil([&] { return device->peerOf(b().userID) != nullptr; }));
    device->connects = false;
    return device;
  }
  std::shared_ptr<BLEPeer> linkOf(RogueDevice& rogue) { return rogue.peerOf(b().userID); }

  void admitAsItself() {
    m->send(m->message(Type::start, mUser), linkOf(*m));
    world.run(1);
    m->send(m->message(Type::success, mUser), linkOf(*m));
    ASSERT_TRUE(world.runUntil([&] { return b().app->count("didConnect m") == 1; }));
  }

  /// `plaintext` as the first Signal message of `rogue`'s own session with
  /// b, set up from the bundle m took: a pre-key message.
  Bytes sealedForB(RogueDevice& rogue, const Bytes& plaintext) {
    const auto& signal = rogue.cypher->signalManager();
    if (!signal->hasSession(b().userID)) {
      EXPECT_TRUE(rogue.cypher->establishSession(m->bundles.front(), b().userID));
    }
    auto envelope = signal->keyHelper()->encrypt(plaintext, b().userID.toString());
    EXPECT_TRUE(envelope && envelope->front() == 3);
    return envelope.value_or(Bytes{});
  }

  /// A data message over m's link, metadata sealed with the shared key.
  void sendData(VLMetadataType type, const Uuid& sender, const Bytes& payload) {
    VLMessageMetadata metadata;
    metadata.metadataType = type;
    metadata.messageID = Uuid::random(m->env.random());
    metadata.senderID = sender;
    metadata.receiverID = b().userID;
    if (type == VLMetadataType::mesh) {
      metadata.hops = 3;
      metadata.propagation = 3;
      metadata.tracking = {sender};
      metadata.timestamp = 1710000000;
      metadata.sharingTime = 1710009000;
    }
    m->link->send(*m->cypher->aes()->encrypt(metadata.encodedData()), payload, linkOf(*m),
                  metadata.messageID);
  }

  /// A handshake message sent as its sealed bytes.
  void sendHandshake(RogueDevice& rogue, const Bytes& sealed) {
    rogue.link->send(sealed, std::nullopt, linkOf(rogue), Uuid::random(rogue.env.random()));
  }

  E2EWorld world;
  Uuid mUser;
  Uuid stranger;
  std::shared_ptr<RogueDevice> m;
  std::shared_ptr<RogueDevice> m2;  // a second rogue device, when an attack adds one
};

struct Attack {
  const char* name;
  std::function<void(Scene&)> play;
};

TEST(SignalStateAdversaryTest, NoPayloadOrHandshakePacketMakesSignalStateAtB) {
  const Attack attacks[] = {
      {"a mesh message naming a as its sender",
       [](Scene& t) {
         t.sendData(VLMetadataType::mesh, t.a().userID, t.sealedForB(*t.m, testing::text("forged")));
       }},
      {"a direct message from m itself",
       [](Scene& t) {
         t.sendData(VLMetadataType::direct, t.mUser, t.sealedForB(*t.m, testing::text("forged")));
       }},
      {"a handshake packet other than the awaited reply, on m's own admitted link",
       [](Scene& t) {
         t.sendHandshake(*t.m, t.sealedForB(*t.m, t.m->message(Type::success, t.mUser).encodedData()));
       }},
      {"a handshake packet from a device never admitted, naming a stranger",
       [](Scene& t) {
         auto m2 = t.addRogue("m2", {12, 2});
         ASSERT_TRUE(m2);
         t.m2 = m2;
         m2->send(m2->message(Type::start, t.stranger), t.linkOf(*m2));
         t.world.run(1);
         EXPECT_EQ(m2->takeReceived(), std::vector<std::string>{"startResponse"});
         t.sendHandshake(*m2, t.sealedForB(*m2, m2->message(Type::success, t.stranger).encodedData()));
       }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Scene t;
    ASSERT_NO_FATAL_FAILURE(t.setUp());
    ASSERT_NO_FATAL_FAILURE(attack.play(t));
    t.world.run(15);  // past the handshake time-out: unfinished handshakes are let go

    // b keeps no session and no identity for anyone m named.
    for (const Uuid& user : {t.a().userID, t.mUser, t.stranger}) {
      EXPECT_EQ(t.b().kit->fingerprint(user), std::nullopt) << user.toString();
    }
    const auto heard = t.b().events();
    EXPECT_THAT(heard, Not(Contains(HasSubstr("forged"))));
    EXPECT_THAT(heard, Not(Contains("didConnect c")));
    EXPECT_THAT(heard, Not(Contains(HasSubstr("didEstablishSecureConnection"))));
    if (t.m2) {
      EXPECT_EQ(t.m2->peerOf(t.b().userID), nullptr);  // never admitted, let go
    }

    // a and b go on as before: a's words reach b, and b's reach a unsealed
    // for anyone else.
    t.world.sendAndWait(t.a(), "still a", TransmissionMode::p2p(t.b().userID),
                        [&] { return t.b().app->count("didReceiveData p2p from a: still a") == 1; });
    t.world.sendAndWait(t.b(), "to a", TransmissionMode::mesh(t.a().userID),
                        [&] { return t.a().app->count("didReceiveData mesh from b: to a") == 1; });
    // And they make their secure connection, with each other's identities.
    ASSERT_NO_FATAL_FAILURE(t.world.secure(t.a(), t.b()));
    t.world.sendAndWait(t.b(), "secure", TransmissionMode::mesh(t.a().userID),
                        [&] { return t.a().app->count("didReceiveData mesh from b: secure") == 1; });
  }
}

// The one way in: m answers the key exchange b started on m's admitted link,
// sealing its reply under the session it sets up from b's bundle. b then
// holds a session and identity for m, the user of that link, even though the
// reply's "id" names a; a stays unknown to b.
TEST(SignalStateAdversaryTest, TheReplyToBsKeyExchangeSetsUpASessionForTheLinksUserOnly) {
  Scene t;
  ASSERT_NO_FATAL_FAILURE(t.setUp());
  t.sendHandshake(*t.m,
                  t.sealedForB(*t.m, t.m->message(Type::keyExchangeResponse, t.a().userID).encodedData()));
  t.world.run(1);
  EXPECT_EQ(t.m->takeReceived().back(), "sealed");  // b's success, under the new session
  t.sendHandshake(*t.m, t.sealedForB(*t.m, t.m->message(Type::successAcknowledge, t.mUser).encodedData()));
  ASSERT_TRUE(t.world.runUntil([&] { return t.b().app->count("didEstablishSecureConnection m") == 1; }));
  // b keeps m's own identity, under m's user.
  const auto store = VLSignalProtocolStore::shared(t.b().env, t.b().options);
  const auto kept = store->identity(
      signal::ProtocolAddress(t.mUser.toString(), VLSignalKeyHelper::kDefaultDeviceID), store->context());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, t.m->cypher->signalManager()->keyHelper()->identityKeyPair().publicKey());
  EXPECT_EQ(t.b().kit->fingerprint(t.a().userID), std::nullopt);
}

}  // namespace
}  // namespace veltrana
