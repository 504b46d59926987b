#include "core/PropagateMessage.h"

namespace veltrana {
namespace {

constexpr std::string_view kMetadata = "metadata";
constexpr std::string_view kPayload = "payload";

}  // namespace

std::string_view PropagateMessage::keyName(CodingKey key) {
  return key == CodingKey::metadata ? kMetadata : kPayload;
}

std::optional<PropagateMessage::CodingKey> PropagateMessage::codingKey(std::string_view text) {
  if (text == kMetadata) return CodingKey::metadata;
  if (text == kPayload) return CodingKey::payload;
  return std::nullopt;
}

Json toJson(const PropagateMessage& message) {
  Json json = Json::object();
  json[kMetadata] = toJson(message.metadata);
  json[kPayload] = base64Encode(message.payload);
  return json;
}

PropagateMessage PropagateMessage::fromJson(const Json& json) {
  JsonObjectReader reader(json);
  PropagateMessage message;
  message.metadata = VLMessageMetadata::fromJson(reader.required(kMetadata));
  message.payload = reader.base64(kPayload);
  return message;
}

}  // namespace veltrana
