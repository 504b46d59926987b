#pragma once

#include <memory>
#include <string>
#include <vector>

#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"

namespace veltrana::testing {

/// Devices on one simulated runtime: each `addDevice` makes an environment
/// with in-memory stores and a seeded random source, so a scenario repeats
/// exactly. Drive time with runtime().
class SimulatedWorld {
 public:
  explicit SimulatedWorld(std::uint64_t seed = 1);

  platform::SimulatedRuntime& runtime() { return *runtime_; }
  std::shared_ptr<platform::SimulatedRuntime> sharedRuntime() { return runtime_; }

  platform::Environment& addDevice(const std::string& name = "");
  platform::Environment& device(std::size_t index) { return *devices_.at(index); }
  std::size_t size() const { return devices_.size(); }

 private:
  std::uint64_t seed_;
  std::shared_ptr<platform::SimulatedRuntime> runtime_;
  std::vector<std::unique_ptr<platform::Environment>> devices_;
};

}  // namespace veltrana::testing
