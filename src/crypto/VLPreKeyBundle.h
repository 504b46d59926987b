#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/Json.h"
#include "platform/crypto/ByteView.h"
#include "signal/Context.h"
#include "signal/PreKeyBundle.h"

namespace veltrana {

/// A pre-key bundle as the JSON record inside a bundle text. The four key
/// fields hold base-85 text of the Signal layer's serialised keys (and of the
/// signature bytes).
///
/// Bundle text: the record's JSON (the eight members below, in this order,
/// compact, "/" written "\/"), then base-85 text of its UTF-8 bytes. A reader
/// needs all eight members with their types (ids: whole numbers within
/// 32 bits unsigned; keys: text); their order and further members do not
/// matter. There is no Kyber pre-key.
///
/// A plain value. Conversions to and from the Signal layer's bundle make
/// Signal objects: run them under the lock of the Signal state.
struct VLPreKeyBundle {
  std::uint32_t registrationId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t preKeyId = 0;
  std::string preKeyPublic;
  std::uint32_t signedPreKeyId = 0;
  std::string signedPreKeyPublic;
  std::string signedPreKeySignature;
  std::string identityKey;

  /// The record of a Signal bundle; nothing when it has no one-time pre-key
  /// or a key cannot be written as text.
  static std::optional<VLPreKeyBundle> make(const signal::PreKeyBundle& preKeyBundle);

  /// The Signal bundle of the record; nothing when a key field is not base-85
  /// text of a valid key.
  std::optional<signal::PreKeyBundle> toPreKeyBundle(signal::Context& context) const;

  /// The JSON object, members in field order.
  Json toJson() const;
  /// Throws JsonDecodingError for anything but a bundle record.
  static VLPreKeyBundle fromJson(const Json& json);

  /// The bundle text; nothing when the JSON cannot be encoded.
  std::optional<std::string> bundleText() const;
  /// The record of a bundle text; nothing when the text is not base-85 text
  /// of a bundle record.
  static std::optional<VLPreKeyBundle> fromBundleText(std::string_view text);

  friend bool operator==(const VLPreKeyBundle&, const VLPreKeyBundle&) = default;
};

}  // namespace veltrana
