#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/AESCipher.h"
#include "crypto/VLSignalManager.h"
#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"
#include "storage/Obfuscator.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// The entry object of the encryption subsystem, shared by the service
/// manager, the message manager, the message operator and the handshake
/// manager. Through it they reach the Signal side (signalManager(), and behind
/// it the key helper and the protocol store) and the AES-GCM cipher with the
/// network's shared key (aes(), present in every CypherManager).
///
/// Immutable after construction; safe on any thread (the Signal work is
/// serialised by the lock of the Signal state). Logs "Deinit " and its
/// description at trace level when destroyed, through a logger that must
/// outlive it (the environment's).
class CypherManager {
 public:
  CypherManager(std::string userID, std::shared_ptr<const Obfuscator> obfuscator,
                std::shared_ptr<VLSignalManager> signalManager, AESCipher aes, const platform::Logger& logger);

  /// The manager of the local user `userId` on the environment: the
  /// environment's Signal store (VLSignalProtocolStore::shared), a key helper
  /// for the user's upper-case id text, and the cipher with `sharedKey`.
  /// Throws what VLSignalKeyHelper::make throws.
  static std::shared_ptr<CypherManager> make(platform::Environment& env, const Uuid& userId, Bytes sharedKey,
                                             const VeltranaOptions& options);

  ~CypherManager();
  CypherManager(const CypherManager&) = delete;
  CypherManager& operator=(const CypherManager&) = delete;

  const std::string& userID() const { return userID_; }
  const std::shared_ptr<const Obfuscator>& obfuscator() const { return obfuscator_; }
  const std::shared_ptr<VLSignalManager>& signalManager() const { return signalManager_; }
  const std::optional<AESCipher>& aes() const { return aes_; }

  /// Sets up a session with `userId` from the peer's pre-key bundle text.
  /// False when the text is not a readable bundle, its keys are not valid or
  /// do not verify, or the session cannot be stored. Logs nothing.
  bool establishSession(std::string_view withPreKeyBundle, const Uuid& userId);

  /// The module-qualified type name, "VeltranaSDK.CypherManager".
  static std::string description();

 private:
  const std::string userID_;
  const std::shared_ptr<const Obfuscator> obfuscator_;
  const std::shared_ptr<VLSignalManager> signalManager_;
  const std::optional<AESCipher> aes_;
  const platform::Logger& logger_;
};

}  // namespace veltrana
