/*
 * Sets up several simulated devices that share one runtime and can each replay a scenario from a
 * single seed.
 */
#include "support/SimulatedWorld.h"

namespace veltrana::testing {

SimulatedWorld::SimulatedWorld(std::uint64_t seed)
    : seed_(seed), runtime_(std::make_shared<platform::SimulatedRuntime>()) {}

platform::Environment& SimulatedWorld::addDevice(const std::string& name) {
  platform::EnvironmentOptions options;
  options.name = name.empty() ? "device-" + std::to_string(devices_.size()) : name;
  // Each device's random seed mixes the world seed with its index, so devices differ but repeat;
  // seed 1 gives device 2 the seed 1000005.
  options.random = std::make_shared<platform::SeededRandom>(seed_ * 1000003 + devices_.size());
  devices_.push_back(std::make_unique<platform::Environment>(runtime_, std::move(options)));
  return *devices_.back();
}

}  // namespace veltrana::testing
