#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/keychain/Keychain.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// When a keychain item may be read; each case stands for one platform
/// constant (KeychainWrapper::accessibilityTable()).
enum class KeychainItemAccessibility {
  afterFirstUnlock,
  afterFirstUnlockThisDeviceOnly,
  whenPasscodeSetThisDeviceOnly,
  whenUnlocked,
  whenUnlockedThisDeviceOnly,
};

/// The platform constant of `accessibility`, from the table.
platform::KeychainAccessible securityAttributeValue(KeychainItemAccessibility accessibility);

/// The generic-password items of one keychain service (and, when given, one
/// access group), each stored under a text key that is both its account and
/// its generic attribute (the key's UTF-8 bytes).
///
/// Every keychain failure becomes a neutral answer (an empty set, nothing,
/// false); nothing throws or logs. Holds no mutable state and takes no lock:
/// safe on any thread, as the keychain itself is.
class KeychainWrapper {
 public:
  KeychainWrapper(std::shared_ptr<platform::Keychain> keychain, std::string serviceName,
                  std::optional<std::string> accessGroup = std::nullopt);

  const std::string& serviceName() const { return serviceName_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  /// The keychain the items live in (for a delete by baseQuery()).
  platform::Keychain& keychain() const { return *keychain_; }

  /// The one table from accessibility case to platform constant, made once.
  static const std::map<KeychainItemAccessibility, platform::KeychainAccessible>& accessibilityTable();

  /// The keys of all items of the service (and access group). Items whose
  /// account is not UTF-8 are left out; empty on any failure.
  std::set<std::string> storedKeys() const;

  /// Whether an item is stored under `key`: true or false when the keychain
  /// answers, nothing when the look-up itself fails (so a failed read is never
  /// taken for an absent item).
  std::optional<bool> contains(std::string_view key) const;

  /// The item's data; nothing when there is no item or the read fails.
  std::optional<Bytes> data(std::string_view key,
                            std::optional<KeychainItemAccessibility> accessibility = std::nullopt) const;

  /// Adds the item, or replaces the data of the one under `key`. A new item
  /// gets the given accessibility, whenUnlocked when none is given.
  bool save(Bytes data, std::string_view key,
            std::optional<KeychainItemAccessibility> accessibility = std::nullopt) const;

  /// Replaces the data of the item under `key` (and, when given, of that
  /// accessibility); false when there is none or the write fails.
  bool update(Bytes data, std::string_view key,
              std::optional<KeychainItemAccessibility> accessibility = std::nullopt) const;

  /// Deletes every item of the service (and access group). False also when
  /// there was none: callers that wipe ask storedKeys() first.
  bool removeAll() const;
  /// Deletes every item of the service (and access group); true when none is
  /// left, also when there was none (then no delete is tried), false when
  /// the look-up or the delete failed.
  bool wipe() const;

  /// The query that selects the one item under `key`.
  platform::KeychainQuery baseQuery(std::string_view key,
                                    std::optional<KeychainItemAccessibility> accessibility = std::nullopt) const;

 private:
  /// The query that selects every item of the service (and access group).
  platform::KeychainQuery serviceQuery() const;

  std::shared_ptr<platform::Keychain> keychain_;
  std::string serviceName_;
  std::optional<std::string> accessGroup_;
};

}  // namespace veltrana
