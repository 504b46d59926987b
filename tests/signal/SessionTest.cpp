// Sessions between two local parties: set-up from a bundle, the ratchet in
// both directions, out-of-order and repeated delivery, tampering, trust and
// how store failures reach the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Parties.h"
#include "signal/SignalError.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana::signal {
namespace {

using testing::Party;
using Kind = SignalError::Kind;

// Runs the statement and records a failure if it returns normally. A SignalError is caught and its
// kind is compared through name(), so a mismatch prints readable kind names. Any other exception
// is not caught here and leaves the test.
#define EXPECT_SIGNAL_ERROR(statement, expectedKind)                   \
  try {                                                                \
    statement;                                                         \
    ADD_FAILURE() << "no SignalError from " #statement;                \
  } catch (const SignalError& error) {                                 \
    EXPECT_EQ(name(error.kind()), name(expectedKind)) << error.what(); \
  }

// Turns a string into Bytes, so plaintexts and decrypted results can be compared directly.
Bytes text(std::string_view s) {
  return toBytes(s);
}

class SessionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: logger and capture first, then context, alice and bob.
  // The handler is attached only in the constructor body, so capture receives only lines logged
  // after the fixture is built.
  SessionTest() { logger.setHandler(capture.handler()); }

  /// Alice sets up from Bob's bundle, sends one pre-key message, Bob answers.
  void establish() {
    // Alice builds her session from Bob's bundle with one-time pre-key 7. Bob's decryption of
    // "hello" creates his side of the session, and his reply lets Alice stop sending pre-key
    // messages. An ASSERT failure here returns from establish only, and the calling test goes on.
    processPreKeyBundle(context, bob.bundle(7), bob.address, alice.store, alice.store, alice.storeContext);
    ASSERT_EQ(bob.decrypt(alice, alice.encrypt(bob, text("hello"))), text("hello"));
    ASSERT_EQ(alice.decrypt(bob, bob.encrypt(alice, text("hi"))), text("hi"));
  }

  // Gives the serialized session record, or nullopt when the owner has none. Tests compare these
  // bytes before and after a refused operation to show nothing was stored.
  std::optional<Bytes> sessionBytes(Party& owner, const Party& peer) {
    auto session = owner.store.loadSession(peer.address, owner.storeContext);
    if (!session) return std::nullopt;
    return session->serialize();
  }

  // Trace level lets the library's trace lines through to capture, which the logging test relies
  // on. The logger must be declared before context, because context is built from it.
  platform::Logger logger{"Veltrana.SDK", platform::LogLevel::trace};
  platform::CapturingLogHandler capture;
  Context context{logger};
  // The registration ids are checked later: a parsed pre-key message from Alice must carry 1111.
  Party alice{context, "ALICE", 1111};
  Party bob{context, "BOB", 2222};
};

TEST_F(SessionTest, BundleStartsASessionThatRatchetsBothWays) {
  // Processing the bundle alone pins Bob's identity in Alice's store, before any message is sent.
  processPreKeyBundle(context, bob.bundle(7), bob.address, alice.store, alice.store, alice.storeContext);
  EXPECT_TRUE(alice.store.identity(bob.address, alice.storeContext) == bob.identity().publicKey());

  // Until Bob answers, everything Alice sends carries the session set-up.
  auto first = alice.encrypt(bob, text("one"));
  auto second = alice.encrypt(bob, text("two"));
  EXPECT_EQ(first.type(), CiphertextMessageType::preKey);
  EXPECT_EQ(second.type(), CiphertextMessageType::preKey);
  EXPECT_EQ(first.serialize().front(), 0x33);  // message version 3, current version 3

  // The parsed fields trace back to their sources: 1111 is Alice's registration id, 7 is the id
  // passed to bob.bundle, and 1 is the signed pre-key id fixed in Party's constructor.
  // Re-serializing must reproduce the exact bytes.
  auto parsed = PreKeySignalMessage::deserialize(context, first.serialize());
  EXPECT_EQ(parsed.registrationId(), 1111u);
  EXPECT_EQ(parsed.preKeyId(), 7u);
  EXPECT_EQ(parsed.signedPreKeyId(), 1u);
  EXPECT_EQ(parsed.serialize(), first.serialize());

  // Both messages name pre-key 7, and both are expected to decrypt in the order they were sent.
  EXPECT_EQ(bob.decrypt(alice, first), text("one"));
  EXPECT_EQ(bob.decrypt(alice, second), text("two"));
  // The one-time pre-key is used up; Bob now knows Alice's identity.
  EXPECT_SIGNAL_ERROR(bob.store.loadPreKey(7, bob.storeContext), Kind::invalidKeyIdentifier);
  EXPECT_TRUE(bob.store.identity(alice.address, bob.storeContext) == alice.identity().publicKey());

  // Each round Bob replies and Alice answers. Every message after Bob's first reply is expected to
  // be a normal (whisper) message at version 3.
  for (int round = 0; round < 4; ++round) {
    auto reply = bob.encrypt(alice, text("reply " + std::to_string(round)));
    EXPECT_EQ(reply.type(), CiphertextMessageType::whisper);
    EXPECT_EQ(SignalMessage::deserialize(context, reply.serialize()).messageVersion(), 3);
    EXPECT_EQ(alice.decrypt(bob, reply), text("reply " + std::to_string(round)));
    auto next = alice.encrypt(bob, text("next " + std::to_string(round)));
    EXPECT_EQ(next.type(), CiphertextMessageType::whisper);
    EXPECT_EQ(bob.decrypt(alice, next), text("next " + std::to_string(round)));
  }
}

TEST_F(SessionTest, PlaintextsOfAnySizeComeBack) {
  establish();
  // Zero checks the empty plaintext. Fifteen, sixteen and seventeen sit on either side of a
  // 16-byte boundary, and the larger sizes span many blocks.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1024u, 5000u}) {
    Bytes plaintext(size);
    // The product wraps modulo 256 through the cast. For example, i = 40 gives 280, which is
    // stored as 24.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(bob.decrypt(alice, alice.encrypt(bob, plaintext)), plaintext) << size;
  }
}

TEST_F(SessionTest, MessagesDeliveredOutOfOrderAllDecrypt) {
  establish();
  // Two chains of Alice's, with a ratchet step of Bob's in between, so late
  // messages of the older chain arrive after the newer chain began.
  std::vector<CiphertextMessage> sent;
  // Messages a0 to a3 share one chain of Alice's.
  for (int i = 0; i < 4; ++i) sent.push_back(alice.encrypt(bob, text("a" + std::to_string(i))));
  // Bob reads a3 first, so the keys for a0 to a2 must be held back for later.
  EXPECT_EQ(bob.decrypt(alice, sent[3]), text("a3"));
  // Bob's reply and Alice's reading of it are a ratchet step, so a4 to a7 go out on a new chain.
  EXPECT_EQ(alice.decrypt(bob, bob.encrypt(alice, text("b"))), text("b"));
  for (int i = 4; i < 8; ++i) sent.push_back(alice.encrypt(bob, text("a" + std::to_string(i))));
  // The order mixes both chains. a6 arrives before a4 and a5, and a1, a0 and a2 of the old chain
  // arrive after the new chain began. a3 is left out because a second decryption would be refused
  // as a duplicate.
  for (int i : {6, 1, 7, 0, 4, 2, 5}) {
    EXPECT_EQ(bob.decrypt(alice, sent[static_cast<std::size_t>(i)]), text("a" + std::to_string(i)));
  }
}

TEST_F(SessionTest, AMessageDecryptsOnlyOnce) {
  processPreKeyBundle(context, bob.bundle(7), bob.address, alice.store, alice.store, alice.storeContext);
  auto preKeyMessage = alice.encrypt(bob, text("once"));
  EXPECT_EQ(bob.decrypt(alice, preKeyMessage), text("once"));
  // The repeated pre-key message is refused as a duplicate rather than starting a new session.
  EXPECT_SIGNAL_ERROR(bob.decrypt(alice, preKeyMessage), Kind::duplicatedMessage);

  auto reply = bob.encrypt(alice, text("reply"));
  EXPECT_EQ(alice.decrypt(bob, reply), text("reply"));
  // A normal message is refused the same way once its key has been used.
  EXPECT_SIGNAL_ERROR(alice.decrypt(bob, reply), Kind::duplicatedMessage);
}

TEST_F(SessionTest, TamperedNormalMessageIsRefusedAndChangesNothing) {
  establish();
  Bytes original = alice.encrypt(bob, text("secret")).serialize();
  // Snapshot of Bob's session, which every refused case must leave byte for byte unchanged.
  auto before = sessionBytes(bob, alice);

  struct Case {
    const char* what;
    std::function<void(Bytes&)> tamper;
    Kind kind;
  };
  // The first two cases keep the envelope parseable and change only content, so the MAC check
  // refuses them. The last two change the length, so parsing fails first.
  const Case cases[] = {
      {"ciphertext bit", [](Bytes& b) { b[b.size() - 12] ^= 0x01; }, Kind::invalidMessage},
      {"mac bit", [](Bytes& b) { b.back() ^= 0x80; }, Kind::invalidMessage},
      // The envelope no longer parses: the last eight bytes are the MAC.
      {"mac cut short", [](Bytes& b) { b.pop_back(); }, Kind::protobufError},
      {"byte appended", [](Bytes& b) { b.push_back(0); }, Kind::protobufError},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so the tamperings never add up.
    Bytes tampered = original;
    c.tamper(tampered);
    try {
      signalDecrypt(context, SignalMessage::deserialize(context, tampered), alice.address, bob.store,
                    bob.store, bob.storeContext);
      ADD_FAILURE() << c.what << ": decrypted";
    } catch (const SignalError& error) {
      EXPECT_EQ(name(error.kind()), name(c.kind)) << c.what;
    }
    // A refused decryption must not advance or store Bob's session.
    EXPECT_EQ(sessionBytes(bob, alice), before) << c.what;
  }
  // The genuine message still decrypts afterwards.
  EXPECT_EQ(signalDecrypt(context, SignalMessage::deserialize(context, original), alice.address, bob.store,
                          bob.store, bob.storeContext),
            text("secret"));
}

TEST_F(SessionTest, TamperedPreKeyMessageLeavesTheReceiverAsItWas) {
  processPreKeyBundle(context, bob.bundle(7), bob.address, alice.store, alice.store, alice.storeContext);
  Bytes message = alice.encrypt(bob, text("first")).serialize();
  Bytes tampered = message;
  tampered[tampered.size() / 2 + 20] ^= 0x01;  // inside the embedded message's ciphertext

  EXPECT_SIGNAL_ERROR(
      signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, tampered), alice.address,
                          bob.store, bob.store, bob.store, bob.store, bob.store, bob.storeContext),
      Kind::invalidMessage);
  // No session, no pinned identity, the one-time pre-key still there.
  EXPECT_EQ(sessionBytes(bob, alice), std::nullopt);
  EXPECT_EQ(bob.store.identity(alice.address, bob.storeContext), std::nullopt);
  EXPECT_EQ(bob.store.loadPreKey(7, bob.storeContext).id(), 7u);

  // The genuine message still succeeds, which shows pre-key 7 survived the failed attempt.
  EXPECT_EQ(signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, message), alice.address,
                                bob.store, bob.store, bob.store, bob.store, bob.store, bob.storeContext),
            text("first"));
}

TEST_F(SessionTest, NoSessionNoCipher) {
  // With no record at all for Bob, encryption is refused.
  EXPECT_SIGNAL_ERROR(alice.encrypt(bob, text("x")), Kind::sessionNotFound);
  // A record without a current session is no session either.
  alice.store.storeSession(SessionRecord::deserialize(context, Bytes{}), bob.address, alice.storeContext);
  EXPECT_SIGNAL_ERROR(alice.encrypt(bob, text("x")), Kind::sessionNotFound);
  alice.store.forget(bob.address);

  establish();
  // Carol never set up a session with Alice, so a message meant for Bob fails for her and creates
  // no session.
  Party carol(context, "CAROL", 3333);
  auto message = alice.encrypt(bob, text("for bob"));
  EXPECT_SIGNAL_ERROR(carol.decrypt(alice, message), Kind::sessionNotFound);
  EXPECT_EQ(sessionBytes(carol, alice), std::nullopt);
}

TEST_F(SessionTest, BundleWithABadSignatureIsRefused) {
  PreKeyBundle good = bob.bundle(7);
  Bytes signature = good.signedPreKeySignature();
  // Flipping one bit in the signature keeps every other field of the bundle genuine.
  signature[5] ^= 0x01;
  // preKeyId and preKeyPublic are dereferenced because bob.bundle(7) always includes a one-time
  // pre-key.
  PreKeyBundle bad(good.registrationId(), good.deviceId(), *good.preKeyId(), *good.preKeyPublic(),
                   good.signedPreKeyId(), good.signedPreKeyPublic(), signature, good.identityKey());
  EXPECT_SIGNAL_ERROR(
      processPreKeyBundle(context, bad, bob.address, alice.store, alice.store, alice.storeContext),
      Kind::invalidSignature);
  // A refused bundle stores nothing: no session and no pinned identity.
  EXPECT_EQ(sessionBytes(alice, bob), std::nullopt);
  EXPECT_EQ(alice.store.identity(bob.address, alice.storeContext), std::nullopt);
}

TEST_F(SessionTest, PreKeyMessageForAPreKeyTheReceiverLacks) {
  processPreKeyBundle(context, bob.bundle(7), bob.address, alice.store, alice.store, alice.storeContext);
  // Bob drops pre-key 7 after the bundle went out, so Alice's first message names a key he no
  // longer has.
  bob.store.removePreKey(7, bob.storeContext);
  EXPECT_SIGNAL_ERROR(bob.decrypt(alice, alice.encrypt(bob, text("x"))), Kind::invalidKeyIdentifier);
  // The failed lookup must not leave Bob with a session.
  EXPECT_EQ(sessionBytes(bob, alice), std::nullopt);
}

// ---- trust

/// Records the direction of every trust question and can be told to answer no.
class JudgingStore : public InMemorySignalProtocolStore {
 public:
  using InMemorySignalProtocolStore::InMemorySignalProtocolStore;
  // The direction is recorded before the distrust check, so refused questions are counted too.
  // Otherwise the call defers to the in-memory store.
  bool isTrustedIdentity(const PublicKey& identity, const ProtocolAddress& address, Direction direction,
                         StoreContext& context) override {
    directions.push_back(direction);
    if (distrust) return false;
    return InMemorySignalProtocolStore::isTrustedIdentity(identity, address, direction, context);
  }
  // Every direction asked, in order. Tests clear it between operations.
  std::vector<Direction> directions;
  // When true, every trust question is answered no.
  bool distrust = false;
};

TEST_F(SessionTest, EveryOperationAsksTrustInItsDirection) {
  JudgingStore judge(context, IdentityKeyPair::generate(context), 4444);
  ProtocolAddress judgeAddress("JUDGE", 1);
  NullStoreContext none;

  // Setting up from a bundle asks exactly once, in the sending direction.
  processPreKeyBundle(context, bob.bundle(7), bob.address, judge, judge, none);
  EXPECT_EQ(judge.directions, std::vector<Direction>{Direction::sending});

  judge.directions.clear();
  auto toBob = signalEncrypt(context, text("x"), bob.address, judge, judge, none);
  EXPECT_EQ(judge.directions, std::vector<Direction>{Direction::sending});
  // Bob reads the judge's first message so that he has a session and can reply below.
  signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, toBob.serialize()), judgeAddress,
                      bob.store, bob.store, bob.store, bob.store, bob.store, bob.storeContext);

  judge.directions.clear();
  auto reply = signalEncrypt(context, text("y"), judgeAddress, bob.store, bob.store, bob.storeContext);
  EXPECT_EQ(signalDecrypt(context, SignalMessage::deserialize(context, reply.serialize()), bob.address, judge,
                          judge, none),
            text("y"));
  // Decrypting a normal message asks exactly once, as receiving.
  EXPECT_EQ(judge.directions, std::vector<Direction>{Direction::receiving});

  // Bob's pre-key message asks the receiver.
  JudgingStore receiver(context, IdentityKeyPair::generate(context), 5555);
  PrivateKey preKey = PrivateKey::generate(context);
  receiver.storePreKey(PreKeyRecord(3, preKey.publicKey(), preKey), 3, none);
  PrivateKey signedKey = PrivateKey::generate(context);
  Bytes signature = receiver.identityKeyPair(none).privateKey().generateSignature(
      context, signedKey.publicKey().serialize());
  receiver.storeSignedPreKey(SignedPreKeyRecord(1, 0, signedKey.publicKey(), signedKey, signature), 1, none);
  ProtocolAddress receiverAddress("RECEIVER", 1);
  // The bundle is assembled from the receiver's own keys: registration id 5555, device 1, one-time
  // pre-key 3 and signed pre-key 1.
  processPreKeyBundle(context,
                      PreKeyBundle(5555, 1, 3, preKey.publicKey(), 1, signedKey.publicKey(), signature,
                                   receiver.identityKeyPair(none).publicKey()),
                      receiverAddress, bob.store, bob.store, bob.storeContext);
  auto first = signalEncrypt(context, text("z"), receiverAddress, bob.store, bob.store, bob.storeContext);
  signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, first.serialize()), bob.address,
                      receiver, receiver, receiver, receiver, receiver, none);
  // A received pre-key message asks exactly once, as receiving.
  EXPECT_EQ(receiver.directions, std::vector<Direction>{Direction::receiving});
}

TEST_F(SessionTest, UntrustedPeerStopsEveryOperationBeforeItStoresAnything) {
  JudgingStore judge(context, IdentityKeyPair::generate(context), 4444);
  ProtocolAddress judgeAddress("JUDGE", 1);
  NullStoreContext none;

  judge.distrust = true;
  // With trust refused, set-up from the bundle fails and stores no session.
  EXPECT_SIGNAL_ERROR(processPreKeyBundle(context, bob.bundle(7), bob.address, judge, judge, none),
                      Kind::untrustedIdentity);
  EXPECT_EQ(judge.loadSession(bob.address, none), std::nullopt);

  judge.distrust = false;
  // A new bundle with pre-key id 8 gives a clean set-up once trust is answered yes again.
  processPreKeyBundle(context, bob.bundle(8), bob.address, judge, judge, none);
  // Snapshot that the refused encryption must leave untouched.
  Bytes established = judge.loadSession(bob.address, none)->serialize();

  judge.distrust = true;
  EXPECT_SIGNAL_ERROR(signalEncrypt(context, text("x"), bob.address, judge, judge, none),
                      Kind::untrustedIdentity);
  EXPECT_EQ(judge.loadSession(bob.address, none)->serialize(), established);

  judge.distrust = false;
  // The judge's first message reaches Bob, so Bob can answer with a normal message.
  auto toBob = signalEncrypt(context, text("x"), bob.address, judge, judge, none);
  signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, toBob.serialize()), judgeAddress,
                      bob.store, bob.store, bob.store, bob.store, bob.store, bob.storeContext);
  auto reply = signalEncrypt(context, text("y"), judgeAddress, bob.store, bob.store, bob.storeContext);
  // Snapshot taken before the reply is read, for the refused decryption to be compared against.
  Bytes beforeReply = judge.loadSession(bob.address, none)->serialize();

  judge.distrust = true;
  EXPECT_SIGNAL_ERROR(signalDecrypt(context, SignalMessage::deserialize(context, reply.serialize()),
                                    bob.address, judge, judge, none),
                      Kind::untrustedIdentity);
  EXPECT_EQ(judge.loadSession(bob.address, none)->serialize(), beforeReply);

  judge.distrust = false;
  // The same reply decrypts once trust returns. The refusal neither used up its key nor changed
  // the session.
  EXPECT_EQ(signalDecrypt(context, SignalMessage::deserialize(context, reply.serialize()), bob.address, judge,
                          judge, none),
            text("y"));
}

TEST_F(SessionTest, APeerWithAnotherIdentityIsNotTrustedOnFirstUseAgain) {
  establish();
  // Someone else now claims Bob's address with a bundle of its own.
  Party impostor(context, "BOB", 2222);
  EXPECT_SIGNAL_ERROR(processPreKeyBundle(context, impostor.bundle(9), bob.address, alice.store, alice.store,
                                          alice.storeContext),
                      Kind::untrustedIdentity);

  // ... or writes to Alice with a session of its own.
  Party otherAlice(context, "ALICE", 1111);
  processPreKeyBundle(context, bob.bundle(10), bob.address, otherAlice.store, otherAlice.store,
                      otherAlice.storeContext);
  Bytes bobSessionBefore = *sessionBytes(bob, alice);
  // Bob has pinned the real Alice, so the pre-key message from the other identity is refused.
  EXPECT_SIGNAL_ERROR(bob.decrypt(alice, otherAlice.encrypt(bob, text("it's me"))), Kind::untrustedIdentity);
  // Bob keeps his existing session and Alice's original identity.
  EXPECT_EQ(sessionBytes(bob, alice), bobSessionBefore);
  EXPECT_TRUE(bob.store.identity(alice.address, bob.storeContext) == alice.identity().publicKey());
}

// ---- store failures

struct StoreFailure : std::runtime_error {
  // where holds the Operation value that threw, so a test can tell which callback failed.
  explicit StoreFailure(int where) : std::runtime_error("store failed"), where(where) {}
  int where;
};

/// Gives `store` a signed pre-key (id 1) and a one-time pre-key (id 5), and
/// answers the bundle of its owner made from them.
PreKeyBundle withPreKeys(Context& context, InMemorySignalProtocolStore& store, std::uint32_t registrationId) {
  NullStoreContext none;
  PrivateKey signedKey = PrivateKey::generate(context);
  Bytes signature =
      store.identityKeyPair(none).privateKey().generateSignature(context, signedKey.publicKey().serialize());
  // The signed pre-key is signed by the store's own identity key, just as in Party's constructor,
  // so the bundle's signature checks.
  store.storeSignedPreKey(SignedPreKeyRecord(1, 0, signedKey.publicKey(), signedKey, signature), 1, none);
  PrivateKey preKey = PrivateKey::generate(context);
  store.storePreKey(PreKeyRecord(5, preKey.publicKey(), preKey), 5, none);
  return PreKeyBundle(registrationId, 1, 5, preKey.publicKey(), 1, signedKey.publicKey(), signature,
                      store.identityKeyPair(none).publicKey());
}

/// The first (pre-key) message `sender` sends to the owner of `bundle` at `to`.
Bytes firstMessage(Context& context, Party& sender, const PreKeyBundle& bundle, const ProtocolAddress& to) {
  processPreKeyBundle(context, bundle, to, sender.store, sender.store, sender.storeContext);
  return signalEncrypt(context, toBytes("first"), to, sender.store, sender.store, sender.storeContext)
      .serialize();
}

/// Throws a StoreFailure from the chosen operation.
class FailingStore : public InMemorySignalProtocolStore {
 public:
  // none is never passed to maybeFail, so failAt(none) turns failures off.
  enum Operation {
    none,
    loadSessionOp,
    storeSessionOp,
    identityKeyPairOp,
    registrationIdOp,
    trustOp,
    saveIdentityOp,
    loadPreKeyOp,
    removePreKeyOp,
    loadSignedPreKeyOp
  };
  using InMemorySignalProtocolStore::InMemorySignalProtocolStore;

  void failAt(Operation operation) { failing = operation; }
  // Throws only for the one chosen operation, and keeps throwing until failAt changes it.
  void maybeFail(Operation operation) const {
    if (failing == operation) throw StoreFailure(operation);
  }

  // Each override checks for failure before delegating, so a thrown failure never reaches the
  // in-memory state.
  IdentityKeyPair identityKeyPair(StoreContext& c) override {
    maybeFail(identityKeyPairOp);
    return InMemorySignalProtocolStore::identityKeyPair(c);
  }
  std::uint32_t localRegistrationId(StoreContext& c) override {
    maybeFail(registrationIdOp);
    return InMemorySignalProtocolStore::localRegistrationId(c);
  }
  bool saveIdentity(const PublicKey& k, const ProtocolAddress& a, StoreContext& c) override {
    maybeFail(saveIdentityOp);
    return InMemorySignalProtocolStore::saveIdentity(k, a, c);
  }
  bool isTrustedIdentity(const PublicKey& k, const ProtocolAddress& a, Direction d,
                         StoreContext& c) override {
    maybeFail(trustOp);
    return InMemorySignalProtocolStore::isTrustedIdentity(k, a, d, c);
  }
  PreKeyRecord loadPreKey(std::uint32_t id, StoreContext& c) override {
    maybeFail(loadPreKeyOp);
    return InMemorySignalProtocolStore::loadPreKey(id, c);
  }
  void removePreKey(std::uint32_t id, StoreContext& c) override {
    maybeFail(removePreKeyOp);
    InMemorySignalProtocolStore::removePreKey(id, c);
  }
  SignedPreKeyRecord loadSignedPreKey(std::uint32_t id, StoreContext& c) override {
    maybeFail(loadSignedPreKeyOp);
    return InMemorySignalProtocolStore::loadSignedPreKey(id, c);
  }
  std::optional<SessionRecord> loadSession(const ProtocolAddress& a, StoreContext& c) override {
    maybeFail(loadSessionOp);
    return InMemorySignalProtocolStore::loadSession(a, c);
  }
  void storeSession(const SessionRecord& r, const ProtocolAddress& a, StoreContext& c) override {
    maybeFail(storeSessionOp);
    InMemorySignalProtocolStore::storeSession(r, a, c);
  }

  Operation failing = none;
};

TEST_F(SessionTest, AStoreFailureReachesTheCallerAsItWasThrown) {
  using Op = FailingStore::Operation;
  NullStoreContext none;
  ProtocolAddress carolAddress("CAROL", 1);

  // Carol's side: a failing store in each role an operation uses.
  struct Case {
    const char* operation;
    Op failAt;
    // Each step runs all earlier steps first, with the store working, before the measured
    // operation.
    int step;  // 0: process Bob's bundle, 1: encrypt to Bob, 2: decrypt Bob's reply, 3: decrypt Dave's first
               // message
    bool retries = true;  // whether the same operation succeeds once the store works again
  };
  const Case cases[] = {
      {"bundle: trust", Op::trustOp, 0},
      {"bundle: load session", Op::loadSessionOp, 0},
      {"bundle: identity key pair", Op::identityKeyPairOp, 0},
      {"bundle: registration id", Op::registrationIdOp, 0},
      {"bundle: store session", Op::storeSessionOp, 0},
      {"bundle: save identity", Op::saveIdentityOp, 0},
      {"encrypt: load session", Op::loadSessionOp, 1},
      {"encrypt: trust", Op::trustOp, 1},
      {"encrypt: store session", Op::storeSessionOp, 1},
      {"decrypt: load session", Op::loadSessionOp, 2},
      {"decrypt: trust", Op::trustOp, 2},
      {"decrypt: store session", Op::storeSessionOp, 2},
      {"pre-key decrypt: load signed pre-key", Op::loadSignedPreKeyOp, 3},
      {"pre-key decrypt: load pre-key", Op::loadPreKeyOp, 3},
      {"pre-key decrypt: identity key pair", Op::identityKeyPairOp, 3},
      {"pre-key decrypt: save identity", Op::saveIdentityOp, 3},
      {"pre-key decrypt: store session", Op::storeSessionOp, 3},
      // The session was stored before the removal failed: the message is used up.
      {"pre-key decrypt: remove pre-key", Op::removePreKeyOp, 3, false},
  };
  // Every case builds a new Bob and Carol, so one case's sessions, keys and failures never reach
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Party bobHere(context, "BOB", 2222);
    FailingStore carol(context, IdentityKeyPair::generate(context), 3333);
    // Only used by step 3, where Dave sends to Carol using this bundle.
    const PreKeyBundle carolBundle = withPreKeys(context, carol, 3333);

    std::function<void()> run;
    if (c.step == 3) {
      Party dave(context, "DAVE", 4444);
      const Bytes first = firstMessage(context, dave, carolBundle, carolAddress);
      // first is copied into the lambda because run is called after this block ends.
      run = [&, first] {
        signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, first),
                            ProtocolAddress("DAVE", 1), carol, carol, carol, carol, carol, none);
      };
    } else {
      PreKeyBundle bundle = bobHere.bundle(7);
      // bundle is copied for the same reason: run outlives the block that declares it.
      run = [&, bundle] { processPreKeyBundle(context, bundle, bobHere.address, carol, carol, none); };
      if (c.step >= 1) {
        // From step 1 onwards, Carol's session with Bob is set up here, before any failure is
        // switched on.
        run();
        run = [&] { signalEncrypt(context, text("c"), bobHere.address, carol, carol, none); };
      }
      if (c.step >= 2) {
        // This encryption also runs while the store works, so Bob gets a pre-key message to set up
        // his side and to reply from.
        auto toBob = signalEncrypt(context, text("c"), bobHere.address, carol, carol, none);
        signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, toBob.serialize()),
                            carolAddress, bobHere.store, bobHere.store, bobHere.store, bobHere.store,
                            bobHere.store, bobHere.storeContext);
        Bytes reply = signalEncrypt(context, text("r"), carolAddress, bobHere.store, bobHere.store,
                                    bobHere.storeContext)
                          .serialize();
        run = [&, reply] {
          signalDecrypt(context, SignalMessage::deserialize(context, reply), bobHere.address, carol, carol,
                        none);
        };
      }
    }

    // The failure is switched on only now, so the set-up above cannot trip it.
    carol.failAt(c.failAt);
    try {
      run();
      ADD_FAILURE() << "no exception";
    } catch (const StoreFailure& failure) {
      EXPECT_EQ(failure.where, c.failAt);
    } catch (const std::exception& other) {
      ADD_FAILURE() << "another exception: " << other.what();
    }
    carol.failAt(Op::none);
    if (c.retries) {
      // Retrying succeeds only if the failed attempt left behind nothing that blocks it, such as a
      // half-stored session.
      EXPECT_NO_THROW(run());
    }
  }
}

/// Answers false to every identity save, as a keychain write that fails does.
class IdentityRefusingStore : public InMemorySignalProtocolStore {
 public:
  using InMemorySignalProtocolStore::InMemorySignalProtocolStore;
  // Reports every save as failed, whatever key or address is given.
  bool saveIdentity(const PublicKey&, const ProtocolAddress&, StoreContext&) override { return false; }
};

TEST_F(SessionTest, AnIdentityThatCannotBeSavedFailsTheSetUpAndStoresNoSession) {
  NullStoreContext none;
  IdentityRefusingStore carol(context, IdentityKeyPair::generate(context), 3333);
  ProtocolAddress carolAddress("CAROL", 1);

  // Set-up from a bundle.
  EXPECT_SIGNAL_ERROR(processPreKeyBundle(context, bob.bundle(7), bob.address, carol, carol, none),
                      Kind::callbackError);
  // No session or identity may be kept after a refused save.
  EXPECT_FALSE(carol.loadSession(bob.address, none));
  EXPECT_FALSE(carol.identity(bob.address, none));

  // Set-up from a received pre-key message.
  const Bytes first = firstMessage(context, alice, withPreKeys(context, carol, 3333), carolAddress);
  EXPECT_SIGNAL_ERROR(signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, first),
                                          alice.address, carol, carol, carol, carol, carol, none),
                      Kind::callbackError);
  // The same holds when the set-up comes from a received pre-key message.
  EXPECT_FALSE(carol.loadSession(alice.address, none));
  EXPECT_FALSE(carol.identity(alice.address, none));
}

// ---- parsing

TEST_F(SessionTest, MalformedMessagesAreRefusedWithTheirKind) {
  establish();
  Bytes whisper = alice.encrypt(bob, text("w")).serialize();
  // A throwaway Carol with bundle pre-key 21 produces a genuine pre-key message for Bob. Alice can
  // no longer produce one, because her session with Bob is already established.
  Bytes preKeyBody = [&] {
    Party carol(context, "CAROL", 3);
    processPreKeyBundle(context, bob.bundle(21), bob.address, carol.store, carol.store, carol.storeContext);
    return carol.encrypt(bob, text("p")).serialize();
  }();
  // Copies the message and overwrites only its first byte, the version byte noted earlier.
  auto withVersion = [](Bytes bytes, std::uint8_t version) {
    bytes[0] = version;
    return bytes;
  };

  struct Case {
    const char* what;
    Bytes bytes;
    Kind kind;
  };
  // Cases too short to hold a body fail as invalidMessage. A wrong version is reported by its own
  // kind before the body is parsed. A valid version with an unparseable body is a protobuf error.
  const Case signalCases[] = {
      {"empty", {}, Kind::invalidMessage},
      {"version byte only", {0x33}, Kind::invalidMessage},
      {"legacy version", withVersion(whisper, 0x22), Kind::legacyCiphertextVersion},
      {"Kyber-era version", withVersion(whisper, 0x44), Kind::unknownCiphertextVersion},
      {"protobuf garbage", Bytes{0x33, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       Kind::protobufError},
  };
  for (const auto& c : signalCases) {
    EXPECT_SIGNAL_ERROR(SignalMessage::deserialize(context, c.bytes), c.kind);
  }
  const Case preKeyCases[] = {
      {"empty", {}, Kind::invalidMessage},
      {"version byte only", {0x33}, Kind::invalidMessage},
      {"legacy version", withVersion(preKeyBody, 0x22), Kind::legacyCiphertextVersion},
      {"Kyber-era version", withVersion(preKeyBody, 0x44), Kind::unknownCiphertextVersion},
      {"a normal message", whisper, Kind::protobufError},
  };
  for (const auto& c : preKeyCases) {
    EXPECT_SIGNAL_ERROR(PreKeySignalMessage::deserialize(context, c.bytes), c.kind);
  }
}

TEST_F(SessionTest, LibraryLinesReachTheLoggerAtTraceWithoutSecrets) {
  establish();
  Bytes secret = text("attack at dawn");
  Bytes message = alice.encrypt(bob, secret).serialize();
  // Flipping the last bit breaks the MAC, which makes the library log a failure.
  message.back() ^= 1;
  // Lines from establish and the encryption are dropped, so only the failed decryption's lines are
  // checked.
  capture.clear();
  EXPECT_SIGNAL_ERROR(signalDecrypt(context, SignalMessage::deserialize(context, message), alice.address,
                                    bob.store, bob.store, bob.storeContext),
                      Kind::invalidMessage);
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(capture.contains("Bad MAC"));
  // Every line must be at trace level, be tagged "libsignal", and leave out the plaintext.
  for (const auto& record : records) {
    EXPECT_EQ(record.level, platform::LogLevel::trace);
    EXPECT_EQ(record.function, "libsignal");
    EXPECT_EQ(record.message.find("attack"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrana::signal
