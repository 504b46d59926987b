#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/Json.h"
#include "core/VLMessageMetadata.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// One entry of the mesh propagation list: the metadata as it is stored and
/// sent on, and the payload exactly as it goes to neighbours, with what this
/// device alone knows of the message (never sent): whether its own `send`
/// made it, and when it entered the list by this device's clock. A plain
/// value.
///
/// JSON form: {"metadata": <metadata object>, "payload": <base64 text>},
/// plus "own": true for a message this device's `send` made and
/// "storedAt": <whole seconds since 1970> when the time is known; an entry
/// written without them (as earlier versions did) reads as a relay whose
/// time is not known.
struct PropagateMessage {
  enum class CodingKey { metadata, payload, own, storedAt };
  static std::string_view keyName(CodingKey key);
  /// The key whose text is exactly `text`; nothing for any other text.
  static std::optional<CodingKey> codingKey(std::string_view text);

  VLMessageMetadata metadata;
  Bytes payload;
  /// Made by this device's `send`, whatever the metadata's sender says.
  bool own = false;
  /// When this device stored the message first, in whole seconds since 1970
  /// of its own clock.
  std::optional<std::uint64_t> storedAt;

  /// `metadata` and `payload` are required, the others optional; throws
  /// JsonDecodingError when either is missing or when any key does not read.
  static PropagateMessage fromJson(const Json& json);

  friend bool operator==(const PropagateMessage&, const PropagateMessage&) = default;
};

Json toJson(const PropagateMessage& message);

// For nlohmann's conversions (the propagation list is a JSON array of these).
inline void to_json(Json& json, const PropagateMessage& message) { json = toJson(message); }
inline void from_json(const Json& json, PropagateMessage& message) {
  message = PropagateMessage::fromJson(json);
}

}  // namespace veltrana
