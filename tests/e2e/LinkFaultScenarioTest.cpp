// The link under faults, as the apps see them: peers leaving, power cycles,
// lost acknowledgements, stalled peers, connection time-outs and the
// connection limit.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using testing::kMiddle;

class LinkFaultScenarioTest : public ::testing::Test {
 protected:
  /// a (the central) and b in range, started and linked; their apps' records cleared.
  void startPair() {
    ASSERT_NO_FATAL_FAILURE(world.startPair());
    world.clearRecords();
  }
  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }
  /// Runs until a and b are linked again and a message goes from b to a.
  void expectBackTogether(const std::string& message) {
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a(), b()); }, 60));
    world.sendAndWait(b(), message, TransmissionMode::p2p(a().userID),
                      [&] { return a().app->count("didReceiveData p2p from b: " + message) == 1; });
  }

  E2EWorld world;
};

// MARK: The last peer leaving

struct LeavingCase {
  const char* name;
  std::function<void(E2EWorld&, E2EDevice& b)> leave;
  std::function<void(E2EWorld&, E2EDevice& b)> comeBack;
};

void PrintTo(const LeavingCase& c, std::ostream* os) {
  *os << c.name;
}

class LastPeerLeavingTest : public LinkFaultScenarioTest,
                            public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(LastPeerLeavingTest, RestartsTheLinkAndTheAppHearsStartAgain) {
  ASSERT_NO_FATAL_FAILURE(startPair());
  GetParam().leave(world, b());
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didDisconnect b") == 1; }));
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didStart a") == 1; }));
  EXPECT_THAT(*a().kit->connectedPeers(), ::testing::IsEmpty());
  GetParam().comeBack(world, b());
  ASSERT_NO_FATAL_FAILURE(expectBackTogether("back"));
  EXPECT_THAT(a().events(), ElementsAre("didDisconnect b", "didStart a", "didConnect b",
                                        "didReceiveData p2p from b: back"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LastPeerLeavingTest,
    ::testing::Values(LeavingCase{"Stops", [](E2EWorld&, E2EDevice& b) { b.kit->stop(); },
                                  [](E2EWorld&, E2EDevice& b) { b.start(); }},
                      LeavingCase{"LinkCut",
                                  [](E2EWorld& w, E2EDevice& b) { w.air.cutLink(w.device("a").env, b.env); },
                                  [](E2EWorld& w, E2EDevice& b) { w.air.addLink(w.device("a").env, b.env); }},
                      LeavingCase{"WalksAway",
                                  [](E2EWorld& w, E2EDevice& b) {
                                    w.air.place(b.env, {50, 0});
                                  },
                                  [](E2EWorld& w, E2EDevice& b) {
                                    w.air.place(b.env, {5, 0});
                                  }},
                      LeavingCase{"PowersOff",
                                  [](E2EWorld& w, E2EDevice& b) { w.air.setPower(b.env, false); },
                                  [](E2EWorld& w, E2EDevice& b) { w.air.setPower(b.env, true); }}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: Faults during traffic

const std::string kPoweredOff =
    "didFailToStart " + std::string(VeltranaError::description(VeltranaError::Kind::BLEPoweredOff));

TEST_F(LinkFaultScenarioTest, PowerOffAndOnDuringTrafficDeliversNothingTwiceAndTheLinkComesBack) {
  ASSERT_NO_FATAL_FAILURE(startPair());
  const std::string big(20'000, 'x');
  for (int i = 0; i < 3; ++i)
    a().kit->send(testing::text(std::to_string(i) + big), TransmissionMode::p2p(b().userID));
  world.run(0.2);  // under way
  world.air.setPower(a().env, false);
  world.run(5);
  world.air.setPower(a().env, true);
  ASSERT_NO_FATAL_FAILURE(expectBackTogether("after"));
  world.run(30);
  for (int i = 0; i < 3; ++i)
    EXPECT_LE(b().app->count("didReceiveData p2p from a: " + std::to_string(i) + big), 1u) << i;
  // The peer goes first; the restart its loss causes meets the radio still
  // off, which the app has already heard of: one power-off, one report.
  // Power on starts the link again without a call from the app.
  auto events = a().events();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.rfind("didSendMessage", 0) == 0; }),
               events.end());
  EXPECT_THAT(events, ElementsAre("didDisconnect b", kPoweredOff, "didStart a", "didConnect b",
                                  "didReceiveData p2p from b: after"));
}

// MARK: Outages of the radio

/// One way a's Bluetooth stops working for a while, and how it comes back;
/// `report` is what a's app hears of it ("" for nothing).
struct OutageCase {
  const char* name;
  std::function<void(E2EWorld&, E2EDevice&)> begin;
  std::function<void(E2EWorld&, E2EDevice&)> end;
  std::string report;
};

void PrintTo(const OutageCase& c, std::ostream* os) {
  *os << c.name;
}

std::string failureToStart(VeltranaError::Kind kind) {
  return "didFailToStart " + std::string(VeltranaError::description(kind));
}

class RadioOutageTest : public LinkFaultScenarioTest, public ::testing::WithParamInterface<OutageCase> {};

// Every outage cuts a's connections on the air; a lets its peer go as b does,
// and the two are admitted again once the radio is back, with a message sent
// during the outage (when the kit takes it) delivered then.
TEST_P(RadioOutageTest, LetsThePeersGoAndAdmitsThemAgainWhenTheRadioIsBack) {
  const OutageCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startPair());
  c.begin(world, a());
  ASSERT_TRUE(world.runUntil([&] { return b().app->count("didDisconnect a") == 1; }, 10));
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didDisconnect b") == 1; }, 10));
  world.run(5);
  const auto peers = a().kit->connectedPeers();
  EXPECT_THAT(peers.value_or(std::vector<Uuid>{}), ::testing::IsEmpty());
  // A send while the radio is out is either refused at the call or kept
  // until the user is reachable again: never accepted and lost.
  bool accepted = false;
  try {
    a().kit->send(testing::text("meanwhile"), TransmissionMode::p2p(b().userID));
    accepted = true;
  } catch (const VeltranaError& error) {
    EXPECT_EQ(error.kind(), VeltranaError::Kind::serviceNotStarted);
  }
  world.run(30);
  EXPECT_EQ(b().app->count("didConnect a"), 0u);

  c.end(world, a());
  ASSERT_NO_FATAL_FAILURE(expectBackTogether("back"));
  if (accepted) {
    EXPECT_TRUE(world.runUntil([&] { return b().app->count("didReceiveData mesh from a: meanwhile") == 1; }));
  }
  std::vector<std::string> expected{"didDisconnect b"};
  if (!c.report.empty()) expected.push_back(c.report);
  for (const char* e : {"didStart a", "didConnect b", "didReceiveData p2p from b: back"})
    expected.push_back(e);
  auto events = a().events();
  events.erase(std::remove_if(events.begin(), events.end(),
                              [](const std::string& e) { return e.rfind("didSendMessage", 0) == 0; }),
               events.end());
  EXPECT_EQ(events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, RadioOutageTest,
    ::testing::Values(
        OutageCase{"PoweredOff", [](E2EWorld& w, E2EDevice& d) { w.air.setPower(d.env, false); },
                   [](E2EWorld& w, E2EDevice& d) { w.air.setPower(d.env, true); },
                   failureToStart(VeltranaError::Kind::BLEPoweredOff)},
        OutageCase{
            "Unauthorised",
            [](E2EWorld& w, E2EDevice& d) { w.air.setAuthorization(d.env, bt::Authorization::denied); },
            [](E2EWorld& w, E2EDevice& d) {
              w.air.setAuthorization(d.env, bt::Authorization::allowedAlways);
            },
            failureToStart(VeltranaError::Kind::BLEUsageNotGranted)},
        OutageCase{"Unsupported",
                   [](E2EWorld& w, E2EDevice& d) { w.air.setState(d.env, bt::ManagerState::unsupported); },
                   [](E2EWorld& w, E2EDevice& d) { w.air.setState(d.env, bt::ManagerState::poweredOn); },
                   failureToStart(VeltranaError::Kind::BLEUnsupported)},
        OutageCase{"Resetting",
                   [](E2EWorld& w, E2EDevice& d) { w.air.setState(d.env, bt::ManagerState::resetting); },
                   [](E2EWorld& w, E2EDevice& d) { w.air.setState(d.env, bt::ManagerState::poweredOn); },
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

/// A fault on the link between a and b that ends it, seen from each side: when
/// each hears of the loss (seconds after the send that meets the fault).
struct StuckCase {
  const char* name;
  std::function<void(E2EWorld&, E2EDevice& a, E2EDevice& b)> fault;
  std::function<void(E2EWorld&, E2EDevice& a, E2EDevice& b)> mend;
  bool fromA;      // the central writes; else the peripheral is read
  double aLosesB;  // seconds
  double bLosesA;
};

void PrintTo(const StuckCase& c, std::ostream* os) {
  *os << c.name;
}

class StuckTransferTest : public LinkFaultScenarioTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckTransferTest, ThePeerIsLostInBoundedTimeAndTheLinkComesBack) {
  const StuckCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startPair());
  c.fault(world, a(), b());
  E2EDevice& sender = c.fromA ? a() : b();
  E2EDevice& receiver = c.fromA ? b() : a();
  sender.kit->send(testing::text("stuck"), TransmissionMode::p2p(receiver.userID));
  const double sent = world.now();
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didDisconnect b") == 1; }, 60));
  EXPECT_NEAR(world.now() - sent, c.aLosesB, 0.5);
  ASSERT_TRUE(world.runUntil([&] { return b().app->count("didDisconnect a") == 1; }, 60));
  EXPECT_NEAR(world.now() - sent, c.bLosesA, 0.5);
  if (c.mend) c.mend(world, a(), b());
  ASSERT_NO_FATAL_FAILURE(expectBackTogether("again"));
  EXPECT_LE(receiver.app->count("didReceiveData p2p from " + sender.name + ": stuck"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StuckTransferTest,
    ::testing::Values(
        // The central gives a write up after its 3 s write time-out and ends the connection.
        StuckCase{
            "LostWriteAcknowledgement",
            [](E2EWorld& w, E2EDevice& a, E2EDevice& b) { w.air.dropNextWriteAcknowledgement(a.env, b.env); },
            nullptr, true, 3, 3},
        StuckCase{"StalledPeripheralWrittenTo",
                  [](E2EWorld& w, E2EDevice&, E2EDevice& b) { w.air.stallAttServer(b.env); },
                  [](E2EWorld& w, E2EDevice&, E2EDevice& b) { w.air.stallAttServer(b.env, false); }, true, 3,
                  3},
        // The peripheral gives the read up after its 3 s read time-out and tells the central to close.
        StuckCase{"StalledPeripheralRead",
                  [](E2EWorld& w, E2EDevice&, E2EDevice& b) { w.air.stallAttServer(b.env); },
                  [](E2EWorld& w, E2EDevice&, E2EDevice& b) { w.air.stallAttServer(b.env, false); }, false, 3,
                  3}),
    [](const auto& info) { return std::string(info.param.name); });

class ConnectionTimeOutTest : public LinkFaultScenarioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionTimeOutTest, TheCentralConnectsAgain) {
  const bool otherPeer = GetParam();
  ASSERT_NO_FATAL_FAILURE(startPair());
  if (otherPeer) {
    auto& c = world.add("c", kMiddle, {0, 5});
    c.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a(), c); }));
    a().app->clear();
  }
  world.air.disconnect(a().env, b().env, bt::BluetoothError::make(bt::ErrorCode::connectionTimeout));
  ASSERT_TRUE(world.runUntil([&] { return a().app->count("didDisconnect b") == 1; }));
  ASSERT_NO_FATAL_FAILURE(expectBackTogether("reconnected"));
  world.sendAndWait(a(), "and back", TransmissionMode::p2p(b().userID),
                    [&] { return b().app->count("didReceiveData p2p from a: and back") == 1; });
  // With another peer left, a connects to b again at once; when b was its
  // last peer, a's link restarts and finds b anew.
  if (otherPeer) {
    EXPECT_THAT(a().events(), ElementsAre("didDisconnect b", "didConnect b",
                                          "didReceiveData p2p from b: reconnected", "didSendMessage"));
  } else {
    EXPECT_THAT(a().events(), ElementsAre("didDisconnect b", "didStart a", "didConnect b",
                                          "didReceiveData p2p from b: reconnected", "didSendMessage"));
  }
}

INSTANTIATE_TEST_SUITE_P(LastOrNot, ConnectionTimeOutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AnotherPeerStays" : "LastPeer"; });

// MARK: The connection limit

class ConnectionLimitTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionLimitTest, AtALimitOfThreeAFourthPeerIsRefused) {
  const bool hubIsCentral = GetParam();
  E2EWorld world;
  VeltranaOptions limited;
  limited.maximumAllowedConnections = 3;
  auto& hub = world.add(
      "hub", hubIsCentral ? "FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF" : "00000000-0000-4000-8000-000000000001",
      {0, 0}, limited);
  std::vector<E2EDevice*> spokes;
  const bt::Position at[] = {{6, 0}, {0, 6}, {-6, 0}, {0, -6}};
  for (int i = 0; i < 4; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", 0x20000000u * (i + 1));
    spokes.push_back(&world.add("s" + std::to_string(i), id, at[i]));
  }
  hub.start();
  for (auto* s : spokes) s->start();
  world.run(60);
  EXPECT_EQ(hub.kit->connectedPeers()->size(), 3u);
  EXPECT_EQ(hub.events().size(), 4u);  // started, and three peers
  std::size_t refused = 0;
  for (auto* s : spokes) refused += E2EWorld::linked(hub, *s) ? 0 : 1;
  EXPECT_EQ(refused, 1u);
}

INSTANTIATE_TEST_SUITE_P(HubRole, ConnectionLimitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Central" : "Peripheral"; });

}  // namespace
}  // namespace veltrana
