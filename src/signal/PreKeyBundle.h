#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "veltrana/platform/types/Bytes.h"
#include "signal/Keys.h"

struct session_pre_key_bundle;

namespace veltrana::signal {

/// What a peer publishes so that others can start a session with it: its
/// registration id and device id, a one-time pre-key, its signed pre-key with
/// the signature, and its identity key. This is the form without a Kyber
/// pre-key (the library cannot use one). Immutable.
class PreKeyBundle {
 public:
  PreKeyBundle(std::uint32_t registrationId, std::uint32_t deviceId, std::uint32_t preKeyId,
               const PublicKey& preKeyPublic, std::uint32_t signedPreKeyId,
               const PublicKey& signedPreKeyPublic, std::span<const std::uint8_t> signedPreKeySignature,
               const PublicKey& identityKey);

  std::uint32_t registrationId() const;
  std::uint32_t deviceId() const;
  /// The one-time pre-key: present in every bundle made here.
  std::optional<std::uint32_t> preKeyId() const;
  std::optional<PublicKey> preKeyPublic() const;
  std::uint32_t signedPreKeyId() const;
  PublicKey signedPreKeyPublic() const;
  Bytes signedPreKeySignature() const;
  PublicKey identityKey() const;

  session_pre_key_bundle* native() const { return bundle_.get(); }

 private:
  detail::Ref<session_pre_key_bundle> bundle_;
};

}  // namespace veltrana::signal
