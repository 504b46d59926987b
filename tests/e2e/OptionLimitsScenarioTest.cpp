// The kit at the edges of its settings and of its message sizes, end to end:
// two whole kits on the simulated air.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using std::chrono::milliseconds;
using testing::E2EDevice;
using testing::E2EWorld;
using testing::lettersOfLength;

constexpr milliseconds kLongest = std::chrono::hours(24);  // the longest time-out the options accept

void expectRefused(E2EDevice& from, const std::string& message, const TransmissionMode& mode) {
  try {
    from.kit->send(testing::text(message), mode);
    ADD_FAILURE() << message.size() << " bytes accepted";
  } catch (const VeltranaError& error) {
    EXPECT_EQ(error.kind(), VeltranaError::Kind::dataLengthExceeded) << message.size();
  }
}

// Each time-out and interval at the longest the options accept, one at a
// time and all together: the devices still start, admit each other and
// exchange messages both ways, in no more virtual time than with the
// defaults, and no timer fires early.
TEST(OptionLimitsScenarioTest, TheLongestTimeOutsKeepTheKitWorking) {
  struct Case {
    const char* what;
    std::function<void(VeltranaOptions&)> change;
  };
  const auto all = [](VeltranaOptions& o) {
    o.meshSendTimeout = o.bleStartTimeout = o.bleConnectionAttemptTimeout = o.bleRescanInterval =
        o.bleRetryBackoffMax = o.handshakeTimeout = o.linkIncomingPacketIdleTimeout =
            o.linkCentralReadTimeout = kLongest;
  };
  const Case cases[] = {
      {"bleRescanInterval",
       [](VeltranaOptions& o) { o.bleRescanInterval = o.bleRetryBackoffMax = kLongest; }},
      {"bleRetryBackoffMax", [](VeltranaOptions& o) { o.bleRetryBackoffMax = kLongest; }},
      {"handshakeTimeout", [](VeltranaOptions& o) { o.handshakeTimeout = kLongest; }},
      {"bleConnectionAttemptTimeout", [](VeltranaOptions& o) { o.bleConnectionAttemptTimeout = kLongest; }},
      {"linkCentralReadTimeout", [](VeltranaOptions& o) { o.linkCentralReadTimeout = kLongest; }},
      {"linkIncomingPacketIdleTimeout",
       [](VeltranaOptions& o) { o.linkIncomingPacketIdleTimeout = kLongest; }},
      {"bleStartTimeout", [](VeltranaOptions& o) { o.bleStartTimeout = kLongest; }},
      {"meshSendTimeout", [](VeltranaOptions& o) { o.meshSendTimeout = kLongest; }},
      {"all of them", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VeltranaOptions options;
    c.change(options);
    E2EWorld world;
    auto& a = world.add("a", testing::kHigh, {0, 0}, options);
    auto& b = world.add("b", testing::kLow, {5, 0}, options);
    a.start();
    b.start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 30));
    // b is the peripheral: a writes to it, and b's message is read by a, its central.
    world.sendAndWait(a, "to b", TransmissionMode::p2p(b.userID),
                      [&] { return b.app->count("didReceiveData p2p from a: to b") == 1; });
    world.sendAndWait(b, "to a", TransmissionMode::mesh(a.userID),
                      [&] { return a.app->count("didReceiveData mesh from b: to a") == 1; });
    // Past the longest setting every timer armed so far has fired: still one start, no failure.
    world.run(std::chrono::duration<double>(kLongest).count() + 60);
    EXPECT_TRUE(E2EWorld::linked(a, b));
    for (const E2EDevice* device : {&a, &b}) {
      EXPECT_EQ(device->app->count("didStart " + device->name), 1u) << device->name;
      for (const std::string& event : device->events()) {
        EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("didFailToStart"))) << device->name;
        EXPECT_THAT(event, ::testing::Not(::testing::StartsWith("didDisconnect"))) << device->name;
      }
    }
  }
}

// The time-outs with a practical floor, at the floor their comments give
// and with every other duration at 1 ms: the devices admit each other, set
// up a secure connection and exchange messages, also with the receiver's
// idle bound at 1 ms. A connection attempt, a handshake or a central's read
// far below it (1 ms), and every duration at 1 ms: the kit runs and admits
// nobody.
TEST(OptionLimitsScenarioTest, TheTimeOutsWithAPracticalFloorWorkAtItAndAdmitNobodyFarBelow) {
  const auto floors = [](VeltranaOptions& o) {
    o.meshSendTimeout = o.bleStartTimeout = o.bleRescanInterval = o.bleRetryBackoffMax =
        o.linkAttExchangeAllowance = milliseconds(1);
    o.bleConnectionAttemptTimeout = o.handshakeTimeout = o.linkIncomingPacketIdleTimeout =
        o.linkCentralReadTimeout = milliseconds(1000);
  };
  struct Case {
    const char* what;
    std::function<void(VeltranaOptions&)> change;  // made to the floors
    bool works;
  };
  const Case cases[] = {
      {"every time-out at its floor, every other duration at 1 ms", [](VeltranaOptions&) {}, true},
      {"linkAttExchangeAllowance instead of linkCentralReadTimeout",
       [](VeltranaOptions& o) {
         o.linkCentralReadTimeout = milliseconds(1);
         o.linkAttExchangeAllowance = milliseconds(150);
       },
       true},
      {"linkIncomingPacketIdleTimeout at 1 ms: a receiver waits as long as the sender allows itself",
       [](VeltranaOptions& o) { o.linkIncomingPacketIdleTimeout = milliseconds(1); }, true},
      {"bleConnectionAttemptTimeout at 1 ms",
       [](VeltranaOptions& o) { o.bleConnectionAttemptTimeout = milliseconds(1); }, false},
      {"handshakeTimeout at 1 ms", [](VeltranaOptions& o) { o.handshakeTimeout = milliseconds(1); }, false},
      {"linkCentralReadTimeout and linkAttExchangeAllowance at 1 ms",
       [](VeltranaOptions& o) { o.linkCentralReadTimeout = milliseconds(1); }, false},
      {"every duration at 1 ms",
       [](VeltranaOptions& o) {
         o.bleConnectionAttemptTimeout = o.handshakeTimeout = o.linkIncomingPacketIdleTimeout =
             o.linkCentralReadTimeout = milliseconds(1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VeltranaOptions options;
    floors(options);
    c.change(options);
    E2EWorld world;
    auto& a = world.add("a", testing::kHigh, {0, 0}, options);
    auto& b = world.add("b", testing::kLow, {5, 0}, options);
    a.start();
    b.start();
    ASSERT_EQ(world.runUntil([&] { return E2EWorld::linked(a, b); }, 60), c.works);
    if (!c.works) {
      EXPECT_TRUE(a.kit->currentUserId() && b.kit->currentUserId());  // still running
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(world.secure(a, b));
    world.sendAndWait(a, "to b", TransmissionMode::p2p(b.userID),
                      [&] { return b.app->count("didReceiveData p2p from a: to b") == 1; });
    world.sendAndWait(b, "to a", TransmissionMode::p2p(a.userID),
                      [&] { return a.app->count("didReceiveData p2p from b: to a") == 1; });
  }
}

// The largest messages with a secure connection, as the facade documents
// them: before it encrypts, a send counts the most the Signal envelope adds
// (256 bytes), so at most 130,304 bytes go to any neighbour (255 chunks of
// 512 bytes) and 46,154 to a central at MTU 185 (255 chunks of 182 bytes);
// one byte more is refused.
TEST(OptionLimitsScenarioTest, TheLargestMessagesWithASecureConnection) {
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  auto& a = world.device("a");  // the central
  auto& b = world.device("b");
  ASSERT_NO_FATAL_FAILURE(world.secure(a, b));

  const std::string toCentral = lettersOfLength(46'154);
  world.sendAndWait(b, toCentral, TransmissionMode::p2p(a.userID),
                    [&] { return a.app->count("didReceiveData p2p from b: " + toCentral) == 1; });
  expectRefused(b, lettersOfLength(46'155), TransmissionMode::p2p(a.userID));

  for (const TransmissionMode& mode : {TransmissionMode::p2p(b.userID), TransmissionMode::mesh(b.userID)}) {
    const std::string largest = lettersOfLength(130'304);
    const std::string kind = mode.kind() == TransmissionMode::Kind::p2p ? "p2p" : "mesh";
    SCOPED_TRACE(kind);
    world.sendAndWait(a, largest, mode,
                      [&] { return b.app->count("didReceiveData " + kind + " from a: " + largest) == 1; });
    expectRefused(a, lettersOfLength(130'305), mode);
  }
}

}  // namespace
}  // namespace veltrana
