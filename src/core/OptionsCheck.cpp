/*
 * Validates VeltranaOptions before anything is built from them, and throws std::invalid_argument
 * at the first rule broken, so later settings are not examined. The checks run in a fixed order:
 * salt, key length, base UUID and keychain service names come first, then time-outs, counts and
 * the ATT allowance last. Each message names the setting and the allowed range, and for the shared
 * key it gives only the length.
 */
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

// Every refusal goes through here, so each message starts with the same "VeltranaOptions: "
// prefix.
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
  // Maps each name to the first use that claimed it. emplace leaves an existing entry unchanged,
  // so on a clash the message names the later use and the earlier owner. For example, if
  // sessionKeychainService and messageIdsKeychainService are both "x", the message reads:
  // messageIdsKeychainService "x" is already the keychain service of sessionKeychainService.
  std::map<std::string, const char*> taken;
  for (const auto& [use, name] : uses) {
    auto [it, inserted] = taken.emplace(*name, use);
    if (!inserted)
      refuse(std::string(use) + " \"" + *name + "\" is already the keychain service of " + it->second);
  }
}

std::string show(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + " ms";
}

void checkRange(const char* setting, std::chrono::milliseconds value, std::chrono::milliseconds lowest,
                std::chrono::milliseconds highest, const char* range) {
  // Both ends are inclusive. The range text comes from the caller, and only the value is formatted
  // here, such as "250 ms".
  if (value < lowest || value > highest)
    refuse(std::string(setting) + " must be " + range + ", not " + show(value));
}

template <typename Count>
void checkCount(const char* setting, Count value, Count lowest) {
  // The first test runs first, so a negative int (the connection limit) is refused before the cast
  // to unsigned long long could turn it into a huge positive number.
  if (value < lowest || static_cast<unsigned long long>(value) > kMaximumOptionCount)
    refuse(std::string(setting) + " must be from " + std::to_string(lowest) + " to " +
           std::to_string(kMaximumOptionCount) + ", not " + std::to_string(value));
}

}  // namespace

void checkOptions(const VeltranaOptions& options) {
  using std::chrono::milliseconds;
  if (options.obfuscationSalt.empty()) refuse("obfuscationSalt must not be empty");
  // AES-GCM takes keys of these three lengths only; the length is no secret.
  const std::size_t keySize = options.sharedKey.size();
  // For example, a 20-byte key gives "sharedKey must be 16, 24 or 32 bytes long, not 20".
  if (keySize != 16 && keySize != 24 && keySize != 32)
    refuse("sharedKey must be 16, 24 or 32 bytes long, not " + std::to_string(keySize));
  if (options.baseUUID.isNil()) refuse("baseUUID must not be the nil UUID");
  checkServiceNames(options);

  checkRange("messageIdsSaveWindow", options.messageIdsSaveWindow, milliseconds::zero(),
             std::chrono::seconds(5), "from 0 to 5 s");
  // Every other wait is armed as now + the setting on a nanosecond clock:
  // past a bound of a day none of them may go.
  const std::pair<const char*, milliseconds> timeouts[] = {
      {"meshSendTimeout", options.meshSendTimeout},
      {"bleStartTimeout", options.bleStartTimeout},
      {"bleConnectionAttemptTimeout", options.bleConnectionAttemptTimeout},
      {"bleRescanInterval", options.bleRescanInterval},
      {"bleRetryBackoffMax", options.bleRetryBackoffMax},
      {"handshakeTimeout", options.handshakeTimeout},
      {"linkIncomingPacketIdleTimeout", options.linkIncomingPacketIdleTimeout},
      {"linkCentralReadTimeout", options.linkCentralReadTimeout},
  };
  for (const auto& [setting, timeout] : timeouts) {
    // The lower bound is 1 ms, so a zero time-out or interval is refused here, unlike the save
    // window above.
    checkRange(setting, timeout, milliseconds(1), kMaximumOptionDuration, "from 1 ms to 1 day (86400000 ms)");
  }
  // This runs only after both values passed their range check. For example, a rescan interval of
  // 5000 ms with a back-off cap of 2000 ms is refused.
  if (options.bleRetryBackoffMax < options.bleRescanInterval)
    refuse("bleRetryBackoffMax must be at least bleRescanInterval (" + show(options.bleRescanInterval) +
           "), not " + show(options.bleRetryBackoffMax));

  const std::pair<const char*, std::size_t> bounds[] = {
      {"maxReceivedMessageIds", options.maxReceivedMessageIds},
      {"maxSentMessageIds", options.maxSentMessageIds},
      {"maxReachMessageIds", options.maxReachMessageIds},
      {"meshMaxOutstandingSendsPerPeer", options.meshMaxOutstandingSendsPerPeer},
      {"meshMaxWaitingChains", options.meshMaxWaitingChains},
      {"bleMaxIgnoredPeers", options.bleMaxIgnoredPeers},
      {"bleMaxBackedOffPeers", options.bleMaxBackedOffPeers},
      {"linkMaxQueuedTransactionsPerPeer", options.linkMaxQueuedTransactionsPerPeer},
      {"keyExchangeMaxHeldMessages", options.keyExchangeMaxHeldMessages},
      {"keyExchangeMaxUsersInDoubt", options.keyExchangeMaxUsersInDoubt},
  };
  // std::size_t{1} makes Count deduce as std::size_t for both arguments. The connection limit
  // below uses int, which allows a lower bound of 0.
  for (const auto& [setting, bound] : bounds) checkCount(setting, bound, std::size_t{1});
  // 0 is usable: the link then refuses every peer.
  checkCount("maximumAllowedConnections", options.maximumAllowedConnections, 0);
  // The ATT allowance has its own tighter ceiling of 4 s.
  checkRange("linkAttExchangeAllowance", options.linkAttExchangeAllowance, milliseconds(1),
             std::chrono::seconds(4), "from 1 ms to 4 s");
}

}  // namespace veltrana
