#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "veltrana/Export.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana::platform {

/// What makes one environment differ from another.
struct EnvironmentOptions {
  /// A name for logs and the simulator ("device-3").
  std::string name = "device";
  /// Where durable stores (keychain, user defaults) keep their files. Empty:
  /// the stores live in memory and vanish with the environment.
  std::optional<std::filesystem::path> storageDirectory;
  /// The kit refuses to start on a simulator; the flag says whether this is one.
  bool isSimulator = false;
  /// The random source of this device (secure when not given).
  std::shared_ptr<RandomSource> random;
};

/// Everything the kit keeps per device: the clock, the dispatch runtime and
/// its queues, the logger, the random source, the facade's process-wide
/// flags, and the stores and services that the kit adds (keychain, user
/// defaults, Bluetooth adapter, Analytics.shared, ...).
///
/// Production code uses Environment::current(); tests and the simulator make
/// one environment per simulated device, usually all on one SimulatedRuntime.
/// Thread-safe.
class VELTRANA_EXPORT Environment {
 public:
  Environment(std::shared_ptr<DispatchRuntime> runtime, EnvironmentOptions options = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  /// The process's real environment: a RealRuntime, stores under
  /// $VELTRANA_STORAGE_DIR, else $XDG_DATA_HOME/veltrana, else
  /// ~/.local/share/veltrana. Made on first use.
  static Environment& current();
  static std::filesystem::path defaultStorageDirectory();

  const EnvironmentOptions& options() const;
  const std::string& name() const;
  bool isSimulator() const;

  DispatchRuntime& runtime() const;
  std::shared_ptr<DispatchRuntime> sharedRuntime() const;
  const Clock& clock() const;
  Logger& logger() const;
  RandomSource& random() const;

  /// The device's main queue (serial).
  std::shared_ptr<DispatchQueue> mainQueue() const;
  /// The global queue of default priority (concurrent).
  std::shared_ptr<DispatchQueue> globalQueue() const;

  /// Whether a facade of this environment lives, and whether its service has
  /// started (the same as Veltrana::isInitialized and Veltrana::isStarted).
  /// Read-only: the kit alone changes them.
  bool isInitialized() const;
  bool isStarted() const;

 private:
  // The kit's own layers reach the state (the service slots, the flags, the
  // named serial queues) through it.
  friend class EnvironmentInternals;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrana::platform
