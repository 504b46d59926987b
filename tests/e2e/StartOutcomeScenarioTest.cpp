// Every start has one outcome within a bound, as whole kits see it: the
// app's start refused the use of Bluetooth, and the starts the service makes
// by itself (Bluetooth back while it waits, the link's restart when its last
// peer leaves or a reset ends) whose advertising cannot begin.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = VeltranaError::Kind;

std::string failedToStart(Kind kind) {
  return "didFailToStart " + std::string(VeltranaError::description(kind));
}

const std::string kTimedOut = failedToStart(Kind::BLEUnknownError);
const std::string kNotStarted =
    "didFailToStop " + std::string(VeltranaError::description(Kind::serviceNotStarted));

/// a's start time-out.
constexpr double kStartTimeout = 10;

VeltranaOptions withTenSecondStart() {
  VeltranaOptions options;
  options.bleStartTimeout = std::chrono::seconds(static_cast<int>(kStartTimeout));
  return options;
}

// MARK: A start refused the use of Bluetooth

struct RefusalCase {
  const char* name;
  bt::Authorization authorization;
  Kind reported;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedStartTest : public ::testing::TestWithParam<RefusalCase> {};

// One refusal, one report, on the caller's thread; every later real change of
// the Bluetooth state is reported once.
TEST_P(RefusedStartTest, IsReportedOnceAndEveryLaterChangeOnce) {
  const RefusalCase& c = GetParam();
  E2EWorld world;
  E2EDevice& a = world.add("a", testing::kHigh, {0, 0});
  world.air.setAuthorization(a.env, c.authorization);
  a.start();
  EXPECT_THAT(a.events(), ElementsAre(failedToStart(c.reported)));
  world.run(60);
  EXPECT_THAT(a.events(), ElementsAre(failedToStart(c.reported)));
  EXPECT_FALSE(Veltrana::isStarted(a.env));

  world.air.setAuthorization(a.env, bt::Authorization::allowedAlways);
  world.run(5);
  world.air.setAuthorization(a.env, bt::Authorization::denied);
  world.run(5);
  world.air.setAuthorization(a.env, bt::Authorization::allowedAlways);
  world.run(5);
  world.air.setPower(a.env, false);
  world.run(5);
  EXPECT_THAT(a.events(),
              ElementsAre(failedToStart(c.reported), "didStart a", failedToStart(Kind::BLEUsageNotGranted),
                          "didStart a", failedToStart(Kind::BLEPoweredOff)));
}

INSTANTIATE_TEST_SUITE_P(
    Authorizations, RefusedStartTest,
    ::testing::Values(RefusalCase{"Denied", bt::Authorization::denied, Kind::BLEUsageNotGranted},
                      RefusalCase{"Restricted", bt::Authorization::restricted, Kind::BLEUsageRestricted}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: Starts the service makes by itself

/// a, with a ten-second start time-out, and b 5 m away, whose id lies
/// between the two that a may have.
class PairTest : public ::testing::Test {
 protected:
  /// Adds a with this id, and b; neither started.
  void addPair(const char* aUserID) {
    world.add("a", aUserID, {0, 0}, withTenSecondStart());
    world.add("b", testing::kMiddle, {5, 0});
  }
  /// Starts b, then a, runs until they have admitted each other and clears
  /// the apps' records.
  void startLinked() {
    b().start();
    a().start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a(), b()); }));
    world.clearRecords();
  }
  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  E2EWorld world;
};

/// Checks that a is off the air as after a timed-out start of its own, and
/// that a new start brings it back as the same user, linked with b again.
void expectOffTheAirUntilStartedAgain(E2EWorld& world, E2EDevice& a, E2EDevice& b) {
  EXPECT_FALSE(Veltrana::isStarted(a.env));
  EXPECT_FALSE(a.kit->currentUserId());
  EXPECT_FALSE(a.kit->connectedPeers());
  world.run(30);
  EXPECT_FALSE(E2EWorld::admits(b, a.userID));
  world.clearRecords();
  a.kit->stop();
  EXPECT_THAT(a.events(), ElementsAre(kNotStarted));

  world.clearRecords();
  a.start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 60));
  EXPECT_THAT(a.events(), ElementsAre("didStart a", "didConnect b"));
  EXPECT_EQ(a.kit->currentUserId(), a.userID);
}

/// How a comes to wait for Bluetooth, and how Bluetooth comes back.
struct WaitingCase {
  const char* name;
  /// a's user id; the higher one's central role connects to b.
  const char* userID;
  /// Whether a was started (and linked with b) before the outage; otherwise
  /// a starts while Bluetooth is out.
  bool startedBefore;
  std::function<void(E2EWorld&, E2EDevice&)> outage;
  std::function<void(E2EWorld&, E2EDevice&)> back;
  Kind reported;
};

void PrintTo(const WaitingCase& c, std::ostream* os) {
  *os << c.name;
}

class BluetoothBackTest : public PairTest, public ::testing::WithParamInterface<WaitingCase> {};

// Bluetooth returns while the service waits, and advertising cannot begin:
// within the start time-out the service is off the air, also when its
// central role admitted b meanwhile.
TEST_P(BluetoothBackTest, AStartWhoseAdvertisingFailsEndsWithinTheStartTimeOut) {
  const WaitingCase& c = GetParam();
  addPair(c.userID);
  E2EDevice& a = this->a();
  E2EDevice& b = this->b();
  if (c.startedBefore) {
    ASSERT_NO_FATAL_FAILURE(startLinked());
    c.outage(world, a);
    ASSERT_TRUE(world.runUntil([&] { return a.app->count(failedToStart(c.reported)) == 1; }));
  } else {
    b.start();
    c.outage(world, a);
    a.start();
  }
  world.run(5);
  ASSERT_FALSE(Veltrana::isStarted(a.env));
  world.clearRecords();

  world.air.failNextAdvertisingStart(a.env);
  c.back(world, a);
  const double back = world.now();
  ASSERT_TRUE(world.runUntil([&] { return a.app->count(kTimedOut) == 1; }, 60));
  EXPECT_LE(world.now() - back, kStartTimeout + 1);
  const bool central = a.userID > b.userID;
  if (central) {
    EXPECT_THAT(a.events(), ElementsAre("didConnect b", "didDisconnect b", kTimedOut));
  } else {
    EXPECT_THAT(a.events(), ElementsAre(kTimedOut));
  }
  ASSERT_NO_FATAL_FAILURE(expectOffTheAirUntilStartedAgain(world, a, b));
}

void powerOff(E2EWorld& w, E2EDevice& d) {
  w.air.setPower(d.env, false);
}
void powerOn(E2EWorld& w, E2EDevice& d) {
  w.air.setPower(d.env, true);
}
void deny(E2EWorld& w, E2EDevice& d) {
  w.air.setAuthorization(d.env, bt::Authorization::denied);
}
void allow(E2EWorld& w, E2EDevice& d) {
  w.air.setAuthorization(d.env, bt::Authorization::allowedAlways);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, BluetoothBackTest,
    ::testing::Values(
        WaitingCase{"PoweredOffWhileStarted", testing::kHigh, true, powerOff, powerOn, Kind::BLEPoweredOff},
        WaitingCase{"PoweredOffWhileStartedAsPeripheral", testing::kLow, true, powerOff, powerOn,
                    Kind::BLEPoweredOff},
        WaitingCase{"DeniedWhileStarted", testing::kHigh, true, deny, allow, Kind::BLEUsageNotGranted},
        WaitingCase{"OffWhenStarted", testing::kHigh, false, powerOff, powerOn, Kind::BLEPoweredOff},
        WaitingCase{"DeniedWhenStarted", testing::kHigh, false, deny, allow, Kind::BLEUsageNotGranted}),
    [](const auto& info) { return std::string(info.param.name); });

/// What makes a's link restart itself (its last peer gone), and what brings
/// b back.
struct RestartCase {
  const char* name;
  const char* userID;
  std::function<void(E2EWorld&, E2EDevice& a, E2EDevice& b)> cause;
  std::function<void(E2EWorld&, E2EDevice& a, E2EDevice& b)> comeBack;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedRestartTest : public PairTest, public ::testing::WithParamInterface<RestartCase> {};

// The link restarts itself and its advertising cannot begin: within the
// start time-out the service is off the air and the app is told, instead of
// staying "started" where nobody can find it.
TEST_P(FailedRestartTest, EndsOffTheAirWithinTheStartTimeOut) {
  const RestartCase& c = GetParam();
  addPair(c.userID);
  E2EDevice& a = this->a();
  E2EDevice& b = this->b();
  ASSERT_NO_FATAL_FAILURE(startLinked());

  world.air.failNextAdvertisingStart(a.env);
  c.cause(world, a, b);
  ASSERT_TRUE(world.runUntil([&] { return a.app->count("didDisconnect b") == 1; }));
  const double restarted = world.now();
  c.comeBack(world, a, b);
  ASSERT_TRUE(world.runUntil([&] { return a.app->count(kTimedOut) == 1; }, 60));
  EXPECT_LE(world.now() - restarted, kStartTimeout + 2);
  EXPECT_EQ(a.app->count("didStart a"), 0u);
  if (a.userID > b.userID) {
    // a's central role admitted b again meanwhile; the time-out lets it go.
    EXPECT_THAT(a.events(), ElementsAre("didDisconnect b", "didConnect b", "didDisconnect b", kTimedOut));
  } else {
    EXPECT_THAT(a.events(), ElementsAre("didDisconnect b", kTimedOut));
  }
  ASSERT_NO_FATAL_FAILURE(expectOffTheAirUntilStartedAgain(world, a, b));
}

void walkAway(E2EWorld& w, E2EDevice&, E2EDevice& b) {
  w.air.place(b.env, {50, 0});
}
void walkBack(E2EWorld& w, E2EDevice&, E2EDevice& b) {
  w.air.place(b.env, {5, 0});
}
void stopB(E2EWorld&, E2EDevice&, E2EDevice& b) {
  b.kit->stop();
}
void startB(E2EWorld&, E2EDevice&, E2EDevice& b) {
  b.start();
}
void resetA(E2EWorld& w, E2EDevice& a, E2EDevice&) {
  w.air.setState(a.env, bt::ManagerState::resetting);
}
void resetEnds(E2EWorld& w, E2EDevice& a, E2EDevice&) {
  w.run(1);
  w.air.setState(a.env, bt::ManagerState::poweredOn);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedRestartTest,
    ::testing::Values(RestartCase{"PeerWalksAway", testing::kHigh, walkAway, walkBack},
                      RestartCase{"PeerWalksAwayFromThePeripheral", testing::kLow, walkAway, walkBack},
                      RestartCase{"PeerStops", testing::kHigh, stopB, startB},
                      RestartCase{"PeerStopsOnThePeripheral", testing::kLow, stopB, startB},
                      RestartCase{"ResetEnds", testing::kHigh, resetA, resetEnds},
                      RestartCase{"ResetEndsOnThePeripheral", testing::kLow, resetA, resetEnds}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: A call inside the time-out's reports

/// The app of a: records as every app does, and makes one call from inside
/// the next veltranaDidDisconnect once armed.
class CallingApp : public testing::AppRecorder {
 public:
  using AppRecorder::AppRecorder;
  void veltranaDidDisconnect(const Uuid& from) override {
    AppRecorder::veltranaDidDisconnect(from);
    if (auto call = std::exchange(onNextDisconnect, {})) call();
  }
  std::function<void()> onNextDisconnect;
};

/// A start the service made by itself, and the app's call from inside the
/// time-out's report of b's disconnection.
struct CallInsideCase {
  const char* name;
  /// The link restarts after b walked away (and comes back); otherwise
  /// Bluetooth comes back after an outage.
  bool restart;
  bool destroying;
};

void PrintTo(const CallInsideCase& c, std::ostream* os) {
  *os << c.name;
}

class CallInsideTheTimeOutTest : public PairTest, public ::testing::WithParamInterface<CallInsideCase> {};

// Natural app code: stop (or destroy the session) when the last peer leaves.
// When that peer is let go by the time-out of a start whose advertising
// failed, the call is either refused and the start's one failure follows, or
// accepted with nothing of the ended start after it; either way a is off the
// air, and a new start brings it back.
TEST_P(CallInsideTheTimeOutTest, IsRefusedBeforeTheFailureOrEndsTheStart) {
  const CallInsideCase& c = GetParam();
  addPair(testing::kHigh);  // a's central role admits b while advertising fails
  E2EDevice& a = this->a();
  E2EDevice& b = this->b();
  auto names = std::make_shared<std::map<Uuid, std::string>>(
      std::map<Uuid, std::string>{{a.userID, "a"}, {b.userID, "b"}});
  auto app = std::make_shared<CallingApp>(names);
  a.kit.reset();
  a.app = app;
  a.kit = std::make_unique<Veltrana>(app, false, a.options, a.env);
  ASSERT_NO_FATAL_FAILURE(startLinked());

  world.air.failNextAdvertisingStart(a.env);
  if (c.restart) {
    world.air.place(b.env, {50, 0});
    ASSERT_TRUE(world.runUntil([&] { return a.app->count("didDisconnect b") == 1; }));
  } else {
    world.air.setPower(a.env, false);
    ASSERT_TRUE(world.runUntil([&] { return a.app->count(failedToStart(Kind::BLEPoweredOff)) == 1; }));
    world.run(5);
  }
  world.clearRecords();
  app->onNextDisconnect = [&a, destroying = c.destroying] {
    if (destroying) {
      a.kit->destroySession();
    } else {
      a.kit->stop();
    }
  };
  if (c.restart) {
    world.air.place(b.env, {5, 0});
  } else {
    world.air.setPower(a.env, true);
  }
  ASSERT_TRUE(world.runUntil([&] { return !app->onNextDisconnect && a.app->count("didConnect b") == 1; }, 60));
  world.run(kStartTimeout + 5);

  const std::string accepted = c.destroying ? "didDestroySession" : "didStop";
  const std::string refusal = c.destroying ? "didFailToDestroySession " : "didFailToStop ";
  EXPECT_THAT(a.events(), ::testing::AnyOf(ElementsAre("didConnect b", "didDisconnect b",
                                                       ::testing::StartsWith(refusal), kTimedOut),
                                           ElementsAre("didConnect b", "didDisconnect b", accepted)));
  EXPECT_EQ(a.app->count("didStart a"), 0u);
  ASSERT_NO_FATAL_FAILURE(expectOffTheAirUntilStartedAgain(world, a, b));
}

INSTANTIATE_TEST_SUITE_P(Calls, CallInsideTheTimeOutTest,
                         ::testing::Values(CallInsideCase{"StopInARestart", true, false},
                                           CallInsideCase{"DestroyInARestart", true, true},
                                           CallInsideCase{"StopWithBluetoothBack", false, false},
                                           CallInsideCase{"DestroyWithBluetoothBack", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One device's failed restart is its own: the devices around it go on
// linking with each other.
TEST(FailedRestartScenario, TheOtherDevicesStayLinkedWithEachOther) {
  E2EWorld world;
  E2EDevice& a = world.add("a", testing::kHigh, {0, 0}, withTenSecondStart());
  E2EDevice& b = world.add("b", testing::kMiddle, {6, 0});
  E2EDevice& c = world.add("c", testing::kLow, {12, 0});  // in range of b only
  for (E2EDevice* d : {&a, &b, &c}) d->start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b) && E2EWorld::linked(b, c); }));
  world.clearRecords();

  world.air.failNextAdvertisingStart(a.env);
  world.air.place(b.env, {14, 0});  // out of a's range, still in c's
  ASSERT_TRUE(world.runUntil([&] { return a.app->count(kTimedOut) == 1; }, 60));
  world.sendAndWait(b, "still here", TransmissionMode::p2p(c.userID),
                    [&] { return c.app->count("didReceiveData p2p from b: still here") == 1; });
  EXPECT_TRUE(E2EWorld::linked(b, c));
  EXPECT_EQ(b.app->count("didDisconnect c"), 0u);
  EXPECT_EQ(c.app->count("didDisconnect b"), 0u);
}

// A second outage inside a start the service makes by itself: the service
// waits for Bluetooth again, with no bound, and comes back when it returns.
TEST_F(PairTest, ASecondOutageInsideAStartByItselfWaitsForBluetoothAgain) {
  addPair(testing::kHigh);
  E2EDevice& a = this->a();
  E2EDevice& b = this->b();
  ASSERT_NO_FATAL_FAILURE(startLinked());
  world.air.setPower(a.env, false);
  world.run(5);
  world.clearRecords();

  world.air.failNextAdvertisingStart(a.env);
  world.air.setPower(a.env, true);
  world.run(kStartTimeout / 2);
  world.air.setPower(a.env, false);
  world.run(3 * kStartTimeout);
  EXPECT_FALSE(Veltrana::isStarted(a.env));
  world.air.setPower(a.env, true);
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 60));
  world.run(3 * kStartTimeout);

  // Off, on (b admitted by the central role while advertising fails), off
  // again: each change once; then back on, started as the same user.
  std::vector<std::string> expected;
  if (a.app->count("didConnect b") == 2) expected = {"didConnect b", "didDisconnect b"};
  for (const std::string& e :
       {failedToStart(Kind::BLEPoweredOff), std::string("didStart a"), std::string("didConnect b")})
    expected.push_back(e);
  EXPECT_THAT(a.events(), ElementsAreArray(expected));
  EXPECT_TRUE(Veltrana::isStarted(a.env));
  EXPECT_EQ(a.kit->currentUserId(), a.userID);
}

}  // namespace
}  // namespace veltrana
