/*
 * Tests sha256, sha512, sha256Hex, hmacSha256 and hkdfSha256 against published vectors. Edge cases
 * follow: an empty HMAC key right after a keyed call, and the smallest, largest and too-large HKDF
 * output lengths. The range helper builds an inclusive run of byte values for the vectors' keys
 * and data.
 */
#include "platform/crypto/Hash.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrana::platform {
namespace {

// The loop variable is int, so range(..., 0xff) ends; a uint8_t counter would wrap to 0 and never
// pass 0xff. For example, range(0x00, 0x0c) yields 13 bytes.
Bytes range(std::uint8_t first, std::uint8_t last) {
  Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct DigestVector {
  std::string message;
  // A null digest means that vector is checked only with the other hash.
  const char* sha256;
  const char* sha512;
};

// FIPS 180-2, Appendix B (SHA-256) and C (SHA-512): "abc", the two-block
// messages and one million "a"; the empty message from the NIST examples.
TEST(Digest, PublishedVectors) {
  const DigestVector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopq"
       "rstnopqrstu",
       nullptr,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& v : vectors) {
    const Bytes message = toBytes(v.message);
    // Failures are labelled by the first 8 characters, because the million-character message would
    // be unreadable.
    const std::string shortName = v.message.substr(0, 8);
    if (v.sha256) {
      EXPECT_EQ(toHex(sha256(message)), v.sha256) << shortName;
      // The hex convenience must agree with hex-encoding the raw digest.
      EXPECT_EQ(sha256Hex(message), v.sha256) << shortName;
    }
    if (v.sha512) {
      EXPECT_EQ(toHex(sha512(message)), v.sha512) << shortName;
    }
  }
}

struct HmacVector {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

// RFC 4231, section 4: test cases 1-4, 6 and 7 (case 5 truncates the output).
TEST(HmacSha256, Rfc4231Vectors) {
  const HmacVector vectors[] = {
      {"case1", Bytes(20, 0x0b), toBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case4", range(0x01, 0x19), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case6", Bytes(131, 0xaa), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case7", Bytes(131, 0xaa),
       toBytes("This is a test using a larger than block-size key and a larger than block-size data. "
               "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& v : vectors) EXPECT_EQ(toHex(hmacSha256(v.key, v.data)), v.mac) << v.name;
}

TEST(HmacSha256, EmptyKeyIsNotThePreviousKey) {
  // The per-thread context must not carry the last key over to an empty one.
  hmacSha256(toBytes("Jefe"), toBytes("warm up"));
  EXPECT_EQ(toHex(hmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

struct HkdfVector {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  const char* okm;
};

// RFC 5869, Appendix A: test cases 1-3 (SHA-256; case 3 has no salt and no info).
TEST(HkdfSha256, Rfc5869Vectors) {
  const HkdfVector vectors[] = {
      {"case1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case3",
       Bytes(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    // The requested length is half the expected hex digits, so each case asks for exactly as many
    // bytes as it checks.
    const std::size_t length = std::string_view(v.okm).size() / 2;
    EXPECT_EQ(toHex(hkdfSha256(v.ikm, v.salt, v.info, length)), v.okm) << v.name;
  }
}

TEST(HkdfSha256, OutputLengthBounds) {
  const Bytes ikm(32, 1);
  // A zero length gives an empty result rather than an error.
  EXPECT_TRUE(hkdfSha256(ikm, {}, {}, 0).empty());
  // A shorter output is a prefix of a longer one.
  const Bytes longest = hkdfSha256(ikm, toBytes("salt"), toBytes("info"), 255 * 32);
  EXPECT_EQ(longest.size(), 8160u);
  EXPECT_EQ(hkdfSha256(ikm, toBytes("salt"), toBytes("info"), 33),
            Bytes(longest.begin(), longest.begin() + 33));
  // The catch takes only CryptoError; any other exception escapes and fails the test.
  try {
    hkdfSha256(ikm, {}, {}, 255 * 32 + 1);
    ADD_FAILURE() << "no error for 8161 bytes";
  } catch (const CryptoError& error) {
    EXPECT_EQ(error.kind(), CryptoError::Kind::invalidOutputLength);
  }
}

}  // namespace
}  // namespace veltrana::platform
