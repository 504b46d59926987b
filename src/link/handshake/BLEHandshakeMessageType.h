#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrana {

/// The kind of a handshake message. The raw value is its wire number, written
/// in JSON as an integer.
enum class BLEHandshakeMessageType : int {
  reject = -1,              // either side: refuses or breaks off a handshake
  start = 0,                // the initiator of the admitting handshake
  startResponse = 1,        // the responder, answering start
  keyExchange = 2,          // the initiator of the secure-connection handshake
  keyExchangeResponse = 3,  // the responder, answering keyExchange
  success = 4,              // the initiator, answering either response
  successAcknowledge = 5,   // the responder, answering success
};

/// The type with this wire number; nothing outside -1 to 5.
inline std::optional<BLEHandshakeMessageType> makeBLEHandshakeMessageType(std::int64_t rawValue) {
  if (rawValue < -1 || rawValue > 5) return std::nullopt;
  return static_cast<BLEHandshakeMessageType>(rawValue);
}

inline int rawValue(BLEHandshakeMessageType type) {
  return static_cast<int>(type);
}

/// The case name ("start", "keyExchangeResponse", ...), for diagnostics.
std::string_view caseName(BLEHandshakeMessageType type);

}  // namespace veltrana
