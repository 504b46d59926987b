/*
 * Implements an environment: the runtime, clock, random source, logger and main and global queues
 * that the kit's layers share, together with a typed service registry and named serial queues held
 * in Impl. Environment::current lazily builds a single process-wide environment on the real
 * runtime. The remaining accessors forward to Impl.
 */
#include "veltrana/platform/Environment.h"

#include <cstdlib>

#include "platform/EnvironmentInternals.h"
#include "veltrana/platform/dispatch/RealRuntime.h"

namespace veltrana::platform {

// Members are initialized in Impl's declaration order, so `options` is filled before `random`
// reads options.random, and `runtime` exists before the queues are made from it.
Environment::Impl::Impl(std::shared_ptr<DispatchRuntime> runtime_, EnvironmentOptions options_)
    : options(std::move(options_)),
      runtime(std::move(runtime_)),
      random(options.random ? options.random : SecureRandom::shared()),
      logger(std::make_unique<Logger>("Veltrana.SDK")),
      mainQueue(runtime->makeMainQueue("com.veltrana.main")),
      globalQueue(runtime->makeConcurrentQueue("com.veltrana.global.default")) {}

Environment::Environment(std::shared_ptr<DispatchRuntime> runtime, EnvironmentOptions options)
    : impl_(std::make_unique<Impl>(std::move(runtime), std::move(options))) {}

Environment::~Environment() {
  // Services go in reverse order of creation: later ones may use earlier ones.
  std::vector<std::shared_ptr<void>> order;
  {
    std::lock_guard lock(impl_->servicesMutex);
    impl_->services.clear();
    // Clearing the map alone destroys nothing, because creationOrder still holds every service.
    // Popping from the back outside the lock then releases them newest first, and their
    // destructors can use the environment.
    order.swap(impl_->creationOrder);
  }
  while (!order.empty()) order.pop_back();
}

std::filesystem::path Environment::defaultStorageDirectory() {
  // Checked in order, and an empty variable counts as unset. Example: with only HOME=/h set, the
  // result is /h/.local/share/veltrana.
  if (const char* dir = std::getenv("VELTRANA_STORAGE_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "veltrana";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "veltrana";
  return std::filesystem::temp_directory_path() / "veltrana";
}

Environment& Environment::current() {
  // Static initialization runs once even under concurrent first calls, and the environment is
  // deliberately leaked.
  static Environment* env = [] {
    EnvironmentOptions options;
    options.name = "current";
    options.storageDirectory = defaultStorageDirectory();
    // Never destroyed: other static objects may still log at exit.
    return new Environment(std::make_shared<RealRuntime>(), std::move(options));
  }();
  return *env;
}

const EnvironmentOptions& Environment::options() const {
  return impl_->options;
}
const std::string& Environment::name() const {
  return impl_->options.name;
}
bool Environment::isSimulator() const {
  return impl_->options.isSimulator;
}

DispatchRuntime& Environment::runtime() const {
  return *impl_->runtime;
}
std::shared_ptr<DispatchRuntime> Environment::sharedRuntime() const {
  return impl_->runtime;
}
const Clock& Environment::clock() const {
  return impl_->runtime->clock();
}
Logger& Environment::logger() const {
  return *impl_->logger;
}
RandomSource& Environment::random() const {
  return *impl_->random;
}

std::shared_ptr<DispatchQueue> Environment::mainQueue() const {
  return impl_->mainQueue;
}
std::shared_ptr<DispatchQueue> Environment::globalQueue() const {
  return impl_->globalQueue;
}

bool Environment::isInitialized() const {
  return impl_->isInitialized.load();
}
bool Environment::isStarted() const {
  return impl_->isStarted.load();
}

std::shared_ptr<DispatchQueue> EnvironmentInternals::serialQueue(Environment& env, const std::string& label) {
  auto& state = *env.impl_;
  std::lock_guard lock(state.queuesMutex);
  // operator[] inserts an empty pointer the first time a label is seen. It is filled under the
  // same lock, so each label gets exactly one queue.
  auto& queue = state.serialQueues[label];
  if (!queue) queue = state.runtime->makeSerialQueue(label);
  return queue;
}

}  // namespace veltrana::platform
