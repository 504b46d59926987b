/*
 * Checks checkOptions against every bounded setting of VeltranaOptions. A table gives each
 * setting's lowest and highest accepted value, with a setter that writes a long long into the
 * right member. The test applies each bound, and each value one past it, to default options. Every
 * refusal must be a std::invalid_argument whose message starts with the setting's name, so the
 * broken rule reported first belongs to that setting. Further cases cover values past what a clock
 * or a count holds, and the rule that the back-off cap is at least the rescan interval.
 */
#include "core/OptionsCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace veltrana {
namespace {

using std::chrono::milliseconds;

// One setting's range: the lowest and the highest value accepted; one less
// and one more are refused.
struct Range {
  // The name the refusal message must start with.
  const char* setting;
  std::function<void(VeltranaOptions&, long long)> set;
  long long lowest;
  long long highest;
};

// Builds a setter for a milliseconds member through a pointer to member, so each setting needs one
// table line.
template <auto Member>
std::function<void(VeltranaOptions&, long long)> duration() {
  return [](VeltranaOptions& o, long long ms) { o.*Member = milliseconds(ms); };
}
template <auto Member>
std::function<void(VeltranaOptions&, long long)> count() {
  // Count members are size_t, so n is cast. Every count range here starts at 1, so the refused
  // lower value is 0 and never negative.
  return [](VeltranaOptions& o, long long n) { o.*Member = static_cast<std::size_t>(n); };
}

// Milliseconds in a day: 24 × 60 × 60 × 1000.
constexpr long long kDay = 86'400'000;  // ms
constexpr long long kCount = 1'000'000;

std::vector<Range> ranges() {
  using O = VeltranaOptions;
  // messageIdsSaveWindow accepts zero and stops at 5 seconds, maximumAllowedConnections also
  // accepts zero, and every other setting starts at one.
  return {
      {"messageIdsSaveWindow", duration<&O::messageIdsSaveWindow>(), 0, 5'000},
      {"meshSendTimeout", duration<&O::meshSendTimeout>(), 1, kDay},
      {"bleStartTimeout", duration<&O::bleStartTimeout>(), 1, kDay},
      {"bleConnectionAttemptTimeout", duration<&O::bleConnectionAttemptTimeout>(), 1, kDay},
      // The back-off cap follows the interval, so that only the interval's own rule decides.
      {"bleRescanInterval",
       [](O& o, long long ms) { o.bleRescanInterval = o.bleRetryBackoffMax = milliseconds(ms); }, 1, kDay},
      {"bleRetryBackoffMax",
       [](O& o, long long ms) {
         o.bleRetryBackoffMax = milliseconds(ms);
         // The interval is pinned at its minimum of 1 ms, so the cap's lowest value of 1 ms does
         // not fall below it. At 0 ms the cap breaks both its range and the interval rule, and the
         // refusal must still name bleRetryBackoffMax.
         o.bleRescanInterval = milliseconds(1);
       },
       1, kDay},
      {"handshakeTimeout", duration<&O::handshakeTimeout>(), 1, kDay},
      {"linkIncomingPacketIdleTimeout", duration<&O::linkIncomingPacketIdleTimeout>(), 1, kDay},
      {"linkCentralReadTimeout", duration<&O::linkCentralReadTimeout>(), 1, kDay},
      {"maxReceivedMessageIds", count<&O::maxReceivedMessageIds>(), 1, kCount},
      {"maxSentMessageIds", count<&O::maxSentMessageIds>(), 1, kCount},
      {"maxReachMessageIds", count<&O::maxReachMessageIds>(), 1, kCount},
      {"meshMaxOutstandingSendsPerPeer", count<&O::meshMaxOutstandingSendsPerPeer>(), 1, kCount},
      {"meshMaxWaitingChains", count<&O::meshMaxWaitingChains>(), 1, kCount},
      {"bleMaxIgnoredPeers", count<&O::bleMaxIgnoredPeers>(), 1, kCount},
      {"bleMaxBackedOffPeers", count<&O::bleMaxBackedOffPeers>(), 1, kCount},
      {"linkMaxQueuedTransactionsPerPeer", count<&O::linkMaxQueuedTransactionsPerPeer>(), 1, kCount},
      {"keyExchangeMaxHeldMessages", count<&O::keyExchangeMaxHeldMessages>(), 1, kCount},
      {"keyExchangeMaxUsersInDoubt", count<&O::keyExchangeMaxUsersInDoubt>(), 1, kCount},
      {"maximumAllowedConnections",
       [](O& o, long long n) { o.maximumAllowedConnections = static_cast<int>(n); }, 0, kCount},
  };
}

// Whether the options are refused, and if so that the refusal names `setting` first.
void expectRefusedFor(const VeltranaOptions& options, const std::string& setting) {
  try {
    checkOptions(options);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_THAT(error.what(), ::testing::StartsWith("VeltranaOptions: " + setting + " must be"));
  }
}

TEST(OptionsCheck, EveryDurationAndCountIsCheckedAgainstItsRange) {
  EXPECT_NO_THROW(checkOptions(VeltranaOptions{}));
  for (const Range& range : ranges()) {
    SCOPED_TRACE(range.setting);
    // Each bound is applied alone to default options, so every other setting stays valid and only
    // this one can be refused.
    for (long long accepted : {range.lowest, range.highest}) {
      VeltranaOptions options;
      range.set(options, accepted);
      EXPECT_NO_THROW(checkOptions(options)) << accepted;
    }
    for (long long refused : {range.lowest - 1, range.highest + 1}) {
      SCOPED_TRACE(refused);
      VeltranaOptions options;
      range.set(options, refused);
      expectRefusedFor(options, range.setting);
    }
  }
}

// Besides the durations, the table goes past the top or bottom of a count's type: the largest
// size_t for a count, and -1 or the smallest int for the connection limit.
TEST(OptionsCheck, ValuesThatOverflowAClockOrACountAreRefused) {
  using O = VeltranaOptions;
  const std::pair<const char*, std::function<void(O&)>> cases[] = {
      // Past what a nanosecond count holds.
      {"bleRescanInterval", [](O& o) { o.bleRescanInterval = o.bleRetryBackoffMax = milliseconds::max(); }},
      {"handshakeTimeout", [](O& o) { o.handshakeTimeout = milliseconds::max(); }},
      {"bleConnectionAttemptTimeout", [](O& o) { o.bleConnectionAttemptTimeout = milliseconds::max(); }},
      {"linkCentralReadTimeout", [](O& o) { o.linkCentralReadTimeout = milliseconds::max(); }},
      {"linkIncomingPacketIdleTimeout", [](O& o) { o.linkIncomingPacketIdleTimeout = milliseconds::max(); }},
      {"bleStartTimeout", [](O& o) { o.bleStartTimeout = milliseconds::max(); }},
      {"meshSendTimeout", [](O& o) { o.meshSendTimeout = milliseconds::min(); }},
      {"messageIdsSaveWindow", [](O& o) { o.messageIdsSaveWindow = milliseconds::max(); }},
      // Fits a nanosecond count, but not added to a clock that has run for a century.
      {"handshakeTimeout", [](O& o) { o.handshakeTimeout = std::chrono::hours(24 * 365 * 200); }},
      {"maxReceivedMessageIds",
       [](O& o) { o.maxReceivedMessageIds = std::numeric_limits<std::size_t>::max(); }},
      {"maximumAllowedConnections", [](O& o) { o.maximumAllowedConnections = -1; }},
      {"maximumAllowedConnections",
       [](O& o) { o.maximumAllowedConnections = std::numeric_limits<int>::min(); }},
  };
  for (const auto& [setting, change] : cases) {
    SCOPED_TRACE(setting);
    VeltranaOptions options;
    change(options);
    expectRefusedFor(options, setting);
  }
}

TEST(OptionsCheck, TheBackOffCapIsAtLeastTheRescanInterval) {
  VeltranaOptions options;
  // An hour for both passes, since the cap may equal the interval. One millisecond less, 3,599,999
  // against 3,600,000 ms, is refused naming the cap.
  options.bleRescanInterval = options.bleRetryBackoffMax = std::chrono::hours(1);
  EXPECT_NO_THROW(checkOptions(options));
  options.bleRetryBackoffMax -= milliseconds(1);
  expectRefusedFor(options, "bleRetryBackoffMax");
}

}  // namespace
}  // namespace veltrana
