#include "veltrana/platform/Environment.h"

#include <cstdlib>

#include "veltrana/platform/dispatch/RealRuntime.h"

namespace veltrana::platform {

Environment::Environment(std::shared_ptr<DispatchRuntime> runtime, EnvironmentOptions options)
    : options_(std::move(options)), runtime_(std::move(runtime)),
      random_(options_.random ? options_.random : SecureRandom::shared()),
      logger_(std::make_unique<Logger>("Veltrana.SDK")),
      mainQueue_(runtime_->makeMainQueue("com.veltrana.main")),
      globalQueue_(runtime_->makeConcurrentQueue("com.veltrana.global.default")) {}

Environment::~Environment() {
  // Services go in reverse order of creation: later ones may use earlier ones.
  std::vector<std::shared_ptr<void>> order;
  {
    std::lock_guard lock(servicesMutex_);
    services_.clear();
    order.swap(creationOrder_);
  }
  while (!order.empty()) order.pop_back();
}

std::filesystem::path Environment::defaultStorageDirectory() {
  if (const char* dir = std::getenv("VELTRANA_STORAGE_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "veltrana";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "veltrana";
  return std::filesystem::temp_directory_path() / "veltrana";
}

Environment& Environment::current() {
  static Environment* env = [] {
    EnvironmentOptions options;
    options.name = "current";
    options.storageDirectory = defaultStorageDirectory();
    // Never destroyed: other static objects may still log at exit.
    return new Environment(std::make_shared<RealRuntime>(), std::move(options));
  }();
  return *env;
}

std::shared_ptr<DispatchQueue> Environment::serialQueue(const std::string& label) {
  std::lock_guard lock(queuesMutex_);
  auto& queue = serialQueues_[label];
  if (!queue) queue = runtime_->makeSerialQueue(label);
  return queue;
}

}  // namespace veltrana::platform
