/*
 * Checks VLSignalProtocolStore against a simulated device whose keychain the tests also read and
 * write directly. Each test calls store methods through the shared fixture and sometimes plants
 * raw entries behind the store's back or makes the next keychain operation fail. It then compares
 * return values, thrown errors, the keychain's contents and the trace lines the store wrote to its
 * log file. storeErrorOf turns a thrown VLSignalProtocolStoreError into a value so that table rows
 * can compare errors. A subclass creates two real sessions before each session test, and two
 * stand-alone tests check the repository's fixed keys and its service-name rule.
 */
#include "crypto/VLSignalProtocolStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SignalTestDevice.h"
#include "crypto/VLSignalKeyHelper.h"
#include "signal/SignalError.h"

namespace veltrana {
namespace {

using platform::KeychainOperation;
using testing::kStoreFile;
using testing::SignalTestDevice;
using testing::SimulatedWorld;
using Lines = std::vector<std::string>;

// Bytes that no record parser accepts: planting them makes loads throw signal::SignalError, while
// saveIdentity only treats them as a mismatch.
const Bytes kGarbage = toBytes("not a serialised record");

// Members are initialised in declaration order, so world must come before device, and device
// before the references taken from it.
class VLSignalProtocolStoreTest : public ::testing::Test {
 public:  // the table rows reach in
  SimulatedWorld world;
  // Each fixture instance gets its own simulated world, so no keychain entry or log line survives
  // into the next test.
  SignalTestDevice device{world.addDevice("alice")};
  VLSignalProtocolStore& store = *device.store;
  // One call context is reused for every store call in a test.
  signal::StoreContext& ctx = device.callContext();
  const VLSignalKeychainRepository& repo = device.repository();

  // Only the device id varies. The tests show that the store keys identities and sessions by name
  // alone, so any device id reaches the same entries.
  signal::ProtocolAddress peer(std::uint32_t deviceId = 1) const {
    return signal::ProtocolAddress(peerName, deviceId);
  }
  // Each call yields a new key, so two calls give a matching key and a mismatching one.
  signal::PublicKey newKey() const { return signal::PrivateKey::generate(device.context()).publicKey(); }
  // The public half matches the private key it is stored with.
  signal::PreKeyRecord preKey(std::uint32_t id) const {
    auto key = signal::PrivateKey::generate(device.context());
    return signal::PreKeyRecord(id, key.publicKey(), key);
  }
  // Signed by a throwaway identity, not the device's own, and with a fixed timestamp; the store
  // only serialises it, so the signer does not matter here.
  signal::SignedPreKeyRecord signedPreKey(std::uint32_t id) const {
    auto identity = signal::IdentityKeyPair::generate(device.context());
    auto key = signal::PrivateKey::generate(device.context());
    auto signature = identity.privateKey().generateSignature(device.context(), key.publicKey().serialize());
    return signal::SignedPreKeyRecord(id, 1700000000000, key.publicKey(), key, signature);
  }
  // Each test compares the whole list, so an extra or missing trace line fails it.
  Lines storeLines() const { return device.lines(kStoreFile); }

  // A new random UUID string per test, used as the peer's keychain key in the generic and sessions
  // services.
  const std::string peerName = Uuid::random().toString();
};

// Returns the error when operation throws VLSignalProtocolStoreError and nullopt when it returns
// normally. Any other exception, such as signal::SignalError, escapes and fails the test.
template <class F>
std::optional<VLSignalProtocolStoreError> storeErrorOf(F&& operation) {
  try {
    operation();
  } catch (const VLSignalProtocolStoreError& error) {
    return error;
  }
  return std::nullopt;
}

// Identity store ------------------------------------------------------------

TEST_F(VLSignalProtocolStoreTest, MissingLocalIdentityThrowsAfterItsTraceLine) {
  // With nothing stored, both getters throw their own error instead of returning a default.
  EXPECT_EQ(storeErrorOf([&] { store.identityKeyPair(ctx); }), VLSignalProtocolStoreError::missingIdentityKeyPair());
  EXPECT_EQ(storeErrorOf([&] { store.localRegistrationId(ctx); }),
            VLSignalProtocolStoreError::missingLocalRegistrationId());
  // Each failure writes exactly one line before throwing, in call order.
  EXPECT_EQ(storeLines(), (Lines{"identityKeyPair(context:): Cannot load data for IdentityKeyPair",
                                 "localRegistrationId(context:): Cannot load local registration id"}));
}

TEST_F(VLSignalProtocolStoreTest, LocalIdentityIsReadFromTheKeychainEveryTime) {
  auto identity = signal::IdentityKeyPair::generate(device.context());
  device.put(repo.genericKeychainWrapper(), repo.keyIdentityKeyPair, identity.serialize());
  // Written straight through keychainAccess, not through the store, so the read below must come
  // from the keychain.
  ASSERT_TRUE(repo.keychainAccess().saveUInt32(4242, repo.keyRegistrationID, repo.genericKeychainWrapper()));

  EXPECT_EQ(store.identityKeyPair(ctx).serialize(), identity.serialize());
  EXPECT_EQ(store.localRegistrationId(ctx), 4242u);

  // A second store over the same services sees what the first one wrote, and
  // a change made behind the store's back is seen at once: nothing is cached.
  VLSignalProtocolStore other(device.store->signalKeychainRepository(), VLSignalProtocolStore::sharedSignalContext(device.env),
                              device.env.logger());
  // A second store over the same repository must see this direct write at once, and so must the
  // first one.
  ASSERT_TRUE(repo.keychainAccess().saveUInt32(7, repo.keyRegistrationID, repo.genericKeychainWrapper()));
  EXPECT_EQ(other.localRegistrationId(ctx), 7u);
  EXPECT_EQ(store.localRegistrationId(ctx), 7u);
}

// The parse failure is logged first and then the Signal layer's own error passes through
// unwrapped.
TEST_F(VLSignalProtocolStoreTest, UnparsableLocalIdentityPassesOnTheSignalError) {
  device.put(repo.genericKeychainWrapper(), repo.keyIdentityKeyPair, kGarbage);
  EXPECT_THROW(store.identityKeyPair(ctx), signal::SignalError);
  EXPECT_EQ(storeLines(), Lines{"identityKeyPair(context:): Cannot parse stored data to IdentityKeyPair"});
}

// Each isTrustedIdentity call looks up the identity (the "missing" line) and then trusts (the
// "trusting" line). The final identity() adds one more "missing" line: five lines in all, and the
// trust was never written down.
TEST_F(VLSignalProtocolStoreTest, PeerIdentityIsTrustedOnFirstUseWithoutBeingStored) {
  const auto key = newKey();
  for (auto direction : {signal::Direction::sending, signal::Direction::receiving}) {
    EXPECT_TRUE(store.isTrustedIdentity(key, peer(), direction, ctx));
  }
  EXPECT_FALSE(store.identity(peer(), ctx));
  const std::string trusting = "isTrustedIdentity(_:for:direction:context:): Trusting in the identity of " +
                               peerName + " because no previous data exist";
  const std::string missing = "identity(for:context:): Cannot load IdentityKey data for: " + peerName;
  EXPECT_EQ(storeLines(), (Lines{missing, trusting, missing, trusting, missing}));
}

// The matching key logs nothing. The other key logs one mismatch per direction, so two lines.
TEST_F(VLSignalProtocolStoreTest, StoredPeerIdentityDecidesTrustInBothDirections) {
  const auto key = newKey();
  const auto other = newKey();
  ASSERT_TRUE(store.saveIdentity(key, peer(), ctx));
  for (auto direction : {signal::Direction::sending, signal::Direction::receiving}) {
    EXPECT_TRUE(store.isTrustedIdentity(key, peer(), direction, ctx));
    EXPECT_FALSE(store.isTrustedIdentity(other, peer(), direction, ctx));
  }
  // The count-and-value vector constructor gives two copies of the same line.
  EXPECT_EQ(storeLines(), (Lines{2, "isTrustedIdentity(_:for:direction:context:): Identity of " + peerName +
                                        " do not match with the saved one"}));
  // Another device id of the same name is the same peer.
  EXPECT_EQ(store.identity(peer(7), ctx), key);
}

// A peer's identity, once stored, changes only through deleteSessionAndData:
// a save of another key (under any device id) answers false and writes nothing.
TEST_F(VLSignalProtocolStoreTest, AStoredPeerIdentityIsNeverWrittenOver) {
  // Each case plants a stored value, then saves first under device id 3 and checks both the answer
  // and the keychain.
  const auto first = newKey();
  const std::string mismatch =
      "saveIdentity(_:for:context:): Identity of " + peerName + " do not match with the saved one";
  const std::string cannotSave =
      "saveIdentity(_:for:context:): Cannot save identity key for user: " + peerName;
  // Per case: a label, the raw bytes planted before the save (none for the first case), whether
  // the save should return true, and the lines it should write.
  struct Case {
    const char* name;
    std::optional<Bytes> stored;  // what is stored before the save
    bool saved;
    Lines lines;
  };
  // Unparsable bytes count as a mismatch here and do not throw, unlike identity() and
  // isTrustedIdentity.
  const Case cases[] = {
      {"nothing stored", std::nullopt, true, {}},
      {"the same key stored", first.serialize(), true, {}},
      {"another key stored", newKey().serialize(), false, {mismatch, cannotSave}},
      {"an unparsable key stored", kGarbage, false, {mismatch, cannotSave}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the peer between cases. It writes its own "cannot delete" lines when nothing is
    // stored, so the log is cleared afterwards.
    store.deleteSessionAndData(peer());
    // Planted under the bare name in the generic service, where saveIdentity looks for it.
    if (c.stored) device.put(repo.genericKeychainWrapper(), peerName, *c.stored);
    device.log.clear();
    // Saving under device id 3 meets the entry stored under the name alone.
    EXPECT_EQ(store.saveIdentity(first, peer(3), ctx), c.saved);
    EXPECT_EQ(storeLines(), c.lines);
    // The ternary evaluates only the chosen branch, so *c.stored is never read in the "nothing
    // stored" case, where saved is true.
    EXPECT_EQ(repo.keychainAccess().loadData(peerName, repo.genericKeychainWrapper()),
              c.saved ? first.serialize() : *c.stored);
  }
  // Once deleted, the next identity is kept.
  store.deleteSessionAndData(peer());
  const auto next = newKey();
  EXPECT_TRUE(store.saveIdentity(next, peer(), ctx));
  EXPECT_EQ(store.identity(peer(), ctx), next);
}

TEST_F(VLSignalProtocolStoreTest, FailedIdentitySaveAnswersFalseAndStoresNothing) {
  // Only the next add fails with errSecIO. saveIdentity reports this with false and one line, and
  // does not throw.
  device.keychain->failNext(KeychainOperation::add, platform::errSecIO);
  EXPECT_FALSE(store.saveIdentity(newKey(), peer(), ctx));
  EXPECT_FALSE(device.has(repo.genericKeychainWrapper(), peerName));
  EXPECT_EQ(storeLines(), Lines{"saveIdentity(_:for:context:): Cannot save identity key for user: " + peerName});
}

// Both calls go through the same stored-identity parse, so the same line appears twice before each
// throw.
TEST_F(VLSignalProtocolStoreTest, UnparsablePeerIdentityThrowsFromLookUpAndTrust) {
  device.put(repo.genericKeychainWrapper(), peerName, kGarbage);
  EXPECT_THROW(store.identity(peer(), ctx), signal::SignalError);
  EXPECT_THROW(store.isTrustedIdentity(newKey(), peer(), signal::Direction::sending, ctx), signal::SignalError);
  EXPECT_EQ(storeLines(), (Lines{2, "identity(for:context:): Cannot parse stored data to IdentityKey for: " +
                                        peerName}));
}

// Pre-key stores --------------------------------------------------------------

TEST_F(VLSignalProtocolStoreTest, RecordsRoundTripUnderTheirIdInTheirOwnService) {
  // All three records use id 5, written as the decimal key "5".
  store.storePreKey(preKey(5), 5, ctx);
  store.storeSignedPreKey(signedPreKey(5), 5, ctx);
  store.storeKyberPreKey(signal::KyberPreKeyRecord(5, 1, toBytes("kyber key pair"), toBytes("sig")), 5, ctx);

  EXPECT_EQ(store.loadPreKey(5, ctx).id(), 5u);
  EXPECT_EQ(store.loadSignedPreKey(5, ctx).id(), 5u);
  EXPECT_EQ(store.loadKyberPreKey(5, ctx).keyPair(), toBytes("kyber key pair"));
  // The same decimal key lives in three distinct services.
  EXPECT_TRUE(device.has(repo.genericKeychainWrapper(), "5"));
  EXPECT_TRUE(device.has(repo.signedPreKeysKeychainWrapper(), "5"));
  EXPECT_TRUE(device.has(repo.kyberPreKeysKeychainWrapper(), "5"));

  // removePreKey deletes only from the generic service and markKyberPreKeyUsed only from the Kyber
  // service. The signed pre-key stays, and successful calls log nothing.
  store.removePreKey(5, ctx);
  store.markKyberPreKeyUsed(5, ctx);
  EXPECT_FALSE(device.has(repo.genericKeychainWrapper(), "5"));
  EXPECT_FALSE(device.has(repo.kyberPreKeysKeychainWrapper(), "5"));
  EXPECT_TRUE(device.has(repo.signedPreKeysKeychainWrapper(), "5"));
  EXPECT_EQ(storeLines(), Lines{});
}

// One missing-record case: the call to make, the error it should throw and the single line it
// should log.
struct MissingRecordRow {
  const char* what;
  std::function<void(VLSignalProtocolStore&, signal::StoreContext&)> operation;
  VLSignalProtocolStoreError error;
  std::string line;
};

TEST_F(VLSignalProtocolStoreTest, MissingRecordsThrowTheirErrorAfterTheirTraceLine) {
  // Above 2^31 but within uint32, so the expected lines show that the id is printed unsigned in
  // full.
  const std::uint32_t id = 4000000000u;
  // The Kyber load reuses cannotLoadPreKeyRecord, and its line carries no id.
  const MissingRecordRow rows[] = {
      {"pre-key load", [&](auto& s, auto& c) { s.loadPreKey(id, c); },
       VLSignalProtocolStoreError::cannotLoadPreKeyRecord(id),
       "loadPreKey(id:context:): Cannot load data for PreKeyRecord with id: 4000000000"},
      {"pre-key removal", [&](auto& s, auto& c) { s.removePreKey(id, c); },
       VLSignalProtocolStoreError::cannotDeletePreKeyRecord(id),
       "removePreKey(id:context:): Cannot delete data for preKey with id: 4000000000"},
      {"signed pre-key load", [&](auto& s, auto& c) { s.loadSignedPreKey(id, c); },
       VLSignalProtocolStoreError::cannotLoadSignedPreKeyRecord(id),
       "loadSignedPreKey(id:context:): Cannot load data for SignedPreKeyRecord with id: 4000000000"},
      {"Kyber pre-key load", [&](auto& s, auto& c) { s.loadKyberPreKey(id, c); },
       VLSignalProtocolStoreError::cannotLoadPreKeyRecord(id),
       "loadKyberPreKey(id:context:): Cannot load data for KyberPreKeyRecord"},
      {"Kyber pre-key removal", [&](auto& s, auto& c) { s.markKyberPreKeyUsed(id, c); },
       VLSignalProtocolStoreError::cannotDeleteKyberPreKeyRecord(id),
       "markKyberPreKeyUsed(id:context:): Cannot delete KyberPreKeyRecord with id: 4000000000"},
  };
  for (const auto& row : rows) {
    // Cleared per row so that each row sees only its own line.
    device.log.clear();
    EXPECT_EQ(storeErrorOf([&] { row.operation(store, ctx); }), row.error) << row.what;
    EXPECT_EQ(storeLines(), Lines{row.line}) << row.what;
  }
}

TEST_F(VLSignalProtocolStoreTest, UnparsableRecordsPassOnTheSignalErrorAfterTheirTraceLine) {
  // The same garbage under "9" in three services, so each load fails on its own entry.
  device.put(repo.genericKeychainWrapper(), "9", kGarbage);
  device.put(repo.signedPreKeysKeychainWrapper(), "9", kGarbage);
  device.put(repo.kyberPreKeysKeychainWrapper(), "9", kGarbage);
  EXPECT_THROW(store.loadPreKey(9, ctx), signal::SignalError);
  EXPECT_THROW(store.loadSignedPreKey(9, ctx), signal::SignalError);
  EXPECT_THROW(store.loadKyberPreKey(9, ctx), signal::SignalError);
  // The three messages differ in wording ("parse data" against "parse stored data"), so each is
  // spelled out.
  EXPECT_EQ(storeLines(),
            (Lines{"loadPreKey(id:context:): Cannot parse data to PreKeyRecord with id: 9",
                   "loadSignedPreKey(id:context:): Cannot parse stored data to SignedPreKeyRecord with id: 9",
                   "loadKyberPreKey(id:context:): Cannot parse stored data to KyberPreKeyRecord"}));
}

// One failed-write case: which keychain operation to fail, the call that meets the fault, the
// expected error and line, and a check that the keychain kept its earlier state.
struct FailedWriteRow {
  const char* what;
  KeychainOperation failing;
  std::function<void(VLSignalProtocolStoreTest&)> operation;
  VLSignalProtocolStoreError error;
  std::string line;
  std::function<bool(VLSignalProtocolStoreTest&)> unchanged;
};

// Each row makes one keychain operation fail, expects the store to throw its own error after one
// line, and then checks that nothing changed.
TEST_F(VLSignalProtocolStoreTest, FailedWritesAndDeletesThrowAndChangeNothing) {
  // Stored beforehand, so the removals have something to fail on.
  store.storePreKey(preKey(3), 3, ctx);
  // Stored beforehand so that the Kyber removal row has a record to fail on, just like the pre-key
  // removal.
  store.storeKyberPreKey(signal::KyberPreKeyRecord(3, 1, toBytes("k"), toBytes("s")), 3, ctx);
  // Run at once to borrow a real session record. bob lives only inside the lambda, and the
  // returned record is kept after bob is gone.
  const auto session = [&] {
    // A session record as the Signal layer writes it: take one from a real set-up.
    SignalTestDevice bob(world.addDevice("bob"));
    auto bundle = bob.helper().generatePreKeyBundle();
    EXPECT_TRUE(device.helper().createSession(bundle, bob.name()));
    return *store.loadSession(signal::ProtocolAddress(bob.name(), 1), ctx);
  }();
  // Drops the set-up's lines so that each row's comparison starts empty.
  device.log.clear();

  const FailedWriteRow rows[] = {
      {"pre-key store", KeychainOperation::add, [](auto& t) { t.store.storePreKey(t.preKey(8), 8, t.ctx); },
       VLSignalProtocolStoreError::cannotSavePreKeyRecord(8),
       "storePreKey(_:id:context:): Cannot store PreKeyRecord with id: 8",
       [](auto& t) { return !t.device.has(t.repo.genericKeychainWrapper(), "8"); }},
      {"pre-key removal", KeychainOperation::remove, [](auto& t) { t.store.removePreKey(3, t.ctx); },
       VLSignalProtocolStoreError::cannotDeletePreKeyRecord(3),
       "removePreKey(id:context:): Cannot delete data for preKey with id: 3",
       [](auto& t) { return t.store.loadPreKey(3, t.ctx).id() == 3; }},
      {"signed pre-key store", KeychainOperation::add,
       [](auto& t) { t.store.storeSignedPreKey(t.signedPreKey(8), 8, t.ctx); },
       VLSignalProtocolStoreError::cannotSaveSignedPreKeyRecord(8),
       "storeSignedPreKey(_:id:context:): Cannot store SignedPreKeyRecord with id: 8",
       [](auto& t) { return !t.device.has(t.repo.signedPreKeysKeychainWrapper(), "8"); }},
      {"Kyber pre-key store", KeychainOperation::add,
       [](auto& t) { t.store.storeKyberPreKey(signal::KyberPreKeyRecord(8, 1, {1}, {2}), 8, t.ctx); },
       VLSignalProtocolStoreError::cannotSaveKyberPreKeyRecord(8),
       "storeKyberPreKey(_:id:context:): Cannot store KyberPreKeyRecord with id: 8",
       [](auto& t) { return !t.device.has(t.repo.kyberPreKeysKeychainWrapper(), "8"); }},
      {"Kyber pre-key removal", KeychainOperation::remove, [](auto& t) { t.store.markKyberPreKeyUsed(3, t.ctx); },
       VLSignalProtocolStoreError::cannotDeleteKyberPreKeyRecord(3),
       "markKyberPreKeyUsed(id:context:): Cannot delete KyberPreKeyRecord with id: 3",
       [](auto& t) { return t.store.loadKyberPreKey(3, t.ctx).id() == 3; }},
      {"session store", KeychainOperation::add, [&](auto& t) { t.store.storeSession(session, t.peer(), t.ctx); },
       VLSignalProtocolStoreError::cannotSaveSessionRecord(peerName),
       "storeSession(_:for:context:): Cannot store SessionRecord for user: " + peerName,
       [](auto& t) { return !t.device.has(t.repo.sessionsKeychainWrapper(), t.peerName); }},
  };
  // Each row runs against the same store, so a row that left state behind could upset the rows
  // after it.
  for (const auto& row : rows) {
    device.log.clear();
    // Only the next operation of the given kind fails; the call under test is the first to use it.
    device.keychain->failNext(row.failing, platform::errSecIO);
    EXPECT_EQ(storeErrorOf([&] { row.operation(*this); }), row.error) << row.what;
    EXPECT_EQ(storeLines(), Lines{row.line}) << row.what;
    // Clears any fault still pending before the check, whose own keychain reads must not fail.
    device.keychain->clearFaults();
    EXPECT_TRUE(row.unchanged(*this)) << row.what;
  }
}

// Session store ---------------------------------------------------------------

class VLSignalProtocolStoreSessionTest : public VLSignalProtocolStoreTest {
 protected:
  // Runs after the fixture's members exist, so device, bob and carol are ready. A failed ASSERT
  // stops SetUp and the test is not run.
  void SetUp() override {
    // Two real sessions, with bob and carol.
    for (auto* peerDevice : {&bob, &carol}) {
      auto bundle = peerDevice->helper().generatePreKeyBundle();
      ASSERT_TRUE(device.helper().createSession(bundle, peerDevice->name()));
    }
    // Session creation may log; clearing here makes each test start with an empty log.
    device.log.clear();
  }
  signal::ProtocolAddress address(const SignalTestDevice& d, std::uint32_t deviceId = 1) const {
    return signal::ProtocolAddress(d.name(), deviceId);
  }
  // Raw session bytes under the device's name. It dereferences without checking, so a session must
  // exist.
  Bytes stored(const SignalTestDevice& d) const {
    return *repo.keychainAccess().loadData(d.name(), repo.sessionsKeychainWrapper());
  }

  // Declared after the base members, so world is built before these are added to it.
  SignalTestDevice bob{world.addDevice("bob")};
  SignalTestDevice carol{world.addDevice("carol")};
};

TEST_F(VLSignalProtocolStoreSessionTest, SessionIsFoundByNameWhateverTheDeviceId) {
  // Device id 12 was never used, yet bob's session is found because the lookup goes by name.
  auto session = store.loadSession(address(bob, 12), ctx);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->serialize(), stored(bob));
  EXPECT_FALSE(store.loadSession(peer(), ctx));
  EXPECT_EQ(storeLines(), Lines{"loadSession(for:context:): Cannot load SessionRecord data for user: " + peerName});
}

TEST_F(VLSignalProtocolStoreSessionTest, ExistingSessionsLeaveOutMissingAndUnreadableOnes) {
  // The results keep the order of the addresses given and skip the peer with no session.
  auto sessions = store.loadExistingSessions({address(bob), peer(), address(carol)}, ctx);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].serialize(), stored(bob));
  EXPECT_EQ(sessions[1].serialize(), stored(carol));

  // Garbage for the middle peer: the batch load logs the parse failure and skips it, while a
  // single loadSession throws.
  device.put(repo.sessionsKeychainWrapper(), peerName, kGarbage);
  device.log.clear();
  sessions = store.loadExistingSessions({address(bob), peer(), address(carol)}, ctx);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].serialize(), stored(carol));
  EXPECT_EQ(storeLines(), Lines{"loadSession(for:context:): Cannot parse data to SessionRecord for user: " + peerName});
  EXPECT_THROW(store.loadSession(peer(), ctx), signal::SignalError);
}

// Each load rereads the keychain: a change planted after two successful loads is seen by the next
// one.
TEST_F(VLSignalProtocolStoreSessionTest, EveryLoadReadsTheStoredBytesAgain) {
  // Read once (and once more), then changed in the keychain behind the store's back.
  ASSERT_TRUE(store.loadSession(address(bob), ctx));
  ASSERT_TRUE(store.loadSession(address(bob), ctx));
  const Bytes carolsRecord = stored(carol);
  device.put(repo.sessionsKeychainWrapper(), bob.name(), kGarbage);
  device.log.clear();
  EXPECT_THROW(store.loadSession(address(bob), ctx), signal::SignalError);
  EXPECT_EQ(storeLines(), Lines{"loadSession(for:context:): Cannot parse data to SessionRecord for user: " + bob.name()});

  // Carol's bytes load under bob's name, so the load does not check that a record belongs to the
  // name it is stored under.
  device.put(repo.sessionsKeychainWrapper(), bob.name(), carolsRecord);
  auto session = store.loadSession(address(bob), ctx);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->serialize(), carolsRecord);

  // A record just written is read back as written; garbage under that name still fails.
  store.storeSession(*session, address(carol), ctx);
  device.put(repo.sessionsKeychainWrapper(), carol.name(), kGarbage);
  EXPECT_THROW(store.loadSession(address(carol), ctx), signal::SignalError);
}

// Device id 3 still removes both of bob's entries, the session and the identity in the generic
// service, without logging; carol's session stays.
TEST_F(VLSignalProtocolStoreSessionTest, DeleteSessionAndDataRemovesSessionThenIdentity) {
  ASSERT_TRUE(store.identity(address(bob), ctx));
  store.deleteSessionAndData(address(bob, 3));
  EXPECT_FALSE(device.has(repo.sessionsKeychainWrapper(), bob.name()));
  EXPECT_FALSE(device.has(repo.genericKeychainWrapper(), bob.name()));
  EXPECT_TRUE(device.has(repo.sessionsKeychainWrapper(), carol.name()));
  EXPECT_EQ(storeLines(), Lines{});

  // With an identity but no session: the session line, and the identity still goes.
  store.saveIdentity(newKey(), peer(), ctx);
  store.deleteSessionAndData(peer());
  EXPECT_FALSE(device.has(repo.genericKeychainWrapper(), peerName));
  // With neither: both lines.
  store.deleteSessionAndData(peer());
  const std::string sessionLine = "deleteSessionAndData(for:): Cannot delete SessionRecord for user: " + peerName;
  const std::string dataLine = "deleteSessionAndData(for:): Cannot delete data for user: " + peerName;
  EXPECT_EQ(storeLines(), (Lines{sessionLine, sessionLine, dataLine}));
}

// The single fault hits the session removal. The identity removal after it still runs and
// succeeds.
TEST_F(VLSignalProtocolStoreSessionTest, FailedSessionDeleteStillRemovesTheIdentity) {
  device.keychain->failNext(KeychainOperation::remove, platform::errSecIO);
  store.deleteSessionAndData(address(bob));
  EXPECT_TRUE(device.has(repo.sessionsKeychainWrapper(), bob.name()));
  EXPECT_FALSE(device.has(repo.genericKeychainWrapper(), bob.name()));
  EXPECT_EQ(storeLines(), Lines{"deleteSessionAndData(for:): Cannot delete SessionRecord for user: " + bob.name()});
}

// Wipe ------------------------------------------------------------------------

TEST_F(VLSignalProtocolStoreSessionTest, DestroySessionEmptiesAllSixServices) {
  // The set-up leaves these two services empty; planting an entry makes all six non-empty before
  // the wipe.
  device.put(repo.deviceIDsKeychainWrapper(), "x", {1});
  device.put(repo.recordsKeychainWrapper(), "x", {1});
  store.storeKyberPreKey(signal::KyberPreKeyRecord(1, 1, {1}, {2}), 1, ctx);
  device.log.clear();

  const KeychainWrapper* services[] = {&repo.genericKeychainWrapper(),       &repo.deviceIDsKeychainWrapper(),
                                       &repo.sessionsKeychainWrapper(),      &repo.recordsKeychainWrapper(),
                                       &repo.signedPreKeysKeychainWrapper(), &repo.kyberPreKeysKeychainWrapper()};
  for (const auto* service : services) ASSERT_FALSE(service->storedKeys().empty()) << service->serviceName();

  // One trace line in all, then every service is empty.
  EXPECT_TRUE(store.destroySession());
  for (const auto* service : services) EXPECT_TRUE(service->storedKeys().empty()) << service->serviceName();
  EXPECT_EQ(storeLines(), Lines{"destroySession(): Will destroy existing session values"});
  // The local identity and registration id are gone too, so the getters throw as on a new device.
  EXPECT_EQ(storeErrorOf([&] { store.identityKeyPair(ctx); }), VLSignalProtocolStoreError::missingIdentityKeyPair());
  EXPECT_EQ(storeErrorOf([&] { store.localRegistrationId(ctx); }),
            VLSignalProtocolStoreError::missingLocalRegistrationId());
  // Every peer is unknown again.
  EXPECT_TRUE(store.isTrustedIdentity(newKey(), address(bob), signal::Direction::receiving, ctx));

  // On empty services it runs through, throws nothing and succeeds.
  EXPECT_TRUE(store.destroySession());
}

// The single fault lands on the generic service, whose keys stay. destroySession still empties the
// services after it and returns false.
TEST_F(VLSignalProtocolStoreSessionTest, FailedWipeOfOneServiceGoesOnWithTheNext) {
  device.keychain->failNext(KeychainOperation::remove, platform::errSecIO);
  EXPECT_FALSE(store.destroySession());  // reported, not taken for success
  EXPECT_FALSE(repo.genericKeychainWrapper().storedKeys().empty());
  EXPECT_TRUE(repo.sessionsKeychainWrapper().storedKeys().empty());
  EXPECT_TRUE(repo.signedPreKeysKeychainWrapper().storedKeys().empty());
}

// Repository ------------------------------------------------------------------

TEST(VLSignalKeychainRepositoryTest, FixedKeysCannotMeetRecordIdsOrPeerNames) {
  // None of the fixed keys parses as a UUID and none starts with a digit, so none can equal a peer
  // name or a decimal record id.
  for (const char* key : {VLSignalKeychainRepository::keyIdentityKeyPair, VLSignalKeychainRepository::keyRegistrationID,
                          VLSignalKeychainRepository::keyLastGeneratedPreKeyID}) {
    EXPECT_FALSE(Uuid::parse(key)) << key;
    EXPECT_EQ(std::string(key).find_first_not_of("0123456789"), 0u) << key;
  }
}

// The default services are accepted. Giving records the sessions service's name makes the
// constructor throw invalid_argument.
TEST(VLSignalKeychainRepositoryTest, ServiceNamesMustBeDistinct) {
  VLSignalKeychainServices services;
  EXPECT_NO_THROW(VLSignalKeychainRepository(platform::Keychain::inMemory(), Obfuscator("salt"), {}, services));
  services.recordsService = services.sessionsService;
  EXPECT_THROW(VLSignalKeychainRepository(platform::Keychain::inMemory(), Obfuscator("salt"), {}, services),
               std::invalid_argument);
}

}  // namespace
}  // namespace veltrana
