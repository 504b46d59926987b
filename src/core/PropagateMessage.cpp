/*
 * Maps the coding keys of a propagation-list entry to their JSON key texts and back. It also
 * writes and reads the entry's JSON object using the same four constants, so each key is spelled
 * in one place only.
 */
#include "core/PropagateMessage.h"

namespace veltrana {
namespace {

constexpr std::string_view kMetadata = "metadata";
constexpr std::string_view kPayload = "payload";
constexpr std::string_view kOwn = "own";
constexpr std::string_view kStoredAt = "storedAt";

}  // namespace

std::string_view PropagateMessage::keyName(CodingKey key) {
  switch (key) {
    case CodingKey::metadata:
      return kMetadata;
    case CodingKey::payload:
      return kPayload;
    case CodingKey::own:
      return kOwn;
    case CodingKey::storedAt:
      return kStoredAt;
  }
  // Reached only for a CodingKey value outside the four enumerators; returning the payload's text
  // keeps every path returning.
  return kPayload;
}

std::optional<PropagateMessage::CodingKey> PropagateMessage::codingKey(std::string_view text) {
  if (text == kMetadata) return CodingKey::metadata;
  if (text == kPayload) return CodingKey::payload;
  if (text == kOwn) return CodingKey::own;
  if (text == kStoredAt) return CodingKey::storedAt;
  return std::nullopt;
}

Json toJson(const PropagateMessage& message) {
  Json json = Json::object();
  json[kMetadata] = toJson(message.metadata);
  json[kPayload] = base64Encode(message.payload);
  // "own" and "storedAt" are written only when set, so a relay whose time is unknown gets just the
  // two required keys. Reading turns their absence back into false and no time, so such an entry
  // reads back equal.
  if (message.own) json[kOwn] = true;
  if (message.storedAt) json[kStoredAt] = *message.storedAt;
  return json;
}

PropagateMessage PropagateMessage::fromJson(const Json& json) {
  JsonObjectReader reader(json);
  PropagateMessage message;
  message.metadata = VLMessageMetadata::fromJson(reader.required(kMetadata));
  message.payload = reader.base64(kPayload);
  message.own = reader.optionalBool(kOwn).value_or(false);
  message.storedAt = reader.optionalUInt64(kStoredAt);
  return message;
}

}  // namespace veltrana
