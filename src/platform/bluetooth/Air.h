#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/bluetooth/BluetoothTypes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::platform::bluetooth {

/// A place on the air's plane, in metres.
struct Position {
  double x = 0;
  double y = 0;
};

/// The physics of one air.
struct AirOptions {
  /// Two placed devices are in range when at most this far apart (metres).
  double range = 10.0;
  /// A scanning central hears an advertiser in range within one interval.
  Duration advertisingInterval = std::chrono::milliseconds(100);
  /// The timing of every new connection, unless set for a pair of devices.
  LinkTiming timing;
  /// The ATT MTU of every new connection, unless set for a pair of devices.
  int mtu = 185;
  /// How long after a link is lost (out of range, cut, the other device off)
  /// each side hears of it.
  Duration supervisionTimeout = std::chrono::seconds(1);
  /// Notifications a peripheral manager may have in flight; each leaves the
  /// queue one connection interval after it was sent.
  std::size_t transmitQueueCapacity = 8;
};

/// Counters of the work an air has done.
struct AirStatistics {
  /// Deliveries run on the devices' main queues (advertisements heard,
  /// packets received, state changes, ...).
  std::uint64_t events = 0;
  /// Reports handed to delegates (a report whose delegate is gone is dropped).
  std::uint64_t callbacks = 0;
  std::size_t devices = 0;
  std::size_t connections = 0;
};

/// The simulated radio medium that the devices (environments) of one process
/// share, and the controls that tests and the simulator use to shape it.
///
/// A device joins one air, at a position (the origin unless placed) or with
/// no position, reachable then only through explicit links. Two devices can
/// hear each other when both are placed within `range` of each other, or when
/// a link was added between them; a cut link keeps them apart whatever their
/// positions. Advertisements reach scanning centrals in range after up to one
/// advertising interval; every transfer on a connection takes one connection
/// interval plus jitter (drawn from the sending device's random source), and
/// the transfers in one direction of one connection arrive in order. Every
/// report reaches the receiving device's main queue.
///
/// Deterministic on a SimulatedRuntime with seeded environments; real time
/// across threads on a RealRuntime. Thread-safe: one lock guards the whole
/// air and is never held while a delegate or log handler is called.
///
/// Every control takes effect at once and throws std::invalid_argument for a
/// device (environment) that is not on this air.
class Air {
 public:
  explicit Air(AirOptions options = {});
  ~Air();
  Air(const Air&) = delete;
  Air& operator=(const Air&) = delete;

  /// The air of environments that never joined one (Environment::current()).
  static Air& shared();

  const AirOptions& options() const { return options_; }

  /// Puts the environment's device on this air at the origin. Throws
  /// std::logic_error when the environment is already on an air.
  void join(Environment& env);
  /// Moves the device (joining it first when needed).
  void place(Environment& env, Position position);
  /// Takes the device off the plane: only explicit links reach it then.
  void unplace(Environment& env);
  /// Lets the two devices hear each other wherever they are.
  void addLink(Environment& a, Environment& b);
  /// Keeps the two devices apart; their connections are lost (time-out).
  void cutLink(Environment& a, Environment& b);

  /// Switches the device's Bluetooth on or off; its managers report the state.
  void setPower(Environment& env, bool on);
  /// Puts the device's Bluetooth in any state (resetting, unsupported, ...).
  /// Only `poweredOn` lets the radio work. `unauthorized` is not a radio
  /// state: use setAuthorization.
  void setState(Environment& env, ManagerState state);
  /// Sets the app's Bluetooth authorisation on the device; denied and
  /// restricted make its managers report `unauthorized`. A device left
  /// `notDetermined` is granted `allowedAlways` when it makes its first manager.
  void setAuthorization(Environment& env, Authorization authorization);

  /// The next write the device sends fails with the error, unsent.
  void failNextWrite(Environment& writer, BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  /// The acknowledgement of the next write the device sends is lost.
  void dropNextWriteAcknowledgement(Environment& writer);
  /// The device's next advertising start fails with the error.
  void failNextAdvertisingStart(Environment& env, BluetoothError error = BluetoothError::make(ErrorCode::unknown));
  /// Ends every connection between the two devices: centrals report the
  /// error, peripherals an unsubscribe for each subscription.
  void disconnect(Environment& a, Environment& b,
                  BluetoothError error = BluetoothError::make(ErrorCode::connectionTimeout));
  /// Fills the transmit queues of the device's peripheral managers; they
  /// drain one connection interval later.
  void fillTransmitQueue(Environment& env);
  /// The ATT MTU (23 to 517) of the connections between the two devices, now
  /// and later. Throws std::invalid_argument outside that range.
  void setMtu(Environment& a, Environment& b, int mtu);
  /// The timing of the connections between the two devices, now and later.
  void setLinkTiming(Environment& a, Environment& b, LinkTiming timing);

  /// The identifier under which other devices see this one.
  Uuid identifier(Environment& env) const;
  AirStatistics statistics() const;

 private:
  friend class Adapter;
  detail::DeviceId deviceOf(Environment& env) const;

  AirOptions options_;
  std::shared_ptr<AirCore> core_;
};

/// An environment's presence on an air (its service slot): made when the
/// environment joins an air, or on first use, joining Air::shared().
/// Managers keep it alive. Thread-safe.
class Adapter {
 public:
  static std::shared_ptr<Adapter> of(Environment& env);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const Uuid& identifier() const { return identifier_; }
  Authorization authorization() const;

  // For the managers.
  const std::shared_ptr<AirCore>& core() const { return core_; }
  detail::DeviceId device() const { return device_; }

 private:
  friend class Air;
  Adapter(std::shared_ptr<AirCore> core, detail::DeviceId device, Uuid identifier);

  std::shared_ptr<AirCore> core_;
  detail::DeviceId device_;
  Uuid identifier_;
};

/// The app's Bluetooth authorisation on the environment's device.
Authorization authorization(Environment& env);

}  // namespace veltrana::platform::bluetooth
