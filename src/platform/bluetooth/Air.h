#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bluetooth/BluetoothBackend.h"
#include "platform/bluetooth/BluetoothTypes.h"
#include "veltrana/platform/bluetooth/SimulatedAir.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::platform::bluetooth {

class AirCore;

/// The physics of one air: the radio and timing settings of the platform it
/// stands in for. Each default is a value real phones use; the source is noted.
struct AirOptions {
  /// Two placed devices are in range when at most this far apart (metres).
  double range = 10.0;
  /// A scanning central hears an advertiser in range within one interval.
  /// 100 ms: the fast advertising interval phones use in the foreground.
  Duration advertisingInterval = std::chrono::milliseconds(100);
  /// The timing of every new connection, unless set for a pair of devices.
  /// 30 ms: the interval phones pick by default (iOS's default; Android's
  /// balanced priority asks for 30 to 50 ms).
  LinkTiming timing;
  /// The connection interval after a peripheral manager asks for low latency.
  /// 15 ms: the shortest interval iOS grants an accessory; Android's high
  /// priority asks for 11.25 to 15 ms.
  Duration lowLatencyInterval = std::chrono::milliseconds(15);
  /// The connection interval after a peripheral manager asks for high latency.
  /// 100 ms: Android's low-power priority asks for 100 to 125 ms.
  Duration highLatencyInterval = std::chrono::milliseconds(100);
  /// The largest ATT MTU each device accepts, unless set for the device; a
  /// connection's MTU is the smaller of both sides' maxima, agreed once when
  /// it is made. 185: what iOS offers in its MTU exchange.
  int mtu = 185;
  /// How long after a link is lost (out of range, cut, the other device off)
  /// each side hears of it. 2 s: the lower end of the 2 to 6 s that Apple's
  /// accessory guidelines ask for (Android's default is 5 s).
  Duration supervisionTimeout = std::chrono::seconds(2);
  /// A request left unanswered this long ends the connection on both sides.
  /// 30 s: the ATT transaction time-out of the Bluetooth core protocol.
  Duration transactionTimeout = std::chrono::seconds(30);
  /// Packets toward a central (notifications and responses) that one
  /// connection event carries. 4: the low end of the 4 to 6 packets per event
  /// that phones are measured to send.
  std::size_t packetsPerEvent = 4;
  /// Notifications a peripheral manager may have waiting for their connection
  /// event; each leaves the queue when its event has carried it.
  std::size_t transmitQueueCapacity = 8;
  /// A scan reports each device once while it stays in range; a device that
  /// was out of range for longer than this is reported again when it comes
  /// back. 10 s: our choice, long enough to hide a brief fade.
  Duration rediscoveryInterval = std::chrono::seconds(10);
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

/// What an air holds: its physics and its state.
class VELTRANA_NO_EXPORT SimulatedAir::Impl {
 public:
  explicit Impl(AirOptions options);

  /// The device of `env` on this air. Throws std::invalid_argument when the
  /// environment is on no air or on another one.
  detail::DeviceId deviceOf(Environment& env) const;

  const AirOptions options;
  const std::shared_ptr<AirCore> core;
};

/// The simulated radio medium that the devices (environments) of one process
/// share, with every control that tests and the simulator use to shape it:
/// the app's controls of SimulatedAir, and the faults, radio settings and
/// measurements that only tests need.
///
/// A device is on one air: the one it was placed on (join, place), or else
/// Air::shared() from its first use of Bluetooth on. It sits at a position
/// (the origin unless placed) or has no position, reachable then only through
/// explicit links. Two devices can hear each other when both are placed within
/// `range` of each other, or when a link was added between them; a cut link
/// keeps them apart whatever their positions, and one device can be made deaf
/// to another (one-way reachability). Advertisements reach scanning centrals
/// that hear the advertiser after up to one advertising interval.
///
/// Each connection has an ATT bearer with the real protocol's rules: an MTU
/// exchanged once when the connection is made (the smaller of both devices'
/// maxima) and fixed for its life; one outstanding request (write, read,
/// discovery, subscription) at a time, later ones waiting in order; one
/// request/response exchange per connection event; long writes as prepared
/// writes and an execute, long reads as read blobs; notifications sharing the
/// events' packet budget; and a request unanswered for `transactionTimeout`
/// ending the connection. Everything on one connection arrives in order.
/// Every report reaches the receiving device's main queue.
///
/// Deterministic on a SimulatedRuntime with seeded environments: the radio's
/// randomness comes from seeds of the air's own per device and connection, so
/// it does not move when the kit draws more or less randomness elsewhere.
/// Real time across threads on a RealRuntime. Thread-safe: one lock guards the
/// whole air and is never held while a delegate or log handler is called.
///
/// Every control takes effect at once and throws std::invalid_argument for a
/// device (environment) that is not on this air. Faults that concern a
/// connection come in two forms: for every peer of the device, or for one.
class Air final : public SimulatedAir {
 public:
  explicit Air(AirOptions options = {});
  ~Air() override;

  /// The air of environments that never joined one (Environment::current()).
  static Air& shared();

  const AirOptions& options() const;

  // join, place, unplace, addLink, cutLink and setPower: see SimulatedAir.

  /// Puts the device's Bluetooth in any state (resetting, unsupported, ...).
  /// Only `poweredOn` lets the radio work. `unauthorized` is not a radio
  /// state: use setAuthorization.
  void setState(Environment& env, ManagerState state);
  /// Sets the app's Bluetooth authorisation on the device; denied and
  /// restricted make its managers report `unauthorized`. A device left
  /// `notDetermined` is granted `allowedAlways` when it makes its first manager.
  void setAuthorization(Environment& env, Authorization authorization);

  /// Makes `listener` deaf (or not) to `speaker` while `speaker` still hears
  /// `listener`: the listener no longer discovers the speaker, and their
  /// connections are lost (time-out) as a connection needs both directions.
  void setHearing(Environment& listener, Environment& speaker, bool hears);

  /// The next write the device sends fails with the error, unsent.
  void failNextWrite(Environment& writer,
                     BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  void failNextWrite(Environment& writer, Environment& peripheral,
                     BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  /// The acknowledgement of the next write the device sends is lost: the
  /// request stays outstanding, later requests wait behind it, and the
  /// connection ends after the transaction time-out.
  void dropNextWriteAcknowledgement(Environment& writer);
  void dropNextWriteAcknowledgement(Environment& writer, Environment& peripheral);
  /// The device's next connection attempt fails with the error once it reaches the peripheral.
  void failNextConnect(Environment& central,
                       BluetoothError error = BluetoothError::make(ErrorCode::connectionFailed));
  void failNextConnect(Environment& central, Environment& peripheral,
                       BluetoothError error = BluetoothError::make(ErrorCode::connectionFailed));
  /// The device's next service discovery is answered with the error.
  void failNextServiceDiscovery(Environment& central,
                                BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  void failNextServiceDiscovery(Environment& central, Environment& peripheral,
                                BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  /// The device's next characteristic discovery is answered with the error.
  void failNextCharacteristicDiscovery(Environment& central,
                                       BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  void failNextCharacteristicDiscovery(Environment& central, Environment& peripheral,
                                       BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  /// The device's next subscription change is answered with the error (nothing changes).
  void failNextSubscribe(Environment& central,
                         BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  void failNextSubscribe(Environment& central, Environment& peripheral,
                         BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  /// The device's next read is answered with the error by the peripheral's
  /// stack (its peripheral manager is not asked).
  void failNextRead(Environment& reader, BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  void failNextRead(Environment& reader, Environment& peripheral,
                    BluetoothError error = BluetoothError::att(AttError::unlikelyError));
  /// Stalls (or restarts) the device's ATT server: requests that reach it
  /// from now on are never answered, so their connections end after the
  /// transaction time-out. The second form stalls it toward one central only.
  void stallAttServer(Environment& peripheral, bool stalled = true);
  void stallAttServer(Environment& peripheral, Environment& central, bool stalled = true);
  /// The most connections (in either role) the device holds at once; an
  /// attempt beyond it fails with `connectionLimitReached`. 0: no limit (the
  /// default; phones' limits are not documented and vary by model).
  void setConnectionLimit(Environment& env, std::size_t limit);
  /// The device's next advertising start fails with the error.
  void failNextAdvertisingStart(Environment& env,
                                BluetoothError error = BluetoothError::make(ErrorCode::unknown));
  /// Ends every connection between the two devices: centrals report the
  /// error, peripherals an unsubscribe for each subscription.
  void disconnect(Environment& a, Environment& b,
                  BluetoothError error = BluetoothError::make(ErrorCode::connectionTimeout));
  /// Fills the transmit queues of the device's peripheral managers; they
  /// drain one connection interval later.
  void fillTransmitQueue(Environment& env);
  /// Keeps the transmit queues of the device's peripheral managers full (or
  /// lets them drain again): while held, every notification is refused as if
  /// the queue were full, and a manager that refused one hears that it is
  /// ready again one connection interval after the hold ends.
  void holdTransmitQueueFull(Environment& env, bool held = true);
  /// The largest ATT MTU (23 to 517) the device accepts in the exchange of
  /// its later connections. Throws std::invalid_argument outside that range.
  void setMaximumMtu(Environment& env, int mtu);
  /// The ATT MTU (23 to 517) of the later connections between the two
  /// devices, whatever their maxima; a live connection keeps the MTU it
  /// agreed on. Throws std::invalid_argument outside that range.
  void setMtu(Environment& a, Environment& b, int mtu);
  /// The timing of the connections between the two devices, now and later.
  void setLinkTiming(Environment& a, Environment& b, LinkTiming timing);

  /// How values move on the connection between a central and a peripheral.
  enum class Transfer {
    writes,         // written with response by the central
    notifications,  // notified by the peripheral
    reads,          // read by the central
  };
  /// The protocol's ideal time to move values of these sizes over the
  /// connection from `central` to `peripheral` (the live one, or else the one
  /// they would make now): the ATT exchanges they need (AttCost; writes and
  /// reads one after the other) times the connection interval, or for
  /// notifications the connection events their packets fill at
  /// `packetsPerEvent` each. No jitter, loss or waiting for the first event.
  /// Throws std::invalid_argument for a write or read longer than 512 bytes or
  /// a notification longer than MTU - 3.
  Duration idealTransferTime(Environment& central, Environment& peripheral, Transfer transfer,
                             const std::vector<std::size_t>& valueSizes) const;
  /// The ATT MTU of the live connection from `central` to `peripheral`, if any.
  std::optional<int> connectionMtu(Environment& central, Environment& peripheral) const;
  /// The timing (connection interval, jitter) of that live connection, if any.
  std::optional<LinkTiming> connectionTiming(Environment& central, Environment& peripheral) const;
  /// The ATT exchanges the live connection from `central` to `peripheral` has
  /// carried (its MTU exchange included), if there is one.
  std::optional<std::uint64_t> connectionExchanges(Environment& central, Environment& peripheral) const;

  /// The identifier under which other devices see this one.
  Uuid identifier(Environment& env) const;
  AirStatistics statistics() const;

 private:
  friend class Adapter;  // puts environments that were never placed on shared()
  detail::DeviceId deviceOf(Environment& env) const { return impl().deviceOf(env); }
  AirCore& core() const { return *impl().core; }
};

}  // namespace veltrana::platform::bluetooth
