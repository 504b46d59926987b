#pragma once

// The seam under the central/peripheral API: CentralManager, Peripheral and
// PeripheralManager forward every operation to the backend of their
// environment's Adapter. The simulated air (AirCore, controlled through Air)
// is one backend; a backend that drives a real adapter implements the same
// interface and is attached with Adapter::attach, and the code above the API
// does not change.

#include <memory>
#include <vector>

#include "platform/bluetooth/BluetoothTypes.h"
#include "platform/bluetooth/BluetoothUuid.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::platform::bluetooth {

class AttRequest;
class Central;
class CentralManager;
class Characteristic;
class MutableCharacteristic;
class MutableService;
class Peripheral;
class PeripheralManager;
class Service;

/// What carries the Bluetooth API of the devices attached to it.
///
/// Contract of an implementation: every method is thread-safe and may be
/// called from any thread; no delegate is called from inside a method; each
/// report reaches the delegate of the manager or peripheral concerned on its
/// device's main queue, holding no lock of the backend. Managers are known by
/// the id they took from newManagerId before they registered.
class BluetoothBackend {
 public:
  using DeviceId = detail::DeviceId;
  using ManagerId = detail::ManagerId;

  virtual ~BluetoothBackend() = default;

  // Devices.
  virtual DeviceId addDevice(Environment& env, const Uuid& identifier) = 0;
  virtual void removeDevice(DeviceId id) = 0;
  virtual Authorization authorization(DeviceId id) const = 0;
  virtual ManagerId newManagerId() = 0;

  // Central managers.
  virtual void addCentralManager(ManagerId id, DeviceId device, std::weak_ptr<CentralManager> handle,
                                 const ManagerOptions& options) = 0;
  virtual void removeCentralManager(ManagerId id) = 0;
  virtual ManagerState centralState(ManagerId id) const = 0;
  virtual bool isScanning(ManagerId id) const = 0;
  virtual void scan(ManagerId id, const std::vector<BluetoothUuid>& services) = 0;
  virtual void stopScan(ManagerId id) = 0;
  virtual void connect(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void cancelConnection(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual std::vector<std::shared_ptr<Peripheral>> retrievePeripherals(
      ManagerId id, const std::vector<Uuid>& identifiers) = 0;

  // Remote peripherals.
  virtual void discoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                const std::vector<BluetoothUuid>& uuids) = 0;
  virtual void discoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                       const std::vector<BluetoothUuid>& uuids,
                                       const std::shared_ptr<Service>& service) = 0;
  virtual void setNotifyValue(const std::shared_ptr<Peripheral>& peripheral, bool enabled,
                              const std::shared_ptr<Characteristic>& characteristic) = 0;
  virtual void writeValue(const std::shared_ptr<Peripheral>& peripheral, const Bytes& value,
                          const std::shared_ptr<Characteristic>& characteristic) = 0;
  virtual void readValue(const std::shared_ptr<Peripheral>& peripheral,
                         const std::shared_ptr<Characteristic>& characteristic) = 0;

  // Peripheral managers.
  virtual void addPeripheralManager(ManagerId id, DeviceId device, std::weak_ptr<PeripheralManager> handle,
                                    const ManagerOptions& options) = 0;
  virtual void removePeripheralManager(ManagerId id) = 0;
  virtual ManagerState peripheralManagerState(ManagerId id) const = 0;
  virtual bool isAdvertising(ManagerId id) const = 0;
  virtual void addService(ManagerId id, const std::shared_ptr<MutableService>& service) = 0;
  virtual void removeService(ManagerId id, const std::shared_ptr<MutableService>& service) = 0;
  virtual void removeAllServices(ManagerId id) = 0;
  virtual void startAdvertising(ManagerId id, const AdvertisementData& data) = 0;
  virtual void stopAdvertising(ManagerId id) = 0;
  virtual bool updateValue(ManagerId id, const Bytes& value,
                           const std::shared_ptr<MutableCharacteristic>& characteristic,
                           const std::vector<std::shared_ptr<Central>>& centrals) = 0;
  virtual void respond(ManagerId id, const std::shared_ptr<AttRequest>& request, AttError result) = 0;
  virtual void setDesiredConnectionLatency(ManagerId id, ConnectionLatency latency,
                                           const std::shared_ptr<Central>& central) = 0;
};

/// An environment's presence on a backend (its service slot): made when the
/// environment is attached to a backend (placed on an air, or Adapter::attach),
/// or on first use of Bluetooth, joining Air::shared(). An environment keeps
/// the one backend it was first given. Managers keep it alive. Thread-safe.
class Adapter {
 public:
  /// The environment's adapter, joining Air::shared() when it has none.
  static std::shared_ptr<Adapter> of(Environment& env);
  /// Attaches the environment's device to the backend. Throws
  /// std::logic_error when the environment already has a backend.
  static std::shared_ptr<Adapter> attach(Environment& env, std::shared_ptr<BluetoothBackend> backend);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const Uuid& identifier() const { return identifier_; }
  Authorization authorization() const;

  // For the managers.
  const std::shared_ptr<BluetoothBackend>& backend() const { return backend_; }
  detail::DeviceId device() const { return device_; }

 private:
  Adapter(std::shared_ptr<BluetoothBackend> backend, detail::DeviceId device, Uuid identifier);
  static std::shared_ptr<Adapter> make(Environment& env, std::shared_ptr<BluetoothBackend> backend);

  std::shared_ptr<BluetoothBackend> backend_;
  detail::DeviceId device_;
  Uuid identifier_;
};

/// The app's Bluetooth authorisation on the environment's device
/// (`notDetermined` for a device on no backend yet; asking attaches nothing).
Authorization authorization(Environment& env);

}  // namespace veltrana::platform::bluetooth
