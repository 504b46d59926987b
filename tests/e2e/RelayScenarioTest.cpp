// Two devices of the network that pass every packet between two kits far
// apart: m1 beside b, advertising a's user, and m2 beside a, advertising b's.
// Neither holds a key of a or b, yet each kit's proof of its session reaches
// the other through them unchanged. What the kits then report, and what
// becomes of a when it comes back to b while the relay stays, is what the
// kit's trust model states: a secure report means that the peer's messages
// opened under the session, not that the device on the link is the user's;
// while a relay of a user's proven link stays, the user's own device in range
// is refused and the user's direct messages go to the relay, which reads
// none of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2EWorld.h"
#include "link/BLEPeer.h"
#include "support/RogueDevice.h"

namespace veltrana {
namespace {

using ::testing::Contains;
using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RogueDevice;

/// The app's events but its start reports, which come whenever the link
/// restarts itself (each time the device's last peer leaves).
std::vector<std::string> eventsBesideStarts(const E2EDevice& of) {
  auto events = of.events();
  std::erase_if(events, [](const std::string& event) { return event.starts_with("didStart "); });
  return events;
}

class RelayScenarioTest : public ::testing::Test {
 protected:
  /// a and b secure and verified, then 1,000 m apart.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(world.startPair());
    ASSERT_NO_FATAL_FAILURE(world.secure(a(), b()));
    world.air.place(a().env, {1000, 0});
    ASSERT_TRUE(world.runUntil(
        [&] { return !E2EWorld::admits(a(), b().userID) && !E2EWorld::admits(b(), a().userID); }, 60));
    world.clearRecords();
  }

  /// m1 beside b as the central of its link to b, advertising a's user; m2
  /// beside a, advertising b's user, so that a connects to it. Each passes
  /// what reaches it to the other's peer, and keeps every payload it saw.
  void addRelay() {
    auto& m1Env = world.world.addDevice("m1");
    world.air.place(m1Env, {5, 6});
    auto& m2Env = world.world.addDevice("m2");
    world.air.place(m2Env, {1000, 6});
    m1 = RogueDevice::advertising(m1Env, a().userID);
    m1->connects = true;  // its user id is the greater one: it connects to b
    m2 = RogueDevice::advertising(m2Env, b().userID);
    const auto pass = [this](RogueDevice& to, const std::function<std::shared_ptr<BLEPeer>()>& peer) {
      return [this, &to, peer](const Bytes& metadata, const std::optional<Bytes>& payload,
                               const std::shared_ptr<BLEPeer>&) {
        if (payload) relayedPayloads.push_back(*payload);
        const auto next = peer();
        if (!next) return;
        try {
          to.sendPacket(metadata, payload, next);
        } catch (const std::exception&) {
          // A packet the other side's link cannot take is lost, as on any link.
        }
      };
    };
    m1->onRawPacket = pass(*m2, [this] { return m2->anyPeer(); });
    m2->onRawPacket = pass(*m1, [this] { return m1->peerOf(b().userID); });
    m1->start();
    m2->start();
  }

  /// Both apps hear the other reported secure, within two minutes.
  bool bothReportSecure() {
    return world.runUntil(
        [&] {
          return a().app->count("didEstablishSecureConnection b") == 1 &&
                 b().app->count("didEstablishSecureConnection a") == 1;
        },
        120);
  }

  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  E2EWorld world;
  std::shared_ptr<RogueDevice> m1;
  std::shared_ptr<RogueDevice> m2;
  std::vector<Bytes> relayedPayloads;
};

TEST_F(RelayScenarioTest, ARelayedProofIsReportedSecureAndCarriesMessagesItCannotRead) {
  addRelay();
  ASSERT_TRUE(bothReportSecure());
  EXPECT_THAT(eventsBesideStarts(a()), ElementsAre("didConnect b", "didEstablishSecureConnection b"));
  EXPECT_THAT(eventsBesideStarts(b()), ElementsAre("didConnect a", "didEstablishSecureConnection a"));
  // The safety number the apps compared is unchanged: nothing at this layer
  // tells the relay from a direct link.
  EXPECT_TRUE(a().kit->isFingerprintValid(b().kit->fingerprint(a().userID)->scannable(), b().userID));

  world.sendAndWait(a(), "over the relay", TransmissionMode::p2p(b().userID),
                    [&] { return b().app->count("didReceiveData p2p from a: over the relay") == 1; });
  world.sendAndWait(b(), "and back", TransmissionMode::p2p(a().userID),
                    [&] { return a().app->count("didReceiveData p2p from b: and back") == 1; });
  // The relay carried both payloads and read neither: they travel under the session.
  ASSERT_FALSE(relayedPayloads.empty());
  for (const std::string& text : {std::string("over the relay"), std::string("and back")}) {
    for (const Bytes& payload : relayedPayloads) {
      EXPECT_EQ(std::search(payload.begin(), payload.end(), text.begin(), text.end()), payload.end()) << text;
    }
  }
}

TEST_F(RelayScenarioTest, WhileTheRelayStaysTheRealUserInRangeIsRefusedAndItsMessagesGoToTheRelay) {
  addRelay();
  ASSERT_TRUE(bothReportSecure());
  world.clearRecords();

  // a comes back beside b, away from m2; m1 stays, and its link for a at b
  // counts as proven.
  world.air.place(a().env, {0, 0});
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didDisconnect b") == 1; }, 30));
  world.run(90);  // several attempts of a, each refused
  EXPECT_FALSE(E2EWorld::admits(a(), b().userID));
  EXPECT_TRUE(E2EWorld::admits(b(), a().userID));
  EXPECT_THAT(eventsBesideStarts(a()), ElementsAre("didDisconnect b"));
  EXPECT_THAT(eventsBesideStarts(b()), IsEmpty());  // b's app sees nothing

  // b's message for a goes into m1, which has nowhere to pass it: b hears it
  // sent, a never gets it.
  relayedPayloads.clear();
  b().kit->send(testing::text("for a"), TransmissionMode::p2p(a().userID));
  world.run(10);
  EXPECT_THAT(eventsBesideStarts(b()), ElementsAre("didSendMessage"));
  EXPECT_THAT(eventsBesideStarts(a()), Not(Contains("didReceiveData p2p from b: for a")));
  EXPECT_EQ(relayedPayloads.size(), 1u);

  // Once the relay goes, a's next attempt is admitted, and the verified pair
  // is secure again.
  world.air.unplace(m1->env);
  world.air.unplace(m2->env);
  ASSERT_TRUE(world.runUntil(
      [&] {
        return a().app->count("didEstablishSecureConnection b") == 1 &&
               b().app->count("didEstablishSecureConnection a") == 1;
      },
      120));
  EXPECT_THAT(eventsBesideStarts(b()), ElementsAre("didSendMessage", "didDisconnect a", "didConnect a",
                                                   "didEstablishSecureConnection a"));
  world.sendAndWait(b(), "direct", TransmissionMode::p2p(a().userID),
                    [&] { return a().app->count("didReceiveData p2p from b: direct") == 1; });
}

}  // namespace
}  // namespace veltrana
