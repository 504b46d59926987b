#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"
#include "veltrana/platform/log/Logger.h"
#include "storage/KeychainAccessManager.h"
#include "storage/KeychainWrapper.h"
#include "storage/Obfuscator.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// The session's own keychain store, wiped when the session is destroyed:
/// the service manager calls keychainWrapper().storedKeys() and, when that is
/// not empty, removeAll(). Usable before any start of the service.
///
/// Immutable after construction; safe on any thread. Logs "Deinit " and its
/// description at trace level when destroyed, through a logger that must
/// outlive it (the environment's).
class KeychainRepository {
 public:
  KeychainRepository(std::shared_ptr<platform::Keychain> keychain, std::string service,
                     std::optional<std::string> accessGroup, Obfuscator obfuscator, const platform::Logger& logger);
  /// The repository of the environment's keychain, with the service, access
  /// group and salt of `options`.
  static std::shared_ptr<KeychainRepository> make(platform::Environment& env, const VeltranaOptions& options);

  ~KeychainRepository();
  KeychainRepository(const KeychainRepository&) = delete;
  KeychainRepository& operator=(const KeychainRepository&) = delete;

  const std::string& service() const { return service_; }
  const KeychainWrapper& keychainWrapper() const { return keychainWrapper_; }
  const KeychainAccessManager& keychainAccess() const { return keychainAccess_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  /// The module-qualified type name, "VeltranaSDK.KeychainRepository".
  static std::string description();

 private:
  std::string service_;
  KeychainWrapper keychainWrapper_;
  KeychainAccessManager keychainAccess_;
  std::optional<std::string> accessGroup_;
  const platform::Logger& logger_;
};

}  // namespace veltrana
