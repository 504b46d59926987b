/*
 * Builds the keychain layout of the Signal state: the constructor checks that the six service
 * names differ, then opens one wrapper per service on the same keychain and access group, and
 * make() assembles the parts from an environment and its options.
 */
#include "crypto/VLSignalKeychainRepository.h"

#include <set>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

// The six names go into a set, which drops duplicates, so a size below six means two services
// share a name; for example sessionsService equal to recordsService leaves five.
const VLSignalKeychainServices& checkedDistinct(const VLSignalKeychainServices& services) {
  const std::set<std::string> names{services.genericService,       services.deviceIDsService,
                                    services.sessionsService,      services.recordsService,
                                    services.signedPreKeysService, services.kyberPreKeyService};
  if (names.size() != 6) {
    throw std::invalid_argument("the six Signal keychain services must have distinct names");
  }
  return services;
}

}  // namespace

// services_ is declared before the six wrappers, so it is set and checked before any wrapper reads
// a name from it; moving it below them would hand the wrappers unset strings.
VLSignalKeychainRepository::VLSignalKeychainRepository(std::shared_ptr<platform::Keychain> keychain,
                                                       Obfuscator obfuscator,
                                                       std::optional<std::string> accessGroup,
                                                       VLSignalKeychainServices services)
    : services_(checkedDistinct(services)),
      generic_(keychain, services_.genericService, accessGroup),
      deviceIDs_(keychain, services_.deviceIDsService, accessGroup),
      sessions_(keychain, services_.sessionsService, accessGroup),
      records_(keychain, services_.recordsService, accessGroup),
      signedPreKeys_(keychain, services_.signedPreKeysService, accessGroup),
      kyberPreKeys_(keychain, services_.kyberPreKeyService, accessGroup),
      keychainAccess_(std::move(obfuscator)) {}

std::shared_ptr<VLSignalKeychainRepository> VLSignalKeychainRepository::make(platform::Environment& env,
                                                                             const VeltranaOptions& options,
                                                                             VLSignalKeychainServices services) {
  return std::make_shared<VLSignalKeychainRepository>(platform::Keychain::of(env),
                                                      Obfuscator(options.obfuscationSalt),
                                                      options.keychainAccessGroup, std::move(services));
}

}  // namespace veltrana
