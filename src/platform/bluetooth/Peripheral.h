#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bluetooth/BluetoothBackend.h"
#include "platform/bluetooth/BluetoothTypes.h"
#include "platform/bluetooth/Gatt.h"

namespace veltrana::platform::bluetooth {

class Peripheral;

/// What a central hears about one remote peripheral. Every call comes on the
/// central device's main queue; every method has an empty default.
class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  /// The services asked for by discoverServices are in `peripheral->services()`.
  virtual void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                             const std::optional<BluetoothError>& error);
  /// The characteristics asked for are in `service->characteristics()`.
  virtual void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                                    const std::shared_ptr<Service>& service,
                                                    const std::optional<BluetoothError>& error);
  /// The peripheral removed these services; they have left `services()`.
  virtual void peripheralDidModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                                           const std::vector<std::shared_ptr<Service>>& invalidatedServices);
  /// A notification or the answer to a read, as `kind` says: the new value
  /// is in `characteristic->value()` (unchanged when an error is given; only
  /// a read is answered with an error).
  virtual void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                                        const std::shared_ptr<Characteristic>& characteristic,
                                        ValueUpdateKind kind, const std::optional<BluetoothError>& error);
  /// The acknowledgement of a write with response.
  virtual void peripheralDidWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                                       const std::shared_ptr<Characteristic>& characteristic,
                                       const std::optional<BluetoothError>& error);
  /// The answer to setNotifyValue: `characteristic->isNotifying()` holds the new state.
  virtual void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                                    const std::shared_ptr<Characteristic>& characteristic,
                                                    const std::optional<BluetoothError>& error);
};

/// A remote peripheral as one central manager sees it. The manager hands out
/// one object per remote device, so objects compare by identity. Every
/// operation is asynchronous, may be called from any thread, and answers
/// through the delegate on the central device's main queue. An operation on a
/// peripheral that is not connected answers with the error `notConnected`;
/// one sent on a connection that has just been lost (the loss not yet
/// reported) is never answered.
///
/// The connection serves one request at a time (discoveries, subscription
/// changes, writes and reads share it): a request waits until the one before
/// it has been answered, so each costs at least one connection event.
class Peripheral : public std::enable_shared_from_this<Peripheral> {
 public:
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  /// The device's identifier; the same for every central of the air.
  const Uuid& identifier() const { return identifier_; }
  PeripheralState state() const;

  std::weak_ptr<PeripheralDelegate> delegate() const;
  void setDelegate(std::weak_ptr<PeripheralDelegate> delegate);

  /// Nothing before the first service discovery.
  std::optional<std::vector<std::shared_ptr<Service>>> services() const;

  /// Discovers the primary services with these identifiers (all when empty).
  void discoverServices(const std::vector<BluetoothUuid>& serviceUuids);
  /// Discovers the service's characteristics with these identifiers (all when empty).
  void discoverCharacteristics(const std::vector<BluetoothUuid>& characteristicUuids,
                               const std::shared_ptr<Service>& for_);
  /// Subscribes to (or leaves) the characteristic's notifications.
  void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& for_);
  /// Writes the value; the peripheral's acknowledgement comes as
  /// peripheralDidWriteValue. A value longer than maximumWriteValueLength is
  /// refused with the ATT error invalidAttributeValueLength. A value longer
  /// than the connection's ATT MTU - 3 travels as prepared writes and an
  /// execute (one connection event each) and reaches the peripheral manager
  /// as one write request with the whole value.
  void writeValue(const Bytes& data, const std::shared_ptr<Characteristic>& for_, WriteType type);
  /// Reads the value; the answer comes as peripheralDidUpdateValue (kind
  /// readResponse). A read
  /// response carries up to ATT MTU - 1 bytes; a longer value (up to 512
  /// bytes) comes in further read-blob exchanges, one connection event each.
  void readValue(const std::shared_ptr<Characteristic>& for_);
  /// The longest value one write with response can carry: 512 bytes, the
  /// longest attribute value (long values travel as prepared writes).
  std::size_t maximumWriteValueLength(WriteType type) const;

 private:
  friend class AirCore;
  Peripheral(std::weak_ptr<BluetoothBackend> backend, Uuid identifier, detail::DeviceId device,
             detail::ManagerId manager, std::size_t maximumWriteValueLength);

  std::weak_ptr<BluetoothBackend> backend_;
  Uuid identifier_;
  detail::DeviceId device_;
  detail::ManagerId manager_;
  std::atomic<std::size_t> maximumWriteValueLength_;

  mutable std::mutex mutex_;
  std::weak_ptr<PeripheralDelegate> delegate_;                     // guarded by mutex_
  PeripheralState state_ = PeripheralState::disconnected;          // guarded by mutex_
  std::optional<std::vector<std::shared_ptr<Service>>> services_;  // guarded by mutex_
};

}  // namespace veltrana::platform::bluetooth
