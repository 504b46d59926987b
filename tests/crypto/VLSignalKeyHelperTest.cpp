/*
 * Tests VLSignalKeyHelper against a device store kept in an in-memory keychain whose operations
 * can be made to fail on demand. The first group covers setup. The first helper over a store
 * creates the identity, registration ID and signed pre-key, later helpers load them, and
 * unreadable or failing keychain values throw instead of being replaced. The second group covers
 * one-time pre-key IDs. These come from a keychain counter that is read, advanced and persisted
 * before the record is stored, so IDs stay unique across helpers, threads and failures. The pair
 * tests connect two devices through CypherManager bundle texts and check envelope types, the reply
 * path that alone sets up a receiving session, safety numbers and the trace lines each failure
 * writes.
 */
#include "crypto/VLSignalKeyHelper.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SignalTestDevice.h"
#include "crypto/CypherManager.h"
#include "crypto/VLPreKeyBundle.h"
#include "platform/crypto/Hash.h"

namespace veltrana {
namespace {

using platform::KeychainOperation;
using testing::kHelperFile;
using testing::kStoreFile;
using testing::SignalTestDevice;
using testing::SimulatedWorld;
using Lines = std::vector<std::string>;

// Runs the operation and returns the VLSignalProtocolStoreError it threw, or nullopt if it
// returned normally. Exceptions of any other type propagate into the test.
std::optional<VLSignalProtocolStoreError> storeErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const VLSignalProtocolStoreError& error) {
    return error;
  }
  return std::nullopt;
}

// Reads the persisted counter straight from the keychain, bypassing the helper. Tests compare it
// with lastGeneratedPreKeyId() to see that both moved or neither did.
std::optional<std::uint32_t> storedCounter(const SignalTestDevice& device) {
  const auto& repo = device.repository();
  return repo.keychainAccess().loadUInt32(repo.keyLastGeneratedPreKeyID, repo.genericKeychainWrapper());
}

// Construction ----------------------------------------------------------------

class VLSignalKeyHelperTest : public ::testing::Test {
 protected:
  // Declared before alice because members initialize in declaration order, and alice's environment
  // comes from this world.
  SimulatedWorld world;
  SignalTestDevice alice{world.addDevice("alice")};
};

TEST_F(VLSignalKeyHelperTest, FirstUseCreatesTheIdentityAndLaterUsesLoadIt) {
  auto& helper = alice.helper();
  auto& ctx = alice.callContext();
  // The helper's identity and registration ID must match what the store serves, so the helper
  // wrote them through the store, not only into its own fields.
  EXPECT_EQ(alice.store->identityKeyPair(ctx).serialize(), helper.identityKeyPair().serialize());
  EXPECT_EQ(alice.store->localRegistrationId(ctx), helper.registrationID());
  EXPECT_GE(helper.registrationID(), 1u);
  // The registration ID must fall in 1..16380 inclusive.
  EXPECT_LE(helper.registrationID(), 16380u);
  EXPECT_EQ(alice.store->loadSignedPreKey(helper.signedPreKey().id(), ctx).serialize(),
            helper.signedPreKey().serialize());
  // The signed pre-key's public key must carry a valid signature by the identity key.
  EXPECT_TRUE(helper.identityKeyPair().publicKey().verifySignature(helper.signedPreKey().publicKey().serialize(),
                                                                   helper.signedPreKey().signature()));
  EXPECT_EQ(helper.lastGeneratedPreKeyId(), 0u);
  EXPECT_EQ(helper.defaultDeviceID(), 1u);

  // Moves the stored counter to 1. A fresh helper over the same store must then read 1 back
  // instead of starting again at 0.
  helper.generatePreKey();
  auto again = VLSignalKeyHelper::make(alice.name(), alice.store, alice.env);
  EXPECT_EQ(again->identityKeyPair().serialize(), helper.identityKeyPair().serialize());
  EXPECT_EQ(again->registrationID(), helper.registrationID());
  EXPECT_EQ(again->signedPreKey().serialize(), helper.signedPreKey().serialize());
  EXPECT_EQ(again->lastGeneratedPreKeyId(), 1u);
}

// With the signed pre-keys wiped, make() creates a new one signed by the identity it loaded, and
// does not replace that identity.
TEST_F(VLSignalKeyHelperTest, MissingSignedPreKeyIsMadeAgainForTheKeptIdentity) {
  const Bytes identity = alice.helper().identityKeyPair().serialize();
  const auto& repo = alice.repository();
  ASSERT_TRUE(repo.signedPreKeysKeychainWrapper().removeAll());
  auto again = VLSignalKeyHelper::make(alice.name(), alice.store, alice.env);
  EXPECT_EQ(again->identityKeyPair().serialize(), identity);
  EXPECT_TRUE(again->identityKeyPair().publicKey().verifySignature(again->signedPreKey().publicKey().serialize(),
                                                                    again->signedPreKey().signature()));
}

TEST_F(VLSignalKeyHelperTest, StoredValuesThatCannotBeReadAreNeverOverwritten) {
  const Bytes identity = alice.helper().identityKeyPair().serialize();
  const auto& repo = alice.repository();
  // Account name under which the typed access keeps the identity. Writing raw bytes there skips
  // the typed encoding, so the value cannot be parsed.
  const std::string account = repo.keychainAccess().accountName(repo.keyIdentityKeyPair);
  // The item is there but its value does not read back.
  ASSERT_TRUE(repo.genericKeychainWrapper().save(toBytes("damaged"), account));
  EXPECT_EQ(storeErrorOf([&] { VLSignalKeyHelper::make(alice.name(), alice.store, alice.env); }),
            VLSignalProtocolStoreError::cannotLoadOrCreateSessionValues());
  // After the failure the damaged bytes are still stored, so make() did not write a fresh identity
  // over them.
  EXPECT_EQ(repo.genericKeychainWrapper().data(account), toBytes("damaged"));

  // A read that fails for a moment does not make a new identity either.
  ASSERT_TRUE(repo.keychainAccess().saveData(identity, repo.keyIdentityKeyPair, repo.genericKeychainWrapper()));
  // A single failed read (errSecIO) makes make() throw. The next make() then loads the original
  // identity, so a failing read is not mistaken for a missing value.
  alice.keychain->failNext(KeychainOperation::copyMatching, platform::errSecIO);
  EXPECT_THROW(VLSignalKeyHelper::make(alice.name(), alice.store, alice.env), VLSignalProtocolStoreError);
  EXPECT_EQ(VLSignalKeyHelper::make(alice.name(), alice.store, alice.env)->identityKeyPair().serialize(), identity);
}

// The first keychain add fails during setup. make() throws, the generic wrapper is left empty, and
// a later helper() completes setup from scratch.
TEST_F(VLSignalKeyHelperTest, FailedFirstSetUpThrowsAndIsDoneAgainNextTime) {
  alice.keychain->failNext(KeychainOperation::add, platform::errSecIO);
  EXPECT_EQ(storeErrorOf([&] { VLSignalKeyHelper::make(alice.name(), alice.store, alice.env); }),
            VLSignalProtocolStoreError::cannotLoadOrCreateSessionValues());
  EXPECT_TRUE(alice.repository().genericKeychainWrapper().storedKeys().empty());
  EXPECT_NO_THROW(alice.helper());
}

// One-time pre-keys -------------------------------------------------------------

TEST_F(VLSignalKeyHelperTest, PreKeyIdsRiseByOneFromTheStoredCounterAndSkipZero) {
  struct Row {
    std::optional<std::uint32_t> stored;
    std::uint32_t expected;
  };
  // A missing counter or 0 gives ID 1, 41 gives 42, and the largest uint32 wraps to 1 because zero
  // is never handed out. Each second call then gives the expected ID plus one.
  const Row rows[] = {{std::nullopt, 1}, {0, 1}, {41, 42}, {std::numeric_limits<std::uint32_t>::max(), 1}};
  for (const Row& row : rows) {
    // A fresh device per row, so every row starts from an empty keychain.
    SignalTestDevice device(world.addDevice());
    const auto& repo = device.repository();
    if (row.stored) {
      ASSERT_TRUE(repo.keychainAccess().saveUInt32(*row.stored, repo.keyLastGeneratedPreKeyID,
                                                   repo.genericKeychainWrapper()));
    }
    // The helper is created after the counter is seeded, so the first generatePreKey reads the
    // seeded value.
    const auto record = device.helper().generatePreKey();
    EXPECT_EQ(record.id(), row.expected);
    EXPECT_EQ(device.helper().lastGeneratedPreKeyId(), row.expected);
    EXPECT_EQ(storedCounter(device), row.expected);
    // The record must be stored under its own ID.
    EXPECT_EQ(device.store->loadPreKey(row.expected, device.callContext()).serialize(), record.serialize());
    EXPECT_EQ(device.helper().generatePreKey().id(), row.expected + 1);
  }
}

// Two helpers share one store and alternate calls: older gets 1, 3, 5 and newer gets 2, 4, 6. Each
// call therefore reads the stored counter instead of trusting a per-helper copy.
TEST_F(VLSignalKeyHelperTest, HelpersOverOneStoreNeverHandOutTheSameId) {
  // After a restart a new helper is made while the old one may still run.
  auto older = VLSignalKeyHelper::make(alice.name(), alice.store, alice.env);
  auto newer = VLSignalKeyHelper::make(alice.name(), alice.store, alice.env);
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.insert(older->generatePreKey().id());
    ids.insert(newer->generatePreKey().id());
  }
  EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  // older reports 6 even though newer handed out 6, so lastGeneratedPreKeyId follows the store,
  // not only its own calls.
  EXPECT_EQ(older->lastGeneratedPreKeyId(), 6u);
  EXPECT_EQ(storedCounter(alice), 6u);
}

TEST_F(VLSignalKeyHelperTest, ACounterThatCannotBeReadHandsOutNoId) {
  alice.helper().generatePreKey();
  // Makes the next two keychain reads fail. generatePreKey then throws
  // cannotLoadLastGeneratedPreKeyId and hands out no ID.
  alice.keychain->failNext(KeychainOperation::copyMatching, platform::errSecIO, 2);
  EXPECT_EQ(storeErrorOf([&] { alice.helper().generatePreKey(); }),
            VLSignalProtocolStoreError::cannotLoadLastGeneratedPreKeyId());
  EXPECT_EQ(storedCounter(alice), 1u);
  // Once reads work again, counting resumes from the stored 1 with nothing skipped.
  EXPECT_EQ(alice.helper().generatePreKey().id(), 2u);
}

TEST_F(VLSignalKeyHelperTest, CounterThatCannotBePersistedIsNotAdvanced) {
  alice.helper().generatePreKey();  // the counter item exists: a save is an add, then an update
  // The counter's update fails. generatePreKey and generatePreKeyBundle both throw
  // cannotSaveLastGeneratedPreKeyId.
  alice.keychain->failNext(KeychainOperation::update, platform::errSecIO);
  EXPECT_EQ(storeErrorOf([&] { alice.helper().generatePreKey(); }),
            VLSignalProtocolStoreError::cannotSaveLastGeneratedPreKeyId());
  alice.keychain->failNext(KeychainOperation::update, platform::errSecIO);
  EXPECT_EQ(storeErrorOf([&] { alice.helper().generatePreKeyBundle(); }),
            VLSignalProtocolStoreError::cannotSaveLastGeneratedPreKeyId());
  EXPECT_EQ(alice.helper().lastGeneratedPreKeyId(), 1u);
  EXPECT_EQ(storedCounter(alice), 1u);
  // Neither the cached nor the stored counter moved, and no record was written under ID 2. The
  // record is only stored once the counter is persisted, so ID 2 is still free.
  EXPECT_FALSE(alice.has(alice.repository().genericKeychainWrapper(), "2"));
  EXPECT_EQ(alice.helper().generatePreKey().id(), 2u);
}

TEST_F(VLSignalKeyHelperTest, IdOfARecordThatCouldNotBeStoredStaysUsed) {
  // Creates the helper first, so its setup is done before anything is written under ID 1.
  alice.helper();
  // Something already sits under id 1, so storing the record takes an update; make it fail.
  alice.put(alice.repository().genericKeychainWrapper(), "1", {0});
  alice.keychain->failNext(KeychainOperation::update, platform::errSecIO);
  EXPECT_EQ(storeErrorOf([&] { alice.helper().generatePreKey(); }),
            VLSignalProtocolStoreError::cannotSavePreKeyRecord(1));
  // Storing the record failed, but the counter already reached 1. ID 1 counts as used and the next
  // call gives 2, so no ID is handed out twice.
  EXPECT_EQ(storedCounter(alice), 1u);
  EXPECT_EQ(alice.helper().generatePreKey().id(), 2u);
}

// Four threads draw 25 IDs each from one helper. All 100 must differ, the highest must be 100 and
// the stored counter must be 100. Together these mean the IDs are exactly 1..100, with none
// skipped or reused.
TEST_F(VLSignalKeyHelperTest, ConcurrentPreKeysNeverShareAnId) {
  auto& helper = alice.helper();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(helper.generatePreKey().id());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
  EXPECT_EQ(storedCounter(alice), static_cast<std::uint32_t>(kThreads * kEach));
}

// Two devices ----------------------------------------------------------------------

class VLSignalKeyHelperPairTest : public ::testing::Test {
 protected:
  /// Bob sets up the session from alice's bundle text, as the responder of a
  /// key exchange does.
  void connect() {
    // Alice publishes one bundle text. Bob builds his session from it and becomes the side that
    // sends first.
    auto texts = aliceCypher->signalManager()->generatePreKeyBundles(1);
    ASSERT_TRUE(texts && texts->size() == 1);
    ASSERT_TRUE(bobCypher->establishSession(texts->front(), alice.userId));
  }
  /// Alice opens bob's first message as the reply to a key exchange she
  /// started: the one way a pre-key message sets up her session.
  std::optional<Bytes> aliceOpensReply(const Bytes& envelope) {
    // The check accepts every plaintext, so the first message from bob always sets up alice's
    // session here.
    return aliceHelper.decryptSettingUpSession(envelope, bob.name(), [](platform::ByteView) { return true; });
  }
  /// What alice stores of bob (session, identity) and of her one-time pre-keys.
  struct StoredOfBob {
    // Bob's session record as alice stores it under bob's name.
    std::optional<Bytes> session;
    // Bob's identity as alice keeps it under his name in the generic wrapper.
    std::optional<Bytes> identity;
    // IDs of alice's one-time pre-keys that are still stored.
    std::vector<std::string> preKeys;
    // The defaulted equality lets a test compare snapshots taken before and after a call.
    bool operator==(const StoredOfBob&) const = default;
  };
  StoredOfBob storedOfBob() const {
    const auto& repo = alice.repository();
    const auto& access = repo.keychainAccess();
    StoredOfBob stored{access.loadData(bob.name(), repo.sessionsKeychainWrapper()),
                       access.loadData(bob.name(), repo.genericKeychainWrapper()),
                       {}};
    // Scans only IDs 1..16. Any pre-key with a higher ID would not show up in the snapshot.
    for (std::uint32_t id = 1; id <= 16; ++id) {
      if (alice.has(repo.genericKeychainWrapper(), std::to_string(id)))
        stored.preKeys.push_back(std::to_string(id));
    }
    return stored;
  }
  std::string hashHalf(const std::string& displayable, int half) {
    // A SHA-256 hex string has 64 characters, so half 0 is characters 0..31 and half 1 is
    // characters 32..63.
    return platform::sha256Hex(toBytes(displayable)).substr(half * 32, 32);
  }

  // Declaration order matters: the world before the devices, the devices before the cypher
  // managers made from them, and the managers before the helper references bound into them.
  SimulatedWorld world;
  SignalTestDevice alice{world.addDevice("alice")};
  SignalTestDevice bob{world.addDevice("bob")};
  std::shared_ptr<CypherManager> aliceCypher = CypherManager::make(alice.env, alice.userId, Bytes(32, 1), alice.options);
  std::shared_ptr<CypherManager> bobCypher = CypherManager::make(bob.env, bob.userId, Bytes(32, 1), bob.options);
  VLSignalKeyHelper& aliceHelper = *aliceCypher->signalManager()->keyHelper();
  VLSignalKeyHelper& bobHelper = *bobCypher->signalManager()->keyHelper();
};

TEST_F(VLSignalKeyHelperPairTest, SessionFromABundleTextCarriesEnvelopesBothWays) {
  connect();
  // After connect only bob holds a session; alice has none until she opens his first message.
  EXPECT_TRUE(bobCypher->signalManager()->hasSession(alice.userId));
  EXPECT_FALSE(aliceCypher->signalManager()->hasSession(bob.userId));

  auto first = bobHelper.encrypt(toBytes("key exchange response"), alice.name());
  ASSERT_TRUE(first);
  // The envelope's first byte is the message type.
  EXPECT_EQ(first->front(), 3) << "the first message sets up the session at the receiver";
  EXPECT_EQ(aliceOpensReply(*first), toBytes("key exchange response"));
  EXPECT_TRUE(aliceCypher->signalManager()->hasSession(bob.userId));

  for (int round = 0; round < 3; ++round) {
    const Bytes fromAlice = toBytes("from alice " + std::to_string(round));
    auto envelope = aliceHelper.encrypt(fromAlice, bob.name());
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->front(), 2);
    EXPECT_EQ(bobHelper.decrypt(*envelope, alice.name()), fromAlice);

    const Bytes fromBob = toBytes("from bob " + std::to_string(round));
    envelope = bobHelper.encrypt(fromBob, alice.name());
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->front(), 2);
    EXPECT_EQ(aliceHelper.decrypt(*envelope, bob.name()), fromBob);
  }
  // Alice's helper traces only her decrypts: one pre-key message followed by three whisper
  // messages. Her encrypts add no lines.
  EXPECT_EQ(alice.lines(kHelperFile),
            (Lines{"decrypt(_:from:): Will decrypt preKey message from user: " + bob.name(),
                   "decrypt(_:from:): Will decrypt whisper message from user: " + bob.name(),
                   "decrypt(_:from:): Will decrypt whisper message from user: " + bob.name(),
                   "decrypt(_:from:): Will decrypt whisper message from user: " + bob.name()}));
  // The one-time pre-key is used up.
  EXPECT_FALSE(alice.has(alice.repository().genericKeychainWrapper(), "1"));
}

TEST_F(VLSignalKeyHelperPairTest, BothSidesAgreeOnTheSafetyNumberAndItsHashHalves) {
  connect();
  ASSERT_TRUE(aliceOpensReply(*bobHelper.encrypt(toBytes("hi"), alice.name())));

  auto atAlice = aliceHelper.generateFingerprint(bob.name());
  auto atBob = bobHelper.generateFingerprint(alice.name());
  ASSERT_TRUE(atAlice && atBob);
  // The displayable safety number is 60 characters long and is the same on both sides, as are the
  // two halves of its hash.
  EXPECT_EQ(atAlice->displayable.formatted.size(), 60u);
  EXPECT_EQ(atAlice->displayable.formatted, atBob->displayable.formatted);
  for (int half : {0, 1}) {
    EXPECT_EQ(hashHalf(atAlice->displayable.formatted, half), hashHalf(atBob->displayable.formatted, half));
  }
  EXPECT_NE(atAlice->scannable.encoding(), atBob->scannable.encoding()) << "each side is local in its own";

  // Each side accepts the other's scannable encoding. It rejects its own, an empty encoding and
  // bytes that are not a fingerprint.
  EXPECT_TRUE(aliceHelper.verifyFingerprint(atBob->scannable.encoding(), bob.name()));
  EXPECT_TRUE(bobHelper.verifyFingerprint(atAlice->scannable.encoding(), alice.name()));
  EXPECT_FALSE(aliceHelper.verifyFingerprint(atAlice->scannable.encoding(), bob.name()));
  EXPECT_FALSE(aliceHelper.verifyFingerprint(Bytes{}, bob.name()));
  EXPECT_FALSE(aliceHelper.verifyFingerprint(toBytes("not a fingerprint"), bob.name()));
  // Names are lower-cased for the safety number, not for the address.
  EXPECT_FALSE(aliceHelper.generateFingerprint(bob.userId.toLowerString()));
}

TEST_F(VLSignalKeyHelperPairTest, DeletedSessionIsLostWithThePeerIdentity) {
  connect();
  ASSERT_TRUE(aliceOpensReply(*bobHelper.encrypt(toBytes("hi"), alice.name())));
  // Deleting bob's session on alice's side must also drop the identity she kept for him, as the
  // fingerprint checks below show.
  aliceHelper.deleteSession(bob.name());

  EXPECT_FALSE(aliceCypher->signalManager()->hasSession(bob.userId));
  EXPECT_FALSE(aliceHelper.generateFingerprint(bob.name()));
  EXPECT_FALSE(aliceHelper.verifyFingerprint(bobHelper.generateFingerprint(alice.name())->scannable.encoding(),
                                             bob.name()));
  // Clears the log so only the failed encrypt's trace line is compared.
  alice.log.clear();
  EXPECT_FALSE(aliceHelper.encrypt(toBytes("x"), bob.name()));
  EXPECT_EQ(alice.lines(kHelperFile), Lines{"encrypt(_:for:): Cannot encrypt message"});
  // Bob's next message no longer decrypts; a new key exchange brings the session back.
  EXPECT_FALSE(aliceHelper.decrypt(*bobHelper.encrypt(toBytes("x"), alice.name()), bob.name()));
  // A new bundle from alice gives bob a new session. His next first message opens as a reply on
  // alice's side again.
  connect();
  EXPECT_EQ(aliceOpensReply(*bobHelper.encrypt(toBytes("again"), alice.name())), toBytes("again"));
}

// A safety number is kept once computed, and must never outlive either
// identity it came from, whatever path replaced that identity in the store
// (here another helper over bob's store, which this helper never hears of).
TEST_F(VLSignalKeyHelperPairTest, AKeptSafetyNumberHoldsOnlyWhileBothIdentitiesAreTheOnesItCameFrom) {
  connect();
  const auto first = bobHelper.generateFingerprint(alice.name());
  ASSERT_TRUE(first);
  // A second request gives the same kept safety number.
  EXPECT_EQ(bobHelper.generateFingerprint(alice.name())->displayable.formatted, first->displayable.formatted);

  // Alice starts over with a new identity, and bob's store takes it through
  // another helper.
  alice.store->destroySession();
  aliceCypher = CypherManager::make(alice.env, alice.userId, Bytes(32, 1), alice.options);
  auto texts = aliceCypher->signalManager()->generatePreKeyBundles(1);
  ASSERT_TRUE(texts);
  auto& otherHelper = bob.helper();
  otherHelper.deleteSession(alice.name());
  // Parses the bundle text and builds a protocol bundle in bob's context, so the session is
  // created without going through CypherManager.
  const auto record = VLPreKeyBundle::fromBundleText(texts->front());
  ASSERT_TRUE(record);
  const auto bundle = record->toPreKeyBundle(bob.context());
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(otherHelper.createSession(*bundle, alice.name()));

  const auto now = bobHelper.generateFingerprint(alice.name());
  ASSERT_TRUE(now);
  // bobHelper must notice the identity that otherHelper replaced and return the new number, the
  // same one otherHelper computes. The old scannable encoding no longer verifies.
  EXPECT_NE(now->displayable.formatted, first->displayable.formatted);
  EXPECT_EQ(now->displayable.formatted, otherHelper.generateFingerprint(alice.name())->displayable.formatted);
  EXPECT_FALSE(bobHelper.verifyFingerprint(first->scannable.encoding(), alice.name()));

  // Gone with the identity, through either helper.
  otherHelper.deleteSession(alice.name());
  // Once otherHelper deletes the session, bobHelper returns no safety number at all.
  EXPECT_FALSE(bobHelper.generateFingerprint(alice.name()));
}

TEST_F(VLSignalKeyHelperPairTest, ChangedPeerIdentityIsRefusedUntilTheOldOneIsDeleted) {
  connect();
  // Alice starts over with a new identity; bob still holds the old one.
  alice.store->destroySession();
  aliceCypher = CypherManager::make(alice.env, alice.userId, Bytes(32, 1), alice.options);
  auto texts = aliceCypher->signalManager()->generatePreKeyBundles(1);
  ASSERT_TRUE(texts);
  // Bob still holds alice's old identity, so a bundle carrying her new identity is refused.
  EXPECT_FALSE(bobCypher->establishSession(texts->front(), alice.userId));
  bobHelper.deleteSession(alice.name());
  // After bob deletes the session, and the identity with it, the same bundle is accepted.
  EXPECT_TRUE(bobCypher->establishSession(texts->front(), alice.userId));
}

TEST_F(VLSignalKeyHelperPairTest, EnvelopesThatCannotBeReadGiveNothingAfterTheirTraceLine) {
  connect();
  const Bytes good = *bobHelper.encrypt(toBytes("hello"), alice.name());
  Bytes tampered = good;
  // Flips a bit in the last byte of a genuine pre-key message.
  tampered.back() ^= 0x01;
  struct Row {
    const char* what;
    Bytes envelope;
    Lines lines;
  };
  const std::string name = bob.name();
  // An empty envelope writes no line. A lone type byte gets past the type check and fails to
  // parse. Types 0, 1, 4 and 255 are all unknown types.
  const Row rows[] = {
      {"empty", {}, {}},
      {"type 2 alone", {2},
       {"decrypt(_:from:): Will decrypt whisper message from user: " + name,
        "decryptCipherTextMessage(with:from:): Cannot parse data as SignalMessage from user: " + name}},
      {"type 3 alone", {3},
       {"decrypt(_:from:): Will decrypt preKey message from user: " + name,
        "decryptPreKeyMessage(with:from:): Cannot parse data as PreKeySignalMessage from user: " + name}},
      {"type 0", {0, 1, 2}, {"decrypt(_:from:): Unknown Signal message type"}},
      {"type 1", {1, 1, 2}, {"decrypt(_:from:): Unknown Signal message type"}},
      {"type 4", {4}, {"decrypt(_:from:): Unknown Signal message type"}},
      {"type 255", {255, 3}, {"decrypt(_:from:): Unknown Signal message type"}},
      {"tampered pre-key message", tampered,
       {"decrypt(_:from:): Will decrypt preKey message from user: " + name,
        "decryptPreKeyMessage(with:from:): Cannot decrypt PreKeySignalMessage from user: " + name}},
  };
  for (const Row& row : rows) {
    alice.log.clear();
    // Uses plain decrypt, which never sets up a session, so none of these rows may change alice's
    // store.
    EXPECT_FALSE(aliceHelper.decrypt(row.envelope, name)) << row.what;
    EXPECT_EQ(alice.lines(kHelperFile), row.lines) << row.what;
  }
  // None of it disturbed alice's store: the genuine message still sets up the session.
  EXPECT_EQ(aliceOpensReply(good), toBytes("hello"));

  // A whisper message whose authentication fails.
  Bytes reply = *aliceHelper.encrypt(toBytes("reply"), name);
  // This is a whisper message (type 2), because bob is the one who started the session. The
  // flipped last byte makes its authentication fail when bob decrypts it.
  reply.back() ^= 0x01;
  bob.log.clear();
  EXPECT_FALSE(bobHelper.decrypt(reply, alice.name()));
  EXPECT_EQ(bob.lines(kHelperFile),
            (Lines{"decrypt(_:from:): Will decrypt whisper message from user: " + alice.name(),
                   "decryptCipherTextMessage(with:from:): Cannot decrypt SignalMessage from user: " + alice.name()}));
}

// Nothing alice merely receives sets up a session or keeps an identity: a
// pre-key message opens through decrypt() only when it belongs to the session
// alice holds with its sender, and otherwise leaves her store as it was.
TEST_F(VLSignalKeyHelperPairTest, DecryptNeverSetsUpASessionOrKeepsAnIdentity) {
  SignalTestDevice mallory{world.addDevice("mallory")};
  auto malloryCypher = CypherManager::make(mallory.env, mallory.userId, Bytes(32, 1), mallory.options);
  /// Mallory's own first message to alice, from a bundle of alice's.
  const auto fromMallory = [&] {
    auto texts = aliceCypher->signalManager()->generatePreKeyBundles(1);
    EXPECT_TRUE(malloryCypher->establishSession(texts->front(), alice.userId));
    return *malloryCypher->signalManager()->keyHelper()->encrypt(toBytes("as bob"), alice.name());
  };
  struct Case {
    const char* name;
    bool aliceHoldsSession;  // set up before, by the reply to a key exchange of hers
    std::function<Bytes()> envelope;
  };
  const Case cases[] = {
      {"bob's first message, no session with bob", false,
       [&] {
         connect();
         return *bobHelper.encrypt(toBytes("hi"), alice.name());
       }},
      {"mallory's first message in bob's name, no session with bob", false, fromMallory},
      {"bob's first message of a new session, while alice holds one", true,
       [&] {
         connect();
         return *bobHelper.encrypt(toBytes("again"), alice.name());
       }},
      {"mallory's first message in bob's name, while alice holds bob's session", true, fromMallory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no session on either side. The case's own setup or lambda then calls
    // connect again if it needs a session.
    aliceHelper.deleteSession(bob.name());
    bobHelper.deleteSession(alice.name());
    if (c.aliceHoldsSession) {
      connect();
      ASSERT_TRUE(aliceOpensReply(*bobHelper.encrypt(toBytes("reply"), alice.name())));
    }
    // The envelope is built after the optional setup. In the third case bob therefore starts a
    // second session while alice still holds the first one.
    const Bytes envelope = c.envelope();
    ASSERT_EQ(envelope.front(), 3);
    const StoredOfBob before = storedOfBob();
    alice.log.clear();
    EXPECT_FALSE(aliceHelper.decrypt(envelope, bob.name()));
    // A refused pre-key message must leave bob's session, his identity and alice's one-time
    // pre-keys exactly as they were.
    EXPECT_EQ(storedOfBob(), before);
    EXPECT_EQ(aliceCypher->signalManager()->hasSession(bob.userId), c.aliceHoldsSession);
    EXPECT_EQ(alice.lines(kHelperFile),
              (Lines{"decrypt(_:from:): Will decrypt preKey message from user: " + bob.name(),
                     "decryptPreKeyMessage(with:from:): Cannot decrypt PreKeySignalMessage from user: " +
                         bob.name()}));
  }
}

// The reply to a key exchange: alice's check sees the plaintext before
// anything is kept; an identity other than the one she holds for bob is still
// refused; a later pre-key message of the same session opens as usual.
TEST_F(VLSignalKeyHelperPairTest, DecryptSettingUpSessionKeepsNothingUnlessItsCheckAgrees) {
  connect();
  const Bytes first = *bobHelper.encrypt(toBytes("reply"), alice.name());
  const StoredOfBob empty = storedOfBob();
  std::vector<Bytes> seen;
  // The check receives the decrypted plaintext before anything is stored. When it returns false,
  // decryptSettingUpSession returns nullopt and stores nothing.
  EXPECT_FALSE(aliceHelper.decryptSettingUpSession(first, bob.name(), [&](platform::ByteView plaintext) {
    seen.emplace_back(plaintext.begin(), plaintext.end());
    return false;
  }));
  EXPECT_EQ(seen, std::vector<Bytes>{toBytes("reply")});
  EXPECT_EQ(storedOfBob(), empty);
  // An empty std::function means no check at all, and no session is set up either.
  EXPECT_FALSE(aliceHelper.decryptSettingUpSession(first, bob.name(), {}));  // no check, no session
  EXPECT_EQ(storedOfBob(), empty);

  EXPECT_EQ(aliceOpensReply(first), toBytes("reply"));
  EXPECT_TRUE(aliceCypher->signalManager()->hasSession(bob.userId));
  EXPECT_TRUE(aliceHelper.generateFingerprint(bob.name()));
  // Consuming the single pre-key from connect empties the list.
  EXPECT_EQ(storedOfBob().preKeys, std::vector<std::string>{});  // the one-time pre-key is used up
  // Bob has not heard from alice yet: his next message is a pre-key message
  // of the session alice now holds.
  const Bytes second = *bobHelper.encrypt(toBytes("more"), alice.name());
  // Bob has not yet received from alice, so his second message is still a pre-key message. Plain
  // decrypt opens it because it belongs to the session alice now holds.
  ASSERT_EQ(second.front(), 3);
  EXPECT_EQ(aliceHelper.decrypt(second, bob.name()), toBytes("more"));

  // A device with another identity answers in bob's name: refused, even as a reply.
  SignalTestDevice mallory{world.addDevice("mallory")};
  auto malloryCypher = CypherManager::make(mallory.env, mallory.userId, Bytes(32, 1), mallory.options);
  ASSERT_TRUE(malloryCypher->establishSession(aliceCypher->signalManager()->generatePreKeyBundles(1)->front(),
                                              alice.userId));
  const StoredOfBob held = storedOfBob();
  // Mallory's first message passes the always-true check, but its identity differs from the one
  // kept for bob. It is refused and the store stays as it was.
  EXPECT_FALSE(
      aliceOpensReply(*malloryCypher->signalManager()->keyHelper()->encrypt(toBytes("x"), alice.name())));
  EXPECT_EQ(storedOfBob(), held);
  EXPECT_EQ(aliceHelper.decrypt(*bobHelper.encrypt(toBytes("still bob"), alice.name()), bob.name()),
            toBytes("still bob"));

  // Alice's next key exchange: bob's reply sets up the new session over the
  // one she holds, with bob's identity unchanged.
  const auto fingerprint = aliceHelper.generateFingerprint(bob.name());
  connect();
  EXPECT_EQ(aliceOpensReply(*bobHelper.encrypt(toBytes("new session"), alice.name())),
            toBytes("new session"));
  // The new session keeps bob's identity, so the scannable encoding of the safety number does not
  // change.
  EXPECT_EQ(aliceHelper.generateFingerprint(bob.name())->scannable.encoding(),
            fingerprint->scannable.encoding());
  const Bytes fromAlice = *aliceHelper.encrypt(toBytes("to bob"), bob.name());
  // Alice has now received in this session, so her own message is a normal type 2 message.
  EXPECT_EQ(fromAlice.front(), 2);
  EXPECT_EQ(bobHelper.decrypt(fromAlice, alice.name()), toBytes("to bob"));
}

TEST_F(VLSignalKeyHelperPairTest, NameThatIsNoAddressFailsEveryPeerOperation) {
  // An empty string is passed as the peer name.
  const std::string invalid;  // an empty name makes no protocol address
  auto bundle = [&] {
    // Holds the store's lock for the duration of the direct generatePreKeyBundle call. The lock is
    // released when the lambda returns.
    std::lock_guard lock(alice.store->lock());
    return aliceHelper.generatePreKeyBundle();
  }();
  alice.log.clear();
  aliceHelper.deleteSession(invalid);
  EXPECT_FALSE(aliceHelper.encrypt(toBytes("x"), invalid));
  // The address check comes before the type check: an otherwise well-formed type 2 envelope writes
  // only the address line.
  EXPECT_FALSE(aliceHelper.decrypt(Bytes{2, 1}, invalid));
  EXPECT_FALSE(bobHelper.createSession(bundle, invalid));
  EXPECT_FALSE(aliceHelper.generateFingerprint(invalid));
  EXPECT_FALSE(aliceHelper.verifyFingerprint(Bytes{1}, invalid));
  // Only deleteSession, encrypt and decrypt write to alice's helper trace. createSession runs on
  // bob's helper, and the fingerprint calls log nothing here.
  EXPECT_EQ(alice.lines(kHelperFile),
            (Lines{"deleteSession(for:): Cannot create address to delete session for user: ",
                   "encrypt(_:for:): Cannot create remote address for remote name: ",
                   "decrypt(_:from:): Cannot get ProtocolAddress for user: "}));
}

TEST_F(VLSignalKeyHelperPairTest, EncryptWithoutSessionGivesNothing) {
  // Without a session, encrypt returns nullopt and writes one trace line, and both fingerprint
  // calls fail.
  EXPECT_FALSE(aliceHelper.encrypt(toBytes("x"), bob.name()));
  EXPECT_EQ(alice.lines(kHelperFile), Lines{"encrypt(_:for:): Cannot encrypt message"});
  EXPECT_FALSE(aliceHelper.generateFingerprint(bob.name()));
  EXPECT_FALSE(aliceHelper.verifyFingerprint(Bytes{}, bob.name()));
}

}  // namespace
}  // namespace veltrana
