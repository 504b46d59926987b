/*
 * Wraps a native pre-key bundle built from the caller's ids, keys and signature, and reads each
 * field back from it. The constructor checks the device id range before it calls the library, and
 * it stores the native object in bundle_ only after creation succeeds. Every getter reads from
 * that one native object. The two getters for the one-time pre-key return nullopt when the native
 * bundle holds no pre-key key.
 */
#include "signal/PreKeyBundle.h"

#include <limits>

#include <session_pre_key.h>

#include "signal/detail/Native.h"

namespace veltrana::signal {

PreKeyBundle::PreKeyBundle(std::uint32_t registrationId, std::uint32_t deviceId, std::uint32_t preKeyId,
                           const PublicKey& preKeyPublic, std::uint32_t signedPreKeyId,
                           const PublicKey& signedPreKeyPublic,
                           std::span<const std::uint8_t> signedPreKeySignature,
                           const PublicKey& identityKey) {
  // The library takes the device id as an int, so only 0 to 2147483647 can pass: 2147483647 is
  // accepted and 2147483648 is rejected here, before any native call.
  if (deviceId > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    throw SignalError(SignalError::Kind::invalidArgument, "pre-key bundle: device id out of range");
  }
  session_pre_key_bundle* bundle = nullptr;
  // The signature goes in as a pointer and a length, and the keys go in as their native handles.
  detail::check(session_pre_key_bundle_create(&bundle, registrationId, static_cast<int>(deviceId), preKeyId,
                                              preKeyPublic.native(), signedPreKeyId,
                                              signedPreKeyPublic.native(), signedPreKeySignature.data(),
                                              signedPreKeySignature.size(), identityKey.native()),
                "make pre-key bundle");
  // This line is reached only after the create call passed detail::check, so bundle_ never takes a
  // pointer from a failed create.
  bundle_ = detail::Ref<session_pre_key_bundle>::adopt(bundle);
}

std::uint32_t PreKeyBundle::registrationId() const {
  return session_pre_key_bundle_get_registration_id(bundle_.get());
}

std::uint32_t PreKeyBundle::deviceId() const {
  // The cast back cannot change the value for bundles made by this constructor, since it bounded
  // the device id to the non-negative int range.
  return static_cast<std::uint32_t>(session_pre_key_bundle_get_device_id(bundle_.get()));
}

std::optional<std::uint32_t> PreKeyBundle::preKeyId() const {
  // Presence is judged by the pre-key key pointer, and the id is read only when that key exists.
  if (session_pre_key_bundle_get_pre_key(bundle_.get()) == nullptr) return std::nullopt;
  return session_pre_key_bundle_get_pre_key_id(bundle_.get());
}

// The same null check as preKeyId, so the two getters agree on whether a one-time pre-key exists.
std::optional<PublicKey> PreKeyBundle::preKeyPublic() const {
  ec_public_key* key = session_pre_key_bundle_get_pre_key(bundle_.get());
  if (key == nullptr) return std::nullopt;
  return PublicKey::fromNative(key);
}

std::uint32_t PreKeyBundle::signedPreKeyId() const {
  return session_pre_key_bundle_get_signed_pre_key_id(bundle_.get());
}

PublicKey PreKeyBundle::signedPreKeyPublic() const {
  return PublicKey::fromNative(session_pre_key_bundle_get_signed_pre_key(bundle_.get()));
}

Bytes PreKeyBundle::signedPreKeySignature() const {
  return detail::copyOf(session_pre_key_bundle_get_signed_pre_key_signature(bundle_.get()));
}

PublicKey PreKeyBundle::identityKey() const {
  return PublicKey::fromNative(session_pre_key_bundle_get_identity_key(bundle_.get()));
}

}  // namespace veltrana::signal
