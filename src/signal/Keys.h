#pragma once

#include <cstdint>
#include <span>

#include "veltrana/platform/types/Bytes.h"
#include "signal/detail/Ref.h"

struct ec_public_key;
struct ec_private_key;

namespace veltrana::signal {

class Context;

/// A Curve25519 public key. Serialised as 33 bytes: the type byte 0x05 and the
/// 32-byte key. Immutable; copies share the key.
class PublicKey {
 public:
  /// Throws SignalError(invalidKey) unless `bytes` is 0x05 followed by 32 bytes.
  static PublicKey deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;

  /// Orders keys by their key bytes: negative, zero or positive.
  int compare(const PublicKey& other) const;
  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.compare(b) == 0; }

  /// Whether `signature` is this key's XEdDSA signature of `message`.
  bool verifySignature(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  /// Takes a reference of its own to `key`, which must not be null.
  static PublicKey fromNative(ec_public_key* key);
  ec_public_key* native() const { return key_.get(); }

 private:
  friend class PrivateKey;
  explicit PublicKey(detail::Ref<ec_public_key> key) : key_(std::move(key)) {}
  detail::Ref<ec_public_key> key_;
};

/// A Curve25519 private key (32 bytes when serialised). Immutable; copies
/// share the key.
class PrivateKey {
 public:
  /// A new random key from the context's random source.
  static PrivateKey generate(Context& context);
  /// Throws SignalError(invalidKey) unless `bytes` holds 32 bytes.
  static PrivateKey deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  PublicKey publicKey() const;

  /// The XEdDSA signature (64 bytes) of `message`, made with fresh randomness.
  Bytes generateSignature(Context& context, std::span<const std::uint8_t> message) const;

  /// Takes a reference of its own to `key`, which must not be null.
  static PrivateKey fromNative(ec_private_key* key);
  ec_private_key* native() const { return key_.get(); }

 private:
  explicit PrivateKey(detail::Ref<ec_private_key> key) : key_(std::move(key)) {}
  detail::Ref<ec_private_key> key_;
};

}  // namespace veltrana::signal
