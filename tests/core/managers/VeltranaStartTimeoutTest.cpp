#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeMessageOperator.h"
#include "RecordingVeltranaDelegate.h"
#include "core/VeltranaManager.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {
namespace {

using Kind = VeltranaError::Kind;
using ::testing::ElementsAre;
using testing::FakeMessageOperator;
using testing::FakeOperatorType;
using ::testing::IsEmpty;
using testing::RecordingVeltranaDelegate;

std::string described(Kind kind) {
  return std::string(VeltranaError::description(kind));
}

const std::string kUnknownFailure = "didFailToStart " + described(Kind::BLEUnknownError);

/// A service whose link reports its start only when the test says so, with
/// a start time-out of 5 s. `onMade` runs on each operator as it is made,
/// inside the start that makes it.
struct TimedDevice {
  static VeltranaOptions withFiveSecondStart() {
    VeltranaOptions options;
    options.bleStartTimeout = std::chrono::seconds(5);
    return options;
  }

  void start() { manager->start(me, PropagationProfile::standard); }
  void advance(double s) { world.runtime().advance(platform::seconds(s)); }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  VeltranaOptions options = withFiveSecondStart();
  std::function<void(FakeMessageOperator&)> onMade;
  FakeOperatorType types{[this](FakeMessageOperator& made) {
    if (onMade) onMade(made);
  }};
  std::shared_ptr<RecordingVeltranaDelegate> app = std::make_shared<RecordingVeltranaDelegate>();
  std::shared_ptr<VeltranaManager> manager = std::make_shared<VeltranaManager>(
      env, app, platform::LogLevel::error, options, std::vector<MessageOperatorFactory>{types.factory()});
  Uuid me = Uuid::random(env.random());
};

class VeltranaStartTimeoutTest : public ::testing::Test, protected TimedDevice {};

TEST_F(VeltranaStartTimeoutTest, AnUnreportedStartFailsAtTheTimeOutAndTakesItsLinkDown) {
  start();
  const Uuid peer = Uuid::random(env.random());
  types.latest().admit(peer);  // the central role admits a peer while advertising never begins
  advance(4.9);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::startInProgress());
  EXPECT_THAT(app->events, ElementsAre("didConnect " + peer.toString()));

  advance(0.1);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
  EXPECT_FALSE(env.isStarted());
  EXPECT_EQ(types.latest().linkStops, 1);
  EXPECT_THAT(types.latest().availableUserIDs(), IsEmpty());
  EXPECT_THAT(app->events, ElementsAre("didConnect " + peer.toString(), "didDisconnect " + peer.toString(),
                                       kUnknownFailure));

  // Nothing of the failed start is left: a late report starts nothing, the
  // link delivers nothing, and a stop has nothing to stop.
  app->events.clear();
  types.latest().reportStarted();
  types.latest().deliver(Bytes{1, 2, 3}, Bytes{4}, peer);
  advance(60);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
  manager->stopService(false);
  manager->destroySession();
  EXPECT_THAT(app->events,
              ElementsAre("didFailToStop " + described(Kind::serviceNotStarted), "didDestroySession"));
}

TEST_F(VeltranaStartTimeoutTest, AReportedStartCancelsTheTimeOut) {
  start();
  advance(1);
  types.latest().reportStarted();
  advance(10);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::started());
  EXPECT_THAT(app->events, ElementsAre("didStart " + me.toString()));
}

TEST_F(VeltranaStartTimeoutTest, TheTimeOutOfAnEarlierStartDoesNotEndALaterOne) {
  // The first start fails at once (Bluetooth off); a second start follows 3 s later.
  start();
  types.latest().reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
  advance(3);
  start();
  advance(2.5);  // past the first start's deadline, before the second's
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::startInProgress());
  advance(2.5);
  EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
  EXPECT_EQ(std::count(app->events.begin(), app->events.end(), kUnknownFailure), 1);
}

TEST(VeltranaStartTimeoutInterleavings, AnEarlierStartsTimeOutLandingInsideALaterStartEndsNothing) {
  // The first start waits for Bluetooth; its time-out comes due while a
  // second start is still making its components or bringing its link up.
  enum class Landing { whileMade, whileBroughtUp };
  for (Landing landing : {Landing::whileMade, Landing::whileBroughtUp}) {
    for (bool stopBetween : {false, true}) {
      for (bool laterReports : {true, false}) {
        SCOPED_TRACE(std::string(landing == Landing::whileMade ? "while made" : "while brought up") +
                     (stopBetween ? ", stopped between" : "") +
                     (laterReports ? ", the later link reports" : ", the later link is silent"));
        TimedDevice d;
        d.start();
        FakeMessageOperator& first = d.types.latest();
        first.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
        if (stopBetween) d.manager->stopService(false);
        d.advance(4);  // 1 s before the first start's deadline
        d.app->events.clear();

        // The main queue runs past that deadline from inside the later start.
        const auto pastTheFirstDeadline = [&d](FakeMessageOperator&) { d.advance(2); };
        d.onMade = [&](FakeMessageOperator& made) {
          made.startsAtOnce = laterReports;
          if (landing == Landing::whileMade)
            pastTheFirstDeadline(made);
          else
            made.duringStart = pastTheFirstDeadline;
        };
        d.start();
        d.onMade = {};
        FakeMessageOperator& later = d.types.latest();
        ASSERT_NE(&later, &first);
        later.duringStart = {};

        // The later start's one outcome, and its link still up.
        EXPECT_EQ(later.linkStops, 0);
        EXPECT_EQ(first.linkStops, 1);
        if (laterReports) {
          EXPECT_THAT(d.app->events, ElementsAre("didStart " + d.me.toString()));
          EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::started());
          EXPECT_TRUE(d.env.isStarted());
          d.advance(60);
          EXPECT_THAT(d.app->events, ElementsAre("didStart " + d.me.toString()));
          continue;
        }
        EXPECT_THAT(d.app->events, IsEmpty());
        EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::startInProgress());
        // Its own time-out, armed when it returned, still ends it.
        d.advance(4.9);
        EXPECT_THAT(d.app->events, IsEmpty());
        d.advance(0.1);
        EXPECT_THAT(d.app->events, ElementsAre(kUnknownFailure));
        EXPECT_EQ(later.linkStops, 1);
        EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::notStarted());
      }
    }
  }
}

TEST(VeltranaStartTimeoutInterleavings, AStopAndAStartTimeOutLandingInsideEachOther) {
  struct Row {
    const char* name;
    // Reaches the state: the start is unreported (its time-out will end it),
    // or its link waits for Bluetooth (a stop will end it).
    bool waitingForBluetooth;
    // The call the test makes; the call made from inside the link's stop.
    std::function<void(TimedDevice&)> call;
    std::function<void(TimedDevice&)> inside;
    std::vector<std::string> heard;
  };
  const std::string refusedStart = "didFailToStart " + described(Kind::startInProgress);
  const std::string refusedStop = "didFailToStop " + described(Kind::startInProgress);
  const std::string refusedDestroy = "didFailToDestroySession " + described(Kind::startInProgress);
  const Row rows[] = {
      // The time-out comes due while a stop takes the waiting links down:
      // the stop has the last word.
      {"the time-out inside a stop",
       true,
       [](TimedDevice& d) { d.manager->stopService(false); },
       [](TimedDevice& d) { d.advance(2); },
       {"didStop"}},
      // A call lands while the time-out takes the links down: the start is
      // still in progress until its failure is reported.
      {"a stop inside the time-out",
       false,
       [](TimedDevice& d) { d.advance(2); },
       [](TimedDevice& d) { d.manager->stopService(false); },
       {refusedStop, kUnknownFailure}},
      {"a start inside the time-out",
       false,
       [](TimedDevice& d) { d.advance(2); },
       [](TimedDevice& d) { d.start(); },
       {refusedStart, kUnknownFailure}},
      {"a destruction inside the time-out",
       false,
       [](TimedDevice& d) { d.advance(2); },
       [](TimedDevice& d) { d.manager->destroySession(); },
       {refusedDestroy, kUnknownFailure}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TimedDevice d;
    d.start();
    FakeMessageOperator& link = d.types.latest();
    if (row.waitingForBluetooth) link.reportStartFailure(VeltranaError(Kind::BLEPoweredOff));
    d.advance(4);
    d.app->events.clear();
    bool landed = false;
    link.duringStop = [&](FakeMessageOperator&) {
      if (!std::exchange(landed, true)) row.inside(d);
    };
    row.call(d);
    EXPECT_EQ(d.app->events, row.heard);
    EXPECT_EQ(link.linkStops, 1);
    EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::notStarted());
    EXPECT_EQ(d.types.made().size(), 1u);  // no refused call made a link

    // Nothing is left to end, and a new start runs as usual.
    d.app->events.clear();
    d.advance(60);
    d.manager->stopService(false);
    EXPECT_THAT(d.app->events, ElementsAre("didFailToStop " + described(Kind::serviceNotStarted)));
    d.start();
    d.types.latest().reportStarted();
    EXPECT_EQ(d.manager->serviceStatus(), ServiceStatus::started());
  }
}

TEST_F(VeltranaStartTimeoutTest, TheDefaultIsThirtySeconds) {
  EXPECT_EQ(VeltranaOptions{}.bleStartTimeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace veltrana
