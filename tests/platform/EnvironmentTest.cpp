/*
 * Tests the per-Environment registries reached through EnvironmentInternals: serial queues looked
 * up by name, and services keyed by type and made by a factory on first request. SimulatedWorld
 * hands out the Environments, and destroying the world destroys their services. The cases cover
 * caching per Environment and name, a single creation under a concurrent first use, destruction in
 * reverse order of creation, and a slot filled by setService before any factory is asked.
 */
#include "platform/EnvironmentInternals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "support/SimulatedWorld.h"

namespace veltrana::platform {
namespace {

TEST(Environment, NamedSerialQueuesAreMadeOncePerEnvironment) {
  testing::SimulatedWorld world;
  Environment& a = world.addDevice();
  Environment& b = world.addDevice();

  // The same Environment and name return the same queue; another Environment or another name gives
  // a different one.
  auto processes = EnvironmentInternals::serialQueue(a, "BLEProcesses");
  EXPECT_EQ(EnvironmentInternals::serialQueue(a, "BLEProcesses"), processes);
  EXPECT_EQ(processes->label(), "BLEProcesses");
  EXPECT_TRUE(processes->isSerial());
  EXPECT_NE(EnvironmentInternals::serialQueue(b, "BLEProcesses"), processes);
  EXPECT_NE(EnvironmentInternals::serialQueue(a, "other"), processes);

  EXPECT_TRUE(a.mainQueue()->isSerial());
  EXPECT_FALSE(a.globalQueue()->isSerial());
  EXPECT_NE(a.mainQueue(), b.mainQueue());
}

TEST(Environment, ServiceIsMadeExactlyOnceUnderConcurrentFirstUse) {
  struct Counter {};
  testing::SimulatedWorld world;
  Environment& env = world.addDevice();
  constexpr int threads = 8;
  std::atomic<int> made{0};
  // The latch releases all eight threads together, so their first requests race.
  std::latch start(threads);
  std::vector<std::shared_ptr<Counter>> seen(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = EnvironmentInternals::service<Counter>(env, [&] {
        ++made;
        return std::make_shared<Counter>();
      });
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(EnvironmentInternals::existingService<Counter>(env), seen[0]);
}

struct First {};
struct Second {};
struct Third {};

// A service that notes its own destruction.
template <class Tag>
struct Noted {
  // Holds the log by reference, so the log must outlive the service; the test declares it outside
  // the world's scope.
  Noted(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  ~Noted() { log.push_back(name); }
  std::vector<std::string>& log;
  std::string name;
};

TEST(Environment, ServicesAreDestroyedInReverseOrderOfCreation) {
  std::vector<std::string> destroyed;
  {
    testing::SimulatedWorld world;
    Environment& env = world.addDevice();
    // Making "third" first asks for "first": "first" is complete, and so
    // created, before "third".
    EnvironmentInternals::service<Noted<Third>>(env, [&] {
      EnvironmentInternals::service<Noted<First>>(
          env, [&] { return std::make_shared<Noted<First>>(destroyed, "first"); });
      return std::make_shared<Noted<Third>>(destroyed, "third");
    });
    EnvironmentInternals::service<Noted<Second>>(
        env, [&] { return std::make_shared<Noted<Second>>(destroyed, "second"); });
    EXPECT_TRUE(destroyed.empty());
  }
  // First finished before Third, and Second came last, so destruction runs Second, Third, First
  // when the world goes out of scope.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"second", "third", "first"}));
}

TEST(Environment, SetServiceFillsTheSlot) {
  testing::SimulatedWorld world;
  Environment& env = world.addDevice();
  EXPECT_EQ(EnvironmentInternals::existingService<First>(env), nullptr);
  auto injected = std::make_shared<First>();
  EnvironmentInternals::setService<First>(env, injected);
  bool made = false;
  // The injected object is returned and the factory is never called.
  EXPECT_EQ(EnvironmentInternals::service<First>(env, [&] {
    made = true;
    return std::make_shared<First>();
  }),
            injected);
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace veltrana::platform
