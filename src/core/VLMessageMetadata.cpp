/*
 * Converts message metadata to and from its JSON object, with one table of key texts used in both
 * directions. toJson writes each key from that table and leaves out absent optionals. encodedData
 * hands that object to the shared default encoder. fromJson reads each key back through a
 * JsonObjectReader, and decode parses raw bytes first.
 */
#include "core/VLMessageMetadata.h"

#include <array>
#include <utility>

namespace veltrana {
namespace {

using Key = VLMessageMetadata::CodingKey;

// Rows must stay in the enum's declaration order: name() indexes by the key's underlying value, so
// messageID (value 1) must sit at index 1.
constexpr std::array<std::pair<Key, std::string_view>, 9> kKeys{{
    {Key::metadataType, "metadataType"},
    {Key::messageID, "messageID"},
    {Key::senderID, "senderID"},
    {Key::receiverID, "receiverID"},
    {Key::hops, "hops"},
    {Key::propagation, "propagation"},
    {Key::tracking, "tracking"},
    {Key::timestamp, "timestamp"},
    {Key::sharingTime, "sharingTime"},
}};

std::string_view name(Key key) { return kKeys[static_cast<std::size_t>(key)].second; }

template <class T>
void putIfPresent(Json& json, Key key, const std::optional<T>& value) {
  // An empty optional writes no key at all, rather than null.
  if (value) json[name(key)] = *value;
}

}  // namespace

std::string_view VLMessageMetadata::keyName(CodingKey key) { return name(key); }

std::optional<VLMessageMetadata::CodingKey> VLMessageMetadata::codingKey(std::string_view text) {
  // Linear scan of the nine rows; any text matching none, including a different letter case, gives
  // nothing.
  for (const auto& [key, keyText] : kKeys) {
    if (keyText == text) return key;
  }
  return std::nullopt;
}

Json toJson(const VLMessageMetadata& metadata) {
  Json json = Json::object();
  json[name(Key::metadataType)] = rawValue(metadata.metadataType);
  json[name(Key::messageID)] = metadata.messageID;
  putIfPresent(json, Key::senderID, metadata.senderID);
  putIfPresent(json, Key::receiverID, metadata.receiverID);
  putIfPresent(json, Key::hops, metadata.hops);
  putIfPresent(json, Key::propagation, metadata.propagation);
  json[name(Key::tracking)] = metadata.tracking;  // an empty list is written []
  putIfPresent(json, Key::timestamp, metadata.timestamp);
  putIfPresent(json, Key::sharingTime, metadata.sharingTime);
  return json;
}

Bytes VLMessageMetadata::encodedData() const { return defaultEncodedData(*this); }

VLMessageMetadata VLMessageMetadata::fromJson(const Json& json) {
  JsonObjectReader reader(json);
  VLMessageMetadata metadata;
  // The raw type is read as a 64-bit integer and range-checked first, so an out-of-range value
  // such as 7 fails here instead of being cast into the enum.
  auto metadataType = makeVLMetadataType(reader.int64(name(Key::metadataType)));
  if (!metadataType) throw JsonDecodingError("metadataType: not a metadata type");
  metadata.metadataType = *metadataType;
  metadata.messageID = reader.uuid(name(Key::messageID));
  metadata.senderID = reader.optionalUuid(name(Key::senderID));
  metadata.receiverID = reader.optionalUuid(name(Key::receiverID));
  metadata.hops = reader.optionalInt64(name(Key::hops));
  metadata.propagation = reader.optionalInt64(name(Key::propagation));
  metadata.tracking = reader.uuidArray(name(Key::tracking));
  metadata.timestamp = reader.optionalUInt64(name(Key::timestamp));
  metadata.sharingTime = reader.optionalUInt64(name(Key::sharingTime));
  return metadata;
}

VLMessageMetadata VLMessageMetadata::decode(std::span<const std::uint8_t> json) {
  return fromJson(parseJson(json));
}

}  // namespace veltrana
