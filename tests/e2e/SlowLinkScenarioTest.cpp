// Direct messages toward a peripheral over slow links: the smallest MTU and
// the long connection intervals of low-power settings, where one 512-byte
// chunk takes 30 ATT exchanges. A healthy link carries its messages at the
// pace the protocol allows and is never dropped for it.
//
// Slower links than the default allowance covers are configured as the
// options ask: linkAttExchangeAllowance raised to cover the link's
// connection interval, and the bounds of connecting and admitting raised so
// the pair links at all; the receiver's idle bound follows the allowance.
//
// The measurements of delivery, drops and time over grids of MTUs,
// connection intervals and sizes are disabled in the normal suite; run them with
//   build/tests/e2e/test_e2e --gtest_also_run_disabled_tests --gtest_filter='SlowLinkMeasurement.*'

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "E2EWorld.h"
#include "core/LinkFraming.h"

namespace veltrana {
namespace {

namespace bt = platform::bluetooth;
using testing::E2EDevice;
using testing::E2EWorld;
using testing::lettersOfLength;
using testing::optionsForInterval;

/// What became of one direct message from a (the central) to b.
struct Outcome {
  bool admitted = false;
  double admittedAfter = -1;  // seconds from the start of both devices
  bool delivered = false;
  bool reportedSent = false;
  std::size_t drops = 0;       // links a lost to b while the message was under way
  double deliveredAfter = -1;  // seconds from the send, when delivered
  double sentAfter = -1;       // seconds from the send, when reported sent
};

/// Links a and b on an air of this MTU and connection interval, sends `size`
/// bytes from a to b (or, `fromPeripheral`, from b to a) as a direct message
/// and runs until it has been delivered and reported sent, or for
/// `limitSeconds`.
Outcome sendOverSlowLink(int mtu, std::chrono::milliseconds interval, std::size_t size, double limitSeconds,
                         const VeltranaOptions& kitOptions = {}, bool fromPeripheral = false) {
  bt::AirOptions options;
  options.mtu = mtu;
  E2EWorld world(options);
  E2EDevice& a = world.add("a", testing::kHigh, {0, 0}, kitOptions);
  E2EDevice& b = world.add("b", testing::kLow, {5, 0}, kitOptions);
  // Fixed for the pair: the kit's request for low latency does not shorten it.
  world.air.setLinkTiming(a.env, b.env, {interval, options.timing.jitter});
  a.start();
  b.start();
  Outcome outcome;
  const double started = world.now();
  outcome.admitted = world.runUntil([&] { return E2EWorld::linked(a, b); }, 3600);
  if (!outcome.admitted) return outcome;
  outcome.admittedAfter = world.now() - started;
  world.clearRecords();

  E2EDevice& from = fromPeripheral ? b : a;
  E2EDevice& to = fromPeripheral ? a : b;
  const std::string message = lettersOfLength(size);
  const std::string received = "didReceiveData p2p from " + from.name + ": " + message;
  const double start = world.now();
  from.kit->send(testing::text(message), TransmissionMode::p2p(to.userID));
  world.runUntil(
      [&] {
        if (outcome.deliveredAfter < 0 && to.app->count(received) == 1)
          outcome.deliveredAfter = world.now() - start;
        if (outcome.sentAfter < 0 && from.app->count("didSendMessage") == 1)
          outcome.sentAfter = world.now() - start;
        return outcome.deliveredAfter >= 0 && outcome.sentAfter >= 0;
      },
      limitSeconds);
  outcome.delivered = to.app->count(received) == 1;
  outcome.reportedSent = from.app->count("didSendMessage") == 1;
  outcome.drops = a.app->count("didDisconnect b");
  return outcome;
}

struct SlowLinkCase {
  const char* name;
  int mtu;
  std::chrono::milliseconds interval;
};

void PrintTo(const SlowLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class SlowLinkTest : public ::testing::TestWithParam<SlowLinkCase> {};

// Every 512-byte chunk is a long write of 30 exchanges at MTU 23: 3 s at a
// 100 ms interval and 3.75 s at 125 ms, each acknowledged in due course.
TEST_P(SlowLinkTest, AMessageOfSeveralChunksIsDeliveredAndReportedSentWithoutADrop) {
  const Outcome outcome = sendOverSlowLink(GetParam().mtu, GetParam().interval, 1024, 120);
  ASSERT_TRUE(outcome.admitted);
  EXPECT_TRUE(outcome.delivered);
  EXPECT_TRUE(outcome.reportedSent);
  EXPECT_EQ(outcome.drops, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    SmallestMtu, SlowLinkTest,
    ::testing::Values(SlowLinkCase{"HighLatencyInterval", 23, std::chrono::milliseconds(100)},
                      SlowLinkCase{"LowPowerInterval", 23, std::chrono::milliseconds(125)}),
    [](const auto& info) { return std::string(info.param.name); });

// A direct message of two payload chunks over links slower than the default
// allowance covers, with the allowance raised as its option asks and the
// receiver's idle bound left at its default: one 512-byte chunk takes longer
// than that default (30 exchanges at MTU 23, 4 at MTU 185), and the message
// still arrives, is reported sent, and the link is never dropped. The first
// row is the control at the default allowance; the last ones set the idle
// bound to its smallest, which the sender's own bound overrides.
struct ConfiguredSlowLinkCase {
  const char* name;
  int mtu;
  std::chrono::milliseconds interval;
  bool fromPeripheral = false;        // the central reads the message
  std::chrono::milliseconds idle{0};  // linkIncomingPacketIdleTimeout when set
};

void PrintTo(const ConfiguredSlowLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfiguredSlowLinkTest : public ::testing::TestWithParam<ConfiguredSlowLinkCase> {};

TEST_P(ConfiguredSlowLinkTest, AMessageReportedSentIsDelivered) {
  const auto& c = GetParam();
  VeltranaOptions options = optionsForInterval(c.interval);
  if (c.idle.count() > 0) options.linkIncomingPacketIdleTimeout = c.idle;
  const Outcome outcome = sendOverSlowLink(c.mtu, c.interval, 1024, 900, options, c.fromPeripheral);
  ASSERT_TRUE(outcome.admitted);
  EXPECT_TRUE(outcome.delivered);
  EXPECT_TRUE(outcome.reportedSent);
  EXPECT_EQ(outcome.drops, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    RaisedAllowance, ConfiguredSlowLinkTest,
    ::testing::Values(
        ConfiguredSlowLinkCase{"DefaultAllowanceAtMtu23", 23, std::chrono::milliseconds(125)},
        ConfiguredSlowLinkCase{"Mtu23At400ms", 23, std::chrono::milliseconds(400)},
        ConfiguredSlowLinkCase{"Mtu185At3s", 185, std::chrono::milliseconds(3000)},
        ConfiguredSlowLinkCase{"Mtu23AtTheLongestInterval", 23, std::chrono::milliseconds(3975)},
        ConfiguredSlowLinkCase{"Mtu517AtTheLongestInterval", 517, std::chrono::milliseconds(3975)},
        ConfiguredSlowLinkCase{"ReadByTheCentralAtMtu23And1s", 23, std::chrono::milliseconds(1000), true},
        ConfiguredSlowLinkCase{"SmallestIdleSettingWrittenAtMtu23", 23, std::chrono::milliseconds(30), false,
                               std::chrono::milliseconds(1)},
        ConfiguredSlowLinkCase{"SmallestIdleSettingReadAtMtu23", 23, std::chrono::milliseconds(30), true,
                               std::chrono::milliseconds(1)}),
    [](const auto& info) { return std::string(info.param.name); });

// Prints, for direct messages of 1 KiB and of the largest framable size
// toward a peripheral, at MTU 23 and 185 and connection intervals of 15, 30,
// 100 and 125 ms: whether the message was delivered and reported sent, how
// often the link was dropped, and how long delivery and the sent report took.
TEST(SlowLinkMeasurement, DISABLED_DeliveryDropsAndTimeTowardAPeripheral) {
  std::printf(
      "| size (bytes) | MTU | interval (ms) | delivered | reported sent | drops | delivered after (s) | "
      "sent after (s) |\n");
  std::printf("|---:|---:|---:|:---:|:---:|---:|---:|---:|\n");
  for (std::size_t size : {std::size_t{1024}, kLargestFramablePayloadLength}) {
    for (int mtu : {23, 185}) {
      for (int ms : {15, 30, 100, 125}) {
        // Generous: the largest message at MTU 23 and 125 ms takes about 16 minutes.
        const double limit = size == 1024 ? 300 : 3000;
        const Outcome o = sendOverSlowLink(mtu, std::chrono::milliseconds(ms), size, limit);
        auto seconds = [](double s) { return s < 0 ? std::string("-") : std::to_string(s).substr(0, 7); };
        std::printf("| %zu | %d | %d | %s | %s | %zu | %s | %s |\n", size, mtu, ms,
                    !o.admitted ? "not admitted" : (o.delivered ? "yes" : "no"),
                    o.reportedSent ? "yes" : "no", o.drops, seconds(o.deliveredAfter).c_str(),
                    seconds(o.sentAfter).c_str());
        std::fflush(stdout);
      }
    }
  }
}

// Prints, for a direct message of 1 KiB toward a peripheral and toward a
// central at MTU 23, 185
// and 517 and connection intervals from 30 ms up to the longest the
// allowance takes, with the options set for the interval
// (optionsForInterval): whether it was delivered and reported sent, how often
// the link was dropped, and how long delivery and the sent report took.
TEST(SlowLinkMeasurement, DISABLED_DeliveryWithTheAllowanceRaisedForTheInterval) {
  std::printf(
      "| toward | MTU | interval (ms) | allowance (ms) | admitted after (s) | delivered | reported sent | "
      "drops | "
      "delivered after (s) | sent after (s) |\n");
  std::printf("|---|---:|---:|---:|---:|:---:|:---:|---:|---:|---:|\n");
  for (bool fromPeripheral : {false, true}) {
    for (int mtu : {23, 185, 517}) {
      for (int ms : {30, 125, 400, 1000, 2000, 3000, 3975}) {
        const auto interval = std::chrono::milliseconds(ms);
        const VeltranaOptions options = optionsForInterval(interval);
        const Outcome o = sendOverSlowLink(mtu, interval, 1024, 3600, options, fromPeripheral);
        auto seconds = [](double s) { return s < 0 ? std::string("-") : std::to_string(s).substr(0, 7); };
        std::printf("| %s | %d | %d | %lld | %s | %s | %s | %zu | %s | %s |\n",
                    fromPeripheral ? "central" : "peripheral", mtu, ms,
                    static_cast<long long>(options.linkAttExchangeAllowance.count()),
                    seconds(o.admittedAfter).c_str(),
                    !o.admitted ? "not admitted" : (o.delivered ? "yes" : "no"),
                    o.reportedSent ? "yes" : "no", o.drops, seconds(o.deliveredAfter).c_str(),
                    seconds(o.sentAfter).c_str());
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace
}  // namespace veltrana
