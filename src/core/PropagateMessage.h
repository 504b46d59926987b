#pragma once

#include <optional>
#include <string_view>

#include "common/Json.h"
#include "core/VLMessageMetadata.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// One entry of the mesh propagation list: the metadata as it is stored and
/// sent on, and the payload exactly as it goes to neighbours. A plain value.
///
/// JSON form: {"metadata": <metadata object>, "payload": <base64 text>}.
struct PropagateMessage {
  enum class CodingKey { metadata, payload };
  static std::string_view keyName(CodingKey key);
  /// The key whose text is exactly `text`; nothing for any other text.
  static std::optional<CodingKey> codingKey(std::string_view text);

  VLMessageMetadata metadata;
  Bytes payload;

  /// Both keys are required; throws JsonDecodingError when either is missing
  /// or does not read.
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
