/*
 * Tests a wrapper that stores byte values under string keys as generic-password items of one
 * service, and optionally one access group, in an in-memory keychain. Each test drives the wrapper
 * through save, data, update, storedKeys and removeAll. It then reads the raw items back with the
 * fixture's items() query to check the attributes the wrapper wrote. The failure test arms the
 * keychain to fail its next calls of one operation and checks that the wrapper answers false,
 * empty or nothing instead of raising.
 */
#include "storage/KeychainWrapper.h"

#include <gtest/gtest.h>

#include <variant>

namespace veltrana {
namespace {

using platform::KeychainAccessible;

class KeychainWrapperTest : public ::testing::Test {
 protected:
  // A fresh in-memory keychain per test, so items never carry over between tests; the wrapper and
  // the direct queries in items() share it.
  std::shared_ptr<platform::Keychain> keychain_ = platform::Keychain::inMemory();
  KeychainWrapper wrapper_{keychain_, "service"};

  /// The attributes of every item of `service` in the keychain, in any group.
  std::vector<platform::KeychainAttributes> items(const std::string& service = "service") {
    platform::KeychainQuery query;
    query.service = service;
    query.matchLimit = platform::KeychainMatchLimit::all;
    query.returnAttributes = true;
    query.returnData = true;
    platform::KeychainResult result;
    // Any status other than success, including finding nothing, yields an empty list, so tests can
    // check emptiness without handling errors.
    if (keychain_->copyMatching(query, &result) != platform::errSecSuccess) return {};
    // With matchLimit all and attributes returned, the result is read as the vector alternative;
    // std::get throws if it holds another.
    return std::get<std::vector<platform::KeychainAttributes>>(result);
  }
};

TEST_F(KeychainWrapperTest, SavesReadsAndReplaces) {
  EXPECT_FALSE(wrapper_.data("key"));
  EXPECT_TRUE(wrapper_.save(toBytes("one"), "key"));
  EXPECT_EQ(wrapper_.data("key"), toBytes("one"));
  EXPECT_TRUE(wrapper_.save(toBytes("two"), "key"));  // the add finds a duplicate; the update succeeds
  EXPECT_EQ(wrapper_.data("key"), toBytes("two"));
  // Replacing must not leave a second item: exactly one remains for the key.
  ASSERT_EQ(items().size(), 1u);
  // The key's bytes are both the account and the generic attribute.
  EXPECT_EQ(items()[0].account, toBytes("key"));
  EXPECT_EQ(items()[0].generic, toBytes("key"));
  // A wrapper made without a group leaves the stored access group empty.
  EXPECT_EQ(items()[0].accessGroup, "");
}

TEST_F(KeychainWrapperTest, NewItemsGetTheAccessibilityAskedForOrWhenUnlocked) {
  ASSERT_TRUE(wrapper_.save(toBytes("v"), "plain"));
  ASSERT_TRUE(wrapper_.save(toBytes("v"), "strict", KeychainItemAccessibility::whenUnlockedThisDeviceOnly));
  auto stored = items();
  ASSERT_EQ(stored.size(), 2u);
  // The test relies on items being listed in the order saved, so index 0 is the key saved without
  // an accessibility, which gets whenUnlocked.
  EXPECT_EQ(stored[0].accessible, KeychainAccessible::whenUnlocked);
  EXPECT_EQ(stored[1].accessible, KeychainAccessible::whenUnlockedThisDeviceOnly);
  // A given accessibility selects: the item of another one is not found.
  EXPECT_FALSE(wrapper_.data("plain", KeychainItemAccessibility::afterFirstUnlock));
  // update fails rather than creating an item when no item matches the key with that
  // accessibility.
  EXPECT_FALSE(wrapper_.update(toBytes("w"), "plain", KeychainItemAccessibility::afterFirstUnlock));
  EXPECT_TRUE(wrapper_.update(toBytes("w"), "plain", KeychainItemAccessibility::whenUnlocked));
  EXPECT_EQ(wrapper_.data("plain"), toBytes("w"));
}

TEST_F(KeychainWrapperTest, AccessibilityTableMapsEachCaseToItsConstant) {
  const std::pair<KeychainItemAccessibility, KeychainAccessible> rows[] = {
      {KeychainItemAccessibility::afterFirstUnlock, KeychainAccessible::afterFirstUnlock},
      {KeychainItemAccessibility::afterFirstUnlockThisDeviceOnly, KeychainAccessible::afterFirstUnlockThisDeviceOnly},
      {KeychainItemAccessibility::whenPasscodeSetThisDeviceOnly, KeychainAccessible::whenPasscodeSetThisDeviceOnly},
      {KeychainItemAccessibility::whenUnlocked, KeychainAccessible::whenUnlocked},
      {KeychainItemAccessibility::whenUnlockedThisDeviceOnly, KeychainAccessible::whenUnlockedThisDeviceOnly},
  };
  // The table must have exactly one row per case, so a missing or extra row changes the size and
  // fails here.
  EXPECT_EQ(KeychainWrapper::accessibilityTable().size(), std::size(rows));
  for (const auto& [accessibility, constant] : rows) EXPECT_EQ(securityAttributeValue(accessibility), constant);
}

TEST_F(KeychainWrapperTest, BaseQuerySelectsOneItem) {
  KeychainWrapper grouped(keychain_, "service", "group");
  // The key has bytes above 0x7F, to show that the account is the key's bytes unchanged.
  auto query = grouped.baseQuery("k\xc3\xa9", KeychainItemAccessibility::afterFirstUnlock);
  EXPECT_EQ(query.itemClass, platform::KeychainItemClass::genericPassword);
  EXPECT_EQ(query.service, "service");
  EXPECT_EQ(query.accessible, KeychainAccessible::afterFirstUnlock);
  EXPECT_EQ(query.accessGroup, "group");
  EXPECT_EQ(query.account, toBytes("k\xc3\xa9"));
  EXPECT_EQ(query.generic, query.account);
  EXPECT_FALSE(query.valueData);
  // Without a group or an accessibility, those fields stay unset rather than empty, so the query
  // does not narrow by them.
  EXPECT_FALSE(wrapper_.baseQuery("k").accessGroup);
  EXPECT_FALSE(wrapper_.baseQuery("k").accessible);
}

TEST_F(KeychainWrapperTest, StoredKeysAndRemoveAll) {
  EXPECT_TRUE(wrapper_.storedKeys().empty());
  EXPECT_FALSE(wrapper_.removeAll());  // nothing to delete
  ASSERT_TRUE(wrapper_.save(toBytes("1"), "a"));
  // An empty string is a valid key and is listed among the stored keys.
  ASSERT_TRUE(wrapper_.save(toBytes("2"), ""));
  // An item whose account is not UTF-8 is left out of the keys.
  platform::KeychainQuery odd;
  odd.service = "service";
  odd.account = Bytes{0xFF, 0xFE};
  // Added straight to the keychain, past the wrapper, to plant an account the wrapper's own keys
  // could not produce.
  ASSERT_EQ(keychain_->add(odd), platform::errSecSuccess);
  EXPECT_EQ(wrapper_.storedKeys(), (std::set<std::string>{"", "a"}));
  // removeAll deletes every item of the service, including the one with the non-UTF-8 account, as
  // the empty items() then shows.
  EXPECT_TRUE(wrapper_.removeAll());
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(wrapper_.storedKeys().empty());
}

TEST_F(KeychainWrapperTest, ServicesAndAccessGroupsStayApart) {
  KeychainWrapper other(keychain_, "other");
  KeychainWrapper grouped(keychain_, "service", "group");
  ASSERT_TRUE(wrapper_.save(toBytes("mine"), "key"));
  ASSERT_TRUE(other.save(toBytes("theirs"), "key"));
  EXPECT_EQ(wrapper_.data("key"), toBytes("mine"));
  EXPECT_EQ(other.data("key"), toBytes("theirs"));

  // The grouped wrapper sees only its group; the one without a group asks for none.
  EXPECT_TRUE(grouped.storedKeys().empty());
  // The ungrouped item under the same service and key is not visible to the grouped wrapper.
  EXPECT_FALSE(grouped.data("key"));
  ASSERT_TRUE(grouped.save(toBytes("grouped"), "g"));
  EXPECT_EQ(grouped.storedKeys(), std::set<std::string>{"g"});
  EXPECT_TRUE(grouped.removeAll());
  // Removing everything in the group leaves the ungrouped item of the same service in place.
  EXPECT_EQ(wrapper_.data("key"), toBytes("mine"));
  EXPECT_TRUE(other.removeAll());
  EXPECT_EQ(wrapper_.storedKeys(), std::set<std::string>{"key"});
}

TEST_F(KeychainWrapperTest, KeychainFailuresGiveNeutralAnswers) {
  ASSERT_TRUE(wrapper_.save(toBytes("v"), "key"));
  using Op = platform::KeychainOperation;
  // Fails the next two copyMatching calls: one for data, one for storedKeys.
  keychain_->failNext(Op::copyMatching, platform::errSecIO, 2);
  EXPECT_FALSE(wrapper_.data("key"));
  EXPECT_TRUE(wrapper_.storedKeys().empty());
  keychain_->failNext(Op::add, platform::errSecIO);
  // A failed add of a new key reports false.
  EXPECT_FALSE(wrapper_.save(toBytes("new"), "other"));
  keychain_->failNext(Op::update, platform::errSecIO);
  EXPECT_FALSE(wrapper_.save(toBytes("w"), "key"));  // the duplicate's update fails
  // The failed update leaves the old value in place.
  EXPECT_EQ(wrapper_.data("key"), toBytes("v"));
  // update on an absent key fails with no injected fault at all.
  EXPECT_FALSE(wrapper_.update(toBytes("w"), "missing"));
  keychain_->failNext(Op::remove, platform::errSecIO);
  // A failed delete reports false and the item stays, as storedKeys shows.
  EXPECT_FALSE(wrapper_.removeAll());
  EXPECT_EQ(wrapper_.storedKeys(), std::set<std::string>{"key"});
}

}  // namespace
}  // namespace veltrana
