// One slow neighbour does not hold up the mesh for the others. a is the
// central of b and c, which are out of range of each other: b on a slow link
// the kit supports, c at the air's defaults. c gets each mesh and broadcast
// message from a within a minute however long b's transfers take, and under
// steady traffic as they go out; b still gets every message, once, with no
// second transfer while one is on its way.
//
// The figures over 30 minutes of one 20 KB broadcast a minute, the hold of a
// neighbour whose link takes each exchange at the edge of its allowance, and
// the wait of a direct message to a fast central behind a slow central's
// reads are disabled in the normal suite; run them with
//   build/tests/e2e/test_e2e --gtest_also_run_disabled_tests --gtest_filter='SlowNeighbourMeasurement.*'

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "E2EWorld.h"
#include "core/LinkFraming.h"
#include "platform/bluetooth/Air.h"

namespace veltrana {
namespace {

using std::chrono::milliseconds;
using testing::E2EDevice;
using testing::E2EWorld;
using testing::lettersOfLength;

/// b's link to a: its MTU and connection timing (0: the air's defaults).
struct SlowNeighbourCase {
  const char* name;
  int mtu = 0;
  milliseconds interval{0};
  milliseconds jitter{10};
};

void PrintTo(const SlowNeighbourCase& c, std::ostream* os) {
  *os << c.name;
}

const SlowNeighbourCase kAtTheDefaults{"BAtTheDefaults"};
const SlowNeighbourCase kMtu23At125ms{"BAtMtu23And125ms", 23, milliseconds(125)};
const SlowNeighbourCase kMtu23At400ms{"BAtMtu23And400ms", 23, milliseconds(400)};

/// The devices' options for b's link: the allowance raised to cover its
/// interval where the default does not, as the option asks.
VeltranaOptions optionsFor(const SlowNeighbourCase& c) {
  return c.interval > milliseconds(125) ? testing::optionsForInterval(c.interval) : VeltranaOptions{};
}

/// a with its two neighbours, started and admitted (`linked` says whether
/// they were), with the apps' records cleared. a is the central of both, or
/// their peripheral; b's id sorts before c's, so the chains serve b first,
/// unless `cFirst`.
struct ANeighbourOnEachSide {
  explicit ANeighbourOnEachSide(const SlowNeighbourCase& slow, bool aIsCentral = true, bool cFirst = false)
      : a(world.add("a", aIsCentral ? testing::kHigh : testing::kLow, {0, 0}, optionsFor(slow))),
        b(world.add("b", idOf(aIsCentral, cFirst), {-6, 0}, optionsFor(slow))),
        c(world.add("c", idOf(aIsCentral, !cFirst), {6, 0}, optionsFor(slow))) {
    if (slow.mtu != 0) world.air.setMtu(a.env, b.env, slow.mtu);
    if (slow.interval.count() > 0) world.air.setLinkTiming(a.env, b.env, {slow.interval, slow.jitter});
    a.start();
    b.start();
    c.start();
    linked = world.runUntil([&] { return E2EWorld::linked(a, b) && E2EWorld::linked(a, c); }, 3600);
    world.clearRecords();
  }

  /// One of the two ids for b and c on their side of each link.
  static std::string idOf(bool aIsCentral, bool higher) {
    if (aIsCentral) return higher ? testing::kMiddle : testing::kLow;
    return higher ? testing::kHigh : testing::kMiddle;
  }

  /// ATT exchanges the live connection between a and b has carried.
  std::uint64_t exchangesWithB() {
    return (aIsCentral() ? world.air.connectionExchanges(a.env, b.env)
                         : world.air.connectionExchanges(b.env, a.env))
        .value_or(0);
  }
  bool aIsCentral() const { return a.userID > b.userID; }

  E2EWorld world;
  E2EDevice& a;
  E2EDevice& b;
  E2EDevice& c;
  bool linked = false;
};

std::string numbered(std::size_t n, std::size_t size) {
  return "message " + std::to_string(n) + " " + lettersOfLength(size);
}

// MARK: A long transfer to b, then a short message for c

struct BroadcastThenMesh {
  double cHasBoth = -1;  // seconds from the broadcast
  std::size_t bBroadcasts = 0;
};

BroadcastThenMesh broadcastThenMesh(const SlowNeighbourCase& slow, std::size_t size) {
  ANeighbourOnEachSide n(slow);
  BroadcastThenMesh outcome;
  if (!n.linked) return outcome;
  const std::string broadcast = lettersOfLength(size);
  const std::string broadcastLine = "didReceiveData broadcast from a: " + broadcast;
  const std::string meshLine = "didReceiveData mesh from a: for c";
  const double start = n.world.now();
  n.a.kit->send(testing::text(broadcast), TransmissionMode::broadcast(n.a.userID));
  n.a.kit->send(testing::text("for c"), TransmissionMode::mesh(n.c.userID));
  if (n.world.runUntil([&] { return n.c.app->count(broadcastLine) == 1 && n.c.app->count(meshLine) == 1; },
                       3600))
    outcome.cHasBoth = n.world.now() - start;
  n.world.runUntil([&] { return n.b.app->count(broadcastLine) >= 1; }, 3600);
  n.world.run(120);
  outcome.bBroadcasts = n.b.app->count(broadcastLine);
  return outcome;
}

// MARK: A steady stream of broadcasts

struct Stream {
  double cFirstAfter = -1;      // seconds from the first send to c's first message
  double cLongest = -1;         // the longest any message took to reach c during the stream
  std::size_t cDuring = 0;      // messages c had one period after the last send
  std::size_t bDuring = 0;      // messages b had then
  std::size_t bInTheEnd = 0;    // messages b had at the end
  double bAllAfter = -1;        // seconds from the first send until b had them all
  std::size_t bDeliveries = 0;  // b's app's deliveries, copies included
  double copiesToB = -1;        // transfers to b beyond one per message, from the link's exchanges
  std::size_t drops = 0;
};

/// `count` broadcasts of `size` bytes from a, one every `period` seconds;
/// then runs until b has them all, at most `catchUpLimit` seconds.
Stream broadcastStream(const SlowNeighbourCase& slow, std::size_t count, std::size_t size, double period,
                       double catchUpLimit) {
  ANeighbourOnEachSide n(slow);
  Stream outcome;
  if (!n.linked) return outcome;
  std::vector<std::string> lines;
  std::vector<double> sentAt;
  std::vector<double> cGot(count, -1);
  std::vector<bool> bGot(count, false);
  std::uint64_t perTransfer = 0;  // the exchanges of b's first message
  const std::uint64_t before = n.exchangesWithB();
  const double start = n.world.now();
  // Notes each first arrival; answers whether b has every message sent so far.
  auto look = [&] {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (cGot[i] < 0 && n.c.app->count(lines[i]) > 0) cGot[i] = n.world.now();
      if (!bGot[i] && n.b.app->count(lines[i]) > 0) {
        bGot[i] = true;
        if (perTransfer == 0) perTransfer = n.exchangesWithB() - before;
      }
    }
    const bool all =
        lines.size() == count && std::all_of(bGot.begin(), bGot.end(), [](bool got) { return got; });
    if (all && outcome.bAllAfter < 0) outcome.bAllAfter = n.world.now() - start;
    return all;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string message = numbered(i, size);
    lines.push_back("didReceiveData broadcast from a: " + message);
    sentAt.push_back(n.world.now());
    n.a.kit->send(testing::text(message), TransmissionMode::broadcast(n.a.userID));
    n.world.runUntil([&] { return look() && false; }, period);  // the whole period, noting arrivals
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (cGot[i] < 0) continue;
    ++outcome.cDuring;
    outcome.cLongest = std::max(outcome.cLongest, cGot[i] - sentAt[i]);
  }
  const auto firstC = std::min_element(cGot.begin(), cGot.end(),
                                       [](double x, double y) { return x >= 0 && (y < 0 || x < y); });
  if (*firstC >= 0) outcome.cFirstAfter = *firstC - start;
  outcome.bDuring = static_cast<std::size_t>(std::count(bGot.begin(), bGot.end(), true));
  n.world.runUntil(look, catchUpLimit);
  n.world.run(120);  // any copy still coming
  outcome.bInTheEnd = static_cast<std::size_t>(std::count(bGot.begin(), bGot.end(), true));
  for (const std::string& line : lines) outcome.bDeliveries += n.b.app->count(line);
  if (perTransfer > 0) {
    outcome.copiesToB = static_cast<double>(n.exchangesWithB() - before) / static_cast<double>(perTransfer) -
                        static_cast<double>(outcome.bInTheEnd);
  }
  outcome.drops = n.a.app->count("didDisconnect b");
  return outcome;
}

// MARK: A neighbour at the edge of each bound

/// What b, at MTU 23 with each ATT exchange at the edge of the default
/// allowance (149 ms plus up to 1 ms of jitter, against 150 ms), did with the
/// largest broadcast, and how c fared with the short mesh messages a sent it
/// once a minute meanwhile.
struct EdgeHold {
  double bHeld = -1;  // seconds from the send to b's delivery
  std::size_t bDeliveries = 0;
  std::size_t cMessages = 0;  // sent to c while b held the transfer
  double cLongest = -1;       // the longest one took, 60 when one took longer
  std::size_t drops = 0;
};

EdgeHold holdAtTheEdge() {
  const SlowNeighbourCase edge{"BAtMtu23AndTheEdgeOfTheAllowance", 23, milliseconds(149), milliseconds(1)};
  ANeighbourOnEachSide n(edge);
  EdgeHold outcome;
  if (!n.linked) return outcome;
  const std::string largest = lettersOfLength(kLargestFramablePayloadLength - 28);  // its sealing adds 28
  const std::string line = "didReceiveData broadcast from a: " + largest;
  const double start = n.world.now();
  n.a.kit->send(testing::text(largest), TransmissionMode::broadcast(n.a.userID));
  while (n.b.app->count(line) == 0 && outcome.cMessages < 60) {
    const std::string message = "minute " + std::to_string(outcome.cMessages++);
    const double sent = n.world.now();
    n.a.kit->send(testing::text(message), TransmissionMode::mesh(n.c.userID));
    const bool arrived =
        n.world.runUntil([&] { return n.c.app->count("didReceiveData mesh from a: " + message) == 1; }, 60);
    outcome.cLongest = std::max(outcome.cLongest, arrived ? n.world.now() - sent : 60.0);
    n.world.runUntil([&] { return n.b.app->count(line) == 1; }, std::max(0.0, sent + 60 - n.world.now()));
  }
  if (n.b.app->count(line) == 1) outcome.bHeld = n.world.now() - start;
  n.world.run(120);
  outcome.bDeliveries = n.b.app->count(line);
  outcome.drops = n.a.app->count("didDisconnect b");
  return outcome;
}

TEST(SlowNeighbourScenarioTest, ANeighbourAtTheEdgeOfEachBoundHoldsItsOwnTransferOnly) {
  // 255 chunks of 30 exchanges each: b holds the transfer for most of the
  // 20 minutes its bounds allow, and c gets each message within a minute.
  const EdgeHold outcome = holdAtTheEdge();
  EXPECT_GT(outcome.bHeld, 15 * 60);
  EXPECT_EQ(outcome.bDeliveries, 1u);
  EXPECT_EQ(outcome.drops, 0u);
  EXPECT_GE(outcome.cMessages, 15u);
  EXPECT_LT(outcome.cLongest, 60);
}

// MARK: The table

class SlowNeighbourTest : public ::testing::TestWithParam<SlowNeighbourCase> {};

TEST_P(SlowNeighbourTest, ABroadcastThenAMeshMessageReachTheNeighbourOnAFreeLinkWithinAMinute) {
  // 40 KB take b about five minutes at MTU 23 and 125 ms.
  const BroadcastThenMesh outcome = broadcastThenMesh(GetParam(), 40 * 1024);
  ASSERT_GE(outcome.cHasBoth, 0);
  EXPECT_LT(outcome.cHasBoth, 60);
  EXPECT_EQ(outcome.bBroadcasts, 1u);
}

TEST_P(SlowNeighbourTest, UnderASteadyStreamTheNeighbourOnAFreeLinkGetsEachMessageAsItGoesOut) {
  // At MTU 23 and 125 ms b always has transfers under way while a stream
  // lasts: one 20 KB broadcast a minute takes b well over two minutes each,
  // as many as it may have outstanding from the eighth minute on; one 3 KB
  // broadcast every 10 s takes b about 21 s each, less than the send
  // time-out, so b's sends keep entering the wait while earlier ones hold it.
  struct StreamCase {
    std::size_t count;
    std::size_t size;
    double period;
  };
  for (const StreamCase& stream : {StreamCase{10, 20 * 1024, 60}, StreamCase{30, 3 * 1024, 10}}) {
    SCOPED_TRACE(stream.size);
    const Stream outcome = broadcastStream(GetParam(), stream.count, stream.size, stream.period, 3 * 3600);
    EXPECT_GE(outcome.cDuring, stream.count - 1);  // the last may come after the stream's last period
    EXPECT_LT(outcome.cLongest, 45);
    EXPECT_EQ(outcome.bInTheEnd, stream.count);
    EXPECT_EQ(outcome.bDeliveries, stream.count);
    EXPECT_LT(outcome.copiesToB, 0.5);
    EXPECT_EQ(outcome.drops, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SlowNeighbourTest, ::testing::Values(kAtTheDefaults, kMtu23At125ms),
                         [](const auto& info) { return std::string(info.param.name); });

// MARK: Measurements

std::string seconds(double s) {
  return s < 0 ? std::string("-") : std::to_string(s).substr(0, std::to_string(s).find('.') + 2);
}

// Prints, for b at the defaults, at MTU 23 and 125 ms and at MTU 23 and
// 400 ms (the allowance raised as its option asks), when c had a 40 KB
// broadcast and the mesh message a sent it next; and over 30 minutes of one
// 20 KB broadcast a minute: c's time to the first message, c's count during
// the stream and the longest a message took to reach c; b's count during
// the stream, at the end and when it had them all; b's deliveries and the
// copies b was sent (transfers' worth of exchanges beyond one per message).
TEST(SlowNeighbourMeasurement, DISABLED_AStreamOfBroadcastsToAFreeAndASlowNeighbour) {
  std::printf("| b's link | c had a 40 KB broadcast and a mesh message after (s) | b's deliveries |\n");
  std::printf("|---|---:|---:|\n");
  for (const SlowNeighbourCase& c : {kAtTheDefaults, kMtu23At125ms, kMtu23At400ms}) {
    const BroadcastThenMesh o = broadcastThenMesh(c, 40 * 1024);
    std::printf("| %s | %s | %zu |\n", c.name, seconds(o.cHasBoth).c_str(), o.bBroadcasts);
  }
  std::printf(
      "| b's link | c's first (s) | c during 30 min | c's longest (s) | b during 30 min | b in the end "
      "| b had all after (s) | b's deliveries | copies to b | drops |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const SlowNeighbourCase& c : {kAtTheDefaults, kMtu23At125ms, kMtu23At400ms}) {
    const Stream o = broadcastStream(c, 30, 20 * 1024, 60, 6 * 3600);
    std::printf("| %s | %s | %zu | %s | %zu | %zu | %s | %zu | %.2f | %zu |\n", c.name,
                seconds(o.cFirstAfter).c_str(), o.cDuring, seconds(o.cLongest).c_str(), o.bDuring,
                o.bInTheEnd, seconds(o.bAllAfter).c_str(), o.bDeliveries, o.copiesToB, o.drops);
    std::fflush(stdout);
  }
}

// Prints how long b, whose link takes each exchange at the edge of the
// allowance, held the largest broadcast, and how c fared meanwhile.
TEST(SlowNeighbourMeasurement, DISABLED_ANeighbourAtTheEdgeOfEachBoundHoldsOneTransfer) {
  const EdgeHold o = holdAtTheEdge();
  std::printf(
      "| b held the largest broadcast (s) | b's deliveries | c's messages meanwhile | c's longest (s) | "
      "drops |\n");
  std::printf("|---:|---:|---:|---:|---:|\n");
  std::printf("| %s | %zu | %zu | %s | %zu |\n", seconds(o.bHeld).c_str(), o.bDeliveries, o.cMessages,
              seconds(o.cLongest).c_str(), o.drops);
}

// Prints how long a direct message from a to c, a central at the defaults,
// takes after one or three 5 KB broadcasts, when a is the peripheral of both
// and b, its other central, reads at MTU 23 and 125 ms (and at the
// defaults), with b or c served first by the broadcasts' chains: a
// peripheral serves its centrals' reads one transaction at a time.
TEST(SlowNeighbourMeasurement, DISABLED_ADirectMessageToAFastCentralBehindASlowCentralsReads) {
  std::printf(
      "| b's link | served first | broadcasts | direct message to c after (s) |\n|---|---|---:|---:|\n");
  for (const SlowNeighbourCase& c : {kAtTheDefaults, kMtu23At125ms}) {
    for (bool cFirst : {false, true}) {
      for (std::size_t broadcasts : {1u, 3u}) {
        ANeighbourOnEachSide n(c, /*aIsCentral=*/false, cFirst);
        ASSERT_TRUE(n.linked);
        for (std::size_t i = 0; i < broadcasts; ++i)
          n.a.kit->send(testing::text(numbered(i, 5000)), TransmissionMode::broadcast(n.a.userID));
        const double start = n.world.now();
        n.a.kit->send(testing::text("direct"), TransmissionMode::p2p(n.c.userID));
        double after = -1;
        if (n.world.runUntil([&] { return n.c.app->count("didReceiveData p2p from a: direct") == 1; }, 3600))
          after = n.world.now() - start;
        std::printf("| %s | %s | %zu | %s |\n", c.name, cFirst ? "c" : "b", broadcasts,
                    seconds(after).c_str());
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace
}  // namespace veltrana
