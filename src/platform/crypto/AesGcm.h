#pragma once

#include <cstddef>

#include "platform/crypto/ByteView.h"
#include "platform/crypto/CryptoError.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana::platform {

/// AES in Galois/Counter Mode, in the combined form the kit exchanges:
///
///   nonce (12 bytes, random for every seal) | ciphertext (as long as the
///   plaintext) | tag (16 bytes)
///
/// with no associated data, so a sealed value is the plaintext plus 28 bytes.
/// Keys of 16, 24 or 32 bytes select AES-128, AES-192 or AES-256.
///
/// Stateless and thread-safe: every thread keeps its own cipher context, and
/// the algorithms are looked up once per process.
class AesGcm {
 public:
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t overhead = nonceSize + tagSize;

  static bool isValidKeySize(std::size_t size) { return size == 16 || size == 24 || size == 32; }

  /// Seals `plaintext` under `key` with a nonce drawn from `random`.
  /// Throws CryptoError (invalidKeySize, internal).
  static Bytes seal(ByteView key, ByteView plaintext, RandomSource& random);
  /// Seals with a nonce from the secure random source.
  static Bytes seal(ByteView key, ByteView plaintext);

  /// Opens a sealed value and answers its plaintext. Throws CryptoError:
  /// invalidKeySize; malformedInput when `sealed` is shorter than `overhead`;
  /// authenticationFailure when the tag does not verify (the value was changed
  /// or `key` is not the sealing key), in which case no plaintext is kept;
  /// internal for any other failure of the crypto library.
  static Bytes open(ByteView key, ByteView sealed);
};

}  // namespace veltrana::platform
