#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/Json.h"
#include "core/VLMetadata.h"
#include "core/VLMetadataType.h"
#include "link/handshake/BLEHandshakeMessageType.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
class RandomSource;
}  // namespace platform

/// One message of a handshake between two linked devices. The handshake
/// manager seals its JSON (AES-GCM under the shared key, or the Signal
/// session) and sends it as the metadata of a transaction without payload.
/// A plain value.
///
/// JSON form: one object with the keys "type" (the wire number), "id" (the
/// sender's advertising string), "canAdvertise", "timestamp" (milliseconds
/// since 1970), "fingerprintHash" and "preKeyBundle", in that order; absent
/// optionals are left out, never written as null. `metadataType` and
/// `messageID` are never written.
struct BLEHandshakeMessage {
  /// The JSON keys, in the order the writer puts them.
  enum class CodingKey { type, advertisingString, canAdvertise, timestamp, fingerprintHash, preKeyBundle };
  /// The key's JSON text ("id" for advertisingString, otherwise the field's name).
  static std::string_view keyName(CodingKey key);
  /// The key whose text is exactly `text`; nothing for any other text.
  static std::optional<CodingKey> codingKey(std::string_view text);

  /// Always `handshake`.
  VLMetadataType metadataType = VLMetadataType::handshake;
  BLEHandshakeMessageType type = BLEHandshakeMessageType::reject;
  /// The sender's own advertising string, from which the receiver learns the
  /// sender's user id and device type.
  std::string advertisingString;
  /// Never set by this kit; read when present and then ignored.
  std::optional<bool> canAdvertise;
  /// Creation time in milliseconds since 1970; required when read, not
  /// otherwise used.
  std::uint64_t timestamp = 0;
  /// One half of the safety-number hash: the first half in `start`, the
  /// second in `startResponse`, absent in every other message.
  std::optional<std::string> fingerprintHash;
  /// A pre-key bundle text; only in `keyExchange`.
  std::optional<std::string> preKeyBundle;
  /// Drawn anew whenever a message is built or decoded; not part of the JSON.
  Uuid messageID;

  /// A new message stamped with the environment's current time and a new
  /// message id from its random source. `fingerprintHashes` is (first half,
  /// second half): a `start` keeps the first, a `startResponse` the second,
  /// every other type neither.
  static BLEHandshakeMessage make(
      platform::Environment& env, BLEHandshakeMessageType type, std::string advertisingString,
      std::optional<bool> canAdvertise = std::nullopt,
      const std::optional<std::pair<std::string, std::string>>& fingerprintHashes = {},
      std::optional<std::string> preKeyBundle = std::nullopt);

  /// The JSON bytes; throws VeltranaError::encodingError with code 0 when
  /// they cannot be written.
  Bytes encodedData() const;

  /// Reads the JSON object, with a new `messageID` from `random`. Throws
  /// JsonDecodingError when "type" (one of the seven wire numbers), "id"
  /// (text) or "timestamp" (an unsigned 64-bit integer) is missing or
  /// mistyped, or an optional key has the wrong type. Unknown keys are
  /// ignored; null counts as absent.
  static BLEHandshakeMessage fromJson(const Json& json, platform::RandomSource& random);
  /// Parses and reads JSON bytes; throws JsonDecodingError.
  static BLEHandshakeMessage decode(std::span<const std::uint8_t> json, platform::RandomSource& random);
  /// The message in `json`, or nothing when the bytes are not a handshake
  /// message. Never throws.
  static std::optional<BLEHandshakeMessage> tryDecode(std::span<const std::uint8_t> json,
                                                      platform::RandomSource& random) noexcept;

  /// "{\n\tType: start\n\tAdvertising name: ...\n\tCan advertise: nil\n\t
  /// fingerprint hash: ...\n\tPreKeyBundle: ...\n\tTimestamp: ...\n}", an
  /// absent value shown as nil.
  std::string debugDescription() const;

  friend bool operator==(const BLEHandshakeMessage&, const BLEHandshakeMessage&) = default;
};

Json toJson(const BLEHandshakeMessage& message);

static_assert(VLMetadata<BLEHandshakeMessage>);

}  // namespace veltrana
