#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bluetooth/BluetoothTypes.h"
#include "platform/bluetooth/Gatt.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana::platform::bluetooth {

class Adapter;
class PeripheralManager;

/// What a peripheral manager reports. Every call comes on the device's main
/// queue; only the state report must be implemented.
class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate() = default;
  virtual void peripheralManagerDidUpdateState(PeripheralManager& peripheral) = 0;
  virtual void peripheralManagerDidStartAdvertising(PeripheralManager& peripheral,
                                                    const std::optional<BluetoothError>& error);
  virtual void peripheralManagerDidSubscribe(PeripheralManager& peripheral, const std::shared_ptr<Central>& central,
                                             const std::shared_ptr<MutableCharacteristic>& characteristic);
  /// The central left the characteristic's notifications, or its connection ended.
  virtual void peripheralManagerDidUnsubscribe(PeripheralManager& peripheral, const std::shared_ptr<Central>& central,
                                               const std::shared_ptr<MutableCharacteristic>& characteristic);
  /// Answer with PeripheralManager::respond, after setting the request's value.
  virtual void peripheralManagerDidReceiveRead(PeripheralManager& peripheral,
                                               const std::shared_ptr<AttRequest>& request);
  /// Answer each request with PeripheralManager::respond.
  virtual void peripheralManagerDidReceiveWrite(PeripheralManager& peripheral,
                                                const std::vector<std::shared_ptr<AttRequest>>& requests);
  /// The transmit queue has room again after updateValue answered false.
  virtual void peripheralManagerIsReady(PeripheralManager& peripheral);
};

/// The peripheral role of one device: publishes services, advertises, and
/// serves the reads, writes and subscriptions of remote centrals. Made and
/// reporting like CentralManager.
///
/// Publishing and advertising are accepted only in the state `poweredOn`.
/// When Bluetooth goes off, advertising stops and every published service is
/// removed: after powering on, add the services and advertise again.
/// Destroying the manager removes its services (connected centrals are told
/// through peripheralDidModifyServices) and stops its advertising.
/// Every method is thread-safe. The manager must not outlive its environment.
class PeripheralManager : public std::enable_shared_from_this<PeripheralManager> {
 public:
  static std::shared_ptr<PeripheralManager> make(Environment& env, std::weak_ptr<PeripheralManagerDelegate> delegate,
                                                 ManagerOptions options = {});
  ~PeripheralManager();
  PeripheralManager(const PeripheralManager&) = delete;
  PeripheralManager& operator=(const PeripheralManager&) = delete;

  ManagerState state() const;
  bool isAdvertising() const;

  std::weak_ptr<PeripheralManagerDelegate> delegate() const;
  void setDelegate(std::weak_ptr<PeripheralManagerDelegate> delegate);

  /// Publishes the service with the characteristics it has now. Adding a
  /// service that is already published changes nothing.
  void add(const std::shared_ptr<MutableService>& service);
  /// Unpublishes the service; connected centrals that discovered it are told.
  void remove(const std::shared_ptr<MutableService>& service);
  void removeAllServices();

  /// Starts advertising; the outcome comes as peripheralManagerDidStartAdvertising
  /// (`alreadyAdvertising` when it is already on). What does not fit in a
  /// legacy advertisement and its scan response is left out, and the local
  /// name is shortened to the room left.
  void startAdvertising(const AdvertisementData& advertisementData);
  void stopAdvertising();

  /// Notifies the value to the subscribed centrals among `onSubscribedCentrals`
  /// (to every subscriber when empty). Each notification waits in the transmit
  /// queue until a connection event with room in its packet budget carries it.
  /// Answers false, sending nothing, when the transmit queue is full:
  /// peripheralManagerIsReady follows once it has room.
  /// Also answers false, with an error in the device's log and no ready report
  /// to follow, for a characteristic this manager does not publish, outside the
  /// state `poweredOn`, or for a value longer than a target central's
  /// maximumUpdateValueLength.
  bool updateValue(const Bytes& value, const std::shared_ptr<MutableCharacteristic>& for_,
                   const std::vector<std::shared_ptr<Central>>& onSubscribedCentrals);
  /// Answers a read or write request once; later answers are ignored.
  void respond(const std::shared_ptr<AttRequest>& to, AttError withResult);
  /// Asks for a connection interval with the central: low latency for a
  /// shorter one, high for a longer one, medium for the default (the air's
  /// settings give each; unless the air fixed that link's timing).
  void setDesiredConnectionLatency(ConnectionLatency latency, const std::shared_ptr<Central>& for_);

 private:
  explicit PeripheralManager(std::shared_ptr<Adapter> adapter);

  std::shared_ptr<Adapter> adapter_;
  detail::ManagerId id_ = 0;
  mutable std::mutex mutex_;
  std::weak_ptr<PeripheralManagerDelegate> delegate_;  // guarded by mutex_
};

}  // namespace veltrana::platform::bluetooth
