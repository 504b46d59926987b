// Two whole kits on real threads and the wall clock, over a fast simulated
// air: start, admission, a secure connection, messages both ways and stop,
// with the app's threads calling in while the link's queues run. Every wait
// is bounded.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"
#include "veltrana/platform/dispatch/RealRuntime.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using namespace std::chrono_literals;
using testing::AppRecorder;

TEST(LinkScenarioRealRuntimeTest, TwoKitsAdmitSecureExchangeAndStop) {
  auto runtime = std::make_shared<platform::RealRuntime>();
  auto makeEnv = [&](const char* name, std::uint64_t seed) {
    platform::EnvironmentOptions options;
    options.name = name;
    options.random = std::make_shared<platform::SeededRandom>(seed);
    return std::make_unique<platform::Environment>(runtime, options);
  };
  auto envA = makeEnv("a", 1);
  auto envB = makeEnv("b", 2);
  {
    bt::AirOptions options;
    options.advertisingInterval = 20ms;
    options.timing = {2ms, 1ms};
    options.lowLatencyInterval = 2ms;
    bt::Air air(options);
    air.place(*envA, {0, 0});
    air.place(*envB, {2, 0});
    const Uuid idA = *Uuid::parse("EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE");
    const Uuid idB = *Uuid::parse("11111111-1111-4111-8111-111111111111");
    auto names =
        std::make_shared<std::map<Uuid, std::string>>(std::map<Uuid, std::string>{{idA, "a"}, {idB, "b"}});
    auto appA = std::make_shared<AppRecorder>(names);
    auto appB = std::make_shared<AppRecorder>(names);
    auto a = std::make_unique<Veltrana>(appA, false, VeltranaOptions{}, *envA);
    auto b = std::make_unique<Veltrana>(appB, false, VeltranaOptions{}, *envB);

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
    for (auto* env : {envA.get(), envB.get()}) {
      env->serialQueue("BLEProcesses")->sync([] {});
      env->mainQueue()->sync([] {});
      env->globalQueue()->sync([] {});
    }
  }
}

}  // namespace
}  // namespace veltrana
