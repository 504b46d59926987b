#pragma once

#include <cstdint>
#include <span>

#include "veltrana/platform/types/Bytes.h"
#include "signal/Keys.h"

struct session_pre_key;
struct session_signed_pre_key;

namespace veltrana::signal {

/// A one-time pre-key: an id and a key pair. Serialised as the library and
/// the reference implementation write it (protobuf). Immutable.
class PreKeyRecord {
 public:
  PreKeyRecord(std::uint32_t id, const PublicKey& publicKey, const PrivateKey& privateKey);
  /// Throws SignalError (protobufError or invalidKey) for unreadable bytes.
  static PreKeyRecord deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  std::uint32_t id() const;
  PublicKey publicKey() const;
  PrivateKey privateKey() const;

  session_pre_key* native() const { return record_.get(); }

 private:
  explicit PreKeyRecord(detail::Ref<session_pre_key> record) : record_(std::move(record)) {}
  detail::Ref<session_pre_key> record_;
};

/// A signed pre-key: an id, a creation time (milliseconds since 1970), a key
/// pair and the identity key's signature of the serialised public key.
/// Serialised as the library and the reference implementation write it.
/// Immutable.
class SignedPreKeyRecord {
 public:
  SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const PublicKey& publicKey,
                     const PrivateKey& privateKey, std::span<const std::uint8_t> signature);
  /// Throws SignalError (protobufError or invalidKey) for unreadable bytes.
  static SignedPreKeyRecord deserialize(Context& context, std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  std::uint32_t id() const;
  std::uint64_t timestamp() const;
  PublicKey publicKey() const;
  PrivateKey privateKey() const;
  Bytes signature() const;

  session_signed_pre_key* native() const { return record_.get(); }

 private:
  explicit SignedPreKeyRecord(detail::Ref<session_signed_pre_key> record) : record_(std::move(record)) {}
  detail::Ref<session_signed_pre_key> record_;
};

}  // namespace veltrana::signal
