/*
 * Implements the central role as a thin front over the backend of the environment's adapter: every
 * query and command forwards to that backend with the manager's id. The manager holds only its
 * adapter, its id and its delegate. The optional delegate callbacks default to doing nothing, so a
 * delegate need only implement the state report.
 */
#include "platform/bluetooth/CentralManager.h"

#include "platform/bluetooth/BluetoothBackend.h"

namespace veltrana::platform::bluetooth {

void CentralManagerDelegate::centralManagerDidDiscover(CentralManager&, const std::shared_ptr<Peripheral>&,
                                                       const AdvertisementData&, int) {}
void CentralManagerDelegate::centralManagerDidConnect(CentralManager&, const std::shared_ptr<Peripheral>&) {}
void CentralManagerDelegate::centralManagerDidFailToConnect(CentralManager&,
                                                            const std::shared_ptr<Peripheral>&,
                                                            const std::optional<BluetoothError>&) {}
void CentralManagerDelegate::centralManagerDidDisconnectPeripheral(CentralManager&,
                                                                   const std::shared_ptr<Peripheral>&,
                                                                   const std::optional<BluetoothError>&) {}

std::shared_ptr<CentralManager> CentralManager::make(Environment& env,
                                                     std::weak_ptr<CentralManagerDelegate> delegate,
                                                     ManagerOptions options) {
  // Joins the environment to a backend, Air::shared() when it has none; the adapter_ the manager
  // keeps holds that backend for the manager's lifetime.
  auto adapter = Adapter::of(env);
  // Made with new because the constructor is private and std::make_shared cannot reach it.
  std::shared_ptr<CentralManager> manager(new CentralManager(adapter));
  manager->delegate_ = std::move(delegate);
  // The delegate is set before registering, so a report the backend queues during registration
  // already finds it.
  manager->id_ = adapter->backend()->newManagerId();
  // The manager is passed as a weak handle, so registration does not keep it alive.
  adapter->backend()->addCentralManager(manager->id_, adapter->device(), manager, options);
  return manager;
}

CentralManager::CentralManager(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

CentralManager::~CentralManager() {
  // Unregisters the id taken in make, which ends this manager's scan and connections in the
  // backend.
  adapter_->backend()->removeCentralManager(id_);
}

ManagerState CentralManager::state() const {
  return adapter_->backend()->centralState(id_);
}

bool CentralManager::isScanning() const {
  return adapter_->backend()->isScanning(id_);
}

std::weak_ptr<CentralManagerDelegate> CentralManager::delegate() const {
  // Only the delegate is guarded by mutex_; adapter_ and id_ are fixed once make returns, so the
  // forwarding methods take no lock.
  std::lock_guard lock(mutex_);
  return delegate_;
}

void CentralManager::setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void CentralManager::scanForPeripherals(const std::vector<BluetoothUuid>& withServices) {
  adapter_->backend()->scan(id_, withServices);
}

void CentralManager::stopScan() {
  adapter_->backend()->stopScan(id_);
}

void CentralManager::connect(const std::shared_ptr<Peripheral>& peripheral) {
  // No state check is made here; whether the call is accepted is left to the backend.
  adapter_->backend()->connect(id_, peripheral);
}

void CentralManager::cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) {
  adapter_->backend()->cancelConnection(id_, peripheral);
}

std::vector<std::shared_ptr<Peripheral>> CentralManager::retrievePeripherals(
    const std::vector<Uuid>& withIdentifiers) {
  return adapter_->backend()->retrievePeripherals(id_, withIdentifiers);
}

}  // namespace veltrana::platform::bluetooth
