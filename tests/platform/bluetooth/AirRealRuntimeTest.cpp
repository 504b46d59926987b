// The air on real threads and the wall clock: reports still reach each
// device's main queue, and a whole exchange completes. Waits are bounded.

#include <gtest/gtest.h>

#include "AirTestKit.h"
#include "veltrana/platform/dispatch/RealRuntime.h"

namespace veltrana::platform::bluetooth::testing {
namespace {

using namespace std::chrono_literals;

TEST(AirOnRealRuntime, ConnectSubscribeWriteAndNotify) {
  auto runtime = std::make_shared<RealRuntime>();
  auto makeEnv = [&](const char* name, std::uint64_t seed) {
    EnvironmentOptions options;
    options.name = name;
    options.random = std::make_shared<SeededRandom>(seed);
    return std::make_unique<Environment>(runtime, options);
  };
  auto envA = makeEnv("a", 1);
  auto envB = makeEnv("b", 2);
  {
    AirOptions options;
    options.advertisingInterval = 20ms;
    options.timing = {2ms, 1ms};
    Air air(options);
    air.place(*envA, {0, 0});
    air.place(*envB, {2, 0});
    auto names = std::make_shared<Names>(Names{{air.identifier(*envA), "a"}, {air.identifier(*envB), "b"}});
    auto a = std::make_shared<Node>("a", *envA, names);
    auto b = std::make_shared<Node>("b", *envB, names);
    a->autoConnect = true;
    a->start();
    b->start();
    ASSERT_TRUE(b->waitFor("peripheral poweredOn", 5s));
    ASSERT_TRUE(a->waitFor("central poweredOn", 5s));
    b->publish();
    a->scan();
    ASSERT_TRUE(a->waitFor("notifying b on", 5s));
    ASSERT_TRUE(b->waitFor("subscribed a", 5s));
    a->write(*b, toBytes("hello"));
    ASSERT_TRUE(a->waitFor("write acknowledged b", 5s));
    EXPECT_TRUE(b->saw("write request a hello"));
    EXPECT_TRUE(b->notify(toBytes("ping")));
    ASSERT_TRUE(a->waitFor("notified b ping", 5s));
    EXPECT_TRUE(a->onMainQueueOnly());
    EXPECT_TRUE(b->onMainQueueOnly());
    // Quiesce before the environments go: no manager, no report in flight.
    for (auto* node : {a.get(), b.get()}) {
      node->central.reset();
      node->peripheralManager.reset();
      node->env.mainQueue()->sync([] {});
    }
  }
}

}  // namespace
}  // namespace veltrana::platform::bluetooth::testing
