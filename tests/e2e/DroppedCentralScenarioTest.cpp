// A central let go by its peripheral while the peripheral cannot notify it
// (its transmit queue kept full): three devices in a row, so that the
// peripheral keeps another peer and its link does not restart when the
// central goes. b is the peripheral of a and the central of c; a and c are
// out of each other's range.

#include <ostream>

#include <gtest/gtest.h>

#include "E2EWorld.h"

namespace veltrana {
namespace {

using testing::E2EDevice;
using testing::E2EWorld;

/// What a does while b's transmit queue is held full after b let it go.
enum class WhileHeld {
  nothing,  // a stays silent; the queue drains 20 s later
  sends,    // a sends b a direct message; the queue stays full until a has let go
};

struct DroppedCentralCase {
  const char* name;
  bool holdQueue;
  WhileHeld whileHeld;
};

void PrintTo(const DroppedCentralCase& c, std::ostream* os) {
  *os << c.name;
}

class DroppedCentralTest : public ::testing::TestWithParam<DroppedCentralCase> {
 protected:
  DroppedCentralTest()
      : a(world.add("a", testing::kHigh, {0, 0})),
        b(world.add("b", testing::kMiddle, {5, 0})),
        c(world.add("c", testing::kLow, {11, 0})) {}

  /// Whether a and b are admitted to each other, each through its own link.
  bool abLinked() { return E2EWorld::linked(a, b); }

  E2EWorld world;
  E2EDevice& a;
  E2EDevice& b;
  E2EDevice& c;
};

TEST_P(DroppedCentralTest, TheCentralLearnsItWasLetGoAndThePairLinksAgain) {
  const DroppedCentralCase& param = GetParam();
  a.start();
  b.start();
  c.start();
  ASSERT_TRUE(world.runUntil([&] { return abLinked() && E2EWorld::linked(b, c); }, 60));
  world.clearRecords();

  // b lets a go: a's read of b's message fails, and b gives the read up
  // after its bound.
  world.air.failNextRead(a.env, b.env);
  b.kit->send(testing::text("unread"), TransmissionMode::p2p(a.userID));
  world.run(0.5);  // the read request went out and a's read failed
  if (param.holdQueue) world.air.holdTransmitQueueFull(b.env);
  ASSERT_TRUE(world.runUntil([&] { return b.app->count("didDisconnect a") == 1; }, 30));
  const double letGo = world.now();
  ASSERT_TRUE(E2EWorld::linked(b, c)) << "b keeps c, so its link does not restart";

  const std::string lost = "written after b let a go";
  if (param.whileHeld == WhileHeld::sends) {
    a.kit->send(testing::text(lost), TransmissionMode::p2p(b.userID));
    // Refused by b: a lets b go while b still cannot notify it.
    ASSERT_TRUE(world.runUntil([&] { return a.app->count("didDisconnect b") == 1; }, 10));
    EXPECT_LE(world.now() - letGo, 10);
    EXPECT_EQ(a.app->count("didSendMessage"), 0u) << "a write that went nowhere is not reported sent";
  } else if (param.holdQueue) {
    world.run(20);
    EXPECT_EQ(a.app->count("didDisconnect b"), 0u) << "nothing can tell a yet";
  }
  if (param.holdQueue) world.air.holdTransmitQueueFull(b.env, false);
  const double released = world.now();
  ASSERT_TRUE(world.runUntil([&] { return a.app->count("didDisconnect b") == 1; }, 10))
      << "the close goes out once b's queue has room";
  EXPECT_LE(world.now() - released, 10);

  ASSERT_TRUE(world.runUntil([&] { return abLinked(); }, 60)) << "the pair links again";
  world.sendAndWait(a, "again", TransmissionMode::p2p(b.userID),
                    [&] { return b.app->count("didReceiveData p2p from a: again") == 1; });
  world.run(5);
  // Every message a was told went out arrived.
  std::size_t arrived = 0;
  for (const auto& event : b.events())
    if (event.rfind("didReceiveData p2p from a: ", 0) == 0) ++arrived;
  EXPECT_EQ(a.app->count("didSendMessage"), arrived);
  EXPECT_LE(b.app->count("didReceiveData p2p from a: " + lost), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    TransmitQueue, DroppedCentralTest,
    ::testing::Values(DroppedCentralCase{"FreeTheCloseGoesOutAtOnce", false, WhileHeld::nothing},
                      DroppedCentralCase{"HeldTheCloseGoesOutWhenItDrains", true, WhileHeld::nothing},
                      DroppedCentralCase{"HeldTheCentralsWriteIsRefused", true, WhileHeld::sends}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrana
