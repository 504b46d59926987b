#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>

namespace veltrana {

/// The link's own error. Of its cases only `payloadDataSizeExceeded` is ever
/// thrown (when a transaction cannot be built); the Bluetooth-state cases
/// reach the app as the VeltranaError cases of the same names. A value type,
/// thrown as itself; it is not converted into a VeltranaError.
class BLEError : public std::exception {
 public:
  enum Case : int {
    BLEUsageNotGranted = 0,
    BLEUsageRestricted = 1,
    BLEPoweredOff = 2,
    BLEUnsupported = 3,
    BLEUnknownError = 4,
    cannotGenerateAdvertisingName = 5,
    payloadDataSizeExceeded = 6,
  };

  BLEError(Case value) noexcept : value_(value) {}  // NOLINT: implicit by design

  /// The case with this raw value; nothing outside 0 to 6.
  static std::optional<BLEError> fromRawValue(int raw) noexcept {
    if (raw < BLEUsageNotGranted || raw > payloadDataSizeExceeded) return std::nullopt;
    return BLEError(static_cast<Case>(raw));
  }

  Case value() const noexcept { return value_; }
  int rawValue() const noexcept { return value_; }

  /// The case name, for diagnostics.
  const char* what() const noexcept override {
    static constexpr const char* kNames[] = {"BLEUsageNotGranted",     "BLEUsageRestricted",
                                             "BLEPoweredOff",          "BLEUnsupported",
                                             "BLEUnknownError",        "cannotGenerateAdvertisingName",
                                             "payloadDataSizeExceeded"};
    return kNames[value_];
  }

  friend bool operator==(const BLEError& a, const BLEError& b) noexcept { return a.value_ == b.value_; }

 private:
  Case value_;
};

}  // namespace veltrana

template <>
struct std::hash<veltrana::BLEError> {
  std::size_t operator()(const veltrana::BLEError& error) const noexcept {
    return std::hash<int>{}(error.rawValue());
  }
};
