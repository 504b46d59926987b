/*
 * Generates pre-key bundles and tests for a stored session through the key helper, always under
 * the store's recursive lock.
 */
#include "crypto/VLSignalManager.h"

#include "crypto/VLPreKeyBundle.h"
#include "signal/ProtocolAddress.h"

namespace veltrana {

std::vector<signal::PreKeyBundle> VLSignalManager::generatePreKeyBundleObjects(std::size_t count) {
  // Held across all generations, so no other Signal work runs between them; count 0 yields an
  // empty vector.
  std::lock_guard lock(keyHelper_->store()->lock());
  std::vector<signal::PreKeyBundle> bundles;
  bundles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) bundles.push_back(keyHelper_->generatePreKeyBundle());
  return bundles;
}

std::optional<std::vector<std::string>> VLSignalManager::generatePreKeyBundles(std::size_t count) {
  // Also covers the text conversion, as the bundles are Signal objects; taking the lock again
  // inside generatePreKeyBundleObjects works because it is recursive.
  std::lock_guard lock(keyHelper_->store()->lock());
  std::vector<signal::PreKeyBundle> bundles;
  try {
    bundles = generatePreKeyBundleObjects(count);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  texts.reserve(bundles.size());
  for (const auto& bundle : bundles) {
    auto record = VLPreKeyBundle::make(bundle);
    if (!record) continue;
    auto text = record->bundleText();
    if (!text) continue;
    texts.push_back(std::move(*text));
  }
  return texts;
}

bool VLSignalManager::hasSession(const Uuid& with) {
  const auto& store = keyHelper_->store();
  std::lock_guard lock(store->lock());
  try {
    const signal::ProtocolAddress address(with.toString(), keyHelper_->defaultDeviceID());
    // A missing session gives nullopt and so false; a parse error is caught below and also gives
    // false.
    return store->loadSession(address, keyHelper_->context()).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace veltrana
