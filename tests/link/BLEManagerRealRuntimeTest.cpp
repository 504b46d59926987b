// The link on real threads and the wall clock: two devices find each other,
// link, lose the link and restart, while the test thread stops them. Waits
// are bounded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LinkTestKit.h"
#include "support/RealRuntimeWorld.h"

namespace veltrana {
namespace {

using namespace std::chrono_literals;
using testing::kHigh;
using testing::kLinkBase;
using testing::kLow;
using testing::RecordingLinkDelegate;

TEST(BLEManagerOnRealRuntime, TwoDevicesLinkLoseTheLinkRestartAndStop) {
  auto options = testing::RealRuntimeWorld::fastAir();
  options.supervisionTimeout = 50ms;
  testing::RealRuntimeWorld world(options);
  platform::Environment& envA = world.addDevice("a", {0, 0});
  platform::Environment& envB = world.addDevice("b", {2, 0});
  const Uuid idA = *Uuid::parse(kHigh);
  const Uuid idB = *Uuid::parse(kLow);
  auto names =
      std::make_shared<std::map<Uuid, std::string>>(std::map<Uuid, std::string>{{idA, "a"}, {idB, "b"}});
  auto delegateA = std::make_shared<RecordingLinkDelegate>(names);
  auto delegateB = std::make_shared<RecordingLinkDelegate>(names);
  auto a = BLEManager::make(envA, idA, makeAdvertisingString(idA), kLinkBase, delegateA);
  auto b = BLEManager::make(envB, idB, makeAdvertisingString(idB), kLinkBase, delegateB);

  a->start();
  b->start();
  ASSERT_TRUE(delegateA->waitFor("connect b", 10s));
  ASSERT_TRUE(delegateB->waitFor("connect central", 10s));
  EXPECT_EQ(a->connectedPeers().size(), 1u);

  // The link is lost: both sides drop their peer and restart.
  world.air().cutLink(envA, envB);
  ASSERT_TRUE(delegateA->waitFor("disconnect b", 10s));
  ASSERT_TRUE(delegateB->waitFor("disconnect central", 10s));
  ASSERT_TRUE(delegateA->waitFor("stop", 10s));
  ASSERT_TRUE(delegateB->waitFor("stop", 10s));
  auto restarted = [&](RecordingLinkDelegate& d) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      if (d.count("start") >= 2) return true;
      d.waitFor("never", 10ms);
    }
    return false;
  };
  EXPECT_TRUE(restarted(*delegateA));
  EXPECT_TRUE(restarted(*delegateB));

  // The test thread stops both links while their main queues run.
  a->stop();
  b->stop();
  EXPECT_EQ(delegateA->count("stop"), 2u);
  EXPECT_TRUE(a->connectedPeers().empty());
  EXPECT_FALSE(a->centralManager());

  // Quiesce before the environments go: no manager, no report in flight.
  a.reset();
  b.reset();
  world.quiesce();
}

}  // namespace
}  // namespace veltrana
