#include "core/OptionsCheck.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "crypto/VLSignalKeychainRepository.h"

namespace veltrana {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("VeltranaOptions: " + why);
}

void checkServiceNames(const VeltranaOptions& options) {
  // An empty name would select no service of its own: refused before any
  // two names are compared.
  const std::pair<const char*, const std::string*> settings[] = {
      {"sessionKeychainService", &options.sessionKeychainService},
      {"messageIdsKeychainService", &options.messageIdsKeychainService},
      {"meshKeychainService", &options.meshKeychainService},
  };
  for (const auto& [setting, name] : settings) {
    if (name->empty()) refuse(std::string(setting) + " must not be empty");
  }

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
    if (!inserted)
      refuse(std::string(use) + " \"" + *name + "\" is already the keychain service of " + it->second);
  }
}

}  // namespace

void checkOptions(const VeltranaOptions& options) {
  if (options.obfuscationSalt.empty()) refuse("obfuscationSalt must not be empty");
  // AES-GCM takes keys of these three lengths only; the length is no secret.
  const std::size_t keySize = options.sharedKey.size();
  if (keySize != 16 && keySize != 24 && keySize != 32)
    refuse("sharedKey must be 16, 24 or 32 bytes long, not " + std::to_string(keySize));
  if (options.baseUUID.isNil()) refuse("baseUUID must not be the nil UUID");
  checkServiceNames(options);
  if (options.maxReceivedMessageIds < 1) refuse("maxReceivedMessageIds must be at least 1");
  if (options.maxSentMessageIds < 1) refuse("maxSentMessageIds must be at least 1");
  // A connection limit of 0 or less is usable: the link then refuses every peer.
  if (options.meshSendTimeout <= std::chrono::milliseconds::zero())
    refuse("meshSendTimeout must be positive");
  if (options.maxReachMessageIds < 1) refuse("maxReachMessageIds must be at least 1");
  if (options.meshMaxOutstandingSendsPerPeer < 1) refuse("meshMaxOutstandingSendsPerPeer must be at least 1");
  if (options.meshMaxWaitingChains < 1) refuse("meshMaxWaitingChains must be at least 1");
  if (options.messageIdsSaveWindow < std::chrono::milliseconds::zero() ||
      options.messageIdsSaveWindow > std::chrono::seconds(5))
    refuse("messageIdsSaveWindow must be from 0 to 5 s");
  const std::pair<const char*, std::chrono::milliseconds> linkTimeouts[] = {
      {"bleStartTimeout", options.bleStartTimeout},
      {"bleConnectionAttemptTimeout", options.bleConnectionAttemptTimeout},
      {"bleRescanInterval", options.bleRescanInterval},
      {"bleRetryBackoffMax", options.bleRetryBackoffMax},
      {"handshakeTimeout", options.handshakeTimeout},
      {"linkIncomingPacketIdleTimeout", options.linkIncomingPacketIdleTimeout},
      {"linkCentralReadTimeout", options.linkCentralReadTimeout},
  };
  for (const auto& [name, timeout] : linkTimeouts) {
    if (timeout <= std::chrono::milliseconds::zero()) refuse(std::string(name) + " must be positive");
  }
  if (options.bleMaxIgnoredPeers < 1) refuse("bleMaxIgnoredPeers must be at least 1");
  if (options.bleRetryBackoffMax < options.bleRescanInterval)
    refuse("bleRetryBackoffMax must be at least bleRescanInterval");
  if (options.bleMaxBackedOffPeers < 1) refuse("bleMaxBackedOffPeers must be at least 1");
  if (options.linkMaxQueuedTransactionsPerPeer < 1) refuse("linkMaxQueuedTransactionsPerPeer must be at least 1");
  if (options.linkAttExchangeAllowance < std::chrono::milliseconds(1) ||
      options.linkAttExchangeAllowance > std::chrono::seconds(4))
    refuse("linkAttExchangeAllowance must be from 1 ms to 4 s");
}

}  // namespace veltrana
