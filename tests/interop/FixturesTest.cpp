// Known answers made by the reference implementation (@signalapp/libsignal-client
// 0.72.1) from fixed private keys; fixtures/ holds them and make-fixtures.js
// writes them anew. These checks need no Node.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "signal/Context.h"
#include "signal/Fingerprint.h"
#include "signal/InMemorySignalProtocolStore.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"

namespace veltrana::signal {
namespace {

// Checks this code's Signal-protocol keys, records, session setup, message decryption and safety
// numbers against fixed known answers. The answers are JSON files under the source tree's
// tests/interop/fixtures directory, and their hex strings are turned into bytes before use. The
// fixture class loads keys.json when each test is constructed. From it, the class derives Bob's
// store, and it builds pre-key bundles from JSON objects. A missing or malformed fixture throws,
// so the test fails with an exception rather than running on empty input.
nlohmann::json fixture(const std::string& name) {
  std::ifstream file(std::string(VELTRANA_SOURCE_DIR) + "/tests/interop/fixtures/" + name);
  if (!file) throw std::runtime_error("missing fixture " + name);
  return nlohmann::json::parse(file);
}

// Both `get<std::string>` and this check throw, so a fixture value that is not a string, or not
// valid hex, stops the test instead of producing empty bytes.
Bytes hex(const nlohmann::json& value) {
  auto bytes = fromHex(value.get<std::string>());
  if (!bytes) throw std::runtime_error("fixture value is not hex");
  return *bytes;
}

class ReferenceFixtures : public ::testing::Test {
 protected:
  // The id fields convert straight from JSON numbers. The three keys are deserialized through the
  // same context as every other value in the test.
  PreKeyBundle bundle(const nlohmann::json& b) {
    return PreKeyBundle(b["registrationId"], b["deviceId"], b["preKeyId"],
                        PublicKey::deserialize(context, hex(b["preKeyPublic"])), b["signedPreKeyId"],
                        PublicKey::deserialize(context, hex(b["signedPreKeyPublic"])),
                        hex(b["signedPreKeySignature"]),
                        PublicKey::deserialize(context, hex(b["identityKey"])));
  }

  /// Bob as the reference's fixtures describe him: identity, signed pre-key 1
  /// and one-time pre-key 7 from the fixed private keys.
  InMemorySignalProtocolStore bobStore() {
    // Bob's identity pair comes from the fixed private key, with registration id 2222. The signed
    // pre-key goes in under id 1 and the one-time pre-key under id 7, the id the pre-key message
    // fixture must name.
    PrivateKey identity = PrivateKey::deserialize(context, hex(keys["bobIdentity"]["private"]));
    InMemorySignalProtocolStore store(context, IdentityKeyPair(identity.publicKey(), identity), 2222);
    store.storeSignedPreKey(
        SignedPreKeyRecord::deserialize(context, hex(keys["bobSignedPreKeyRecord"]["serialized"])), 1, none);
    store.storePreKey(PreKeyRecord::deserialize(context, hex(keys["bobPreKeyRecord"]["serialized"])), 7,
                      none);
    return store;
  }

  // Members are built in declaration order. The logger must come before the context, which is
  // constructed from it.
  platform::Logger logger{"test"};
  Context context{logger};
  NullStoreContext none;
  // This is read in every test's constructor, so a missing keys.json fails every test here.
  nlohmann::json keys = fixture("keys.json");
};

// For each key, deriving the public key and serializing again must give back the fixture's exact
// hex strings.
TEST_F(ReferenceFixtures, KeysAndRecordsReadAndWriteTheSameBytes) {
  for (const char* name : {"aliceIdentity", "bobIdentity", "bobPreKey", "bobSignedPreKey"}) {
    SCOPED_TRACE(name);
    PrivateKey key = PrivateKey::deserialize(context, hex(keys[name]["private"]));
    EXPECT_EQ(toHex(key.publicKey().serialize()), keys[name]["public"]);
    EXPECT_EQ(toHex(key.serialize()), keys[name]["private"]);
  }

  PrivateKey alice = PrivateKey::deserialize(context, hex(keys["aliceIdentity"]["private"]));
  EXPECT_EQ(toHex(IdentityKeyPair(alice.publicKey(), alice).serialize()), keys["aliceIdentityKeyPair"]);
  IdentityKeyPair parsed = IdentityKeyPair::deserialize(context, hex(keys["aliceIdentityKeyPair"]));
  EXPECT_EQ(toHex(parsed.publicKey().serialize()), keys["aliceIdentity"]["public"]);

  const auto& preKey = keys["bobPreKeyRecord"];
  PreKeyRecord preKeyRecord = PreKeyRecord::deserialize(context, hex(preKey["serialized"]));
  EXPECT_EQ(preKeyRecord.id(), preKey["id"].get<std::uint32_t>());
  EXPECT_EQ(toHex(preKeyRecord.publicKey().serialize()), keys["bobPreKey"]["public"]);
  // Rebuilding the record from its parsed parts must reproduce the original bytes. This checks
  // writing as well as reading.
  EXPECT_EQ(
      toHex(PreKeyRecord(preKeyRecord.id(), preKeyRecord.publicKey(), preKeyRecord.privateKey()).serialize()),
      preKey["serialized"]);

  const auto& signedPreKey = keys["bobSignedPreKeyRecord"];
  SignedPreKeyRecord signedRecord = SignedPreKeyRecord::deserialize(context, hex(signedPreKey["serialized"]));
  EXPECT_EQ(signedRecord.id(), signedPreKey["id"].get<std::uint32_t>());
  EXPECT_EQ(signedRecord.timestamp(), signedPreKey["timestamp"].get<std::uint64_t>());
  EXPECT_EQ(toHex(signedRecord.signature()), signedPreKey["signature"]);
  EXPECT_EQ(toHex(SignedPreKeyRecord(signedRecord.id(), signedRecord.timestamp(), signedRecord.publicKey(),
                                     signedRecord.privateKey(), signedRecord.signature())
                      .serialize()),
            signedPreKey["serialized"]);
}

// Alice's store serves as both the session store and the identity store.
TEST_F(ReferenceFixtures, ReferenceBundleSetsUpASession) {
  PreKeyBundle reference = bundle(fixture("bundle.json")["bundle"]);
  // The reference's XEdDSA signature verifies here.
  EXPECT_TRUE(reference.identityKey().verifySignature(reference.signedPreKeyPublic().serialize(),
                                                      reference.signedPreKeySignature()));
  PrivateKey aliceKey = PrivateKey::deserialize(context, hex(keys["aliceIdentity"]["private"]));
  InMemorySignalProtocolStore alice(context, IdentityKeyPair(aliceKey.publicKey(), aliceKey), 1111);
  ProtocolAddress bob("BOB", 1);
  processPreKeyBundle(context, reference, bob, alice, alice, none);
  // No reply from Bob has arrived yet, so the first message must still carry the pre-key setup.
  EXPECT_EQ(signalEncrypt(context, toBytes("hello"), bob, alice, alice, none).type(),
            CiphertextMessageType::preKey);
}

// The order matters. The pre-key message sets up Bob's session and uses pre-key 7, and only that
// session can decrypt the normal message that follows, whose counter is 1.
TEST_F(ReferenceFixtures, ReferenceMessagesDecrypt) {
  InMemorySignalProtocolStore bob = bobStore();
  auto preKeyFixture = fixture("prekey-message.json");
  ProtocolAddress alice(preKeyFixture["sender"]["name"], preKeyFixture["sender"]["deviceId"]);
  // This asserts the fixture's message type before the message is parsed as a pre-key message, so
  // a mismatched file stops the test here.
  ASSERT_EQ(preKeyFixture["type"], 3);
  auto preKeyMessage = PreKeySignalMessage::deserialize(context, hex(preKeyFixture["message"]));
  EXPECT_EQ(preKeyMessage.registrationId(), preKeyFixture["sender"]["registrationId"].get<std::uint32_t>());
  EXPECT_EQ(preKeyMessage.preKeyId(), 7u);
  EXPECT_EQ(signalDecryptPreKey(context, preKeyMessage, alice, bob, bob, bob, bob, bob, none),
            hex(preKeyFixture["plaintext"]));
  // Decrypting must have recorded Alice's identity key for her address in Bob's store.
  EXPECT_EQ(toHex(bob.identity(alice, none)->serialize()), keys["aliceIdentity"]["public"]);

  auto normalFixture = fixture("normal-message.json");
  ASSERT_EQ(normalFixture["type"], 2);
  auto normalMessage = SignalMessage::deserialize(context, hex(normalFixture["message"]));
  EXPECT_EQ(normalMessage.counter(), 1u);
  EXPECT_EQ(signalDecrypt(context, normalMessage, alice, bob, bob, none), hex(normalFixture["plaintext"]));
}

// Both sides must see the same displayable number. Each side's scannable encoding is its own, and
// each must match when compared with the other side's encoding.
TEST_F(ReferenceFixtures, SafetyNumberIsTheReferences) {
  auto f = fixture("fingerprint.json");
  PublicKey alice = PublicKey::deserialize(context, hex(keys["aliceIdentity"]["public"]));
  PublicKey bob = PublicKey::deserialize(context, hex(keys["bobIdentity"]["public"]));
  NumericFingerprintGenerator generator(context, f["iterations"]);
  Fingerprint aliceView = generator.create(f["version"], toBytes(f["aliceId"].get<std::string>()), alice,
                                           toBytes(f["bobId"].get<std::string>()), bob);
  Fingerprint bobView = generator.create(f["version"], toBytes(f["bobId"].get<std::string>()), bob,
                                         toBytes(f["aliceId"].get<std::string>()), alice);
  EXPECT_EQ(aliceView.displayable.formatted, f["displayable"]);
  EXPECT_EQ(bobView.displayable.formatted, f["displayable"]);
  EXPECT_EQ(toHex(aliceView.scannable.encoding()), f["aliceScannable"]);
  EXPECT_EQ(toHex(bobView.scannable.encoding()), f["bobScannable"]);
  EXPECT_TRUE(aliceView.scannable.compare(context, hex(f["bobScannable"])));
  EXPECT_TRUE(bobView.scannable.compare(context, hex(f["aliceScannable"])));
}

}  // namespace
}  // namespace veltrana::signal
