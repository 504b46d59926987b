#pragma once

#include <cstdint>
#include <span>

#include "veltrana/platform/types/Bytes.h"

namespace veltrana::signal {

/// A Kyber (post-quantum) pre-key as the Kyber pre-key store keeps it: an id,
/// a creation time (milliseconds since 1970), the serialised key pair and the
/// identity key's signature of its public part. libsignal-protocol-c has no
/// Kyber support, so this layer neither makes nor uses such keys; the record
/// exists so that the store role can keep what it is given.
///
/// Serialised form (all numbers big-endian):
///
/// | offset | length | content                              |
/// |--------|--------|--------------------------------------|
/// | 0      | 1      | format version, 1                    |
/// | 1      | 4      | id                                   |
/// | 5      | 8      | timestamp                            |
/// | 13     | 4      | key length k                         |
/// | 17     | k      | key bytes                            |
/// | 17+k   | 4      | signature length s                   |
/// | 21+k   | s      | signature bytes                      |
///
/// Nothing may follow the signature.
class KyberPreKeyRecord {
 public:
  KyberPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, Bytes keyPair, Bytes signature);
  /// Throws SignalError(protobufError), as the other records do for
  /// unreadable bytes, when `bytes` is not a record in the form above.
  static KyberPreKeyRecord deserialize(std::span<const std::uint8_t> bytes);

  Bytes serialize() const;
  std::uint32_t id() const { return id_; }
  std::uint64_t timestamp() const { return timestamp_; }
  const Bytes& keyPair() const { return keyPair_; }
  const Bytes& signature() const { return signature_; }

  friend bool operator==(const KyberPreKeyRecord&, const KyberPreKeyRecord&) = default;

 private:
  std::uint32_t id_;
  std::uint64_t timestamp_;
  Bytes keyPair_;
  Bytes signature_;
};

}  // namespace veltrana::signal
