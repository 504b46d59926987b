#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth/BluetoothUuid.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform::bluetooth {

class AirCore;

namespace detail {
// Handles the air gives its records; never reused within one air.
using DeviceId = std::uint32_t;
using ManagerId = std::uint64_t;
using AttributeHandle = std::uint32_t;
}  // namespace detail

/// The state a central or peripheral manager reports. Raw values are the
/// platform's.
enum class ManagerState : int {
  unknown = 0,
  resetting = 1,
  unsupported = 2,
  unauthorized = 3,
  poweredOff = 4,
  poweredOn = 5,
};
std::string_view toString(ManagerState state);

/// The app's Bluetooth authorisation on one device (environment).
enum class Authorization : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  allowedAlways = 3,
};
std::string_view toString(Authorization authorization);

/// The connection state of a remote peripheral, as its central sees it.
enum class PeripheralState : int { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };
std::string_view toString(PeripheralState state);

/// The connection latency a peripheral manager asks for one central.
enum class ConnectionLatency : int { low = 0, medium = 1, high = 2 };

/// How a central writes a characteristic value. Only writes that the
/// peripheral acknowledges are offered.
enum class WriteType : int { withResponse = 0 };

/// How a new characteristic value reached a central: as the answer to its own
/// read (the ATT read response, with any read blobs that completed it) or
/// pushed by the peripheral (an ATT handle value notification). The two are
/// different packets on the air, so the central always knows which it got.
enum class ValueUpdateKind : int { readResponse = 0, notification = 1 };

/// Characteristic properties (bit flags; raw values are the platform's).
enum class CharacteristicProperties : std::uint32_t {
  none = 0,
  broadcast = 0x01,
  read = 0x02,
  writeWithoutResponse = 0x04,
  write = 0x08,
  notify = 0x10,
  indicate = 0x20,
  authenticatedSignedWrites = 0x40,
  extendedProperties = 0x80,
};
constexpr CharacteristicProperties operator|(CharacteristicProperties a, CharacteristicProperties b) {
  return static_cast<CharacteristicProperties>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
/// True when every flag of `flags` is in `set`.
constexpr bool contains(CharacteristicProperties set, CharacteristicProperties flags) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(flags)) ==
         static_cast<std::uint32_t>(flags);
}

/// Attribute permissions of a local characteristic (bit flags; raw values are
/// the platform's).
enum class AttributePermissions : std::uint32_t {
  none = 0,
  readable = 0x01,
  writeable = 0x02,
  readEncryptionRequired = 0x04,
  writeEncryptionRequired = 0x08,
};
constexpr AttributePermissions operator|(AttributePermissions a, AttributePermissions b) {
  return static_cast<AttributePermissions>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool contains(AttributePermissions set, AttributePermissions flags) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(flags)) ==
         static_cast<std::uint32_t>(flags);
}

/// ATT result codes of the Bluetooth core protocol.
enum class AttError : std::uint8_t {
  success = 0x00,
  invalidHandle = 0x01,
  readNotPermitted = 0x02,
  writeNotPermitted = 0x03,
  invalidPdu = 0x04,
  insufficientAuthentication = 0x05,
  requestNotSupported = 0x06,
  invalidOffset = 0x07,
  insufficientAuthorization = 0x08,
  prepareQueueFull = 0x09,
  attributeNotFound = 0x0A,
  attributeNotLong = 0x0B,
  insufficientEncryptionKeySize = 0x0C,
  invalidAttributeValueLength = 0x0D,
  unlikelyError = 0x0E,
  insufficientEncryption = 0x0F,
  unsupportedGroupType = 0x10,
  insufficientResources = 0x11,
};

/// Error codes of the Bluetooth stack itself (raw values are the platform's).
enum class ErrorCode : int {
  unknown = 0,
  invalidParameters = 1,
  invalidHandle = 2,
  notConnected = 3,
  outOfSpace = 4,
  operationCancelled = 5,
  connectionTimeout = 6,
  peripheralDisconnected = 7,
  uuidNotAllowed = 8,
  alreadyAdvertising = 9,
  connectionFailed = 10,
  connectionLimitReached = 11,
  unknownDevice = 12,
  operationNotSupported = 13,
};

/// An error a callback reports: either one of the stack's codes (domain
/// `bluetooth`) or an ATT result other than success (domain `att`).
struct BluetoothError {
  enum class Domain { bluetooth, att };

  Domain domain = Domain::bluetooth;
  int code = 0;
  std::string description;

  static BluetoothError make(ErrorCode code);
  static BluetoothError att(AttError code);

  bool is(ErrorCode c) const { return domain == Domain::bluetooth && code == static_cast<int>(c); }
  bool is(AttError c) const { return domain == Domain::att && code == static_cast<int>(c); }

  friend bool operator==(const BluetoothError& a, const BluetoothError& b) {
    return a.domain == b.domain && a.code == b.code;
  }
};
/// "bluetooth 6 (The connection timed out.)", for logs and test output.
std::string toString(const BluetoothError& error);

/// What a peripheral advertises and a scanning central receives.
struct AdvertisementData {
  std::optional<std::string> localName;
  std::vector<BluetoothUuid> serviceUuids;
  std::map<BluetoothUuid, Bytes> serviceData;

  friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;
};

/// Options of a central or peripheral manager.
struct ManagerOptions {
  /// Whether the system tells the user, when the manager is made while
  /// Bluetooth is off, to turn it on. On the simulated air the notice is a
  /// log line of the device at level notice.
  bool showPowerAlert = true;
};

/// The timing of one connection: a connection event every
/// `connectionInterval`, each up to `jitter` late (drawn uniformly, and kept
/// below one interval so events stay in order). Each request/response exchange
/// takes one event.
struct LinkTiming {
  Duration connectionInterval = std::chrono::milliseconds(30);
  Duration jitter = std::chrono::milliseconds(10);

  friend bool operator==(const LinkTiming&, const LinkTiming&) = default;
};

}  // namespace veltrana::platform::bluetooth
