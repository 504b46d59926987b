#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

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

/// Everything the design calls process-wide or "of the device": the clock,
/// the dispatch runtime and its queues, the logger, the random source, the
/// facade's process-wide flags, and the stores and services that the kit adds
/// (keychain, user defaults, Bluetooth adapter, Analytics.shared, ...).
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

  const EnvironmentOptions& options() const { return options_; }
  const std::string& name() const { return options_.name; }
  bool isSimulator() const { return options_.isSimulator; }

  DispatchRuntime& runtime() const { return *runtime_; }
  std::shared_ptr<DispatchRuntime> sharedRuntime() const { return runtime_; }
  const Clock& clock() const { return runtime_->clock(); }
  Logger& logger() const { return *logger_; }
  RandomSource& random() const { return *random_; }

  /// The device's main queue (serial).
  std::shared_ptr<DispatchQueue> mainQueue() const { return mainQueue_; }
  /// The global queue of default priority (concurrent).
  std::shared_ptr<DispatchQueue> globalQueue() const { return globalQueue_; }
  /// The serial queue with this label, made on first use ("BLEProcesses").
  std::shared_ptr<DispatchQueue> serialQueue(const std::string& label);

  /// Whether a facade of this environment lives, and whether its service has
  /// started (the same as Veltrana::isInitialized and Veltrana::isStarted).
  /// Read-only: the kit alone changes them.
  bool isInitialized() const { return isInitialized_.load(); }
  bool isStarted() const { return isStarted_.load(); }

 private:
  // The kit's own layers reach the service slots and set the flags through it.
  friend class EnvironmentInternals;

  EnvironmentOptions options_;
  std::shared_ptr<DispatchRuntime> runtime_;
  std::shared_ptr<RandomSource> random_;
  std::unique_ptr<Logger> logger_;
  std::shared_ptr<DispatchQueue> mainQueue_;
  std::shared_ptr<DispatchQueue> globalQueue_;

  std::mutex queuesMutex_;
  std::map<std::string, std::shared_ptr<DispatchQueue>> serialQueues_;  // guarded by queuesMutex_

  std::atomic<bool> isInitialized_{false};
  std::atomic<bool> isStarted_{false};

  mutable std::recursive_mutex servicesMutex_;
  std::map<std::type_index, std::shared_ptr<void>> services_;  // guarded by servicesMutex_
  std::vector<std::shared_ptr<void>> creationOrder_;           // guarded by servicesMutex_
};

}  // namespace veltrana::platform
