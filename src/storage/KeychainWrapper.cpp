/*
 * Turns keychain requests into platform queries on the generic-password items of one service and,
 * when given, one access group, and maps each platform status to a neutral answer. baseQuery
 * narrows the service-wide selection to one key, whose UTF-8 bytes serve as both account and
 * generic attribute. contains, data, save and update build on it, while storedKeys, removeAll and
 * wipe use serviceQuery. save tries an add first and falls back to update when the item already
 * exists.
 */
#include "storage/KeychainWrapper.h"

#include <stdexcept>
#include <variant>
#include <vector>

#include "storage/Utf8.h"

namespace veltrana {

using platform::errSecDuplicateItem;
using platform::errSecItemNotFound;
using platform::errSecSuccess;
using platform::KeychainAccessible;

KeychainWrapper::KeychainWrapper(std::shared_ptr<platform::Keychain> keychain, std::string serviceName,
                                 std::optional<std::string> accessGroup)
    : keychain_(std::move(keychain)), serviceName_(std::move(serviceName)), accessGroup_(std::move(accessGroup)) {
  // Rejecting a null keychain here lets every later method dereference keychain_ without a check.
  if (!keychain_) throw std::invalid_argument("KeychainWrapper needs a keychain");
}

const std::map<KeychainItemAccessibility, KeychainAccessible>& KeychainWrapper::accessibilityTable() {
  // A function-local static: built once on first call, with initialization that C++ makes
  // thread-safe.
  static const std::map<KeychainItemAccessibility, KeychainAccessible> table{
      {KeychainItemAccessibility::afterFirstUnlock, KeychainAccessible::afterFirstUnlock},
      {KeychainItemAccessibility::afterFirstUnlockThisDeviceOnly, KeychainAccessible::afterFirstUnlockThisDeviceOnly},
      {KeychainItemAccessibility::whenPasscodeSetThisDeviceOnly, KeychainAccessible::whenPasscodeSetThisDeviceOnly},
      {KeychainItemAccessibility::whenUnlocked, KeychainAccessible::whenUnlocked},
      {KeychainItemAccessibility::whenUnlockedThisDeviceOnly, KeychainAccessible::whenUnlockedThisDeviceOnly},
  };
  return table;
}

KeychainAccessible securityAttributeValue(KeychainItemAccessibility accessibility) {
  // at() throws std::out_of_range for a value outside the table, such as an integer cast to the
  // enum; each of the five named cases has an entry.
  return KeychainWrapper::accessibilityTable().at(accessibility);
}

platform::KeychainQuery KeychainWrapper::baseQuery(std::string_view key,
                                                   std::optional<KeychainItemAccessibility> accessibility) const {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::genericPassword;
  query.service = serviceName_;
  // Without an accessibility the query matches the key's item whatever accessibility it was saved
  // with.
  if (accessibility) query.accessible = securityAttributeValue(*accessibility);
  if (accessGroup_) query.accessGroup = accessGroup_;
  query.generic = toBytes(key);
  // The same bytes go in both attributes, so an item made here is found by either.
  query.account = query.generic;
  return query;
}

std::set<std::string> KeychainWrapper::storedKeys() const {
  platform::KeychainQuery query = serviceQuery();
  query.returnAttributes = true;
  query.matchLimit = platform::KeychainMatchLimit::all;

  platform::KeychainResult result;
  // Any failure, including errSecItemNotFound when the service has no items, gives an empty set.
  if (keychain_->copyMatching(query, &result) != errSecSuccess) return {};
  const auto* items = std::get_if<std::vector<platform::KeychainAttributes>>(&result);
  if (!items) return {};
  std::set<std::string> keys;
  for (const auto& item : *items) {
    if (isValidUtf8(item.account)) keys.insert(toString(item.account));
  }
  return keys;
}

std::optional<bool> KeychainWrapper::contains(std::string_view key) const {
  const platform::OSStatus status = keychain_->copyMatching(baseQuery(key));
  if (status == errSecSuccess) return true;
  if (status == errSecItemNotFound) return false;
  return std::nullopt;
}

std::optional<Bytes> KeychainWrapper::data(std::string_view key,
                                           std::optional<KeychainItemAccessibility> accessibility) const {
  platform::KeychainQuery query = baseQuery(key, accessibility);
  query.matchLimit = platform::KeychainMatchLimit::one;
  query.returnData = true;
  platform::KeychainResult result;
  if (keychain_->copyMatching(query, &result) != errSecSuccess) return std::nullopt;
  // A result of any other kind counts as a failed read.
  if (auto* bytes = std::get_if<Bytes>(&result)) return std::move(*bytes);
  return std::nullopt;
}

bool KeychainWrapper::save(Bytes data, std::string_view key,
                           std::optional<KeychainItemAccessibility> accessibility) const {
  platform::KeychainQuery query = baseQuery(key, accessibility);
  query.valueData = std::move(data);
  // Every add states its accessibility, replacing the one of the base query.
  query.accessible = securityAttributeValue(accessibility.value_or(KeychainItemAccessibility::whenUnlocked));
  const platform::OSStatus status = keychain_->add(query);
  if (status == errSecSuccess) return true;
  // The data was moved into the query, so it is moved back out for the update.
  if (status == errSecDuplicateItem) return update(std::move(*query.valueData), key, accessibility);
  return false;
}

bool KeychainWrapper::update(Bytes data, std::string_view key,
                             std::optional<KeychainItemAccessibility> accessibility) const {
  platform::KeychainChanges changes;
  changes.valueData = std::move(data);
  // Only the data changes; the item's other attributes stay as they were.
  return keychain_->update(baseQuery(key, accessibility), changes) == errSecSuccess;
}

platform::KeychainQuery KeychainWrapper::serviceQuery() const {
  platform::KeychainQuery query;
  query.itemClass = platform::KeychainItemClass::genericPassword;
  query.service = serviceName_;
  if (accessGroup_) query.accessGroup = accessGroup_;
  return query;
}

bool KeychainWrapper::removeAll() const {
  return keychain_->remove(serviceQuery()) == errSecSuccess;
}

bool KeychainWrapper::wipe() const {
  const platform::OSStatus found = keychain_->copyMatching(serviceQuery());
  // The look-up asks for neither data nor attributes: it only tests whether any item exists.
  if (found == errSecItemNotFound) return true;  // nothing to remove: no removal is tried
  if (found != errSecSuccess) return false;
  const platform::OSStatus removed = keychain_->remove(serviceQuery());
  // Not-found on the delete also means none is left, so it counts as success.
  return removed == errSecSuccess || removed == errSecItemNotFound;
}

}  // namespace veltrana
