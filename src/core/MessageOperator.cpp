/*
 * Keeps the operator types each environment makes its operators from. A per-environment registry,
 * created on first use through the environment's service lookup, may hold its own list. When it
 * holds none, reads fall back to one process-wide default list. Each of the two holders has its
 * own mutex, and every read returns a copy of the list, so callers never hold a lock while using
 * it.
 */
#include "core/MessageOperator.h"

#include <mutex>

#include "platform/EnvironmentInternals.h"
#include "veltrana/VeltranaError.h"

namespace veltrana {
namespace {

/// The operator types of one environment.
struct MessageOperatorTypes {
  std::mutex mutex;
  std::optional<std::vector<MessageOperatorFactory>> types;  // guarded by mutex; none: the defaults
};

/// The process-wide default operator types.
struct DefaultTypes {
  std::mutex mutex;
  std::vector<MessageOperatorFactory> types;  // guarded by mutex
};

DefaultTypes& defaults() {
  static DefaultTypes instance;
  return instance;
}

std::shared_ptr<MessageOperatorTypes> registry(platform::Environment& env) {
  return platform::EnvironmentInternals::service<MessageOperatorTypes>(
      env, [] { return std::make_shared<MessageOperatorTypes>(); });
}

}  // namespace

std::vector<MessageOperatorFactory> messageOperatorTypes(platform::Environment& env) {
  auto types = registry(env);
  {
    std::lock_guard lock(types->mutex);
    // A list set for the environment wins even when it is empty; only an environment with no list
    // set at all falls back. This lock is released before the default's lock is taken, so the two
    // are never held together.
    if (types->types) return *types->types;
  }
  DefaultTypes& fallback = defaults();
  std::lock_guard lock(fallback.mutex);
  return fallback.types;
}

void setDefaultMessageOperatorTypes(std::vector<MessageOperatorFactory> types) {
  DefaultTypes& fallback = defaults();
  std::lock_guard lock(fallback.mutex);
  fallback.types = std::move(types);
}

void setMessageOperatorTypes(platform::Environment& env, std::vector<MessageOperatorFactory> types) {
  auto registered = registry(env);
  std::lock_guard lock(registered->mutex);
  registered->types = std::move(types);
}

void MessageOperator::throwPeerIsNotConnected() {
  throw VeltranaError(VeltranaError::Kind::peerIsNotConnected);
}

}  // namespace veltrana
