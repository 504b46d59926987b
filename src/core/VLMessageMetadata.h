#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/Json.h"
#include "core/VLMetadata.h"
#include "core/VLMetadataType.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// The metadata that travels with every data message (JSON-encoded, then
/// sealed). A plain value.
///
/// JSON form: one object with the keys below, in field order; absent optionals
/// are left out; UUIDs are upper-case text; `metadataType` is its raw value.
struct VLMessageMetadata {
  /// The JSON keys, in the order the writer puts them.
  enum class CodingKey { metadataType, messageID, senderID, receiverID, hops, propagation, tracking, timestamp, sharingTime };
  /// The key's text, which is the field's name.
  static std::string_view keyName(CodingKey key);
  /// The key whose text is exactly `text`; nothing for any other text.
  static std::optional<CodingKey> codingKey(std::string_view text);

  VLMetadataType metadataType = VLMetadataType::direct;
  /// Also the id of the link transaction that carries the message; relays keep it.
  Uuid messageID;
  /// The user who created the message.
  std::optional<Uuid> senderID;
  /// The addressee; absent for a broadcast.
  std::optional<Uuid> receiverID;
  /// Hops the message may still travel.
  std::optional<std::int64_t> hops;
  /// The message's relay budget.
  std::optional<std::int64_t> propagation;
  /// The users the message has been handed to, its originator first.
  std::vector<Uuid> tracking;
  /// Creation time, whole seconds since 1970-01-01 00:00 UTC.
  std::optional<std::uint64_t> timestamp;
  /// Until when the message may still be shared, whole seconds since 1970.
  std::optional<std::uint64_t> sharingTime;

  /// The JSON bytes; throws VeltranaError::encodingError with the code of this
  /// metadata's type when they cannot be written.
  Bytes encodedData() const;

  /// Reads the JSON object. Throws JsonDecodingError when a required key is
  /// missing, a value has the wrong type or range, or `metadataType` is not
  /// 0 to 4. Unknown keys are ignored; null counts as absent.
  static VLMessageMetadata fromJson(const Json& json);
  /// Parses and reads JSON bytes; throws JsonDecodingError.
  static VLMessageMetadata decode(std::span<const std::uint8_t> json);

  friend bool operator==(const VLMessageMetadata&, const VLMessageMetadata&) = default;
};

Json toJson(const VLMessageMetadata& metadata);

// For nlohmann's conversions (lists of metadata and the records that hold one).
inline void to_json(Json& json, const VLMessageMetadata& metadata) { json = toJson(metadata); }
inline void from_json(const Json& json, VLMessageMetadata& metadata) {
  metadata = VLMessageMetadata::fromJson(json);
}

static_assert(VLMetadata<VLMessageMetadata>);

}  // namespace veltrana
