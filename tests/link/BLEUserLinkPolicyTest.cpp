// The one-link-per-user rule alone: which link an admission may take, over
// every state the user's record can be in.

#include "link/BLEUserLinkPolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/BLEPeer.h"
#include "platform/bluetooth/AirTestKit.h"

namespace veltrana {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Link peers over one real connection on the simulated air: the rule tells
// links apart by peer object, so several peers on one connection will do.
class BLEUserLinkPolicyTest : public ::testing::Test {
 protected:
  BLEUserLinkPolicyTest() : node(air.add("local")), remote(air.add("remote", {3, 0})) {
    air.link(remote, node);
  }
  std::shared_ptr<BLEPeer> peer(const Uuid& user) {
    auto made = std::make_shared<BLEPeer>(node.subscribers().at(0), node.env.clock().now());
    made->setUserID(user);
    return made;
  }

  platform::bluetooth::testing::AirWorld air;
  platform::bluetooth::testing::Node& node;
  platform::bluetooth::testing::Node& remote;
  const Uuid local = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  const Uuid user = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  BLEUserLinkPolicy policy{local};
};

TEST_F(BLEUserLinkPolicyTest, AUserIsCarriedByOneLinkAndOnlyAProvingLinkTakesAnUnprovenOnesPlace) {
  enum class Record { none, thisLink, thisLinkProven, otherLink, otherLinkProven };
  struct Case {
    const char* name;
    Record record;
    bool proves;
    BLEAdmission verdict;
    // After admit(): whether the claiming link carries the user, and whether
    // that link counts as proven.
    bool carried;
    bool proven;
  };
  const Case cases[] = {
      {"no link, not proving", Record::none, false, BLEAdmission::admit, true, false},
      {"no link, proving", Record::none, true, BLEAdmission::admit, true, true},
      {"run again on its link, not proving", Record::thisLink, false, BLEAdmission::again, true, false},
      {"run again on its proven link, proving", Record::thisLinkProven, true, BLEAdmission::again, true,
       true},
      {"run again on its proven link, no longer proving", Record::thisLinkProven, false, BLEAdmission::again,
       true, false},
      {"another unproven link, not proving", Record::otherLink, false, BLEAdmission::refuse, false, false},
      {"another unproven link, proving", Record::otherLink, true, BLEAdmission::replace, true, true},
      {"another proven link, not proving", Record::otherLinkProven, false, BLEAdmission::refuse, false, true},
      {"another proven link, proving", Record::otherLinkProven, true, BLEAdmission::refuse, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BLEUserLinkPolicy rule(local);
    const auto claiming = peer(user);
    const auto other = peer(user);
    switch (c.record) {
      case Record::none:
        break;
      case Record::thisLink:
      case Record::thisLinkProven:
        rule.admit(user, claiming, c.record == Record::thisLinkProven);
        break;
      case Record::otherLink:
      case Record::otherLinkProven:
        rule.admit(user, other, c.record == Record::otherLinkProven);
        break;
    }
    const auto before = rule.user(user);
    EXPECT_EQ(rule.judge(user, *claiming, c.proves), c.verdict);
    EXPECT_EQ(rule.user(user), before);  // judging changes nothing

    const auto admitted = rule.admit(user, claiming, c.proves);
    EXPECT_EQ(admitted.admission, c.verdict);
    ASSERT_EQ(rule.users().size(), 1u);
    EXPECT_EQ(rule.user(user)->blePeer() == claiming, c.carried);
    EXPECT_EQ(rule.isProven(user), c.proven);
    EXPECT_EQ(rule.user(*claiming) != nullptr, c.carried);
    // The displaced user is the other link's, and only when replaced.
    EXPECT_EQ(admitted.displaced != nullptr, c.verdict == BLEAdmission::replace);
    if (admitted.displaced) {
      EXPECT_EQ(admitted.displaced->blePeer(), other);
      EXPECT_EQ(rule.user(*other), nullptr);
    }
    // A run again keeps the user's entry, and the peer's reference to it.
    if (c.verdict == BLEAdmission::again) {
      EXPECT_EQ(admitted.user, before);
      EXPECT_EQ(claiming->userReference(), before);
    }
  }
}

TEST_F(BLEUserLinkPolicyTest, TheLocalUserIsNeverAdmitted) {
  const auto claiming = peer(local);
  for (const bool proves : {false, true}) {
    EXPECT_EQ(policy.judge(local, *claiming, proves), BLEAdmission::refuse);
    EXPECT_EQ(policy.admit(local, claiming, proves).admission, BLEAdmission::refuse);
  }
  EXPECT_THAT(policy.users(), IsEmpty());
  EXPECT_EQ(claiming->userReference(), nullptr);
}

TEST_F(BLEUserLinkPolicyTest, AProofLaterAndALossChangeOnlyTheirLinksRecord) {
  const Uuid second = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  const auto first = peer(user);
  const auto other = peer(second);
  policy.admit(user, first, false);
  policy.admit(second, other, false);
  EXPECT_FALSE(policy.noteProven(*peer(user)));  // a link that carries nobody
  EXPECT_TRUE(policy.noteProven(*first));
  EXPECT_TRUE(policy.isProven(user));
  EXPECT_FALSE(policy.isProven(second));
  // Proven now, the link is no longer replaced by a proving claim.
  EXPECT_EQ(policy.judge(user, *peer(user), true), BLEAdmission::refuse);

  EXPECT_EQ(policy.remove(*peer(user)), nullptr);
  EXPECT_EQ(policy.remove(*first)->uuid(), user);
  EXPECT_EQ(policy.remove(*first), nullptr);  // once
  EXPECT_THAT(policy.users(), ElementsAre(policy.user(second)));
  EXPECT_EQ(policy.judge(user, *peer(user), false), BLEAdmission::admit);
}

TEST_F(BLEUserLinkPolicyTest, APeerThatNamesAnotherUserIsNotRecorded) {
  const Uuid second = *Uuid::parse("33333333-3333-4333-8333-333333333333");
  const auto other = peer(user);
  policy.admit(user, other, false);
  // Judged as `user`, but the peer names `second` by now.
  const auto claiming = peer(second);
  const auto admitted = policy.admit(user, claiming, true);
  EXPECT_EQ(admitted.user, nullptr);
  EXPECT_EQ(admitted.displaced, nullptr);
  EXPECT_EQ(policy.user(user)->blePeer(), other);
  EXPECT_EQ(policy.user(second), nullptr);
}

}  // namespace
}  // namespace veltrana
