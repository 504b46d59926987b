// Messages over several hops: a long chain, every propagation profile, the
// offer of stored messages to a user admitted later, and the duplicate filter
// across a relaunch of the kit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::UnorderedElementsAre;

/// Starts every device and runs until each neighbour pair of the line is linked.
void startLine(E2EWorld& world, const std::vector<E2EDevice*>& line) {
  for (E2EDevice* device : line) device->start();
  ASSERT_TRUE(world.runUntil(
      [&] {
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
          if (!E2EWorld::linked(*line[i], *line[i + 1])) return false;
        }
        return true;
      },
      60));
}

TEST(MeshScenarioTest, AMeshMessageCrossesAChainOfTenDevicesAndABroadcastReachesEveryOne) {
  E2EWorld world;
  auto line = world.addLine(10);
  ASSERT_NO_FATAL_FAILURE(startLine(world, line));
  E2EDevice& first = *line.front();
  E2EDevice& last = *line.back();

  world.sendAndWait(first, "to the end", TransmissionMode::mesh(last.userID),
                    [&] { return last.app->count("didReceiveData mesh from d0: to the end") == 1; });
  world.sendAndWait(last, "to all", TransmissionMode::broadcast(last.userID), [&] {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i]->app->count("didReceiveData broadcast from d9: to all") != 1) return false;
    }
    return true;
  });
  world.run(30);  // nothing arrives twice, and the relays never reach the app
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    // Its two links come up in whichever order discovery found them.
    auto events = line[i]->events();
    ASSERT_EQ(events.size(), 4u) << line[i]->name;
    EXPECT_EQ(events.front(), "didStart " + line[i]->name);
    EXPECT_THAT(std::vector(events.begin() + 1, events.end() - 1),
                UnorderedElementsAre("didConnect " + line[i - 1]->name, "didConnect " + line[i + 1]->name));
    EXPECT_EQ(events.back(), "didReceiveData broadcast from d9: to all");
  }
  EXPECT_EQ(first.app->count("didReceiveData broadcast from d9: to all"), 1u);
  EXPECT_EQ(last.app->count("didReceiveData mesh from d0: to the end"), 1u);
}

TEST(MeshScenarioTest, EveryMeshMessageOfABurstToASteadyNeighbourArrivesOrIsRefusedAtTheCall) {
  // A hundred mesh messages at once, far more than the sends a neighbour may
  // have outstanding and the chains that may wait: each one the kit accepts
  // reaches the neighbour and is reported sent; the others are refused.
  E2EWorld world;
  auto line = world.addLine(2);
  ASSERT_NO_FATAL_FAILURE(startLine(world, line));
  E2EDevice& a = *line[0];
  E2EDevice& b = *line[1];
  std::vector<std::string> accepted;
  std::size_t refused = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "burst " + std::to_string(i);
    try {
      a.kit->send(Bytes(text.begin(), text.end()), TransmissionMode::mesh(b.userID));
      accepted.push_back(text);
    } catch (const VeltranaError& error) {
      EXPECT_EQ(error.kind(), VeltranaError::Kind::internalError);
      ++refused;
    }
  }
  EXPECT_EQ(accepted.size() + refused, 100u);
  EXPECT_GE(accepted.size(), 51u);
  EXPECT_TRUE(world.runUntil(
      [&] {
        return a.app->count("didSendMessage") == accepted.size() &&
               std::all_of(accepted.begin(), accepted.end(), [&](const std::string& text) {
                 return b.app->count("didReceiveData mesh from d0: " + text) == 1;
               });
      },
      600));
  // Room again once they are on their way no more.
  world.sendAndWait(a, "after", TransmissionMode::mesh(b.userID),
                    [&] { return b.app->count("didReceiveData mesh from d0: after") == 1; });
}

TEST(MeshScenarioTest, SendsRefusedInARowLeaveTheSecureConnectionAsItWas) {
  // One message in the link per peer: while the first waits for its
  // transfer, every further direct message to that peer is refused. More
  // refusals than the receiver skips message keys for (2,000): had any of
  // them moved the session on, the receiver could open nothing after them.
  VeltranaOptions options;
  options.linkMaxQueuedTransactionsPerPeer = 1;
  E2EWorld world;
  E2EDevice& a = world.add("a", testing::kHigh, {0, 0}, options);
  E2EDevice& b = world.add("b", testing::kLow, {5, 0}, options);
  a.start();
  b.start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
  world.secure(a, b);

  a.kit->send(testing::text("first"), TransmissionMode::p2p(b.userID));
  for (int i = 0; i < 2100; ++i) {
    try {
      a.kit->send(testing::text("refused"), TransmissionMode::p2p(b.userID));
      FAIL() << "accepted while the link's queue for b is full";
    } catch (const VeltranaError& error) {
      ASSERT_EQ(error.kind(), VeltranaError::Kind::internalError);
    }
  }
  ASSERT_TRUE(world.runUntil([&] {
    return b.app->count("didReceiveData p2p from a: first") == 1 && a.app->count("didSendMessage") == 1;
  }));
  world.sendAndWait(a, "after", TransmissionMode::p2p(b.userID),
                    [&] { return b.app->count("didReceiveData p2p from a: after") == 1; });
}

/// A profile, and how long a stored message is still offered under it: the
/// shorter of its sharing window and its lifetime.
struct ProfileCase {
  const char* name;
  PropagationProfile profile;
  double storedFor;  // seconds
};

void PrintTo(const ProfileCase& c, std::ostream* os) {
  *os << c.name;
}

class ProfileScenarioTest : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileScenarioTest, EveryRelayCarriesTheMessageToTheEndOfAChain) {
  E2EWorld world;
  auto line = world.addLine(5);
  for (E2EDevice* device : line) device->profile = GetParam().profile;
  ASSERT_NO_FATAL_FAILURE(startLine(world, line));
  world.sendAndWait(*line[0], "far", TransmissionMode::mesh(line[4]->userID),
                    [&] { return line[4]->app->count("didReceiveData mesh from d0: far") == 1; });
  world.sendAndWait(*line[4], "all", TransmissionMode::broadcast(line[4]->userID),
                    [&] { return line[0]->app->count("didReceiveData broadcast from d4: all") == 1; });
}

TEST_P(ProfileScenarioTest, AStoredMessageIsOfferedToAUserAdmittedWithinItsReachAndNotAfter) {
  for (double margin : {-60.0, 60.0}) {
    SCOPED_TRACE(margin);
    E2EWorld world;
    auto& a = world.add("a", "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE", {0, 0});
    a.profile = GetParam().profile;
    a.start();
    world.run(1);
    a.kit->send(testing::text("kept"), TransmissionMode::broadcast(a.userID));  // nobody to hand it to yet
    world.run(GetParam().storedFor + margin);
    auto& b = world.add("b", "11111111-1111-4111-8111-111111111111", {5, 0});
    b.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
    world.run(10);
    EXPECT_EQ(b.app->count("didReceiveData broadcast from a: kept"), margin < 0 ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProfileScenarioTest,
    ::testing::Values(ProfileCase{"Standard", PropagationProfile::standard, 15000},
                      ProfileCase{"HighDensityNetwork", PropagationProfile::highDensityNetwork, 3600},
                      ProfileCase{"SparseNetwork", PropagationProfile::sparseNetwork, 10000},
                      ProfileCase{"LongReach", PropagationProfile::longReach, 15000},
                      ProfileCase{"ShortReach", PropagationProfile::shortReach, 1800}),
    [](const auto& info) { return std::string(info.param.name); });

/// A profile and the hops a new message starts with.
struct HopsCase {
  const char* name;
  PropagationProfile profile;
  std::size_t hops;
};

void PrintTo(const HopsCase& c, std::ostream* os) {
  *os << c.name;
}

class HopsReachTest : public ::testing::TestWithParam<HopsCase> {};

TEST_P(HopsReachTest, ACopyWhoseHopsAreUsedUpIsNoLongerOfferedToANewUser) {
  // Each relay lowers the hops by one: the last of a chain of hops + 1
  // devices holds its copy with none left, the one before it with one.
  const std::size_t hops = GetParam().hops;
  E2EWorld world;
  auto line = world.addLine(hops + 1);
  for (E2EDevice* device : line) device->profile = GetParam().profile;
  ASSERT_NO_FATAL_FAILURE(startLine(world, line));
  E2EDevice& last = *line.back();
  line[0]->kit->send(testing::text("far"), TransmissionMode::broadcast(line[0]->userID));
  ASSERT_TRUE(world.runUntil([&] { return last.app->count("didReceiveData broadcast from d0: far") == 1; },
                             static_cast<double>(hops)));  // a hop takes a fraction of a second

  // Newcomers on either side of the line, each in range of one device only:
  // of the one before the last, and of the last.
  const double x = 8.0 * static_cast<double>(hops);
  auto& early = world.add("early", "00000001-0000-4000-8000-000000000000", {x - 8, 7});
  auto& late = world.add("late", "00000002-0000-4000-8000-000000000000", {x, -7});
  early.profile = late.profile = GetParam().profile;
  early.start();
  late.start();
  ASSERT_TRUE(world.runUntil(
      [&] { return E2EWorld::linked(early, *line[hops - 1]) && E2EWorld::linked(late, last); }, 60));
  world.run(10);
  EXPECT_EQ(early.app->count("didReceiveData broadcast from d0: far"), 1u);
  EXPECT_EQ(late.app->count("didReceiveData broadcast from d0: far"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, HopsReachTest,
                         ::testing::Values(HopsCase{"HighDensityNetwork",
                                                    PropagationProfile::highDensityNetwork, 50},
                                           HopsCase{"ShortReach", PropagationProfile::shortReach, 50},
                                           HopsCase{"Standard", PropagationProfile::standard, 100},
                                           HopsCase{"SparseNetwork", PropagationProfile::sparseNetwork, 100},
                                           HopsCase{"LongReach", PropagationProfile::longReach, 250}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeshScenarioTest, StoredMessagesAreOfferedToANewlyAdmittedUserHalfASecondApart) {
  E2EWorld world;
  auto& a = world.add("a", "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE", {0, 0});
  auto& b = world.add("b", "99999999-9999-4999-9999-999999999999", {5, 0});
  a.start();
  b.start();
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
  const Uuid cID = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  a.kit->send(testing::text("first"), TransmissionMode::mesh(cID));
  a.kit->send(testing::text("second"), TransmissionMode::mesh(cID));
  world.run(5);  // b has them, c is not there yet

  auto& c = world.add("c", "11111111-1111-4111-8111-111111111111", {3, 4});
  c.start();
  ASSERT_TRUE(world.runUntil([&] { return a.app->count("didConnect c") == 1; }));
  const double admitted = world.now();
  ASSERT_TRUE(world.runUntil([&] { return c.app->count("didReceiveData mesh from a: first") == 1; }, 5));
  EXPECT_GE(world.now() - admitted, 0.5);
  EXPECT_LT(world.now() - admitted, 1.0);
  ASSERT_TRUE(world.runUntil([&] { return c.app->count("didReceiveData mesh from a: second") == 1; }, 5));
  EXPECT_GE(world.now() - admitted, 1.5);
  EXPECT_LT(world.now() - admitted, 2.0);
  world.run(10);  // b's copies, offered too, are not delivered again
  EXPECT_EQ(c.app->count("didReceiveData mesh from a: first"), 1u);
  EXPECT_EQ(c.app->count("didReceiveData mesh from a: second"), 1u);
}

/// How many ids of delivered messages the receiver keeps, and how often it
/// then delivers each of two broadcasts (with one id kept, each copy that
/// comes back pushes out the id of the other).
struct FilterCase {
  const char* name;
  std::size_t keptIDs;
  std::size_t deliveries;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.name;
}

class DuplicateFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DuplicateFilterTest, ACopyArrivingAfterTheKitIsRelaunchedOnTheSameStoresIsDeliveredOnlyIfForgotten) {
  E2EWorld world;
  auto line = world.addLine(3);  // d0 - d1 - d2
  E2EDevice& source = *line[0];
  E2EDevice& receiver = *line[2];
  receiver.options.maxReceivedMessageIds = GetParam().keptIDs;
  receiver.relaunch();
  ASSERT_NO_FATAL_FAILURE(startLine(world, line));
  world.sendAndWait(source, "first", TransmissionMode::broadcast(source.userID),
                    [&] { return receiver.app->count("didReceiveData broadcast from d0: first") == 1; });
  world.sendAndWait(source, "second", TransmissionMode::broadcast(source.userID),
                    [&] { return receiver.app->count("didReceiveData broadcast from d0: second") == 1; });

  // The app is killed and launched again, then meets d0, which has handed
  // neither message to it and so offers both.
  receiver.relaunch();
  receiver.start();
  world.air.place(receiver.env, {4, 3});
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(source, receiver); }, 60));
  world.run(10);
  EXPECT_EQ(receiver.app->count("didReceiveData broadcast from d0: first"), GetParam().deliveries);
  EXPECT_EQ(receiver.app->count("didReceiveData broadcast from d0: second"), GetParam().deliveries);
}

INSTANTIATE_TEST_SUITE_P(Bounds, DuplicateFilterTest,
                         ::testing::Values(FilterCase{"Remembered", 10'000, 1},
                                           // The control: the copy does arrive.
                                           FilterCase{"ForgottenPastItsBound", 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrana
