// The crypto callbacks the library runs on, checked against published vectors
// (RFC 4231 for HMAC-SHA256, FIPS 180-2 for SHA-512, NIST SP 800-38A for AES).

#include <gtest/gtest.h>

#include "signal/detail/Native.h"
#include "signal/detail/OpenSslCryptoProvider.h"

namespace veltrana::signal::detail {
namespace {

// This unwraps fromHex without a check, so it takes only the fixed vectors of this file.
Bytes hex(std::string_view text) {
  return *fromHex(text);
}

class OpenSslCryptoProviderTest : public ::testing::Test {
 protected:
  // Calls the HMAC callbacks in the order init, update, final, cleanup, passing t.user_data to
  // each. init fills ctx, which the later calls take.
  Bytes hmac(const Bytes& key, const Bytes& message) {
    void* ctx = nullptr;
    EXPECT_EQ(t.hmac_sha256_init_func(&ctx, key.data(), key.size(), t.user_data), 0);
    EXPECT_EQ(t.hmac_sha256_update_func(ctx, message.data(), message.size(), t.user_data), 0);
    Buffer out;
    EXPECT_EQ(t.hmac_sha256_final_func(ctx, out.out(), t.user_data), 0);
    t.hmac_sha256_cleanup_func(ctx, t.user_data);
    return out.bytes();
  }
  // Picks the encrypt or decrypt callback and passes it the output slot, mode, key, IV and input
  // with their lengths. It stores what the callback wrote in output and returns the callback's
  // code.
  int cipher(bool encrypt, int mode, const Bytes& key, const Bytes& iv, const Bytes& input, Bytes& output) {
    Buffer out;
    auto f = encrypt ? t.encrypt_func : t.decrypt_func;
    int result = f(out.out(), mode, key.data(), key.size(), iv.data(), iv.size(), input.data(), input.size(),
                   t.user_data);
    output = out.bytes();
    return result;
  }

  // The provider is declared before t, so it is constructed by the time t is copied from
  // provider.table().
  OpenSslCryptoProvider provider;
  signal_crypto_provider t = provider.table();
  // These are the AES-256 key and the first plaintext block of the NIST vectors.
  const Bytes nistKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes nistPlain = hex("6bc1bee22e409f96e93d7e117393172a");
};

TEST_F(OpenSslCryptoProviderTest, HmacSha256IncludingTheEmptyKey) {
  EXPECT_EQ(toHex(hmac(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // OpenSSL refuses an empty key; HMAC defines it (zero padding).
  EXPECT_EQ(toHex(hmac({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A pooled context keeps nothing of the previous key.
  EXPECT_EQ(toHex(hmac(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(OpenSslCryptoProviderTest, HmacContextsRunSideBySide) {
  Bytes key1 = toBytes("Jefe"), key2 = {};
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(t.hmac_sha256_init_func(&a, key1.data(), key1.size(), t.user_data), 0);
  // b gets the empty key and no update, so it yields the empty-key, empty-message digest from the
  // test above.
  ASSERT_EQ(t.hmac_sha256_init_func(&b, key2.data(), key2.size(), t.user_data), 0);
  Bytes message = toBytes("what do ya want for nothing?");
  t.hmac_sha256_update_func(a, message.data(), message.size(), t.user_data);
  Buffer outA, outB;
  // b is finalised before a, so neither result depends on the order in which the contexts finish.
  ASSERT_EQ(t.hmac_sha256_final_func(b, outB.out(), t.user_data), 0);
  ASSERT_EQ(t.hmac_sha256_final_func(a, outA.out(), t.user_data), 0);
  t.hmac_sha256_cleanup_func(a, t.user_data);
  t.hmac_sha256_cleanup_func(b, t.user_data);
  EXPECT_EQ(toHex(outA.bytes()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(toHex(outB.bytes()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST_F(OpenSslCryptoProviderTest, Sha512ContextIsReadyAgainAfterEachDigest) {
  void* ctx = nullptr;
  ASSERT_EQ(t.sha512_digest_init_func(&ctx, t.user_data), 0);
  const std::string expected =
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
      "23643ce80"
      "e2a9ac94fa54ca49f";
  for (int round = 0; round < 3; ++round) {
    Bytes abc = toBytes("abc");
    // Feeding abc as 1 byte and then 2 checks that updates accumulate.
    ASSERT_EQ(t.sha512_digest_update_func(ctx, abc.data(), 1, t.user_data), 0);
    ASSERT_EQ(t.sha512_digest_update_func(ctx, abc.data() + 1, 2, t.user_data), 0);
    Buffer out;
    ASSERT_EQ(t.sha512_digest_final_func(ctx, out.out(), t.user_data), 0);
    EXPECT_EQ(toHex(out.bytes()), expected) << round;
  }
  // There is one cleanup after all three rounds, and the context is reused until then.
  t.sha512_digest_cleanup_func(ctx, t.user_data);
}

TEST_F(OpenSslCryptoProviderTest, AesCbcWithPkcs5PaddingAndCtr) {
  Bytes out;
  ASSERT_EQ(
      cipher(true, SG_CIPHER_AES_CBC_PKCS5, nistKey, hex("000102030405060708090a0b0c0d0e0f"), nistPlain, out),
      0);
  ASSERT_EQ(out.size(), 32u);  // one full block of padding follows a whole block
  EXPECT_EQ(toHex(Bytes(out.begin(), out.begin() + 16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  Bytes back;
  ASSERT_EQ(
      cipher(false, SG_CIPHER_AES_CBC_PKCS5, nistKey, hex("000102030405060708090a0b0c0d0e0f"), out, back), 0);
  EXPECT_EQ(back, nistPlain);

  Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  ASSERT_EQ(cipher(true, SG_CIPHER_AES_CTR_NOPADDING, nistKey, counter, nistPlain, out), 0);
  // CTR adds no padding, so 16 bytes go in and 16 come out.
  EXPECT_EQ(toHex(out), "601ec313775789a5b7a7f504bbf3d228");
  ASSERT_EQ(cipher(false, SG_CIPHER_AES_CTR_NOPADDING, nistKey, counter, out, back), 0);
  EXPECT_EQ(back, nistPlain);

  // Every length round-trips through CBC, also the empty one.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes plain(size, 0x42), sealed, opened;
    ASSERT_EQ(cipher(true, SG_CIPHER_AES_CBC_PKCS5, nistKey, counter, plain, sealed), 0);
    // PKCS5 always adds 1 to 16 bytes: 0 becomes 16, 15 stays 16, 16 becomes 32, 17 becomes 32,
    // and 100 becomes 112.
    EXPECT_EQ(sealed.size(), (size / 16 + 1) * 16);
    ASSERT_EQ(cipher(false, SG_CIPHER_AES_CBC_PKCS5, nistKey, counter, sealed, opened), 0);
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(OpenSslCryptoProviderTest, BadCipherInputIsAnErrorNotACrash) {
  Bytes iv(16, 0), sealed, out;
  ASSERT_EQ(cipher(true, SG_CIPHER_AES_CBC_PKCS5, nistKey, iv, nistPlain, sealed), 0);
  Bytes badPadding = sealed;
  // Changing the last ciphertext block garbles the last decrypted block, which holds the padding.
  badPadding.back() ^= 0x01;
  struct Case {
    const char* what;
    int mode;
    Bytes key, iv, input;
    int expected;
  };
  // Malformed ciphertext gives SG_ERR_INVALID_MESSAGE, while a wrong key length, IV length or mode
  // gives SG_ERR_INVAL.
  const Case cases[] = {
      {"bad padding", SG_CIPHER_AES_CBC_PKCS5, nistKey, iv, badPadding, SG_ERR_INVALID_MESSAGE},
      {"partial block", SG_CIPHER_AES_CBC_PKCS5, nistKey, iv, Bytes(sealed.begin(), sealed.end() - 1),
       SG_ERR_INVALID_MESSAGE},
      {"no block", SG_CIPHER_AES_CBC_PKCS5, nistKey, iv, {}, SG_ERR_INVALID_MESSAGE},
      {"key length", SG_CIPHER_AES_CBC_PKCS5, Bytes(31, 1), iv, sealed, SG_ERR_INVAL},
      {"iv length", SG_CIPHER_AES_CBC_PKCS5, nistKey, Bytes(15, 0), sealed, SG_ERR_INVAL},
      {"mode", 7, nistKey, iv, sealed, SG_ERR_INVAL},
  };
  for (const auto& c : cases) {
    // Every case is a decrypt call, and only the return code is checked.
    EXPECT_EQ(cipher(false, c.mode, c.key, c.iv, c.input, out), c.expected) << c.what;
  }
  // AES-128 and AES-192 keys work too.
  for (std::size_t keySize : {16u, 24u}) {
    // The key is sixteen or twenty-four bytes of 3s, alongside the 32-byte key used above.
    Bytes key(keySize, 3), plain = toBytes("short"), opened;
    ASSERT_EQ(cipher(true, SG_CIPHER_AES_CBC_PKCS5, key, iv, plain, sealed), 0);
    ASSERT_EQ(cipher(false, SG_CIPHER_AES_CBC_PKCS5, key, iv, sealed, opened), 0);
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(OpenSslCryptoProviderTest, RandomBytesDiffer) {
  Bytes a(32), b(32);
  ASSERT_EQ(t.random_func(a.data(), a.size(), t.user_data), 0);
  ASSERT_EQ(t.random_func(b.data(), b.size(), t.user_data), 0);
  // Two 32-byte draws from the random callback are not expected to coincide.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace veltrana::signal::detail
