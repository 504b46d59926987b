#pragma once

#include <cstdint>
#include <optional>

namespace veltrana {

/// What a transaction's metadata holds. Written in JSON as its raw value. The
/// order matches EncodingError's cases, so a type's raw value is also the code
/// of its encoding failure.
enum class VLMetadataType : int {
  handshake = 0,  // a handshake message of the link
  direct = 1,     // straight to a connected user
  mesh = 2,       // to one user, over several hops
  broadcast = 3,  // to every user, over several hops
  reach = 4,      // acknowledges that the message with this id reached its receiver
};

/// The type with this raw value; nothing outside 0 to 4.
inline std::optional<VLMetadataType> makeVLMetadataType(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 4) return std::nullopt;
  return static_cast<VLMetadataType>(rawValue);
}

inline int rawValue(VLMetadataType type) { return static_cast<int>(type); }

}  // namespace veltrana
