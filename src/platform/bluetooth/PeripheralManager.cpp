/*
 * Implements the peripheral role as a thin front end over the environment's Bluetooth backend.
 * Each operation is forwarded to the backend, tagged with the id the backend issued when make
 * created the manager. State and advertising status are asked of the backend on every call rather
 * than stored here. Only the delegate pointer lives in the manager, under its mutex. make
 * registers the manager with the backend and the destructor unregisters it, so make is the way a
 * usable manager comes into being.
 */
#include "platform/bluetooth/PeripheralManager.h"

#include "platform/bluetooth/BluetoothBackend.h"

namespace veltrana::platform::bluetooth {

// Empty defaults, so a delegate must implement only the pure-virtual state report.
void PeripheralManagerDelegate::peripheralManagerDidStartAdvertising(PeripheralManager&,
                                                                     const std::optional<BluetoothError>&) {}
void PeripheralManagerDelegate::peripheralManagerDidSubscribe(PeripheralManager&,
                                                              const std::shared_ptr<Central>&,
                                                              const std::shared_ptr<MutableCharacteristic>&) {
}
void PeripheralManagerDelegate::peripheralManagerDidUnsubscribe(
    PeripheralManager&, const std::shared_ptr<Central>&, const std::shared_ptr<MutableCharacteristic>&) {}
void PeripheralManagerDelegate::peripheralManagerDidReceiveRead(PeripheralManager&,
                                                                const std::shared_ptr<AttRequest>&) {}
void PeripheralManagerDelegate::peripheralManagerDidReceiveWrite(
    PeripheralManager&, const std::vector<std::shared_ptr<AttRequest>>&) {}
void PeripheralManagerDelegate::peripheralManagerIsReady(PeripheralManager&) {}

std::shared_ptr<PeripheralManager> PeripheralManager::make(Environment& env,
                                                           std::weak_ptr<PeripheralManagerDelegate> delegate,
                                                           ManagerOptions options) {
  auto adapter = Adapter::of(env);
  // Built with new because the constructor is private, and std::make_shared cannot reach a private
  // constructor.
  std::shared_ptr<PeripheralManager> manager(new PeripheralManager(adapter));
  // The delegate and the id are both set before the manager is handed to the backend below.
  manager->delegate_ = std::move(delegate);
  manager->id_ = adapter->backend()->newManagerId();
  // Registration needs the id obtained just above and the adapter's device. The backend receives
  // the shared_ptr, so it can refer back to this manager.
  adapter->backend()->addPeripheralManager(manager->id_, adapter->device(), manager, options);
  return manager;
}

// Holding the adapter by shared_ptr keeps it alive for the manager's whole life, including the
// destructor's call through it.
PeripheralManager::PeripheralManager(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

PeripheralManager::~PeripheralManager() {
  // Unregisters using the same id that make registered, through the adapter still held in
  // adapter_.
  adapter_->backend()->removePeripheralManager(id_);
}

ManagerState PeripheralManager::state() const {
  // Asked of the backend on every call, so it reflects power changes without the manager tracking
  // them.
  return adapter_->backend()->peripheralManagerState(id_);
}

bool PeripheralManager::isAdvertising() const {
  return adapter_->backend()->isAdvertising(id_);
}

std::weak_ptr<PeripheralManagerDelegate> PeripheralManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void PeripheralManager::setDelegate(std::weak_ptr<PeripheralManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void PeripheralManager::add(const std::shared_ptr<MutableService>& service) {
  adapter_->backend()->addService(id_, service);
}

void PeripheralManager::remove(const std::shared_ptr<MutableService>& service) {
  adapter_->backend()->removeService(id_, service);
}

void PeripheralManager::removeAllServices() {
  adapter_->backend()->removeAllServices(id_);
}

void PeripheralManager::startAdvertising(const AdvertisementData& advertisementData) {
  adapter_->backend()->startAdvertising(id_, advertisementData);
}

void PeripheralManager::stopAdvertising() {
  adapter_->backend()->stopAdvertising(id_);
}

bool PeripheralManager::updateValue(const Bytes& value, const std::shared_ptr<MutableCharacteristic>& for_,
                                    const std::vector<std::shared_ptr<Central>>& onSubscribedCentrals) {
  // The result comes straight from the backend; false means the notification was not queued.
  return adapter_->backend()->updateValue(id_, value, for_, onSubscribedCentrals);
}

void PeripheralManager::respond(const std::shared_ptr<AttRequest>& to, AttError withResult) {
  // Only the request object and the result reach the backend, which works out from the request
  // what is owed to whom.
  adapter_->backend()->respond(id_, to, withResult);
}

void PeripheralManager::setDesiredConnectionLatency(ConnectionLatency latency,
                                                    const std::shared_ptr<Central>& for_) {
  adapter_->backend()->setDesiredConnectionLatency(id_, latency, for_);
}

}  // namespace veltrana::platform::bluetooth
