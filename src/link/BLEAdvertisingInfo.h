#pragma once

// The advertising record: 17 bytes that let devices of the kit recognise each
// other. Byte 0 is a header (high nibble the device type, low nibble the kit's
// major version), bytes 1 to 16 the user id in text order. Its base-85 text
// (storage/Base85.h) is the advertising string: the advertised local name and
// the "id" of every handshake message.
//
// Pure functions and plain values: safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// The platform a peer runs on, as its advertising record says.
enum class DeviceType : std::uint8_t {
  android = 0,
  iOS = 1,
};

/// The header this kit writes: device type iOS, major version 1.
inline constexpr std::uint8_t kAdvertisingRecordHeader = 0x11;
/// The major version of the kit; peers of another major version are ignored.
inline constexpr std::uint8_t kMajorSDKVersion = 1;

/// A decoded advertising record.
struct BLEAdvertisingInfo {
  /// The peer's user id.
  Uuid uuid;
  /// The low nibble of the header (0 to 15).
  std::uint8_t majorSDKVersion = 0;
  /// The high nibble of the header.
  DeviceType deviceType = DeviceType::android;

  /// The record of an advertising string, or nothing when the text is not
  /// base-85, decodes to no bytes, has a header of 0x20 or more, or has fewer
  /// than 16 bytes after the header. Bytes past the user id are ignored.
  static std::optional<BLEAdvertisingInfo> make(std::string_view advertisingString);

  friend bool operator==(const BLEAdvertisingInfo&, const BLEAdvertisingInfo&) = default;
};

/// The advertising string of `userID`: the base-85 text of the header 0x11
/// followed by the id's 16 bytes (22 characters, less 4 for each all-zero
/// group among record bytes 4 to 15).
std::string makeAdvertisingString(const Uuid& userID);

}  // namespace veltrana
