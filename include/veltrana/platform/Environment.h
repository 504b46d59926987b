#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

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
/// facade's process-wide flags, and typed slots for the stores and services
/// that higher layers add (keychain, user defaults, Bluetooth adapter,
/// Analytics.shared, ...).
///
/// Production code uses Environment::current(); tests and the simulator make
/// one environment per simulated device, usually all on one SimulatedRuntime.
/// Thread-safe.
class Environment {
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

  /// The facade's process-wide flags.
  std::atomic<bool>& isInitialized() { return isInitialized_; }
  std::atomic<bool>& isStarted() { return isStarted_; }

  /// The environment's one instance of T, made by `make` on first use, exactly
  /// once even under concurrent first use. `make` may itself ask for other
  /// services. Services are destroyed in reverse order of creation.
  template <class T>
  std::shared_ptr<T> service(const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(servicesMutex_);
    auto it = services_.find(typeid(T));
    if (it != services_.end()) return std::static_pointer_cast<T>(it->second);
    std::shared_ptr<T> made = make();
    services_.emplace(typeid(T), made);
    creationOrder_.push_back(made);
    return made;
  }
  /// The instance of T if one was made or set.
  template <class T>
  std::shared_ptr<T> existingService() const {
    std::lock_guard lock(servicesMutex_);
    auto it = services_.find(typeid(T));
    return it == services_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  /// Puts `instance` in T's slot (tests inject fakes or fault wrappers).
  template <class T>
  void setService(std::shared_ptr<T> instance) {
    std::lock_guard lock(servicesMutex_);
    services_[typeid(T)] = instance;
    creationOrder_.push_back(std::move(instance));
  }

 private:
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
