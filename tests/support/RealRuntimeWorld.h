#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth/Air.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/RealRuntime.h"

namespace veltrana::testing {

/// Devices on one real runtime (real threads, the wall clock) and one air
/// quick enough for it, each with its own environment and a seeded random
/// source. The air goes before the environments; quiesce() first, once
/// nothing more is made to run.
class RealRuntimeWorld {
 public:
  /// An air that advertises every 20 ms with connection events every 2 ms,
  /// so a link forms in well under a second of wall time.
  static platform::bluetooth::AirOptions fastAir();

  explicit RealRuntimeWorld(platform::bluetooth::AirOptions options = fastAir());

  /// A device named `name`, placed on the air at `position`; the n-th has seed n (from 1).
  platform::Environment& addDevice(const std::string& name, platform::bluetooth::Position position);
  /// Waits until every device's main and global queues and its link's process
  /// queue have run what they hold.
  void quiesce();

  platform::bluetooth::Air& air() { return air_; }

 private:
  std::shared_ptr<platform::RealRuntime> runtime_ = std::make_shared<platform::RealRuntime>();
  std::vector<std::unique_ptr<platform::Environment>> devices_;
  platform::bluetooth::Air air_;  // after the environments it serves
};

}  // namespace veltrana::testing
