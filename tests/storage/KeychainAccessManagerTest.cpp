#include "storage/KeychainAccessManager.h"

#include <gtest/gtest.h>

#include <set>

#include "core/PropagateMessage.h"
#include "storage/Base85.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

class KeychainAccessManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Keychain> keychain_ = platform::Keychain::inMemory();
  KeychainWrapper wrapper_{keychain_, "service"};
  KeychainAccessManager access_{Obfuscator("k3y-salt")};

  /// The JSON text stored for `key`, undoing the obfuscation and base-85 by hand.
  std::string storedJson(std::string_view key) {
    auto data = wrapper_.data(access_.accountName(key));
    if (!data) return "<no item>";
    auto text = access_.obfuscator().reveal(*data);
    auto json = text ? base85Decoded(*text) : std::nullopt;
    return json ? toString(*json) : "<unreadable>";
  }
  /// Replaces the data of the item of `key` from outside.
  void tamper(std::string_view key, const Bytes& data) {
    ASSERT_TRUE(wrapper_.update(data, access_.accountName(key)));
  }
};

TEST_F(KeychainAccessManagerTest, ValuesRoundTrip) {
  platform::SeededRandom random(7);
  for (std::size_t length : {0u, 1u, 3u, 4u, 500u}) {
    Bytes bytes = random.bytes(length);
    ASSERT_TRUE(access_.saveData(bytes, "data", wrapper_));
    EXPECT_EQ(access_.loadData("data", wrapper_), bytes) << length;
  }
  for (std::uint32_t value : {0u, 1u, 4294967295u}) {
    ASSERT_TRUE(access_.saveUInt32(value, "number", wrapper_));
    EXPECT_EQ(access_.loadUInt32("number", wrapper_), value);
  }
  // Saving twice kept one item per key, holding the second value.
  EXPECT_EQ(wrapper_.storedKeys().size(), 2u);
}

TEST_F(KeychainAccessManagerTest, StoredFormIsObfuscatedBase85OfTheJson) {
  // Base64 of FF FF FF is "////": the JSON writes each "/" as "\/".
  ASSERT_TRUE(access_.saveData({0xFF, 0xFF, 0xFF}, "record", wrapper_));
  EXPECT_EQ(storedJson("record"), R"("\/\/\/\/")");
  ASSERT_TRUE(access_.saveUInt32(42, "id", wrapper_));
  EXPECT_EQ(storedJson("id"), "42");

  // n JSON bytes give n + ceil(n / 4) base-85 characters.
  for (std::size_t n : {1u, 5u, 33u, 100u}) {
    ASSERT_TRUE(access_.saveData(Bytes(n, 0), "len", wrapper_));
    const std::size_t jsonLength = storedJson("len").size();
    EXPECT_EQ(wrapper_.data(access_.accountName("len"))->size(), jsonLength + (jsonLength + 3) / 4) << n;
  }

  // Neither the key nor the value appears in plain form; keys get distinct names.
  ASSERT_TRUE(access_.save(std::string("secret value"), "secret key", wrapper_));
  const std::string account = access_.accountName("secret key");
  EXPECT_EQ(account.find("secret"), std::string::npos);
  EXPECT_NE(account, access_.accountName("secret kez"));
  EXPECT_EQ(toString(*wrapper_.data(account)).find("secret"), std::string::npos);
  EXPECT_EQ(storedJson("secret key"), R"("secret value")");
}

TEST_F(KeychainAccessManagerTest, AccountNameKnownAnswer) {
  // "a" XOR "k" is 0x0A; the base-85 text of that one byte is "&5".
  KeychainAccessManager access(Obfuscator("k"));
  EXPECT_EQ(access.accountName("a"), "&5");
  EXPECT_EQ(access.accountName(""), "");  // the empty key is its own account name
  ASSERT_TRUE(access.saveUInt32(1, "", wrapper_));
  EXPECT_EQ(wrapper_.storedKeys(), std::set<std::string>{""});
  EXPECT_EQ(access.loadUInt32("", wrapper_), 1u);
}

TEST_F(KeychainAccessManagerTest, MissingAndRemovedValues) {
  EXPECT_FALSE(access_.loadData("never", wrapper_));
  EXPECT_FALSE(access_.removeValue("never", wrapper_));
  ASSERT_TRUE(access_.saveUInt32(7, "keep", wrapper_));
  ASSERT_TRUE(access_.saveUInt32(8, "drop", wrapper_));
  EXPECT_TRUE(access_.removeValue("drop", wrapper_));
  EXPECT_FALSE(access_.loadUInt32("drop", wrapper_));
  EXPECT_EQ(wrapper_.storedKeys(), std::set<std::string>{access_.accountName("keep")});
  EXPECT_FALSE(access_.removeValue("drop", wrapper_));
  keychain_->failNext(platform::KeychainOperation::remove, platform::errSecIO);
  EXPECT_FALSE(access_.removeValue("keep", wrapper_));
  EXPECT_EQ(access_.loadUInt32("keep", wrapper_), 7u);
}

TEST_F(KeychainAccessManagerTest, UnreadableItemsLoadAsNothing) {
  const Obfuscator& obfuscator = access_.obfuscator();
  struct Row {
    const char* what;
    Bytes data;
  };
  const Row rows[] = {
      {"not UTF-8 once revealed", obfuscator.obfuscate("\xff")},
      {"not base-85", obfuscator.obfuscate("not base85 {}")},
      {"not JSON", obfuscator.obfuscate(*base85EncodedString(toBytes("{oops")))},
      {"JSON of another type", obfuscator.obfuscate(*base85EncodedString(toBytes("[1,2]")))},
      {"a number too large", obfuscator.obfuscate(*base85EncodedString(toBytes("4294967296")))},
      {"text that is not base64", obfuscator.obfuscate(*base85EncodedString(toBytes("\"@@@\"")))},
      {"empty", Bytes{}},
  };
  ASSERT_TRUE(access_.saveUInt32(1, "n", wrapper_));
  ASSERT_TRUE(access_.saveData({1}, "d", wrapper_));
  for (const auto& row : rows) {
    tamper("n", row.data);
    tamper("d", row.data);
    EXPECT_FALSE(access_.loadUInt32("n", wrapper_)) << row.what;
    EXPECT_FALSE(access_.loadData("d", wrapper_)) << row.what;
    EXPECT_FALSE(access_.loadUUIDs("d", wrapper_)) << row.what;
  }
}

TEST_F(KeychainAccessManagerTest, BytesLoadFromAnyJsonWritingOfTheirBase64) {
  // FF FF FF FB is "////+w==" in base64; every row is JSON text of that string.
  const Bytes bytes{0xFF, 0xFF, 0xFF, 0xFB};
  for (const char* text : {R"("\/\/\/\/+w==")", R"("////+w==")", R"( "////+w==" )", R"("\u002F///+w==")",
                           R"("\/\/\/\/\u002bw==")"}) {
    ASSERT_TRUE(access_.saveJsonText(text, "d", wrapper_));
    EXPECT_EQ(access_.loadData("d", wrapper_), bytes) << text;
  }
  // Quoted text that is not one JSON string of base64 stays unreadable.
  for (const char* text :
       {R"("////"+w==")", R"("\/\/\/\/+w==\")", R"("////+w\=\=")", "\"", R"("//\x//+w==")"}) {
    ASSERT_TRUE(access_.saveJsonText(text, "d", wrapper_));
    EXPECT_FALSE(access_.loadData("d", wrapper_)) << text;
  }
}

TEST_F(KeychainAccessManagerTest, LoadingAsAnotherTypeGivesNothing) {
  ASSERT_TRUE(access_.saveData({1, 2}, "bytes", wrapper_));
  ASSERT_TRUE(access_.saveUInt32(3, "number", wrapper_));
  EXPECT_FALSE(access_.loadUInt32("bytes", wrapper_));
  EXPECT_FALSE(access_.loadData("number", wrapper_));
  EXPECT_FALSE(access_.loadUUIDs("number", wrapper_));
}

TEST_F(KeychainAccessManagerTest, SavesAnyJsonValue) {
  const Uuid a = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  const Uuid b = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(access_.save(std::set<Uuid>{a, b}, "ids", wrapper_));
  EXPECT_EQ(storedJson("ids"),
            R"(["0F8FAD5B-D9CB-469F-A165-70867728950E","7C9E6679-7425-40DE-944B-E07FC1F90AE7"])");
  EXPECT_EQ(access_.loadUUIDs("ids", wrapper_), (std::vector<Uuid>{b, a}));

  std::vector<PropagateMessage> list{{{.metadataType = VLMetadataType::mesh, .messageID = a}, {0xFB}}};
  ASSERT_TRUE(access_.save(list, "list", wrapper_));
  EXPECT_EQ(parseJson(toBytes(storedJson("list"))).get<std::vector<PropagateMessage>>(), list);

  // Text that is not UTF-8 cannot be written as JSON; the keychain refusing an item is false too.
  EXPECT_FALSE(access_.save(std::string("\xff"), "bad", wrapper_));
  keychain_->failNext(platform::KeychainOperation::add, platform::errSecIO);
  EXPECT_FALSE(access_.saveUInt32(1, "refused", wrapper_));
  EXPECT_FALSE(access_.loadUInt32("refused", wrapper_));
}

TEST_F(KeychainAccessManagerTest, AnotherSaltFindsNothing) {
  ASSERT_TRUE(access_.saveUInt32(5, "n", wrapper_));
  KeychainAccessManager other(Obfuscator("another salt"));
  EXPECT_FALSE(other.loadUInt32("n", wrapper_));
}

}  // namespace
}  // namespace veltrana
