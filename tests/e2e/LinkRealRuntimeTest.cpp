// Whole kits on real threads and the wall clock, over a fast simulated air:
// start, admission, a secure connection, messages both ways and stop, with the
// app's threads calling in while the link's queues run; three kits in a line
// with traffic of every mode from several app threads. Every wait is bounded.

#include <thread>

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

TEST(LinkScenarioRealRuntimeTest, ThreeKitsInALineCarryTrafficFromSeveralAppThreadsEachMessageOnce) {
  auto options = testing::RealRuntimeWorld::fastAir();
  options.range = 3;  // a and c hear only b
  options.lowLatencyInterval = 2ms;
  testing::RealRuntimeWorld world(options);
  {
    const char* ids[] = {"EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE", "99999999-9999-4999-9999-999999999999",
                         "11111111-1111-4111-8111-111111111111"};
    const char* names[] = {"a", "b", "c"};
    auto nameOf = std::make_shared<std::map<Uuid, std::string>>();
    for (int i = 0; i < 3; ++i) (*nameOf)[*Uuid::parse(ids[i])] = names[i];
    std::vector<std::shared_ptr<AppRecorder>> apps;
    std::vector<std::unique_ptr<Veltrana>> kits;
    for (int i = 0; i < 3; ++i) {
      platform::Environment& env = world.addDevice(names[i], {2.0 * i, 0});
      apps.push_back(std::make_shared<AppRecorder>(nameOf));
      kits.push_back(std::make_unique<Veltrana>(apps[i], false, VeltranaOptions{}, env));
      kits[i]->start(*Uuid::parse(ids[i]), PropagationProfile::standard);
    }
    ASSERT_TRUE(apps[0]->waitFor("didConnect b", 10s));
    ASSERT_TRUE(apps[2]->waitFor("didConnect b", 10s));

    // Each device's app sends from its own thread: a mesh messages to c, c
    // direct messages to a (not connected to it, so they go over b), b broadcasts.
    constexpr int kEach = 10;
    const Uuid idA = *Uuid::parse(ids[0]), idB = *Uuid::parse(ids[1]), idC = *Uuid::parse(ids[2]);
    auto message = [](const char* from, int n) { return std::string(from) + std::to_string(n); };
    std::vector<std::thread> senders;
    senders.emplace_back([&] {
      for (int n = 0; n < kEach; ++n)
        kits[0]->send(testing::text(message("a", n)), TransmissionMode::mesh(idC));
    });
    senders.emplace_back([&] {
      for (int n = 0; n < kEach; ++n)
        kits[2]->send(testing::text(message("c", n)), TransmissionMode::p2p(idA));
    });
    senders.emplace_back([&] {
      for (int n = 0; n < kEach; ++n)
        kits[1]->send(testing::text(message("b", n)), TransmissionMode::broadcast(idB));
    });
    for (auto& sender : senders) sender.join();

    std::vector<std::pair<int, std::string>> expected;
    for (int n = 0; n < kEach; ++n) {
      expected.push_back({2, "didReceiveData mesh from a: " + message("a", n)});
      expected.push_back({0, "didReceiveData mesh from c: " + message("c", n)});
      expected.push_back({0, "didReceiveData broadcast from b: " + message("b", n)});
      expected.push_back({2, "didReceiveData broadcast from b: " + message("b", n)});
    }
    for (const auto& [device, event] : expected) EXPECT_TRUE(apps[device]->waitFor(event, 20s)) << event;

    for (auto& kit : kits) kit->stop();
    kits.clear();  // quiesce before the environments go: no kit, no report in flight
    world.quiesce();
    for (const auto& [device, event] : expected) EXPECT_EQ(apps[device]->count(event), 1u) << event;
  }
}

}  // namespace
}  // namespace veltrana
