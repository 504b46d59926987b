#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform {

/// What the kit's own layers do with an environment beyond what an app sees:
/// the typed slots of the stores and services they add (keychain, user
/// defaults, Bluetooth adapter, Analytics.shared, ...), and the facade's
/// process-wide flags, which the app may only read. Tests use the slots to
/// inject fakes or fault wrappers.
///
/// Thread-safe, as the environment is.
class EnvironmentInternals {
 public:
  /// The environment's one instance of T, made by `make` on first use, exactly
  /// once even under concurrent first use. `make` may itself ask for other
  /// services. Services are destroyed in reverse order of creation.
  template <class T>
  static std::shared_ptr<T> service(Environment& env, const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(env.servicesMutex_);
    auto it = env.services_.find(typeid(T));
    if (it != env.services_.end()) return std::static_pointer_cast<T>(it->second);
    std::shared_ptr<T> made = make();
    env.services_.emplace(typeid(T), made);
    env.creationOrder_.push_back(made);
    return made;
  }
  /// The instance of T if one was made or set.
  template <class T>
  static std::shared_ptr<T> existingService(const Environment& env) {
    std::lock_guard lock(env.servicesMutex_);
    auto it = env.services_.find(typeid(T));
    return it == env.services_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  /// Puts `instance` in T's slot.
  template <class T>
  static void setService(Environment& env, std::shared_ptr<T> instance) {
    std::lock_guard lock(env.servicesMutex_);
    env.services_[typeid(T)] = instance;
    env.creationOrder_.push_back(std::move(instance));
  }

  /// Set while a facade of the environment lives.
  static std::atomic<bool>& isInitialized(Environment& env) { return env.isInitialized_; }
  /// Set while the environment's service is started.
  static std::atomic<bool>& isStarted(Environment& env) { return env.isStarted_; }
};

}  // namespace veltrana::platform
