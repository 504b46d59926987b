// The Bluetooth operator over real links on the simulated air: admission by
// the handshake, the connection limit, lost peers, secure connections,
// received packets and what it passes on to the message manager.

#include "link/BLEMessageOperator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "crypto/CypherManager.h"
#include "link/BLEUser.h"
#include "platform/bluetooth/Air.h"
#include "support/RogueDevice.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kHigh = "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE";
constexpr const char* kMiddle = "99999999-9999-4999-9999-999999999999";
constexpr const char* kLow = "11111111-1111-4111-8111-111111111111";

/// Writes down what the operator reports, one line each, naming users.
class RecordingOperatorDelegate : public MessageOperatorDelegate {
 public:
  explicit RecordingOperatorDelegate(const std::map<Uuid, std::string>& names) : names_(names) {}

  void messageOperatorDidStart() override { events.push_back("start"); }
  void messageOperatorDidFailToStart(const VeltranaError& with) override {
    events.push_back("fail " + std::string(with.errorDescription()));
    if (onFailure) onFailure();
  }
  void messageOperatorDidStop() override { events.push_back("stop"); }
  void messageOperatorDidConnect(const Uuid& with) override { events.push_back("connect " + name(with)); }
  void messageOperatorDidDisconnect(const Uuid& from) override {
    events.push_back("disconnect " + name(from));
  }
  void messageOperatorDidEstablishSecureConnection(const Uuid& with) override {
    events.push_back("secure " + name(with));
  }
  void messageOperatorDidFailToEstablishSecureConnection(const Uuid& with,
                                                         const VeltranaError& error) override {
    events.push_back("insecure " + name(with) + ": " + std::string(error.errorDescription()));
  }
  void handleReceived(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& from) override {
    received.push_back({metadata, payload});
    events.push_back("received " + name(from));
  }
  void messageOperatorDidSendMessage(const Uuid&) override { ++sent; }

  std::size_t count(const std::string& event) const { return std::ranges::count(events, event); }

  std::vector<std::string> events;
  std::function<void()> onFailure;
  std::vector<std::pair<Bytes, std::optional<Bytes>>> received;
  int sent = 0;

 private:
  std::string name(const Uuid& id) const {
    auto it = names_.find(id);
    return it == names_.end() ? id.toString() : it->second;
  }
  const std::map<Uuid, std::string>& names_;
};

struct OperatorDevice {
  std::string name;
  platform::Environment& env;
  Uuid userID;
  std::shared_ptr<RecordingOperatorDelegate> delegate;
  std::shared_ptr<BLEMessageOperator> op;

  /// The link peer of the other device, as this one's link sees it.
  std::shared_ptr<BLEPeer> peer(const OperatorDevice& other) const {
    for (const auto& p : op->bleManager()->connectedPeers()) {
      if (p->userID() == other.userID) return p;
    }
    return nullptr;
  }
};

/// Operators on one simulated runtime and air. The device with the greater
/// user id is the central of each link.
class BLEMessageOperatorTest : public ::testing::Test {
 protected:
  OperatorDevice& add(const std::string& name, const char* id, platform::bluetooth::Position at,
                      int limit = 8, VeltranaOptions options = {}) {
    auto& env = world.addDevice(name);
    air.place(env, at);
    const Uuid userID = *Uuid::parse(id);
    names[userID] = name;
    auto cypher = CypherManager::make(env, userID, options.sharedKey, options);
    MessageOperatorContext context{env, userID, options.baseUUID, cypher, limit, options};
    auto device = std::make_unique<OperatorDevice>(
        OperatorDevice{name, env, userID, std::make_shared<RecordingOperatorDelegate>(names),
                       BLEMessageOperator::make(context)});
    device->op->setDelegate(device->delegate);
    devices.push_back(std::move(device));
    return *devices.back();
  }

  void startAll() {
    for (auto& device : devices) device->op->startLink();
  }
  void run(double seconds) { world.runtime().advance(platform::seconds(seconds)); }
  bool runUntil(const std::function<bool()>& done, double seconds = 10) {
    return world.runtime().runUntil(done, platform::seconds(seconds));
  }
  bool admitted(const OperatorDevice& a, const OperatorDevice& b) {
    return a.op->isUserAvailable(b.userID) && b.op->isUserAvailable(a.userID);
  }

  testing::SimulatedWorld world;
  platform::bluetooth::Air air;
  std::map<Uuid, std::string> names;
  std::vector<std::unique_ptr<OperatorDevice>> devices;
};

TEST_F(BLEMessageOperatorTest, TwoOperatorsStartAdmitEachOtherAndExchangePackets) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0});
  // One advertising string for the operator's life, shared with its link
  // and its handshake manager.
  const std::string text = a.op->advertisingString();
  EXPECT_EQ(text, makeAdvertisingString(a.userID));
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b); }));
  EXPECT_EQ(a.op->advertisingString(), text);
  EXPECT_EQ(a.op->bleManager()->advertisingString(), text);
  EXPECT_EQ(a.op->handshakeManager()->advertisingString(), text);
  EXPECT_THAT(a.delegate->events, ElementsAre("start", "connect b"));
  EXPECT_THAT(b.delegate->events, ElementsAre("start", "connect a"));
  EXPECT_THAT(a.op->availableUserIDs(), ElementsAre(b.userID));
  EXPECT_TRUE(a.op->handshakeManager()->handshakes().empty());

  // Any packet from an admitted user reaches the message manager, a
  // metadata-only one too when it is no handshake message.
  a.op->send({1, 2, 3}, Bytes{4, 5}, b.userID, Uuid::random(a.env.random()));
  b.op->send({6, 7, 8}, std::nullopt, a.userID, Uuid::random(b.env.random()));
  ASSERT_TRUE(runUntil([&] { return !a.delegate->received.empty() && !b.delegate->received.empty(); }));
  EXPECT_EQ(b.delegate->received[0], (std::pair<Bytes, std::optional<Bytes>>{{1, 2, 3}, Bytes{4, 5}}));
  EXPECT_EQ(a.delegate->received[0], (std::pair<Bytes, std::optional<Bytes>>{{6, 7, 8}, std::nullopt}));
  EXPECT_THROW(a.op->send({1}, std::nullopt, Uuid::random(a.env.random()), Uuid()), VeltranaError);

  a.op->stopLink();
  EXPECT_EQ(a.delegate->events.back(), "stop");
}

TEST_F(BLEMessageOperatorTest, ALimitOfZeroOrLessRefusesEveryPeerAndOneAdmitsOne) {
  struct Case {
    int centralLimit;
    int peripheralLimit;
    bool admits;
  };
  const Case cases[] = {{0, 8, false}, {8, 0, false}, {-1, 8, false}, {8, -5, false}, {1, 1, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    auto& a = add("a" + std::to_string(n), kHigh, {100.0 * n, 0}, c.centralLimit);
    auto& b = add("b" + std::to_string(n), kLow, {100.0 * n + 1, 0}, c.peripheralLimit);
    a.op->startLink();
    b.op->startLink();
    run(8);
    EXPECT_EQ(admitted(a, b), c.admits);
    EXPECT_EQ(a.delegate->count("connect " + b.name), c.admits ? 1u : 0u);
    EXPECT_EQ(b.delegate->count("connect " + a.name), c.admits ? 1u : 0u);
    if (c.centralLimit <= 0) {
      EXPECT_FALSE(a.op->canAcceptConnections());
    }
    ++n;
  }
}

TEST_F(BLEMessageOperatorTest, ACentralRefusedAtThePeersLimitWaitsLongerAfterEachRefusal) {
  // b admits nobody: it rejects a's handshake and has a close the link. a
  // tries again after 10 s, then 20 s, then 40 s, rather than every 10 s.
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0}, 0);
  startAll();
  const Uuid bSeenByA = air.identifier(b.env);
  auto backoff = [&] {
    auto left = a.op->bleManager()->remainingBackoff(bSeenByA);
    return left ? std::chrono::duration<double>(*left).count() : -1.0;
  };
  const struct {
    double at;
    double longest;  // the back-off of the last refusal
  } checks[] = {{5, 10}, {15, 20}, {35, 40}, {75, 80}};
  double now = 0;
  for (const auto& check : checks) {
    SCOPED_TRACE(check.at);
    run(check.at - now);
    now = check.at;
    EXPECT_GT(backoff(), check.longest - 6);
    EXPECT_LE(backoff(), check.longest);
  }
  EXPECT_FALSE(admitted(a, b));
  // Each refused attempt took a's only peer, and the link restarted: four
  // attempts in 75 s (at about 0, 10, 30 and 70 s), where a retry every 10 s
  // made eight.
  EXPECT_EQ(a.delegate->count("stop"), 4u);
}

TEST_F(BLEMessageOperatorTest, RunningHandshakesCountAgainstTheLimitUntilTheyEnd) {
  auto& a = add("a", kHigh, {0, 0}, 2);
  auto& b = add("b", kLow, {1, 0});
  VeltranaOptions otherNetwork;
  otherNetwork.sharedKey.assign(32, 0x5A);  // cannot open a's handshake messages
  add("c", kMiddle, {0, 1}, 8, otherNetwork);
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b) && a.op->handshakeManager()->handshakes().size() == 1; }));
  // One admitted user plus one running handshake: a limit of 2 is reached.
  EXPECT_FALSE(a.op->canAcceptConnections());
  // The handshake with c times out and c is let go.
  ASSERT_TRUE(runUntil([&] { return a.op->handshakeManager()->handshakes().empty(); }, 15));
  EXPECT_TRUE(a.op->canAcceptConnections());
  EXPECT_THAT(a.delegate->events, Not(Contains("disconnect c")));
  EXPECT_THAT(a.op->availableUserIDs(), ElementsAre(b.userID));
}

TEST_F(BLEMessageOperatorTest, DevicesFoundTogetherAreAdmittedOnlyUpToTheLimit) {
  // The hub's scan reports all four at once, before any handshake runs.
  auto& hub = add("hub", kHigh, {0, 0}, 3);
  const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                       "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444"};
  const platform::bluetooth::Position at[] = {{6, 0}, {0, 6}, {-6, 0}, {0, -6}};
  for (int i = 0; i < 4; ++i) add("s" + std::to_string(i), ids[i], at[i]);
  startAll();
  run(20);
  EXPECT_EQ(hub.op->availableUserIDs().size(), 3u);
  EXPECT_EQ(hub.op->bleManager()->connectedPeers().size(), 3u);  // the fourth was let go
  EXPECT_TRUE(hub.op->handshakeManager()->handshakes().empty());
  EXPECT_FALSE(hub.op->canAcceptConnections());
}

TEST_F(BLEMessageOperatorTest, ALostPeerTakesItsUserOrItsHandshakes) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0});
  VeltranaOptions otherNetwork;
  otherNetwork.sharedKey.assign(32, 0x5A);
  auto& c = add("c", kMiddle, {0, 1}, 8, otherNetwork);
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b) && a.op->handshakeManager()->handshakes().size() == 1; }));

  // c was never admitted: its loss is not reported, its handshake goes.
  air.cutLink(a.env, c.env);
  ASSERT_TRUE(runUntil([&] { return a.op->handshakeManager()->handshakes().empty(); }, 5));
  EXPECT_THAT(a.delegate->events, Not(Contains("disconnect c")));

  // b's loss takes its user, reported once, with the secure-connection
  // handshake it was running.
  a.op->establishSecureConnection(b.userID);
  ASSERT_EQ(a.op->handshakeManager()->handshakes().size(), 1u);
  air.cutLink(a.env, b.env);
  ASSERT_TRUE(runUntil([&] { return a.delegate->count("disconnect b") == 1; }, 5));
  run(15);
  EXPECT_EQ(a.delegate->count("disconnect b"), 1u);
  EXPECT_TRUE(a.op->availableUserIDs().empty());
  EXPECT_TRUE(a.op->handshakeManager()->handshakes().empty());
  EXPECT_TRUE(a.op->canAcceptConnections());
}

TEST_F(BLEMessageOperatorTest, SecureConnectionRequests) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0});
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b); }));
  const std::string notConnected =
      std::string(VeltranaError::description(VeltranaError::Kind::peerIsNotConnected));
  const std::string alreadySecure =
      std::string(VeltranaError::description(VeltranaError::Kind::connectionIsAlreadySecure));

  const Uuid stranger = *Uuid::parse(kMiddle);
  names[stranger] = "stranger";
  a.op->establishSecureConnection(stranger);
  EXPECT_EQ(a.delegate->events.back(), "insecure stranger: " + notConnected);

  b.op->establishSecureConnection(a.userID);  // the peripheral side may start it too
  ASSERT_TRUE(
      runUntil([&] { return a.delegate->count("secure b") == 1 && b.delegate->count("secure a") == 1; }));

  run(2);  // the last acknowledgements are sent
  const int sentBefore = a.delegate->sent;
  a.op->establishSecureConnection(b.userID);
  EXPECT_EQ(a.delegate->events.back(), "insecure b: " + alreadySecure);
  EXPECT_TRUE(a.op->handshakeManager()->handshakes().empty());
  run(2);
  EXPECT_EQ(a.delegate->sent, sentBefore);  // nothing went out
}

TEST_F(BLEMessageOperatorTest, ReportsAboutPeersWithoutAdmittedUserAreNotPassedOn) {
  auto& a = add("a", kHigh, {0, 0});
  VeltranaOptions otherNetwork;
  otherNetwork.sharedKey.assign(32, 0x5A);
  auto& c = add("c", kMiddle, {1, 0}, 8, otherNetwork);
  startAll();
  ASSERT_TRUE(runUntil([&] { return a.peer(c) && c.op->bleManager()->connectedPeers().size() == 1; }));
  auto peerOfC = a.peer(c);
  a.delegate->events.clear();

  // A packet with payload from a peer that was never admitted is dropped;
  // so is one without (bytes that open neither with the network's key nor
  // under a session end c's admitting handshake, and the link restarts).
  auto peerOfA = c.op->bleManager()->connectedPeers().front();
  c.op->bleManager()->send({1, 2}, Bytes{9, 9}, peerOfA, Uuid::random(c.env.random()));
  c.op->bleManager()->send({4, 5}, std::nullopt, peerOfA, Uuid::random(c.env.random()));
  run(2);
  EXPECT_TRUE(a.delegate->received.empty());
  EXPECT_THAT(a.delegate->events, Not(Contains(::testing::HasSubstr("connect"))));
  a.delegate->events.clear();

  a.op->peerDidEstablishSecureConnection(peerOfC);
  a.op->peerDidFailToEstablishSecureConnection(peerOfC,
                                               VeltranaError(VeltranaError::Kind::inconsistentConnection));
  EXPECT_THAT(a.delegate->events, IsEmpty());
}

TEST_F(BLEMessageOperatorTest, AnAdmissionRunAgainOnTheUsersLinkKeepsItsEntryAndReportsNothingNew) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0});
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b); }));
  auto first = a.op->user(b.userID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->blePeer()->userReference(), first);

  a.op->peerDidCompleteHandshake(a.peer(b));
  EXPECT_EQ(a.delegate->count("connect b"), 1u);
  ASSERT_EQ(a.op->availableUsers().size(), 1u);
  EXPECT_EQ(a.op->availableUsers().front(), first);

  a.op->removeAllAvailableUsers();
  EXPECT_TRUE(a.op->availableUserIDs().empty());
  EXPECT_THAT(a.delegate->events, Not(Contains("disconnect b")));
}

TEST_F(BLEMessageOperatorTest, TheLinkAndTheHandshakesTakeTheirBoundsFromTheKitsOptions) {
  VeltranaOptions options;
  options.bleMaxIgnoredPeers = 3;
  options.bleConnectionAttemptTimeout = std::chrono::milliseconds(1500);
  options.linkIncomingPacketIdleTimeout = std::chrono::milliseconds(2500);
  options.handshakeTimeout = std::chrono::milliseconds(4000);
  auto& a = add("a", kHigh, {0, 0}, 5, options);
  EXPECT_EQ(a.op->maximumAllowedConnections(), 5);
  const auto link = a.op->bleManager();
  EXPECT_EQ(link->settings().maxIgnoredPeers, 3u);
  EXPECT_EQ(link->settings().connectionAttemptTimeout, platform::seconds(1.5));
  EXPECT_EQ(link->transferEngine()->settings().incomingPacketIdleTimeout, platform::seconds(2.5));
  EXPECT_EQ(a.op->handshakeManager()->settings().handshakeTimeout, platform::seconds(4));
  EXPECT_EQ(link->userID(), a.userID);
  EXPECT_EQ(link->baseUUID(), options.baseUUID);
  EXPECT_EQ(a.op->bleManager(), link);  // made once
}

// The central's first report (unauthorised) is the same refusal, whichever
// error the check at creation named: one refusal, one report.
TEST_F(BLEMessageOperatorTest, ARefusedAuthorisationIsReportedOnceTheLinkIsInPlaceAndOnlyThen) {
  using Kind = VeltranaError::Kind;
  const std::pair<platform::bluetooth::Authorization, Kind> refusals[] = {
      {platform::bluetooth::Authorization::denied, Kind::BLEUsageNotGranted},
      {platform::bluetooth::Authorization::restricted, Kind::BLEUsageRestricted}};
  double x = 0;
  for (const auto& [authorization, reported] : refusals) {
    SCOPED_TRACE(platform::bluetooth::toString(authorization));
    auto& a = add(std::string(platform::bluetooth::toString(authorization)), kHigh, {x += 100, 0});
    air.setAuthorization(a.env, authorization);
    std::shared_ptr<BLEManager> seenFromTheReport;
    a.delegate->onFailure = [&] {
      if (!seenFromTheReport) seenFromTheReport = a.op->bleManager();  // the report may use the link
    };
    a.op->startLink();  // the first use makes the link
    const std::string refused = "fail " + std::string(VeltranaError::description(reported));
    ASSERT_THAT(a.delegate->events, ElementsAre(refused));
    EXPECT_EQ(seenFromTheReport, a.op->bleManager());
    run(5);
    EXPECT_THAT(a.delegate->events, ElementsAre(refused));
  }
}

// The link restarts itself when its last peer goes, and a power-off takes
// every peer: the restarted link finds the radio still off and says so
// again. The app hears each power-off once, and the next one again after
// the link has come back.
TEST_F(BLEMessageOperatorTest, EachPowerOffIsReportedOnceAlsoWhenItTookTheLastPeer) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0});
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b); }));
  const std::string poweredOff =
      "fail " + std::string(VeltranaError::description(VeltranaError::Kind::BLEPoweredOff));
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    a.delegate->events.clear();
    air.setPower(a.env, false);
    run(5);
    EXPECT_THAT(a.delegate->events, ElementsAre("disconnect b", "stop", poweredOff));
    air.setPower(a.env, true);
    ASSERT_TRUE(runUntil([&] { return admitted(a, b); }, 60));
    EXPECT_THAT(a.delegate->events, ElementsAre("disconnect b", "stop", poweredOff, "start", "connect b"));
  }
  // A stop and a start by the service begin afresh: a power-off found by
  // the new start is reported even though it is the last one reported.
  air.setPower(a.env, false);
  run(5);
  a.op->stopLink();
  a.delegate->events.clear();
  a.op->startLink();
  run(5);
  EXPECT_THAT(a.delegate->events, ElementsAre(poweredOff));
}

// MARK: Peers that are not admitted

// Centrals that link and never start the admitting handshake, one of them
// with a packet left open: each is let go once the handshake time-out has
// passed since it linked, with its open packet, and meanwhile holds a slot.
TEST_F(BLEMessageOperatorTest, ALinkedPeerNotAdmittedInTimeIsLetGoWithItsOpenPacket) {
  VeltranaOptions options;
  options.handshakeTimeout = std::chrono::seconds(4);
  auto& a = add("a", kHigh, {0, 0}, 3, options);
  a.op->startLink();
  std::vector<std::shared_ptr<testing::RogueDevice>> centrals;
  for (int i = 0; i < 2; ++i) {
    auto& env = world.addDevice("idle" + std::to_string(i));
    air.place(env, {1.0 + i, 0});
    centrals.push_back(testing::RogueDevice::make(env));
    centrals.back()->start();
  }
  const auto linked = [&] { return a.op->bleManager()->connectedPeers().size(); };
  ASSERT_TRUE(runUntil([&] { return linked() == 2 && centrals[0]->peerOf(a.userID); }));
  for (auto& central : centrals) central->connects = false;  // no second attempt once let go
  const auto linkedAt = world.runtime().elapsed();
  // A header that announces 200 metadata chunks, and nothing after it.
  centrals[0]->writeRaw({0x01, 200, 0, 0xAA}, centrals[0]->peerOf(a.userID));
  run(0.5);
  EXPECT_EQ(a.op->bleManager()->transferEngine()->state().incomingPackets, 1u);

  world.runtime().advance(linkedAt + std::chrono::seconds(4) - world.runtime().elapsed() -
                          std::chrono::milliseconds(200));
  EXPECT_EQ(linked(), 2u);
  run(0.5);
  EXPECT_EQ(linked(), 0u);
  EXPECT_EQ(a.op->bleManager()->transferEngine()->state().incomingPackets, 0u);
  EXPECT_TRUE(a.op->canAcceptConnections());
  // Nobody was reported (the link restarts as ever when its last peer goes).
  EXPECT_THAT(a.delegate->events, Not(Contains(::testing::HasSubstr("connect"))));
}

TEST_F(BLEMessageOperatorTest, PeersNotYetAdmittedCountTowardTheLimit) {
  auto& a = add("a", kHigh, {0, 0}, 2);
  a.op->startLink();
  std::vector<std::shared_ptr<testing::RogueDevice>> centrals;
  for (int i = 0; i < 3; ++i) {
    auto& env = world.addDevice("idle" + std::to_string(i));
    air.place(env, {1.0 + i, 0});
    centrals.push_back(testing::RogueDevice::make(env));
    centrals.back()->start();
    // One after the other, so that the first two have linked when the third comes.
    ASSERT_TRUE(runUntil([&] { return centrals.back()->peerOf(a.userID) != nullptr; }));
    centrals.back()->connects = false;
    run(0.2);
  }
  // The third was let go as soon as it subscribed, told to close the link
  // (and it did): the first two hold the slots.
  EXPECT_EQ(a.op->bleManager()->connectedPeers().size(), 2u);
  EXPECT_EQ(centrals[2]->peerOf(a.userID), nullptr);
  EXPECT_FALSE(a.op->canAcceptConnections());
  // A device found now is not connected to.
  auto& b = add("b", kLow, {0, 1});
  b.op->startLink();
  run(3);
  EXPECT_FALSE(admitted(a, b));
  // Once the idle centrals are let go, the slots are free again and b is admitted.
  ASSERT_TRUE(runUntil([&] { return admitted(a, b); }, 30));
}

// MARK: One user, one link

// Two devices claiming one user id are found together, and neither can prove
// a session: the first admission is the user's link and the other device is
// let go, nothing reported. Once the user's link ends, the device refused
// while it was up is tried again at once, not after the back-off that the
// refusal built up.
TEST_F(BLEMessageOperatorTest, AUserIsAdmittedThroughOneLinkAtATime) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b1 = add("b1", kLow, {1, 0});
  auto& b2 = add("b2", kLow, {0, 1});
  names[b1.userID] = "b";
  startAll();
  ASSERT_TRUE(runUntil([&] {
    return a.op->isUserAvailable(b1.userID) && a.op->bleManager()->connectedPeers().size() == 1 &&
           a.op->handshakeManager()->handshakes().empty();
  }));
  run(1);
  EXPECT_THAT(a.delegate->events, ElementsAre("start", "connect b"));
  ASSERT_EQ(a.op->availableUsers().size(), 1u);

  // The user's traffic goes over its one link.
  a.op->send({1, 2, 3}, Bytes{4, 5}, b1.userID, Uuid::random(a.env.random()));
  ASSERT_TRUE(runUntil([&] { return b1.delegate->received.size() + b2.delegate->received.size() == 1; }));
  auto& carrier = b1.delegate->received.empty() ? b2 : b1;
  auto& refused = &carrier == &b1 ? b2 : b1;
  const auto backoff = a.op->bleManager()->remainingBackoff(air.identifier(refused.env));
  ASSERT_TRUE(backoff);
  EXPECT_GT(*backoff, std::chrono::seconds(5));

  air.place(carrier.env, {100, 100});
  ASSERT_TRUE(runUntil([&] { return a.delegate->count("disconnect b") == 1; }));
  ASSERT_TRUE(runUntil([&] { return a.delegate->count("connect b") == 2; }, 5));
  a.op->send({1, 2, 3}, Bytes{4, 5}, b1.userID, Uuid::random(a.env.random()));
  ASSERT_TRUE(runUntil([&] { return !refused.delegate->received.empty(); }));
}

// A central refused with `reject` because its user is carried at the
// peripheral by another link (which it cannot replace without proving the
// session) is tried again every rescan interval, not after a back-off that
// its refusals built up, so it is admitted soon after that link ends.
TEST_F(BLEMessageOperatorTest, ACentralRefusedWhileItsUserIsLinkedElsewhereIsTriedAgainSoonAfter) {
  auto& b = add("b", kLow, {0, 0});
  auto& a1 = add("a1", kHigh, {-6, 0});
  auto& a2 = add("a2", kHigh, {6, 0});  // the same user, out of a1's range
  names[a1.userID] = "a";
  b.op->startLink();
  a1.op->startLink();
  ASSERT_TRUE(runUntil([&] { return admitted(a1, b); }));
  a2.op->startLink();
  run(60);  // refused again and again meanwhile
  EXPECT_FALSE(a2.op->isUserAvailable(b.userID));
  EXPECT_EQ(b.delegate->count("connect a"), 1u);
  const auto left = a2.op->bleManager()->remainingBackoff(air.identifier(b.env));
  ASSERT_TRUE(left);
  EXPECT_LE(*left, a2.op->settings().link.rescanInterval);
  air.place(a1.env, {-100, 0});
  ASSERT_TRUE(runUntil([&] { return b.delegate->count("disconnect a") == 1; }, 5));
  EXPECT_TRUE(runUntil([&] { return admitted(a2, b); }, 15));
}

// An admitted central runs its admitting handshake again over the same link
// (its radio blipped; the platform kept the peer object): the peer never
// counts against itself, so a full device keeps it, and the run reports
// nothing new on either side.
TEST_F(BLEMessageOperatorTest, AnAdmissionRunAgainOverTheSameLinkKeepsThePeerAndReportsNothingNew) {
  struct Case {
    const char* name;
    int limit;
    int others;
  };
  const Case cases[] = {
      {"full at a limit of one", 1, 0}, {"full at three with two others", 3, 2}, {"not full", 8, 0}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double x = 100.0 * n;
    const std::string suffix = std::to_string(n++);
    auto& a = add("a" + suffix, kHigh, {x, 0});
    auto& b = add("b" + suffix, kLow, {x + 1, 0}, c.limit);
    const char* others[] = {"22222222-2222-4222-8222-222222222222", "33333333-3333-4333-8333-333333333333"};
    std::vector<OperatorDevice*> extra;
    for (int i = 0; i < c.others; ++i)
      extra.push_back(&add("o" + std::to_string(i) + suffix, others[i], {x + 1, 1.0 + i}));
    a.op->startLink();
    b.op->startLink();
    for (auto* other : extra) other->op->startLink();
    ASSERT_TRUE(runUntil(
        [&] {
          if (!admitted(a, b)) return false;
          return std::ranges::all_of(extra, [&](auto* other) { return admitted(*other, b); });
        },
        30));
    run(2);
    EXPECT_EQ(b.op->canAcceptConnections(), c.limit > 1 + c.others);
    a.delegate->events.clear();
    b.delegate->events.clear();

    const auto link = a.peer(b);
    link->setHasFinishedHandshake(false);
    a.op->handshakeManager()->startHandshake(link);
    ASSERT_TRUE(runUntil(
        [&] { return link->hasFinishedHandshake() && b.op->handshakeManager()->handshakes().empty(); }));
    run(2);
    EXPECT_THAT(a.delegate->events, IsEmpty());
    EXPECT_THAT(b.delegate->events, IsEmpty());
    ASSERT_TRUE(admitted(a, b));
    a.op->send({1, 2, 3}, Bytes{4, 5}, b.userID, Uuid::random(a.env.random()));
    ASSERT_TRUE(runUntil([&] { return b.delegate->received.size() == 1; }));
  }
}

// A secure connection whose first message the link refuses to queue (the
// queue for the peer is at its bound) fails at once, from either side.
TEST_F(BLEMessageOperatorTest, ASecureConnectionRefusedAtTheQueueBoundFailsAtOnce) {
  VeltranaOptions options;
  options.linkMaxQueuedTransactionsPerPeer = 1;
  const std::string failed =
      std::string(VeltranaError::description(VeltranaError::Kind::cannotCreateSecureConnection));
  int n = 0;
  for (const bool centralAsks : {true, false}) {
    SCOPED_TRACE(centralAsks ? "the central asks" : "the peripheral asks");
    const double x = 100.0 * n;
    const std::string suffix = std::to_string(n++);
    auto& a = add("a" + suffix, kHigh, {x, 0}, 8, options);
    auto& b = add("b" + suffix, kLow, {x + 1, 0}, 8, options);
    a.op->startLink();
    b.op->startLink();
    ASSERT_TRUE(runUntil([&] { return admitted(a, b); }));
    run(2);
    auto& side = centralAsks ? a : b;
    auto& other = centralAsks ? b : a;
    side.op->send({1, 2, 3}, Bytes{4, 5}, other.userID, Uuid::random(side.env.random()));
    side.op->establishSecureConnection(other.userID);
    EXPECT_EQ(side.delegate->events.back(), "insecure " + other.name + ": " + failed);
    EXPECT_TRUE(side.op->handshakeManager()->handshakes().empty());
    // Once the queue has drained, a new request is answered with the secure connection.
    ASSERT_TRUE(runUntil([&] { return other.delegate->received.size() == 1; }));
    run(1);
    side.op->establishSecureConnection(other.userID);
    ASSERT_TRUE(runUntil([&] { return side.delegate->count("secure " + other.name) == 1; }));
  }
}

// A late report about a link's old peer object (the platform gives a new
// link to the same device the same platform peer) leaves the new link's user.
TEST_F(BLEMessageOperatorTest, ALateLossOfAnOldPeerObjectLeavesTheCurrentLinksUser) {
  auto& a = add("a", kHigh, {0, 0});
  auto& b = add("b", kLow, {1, 0});
  startAll();
  ASSERT_TRUE(runUntil([&] { return admitted(a, b); }));
  const auto current = a.peer(b);
  const auto* link = current->connectionType().peripheral();
  BLENearbyPeer nearby{link->peripheral, {b.userID, kMajorSDKVersion, DeviceType::iOS}};
  const auto old = std::make_shared<BLEPeer>(nearby, link->characteristic, a.env.clock().now());
  ASSERT_TRUE(BLEPeer::same(*old, *current));
  a.op->peerDidDisconnect(old);
  EXPECT_TRUE(a.op->isUserAvailable(b.userID));
  EXPECT_THAT(a.delegate->events, Not(Contains("disconnect b")));
  EXPECT_EQ(a.op->user(*old), nullptr);
  EXPECT_NE(a.op->user(*current), nullptr);
}

TEST(BLEUserTest, AUserNeedsAPeerWithAUserID) {
  EXPECT_EQ(BLEUser::make(nullptr), nullptr);
}

}  // namespace
}  // namespace veltrana
