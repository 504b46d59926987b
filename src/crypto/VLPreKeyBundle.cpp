/*
 * Converts pre-key bundles between the Signal layer's objects, a JSON record and bundle text.
 * make() and toPreKeyBundle() move the keys between Signal objects and base-85 text, and give
 * nothing when any step fails. toJson() and fromJson() map the eight fields to JSON members, and
 * bundleText() and fromBundleText() add or strip the base-85 layer around the JSON bytes. Parsing
 * and decoding failures are caught close to where they arise, so callers get nothing rather than
 * an exception; fromJson() is the exception and throws.
 */
#include "crypto/VLPreKeyBundle.h"

#include <limits>

#include "signal/Keys.h"
#include "storage/Base85.h"

namespace veltrana {
namespace {

// Reads the member as an unsigned 64-bit number and rejects anything above 4294967295, so
// 4294967296 throws JsonDecodingError instead of wrapping to 0.
std::uint32_t uint32Member(const JsonObjectReader& reader, std::string_view key) {
  const std::uint64_t value = reader.uint64(key);
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw JsonDecodingError(std::string(key) + ": out of the unsigned 32-bit range");
  }
  return static_cast<std::uint32_t>(value);
}

// Text that is not base-85 gives nothing, and so do bytes the Signal layer cannot deserialise as a
// public key.
std::optional<signal::PublicKey> publicKey(signal::Context& context, std::string_view text) {
  auto bytes = base85Decoded(text);
  if (!bytes) return std::nullopt;
  try {
    return signal::PublicKey::deserialize(context, *bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Every conversion is checked before any field is set, so a failure gives nothing rather than a
// half-filled record. A bundle without a one-time pre-key id or key is refused first.
std::optional<VLPreKeyBundle> VLPreKeyBundle::make(const signal::PreKeyBundle& preKeyBundle) {
  VLPreKeyBundle record;
  const auto preKeyId = preKeyBundle.preKeyId();
  if (!preKeyId) return std::nullopt;
  const auto preKey = preKeyBundle.preKeyPublic();
  if (!preKey) return std::nullopt;
  auto preKeyText = base85EncodedString(preKey->serialize());
  if (!preKeyText) return std::nullopt;
  auto signedPreKeyText = base85EncodedString(preKeyBundle.signedPreKeyPublic().serialize());
  if (!signedPreKeyText) return std::nullopt;
  auto signatureText = base85EncodedString(preKeyBundle.signedPreKeySignature());
  if (!signatureText) return std::nullopt;
  auto identityText = base85EncodedString(preKeyBundle.identityKey().serialize());
  if (!identityText) return std::nullopt;

  record.registrationId = preKeyBundle.registrationId();
  record.deviceId = preKeyBundle.deviceId();
  record.preKeyId = *preKeyId;
  record.preKeyPublic = std::move(*preKeyText);
  record.signedPreKeyId = preKeyBundle.signedPreKeyId();
  record.signedPreKeyPublic = std::move(*signedPreKeyText);
  record.signedPreKeySignature = std::move(*signatureText);
  record.identityKey = std::move(*identityText);
  return record;
}

std::optional<signal::PreKeyBundle> VLPreKeyBundle::toPreKeyBundle(signal::Context& context) const {
  auto preKey = publicKey(context, preKeyPublic);
  if (!preKey) return std::nullopt;
  auto signedPreKey = publicKey(context, signedPreKeyPublic);
  if (!signedPreKey) return std::nullopt;
  auto signature = base85Decoded(signedPreKeySignature);
  if (!signature) return std::nullopt;
  auto identity = publicKey(context, identityKey);
  if (!identity) return std::nullopt;
  // If the constructor rejects the values, its exception becomes nothing, the same as the decoding
  // failures above.
  try {
    return signal::PreKeyBundle(registrationId, deviceId, preKeyId, *preKey, signedPreKeyId, *signedPreKey,
                                *signature, *identity);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json VLPreKeyBundle::toJson() const {
  Json json = Json::object();
  json["registrationId"] = registrationId;
  json["deviceId"] = deviceId;
  json["preKeyId"] = preKeyId;
  json["preKeyPublic"] = preKeyPublic;
  json["signedPreKeyId"] = signedPreKeyId;
  json["signedPreKeyPublic"] = signedPreKeyPublic;
  json["signedPreKeySignature"] = signedPreKeySignature;
  json["identityKey"] = identityKey;
  return json;
}

VLPreKeyBundle VLPreKeyBundle::fromJson(const Json& json) {
  const JsonObjectReader reader(json);
  VLPreKeyBundle record;
  record.registrationId = uint32Member(reader, "registrationId");
  record.deviceId = uint32Member(reader, "deviceId");
  record.preKeyId = uint32Member(reader, "preKeyId");
  record.preKeyPublic = reader.string("preKeyPublic");
  record.signedPreKeyId = uint32Member(reader, "signedPreKeyId");
  record.signedPreKeyPublic = reader.string("signedPreKeyPublic");
  record.signedPreKeySignature = reader.string("signedPreKeySignature");
  record.identityKey = reader.string("identityKey");
  return record;
}

std::optional<std::string> VLPreKeyBundle::bundleText() const {
  try {
    return base85EncodedString(dumpJsonBytes(toJson()));
  } catch (const std::exception&) {
    return std::nullopt;  // text that is not UTF-8 cannot be written as JSON
  }
}

std::optional<VLPreKeyBundle> VLPreKeyBundle::fromBundleText(std::string_view text) {
  auto bytes = base85Decoded(text);
  if (!bytes) return std::nullopt;
  try {
    // Only JsonDecodingError is caught, which covers the member checks in fromJson() and
    // uint32Member().
    return fromJson(parseJson(*bytes));
  } catch (const JsonDecodingError&) {
    return std::nullopt;
  }
}

}  // namespace veltrana
