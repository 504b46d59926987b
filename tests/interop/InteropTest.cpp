// Live sessions with the reference implementation (@signalapp/libsignal-client
// 0.72.1) running as a child process: set-up in both directions, messages both
// ways in and out of order, safety numbers, and tampered messages.
// Skipped, with the reason, when the reference is not installed; failed
// instead in continuous integration (CI=true).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ReferencePeer.h"
#include "signal/Context.h"
#include "signal/Fingerprint.h"
#include "signal/InMemorySignalProtocolStore.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"
#include "signal/SignalError.h"

namespace veltrana::signal {
namespace {

using interop::ReferencePeer;
using json = nlohmann::json;

// Both sides must be given these same ids, with local and remote swapped, or the safety numbers
// differ.
const std::string kKitId = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kReferenceId = "9b2a6c1e-0c1d-4bd6-8d2c-6a3c0f1e2d3b";

// Reads a field of a peer answer that holds hex text and returns its bytes; the optional from
// fromHex is dereferenced directly.
Bytes hex(const json& value) {
  return *fromHex(value.get<std::string>());
}

// Saves CI, checks isRequired with CI unset, empty, "false" and "true", then puts CI back so later
// tests in the same process see the caller's environment.
TEST(InteropRequirement, OnlyContinuousIntegrationRequiresTheReference) {
  const char* before = std::getenv("CI");
  // Copied into a std::string because the pointer getenv returns may not stay valid once setenv or
  // unsetenv changes the environment.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* ci;  // nullptr: not set
    bool required;
  };
  // Only the exact text "true" makes the reference required; an empty value and "false" behave
  // like an unset variable.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"false", false}, Case{"true", true}}) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    if (c.ci) {
      setenv("CI", c.ci, 1);
    } else {
      unsetenv("CI");
    }
    EXPECT_EQ(ReferencePeer::isRequired(), c.required);
  }
  if (saved) {
    setenv("CI", saved->c_str(), 1);
  } else {
    unsetenv("CI");
  }
}

// Google Test builds a new fixture for each test, so every test gets its own peer process and a
// fresh in-memory store for the kit, and no session carries over between tests.
class Interop : public ::testing::Test {
 protected:
  // FAIL() returns from SetUp, so the skip below is reached only outside CI; no peer is started
  // when the reference is missing.
  void SetUp() override {
    std::string why;
    auto modules = ReferencePeer::installedModules(why);
    if (!modules) {
      if (ReferencePeer::isRequired()) FAIL() << why << " (CI=true: the interop tests must run)";
      GTEST_SKIP() << why;
    }
    peer = std::make_unique<ReferencePeer>(*modules);
    // Creates the reference party (registration id 2222) and keeps its identity key, which the
    // first test compares with the identity the kit's store records.
    json created = peer->call({{"op", "create"}, {"party", "ref"}, {"registrationId", 2222}});
    referenceIdentity = PublicKey::deserialize(context, hex(created["identityKey"]));

    // Gives the kit signed pre key 1: a fresh key whose serialized public key is signed with the
    // kit's identity private key, which kitBundle later publishes.
    PrivateKey signedKey = PrivateKey::generate(context);
    Bytes signature =
        kit.identityKeyPair(none).privateKey().generateSignature(context, signedKey.publicKey().serialize());
    kit.storeSignedPreKey(SignedPreKeyRecord(1, 1700000000000, signedKey.publicKey(), signedKey, signature),
                          1, none);
  }

  // Names the kit as the remote address in a reference request; it is merged in with update.
  json at(const ProtocolAddress& address) {
    return {{"name", address.name()}, {"deviceId", address.deviceId()}};
  }

  // Stores a fresh one-time pre key under preKeyId so the kit can find it when the reference's
  // first pre-key message arrives, then publishes it with signed pre key 1 and the identity key as
  // a JSON bundle. 1111 matches the registration id the kit's store was built with.
  json kitBundle(std::uint32_t preKeyId) {
    PrivateKey preKey = PrivateKey::generate(context);
    kit.storePreKey(PreKeyRecord(preKeyId, preKey.publicKey(), preKey), preKeyId, none);
    SignedPreKeyRecord signedPreKey = kit.loadSignedPreKey(1, none);
    return {{"registrationId", 1111},
            {"deviceId", kitAddress.deviceId()},
            {"preKeyId", preKeyId},
            {"preKeyPublic", toHex(preKey.publicKey().serialize())},
            {"signedPreKeyId", 1},
            {"signedPreKeyPublic", toHex(signedPreKey.publicKey().serialize())},
            {"signedPreKeySignature", toHex(signedPreKey.signature())},
            {"identityKey", toHex(kit.identityKeyPair(none).publicKey().serialize())}};
  }

  /// The reference encrypts `text` to the kit: its type and bytes.
  json referenceSends(const std::string& text) {
    json request = {{"op", "encrypt"}, {"party", "ref"}, {"plaintext", toHex(toBytes(text))}};
    request.update(at(kitAddress));
    return peer->call(request);
  }

  // Type 3 is decrypted as a pre-key message, which can set up the kit's session; any other type
  // must be 2 and is decrypted as a normal message. Decryption errors propagate as exceptions, and
  // the tamper test relies on that.
  Bytes kitReceives(const json& sent) {
    Bytes message = hex(sent["message"]);
    if (sent["type"] == 3) {
      return signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, message),
                                 referenceAddress, kit, kit, kit, kit, kit, none);
    }
    // A failed EXPECT does not return, so an unexpected type still goes on to the normal-message
    // path.
    EXPECT_EQ(sent["type"], 2);
    return signalDecrypt(context, SignalMessage::deserialize(context, message), referenceAddress, kit, kit,
                         none);
  }

  // The kit encrypts to the reference with its own store, whose session state advances with each
  // call, so the order of kitSends calls is the order of the message counters.
  CiphertextMessage kitSends(const std::string& text) {
    return signalEncrypt(context, toBytes(text), referenceAddress, kit, kit, none);
  }

  /// The reference's answer to a message from the kit.
  json referenceReceives(const CiphertextMessage& message) {
    return referenceReceives(message.type(), message.serialize());
  }
  // Uses request, not call, so a refusal by the reference comes back as an answer with ok false
  // instead of throwing; the tamper test needs that.
  json referenceReceives(CiphertextMessageType type, const Bytes& bytes) {
    json request = {
        {"op", "decrypt"}, {"party", "ref"}, {"type", static_cast<int>(type)}, {"message", toHex(bytes)}};
    request.update(at(kitAddress));
    return peer->request(request);
  }

  // The reference processes the kit's bundle with one-time pre key 31, so its next encrypt
  // produces a pre-key message to the kit.
  void referenceStartsSession() {
    json request = {{"op", "processBundle"}, {"party", "ref"}, {"bundle", kitBundle(31)}};
    request.update(at(kitAddress));
    peer->call(request);
  }

  // Asks the reference for a bundle with pre key 41 and signed pre key 5, rebuilds it field by
  // field as a PreKeyBundle and processes it, so the kit's first messages to the reference are
  // pre-key messages.
  void kitStartsSession() {
    json b =
        peer->call({{"op", "bundle"}, {"party", "ref"}, {"preKeyId", 41}, {"signedPreKeyId", 5}})["bundle"];
    PreKeyBundle bundle(b["registrationId"], b["deviceId"], b["preKeyId"],
                        PublicKey::deserialize(context, hex(b["preKeyPublic"])), b["signedPreKeyId"],
                        PublicKey::deserialize(context, hex(b["signedPreKeyPublic"])),
                        hex(b["signedPreKeySignature"]),
                        PublicKey::deserialize(context, hex(b["identityKey"])));
    processPreKeyBundle(context, bundle, referenceAddress, kit, kit, none);
  }

  platform::Logger logger{"test"};
  // Member order matters: logger is built before context, and context before the store that is
  // built from it.
  Context context{logger};
  NullStoreContext none;
  InMemorySignalProtocolStore kit{context, IdentityKeyPair::generate(context), 1111};
  ProtocolAddress kitAddress{"3F2504E0-4F89-11D3-9A0C-0305E82C3301", 1};
  ProtocolAddress referenceAddress{"9B2A6C1E-0C1D-4BD6-8D2C-6A3C0F1E2D3B", 1};
  // Stays null in a test that SetUp skipped.
  std::unique_ptr<ReferencePeer> peer;
  std::optional<PublicKey> referenceIdentity;
};

TEST_F(Interop, ReferenceStartsTheSessionAndBothSidesTalk) {
  referenceStartsSession();
  // Three pre-key messages, delivered 0, 2, 1.
  json first[3] = {referenceSends("r0"), referenceSends("r1"), referenceSends("r2")};
  // Until the kit answers, every message from the reference is a pre-key message (type 3).
  for (const auto& m : first) EXPECT_EQ(m["type"], 3);
  EXPECT_EQ(kitReceives(first[0]), toBytes("r0"));
  // Delivered out of order: the kit must keep a key for message 1 while it reads message 2.
  EXPECT_EQ(kitReceives(first[2]), toBytes("r2"));
  EXPECT_EQ(kitReceives(first[1]), toBytes("r1"));
  // After the first pre-key message, the kit's store holds the reference's identity key as created
  // in SetUp.
  EXPECT_TRUE(kit.identity(referenceAddress, none) == *referenceIdentity);

  for (int round = 0; round < 3; ++round) {
    // The kit answers with two messages the reference reads in reverse order.
    CiphertextMessage a = kitSends("k" + std::to_string(round) + "a");
    CiphertextMessage b = kitSends("k" + std::to_string(round) + "b");
    // Once the kit has received a message from the reference, its replies are normal (whisper)
    // messages.
    EXPECT_EQ(a.type(), CiphertextMessageType::whisper);
    // b is read before a, so the reference must skip ahead and keep the key for a.
    json gotB = referenceReceives(b);
    json gotA = referenceReceives(a);
    ASSERT_TRUE(gotA["ok"]) << gotA.dump();
    ASSERT_TRUE(gotB["ok"]) << gotB.dump();
    EXPECT_EQ(hex(gotA["plaintext"]), toBytes("k" + std::to_string(round) + "a"));
    EXPECT_EQ(hex(gotB["plaintext"]), toBytes("k" + std::to_string(round) + "b"));

    json x = referenceSends("r" + std::to_string(round) + "x");
    json y = referenceSends("r" + std::to_string(round) + "y");
    // After the kit's replies the reference sends normal messages (type 2); y is then decrypted
    // before x.
    EXPECT_EQ(x["type"], 2);
    EXPECT_EQ(kitReceives(y), toBytes("r" + std::to_string(round) + "y"));
    EXPECT_EQ(kitReceives(x), toBytes("r" + std::to_string(round) + "x"));
  }
}

TEST_F(Interop, KitStartsTheSessionAndBothSidesTalk) {
  kitStartsSession();
  CiphertextMessage first = kitSends("hello reference");
  CiphertextMessage second = kitSends("second before any answer");
  // The second message is read first, so the reference must set up its session from whichever
  // pre-key message arrives first.
  EXPECT_EQ(first.type(), CiphertextMessageType::preKey);
  json got2 = referenceReceives(second);
  json got1 = referenceReceives(first);
  ASSERT_TRUE(got1["ok"]) << got1.dump();
  ASSERT_TRUE(got2["ok"]) << got2.dump();
  EXPECT_EQ(hex(got1["plaintext"]), toBytes("hello reference"));
  EXPECT_EQ(hex(got2["plaintext"]), toBytes("second before any answer"));

  for (int round = 0; round < 3; ++round) {
    json reply = referenceSends("reply " + std::to_string(round));
    // Once the reference has read the kit's messages, its replies are normal messages (type 2).
    EXPECT_EQ(reply["type"], 2);
    EXPECT_EQ(kitReceives(reply), toBytes("reply " + std::to_string(round)));
    CiphertextMessage next = kitSends("next " + std::to_string(round));
    EXPECT_EQ(next.type(), CiphertextMessageType::whisper);
    json got = referenceReceives(next);
    ASSERT_TRUE(got["ok"]) << got.dump();
    EXPECT_EQ(hex(got["plaintext"]), toBytes("next " + std::to_string(round)));
  }
  // A 1 KiB message each way.
  Bytes big(1024);
  // Bytes 0 to 255 four times over, so every byte value appears.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  // Encrypted directly because kitSends takes text, not bytes.
  json got = referenceReceives(signalEncrypt(context, big, referenceAddress, kit, kit, none));
  EXPECT_EQ(hex(got["plaintext"]), big);
  // Built by hand for the same reason: referenceSends takes text.
  json request = {{"op", "encrypt"}, {"party", "ref"}, {"plaintext", toHex(big)}};
  request.update(at(kitAddress));
  EXPECT_EQ(kitReceives(peer->call(request)), big);
}

TEST_F(Interop, SafetyNumbersAgree) {
  kitStartsSession();
  PublicKey kitKey = kit.identityKeyPair(none).publicKey();
  // On the kit's side the kit is local; the reference gets the same ids swapped and the kit's key
  // as its remote key, with the same 5200 iterations and version 2.
  Fingerprint ours =
      NumericFingerprintGenerator(context, 5200)
          .create(2, toBytes(kKitId), kitKey, toBytes(kReferenceId), *kit.identity(referenceAddress, none));
  // scanned carries the kit's scannable encoding; the reference compares it with its own and
  // reports the result in matches.
  json theirs = peer->call({{"op", "fingerprint"},
                            {"party", "ref"},
                            {"localId", kReferenceId},
                            {"remoteId", kKitId},
                            {"remoteKey", toHex(kitKey.serialize())},
                            {"iterations", 5200},
                            {"version", 2},
                            {"scanned", toHex(ours.scannable.encoding())}});
  // The displayable numbers must agree as formatted text, character for character.
  EXPECT_EQ(theirs["displayable"], ours.displayable.formatted);
  EXPECT_EQ(theirs["matches"], true);
  // The reverse check: the kit compares the reference's scannable encoding with its own.
  EXPECT_TRUE(ours.scannable.compare(context, hex(theirs["scannable"])));
}

TEST_F(Interop, TamperedMessagesAreRefusedOnBothSides) {
  kitStartsSession();
  // One exchange each way first, so that both sides are past the pre-key stage and the tampered
  // copy can be sent as a normal (whisper) message.
  ASSERT_TRUE(referenceReceives(kitSends("set up"))["ok"]);
  EXPECT_EQ(kitReceives(referenceSends("ready")), toBytes("ready"));

  // Kit to reference: one bit of the ciphertext flipped.
  CiphertextMessage genuine = kitSends("genuine");
  Bytes tampered = genuine.serialize();
  tampered[tampered.size() - 12] ^= 0x01;
  // The type is given explicitly because the tampered copy is raw bytes, not a CiphertextMessage.
  json refused = referenceReceives(CiphertextMessageType::whisper, tampered);
  EXPECT_FALSE(refused["ok"]) << refused.dump();
  // The genuine message must still decrypt after its tampered copy was refused, so the refusal
  // must not have used up its message key or broken the session.
  json accepted = referenceReceives(genuine);
  ASSERT_TRUE(accepted["ok"]) << accepted.dump();
  EXPECT_EQ(hex(accepted["plaintext"]), toBytes("genuine"));

  // Reference to kit: the MAC flipped.
  json sent = referenceSends("from the reference");
  json bad = sent;
  Bytes badBytes = hex(sent["message"]);
  // The last byte of the serialized message is flipped.
  badBytes.back() ^= 0x01;
  bad["message"] = toHex(badBytes);
  // Decrypting the tampered copy must throw a SignalError of kind invalidMessage; if it returns,
  // the test records a failure.
  try {
    kitReceives(bad);
    ADD_FAILURE() << "tampered message decrypted";
  } catch (const SignalError& error) {
    EXPECT_EQ(error.kind(), SignalError::Kind::invalidMessage);
  }
  // The untouched original still decrypts after the refusal.
  EXPECT_EQ(kitReceives(sent), toBytes("from the reference"));
}

}  // namespace
}  // namespace veltrana::signal
