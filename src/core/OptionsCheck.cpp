#include "core/OptionsCheck.h"

#include <map>
#include <stdexcept>
#include <string>

#include "crypto/VLSignalKeychainRepository.h"

namespace veltrana {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("VeltranaOptions: " + why);
}

void checkServiceNames(const VeltranaOptions& options) {
  const VLSignalKeychainServices signal;
  // Each name with the use it is given, the Signal state's first.
  const std::pair<const char*, const std::string*> uses[] = {
      {"the Signal state", &signal.genericService},
      {"the Signal state", &signal.deviceIDsService},
      {"the Signal state", &signal.sessionsService},
      {"the Signal state", &signal.recordsService},
      {"the Signal state", &signal.signedPreKeysService},
      {"the Signal state", &signal.kyberPreKeyService},
      {"sessionKeychainService", &options.sessionKeychainService},
      {"messageIdsKeychainService", &options.messageIdsKeychainService},
      {"meshKeychainService", &options.meshKeychainService},
  };
  std::map<std::string, const char*> taken;
  for (const auto& [use, name] : uses) {
    auto [it, inserted] = taken.emplace(*name, use);
    if (!inserted) refuse(std::string(use) + " \"" + *name + "\" is already the keychain service of " + it->second);
  }
}

}  // namespace

void checkOptions(const VeltranaOptions& options) {
  checkServiceNames(options);
}

}  // namespace veltrana
