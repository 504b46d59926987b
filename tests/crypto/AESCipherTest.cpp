/*
 * Checks the sealed format and failure paths of AESCipher. encrypt returns an optional sealed
 * value that is 28 bytes longer than the plaintext and different on each call. The static decrypt
 * opens that value with any copy of the key. Input shorter than 28 bytes throws
 * EncryptionError::invalidMessage whatever the key's length. A changed byte, a wrong key or a key
 * of an unaccepted length comes out as the platform CryptoError that decrypt throws.
 */
#include "crypto/AESCipher.h"

#include <gtest/gtest.h>

#include <optional>

#include "crypto/EncryptionError.h"
#include "platform/crypto/CryptoError.h"

namespace veltrana {
namespace {

using platform::CryptoError;

const Bytes kKey(32, 0x42);

// Returns the kind of the CryptoError that decrypt throws, or nullopt if decrypt returns normally.
// Any other exception, such as EncryptionError, propagates into the calling test.
std::optional<CryptoError::Kind> cryptoErrorOf(const Bytes& sealed, const Bytes& key) {
  try {
    AESCipher::decrypt(sealed, key);
  } catch (const CryptoError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(AESCipherTest, SealedValueIsPlaintextPlus28BytesAndOpens) {
  // Covers an empty plaintext, one byte, one 16-byte AES block and many blocks. For example, 16
  // bytes seal to 44.
  for (std::size_t size : {0u, 1u, 16u, 1000u}) {
    const Bytes plaintext(size, 0xA5);
    const AESCipher cipher(kKey);
    auto first = cipher.encrypt(plaintext);
    auto second = cipher.encrypt(plaintext);
    ASSERT_TRUE(first && second) << size;
    EXPECT_EQ(first->size(), size + 28);
    EXPECT_NE(*first, *second) << "every seal draws a fresh nonce";
    EXPECT_EQ(AESCipher::decrypt(*first, cipher.key()), plaintext);
    EXPECT_EQ(AESCipher::decrypt(*second, cipher.key()), plaintext);
  }
}

TEST(AESCipherTest, ValueSealedOnOneDeviceOpensOnAnotherWithTheSharedKey) {
  const AESCipher sender(kKey);
  // Built from a separate copy of the key bytes, so sender and receiver share only the key's
  // value.
  const AESCipher receiver{Bytes(kKey)};
  auto sealed = sender.encrypt(toBytes("metadata"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(AESCipher::decrypt(*sealed, receiver.key()), toBytes("metadata"));
}

TEST(AESCipherTest, InputShorterThan28BytesIsAnInvalidMessageWhateverTheKey) {
  for (std::size_t size : {0u, 1u, 27u}) {
    // A 5-byte key still gives invalidMessage, so the input length is rejected before the key's
    // length matters.
    for (const Bytes& key : {kKey, Bytes(5, 1)}) {
      try {
        AESCipher::decrypt(Bytes(size, 0), key);
        ADD_FAILURE() << size;
      } catch (const EncryptionError& error) {
        EXPECT_EQ(error, EncryptionError::invalidMessage) << size;
      }
    }
  }
}

TEST(AESCipherTest, ChangedByteOrWrongKeyPassesOnThePlatformAuthenticationError) {
  const AESCipher cipher(kKey);
  const Bytes sealed = *cipher.encrypt(toBytes("abc"));
  for (std::size_t i = 0; i < sealed.size(); ++i) {  // nonce, ciphertext and tag
    Bytes changed = sealed;
    // Flips the lowest bit of one byte at a time. Each flip must fail authentication, whichever
    // part of the sealed value holds that byte.
    changed[i] ^= 0x01;
    EXPECT_EQ(cryptoErrorOf(changed, kKey), CryptoError::Kind::authenticationFailure) << "byte " << i;
  }
  EXPECT_EQ(cryptoErrorOf(sealed, Bytes(32, 0x43)), CryptoError::Kind::authenticationFailure);
  // An empty plaintext's 28 bytes are checked the same way.
  EXPECT_EQ(cryptoErrorOf(*cipher.encrypt({}), Bytes(16, 0)), CryptoError::Kind::authenticationFailure);
}

TEST(AESCipherTest, KeyOfAnUnacceptedLengthSealsNothingAndFailsToOpen) {
  // Uses 31 bytes, one short of kKey's 32. encrypt returns nullopt for this key instead of
  // throwing.
  const AESCipher cipher(Bytes(31, 1));
  EXPECT_FALSE(cipher.encrypt(toBytes("abc")));
  EXPECT_FALSE(AESCipher(Bytes{}).encrypt(toBytes("abc")));
  const Bytes sealed = *AESCipher(kKey).encrypt(toBytes("abc"));
  // The sealed "abc" is 31 bytes and passes the length check. Opening it with the 31-byte key
  // throws invalidKeySize, not authenticationFailure.
  EXPECT_EQ(cryptoErrorOf(sealed, cipher.key()), CryptoError::Kind::invalidKeySize);
}

}  // namespace
}  // namespace veltrana
