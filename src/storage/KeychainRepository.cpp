/*
 * Builds the session's keychain store from the environment's keychain, logger and the service,
 * access group and salt in the options, and logs its teardown at trace level. The wrapper and
 * access manager it holds do all keychain work; this type only wires them together.
 */
#include "storage/KeychainRepository.h"

#include "veltrana/platform/Environment.h"
#include "platform/log/Log.h"

namespace veltrana {

// Field order matters here: keychainWrapper_ copies service_ after it is set, and copies
// accessGroup before accessGroup_ moves it away, so reordering the fields would hand the wrapper
// moved-from values.
KeychainRepository::KeychainRepository(std::shared_ptr<platform::Keychain> keychain, std::string service,
                                       std::optional<std::string> accessGroup, Obfuscator obfuscator,
                                       const platform::Logger& logger)
    : service_(std::move(service)),
      keychainWrapper_(std::move(keychain), service_, accessGroup),
      keychainAccess_(std::move(obfuscator)),
      accessGroup_(std::move(accessGroup)),
      logger_(logger) {}

std::shared_ptr<KeychainRepository> KeychainRepository::make(platform::Environment& env,
                                                             const VeltranaOptions& options) {
  return std::make_shared<KeychainRepository>(platform::Keychain::of(env), options.sessionKeychainService,
                                              options.keychainAccessGroup, Obfuscator(options.obfuscationSalt),
                                              env.logger());
}

// logger_ is a reference, so the logger must still be alive when the last shared owner lets go.
KeychainRepository::~KeychainRepository() { VL_LOG_FN(logger_, trace, "deinit") << "Deinit " << description(); }

std::string KeychainRepository::description() { return std::string(VELTRANA_MODULE) + ".KeychainRepository"; }

}  // namespace veltrana
