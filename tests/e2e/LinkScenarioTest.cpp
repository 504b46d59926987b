// Whole kits talking over the simulated air: start, admission, a secure
// connection with its safety numbers, direct, mesh and broadcast messages,
// and stop, as the apps see them. Each phase runs until its reports are in,
// so the order of every app's calls is fixed by the scenario alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using testing::kHigh;
using testing::kLow;
using testing::kMiddle;
using ::testing::UnorderedElementsAre;

/// Two devices in range, or three in a line.
class LinkScenarioTest : public ::testing::Test {
 protected:
  E2EDevice& a() { return world.device("a"); }
  E2EDevice& b() { return world.device("b"); }

  E2EWorld world;
};

TEST_F(LinkScenarioTest, TwoDevicesAdmitEachOtherConnectSecurelyExchangeMessagesAndStop) {
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  auto& a = this->a();
  auto& b = this->b();
  EXPECT_TRUE(Veltrana::isStarted(a.env));

  // Neither holds the other's identity yet: admitted, not secure.
  EXPECT_EQ(a.kit->fingerprint(b.userID), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(world.secure(a, b));

  world.sendAndWait(a, "hello b", TransmissionMode::p2p(b.userID),
                    [&] { return b.app->count("didReceiveData p2p from a: hello b") == 1; });
  world.sendAndWait(b, "hello a", TransmissionMode::p2p(a.userID),
                    [&] { return a.app->count("didReceiveData p2p from b: hello a") == 1; });
  world.sendAndWait(a, "mesh to b", TransmissionMode::mesh(b.userID),
                    [&] { return b.app->count("didReceiveData mesh from a: mesh to b") == 1; });
  world.sendAndWait(b, "to all", TransmissionMode::broadcast(b.userID),
                    [&] { return a.app->count("didReceiveData broadcast from b: to all") == 1; });

  a.kit->stop();  // the stop is reported before it returns
  EXPECT_EQ(a.events().back(), "didStop");
  EXPECT_FALSE(Veltrana::isStarted(a.env));
  b.kit->stop();
  world.run(5);

  EXPECT_THAT(a.events(),
              ElementsAre("didStart a", "didConnect b", "didEstablishSecureConnection b", "didSendMessage",
                          "didReceiveData p2p from b: hello a", "didSendMessage",
                          "didReceiveData broadcast from b: to all", "didStop"));
  EXPECT_THAT(b.events(), ElementsAre("didStart b", "didConnect a", "didEstablishSecureConnection a",
                                      "didReceiveData p2p from a: hello b", "didSendMessage",
                                      "didReceiveData mesh from a: mesh to b", "didSendMessage", "didStop"));
}

TEST_F(LinkScenarioTest, ThreeDevicesInALineRelayMeshAndBroadcastMessagesThroughTheMiddleOne) {
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kMiddle, {8, 0});
  auto& c = world.add("c", kLow, {16, 0});  // out of a's range
  for (E2EDevice* device : {&a, &b, &c}) device->start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b) && E2EWorld::linked(b, c); }));
  world.run(5);
  EXPECT_THAT(*a.kit->connectedPeers(), ElementsAre(b.userID));
  EXPECT_THAT(*b.kit->connectedPeers(), UnorderedElementsAre(a.userID, c.userID));
  EXPECT_THAT(*c.kit->connectedPeers(), ElementsAre(b.userID));

  world.sendAndWait(a, "mesh to c", TransmissionMode::mesh(c.userID),
                    [&] { return c.app->count("didReceiveData mesh from a: mesh to c") == 1; });
  world.sendAndWait(c, "all from c", TransmissionMode::broadcast(c.userID), [&] {
    return a.app->count("didReceiveData broadcast from c: all from c") == 1 &&
           b.app->count("didReceiveData broadcast from c: all from c") == 1;
  });
  world.run(10);  // nothing is delivered twice

  for (E2EDevice* device : {&a, &b, &c}) device->kit->stop();
  EXPECT_THAT(a.events(), ElementsAre("didStart a", "didConnect b", "didSendMessage",
                                      "didReceiveData broadcast from c: all from c", "didStop"));
  EXPECT_THAT(b.events(), ElementsAre("didStart b", "didConnect a", "didConnect c",
                                      "didReceiveData broadcast from c: all from c", "didStop"));
  EXPECT_THAT(c.events(), ElementsAre("didStart c", "didConnect b", "didReceiveData mesh from a: mesh to c",
                                      "didSendMessage", "didStop"));
}

TEST_F(LinkScenarioTest, AStoppedDeviceIsLostByItsNeighbourAndFoundAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  auto& a = this->a();
  auto& b = this->b();
  b.kit->stop();
  ASSERT_TRUE(world.runUntil([&] { return a.app->count("didDisconnect b") == 1; }));
  EXPECT_THAT(*a.kit->connectedPeers(), ::testing::IsEmpty());
  b.start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
  world.sendAndWait(b, "back", TransmissionMode::p2p(a.userID),
                    [&] { return a.app->count("didReceiveData p2p from b: back") == 1; });
  // a's link restarts itself when its last peer goes, and says so again.
  EXPECT_THAT(a.events(), ElementsAre("didStart a", "didConnect b", "didDisconnect b", "didStart a",
                                      "didConnect b", "didReceiveData p2p from b: back"));
  EXPECT_THAT(b.events(), ElementsAre("didStart b", "didConnect a", "didStop", "didStart b", "didConnect a",
                                      "didSendMessage"));
}

}  // namespace
}  // namespace veltrana
