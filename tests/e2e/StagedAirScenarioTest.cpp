// What an app does with the air its kits run on: it stages the devices
// through the public SimulatedAir alone, and a started kit says in its log
// that it runs on that simulated air.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "E2EWorld.h"
#include "platform/log/CapturingLogHandler.h"
#include "veltrana/platform/bluetooth/SimulatedAir.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;

TEST(StagedAirScenarioTest, KitsMeetPartAndMeetAgainAsTheAppStagesThem) {
  E2EWorld world;
  platform::bluetooth::SimulatedAir& air = world.air;  // only what an app has
  E2EDevice& a = world.add("a", testing::kHigh, {0, 0});
  E2EDevice& b = world.add("b", testing::kLow, {30, 0});
  a.start();
  b.start();
  EXPECT_FALSE(world.runUntil([&] { return a.app->count("didConnect b") > 0; }, 10));  // out of range

  air.place(b.env, {6, 0});
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));

  air.place(b.env, {60, 0});
  ASSERT_TRUE(world.runUntil(
      [&] { return a.app->count("didDisconnect b") == 1 && b.app->count("didDisconnect a") == 1; }));

  air.addLink(a.env, b.env);  // an explicit link, whatever the distance
  ASSERT_TRUE(world.runUntil([&] { return a.app->count("didConnect b") == 2 && E2EWorld::linked(a, b); }));
}

TEST(StagedAirScenarioTest, AStartSaysAtInfoLevelThatTheKitRunsOnTheSimulatedAir) {
  const std::string line =
      "The VeltranaSDK runs on the simulated Bluetooth LE air: it reaches only devices of this process on "
      "the "
      "same air";
  for (bool verbose : {true, false}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    testing::SimulatedWorld world;
    platform::Environment& env = world.addDevice("app");
    platform::CapturingLogHandler log;
    env.logger().setHandler(log.handler());
    auto app = std::make_shared<testing::AppRecorder>(std::make_shared<std::map<Uuid, std::string>>());
    Veltrana kit(app, verbose, {}, env);
    kit.start(std::nullopt, PropagationProfile::standard);
    ASSERT_TRUE(
        world.runtime().runUntil([&] { return kit.currentUserId().has_value(); }, platform::seconds(30)));

    bool logged = false;
    for (const auto& record : log.records()) {
      if (record.message == line) {
        EXPECT_EQ(record.level, platform::LogLevel::info);
        logged = true;
      }
    }
    EXPECT_EQ(logged, verbose);
  }
}

}  // namespace
}  // namespace veltrana
