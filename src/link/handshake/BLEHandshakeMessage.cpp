/*
 * Maps each coding key to its JSON text through one table, and builds, writes, reads and describes
 * handshake messages with it. make stamps a new message with the environment's clock and a random
 * id. toJson writes the keys in table order and leaves absent optionals out. fromJson reads
 * through an object reader that throws on a bad required field. tryDecode turns any failure of
 * parsing or reading into nothing.
 */
#include "link/handshake/BLEHandshakeMessage.h"

#include <array>
#include <chrono>

#include "veltrana/platform/Environment.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

using Key = BLEHandshakeMessage::CodingKey;
using Type = BLEHandshakeMessageType;

// name() indexes this table by the enum's numeric value, so the entries must stay in the order of
// CodingKey's declaration; codingKey scans it linearly for an exact match.
constexpr std::array<std::pair<Key, std::string_view>, 6> kKeys{{
    {Key::type, "type"},
    {Key::advertisingString, "id"},
    {Key::canAdvertise, "canAdvertise"},
    {Key::timestamp, "timestamp"},
    {Key::fingerprintHash, "fingerprintHash"},
    {Key::preKeyBundle, "preKeyBundle"},
}};

std::string_view name(Key key) {
  return kKeys[static_cast<std::size_t>(key)].second;
}

template <class T>
void putIfPresent(Json& json, Key key, const std::optional<T>& value) {
  // An absent optional leaves its key out entirely rather than writing null.
  if (value) json[name(key)] = *value;
}

template <class T>
std::string describe(const std::optional<T>& value) {
  // An absent value shows as "nil", a bool as "true" or "false", and any other value is returned
  // as its text.
  if (!value) return "nil";
  if constexpr (std::is_same_v<T, bool>) {
    return *value ? "true" : "false";
  } else {
    return *value;
  }
}

}  // namespace

std::string_view caseName(BLEHandshakeMessageType type) {
  switch (type) {
    case Type::reject:
      return "reject";
    case Type::start:
      return "start";
    case Type::startResponse:
      return "startResponse";
    case Type::keyExchange:
      return "keyExchange";
    case Type::keyExchangeResponse:
      return "keyExchangeResponse";
    case Type::success:
      return "success";
    case Type::successAcknowledge:
      return "successAcknowledge";
  }
  // Reached only for a value outside the listed cases, such as a number cast into the enum.
  return "unknown";
}

std::string_view BLEHandshakeMessage::keyName(CodingKey key) {
  return name(key);
}

std::optional<BLEHandshakeMessage::CodingKey> BLEHandshakeMessage::codingKey(std::string_view text) {
  for (const auto& [key, keyText] : kKeys) {
    if (keyText == text) return key;
  }
  return std::nullopt;
}

BLEHandshakeMessage BLEHandshakeMessage::make(
    platform::Environment& env, BLEHandshakeMessageType type, std::string advertisingString,
    std::optional<bool> canAdvertise,
    const std::optional<std::pair<std::string, std::string>>& fingerprintHashes,
    std::optional<std::string> preKeyBundle) {
  BLEHandshakeMessage message;
  message.type = type;
  message.advertisingString = std::move(advertisingString);
  message.canAdvertise = canAdvertise;
  // A clock before the epoch gives a negative count; it is clamped to 0 before the unsigned cast
  // so it cannot wrap (-5 ms becomes 0).
  const auto sinceEpoch = env.clock().now().time_since_epoch();
  message.timestamp = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count()));
  // Only start takes the first half and only startResponse the second; every other type carries no
  // hash even when halves are passed.
  if (fingerprintHashes && type == Type::start) message.fingerprintHash = fingerprintHashes->first;
  if (fingerprintHashes && type == Type::startResponse) message.fingerprintHash = fingerprintHashes->second;
  message.preKeyBundle = std::move(preKeyBundle);
  // The id is never written to JSON, so it only tells apart messages in this process.
  message.messageID = Uuid::random(env.random());
  return message;
}

Json toJson(const BLEHandshakeMessage& message) {
  Json json = Json::object();
  // rawValue gives the type's wire number, which fromJson maps back through
  // makeBLEHandshakeMessageType.
  json[name(Key::type)] = rawValue(message.type);
  json[name(Key::advertisingString)] = message.advertisingString;
  putIfPresent(json, Key::canAdvertise, message.canAdvertise);
  json[name(Key::timestamp)] = message.timestamp;
  putIfPresent(json, Key::fingerprintHash, message.fingerprintHash);
  putIfPresent(json, Key::preKeyBundle, message.preKeyBundle);
  return json;
}

Bytes BLEHandshakeMessage::encodedData() const {
  return defaultEncodedData(*this);
}

BLEHandshakeMessage BLEHandshakeMessage::fromJson(const Json& json, platform::RandomSource& random) {
  JsonObjectReader reader(json);
  BLEHandshakeMessage message;
  auto raw = jsonInt64(reader.required(name(Key::type)));
  // A non-integer "type" and an integer that names no known type both end in the same error.
  auto type = raw ? makeBLEHandshakeMessageType(*raw) : std::nullopt;
  if (!type) throw JsonDecodingError("type: not a handshake message type");
  message.type = *type;
  message.advertisingString = reader.string(name(Key::advertisingString));
  message.canAdvertise = reader.optionalBool(name(Key::canAdvertise));
  message.timestamp = reader.uint64(name(Key::timestamp));
  message.fingerprintHash = reader.optionalString(name(Key::fingerprintHash));
  message.preKeyBundle = reader.optionalString(name(Key::preKeyBundle));
  // Each decode draws a fresh id, so two decodes of the same bytes compare unequal under the
  // defaulted ==, which includes messageID.
  message.messageID = Uuid::random(random);
  return message;
}

BLEHandshakeMessage BLEHandshakeMessage::decode(std::span<const std::uint8_t> json,
                                                platform::RandomSource& random) {
  return fromJson(parseJson(json), random);
}

std::optional<BLEHandshakeMessage> BLEHandshakeMessage::tryDecode(std::span<const std::uint8_t> json,
                                                                  platform::RandomSource& random) noexcept {
  try {
    return decode(json, random);
  } catch (...) {
    return std::nullopt;
  }
}

std::string BLEHandshakeMessage::debugDescription() const {
  std::string text = "{\n\tType: ";
  text += caseName(type);
  text += "\n\tAdvertising name: " + advertisingString;
  text += "\n\tCan advertise: " + describe(canAdvertise);
  text += "\n\tfingerprint hash: " + describe(fingerprintHash);
  text += "\n\tPreKeyBundle: " + describe(preKeyBundle);
  text += "\n\tTimestamp: " + std::to_string(timestamp);
  text += "\n}";
  return text;
}

}  // namespace veltrana
