// Two whole kits on real threads and the wall clock, over a fast simulated
// air: start, admission, a secure connection, messages both ways and stop,
// with the app's threads calling in while the link's queues run. Every wait
// is bounded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"
#include "support/RealRuntimeWorld.h"

namespace veltrana {
namespace {

using namespace std::chrono_literals;
using testing::AppRecorder;

TEST(LinkScenarioRealRuntimeTest, TwoKitsAdmitSecureExchangeAndStop) {
  auto options = testing::RealRuntimeWorld::fastAir();
  options.lowLatencyInterval = 2ms;
  testing::RealRuntimeWorld world(options);
  platform::Environment& envA = world.addDevice("a", {0, 0});
  platform::Environment& envB = world.addDevice("b", {2, 0});
  const Uuid idA = *Uuid::parse("EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE");
  const Uuid idB = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  auto names =
      std::make_shared<std::map<Uuid, std::string>>(std::map<Uuid, std::string>{{idA, "a"}, {idB, "b"}});
  auto appA = std::make_shared<AppRecorder>(names);
  auto appB = std::make_shared<AppRecorder>(names);
  auto a = std::make_unique<Veltrana>(appA, false, VeltranaOptions{}, envA);
  auto b = std::make_unique<Veltrana>(appB, false, VeltranaOptions{}, envB);

  a->start(idA, PropagationProfile::standard);
  b->start(idB, PropagationProfile::standard);
  ASSERT_TRUE(appA->waitFor("didConnect b", 10s));
  ASSERT_TRUE(appB->waitFor("didConnect a", 10s));

  b->establishSecureConnection(idA);
  ASSERT_TRUE(appA->waitFor("didEstablishSecureConnection b", 10s));
  ASSERT_TRUE(appB->waitFor("didEstablishSecureConnection a", 10s));

  const std::string toB = "to b", toA = "to a";
  a->send(Bytes(toB.begin(), toB.end()), TransmissionMode::p2p(idB));
  b->send(Bytes(toA.begin(), toA.end()), TransmissionMode::p2p(idA));
  EXPECT_TRUE(appB->waitFor("didReceiveData p2p from a: to b", 10s));
  EXPECT_TRUE(appA->waitFor("didReceiveData p2p from b: to a", 10s));
  EXPECT_TRUE(appA->waitFor("didSendMessage", 10s));

  a->stop();
  b->stop();
  EXPECT_EQ(appA->count("didStop"), 1u);
  EXPECT_EQ(appB->count("didStop"), 1u);

  // Quiesce before the environments go: no kit, no report in flight.
  a.reset();
  b.reset();
  world.quiesce();
}

}  // namespace
}  // namespace veltrana
