#include "core/MessageOperator.h"

#include <mutex>

#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

/// The operator types of one environment.
struct MessageOperatorTypes {
  std::mutex mutex;
  std::vector<MessageOperatorFactory> types;  // guarded by mutex
};

std::shared_ptr<MessageOperatorTypes> registry(platform::Environment& env) {
  return env.service<MessageOperatorTypes>([] { return std::make_shared<MessageOperatorTypes>(); });
}

}  // namespace

std::vector<MessageOperatorFactory> messageOperatorTypes(platform::Environment& env) {
  auto types = registry(env);
  std::lock_guard lock(types->mutex);
  return types->types;
}

void setMessageOperatorTypes(platform::Environment& env, std::vector<MessageOperatorFactory> types) {
  auto registered = registry(env);
  std::lock_guard lock(registered->mutex);
  registered->types = std::move(types);
}

}  // namespace veltrana
