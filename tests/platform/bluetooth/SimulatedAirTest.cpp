// The air as an app stages it: only the controls of SimulatedAir.
#include "veltrana/platform/bluetooth/SimulatedAir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AirTestKit.h"
#include "platform/bluetooth/BluetoothBackend.h"
#include "support/SimulatedWorld.h"

namespace veltrana::platform::bluetooth::testing {
namespace {

// Non-finite values that the range and position controls must refuse with std::invalid_argument.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// Nodes (a central and a peripheral manager each) on the airs a test makes.
class SimulatedAirTest : public ::testing::Test {
 protected:
  /// A node on `air`: placed at `at`, or joined and taken off the plane. The
  /// node advertises and scans, connecting to what it finds when `connect`.
  Node& add(SimulatedAir& air, const std::string& name, std::optional<Position> at, bool connect = false) {
    // Each node gets its own Environment from the world, and every control on the air takes that
    // Environment.
    Environment& env = world.addDevice(name);
    // With no position, the device is joined and then unplaced: it is on this air but has no
    // place, so only an added link can reach it, as the AddedLink test shows.
    if (at) {
      air.place(env, *at);
    } else {
      air.join(env);
      air.unplace(env);
    }
    auto node = std::make_shared<Node>(name, env, names);
    (*names)[Adapter::of(env)->identifier()] = name;
    node->autoConnect = connect;
    // The runtime is drained after start so that work queued by start has run before publish and
    // scan are called.
    node->start();
    world.runtime().runUntilIdle();
    node->publish();
    node->scan();
    // add returns a reference, so the fixture's vector of shared pointers keeps each node alive
    // for the whole test.
    nodes.push_back(node);
    return *node;
  }
  // Advances simulated time by `s` seconds; run(0) only runs work already due.
  void run(double s) { world.runtime().advance(seconds(s)); }

  veltrana::testing::SimulatedWorld world;
  std::shared_ptr<Names> names = std::make_shared<Names>();
  std::vector<std::shared_ptr<Node>> nodes;
};

// With range 3, b at (5, 0) is 5 away and unheard; moved to (2.5, 0) it is 2.5 away and both sides
// discover each other within one second.
TEST_F(SimulatedAirTest, DevicesHearEachOtherWithinTheRangeOfTheirAir) {
  SimulatedAir air(3);
  EXPECT_EQ(air.range(), 3);
  auto& a = add(air, "a", Position{0, 0});
  auto& b = add(air, "b", Position{5, 0});
  run(2);
  EXPECT_FALSE(a.saw("discovered b"));
  EXPECT_FALSE(b.saw("discovered a"));

  air.place(b.env, {2.5, 0});  // moved into range
  run(1);
  EXPECT_TRUE(a.saw("discovered b"));
  EXPECT_TRUE(b.saw("discovered a"));
}

// This test relies on the default range reaching a device 6 units away but not one 60 units away.
TEST_F(SimulatedAirTest, MovingApartEndsAConnection) {
  SimulatedAir air;
  EXPECT_EQ(air.range(), SimulatedAir::kDefaultRange);
  auto& a = add(air, "a", Position{0, 0}, /*connect=*/true);
  auto& b = add(air, "b", Position{6, 0});
  run(2);
  ASSERT_TRUE(a.saw("connected b"));

  air.place(b.env, {60, 0});
  run(5);
  EXPECT_TRUE(a.saw("disconnected b error bluetooth 6"));  // the supervision time-out
}

// b is joined but unplaced, so a does not discover it until the link is added.
TEST_F(SimulatedAirTest, AnAddedLinkReachesAnUnplacedDeviceUntilItIsCut) {
  SimulatedAir air;
  auto& a = add(air, "a", Position{0, 0}, /*connect=*/true);
  auto& b = add(air, "b", std::nullopt);
  run(2);
  EXPECT_FALSE(a.saw("discovered b"));

  air.addLink(a.env, b.env);
  run(2);
  ASSERT_TRUE(a.saw("connected b"));

  air.cutLink(a.env, b.env);
  air.place(b.env, {1, 0});  // a cut link keeps them apart wherever they stand
  run(5);
  EXPECT_TRUE(a.saw("disconnected b error bluetooth 6"));
  EXPECT_EQ(a.count("connected b"), 1u);
}

TEST_F(SimulatedAirTest, PowerOffIsReportedToTheDevicesManagers) {
  SimulatedAir air;
  auto& a = add(air, "a", Position{0, 0});
  air.setPower(a.env, false);
  run(0);
  EXPECT_TRUE(a.saw("central poweredOff"));
  air.setPower(a.env, true);
  run(0);
  EXPECT_EQ(a.count("central poweredOn"), 2u);
}

// Zero is an accepted range; only negative and non-finite values are refused.
TEST(SimulatedAirArguments, ARangeMustBeAFiniteDistance) {
  for (double range : {-1.0, kNaN, kInfinity, -kInfinity}) {
    EXPECT_THROW(SimulatedAir air(range), std::invalid_argument) << range;
  }
  for (double range : {0.0, 0.5, 1e6}) {
    EXPECT_EQ(SimulatedAir(range).range(), range);
  }
}

// A coordinate of exactly kMaximumCoordinate is accepted, so the bound is inclusive; twice that
// bound is refused.
TEST_F(SimulatedAirTest, APositionMustBeFiniteAndOnThePlane) {
  SimulatedAir air;
  Environment& env = world.addDevice("a");
  const double far = SimulatedAir::kMaximumCoordinate * 2;
  for (Position bad : {Position{kNaN, 0}, Position{0, kNaN}, Position{kInfinity, 0}, Position{0, -kInfinity},
                       Position{far, 0}, Position{0, -far}}) {
    EXPECT_THROW(air.place(env, bad), std::invalid_argument) << bad.x << ", " << bad.y;
  }
  // A refused position does not put the device on the air.
  EXPECT_THROW(air.unplace(env), std::invalid_argument);
  const double edge = SimulatedAir::kMaximumCoordinate;
  for (Position good : {Position{edge, -edge}, Position{-edge, edge}, Position{0.25, -3}}) {
    EXPECT_NO_THROW(air.place(env, good)) << good.x << ", " << good.y;
  }
}

// Joining a device already on an air is a std::logic_error, even on its own air; devices on
// another air or on none, and a link from a device to itself, are std::invalid_argument.
TEST_F(SimulatedAirTest, ControlsRefuseDevicesOfAnotherAirOrOfNone) {
  SimulatedAir air, other;
  Environment& placed = world.addDevice("placed");
  Environment& elsewhere = world.addDevice("elsewhere");
  Environment& nowhere = world.addDevice("nowhere");
  air.place(placed, {0, 0});
  other.join(elsewhere);

  EXPECT_THROW(air.join(placed), std::logic_error);
  EXPECT_THROW(other.join(placed), std::logic_error);
  EXPECT_THROW(air.place(elsewhere, {1, 1}), std::invalid_argument);
  EXPECT_THROW(air.addLink(placed, elsewhere), std::invalid_argument);
  EXPECT_THROW(air.cutLink(placed, nowhere), std::invalid_argument);
  EXPECT_THROW(air.setPower(nowhere, false), std::invalid_argument);
  EXPECT_THROW(air.unplace(nowhere), std::invalid_argument);
  EXPECT_THROW(air.addLink(placed, placed), std::invalid_argument);
}

// Once the SimulatedAir is destroyed, devices 4 apart still discover each other, so placements
// outlive the air object.
TEST_F(SimulatedAirTest, DevicesOutliveTheAirObjectThatPlacedThem) {
  auto air = std::make_unique<SimulatedAir>();
  auto& a = add(*air, "a", Position{0, 0});
  auto& b = add(*air, "b", Position{4, 0});
  air.reset();
  run(1);
  EXPECT_TRUE(a.saw("discovered b"));
  EXPECT_TRUE(b.saw("discovered a"));
}

}  // namespace
}  // namespace veltrana::platform::bluetooth::testing
