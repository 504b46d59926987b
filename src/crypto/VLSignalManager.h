#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/VLSignalKeyHelper.h"
#include "veltrana/platform/types/Uuid.h"
#include "signal/PreKeyBundle.h"

namespace veltrana {

/// Hands out pre-key bundle texts for the key exchange and answers whether a
/// session with a user exists. Holds the key helper, which callers also reach
/// through keyHelper().
///
/// Nothing here throws or logs. Thread-safe: the work runs under the lock of
/// the Signal state (the store's).
class VLSignalManager {
 public:
  explicit VLSignalManager(std::shared_ptr<VLSignalKeyHelper> keyHelper) : keyHelper_(std::move(keyHelper)) {}

  const std::shared_ptr<VLSignalKeyHelper>& keyHelper() const { return keyHelper_; }

  /// `count` bundle texts, in generation order. Nothing when generating a
  /// bundle failed (the pre-keys made before stay stored); a bundle that
  /// cannot be written as text is left out.
  std::optional<std::vector<std::string>> generatePreKeyBundles(std::size_t count);

  /// `count` bundles from the key helper. Throws at the first failure. The
  /// bundles are Signal objects: use them under the store's lock.
  std::vector<signal::PreKeyBundle> generatePreKeyBundleObjects(std::size_t count);

  /// Whether a session with the user is stored; false also on any error.
  bool hasSession(const Uuid& with);

 private:
  const std::shared_ptr<VLSignalKeyHelper> keyHelper_;
};

}  // namespace veltrana
