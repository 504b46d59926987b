#pragma once

#include "platform/bluetooth/BluetoothTypes.h"

namespace veltrana {

/// The app's Bluetooth authorisation as the link records it when it is made.
enum class BLEAuthorizationStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  authorized = 3,
};

/// The status of the platform's authorisation, by raw value; a value outside
/// 0 to 3 counts as notDetermined.
constexpr BLEAuthorizationStatus makeBLEAuthorizationStatus(
    platform::bluetooth::Authorization authorization) {
  const int raw = static_cast<int>(authorization);
  return raw >= 0 && raw <= 3 ? static_cast<BLEAuthorizationStatus>(raw)
                              : BLEAuthorizationStatus::notDetermined;
}

}  // namespace veltrana
