// Messages of a single byte between whole kits, every byte value that could
// be mistaken for a link command among them, in every transmission mode and
// both ways a link carries data (written by the central, read from the
// peripheral): each arrives exactly once, and the sender hears of it once.
// Also: a direct message too large for the receiver's connection is refused
// with a VeltranaError, storing nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;

enum class Way {
  centralWrites,    // a (kHigh, the central) sends to b
  peripheralIsRead  // b (the peripheral) sends to a, which reads
};

struct OneByteCase {
  TransmissionMode::Kind mode;
  Way way;
  std::uint8_t byte;
};

std::string modeName(TransmissionMode::Kind mode) {
  switch (mode) {
    case TransmissionMode::Kind::p2p:
      return "p2p";
    case TransmissionMode::Kind::mesh:
      return "mesh";
    case TransmissionMode::Kind::broadcast:
      return "broadcast";
  }
  return "?";
}

std::string describe(const OneByteCase& c) {
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", c.byte);
  return modeName(c.mode) + "_" + (c.way == Way::centralWrites ? "CentralWrites_" : "PeripheralIsRead_") +
         byte;
}

void PrintTo(const OneByteCase& c, std::ostream* os) {
  *os << describe(c);
}

std::string caseName(const ::testing::TestParamInfo<OneByteCase>& info) {
  return describe(info.param);
}

class OneByteMessage : public ::testing::TestWithParam<OneByteCase> {};

TEST_P(OneByteMessage, ArrivesExactlyOnce) {
  const OneByteCase& c = GetParam();
  E2EWorld world;
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  E2EDevice& a = world.device("a");
  E2EDevice& b = world.device("b");
  E2EDevice& from = c.way == Way::centralWrites ? a : b;
  E2EDevice& to = c.way == Way::centralWrites ? b : a;
  world.run(2);  // the admission's re-offers and handshake traffic are over
  world.clearRecords();

  TransmissionMode mode = TransmissionMode::p2p(to.userID);
  if (c.mode == TransmissionMode::Kind::mesh) mode = TransmissionMode::mesh(to.userID);
  if (c.mode == TransmissionMode::Kind::broadcast) mode = TransmissionMode::broadcast(from.userID);
  const std::string received =
      "didReceiveData " + modeName(c.mode) + " from " + from.name + ": " + std::string(1, char(c.byte));

  const Uuid id = from.kit->send(Bytes{c.byte}, mode);
  EXPECT_TRUE(world.runUntil([&] { return to.app->count(received) == 1; }, 10));
  // Long enough for any repeat: relays, re-offers, a second transfer.
  world.run(30);
  EXPECT_EQ(to.app->count(received), 1u);
  EXPECT_THAT(to.app->sentMessageIDs(), ::testing::IsEmpty());
  EXPECT_THAT(from.app->sentMessageIDs(), ::testing::ElementsAre(id));
  // Nothing came back to the sender, and the link is still up.
  EXPECT_EQ(from.app->count(std::string("didReceiveData ") + modeName(c.mode) + " from " + to.name + ": " +
                            std::string(1, char(c.byte))),
            0u);
  EXPECT_TRUE(E2EWorld::linked(a, b));
  EXPECT_EQ(a.app->count("didDisconnect b") + b.app->count("didDisconnect a"), 0u);
}

std::vector<OneByteCase> allCases() {
  std::vector<OneByteCase> cases;
  for (auto mode :
       {TransmissionMode::Kind::p2p, TransmissionMode::Kind::mesh, TransmissionMode::Kind::broadcast})
    for (Way way : {Way::centralWrites, Way::peripheralIsRead})
      for (std::uint8_t byte : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xFF}) cases.push_back({mode, way, byte});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryModeBothWays, OneByteMessage, ::testing::ValuesIn(allCases()), caseName);

// Relayed one hop further: a mesh message to a user out of range and a
// broadcast, each a byte that reads like a command, reach every receiver once.
TEST(OneByteMessageRelayed, ArrivesOnceAtEveryReceiver) {
  for (std::uint8_t byte : {0x02, 0x03, 0x04}) {
    SCOPED_TRACE(int(byte));
    E2EWorld world;
    auto& a = world.add("a", testing::kHigh, {0, 0});
    auto& b = world.add("b", testing::kMiddle, {8, 0});
    auto& c = world.add("c", testing::kLow, {16, 0});  // out of a's range
    for (E2EDevice* device : {&a, &b, &c}) device->start();
    ASSERT_TRUE(world.runUntil([&] { return E2EWorld::linked(a, b) && E2EWorld::linked(b, c); }));
    world.run(5);
    world.clearRecords();
    const std::string value(1, char(byte));

    a.kit->send(Bytes{byte}, TransmissionMode::mesh(c.userID));
    c.kit->send(Bytes{byte}, TransmissionMode::broadcast(c.userID));
    world.run(40);
    EXPECT_EQ(c.app->count("didReceiveData mesh from a: " + value), 1u);
    EXPECT_EQ(b.app->count("didReceiveData mesh from a: " + value), 0u) << "relayed, not delivered";
    EXPECT_EQ(a.app->count("didReceiveData broadcast from c: " + value), 1u);
    EXPECT_EQ(b.app->count("didReceiveData broadcast from c: " + value), 1u);
    EXPECT_EQ(a.app->sentMessageIDs().size(), 1u);
    EXPECT_EQ(c.app->sentMessageIDs().size(), 1u);
  }
}

// A direct message that the receiver's connection cannot frame (at the
// smallest MTU a chunk toward a central is 20 bytes, so 255 chunks carry
// 5,100 bytes) is refused with a VeltranaError an app can name, and nothing
// of it is stored or sent.
TEST(DirectMessageTooLargeForTheConnection, IsRefusedWithAVeltranaError) {
  platform::bluetooth::AirOptions options;
  options.mtu = 23;
  E2EWorld world(options);
  ASSERT_NO_FATAL_FAILURE(world.startPair());
  E2EDevice& a = world.device("a");
  E2EDevice& b = world.device("b");  // the peripheral: a reads what it sends
  world.run(2);
  world.clearRecords();

  try {
    b.kit->send(Bytes(6'000, 0x42), TransmissionMode::p2p(a.userID));
    ADD_FAILURE() << "not refused";
  } catch (const VeltranaError& error) {
    EXPECT_EQ(error.kind(), VeltranaError::Kind::dataLengthExceeded);
  } catch (...) {
    ADD_FAILURE() << "refused with an error that is no VeltranaError";
  }
  // What the connection can carry still goes.
  world.sendAndWait(b, "after", TransmissionMode::p2p(a.userID),
                    [&] { return a.app->count("didReceiveData p2p from b: after") == 1; });
  world.run(10);
  EXPECT_THAT(b.events(), ::testing::ElementsAre("didSendMessage"));
  EXPECT_EQ(a.app->count("didReceiveData p2p from b: after"), 1u);
}

}  // namespace
}  // namespace veltrana
