// What the transfer engine tells of a transaction it was handed: held from
// its queueing until its report, or until its peer's transfers are dropped.
// The mesh manager leaves a send alone for as long as the link holds it.

#include <gtest/gtest.h>

#include <ostream>

#include "support/TransferWorld.h"

namespace veltrana::testing {
namespace {

using platform::seconds;

struct HoldsCase {
  const char* name;
  bool towardPeripheral;
  bool peerLost;  // else the transaction ends and is reported
};

void PrintTo(const HoldsCase& c, std::ostream* os) {
  *os << c.name;
}

class TransactionHeld : public ::testing::TestWithParam<HoldsCase> {};

TEST_P(TransactionHeld, FromItsQueueingUntilItsReportOrItsPeersLoss) {
  const HoldsCase& c = GetParam();
  TransferWorld world;
  Device& central = world.add("c");
  Device& peripheral = world.add("p");
  world.link(central, peripheral);
  Device& from = c.towardPeripheral ? central : peripheral;
  Device& to = c.towardPeripheral ? peripheral : central;

  // Several chunks, so that the transfer is under way for a while.
  const Bytes metadata = counting(4 * BLETransaction::chunkSize(*from.peerOf(to)), 0x20);
  const Uuid id = from.send(to, metadata);
  EXPECT_TRUE(from.engine->holdsTransaction(id));  // still on its way to the queue
  const Uuid other = Uuid::random(from.env.random());
  ASSERT_TRUE(world.world.runtime().runUntil([&] { return !to.log.empty(); }, seconds(5)));
  EXPECT_TRUE(from.engine->holdsTransaction(id));
  EXPECT_FALSE(from.engine->holdsTransaction(other));
  EXPECT_FALSE(to.engine->holdsTransaction(id));

  if (c.peerLost) {
    from.engine->discardTransfers(from.peerOf(to));
    world.settle();
    EXPECT_TRUE(from.sent.empty());
  } else {
    world.settle();
    EXPECT_EQ(from.sent, std::vector<Uuid>{id});
  }
  EXPECT_FALSE(from.engine->holdsTransaction(id));
}

INSTANTIATE_TEST_SUITE_P(Directions, TransactionHeld,
                         ::testing::Values(HoldsCase{"TowardAPeripheralReported", true, false},
                                           HoldsCase{"TowardAPeripheralPeerLost", true, true},
                                           HoldsCase{"TowardACentralReported", false, false},
                                           HoldsCase{"TowardACentralPeerLost", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrana::testing
