/*
 * Exercises pre-key bundle creation and reading through the Signal manager that a CypherManager
 * holds, along with the VLPreKeyBundle record's text form and the deinit logging of the managers.
 * The fixture builds a simulated world with two devices, alice and bob, and gives each its own
 * CypherManager. Alice's manager generates bundle texts, and bob's CypherManager establishes
 * sessions from them. A bundle text is base-85 over JSON bytes. Tests inject keychain failures and
 * inspect bob's keychain wrappers to show that bad input stores nothing.
 */
#include "crypto/VLSignalManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SignalTestDevice.h"
#include "common/Json.h"
#include "crypto/CypherManager.h"
#include "crypto/SessionManager.h"
#include "crypto/VLPreKeyBundle.h"
#include "storage/Base85.h"

namespace veltrana {
namespace {

using platform::KeychainOperation;
using testing::SignalTestDevice;
using testing::SimulatedWorld;

// Decodes base-85 and then parses JSON. The decode result is dereferenced unchecked, so the text
// passed in must already be known to decode.
Json bundleJson(const std::string& text) { return parseJson(*base85Decoded(text)); }
// Inverse of bundleJson, used to rebuild bundle texts after a test edits or removes members.
std::string bundleText(const Json& json) { return *base85EncodedString(dumpJsonBytes(json)); }

class VLSignalManagerTest : public ::testing::Test {
 protected:
  VLSignalManager& manager() { return *cypher->signalManager(); }
  // Generates exactly one bundle from alice's manager, so its preKeyId comes from alice's pre-key
  // counter.
  std::string oneBundle() {
    auto texts = manager().generatePreKeyBundles(1);
    EXPECT_TRUE(texts && texts->size() == 1);
    return texts->front();
  }

  SimulatedWorld world;
  SignalTestDevice alice{world.addDevice("alice")};
  SignalTestDevice bob{world.addDevice("bob")};
  // Both managers get the same 32-byte key of sevens; the lifetime test checks that the AES helper
  // reports this key back.
  std::shared_ptr<CypherManager> cypher = CypherManager::make(alice.env, alice.userId, Bytes(32, 7), alice.options);
  std::shared_ptr<CypherManager> bobCypher = CypherManager::make(bob.env, bob.userId, Bytes(32, 7), bob.options);
};

TEST_F(VLSignalManagerTest, BundleTextIsBase85OfTheEightMembersInOrder) {
  const std::string text = oneBundle();
  const Json json = bundleJson(text);
  std::vector<std::string> keys;
  // Collects member names in iteration order, so the comparison below checks the written order as
  // well as the set of names.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"registrationId", "deviceId", "preKeyId", "preKeyPublic", "signedPreKeyId",
                                            "signedPreKeyPublic", "signedPreKeySignature", "identityKey"}));
  const auto& helper = *manager().keyHelper();
  EXPECT_EQ(json["registrationId"], helper.registrationID());
  // On a fresh device the deviceId is fixed at 1 and the first pre-key gets id 1.
  EXPECT_EQ(json["deviceId"], 1);
  EXPECT_EQ(json["preKeyId"], 1);
  EXPECT_EQ(json["signedPreKeyId"], helper.signedPreKey().id());
  // Each public key decodes to 33 bytes led by 0x05, the same form that publicKey().serialize()
  // yields for the identity key below.
  for (const char* key : {"preKeyPublic", "signedPreKeyPublic", "identityKey"}) {
    auto bytes = base85Decoded(json[key].get<std::string>());
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(bytes->size(), 33u) << key;
    EXPECT_EQ(bytes->front(), 0x05) << key;
  }
  EXPECT_EQ(base85Decoded(json["identityKey"].get<std::string>()), helper.identityKeyPair().publicKey().serialize());
  EXPECT_EQ(base85Decoded(json["signedPreKeySignature"].get<std::string>()), helper.signedPreKey().signature());
  // Written as the kit's JSON writer writes it: "/" escaped, nothing else added.
  EXPECT_EQ(toString(*base85Decoded(text)), dumpJson(json));
}

TEST_F(VLSignalManagerTest, EachBundleUsesTheNextPreKeyId) {
  const auto& repo = alice.repository();
  // A count of zero gives an empty list rather than nullopt, leaves the counter at 0 and saves no
  // counter to the keychain.
  EXPECT_EQ(manager().generatePreKeyBundles(0), std::vector<std::string>{});
  EXPECT_EQ(manager().keyHelper()->lastGeneratedPreKeyId(), 0u);
  EXPECT_FALSE(repo.keychainAccess().loadUInt32(repo.keyLastGeneratedPreKeyID, repo.genericKeychainWrapper()));

  auto texts = manager().generatePreKeyBundles(3);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 3u);
  // Three bundles from a fresh counter carry preKeyIds 1, 2 and 3 in list order.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(bundleJson((*texts)[i])["preKeyId"], i + 1);
}

TEST_F(VLSignalManagerTest, FailedSecondBundleGivesNothingAndKeepsTheFirstPreKey) {
  // First bundle: the counter is added, then its pre-key; the second bundle's
  // counter save is an update, which fails.
  alice.keychain->failNext(KeychainOperation::update, platform::errSecIO);
  // One failure makes the whole call return nullopt, but pre-key 1 stays loadable and the counter
  // stays at 1, so earlier bundles are not rolled back.
  EXPECT_EQ(manager().generatePreKeyBundles(2), std::nullopt);
  EXPECT_NO_THROW(alice.store->loadPreKey(1, alice.callContext()));
  EXPECT_EQ(manager().keyHelper()->lastGeneratedPreKeyId(), 1u);
}

TEST_F(VLSignalManagerTest, HasSessionOnlyForAReadableStoredSession) {
  EXPECT_FALSE(bobCypher->signalManager()->hasSession(alice.userId));
  ASSERT_TRUE(bobCypher->establishSession(oneBundle(), alice.userId));
  EXPECT_TRUE(bobCypher->signalManager()->hasSession(alice.userId));

  // Overwriting bob's stored session for alice with bytes that do not parse makes hasSession
  // false, so it checks that the session is readable, not just that it is present.
  bob.put(bob.repository().sessionsKeychainWrapper(), alice.name(), toBytes("unreadable"));
  EXPECT_FALSE(bobCypher->signalManager()->hasSession(alice.userId));
}

// Reading bundle texts ----------------------------------------------------------

TEST_F(VLSignalManagerTest, BundleTextThatCannotBeUsedSetsUpNothing) {
  const Json good = bundleJson(oneBundle());
  const auto changed = [&](const char* key, Json value) {
    Json json = good;
    json[key] = std::move(value);
    return bundleText(json);
  };
  const auto without = [&](const char* key) {
    Json json = good;
    json.erase(key);
    return bundleText(json);
  };
  std::string badSignature = good["signedPreKeySignature"].get<std::string>();
  // Swaps the fourth character for one of two symbols, picking the one that differs, so the text
  // keeps its length but the signature changes.
  badSignature[3] = badSignature[3] == '#' ? '$' : '#';
  // A well-formed key from a fresh pair, so the last row fails only because the signature does not
  // match it.
  const auto otherKey = *base85EncodedString(signal::PrivateKey::generate(bob.context()).publicKey().serialize());

  struct Row {
    const char* what;
    std::string text;
  };
  const Row rows[] = {
      {"not base-85", "~~~~~"},
      {"not JSON", *base85EncodedString(toBytes("registrationId"))},
      {"a JSON array", bundleText(Json::array({1, 2}))},
      {"no registrationId", without("registrationId")},
      {"no deviceId", without("deviceId")},
      {"no preKeyId", without("preKeyId")},
      {"no preKeyPublic", without("preKeyPublic")},
      {"no signedPreKeyId", without("signedPreKeyId")},
      {"no signedPreKeyPublic", without("signedPreKeyPublic")},
      {"no signedPreKeySignature", without("signedPreKeySignature")},
      {"no identityKey", without("identityKey")},
      {"id as text", changed("preKeyId", "1")},
      {"key as number", changed("identityKey", 5)},
      {"id beyond 32 bits", changed("registrationId", 4294967296ull)},
      {"negative id", changed("deviceId", -1)},
      {"key not base-85", changed("preKeyPublic", "~bad~")},
      {"key of the wrong length", changed("signedPreKeyPublic", "#####")},
      {"signature that does not verify", changed("signedPreKeySignature", badSignature)},
      {"signed pre-key of another key pair", changed("signedPreKeyPublic", otherKey)},
  };
  // For every row the setup fails and writes nothing, either to bob's sessions wrapper or under
  // alice's name in bob's generic wrapper.
  for (const Row& row : rows) {
    EXPECT_FALSE(bobCypher->establishSession(row.text, alice.userId)) << row.what;
    EXPECT_TRUE(bob.repository().sessionsKeychainWrapper().storedKeys().empty()) << row.what;
    EXPECT_FALSE(bob.has(bob.repository().genericKeychainWrapper(), alice.name())) << row.what;
  }

  // Member order and members the reader does not know do not matter.
  Json reordered = Json::object();
  reordered["extra"] = true;
  std::vector<std::string> keys;
  // Inserting at the front reverses the member order, and "extra" stays first.
  for (const auto& [key, value] : good.items()) keys.insert(keys.begin(), key);
  for (const auto& key : keys) reordered[key] = good[key];
  EXPECT_TRUE(bobCypher->establishSession(bundleText(reordered), alice.userId));
}

TEST(VLPreKeyBundleTest, RecordRoundTripsThroughItsText) {
  // A registrationId at the 32-bit maximum shows it is written without overflow, and "a/b" shows
  // that "/" is escaped as "\/".
  VLPreKeyBundle record{4294967295u, 1, 2, "a/b", 3, "c", "d", "e"};
  auto text = record.bundleText();
  ASSERT_TRUE(text);
  EXPECT_EQ(toString(*base85Decoded(*text)),
            R"({"registrationId":4294967295,"deviceId":1,"preKeyId":2,"preKeyPublic":"a\/b","signedPreKeyId":3,)"
            R"("signedPreKeyPublic":"c","signedPreKeySignature":"d","identityKey":"e"})");
  // Reading the text back yields a record equal to the original, field by field.
  EXPECT_EQ(VLPreKeyBundle::fromBundleText(*text), record);
}

// Managers' lifetime ------------------------------------------------------------

TEST_F(VLSignalManagerTest, ManagersLogDeinitWhenDestroyed) {
  EXPECT_TRUE(cypher->aes());
  EXPECT_EQ(cypher->aes()->key(), Bytes(32, 7));
  EXPECT_EQ(cypher->userID(), alice.userId.toString());
  auto session = std::make_shared<SessionManager>(KeychainRepository::make(alice.env, alice.options), alice.userId,
                                                  alice.env.logger());
  EXPECT_EQ(session->userId(), alice.userId);
  // Clearing the log first means only the deinit lines from the resets below are counted.
  alice.log.clear();
  cypher.reset();
  session.reset();
  std::vector<std::string> lines;
  for (const auto& record : alice.log.records()) {
    if (record.message.starts_with("Deinit ")) {
      EXPECT_EQ(record.level, platform::LogLevel::trace);
      lines.push_back(record.file + " " + record.function + ": " + record.message);
    }
  }
  // Expected order: CypherManager logs first, then the SessionManager, then the KeychainRepository
  // made for the SessionManager at its construction.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "VeltranaSDK/CypherManager deinit: Deinit VeltranaSDK.CypherManager",
                       "VeltranaSDK/SessionManager deinit: Deinit VeltranaSDK.SessionManager",
                       "VeltranaSDK/KeychainRepository deinit: Deinit VeltranaSDK.KeychainRepository"}));
}

}  // namespace
}  // namespace veltrana
