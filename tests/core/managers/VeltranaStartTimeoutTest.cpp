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
using testing::FakeOperatorType;
using ::testing::IsEmpty;
using testing::RecordingVeltranaDelegate;

const std::string kUnknownFailure =
    "didFailToStart " + std::string(VeltranaError::description(Kind::BLEUnknownError));

// A service whose link never reports its start, with a start time-out of 5 s.
class VeltranaStartTimeoutTest : public ::testing::Test {
 protected:
  VeltranaStartTimeoutTest() {
    options.bleStartTimeout = std::chrono::seconds(5);
    manager = std::make_shared<VeltranaManager>(env, app, platform::LogLevel::error, options,
                                                std::vector<MessageOperatorFactory>{types.factory()});
  }

  void start() { manager->start(me, PropagationProfile::standard); }
  void advance(double s) { world.runtime().advance(platform::seconds(s)); }

  testing::SimulatedWorld world;
  platform::Environment& env = world.addDevice("me");
  VeltranaOptions options;
  FakeOperatorType types;
  std::shared_ptr<RecordingVeltranaDelegate> app = std::make_shared<RecordingVeltranaDelegate>();
  std::shared_ptr<VeltranaManager> manager;
  Uuid me = Uuid::random(env.random());
};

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
              ElementsAre("didFailToStop " + std::string(VeltranaError::description(Kind::serviceNotStarted)),
                          "didDestroySession"));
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

TEST_F(VeltranaStartTimeoutTest, TheDefaultIsThirtySeconds) {
  EXPECT_EQ(VeltranaOptions{}.bleStartTimeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace veltrana
