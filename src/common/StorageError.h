#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace veltrana {

/// A failure of the kit's keychain storage. Thrown as itself; reaches the app
/// only as VeltranaError::storageError with the raw value as its code.
class StorageError : public std::exception {
 public:
  enum Case : int {
    cleanKeychain = 0,  // removing the session store's keychain items failed
    saveUserId = 1,
    deleteUserId = 2,
    saveAESKey = 3,
    deleteAESKey = 4,
    missingAESKey = 5,
  };

  StorageError(Case value) noexcept : value_(value) {}  // NOLINT: implicit by design

  /// The case with this raw value; nothing outside 0 to 5.
  static std::optional<StorageError> fromRawValue(std::int64_t raw) noexcept {
    if (raw < cleanKeychain || raw > missingAESKey) return std::nullopt;
    return StorageError(static_cast<Case>(raw));
  }

  Case value() const noexcept { return value_; }
  int rawValue() const noexcept { return value_; }

  /// The case name, for diagnostics.
  const char* what() const noexcept override {
    static constexpr const char* kNames[] = {"cleanKeychain", "saveUserId",   "deleteUserId",
                                             "saveAESKey",    "deleteAESKey", "missingAESKey"};
    return kNames[value_];
  }

  friend bool operator==(const StorageError& a, const StorageError& b) noexcept {
    return a.value_ == b.value_;
  }

 private:
  Case value_;
};

}  // namespace veltrana

template <>
struct std::hash<veltrana::StorageError> {
  std::size_t operator()(const veltrana::StorageError& error) const noexcept {
    return std::hash<int>{}(error.rawValue());
  }
};
