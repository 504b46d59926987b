#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform {

/// The state of one environment.
class VELTRANA_NO_EXPORT Environment::Impl {
 public:
  Impl(std::shared_ptr<DispatchRuntime> runtime, EnvironmentOptions options);

  EnvironmentOptions options;
  std::shared_ptr<DispatchRuntime> runtime;
  std::shared_ptr<RandomSource> random;
  std::unique_ptr<Logger> logger;
  std::shared_ptr<DispatchQueue> mainQueue;
  std::shared_ptr<DispatchQueue> globalQueue;

  std::mutex queuesMutex;
  std::map<std::string, std::shared_ptr<DispatchQueue>> serialQueues;  // guarded by queuesMutex

  std::atomic<bool> isInitialized{false};
  std::atomic<bool> isStarted{false};

  mutable std::recursive_mutex servicesMutex;
  std::map<std::type_index, std::shared_ptr<void>> services;  // guarded by servicesMutex
  std::vector<std::shared_ptr<void>> creationOrder;           // guarded by servicesMutex
};

/// What the kit's own layers do with an environment beyond what an app sees:
/// the typed slots of the stores and services they add (keychain, user
/// defaults, Bluetooth adapter, Analytics.shared, ...), the named serial
/// queues ("BLEProcesses"), and the facade's process-wide flags, which the
/// app may only read. Tests use the slots to inject fakes or fault wrappers.
///
/// Thread-safe, as the environment is.
class EnvironmentInternals {
 public:
  /// The environment's one instance of T, made by `make` on first use, exactly
  /// once even under concurrent first use. `make` may itself ask for other
  /// services. Services are destroyed in reverse order of creation.
  template <class T>
  static std::shared_ptr<T> service(Environment& env, const std::function<std::shared_ptr<T>()>& make) {
    auto& state = *env.impl_;
    std::lock_guard lock(state.servicesMutex);
    auto it = state.services.find(typeid(T));
    if (it != state.services.end()) return std::static_pointer_cast<T>(it->second);
    std::shared_ptr<T> made = make();
    state.services.emplace(typeid(T), made);
    state.creationOrder.push_back(made);
    return made;
  }
  /// The instance of T if one was made or set.
  template <class T>
  static std::shared_ptr<T> existingService(const Environment& env) {
    const auto& state = *env.impl_;
    std::lock_guard lock(state.servicesMutex);
    auto it = state.services.find(typeid(T));
    return it == state.services.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  /// Puts `instance` in T's slot.
  template <class T>
  static void setService(Environment& env, std::shared_ptr<T> instance) {
    auto& state = *env.impl_;
    std::lock_guard lock(state.servicesMutex);
    state.services[typeid(T)] = instance;
    state.creationOrder.push_back(std::move(instance));
  }

  /// The environment's serial queue with this label, made on first use
  /// ("BLEProcesses"). The labels are the kit's own, so the set stays small.
  static std::shared_ptr<DispatchQueue> serialQueue(Environment& env, const std::string& label);

  /// Set while a facade of the environment lives.
  static std::atomic<bool>& isInitialized(Environment& env) { return env.impl_->isInitialized; }
  /// Set while the environment's service is started.
  static std::atomic<bool>& isStarted(Environment& env) { return env.impl_->isStarted; }
};

}  // namespace veltrana::platform
