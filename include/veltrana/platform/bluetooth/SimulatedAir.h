#pragma once

#include <memory>

#include "veltrana/Export.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::platform::bluetooth {

/// A place on an air's plane, in metres.
struct Position {
  double x = 0;
  double y = 0;
};

/// The simulated Bluetooth LE radio the kit runs on: the medium that the
/// devices of one process share. Each device is an Environment with a kit of
/// its own; an app puts several on one air so that their kits meet, and says
/// where each stands, so that messages have to be relayed from device to
/// device.
///
///   auto runtime = std::make_shared<platform::SimulatedRuntime>();
///   platform::Environment alice(runtime, {.name = "alice"});
///   platform::Environment bob(runtime, {.name = "bob"});
///   platform::bluetooth::SimulatedAir air(10.0);  // radio range 10 m
///   air.place(alice, {0, 0});
///   air.place(bob, {8, 0});
///   // ... a Veltrana facade on each environment, then start ...
///
/// A device is on one air for its life: the one it was put on (join, place),
/// or else, from its first use of Bluetooth on (its kit's start), the
/// process's shared air, at the origin, where it meets only the other devices
/// that were never put on an air. Put a device on its air before its kit
/// starts.
///
/// Two devices hear each other when both are placed within `range()` of each
/// other, or when a link was added between them; a cut link keeps them apart
/// wherever they stand. Devices that hear each other discover each other's
/// advertisements within a tenth of a second and can connect. When they no
/// longer do (moved apart, link cut), their connections end on both sides
/// after the link's supervision time-out of 2 seconds. Radio timing follows
/// the air's runtime: virtual time on a SimulatedRuntime, real time on a
/// RealRuntime.
///
/// Every control takes effect at once. A control throws
/// std::invalid_argument for a device that is on another air, and, except
/// join and place, for one that is on none. The air lives while this object
/// or one of its devices does: destroying the object leaves the devices where
/// they stand. Thread-safe: every control may be called from any thread.
class VELTRANA_EXPORT SimulatedAir {
 public:
  /// The radio range of an air unless given, in metres.
  static constexpr double kDefaultRange = 10.0;
  /// The largest distance from the origin, in metres, at which a device may
  /// be placed.
  static constexpr double kMaximumCoordinate = 1e9;

  /// A new air, with no device on it yet, on which placed devices within
  /// `range` metres of each other hear each other. Throws
  /// std::invalid_argument unless `range` is finite and not negative.
  explicit SimulatedAir(double range = kDefaultRange);
  virtual ~SimulatedAir();
  SimulatedAir(const SimulatedAir&) = delete;
  SimulatedAir& operator=(const SimulatedAir&) = delete;

  /// The distance (metres) within which placed devices hear each other.
  double range() const;

  /// Puts the device on this air, at the origin. Throws std::logic_error when
  /// it is on an air already (this one included).
  void join(Environment& device);
  /// Moves the device to `position`, putting it on this air first when it is
  /// on none. Throws std::invalid_argument for a coordinate that is not a
  /// finite number of at most kMaximumCoordinate metres either way.
  void place(Environment& device, Position position);
  /// Takes the device off the plane: then only links added with addLink
  /// reach it. place puts it back.
  void unplace(Environment& device);
  /// Lets the two devices hear each other wherever they stand, placed or not,
  /// until cutLink. Throws std::invalid_argument when both are one device.
  void addLink(Environment& a, Environment& b);
  /// Keeps the two devices apart wherever they stand, until addLink. Throws
  /// std::invalid_argument when both are one device.
  void cutLink(Environment& a, Environment& b);
  /// Switches the device's Bluetooth on or off. While it is off, its kit
  /// reports BLEPoweredOff to the app and reaches nobody; when it is on again
  /// the kit starts by itself.
  void setPower(Environment& device, bool on);

 protected:
  class Impl;
  VELTRANA_NO_EXPORT explicit SimulatedAir(std::unique_ptr<Impl> impl);
  VELTRANA_NO_EXPORT Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrana::platform::bluetooth
