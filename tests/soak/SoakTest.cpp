// The short fault soaks: ten devices, 500 messages of every mode, random
// faults; and fifteen devices under traffic heavier than the links carry.
// The oracle is the soak engine's (see SoakEngine.h).

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "SoakEngine.h"

namespace veltrana::soak {
namespace {

TEST(FaultSoakTest, TenDevicesFiveHundredMessagesUnderFaults) {
  // Which faults a seed draws shifts whenever the kit draws its randomness
  // differently, so runs go on with further seeds (each judged whole) until
  // every kind of fault has been seen, within a few runs.
  std::set<std::string> kindsSeen;
  for (std::uint64_t seed : {5, 1, 10, 4}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SoakOptions options;
    options.devices = 10;
    options.messages = 500;
    options.seed = seed;
    const SoakReport report = runSoak(options);
    std::cout << report.table();
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
    // The run did something worth judging.
    for (const auto& [mode, row] : report.modes) {
      EXPECT_GT(row.delivered, 0u) << mode;
      EXPECT_GT(row.reportedSent, 0u) << mode;
    }
    for (const auto& [kind, count] : report.faultsByKind) kindsSeen.insert(kind);
    if (kindsSeen.size() == 6) break;
  }
  EXPECT_EQ(kindsSeen.size(), 6u);
}

TEST(FaultSoakTest, FifteenDevicesUnderHeavierTrafficThanTheLinksCarry) {
  // A send every 30 ms: relayed traffic far beyond what the links carry.
  // Direct messages over steady links still arrive within a few seconds,
  // and once the traffic stops everything queued ends and the kit is idle
  // again well within the drain bound.
  for (std::uint64_t seed : {1, 3, 2}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SoakOptions options;
    options.devices = 15;
    options.messages = 1000;
    options.sendInterval = 0.03;
    options.seed = seed;
    options.heavy = true;
    options.deliveryBound = 10;
    options.drainBound = 90;
    const SoakReport report = runSoak(options);
    std::cout << report.table();
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
    EXPECT_GT(report.modes.at("p2p").delivered, 0u);
    EXPECT_FALSE(report.p2pLatencies.empty());
    EXPECT_GE(report.drainSeconds, 0);
  }
}

TEST(FaultSoakTest, TheDrainHoldsPairsWhoseLastFaultItSetsOffToTheBoundAfterTheirRelink) {
  // Every connection still holds a failed write when the drain's probes go
  // out: each probe's first write sets the fault off and the link drops with
  // the probes queued on it. The oracle knows these pairs to be impaired; the
  // run passes once their probes, sent again after the relink, arrive.
  SoakOptions options;
  options.devices = 6;
  options.messages = 500;
  options.faultRate = 0;
  options.seed = 3;
  options.armWritesAtEnd = true;
  const SoakReport report = runSoak(options);
  std::cout << report.table();
  for (const auto& failure : report.failures) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace veltrana::soak
