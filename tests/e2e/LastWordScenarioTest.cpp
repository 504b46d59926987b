// The app's stop and destroySession against the radio, as whole kits see
// them: whatever the service is waiting for (Bluetooth to come back, an
// advertising start that never comes), the call ends it, nothing of it stays
// on the air and nothing comes back by itself; and the user that follows a
// destroyed session is told only of its own sends.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"
#include "core/VeltranaManager.h"
#include "storage/KeychainRepository.h"

namespace veltrana {
namespace {

using ::testing::Contains;
using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

std::string failedToStart(VeltranaError::Kind kind) {
  return "didFailToStart " + std::string(VeltranaError::description(kind));
}

/// Where a's app stands when it calls, a (the central) and b having met.
enum class Standing { started, poweredOff, unauthorised, startTimedOut };

struct LastWordCase {
  const char* name;
  Standing standing;
  bool destroying;
  /// What a's app hears of its call, and nothing else from then on.
  std::vector<std::string> told;
};

void PrintTo(const LastWordCase& c, std::ostream* os) {
  *os << c.name;
}

class LastWordScenarioTest : public ::testing::TestWithParam<LastWordCase> {
 protected:
  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  void reach(Standing standing) {
    if (standing != Standing::startTimedOut) {
      ASSERT_NO_FATAL_FAILURE(world.startPair());
      if (standing == Standing::poweredOff) {
        world.air.setPower(a().env, false);
        ASSERT_TRUE(world.runUntil(
            [&] { return a().app->count(failedToStart(VeltranaError::Kind::BLEPoweredOff)) == 1; }));
      } else if (standing == Standing::unauthorised) {
        world.air.setAuthorization(a().env, platform::bluetooth::Authorization::denied);
        ASSERT_TRUE(world.runUntil(
            [&] { return a().app->count(failedToStart(VeltranaError::Kind::BLEUsageNotGranted)) == 1; }));
      }
      return;
    }
    // a's advertising never begins, but its central role meets b before the
    // start gives up.
    VeltranaOptions options;
    options.bleStartTimeout = std::chrono::seconds(10);
    world.add("a", testing::kHigh, {0, 0}, options);
    world.add("b", testing::kLow, {5, 0});
    world.air.failNextAdvertisingStart(a().env);
    b().start();
    a().start();
    ASSERT_TRUE(world.runUntil(
        [&] { return a().app->count("didConnect b") == 1 && E2EWorld::admits(b(), a().userID); }));
    ASSERT_TRUE(world.runUntil(
        [&] { return a().app->count(failedToStart(VeltranaError::Kind::BLEUnknownError)) == 1; }));
    // The failed start's link went down with it, and the peer with the link.
    EXPECT_THAT(a().events(), ElementsAre("didConnect b", "didDisconnect b",
                                          failedToStart(VeltranaError::Kind::BLEUnknownError)));
    ASSERT_TRUE(world.runUntil([&] { return b().app->count("didDisconnect a") == 1; }));
  }

  /// Whether a's session still holds its user id.
  bool storesUserId() {
    auto repository = KeychainRepository::make(a().env, a().options);
    return repository->keychainAccess()
        .loadData(VeltranaManager::kUserIdKey, repository->keychainWrapper())
        .has_value();
  }

  E2EWorld world;
};

TEST_P(LastWordScenarioTest, TheCallEndsTheServiceAndAPowerCycleBringsNothingBack) {
  const LastWordCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(reach(c.standing));
  world.clearRecords();
  if (c.destroying)
    a().kit->destroySession();
  else
    a().kit->stop();
  EXPECT_THAT(a().events(), ElementsAreArray(c.told));

  world.air.setAuthorization(a().env, platform::bluetooth::Authorization::allowedAlways);
  world.air.setPower(a().env, false);
  world.run(2);
  world.air.setPower(a().env, true);
  world.run(30);
  b().kit->send(testing::text("still there?"), TransmissionMode::p2p(a().userID));
  world.run(10);

  EXPECT_THAT(a().events(), ElementsAreArray(c.told));
  EXPECT_FALSE(Veltrana::isStarted(a().env));
  EXPECT_FALSE(a().kit->currentUserId());
  EXPECT_FALSE(a().kit->connectedPeers());
  EXPECT_FALSE(E2EWorld::admits(b(), a().userID));
  EXPECT_EQ(storesUserId(), !c.destroying);
}

const std::string kNotStarted =
    "didFailToStop " + std::string(VeltranaError::description(VeltranaError::Kind::serviceNotStarted));

INSTANTIATE_TEST_SUITE_P(
    Standings, LastWordScenarioTest,
    ::testing::Values(
        // Control rows: the calls while the service runs.
        LastWordCase{"StopWhileStarted", Standing::started, false, {"didStop"}},
        LastWordCase{"DestroyWhileStarted", Standing::started, true, {"didDestroySession"}},
        // Bluetooth off: the links wait for it, and the call takes them down.
        LastWordCase{"StopAfterAPowerOff", Standing::poweredOff, false, {"didStop"}},
        LastWordCase{"DestroyAfterAPowerOff", Standing::poweredOff, true, {"didDestroySession"}},
        // The same for Bluetooth no longer allowed, until it is allowed again.
        LastWordCase{"StopWhileUnauthorised", Standing::unauthorised, false, {"didStop"}},
        LastWordCase{"DestroyWhileUnauthorised", Standing::unauthorised, true, {"didDestroySession"}},
        // The failed start took its half-started link down: nothing to stop.
        LastWordCase{"StopAfterAStartTimeOut", Standing::startTimedOut, false, {kNotStarted}},
        LastWordCase{"DestroyAfterAStartTimeOut", Standing::startTimedOut, true, {"didDestroySession"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LastWordScenario, TheUserAfterADestroyedSessionIsToldOnlyOfItsOwnSends) {
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  auto& a = world.device("a");
  auto& b = world.device("b");
  const Uuid absent = world.nameUser(testing::kMiddle, "c");
  const Uuid mesh = a.kit->send(testing::text("to c"), TransmissionMode::mesh(absent));
  const Uuid broadcast = a.kit->send(testing::text("to all"), TransmissionMode::broadcast(a.userID));
  world.run(0.05);
  const std::vector<Uuid> toldBefore = a.app->sentMessageIDs();
  ASSERT_THAT(toldBefore, Not(Contains(mesh)));  // still on their way when the session ends
  ASSERT_THAT(toldBefore, Not(Contains(broadcast)));

  a.kit->destroySession();
  const Uuid next = world.nameUser("DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD", "a2");
  a.kit->start(next, PropagationProfile::standard);
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::admits(b, next) && E2EWorld::admits(a, b.userID); }));
  const Uuid own = world.sendAndWait(a, "mine", TransmissionMode::broadcast(next), [&] {
    return b.app->count("didReceiveData broadcast from a2: mine") == 1;
  });
  world.run(30);

  std::vector<Uuid> told = a.app->sentMessageIDs();
  told.erase(told.begin(), told.begin() + static_cast<std::ptrdiff_t>(toldBefore.size()));
  EXPECT_THAT(told, ElementsAre(own));
}

}  // namespace
}  // namespace veltrana
