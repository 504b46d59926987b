// The short fault soak: ten devices, 500 messages of every mode, random
// faults; the oracle is the soak engine's (see SoakEngine.h).

#include <gtest/gtest.h>

#include "SoakEngine.h"

namespace veltrana::soak {
namespace {

TEST(FaultSoakTest, TenDevicesFiveHundredMessagesUnderFaults) {
  SoakOptions options;
  options.devices = 10;
  options.messages = 500;
  options.seed = 5;  // a run with every kind of fault
  const SoakReport report = runSoak(options);
  std::cout << report.table();
  for (const auto& failure : report.failures) ADD_FAILURE() << failure;
  // The run did something worth judging.
  EXPECT_EQ(report.faultsByKind.size(), 6u);
  for (const auto& [mode, row] : report.modes) {
    EXPECT_GT(row.delivered, 0u) << mode;
    EXPECT_GT(row.reportedSent, 0u) << mode;
  }
}

}  // namespace
}  // namespace veltrana::soak
