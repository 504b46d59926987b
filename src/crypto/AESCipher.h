#pragma once

#include <optional>

#include "platform/crypto/ByteView.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana {

/// Seals and opens byte strings with AES-GCM under the symmetric key that
/// every device of the network shares. Sealed values use the combined form
///
///   nonce (12 random bytes, fresh per seal) | ciphertext | tag (16 bytes)
///
/// with no associated data, so a sealed value is its plaintext plus 28 bytes.
///
/// A value type holding only the key, which never changes: seal and open may
/// run on any thread at once. Nothing is logged.
class AESCipher {
 public:
  /// The size of the combined form's nonce and tag together: no sealed value
  /// is shorter.
  static constexpr std::size_t minimumSealedSize = 28;

  explicit AESCipher(Bytes key) : key_(std::move(key)) {}

  /// The shared key; openers pass it to decrypt().
  const Bytes& key() const { return key_; }

  /// The combined form of `plaintext` sealed under the key, or nothing when
  /// sealing failed (for example a key of a length AES does not accept).
  /// Never throws.
  std::optional<Bytes> encrypt(platform::ByteView plaintext) const;

  /// The plaintext of a value in the combined form, opened with `using_`.
  /// Throws EncryptionError::invalidMessage when `sealed` is shorter than 28
  /// bytes; otherwise passes on the platform's CryptoError unchanged (a tag
  /// that does not verify, a wrong key, a key of a size AES does not accept).
  static Bytes decrypt(platform::ByteView sealed, platform::ByteView using_);

 private:
  Bytes key_;
};

}  // namespace veltrana
