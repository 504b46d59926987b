#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/keychain/Keychain.h"
#include "storage/KeychainAccessManager.h"
#include "storage/KeychainWrapper.h"
#include "storage/Obfuscator.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// The names of the six keychain services that hold the Signal state. They
/// must differ from each other (the same record id or peer name is a key in
/// more than one of them) and from every other service of the kit, since a
/// wipe empties whole services.
struct VLSignalKeychainServices {
  std::string genericService = "com.veltrana.sdk.signal.generic";
  std::string deviceIDsService = "com.veltrana.sdk.signal.device-ids";
  std::string sessionsService = "com.veltrana.sdk.signal.sessions";
  std::string recordsService = "com.veltrana.sdk.signal.records";
  std::string signedPreKeysService = "com.veltrana.sdk.signal.signed-pre-keys";
  std::string kyberPreKeyService = "com.veltrana.sdk.signal.kyber-pre-keys";
};

/// Where the Signal protocol store keeps everything: six keychain services,
/// one wrapper each, the three fixed keys of the generic service, and the
/// obfuscated typed access through which every value goes.
///
/// Layout of the generic service: the local identity key pair, registration id
/// and last generated one-time pre-key id under the three fixed keys, one-time
/// pre-keys under their decimal id, peers' identity keys under the peer name
/// (an upper-case UUID text). The fixed keys are neither decimal numbers nor
/// UUID texts, so the three kinds of key never meet.
///
/// Immutable after construction; safe on any thread.
class VLSignalKeychainRepository {
 public:
  /// Throws std::invalid_argument when two of the service names are equal.
  VLSignalKeychainRepository(std::shared_ptr<platform::Keychain> keychain, Obfuscator obfuscator,
                             std::optional<std::string> accessGroup = std::nullopt,
                             VLSignalKeychainServices services = {});
  /// The repository on the environment's keychain, with the access group and
  /// obfuscation salt of `options`.
  static std::shared_ptr<VLSignalKeychainRepository> make(platform::Environment& env,
                                                          const VeltranaOptions& options,
                                                          VLSignalKeychainServices services = {});

  VLSignalKeychainRepository(const VLSignalKeychainRepository&) = delete;
  VLSignalKeychainRepository& operator=(const VLSignalKeychainRepository&) = delete;

  const std::string& genericService() const { return services_.genericService; }
  const std::string& deviceIDsService() const { return services_.deviceIDsService; }
  const std::string& sessionsService() const { return services_.sessionsService; }
  const std::string& recordsService() const { return services_.recordsService; }
  const std::string& signedPreKeysService() const { return services_.signedPreKeysService; }
  const std::string& kyberPreKeyService() const { return services_.kyberPreKeyService; }

  /// The fixed keys of the generic service.
  static constexpr const char* keyIdentityKeyPair = "identityKeyPair";
  static constexpr const char* keyRegistrationID = "registrationID";
  static constexpr const char* keyLastGeneratedPreKeyID = "lastGeneratedPreKeyID";

  const KeychainWrapper& genericKeychainWrapper() const { return generic_; }
  const KeychainWrapper& deviceIDsKeychainWrapper() const { return deviceIDs_; }
  const KeychainWrapper& sessionsKeychainWrapper() const { return sessions_; }
  const KeychainWrapper& recordsKeychainWrapper() const { return records_; }
  const KeychainWrapper& signedPreKeysKeychainWrapper() const { return signedPreKeys_; }
  const KeychainWrapper& kyberPreKeysKeychainWrapper() const { return kyberPreKeys_; }

  const Obfuscator& obfuscator() const { return keychainAccess_.obfuscator(); }
  const KeychainAccessManager& keychainAccess() const { return keychainAccess_; }

 private:
  VLSignalKeychainServices services_;
  KeychainWrapper generic_;
  KeychainWrapper deviceIDs_;
  KeychainWrapper sessions_;
  KeychainWrapper records_;
  KeychainWrapper signedPreKeys_;
  KeychainWrapper kyberPreKeys_;
  KeychainAccessManager keychainAccess_;
};

}  // namespace veltrana
