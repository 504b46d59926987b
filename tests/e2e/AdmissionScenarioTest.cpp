// Two kits finding and admitting each other however discovery happens to go,
// then making a secure connection whose safety numbers agree; and two kits
// of different networks, which never meet, saying why at the level an app
// shows by default.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "E2EWorld.h"
#include "link/handshake/BLEHandshakeManager.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;
using ::testing::ElementsAre;
using testing::kHigh;
using testing::kLow;

struct AdmissionCase {
  const char* name;
  const char* startsFirst;  // "a" (the central) or "b"
  const char* deaf;         // a device that hears nothing of the other for the first 20 s, or ""
  const char* securedBy;    // who asks for the secure connection
};

void PrintTo(const AdmissionCase& c, std::ostream* os) {
  *os << c.name;
}

class AdmissionScenarioTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionScenarioTest, TwoDevicesAdmitEachOtherThenAgreeOnTheirSafetyNumbers) {
  const AdmissionCase& c = GetParam();
  E2EWorld world;
  auto& a = world.add("a", kHigh, {0, 0});
  auto& b = world.add("b", kLow, {5, 0});
  auto& first = std::string(c.startsFirst) == "a" ? a : b;
  auto& second = &first == &a ? b : a;
  if (*c.deaf) {
    auto& deaf = std::string(c.deaf) == "a" ? a : b;
    world.air.setHearing(deaf.env, &deaf == &a ? b.env : a.env, false);
  }
  first.start();
  world.run(3);
  second.start();
  if (*c.deaf) {
    world.run(20);
    EXPECT_FALSE(E2EWorld::linked(a, b));
    world.air.setHearing(std::string(c.deaf) == "a" ? a.env : b.env,
                         std::string(c.deaf) == "a" ? b.env : a.env, true);
  }
  ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b); }, 60));

  auto& initiator = std::string(c.securedBy) == "a" ? a : b;
  auto& responder = &initiator == &a ? b : a;
  ASSERT_NO_FATAL_FAILURE(world.secure(initiator, responder));
  // A code that differs in one bit does not verify.
  Bytes forged = b.kit->fingerprint(a.userID)->scannable();
  forged.back() ^= 1;
  EXPECT_FALSE(a.kit->isFingerprintValid(forged, b.userID));

  // A message now travels end-to-end encrypted, and each app heard each step once, in order.
  world.sendAndWait(responder, "sealed", TransmissionMode::p2p(initiator.userID), [&] {
    return initiator.app->count("didReceiveData p2p from " + responder.name + ": sealed") == 1;
  });
  world.run(5);
  EXPECT_THAT(initiator.events(), ElementsAre("didStart " + initiator.name, "didConnect " + responder.name,
                                              "didEstablishSecureConnection " + responder.name,
                                              "didReceiveData p2p from " + responder.name + ": sealed"));
  EXPECT_THAT(responder.events(),
              ElementsAre("didStart " + responder.name, "didConnect " + initiator.name,
                          "didEstablishSecureConnection " + initiator.name, "didSendMessage"));
}

INSTANTIATE_TEST_SUITE_P(Discovery, AdmissionScenarioTest,
                         ::testing::Values(AdmissionCase{"CentralStartsFirst", "a", "", "a"},
                                           AdmissionCase{"PeripheralStartsFirst", "b", "", "b"},
                                           AdmissionCase{"OnlyThePeripheralHearsAtFirst", "a", "a", "a"},
                                           AdmissionCase{"OnlyTheCentralHearsAtFirst", "b", "b", "b"},
                                           AdmissionCase{"PeripheralSecuresAfterCentralStartedFirst", "a", "",
                                                         "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The records of a device's log at level error or above that say its peer
// holds another shared key.
std::vector<platform::LogRecord> sharedKeyRecords(const platform::CapturingLogHandler& logs) {
  std::vector<platform::LogRecord> found;
  for (const auto& record : logs.records()) {
    if (record.level >= platform::LogLevel::error &&
        record.message.starts_with(BLEHandshakeManager::kForeignKeyLogText))
      found.push_back(record);
  }
  return found;
}

TEST(SharedKeyScenarioTest, DevicesWithDifferentSharedKeysNeverMeetAndTheOneTheyReachSaysWhyOnce) {
  struct Case {
    const char* name;
    bool sameKey;
  };
  for (const Case& c : {Case{"one network", true}, Case{"two networks", false}}) {
    SCOPED_TRACE(c.name);
    VeltranaOptions other;
    other.sharedKey.assign(32, 0x5A);
    E2EWorld world;
    auto& a = world.add("a", kHigh, {0, 0});
    auto& b = world.add("b", kLow, {5, 0}, c.sameKey ? VeltranaOptions{} : other);
    platform::CapturingLogHandler logsOfA;
    platform::CapturingLogHandler logsOfB;
    a.env.logger().setHandler(logsOfA.handler());
    b.env.logger().setHandler(logsOfB.handler());
    a.start();
    b.start();
    // Several connection attempts of a, each let go after the handshake
    // time-out; one line within the log's interval.
    world.run(50);
    EXPECT_EQ(E2EWorld::linked(a, b), c.sameKey);
    EXPECT_TRUE(sharedKeyRecords(logsOfA).empty());  // the central hears nothing back
    const auto said = sharedKeyRecords(logsOfB);
    if (c.sameKey) {
      // Traffic of every kind, metadata-only packets among it, says nothing either.
      world.sendAndWait(a, "direct", TransmissionMode::p2p(b.userID),
                        [&] { return b.app->count("didReceiveData p2p from a: direct") == 1; });
      world.sendAndWait(b, "mesh", TransmissionMode::mesh(a.userID),
                        [&] { return a.app->count("didReceiveData mesh from b: mesh") == 1; });
      world.sendAndWait(a, "all", TransmissionMode::broadcast(a.userID),
                        [&] { return b.app->count("didReceiveData broadcast from a: all") == 1; });
      world.run(30);
      EXPECT_TRUE(sharedKeyRecords(logsOfA).empty());
      EXPECT_TRUE(sharedKeyRecords(logsOfB).empty());
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    // It names the device, and no key of either side.
    for (const auto& key : {VeltranaOptions{}.sharedKey, other.sharedKey}) {
      EXPECT_EQ(said.front().message.find(std::string(key.begin(), key.end())), std::string::npos);
    }
    // A long wait writes one more line per interval at most.
    world.run(300);
    EXPECT_FALSE(E2EWorld::linked(a, b));
    const auto interval = std::chrono::duration<double>(BLEHandshakeManager::kForeignKeyLogInterval).count();
    EXPECT_LE(sharedKeyRecords(logsOfB).size(), 1u + static_cast<std::size_t>(300 / interval) + 1u);
  }
}

}  // namespace
}  // namespace veltrana
