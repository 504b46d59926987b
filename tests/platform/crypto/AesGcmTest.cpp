/*
 * Tests AesGcm::seal and AesGcm::open. Published known-answer vectors are sealed with a chosen
 * nonce, which FixedRandom supplies. Further tests cover round trips over every key size and
 * several lengths, a fresh nonce for each seal, the CryptoError kind for each refusal, tamper
 * detection and concurrent use. A sealed value is laid out as nonce, then ciphertext, then tag, as
 * the `combined` buffer of the known-answer test shows. kindOf turns a thrown CryptoError into its
 * kind, so that each refusal can be compared with EXPECT_EQ.
 */
#include "platform/crypto/AesGcm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrana::platform {
namespace {

// Throws instead of returning empty bytes, so a typo in test data fails the test loudly.
Bytes hex(std::string_view text) {
  auto bytes = fromHex(text);
  if (!bytes) throw std::invalid_argument("bad hex in test data");
  return *bytes;
}

// Hands out fixed bytes, so a seal uses a chosen nonce.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fill(std::uint8_t* out, std::size_t count) override {
    // Comparing against the bytes still left avoids computing used_ + count. used_ never exceeds
    // the size, so the subtraction cannot wrap. With 12 bytes, a request for 12 succeeds and any
    // later request throws.
    if (count > bytes_.size() - used_) throw std::logic_error("FixedRandom exhausted");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), count, out);
    used_ += count;
  }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

// Records a test failure and returns internal when nothing is thrown; an exception of any other
// type propagates and fails the test.
CryptoError::Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CryptoError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no CryptoError thrown";
  return CryptoError::Kind::internal;
}

struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// Lets gtest print a failing parameter as its case name instead of its raw bytes.
void PrintTo(const GcmVector& c, std::ostream* os) {
  *os << c.name;
}

// McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)", Appendix B,
// test cases 1-3 (AES-128), 7-9 (AES-192) and 13-15 (AES-256): the cases
// without additional authenticated data.
constexpr const char* kPlain64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const GcmVector kGcmVectors[] = {
    {"case1", "00000000000000000000000000000000", "000000000000000000000000", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case2", "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kPlain64,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case7", "000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "cd33b28ac773f74ba00ed1f312572435"},
    {"case8", "000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "98e7247c07f0fe411c267e4384b0f600",
     "2ff58d80033927ab8ef4d4587514f0fb"},
    {"case9", "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888", kPlain64,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c"
     "7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     kPlain64,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

class AesGcmKnownAnswer : public ::testing::TestWithParam<GcmVector> {};

TEST_P(AesGcmKnownAnswer, SealsToNonceCiphertextTagAndOpensBack) {
  const auto& v = GetParam();
  const Bytes key = hex(v.key);
  const Bytes plaintext = hex(v.plaintext);
  // The hex strings are joined before decoding, so `combined` is the exact sealed layout: nonce,
  // then ciphertext, then tag.
  const Bytes combined = hex(std::string(v.nonce) + v.ciphertext + v.tag);
  // FixedRandom holds exactly the vector's nonce, so a seal that draws more bytes than that
  // throws.
  FixedRandom nonce(hex(v.nonce));
  // Compared as hex so that a mismatch prints readably.
  EXPECT_EQ(toHex(AesGcm::seal(key, plaintext, nonce)), toHex(combined));
  EXPECT_EQ(AesGcm::open(key, combined), plaintext);
}

INSTANTIATE_TEST_SUITE_P(McGrewViega, AesGcmKnownAnswer, ::testing::ValuesIn(kGcmVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AesGcm, RoundTripsEveryKeySizeAndLength) {
  SeededRandom random(3);
  for (std::size_t keySize : {16u, 24u, 32u}) {
    const Bytes key = random.bytes(keySize);
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
      const Bytes plaintext = random.bytes(length);
      const Bytes sealed = AesGcm::seal(key, plaintext);
      EXPECT_EQ(sealed.size(), length + AesGcm::overhead) << keySize << "/" << length;
      EXPECT_EQ(AesGcm::open(key, sealed), plaintext) << keySize << "/" << length;
    }
  }
}

TEST(AesGcm, EverySealDrawsAFreshNonce) {
  const Bytes key(32, 7);
  const Bytes plaintext = toBytes("same text");
  const Bytes first = AesGcm::seal(key, plaintext);
  const Bytes second = AesGcm::seal(key, plaintext);
  // The first 12 bytes of a sealed value are its nonce.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(AesGcm::open(key, first), plaintext);
  EXPECT_EQ(AesGcm::open(key, second), plaintext);
}

TEST(AesGcm, RefusesKeysOfOtherSizes) {
  // Sealed with a valid 16-byte key, so an open failure below comes from the key size alone.
  const Bytes sealed = AesGcm::seal(Bytes(16, 1), toBytes("x"));
  for (std::size_t keySize : {0u, 1u, 15u, 17u, 23u, 31u, 33u, 64u}) {
    const Bytes key(keySize, 1);
    EXPECT_EQ(kindOf([&] { AesGcm::seal(key, toBytes("x")); }), CryptoError::Kind::invalidKeySize) << keySize;
    EXPECT_EQ(kindOf([&] { AesGcm::open(key, sealed); }), CryptoError::Kind::invalidKeySize) << keySize;
  }
}

TEST(AesGcm, OpenTellsShortInputFromAuthenticationFailure) {
  const Bytes key(16, 9);
  // Anything shorter than 28 bytes cannot hold a nonce and a tag, so it is malformed rather than
  // unauthenticated.
  for (std::size_t length : {0u, 1u, 27u})
    EXPECT_EQ(kindOf([&] { AesGcm::open(key, Bytes(length, 0)); }), CryptoError::Kind::malformedInput)
        << length;
  // 28 bytes have the shape of a sealed empty plaintext; these do not verify.
  EXPECT_EQ(kindOf([&] { AesGcm::open(key, Bytes(28, 0)); }), CryptoError::Kind::authenticationFailure);
}

TEST(AesGcm, AnyChangedByteFailsAuthentication) {
  const Bytes key(24, 5);
  const Bytes sealed = AesGcm::seal(key, toBytes("hello"));
  for (std::size_t i = 0; i < sealed.size(); ++i) {  // nonce, ciphertext and tag
    Bytes tampered = sealed;
    // Flipping the lowest bit at each position covers every byte of the nonce, the ciphertext and
    // the tag.
    tampered[i] ^= 0x01;
    EXPECT_EQ(kindOf([&] { AesGcm::open(key, tampered); }), CryptoError::Kind::authenticationFailure) << i;
  }
  Bytes truncated(sealed.begin(), sealed.end() - 1);
  Bytes extended = sealed;
  extended.push_back(0);
  // Input one byte shorter or longer still has at least 28 bytes, so it fails authentication
  // rather than being called malformed.
  EXPECT_EQ(kindOf([&] { AesGcm::open(key, truncated); }), CryptoError::Kind::authenticationFailure);
  EXPECT_EQ(kindOf([&] { AesGcm::open(key, extended); }), CryptoError::Kind::authenticationFailure);
}

TEST(AesGcm, OtherKeyFailsAuthentication) {
  const Bytes sealed = AesGcm::seal(Bytes(32, 1), toBytes("secret"));
  // Keys of the other valid sizes pass the size check and fail authentication instead.
  for (const Bytes& key : {Bytes(32, 2), Bytes(16, 1), Bytes(24, 1)})
    EXPECT_EQ(kindOf([&] { AesGcm::open(key, sealed); }), CryptoError::Kind::authenticationFailure)
        << key.size();
}

TEST(AesGcm, SealsAndOpensOnSeveralThreadsAtOnce) {
  // Each thread keeps its own cipher context; interleaved calls with other
  // key sizes must not disturb one another.
  std::vector<std::thread> threads;
  // Atomic because all four threads may count a failure at the same time.
  std::atomic<int> failures{0};
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Key sizes for t = 0 to 3 are 16, 24, 32 and 16 bytes, each filled with the thread's
      // number.
      const Bytes key(16 + 8 * (t % 3), static_cast<std::uint8_t>(t));
      SeededRandom random(t);
      for (int i = 0; i < 200; ++i) {
        // Plaintext lengths run from 0 to 199 bytes.
        const Bytes plaintext = random.bytes(static_cast<std::size_t>(i));
        if (AesGcm::open(key, AesGcm::seal(key, plaintext, random)) != plaintext) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace veltrana::platform
