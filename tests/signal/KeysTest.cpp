// Keys, identity key pairs, pre-key records and their serialised forms.

#include <gtest/gtest.h>

#include "signal/Context.h"
#include "signal/IdentityKeyPair.h"
#include "signal/KyberPreKeyRecord.h"
#include "signal/PreKeyBundle.h"
#include "signal/PreKeyRecord.h"
#include "signal/ProtocolAddress.h"
#include "signal/SessionRecord.h"
#include "signal/SignalError.h"

namespace veltrana::signal {
namespace {

using Kind = SignalError::Kind;

// Gives each test a Context over a logger named test, and every key operation below takes that
// context.
class KeysTest : public ::testing::Test {
 protected:
  platform::Logger logger{"test"};
  Context context{logger};
};

// Runs f and returns the kind of the SignalError it throws. If f returns normally, the test fails
// and unknown is returned. Exceptions of other types pass straight through.
Kind kindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SignalError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no SignalError";
  return Kind::unknown;
}

TEST_F(KeysTest, PublicKeyIsTypeByteAndThirtyTwoBytes) {
  PrivateKey privateKey = PrivateKey::generate(context);
  PublicKey publicKey = privateKey.publicKey();
  Bytes bytes = publicKey.serialize();
  // The type byte 0x05 comes before the thirty-two key bytes.
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes[0], 0x05);
  EXPECT_TRUE(PublicKey::deserialize(context, bytes) == publicKey);
  // A private key serialises to its thirty-two bytes, and once read back it derives the same
  // public key.
  EXPECT_EQ(PrivateKey::deserialize(context, privateKey.serialize()).publicKey().serialize(), bytes);
  EXPECT_EQ(privateKey.serialize().size(), 32u);

  PublicKey other = PrivateKey::generate(context).publicKey();
  EXPECT_FALSE(other == publicKey);
  // compare is antisymmetric and nonzero for distinct keys.
  EXPECT_EQ(publicKey.compare(other), -other.compare(publicKey));
  EXPECT_NE(publicKey.compare(other), 0);
}

TEST_F(KeysTest, MalformedPublicKeysAreInvalidKeys) {
  Bytes good = PrivateKey::generate(context).publicKey().serialize();
  Bytes wrongType = good;
  wrongType[0] = 0x04;
  Bytes shortKey(good.begin(), good.end() - 1);
  Bytes longKey = good;
  longKey.push_back(0);
  // The inputs are empty, the type byte alone, a wrong type byte, one byte short, one byte long,
  // and the bare thirty-two bytes without their type byte.
  for (const Bytes& bad :
       {Bytes{}, Bytes{0x05}, wrongType, shortKey, longKey, Bytes(good.begin() + 1, good.end())}) {
    EXPECT_EQ(kindOf([&] { PublicKey::deserialize(context, bad); }), Kind::invalidKey) << toHex(bad);
  }
  // Thirty-one bytes is one short of a private key.
  EXPECT_EQ(kindOf([&] { PrivateKey::deserialize(context, Bytes(31, 1)); }), Kind::invalidKey);
  EXPECT_EQ(kindOf([&] { PrivateKey::deserialize(context, Bytes{}); }), Kind::invalidKey);
}

TEST_F(KeysTest, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  PrivateKey key = PrivateKey::generate(context);
  Bytes message = toBytes("signed pre-key");
  Bytes signature = key.generateSignature(context, message);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(key.publicKey().verifySignature(message, signature));
  EXPECT_FALSE(PrivateKey::generate(context).publicKey().verifySignature(message, signature));
  EXPECT_FALSE(key.publicKey().verifySignature(toBytes("something else"), signature));
  Bytes flipped = signature;
  // Flipping a single bit of the signature is enough for verification to fail.
  flipped[10] ^= 1;
  EXPECT_FALSE(key.publicKey().verifySignature(message, flipped));
  EXPECT_FALSE(key.publicKey().verifySignature(message, Bytes(signature.begin(), signature.end() - 1)));
}

TEST_F(KeysTest, RecordsComeBackFromTheirSerialisedForm) {
  IdentityKeyPair identity = IdentityKeyPair::generate(context);
  IdentityKeyPair identityBack = IdentityKeyPair::deserialize(context, identity.serialize());
  EXPECT_TRUE(identityBack.publicKey() == identity.publicKey());
  EXPECT_EQ(identityBack.privateKey().serialize(), identity.privateKey().serialize());
  // Protobuf: field 1 the public key, field 2 the private key.
  Bytes serialised = identity.serialize();
  // Each field is a tag byte, a length byte and the key: 2 + 33 bytes for the public key, then 2 +
  // 32 for the private key, 69 in all.
  ASSERT_EQ(serialised.size(), 2u + 33u + 2u + 32u);
  // 0x0a is field 1 with the length-delimited wire type, (1 << 3) | 2. The 0x12 at offset 35,
  // after 2 + 33 bytes, is field 2, (2 << 3) | 2.
  EXPECT_EQ(serialised[0], 0x0a);
  EXPECT_EQ(serialised[1], 33);
  EXPECT_EQ(serialised[35], 0x12);
  IdentityKeyPair rebuilt(identity.publicKey(), identity.privateKey());
  // Building from the two keys gives the same bytes as the generated pair, so the encoding depends
  // only on the keys.
  EXPECT_EQ(rebuilt.serialize(), serialised);

  PrivateKey preKey = PrivateKey::generate(context);
  // The largest 32-bit id shows that the id keeps its full unsigned range.
  PreKeyRecord record(4294967295u, preKey.publicKey(), preKey);
  PreKeyRecord recordBack = PreKeyRecord::deserialize(context, record.serialize());
  EXPECT_EQ(recordBack.id(), 4294967295u);
  EXPECT_TRUE(recordBack.publicKey() == preKey.publicKey());
  EXPECT_EQ(recordBack.privateKey().serialize(), preKey.serialize());

  Bytes signature = identity.privateKey().generateSignature(context, preKey.publicKey().serialize());
  // This timestamp needs more than 32 bits, so it comes back unchanged only if kept at 64 bits.
  SignedPreKeyRecord signedRecord(9, 1700000000123u, preKey.publicKey(), preKey, signature);
  SignedPreKeyRecord signedBack = SignedPreKeyRecord::deserialize(context, signedRecord.serialize());
  EXPECT_EQ(signedBack.id(), 9u);
  EXPECT_EQ(signedBack.timestamp(), 1700000000123u);
  EXPECT_EQ(signedBack.signature(), signature);
  EXPECT_TRUE(signedBack.publicKey() == preKey.publicKey());
  EXPECT_EQ(signedBack.privateKey().serialize(), preKey.serialize());
}

TEST_F(KeysTest, UnreadableRecordsAreRefused) {
  // The inputs are not protobuf at all, a field 1 that claims five bytes but carries one, and
  // forty bytes of one repeated value.
  const Bytes garbage[] = {Bytes{0xff, 0xff, 0xff}, Bytes{0x0a, 0x05, 0x01}, Bytes(40, 0xee)};
  for (const Bytes& bytes : garbage) {
    SCOPED_TRACE(toHex(bytes));
    EXPECT_THROW(IdentityKeyPair::deserialize(context, bytes), SignalError);
    EXPECT_THROW(PreKeyRecord::deserialize(context, bytes), SignalError);
    EXPECT_THROW(SignedPreKeyRecord::deserialize(context, bytes), SignalError);
    EXPECT_THROW(SessionRecord::deserialize(context, bytes), SignalError);
  }
  // Well-formed protobuf that lacks the keys.
  EXPECT_THROW(IdentityKeyPair::deserialize(context, Bytes{}), SignalError);
  // 0x08 0x01 is field 1 as a varint with value 1, a valid message that holds nothing else.
  EXPECT_THROW(PreKeyRecord::deserialize(context, Bytes{0x08, 0x01}), SignalError);
  EXPECT_THROW(SignedPreKeyRecord::deserialize(context, Bytes{0x08, 0x01}), SignalError);
}

TEST_F(KeysTest, BundleKeepsWhatItWasGiven) {
  IdentityKeyPair identity = IdentityKeyPair::generate(context);
  PublicKey preKey = PrivateKey::generate(context).publicKey();
  PublicKey signedPreKey = PrivateKey::generate(context).publicKey();
  // No key produced this signature, and the constructor accepts it without checking.
  Bytes signature(64, 0x5a);
  // The arguments are, in order: registration id, device id, pre-key id and key, signed pre-key
  // id, key and signature, then identity key.
  PreKeyBundle bundle(16380, 1, 42, preKey, 7, signedPreKey, signature, identity.publicKey());
  EXPECT_EQ(bundle.registrationId(), 16380u);
  EXPECT_EQ(bundle.deviceId(), 1u);
  EXPECT_EQ(bundle.preKeyId(), 42u);
  EXPECT_TRUE(*bundle.preKeyPublic() == preKey);
  EXPECT_EQ(bundle.signedPreKeyId(), 7u);
  EXPECT_TRUE(bundle.signedPreKeyPublic() == signedPreKey);
  EXPECT_EQ(bundle.signedPreKeySignature(), signature);
  EXPECT_TRUE(bundle.identityKey() == identity.publicKey());
  // Device id 0x80000000 is refused here, as it is for ProtocolAddress below.
  EXPECT_EQ(kindOf([&] { PreKeyBundle(1, 0x80000000u, 1, preKey, 1, signedPreKey, signature, preKey); }),
            Kind::invalidArgument);
}

TEST(KyberPreKeyRecord, SerialisedFormIsTheDocumentedLayout) {
  KyberPreKeyRecord record(0x01020304, 0x1122334455667788, Bytes{0xaa, 0xbb}, Bytes{0xcc});
  // Version byte 1 comes first, then the id and the 64-bit second argument, both big-endian. Each
  // blob follows as a four-byte big-endian length and its bytes.
  Bytes expected = *fromHex(
      "01"
      "01020304"
      "1122334455667788"
      "00000002"
      "aabb"
      "00000001"
      "cc");
  EXPECT_EQ(record.serialize(), expected);
  EXPECT_EQ(KyberPreKeyRecord::deserialize(expected), record);
  KyberPreKeyRecord empty(0, 0, {}, {});
  // Empty blobs still carry their zero lengths and come back equal.
  EXPECT_EQ(KyberPreKeyRecord::deserialize(empty.serialize()), empty);
}

TEST(KyberPreKeyRecord, MalformedBytesAreRefused) {
  // The layout is 1 version byte, 4 id bytes and 8 bytes, then a 4-byte length at offset 13 with
  // 10 key bytes, then a 4-byte length with 64 bytes.
  Bytes good = KyberPreKeyRecord(5, 6, Bytes(10, 1), Bytes(64, 2)).serialize();
  auto cut = [&](std::size_t n) {
    return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  Bytes otherVersion = good;
  otherVersion[0] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes hugeLength = good;
  // Byte 13 is the top byte of the first length, so that length becomes at least 0xff000000.
  hugeLength[13] = 0xff;  // key length far past the end
  // cut(1) keeps only the version byte, cut(12) stops inside the 8-byte field, cut(20) stops
  // inside the first blob, and the last cut drops the final byte of the second blob.
  for (const Bytes& bad :
       {Bytes{}, cut(1), cut(12), cut(20), cut(good.size() - 1), otherVersion, trailing, hugeLength}) {
    try {
      KyberPreKeyRecord::deserialize(bad);
      ADD_FAILURE() << toHex(bad);
    } catch (const SignalError& error) {
      // Every refusal, including the ones that are not length problems, is reported as
      // protobufError.
      EXPECT_EQ(error.kind(), Kind::protobufError);
    }
  }
}

TEST(ProtocolAddress, NamesTheLibraryCannotHoldAreRefused) {
  using namespace std::string_literals;
  EXPECT_EQ(kindOf([] { ProtocolAddress("", 1); }), Kind::invalidArgument);
  // The s suffix builds a std::string that keeps the embedded NUL, where a plain literal would end
  // at it and give just AB.
  EXPECT_EQ(kindOf([] { ProtocolAddress("AB\0CD"s, 1); }), Kind::invalidArgument);
  EXPECT_EQ(kindOf([] { ProtocolAddress("\0"s, 1); }), Kind::invalidArgument);
  // 0x7fffffff below is the largest device id accepted.
  EXPECT_EQ(kindOf([] { ProtocolAddress("A", 0x80000000u); }), Kind::invalidArgument);

  ProtocolAddress address("3F2504E0-4F89-11D3-9A0C-0305E82C3301", 0x7fffffff);
  EXPECT_EQ(address.name(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(address.deviceId(), 0x7fffffffu);
  EXPECT_EQ(address, ProtocolAddress("3F2504E0-4F89-11D3-9A0C-0305E82C3301", 0x7fffffff));
  // Equality compares the device id as well as the name.
  EXPECT_NE(address, ProtocolAddress("3F2504E0-4F89-11D3-9A0C-0305E82C3301", 1));
}

}  // namespace
}  // namespace veltrana::signal
