// Mesh and broadcast messages the kit accepted reach their neighbour: when
// the sender stops and starts again, or is killed and launched again, while
// the transfer is under way; when one transfer takes longer than the mesh
// send time-out, without filling the link with copies; and past a neighbour
// whose connection can never carry the message.
//
// The measurement of copies after delivery and of a later direct message's
// delay for long mesh transfers is disabled in the normal suite; run it with
//   build/tests/e2e/test_e2e --gtest_also_run_disabled_tests --gtest_filter='MeshTransferMeasurement.*'

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "E2EWorld.h"
#include "core/LinkFraming.h"
#include "platform/bluetooth/Air.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using testing::E2EDevice;
using testing::E2EWorld;
using testing::lettersOfLength;

// MARK: A restart while the message is under way

enum class Restart { stopAndStart, killAndRelaunch };

struct RestartCase {
  const char* name;
  Restart restart;
  bool broadcast;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

class RestartMidSendTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartMidSendTest, TheMessageReachesTheNeighbourOnceTheTwoAreAdmittedAgain) {
  // a (the central) hands 3 KB to b, and 50 ms later, before the transfer has
  // ended, its service goes down and comes back (or the app is killed and
  // launched again). b stays in range all along.
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  E2EDevice& a = world.device("a");
  E2EDevice& b = world.device("b");
  world.clearRecords();
  const std::string message = lettersOfLength(3000);
  const std::string mode = GetParam().broadcast ? "broadcast" : "mesh";
  const std::string received = "didReceiveData " + mode + " from a: " + message;
  a.kit->send(testing::text(message), GetParam().broadcast ? TransmissionMode::broadcast(a.userID)
                                                           : TransmissionMode::mesh(b.userID));
  world.run(0.05);
  ASSERT_EQ(b.app->count(received), 0u) << "the transfer ended before the restart";
  if (GetParam().restart == Restart::stopAndStart) {
    a.kit->stop();
    ASSERT_TRUE(world.runUntil([&] { return a.app->count("didStop") == 1; }, 5));
  } else {
    a.relaunch();
  }
  a.start();
  EXPECT_TRUE(world.runUntil([&] { return b.app->count(received) == 1; }, 60));
  EXPECT_TRUE(world.runUntil([&] { return a.app->count("didSendMessage") >= 1; }, 30));
  world.run(30);
  EXPECT_EQ(b.app->count(received), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, RestartMidSendTest,
    ::testing::Values(RestartCase{"MeshStopAndStart", Restart::stopAndStart, false},
                      RestartCase{"MeshKillAndRelaunch", Restart::killAndRelaunch, false},
                      RestartCase{"BroadcastStopAndStart", Restart::stopAndStart, true},
                      RestartCase{"BroadcastKillAndRelaunch", Restart::killAndRelaunch, true}),
    [](const auto& info) { return std::string(info.param.name); });

// MARK: Transfers longer than the mesh send time-out

/// What became of one long mesh message from a (the central) to b, and of a
/// direct message sent `laterSeconds` after it arrived.
struct LongTransfer {
  bool delivered = false;
  std::size_t deliveries = 0;
  double deliveredAfter = -1;                // seconds from the send
  std::uint64_t firstTransferExchanges = 0;  // ATT exchanges until delivery
  std::uint64_t exchangesAfterDelivery = 0;  // until the direct message is sent
  double directAfter = -1;                   // seconds from its send to its arrival
  std::size_t drops = 0;
};

LongTransfer sendLongMeshMessage(int mtu, std::chrono::milliseconds interval, std::size_t size,
                                 double laterSeconds) {
  bt::AirOptions options;
  options.mtu = mtu;
  E2EWorld world(options);
  E2EDevice& a = world.add("a", testing::kHigh, {0, 0});
  E2EDevice& b = world.add("b", testing::kLow, {5, 0});
  world.air.setLinkTiming(a.env, b.env, {interval, options.timing.jitter});
  a.start();
  b.start();
  LongTransfer outcome;
  if (!world.runUntil([&] { return E2EWorld::linked(a, b); }, 120)) return outcome;
  world.clearRecords();
  auto exchanges = [&] { return world.air.connectionExchanges(a.env, b.env).value_or(0); };

  const std::string message = lettersOfLength(size);
  const std::string received = "didReceiveData mesh from a: " + message;
  const double start = world.now();
  const std::uint64_t before = exchanges();
  a.kit->send(testing::text(message), TransmissionMode::mesh(b.userID));
  outcome.delivered = world.runUntil([&] { return b.app->count(received) >= 1; }, 3000);
  if (!outcome.delivered) return outcome;
  outcome.deliveredAfter = world.now() - start;
  const std::uint64_t atDelivery = exchanges();
  outcome.firstTransferExchanges = atDelivery - before;

  world.run(laterSeconds);
  outcome.exchangesAfterDelivery = exchanges() >= atDelivery ? exchanges() - atDelivery : 0;
  const double directSent = world.now();
  a.kit->send(testing::text("later"), TransmissionMode::p2p(b.userID));
  if (world.runUntil([&] { return b.app->count("didReceiveData p2p from a: later") == 1; }, 3000))
    outcome.directAfter = world.now() - directSent;
  outcome.deliveries = b.app->count(received);
  outcome.drops = a.app->count("didDisconnect b");
  return outcome;
}

struct LongTransferCase {
  const char* name;
  int mtu;
  std::chrono::milliseconds interval;
  std::size_t size;
};

void PrintTo(const LongTransferCase& c, std::ostream* os) {
  *os << c.name;
}

class LongMeshTransferTest : public ::testing::TestWithParam<LongTransferCase> {};

// Each transfer takes longer than the 30 s of the mesh send time-out.
TEST_P(LongMeshTransferTest, IsSentOnceAndLeavesTheLinkFreeForLaterMessages) {
  const LongTransferCase& c = GetParam();
  const LongTransfer outcome = sendLongMeshMessage(c.mtu, c.interval, c.size, 600);
  ASSERT_TRUE(outcome.delivered);
  EXPECT_GT(outcome.deliveredAfter, 30);
  EXPECT_EQ(outcome.deliveries, 1u);
  EXPECT_EQ(outcome.drops, 0u);
  // Beyond the report of the transfer that arrived, the link is quiet: less
  // than a tenth of one more copy's exchanges (a copy would take them all).
  EXPECT_LT(outcome.exchangesAfterDelivery, outcome.firstTransferExchanges / 10);
  ASSERT_GE(outcome.directAfter, 0);
  EXPECT_LT(outcome.directAfter, 15);
}

INSTANTIATE_TEST_SUITE_P(
    PastTheSendTimeOut, LongMeshTransferTest,
    ::testing::Values(LongTransferCase{"Mtu23At125msOf8KiB", 23, std::chrono::milliseconds(125), 8192},
                      LongTransferCase{"DefaultMtuAt30msOfTheLargest", 185, std::chrono::milliseconds(30),
                                       kLargestFramablePayloadLength}),
    [](const auto& info) { return std::string(info.param.name); });

// Prints, for long mesh transfers toward a peripheral, when the message
// arrived, how many copies' worth of ATT exchanges the link carried in the
// ten minutes after it arrived, and how long a direct message sent then took.
TEST(MeshTransferMeasurement, DISABLED_CopiesAfterDeliveryAndALaterDirectMessage) {
  std::printf(
      "| size (bytes) | MTU | interval (ms) | delivered after (s) | deliveries | copies after delivery | "
      "later direct message (s) | drops |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const LongTransferCase cases[] = {
      {"", 23, std::chrono::milliseconds(30), 17 * 1024},
      {"", 23, std::chrono::milliseconds(125), 4096},
      {"", 23, std::chrono::milliseconds(125), 8192},
      {"", 185, std::chrono::milliseconds(30), kLargestFramablePayloadLength},
  };
  for (const LongTransferCase& c : cases) {
    const LongTransfer o = sendLongMeshMessage(c.mtu, c.interval, c.size, 600);
    const double copies = o.firstTransferExchanges == 0 ? 0
                                                        : static_cast<double>(o.exchangesAfterDelivery) /
                                                              static_cast<double>(o.firstTransferExchanges);
    std::printf("| %zu | %d | %d | %.1f | %zu | %.2f | %.1f | %zu |\n", c.size, c.mtu,
                static_cast<int>(c.interval.count()), o.deliveredAfter, o.deliveries, copies, o.directAfter,
                o.drops);
    std::fflush(stdout);
  }
}

// MARK: A neighbour that can never take the message

TEST(MeshDeliveryScenarioTest, ANeighbourWhoseConnectionCannotCarryAMessageLeavesItForOneThatCan) {
  // b is a's central at MTU 23: a chunk toward b is 20 bytes, so a message
  // larger than 5,100 bytes can never go to b. a sends 6 KB for c, who is out
  // of range; many direct messages to b end meanwhile; then c comes.
  for (int directMessages : {5, 200}) {
    SCOPED_TRACE(directMessages);
    E2EWorld world;
    E2EDevice& b = world.add("b", testing::kHigh, {0, 0});
    E2EDevice& a = world.add("a", testing::kMiddle, {5, 0});
    E2EDevice& c = world.add("c", testing::kLow, {40, 0});
    world.air.setMtu(b.env, a.env, 23);
    a.start();
    b.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }));
    const std::string message = lettersOfLength(6 * 1024);
    a.kit->send(testing::text(message), TransmissionMode::mesh(c.userID));
    for (int i = 0; i < directMessages; ++i) {
      const std::string text = "direct " + std::to_string(i);
      world.sendAndWait(a, text, TransmissionMode::p2p(b.userID),
                        [&] { return b.app->count("didReceiveData p2p from a: " + text) == 1; });
    }
    c.start();
    world.air.place(c.env, {0, 5});
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, c); }, 60));
    EXPECT_TRUE(
        world.runUntil([&] { return c.app->count("didReceiveData mesh from a: " + message) == 1; }, 30));
  }
}

}  // namespace
}  // namespace veltrana
