/*
 * Turns the layer's enums and error codes into text: state and authorisation names for logs, and
 * BluetoothError values that pair a code with a fixed English description, plus a one-line
 * rendering of an error. Each switch names every enumerator, and the return after it handles a
 * value cast from an integer outside the enum, falling back to the name of the enumerator whose
 * value is zero.
 */
#include "platform/bluetooth/BluetoothTypes.h"

namespace veltrana::platform::bluetooth {

std::string_view toString(ManagerState state) {
  switch (state) {
    case ManagerState::unknown: return "unknown";
    case ManagerState::resetting: return "resetting";
    case ManagerState::unsupported: return "unsupported";
    case ManagerState::unauthorized: return "unauthorized";
    case ManagerState::poweredOff: return "poweredOff";
    case ManagerState::poweredOn: return "poweredOn";
  }
  // Reached only for a value outside the enumerators, such as static_cast<ManagerState>(9); it
  // prints as unknown, so no raw value ever yields an empty name.
  return "unknown";
}

std::string_view toString(Authorization authorization) {
  switch (authorization) {
    case Authorization::notDetermined: return "notDetermined";
    case Authorization::restricted: return "restricted";
    case Authorization::denied: return "denied";
    case Authorization::allowedAlways: return "allowedAlways";
  }
  // An out-of-range value reads as notDetermined, the zero value, the same as a device that was
  // never asked.
  return "notDetermined";
}

std::string_view toString(PeripheralState state) {
  switch (state) {
    case PeripheralState::disconnected: return "disconnected";
    case PeripheralState::connecting: return "connecting";
    case PeripheralState::connected: return "connected";
    case PeripheralState::disconnecting: return "disconnecting";
  }
  // An out-of-range value reads as disconnected, the zero value.
  return "disconnected";
}

// The text is chosen by code, while the raw code itself is kept as given; unknown and any
// out-of-range code keep the generic text, and because is() and operator== compare only domain and
// number, the description never affects a comparison.
BluetoothError BluetoothError::make(ErrorCode code) {
  const char* text = "An unknown error occurred.";
  switch (code) {
    case ErrorCode::unknown: break;
    case ErrorCode::invalidParameters: text = "The parameters are invalid."; break;
    case ErrorCode::invalidHandle: text = "The attribute handle is invalid."; break;
    case ErrorCode::notConnected: text = "The device is not connected."; break;
    case ErrorCode::outOfSpace: text = "The device has run out of space."; break;
    case ErrorCode::operationCancelled: text = "The operation was cancelled."; break;
    case ErrorCode::connectionTimeout: text = "The connection timed out."; break;
    case ErrorCode::peripheralDisconnected: text = "The peripheral disconnected."; break;
    case ErrorCode::uuidNotAllowed: text = "The UUID is not allowed."; break;
    case ErrorCode::alreadyAdvertising: text = "Advertising has already started."; break;
    case ErrorCode::connectionFailed: text = "The connection failed."; break;
    case ErrorCode::connectionLimitReached: text = "The device has reached its connection limit."; break;
    case ErrorCode::unknownDevice: text = "The device is unknown."; break;
    case ErrorCode::operationNotSupported: text = "The operation is not supported."; break;
  }
  return BluetoothError{Domain::bluetooth, static_cast<int>(code), text};
}

// Only some ATT codes have their own text; the rest, such as invalidPdu (0x04) or
// insufficientEncryption (0x0F), reach default and keep the generic text, while success gets its
// own.
BluetoothError BluetoothError::att(AttError code) {
  const char* text = "The request failed.";
  switch (code) {
    case AttError::success: text = "The request succeeded."; break;
    case AttError::invalidHandle: text = "The attribute handle is invalid."; break;
    case AttError::readNotPermitted: text = "Reading is not permitted."; break;
    case AttError::writeNotPermitted: text = "Writing is not permitted."; break;
    case AttError::requestNotSupported: text = "The request is not supported."; break;
    case AttError::invalidOffset: text = "The offset is invalid."; break;
    case AttError::attributeNotFound: text = "The attribute was not found."; break;
    case AttError::invalidAttributeValueLength: text = "The value's length is invalid."; break;
    case AttError::unlikelyError: text = "The request failed for an unlikely reason."; break;
    case AttError::insufficientResources: text = "Resources are insufficient."; break;
    default: break;
  }
  // The one-byte code is widened to int, so insufficientResources (0x11) is stored as 17 and
  // renders as att 17 (Resources are insufficient.).
  return BluetoothError{Domain::att, static_cast<int>(code), text};
}

// The prefix is att only for the att domain and bluetooth for every other; for example
// make(ErrorCode::notConnected) renders as bluetooth 3 (The device is not connected.).
std::string toString(const BluetoothError& error) {
  return std::string(error.domain == BluetoothError::Domain::att ? "att " : "bluetooth ") +
         std::to_string(error.code) + " (" + error.description + ")";
}

}  // namespace veltrana::platform::bluetooth
