#pragma once

#include <cstdint>
#include <span>

#include "veltrana/platform/types/Bytes.h"
#include "signal/Keys.h"

struct ratchet_identity_key_pair;

namespace veltrana::signal {

/// A long-term identity: a public key and its private key. Serialised as the
/// library (and the reference implementation) write it: a protobuf record with
/// the 33-byte public key (field 1) and the 32-byte private key (field 2).
class IdentityKeyPair {
 public:
  static IdentityKeyPair generate(Context& context);
  IdentityKeyPair(const PublicKey& publicKey, const PrivateKey& privateKey);
  /// Throws SignalError (protobufError or invalidKey) for unreadable bytes.
  static IdentityKeyPair deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  PublicKey publicKey() const;
  PrivateKey privateKey() const;

  ratchet_identity_key_pair* native() const { return pair_.get(); }

 private:
  explicit IdentityKeyPair(detail::Ref<ratchet_identity_key_pair> pair) : pair_(std::move(pair)) {}
  detail::Ref<ratchet_identity_key_pair> pair_;
};

}  // namespace veltrana::signal
