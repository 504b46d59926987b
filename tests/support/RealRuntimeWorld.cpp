/*
 * Builds devices that share one real-thread runtime and one air, and waits until each device's
 * queues have drained.
 */
#include "support/RealRuntimeWorld.h"

#include <chrono>

#include "platform/EnvironmentInternals.h"

namespace veltrana::testing {

namespace bt = platform::bluetooth;
using namespace std::chrono_literals;

bt::AirOptions RealRuntimeWorld::fastAir() {
  bt::AirOptions options;
  options.advertisingInterval = 20ms;
  options.timing = {2ms, 1ms};
  return options;
}

RealRuntimeWorld::RealRuntimeWorld(bt::AirOptions options) : air_(options) {}

platform::Environment& RealRuntimeWorld::addDevice(const std::string& name, bt::Position position) {
  platform::EnvironmentOptions options;
  options.name = name;
  // Seeds 1, 2, ... in the order devices are added, so each device's random stream repeats across
  // runs.
  options.random = std::make_shared<platform::SeededRandom>(devices_.size() + 1);
  devices_.push_back(std::make_unique<platform::Environment>(runtime_, options));
  air_.place(*devices_.back(), position);
  return *devices_.back();
}

void RealRuntimeWorld::quiesce() {
  for (auto& env : devices_) {
    // A sync with an empty block returns once everything queued before it has run; the link
    // process queue goes first, then the main queue, then the global queue.
    platform::EnvironmentInternals::serialQueue(*env, "BLEProcesses")->sync([] {});
    env->mainQueue()->sync([] {});
    env->globalQueue()->sync([] {});
  }
}

}  // namespace veltrana::testing
