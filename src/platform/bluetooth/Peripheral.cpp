/*
 * Implements the central-side handle for one remote peripheral. The delegate, the state and the
 * discovered services sit under one mutex. Each GATT operation is passed straight to the backend
 * with a shared_ptr to this peripheral, and no operation returns a result. The backend reports
 * outcomes later through the delegate, whose methods all have the empty defaults defined here. The
 * peripheral holds the backend only weakly, so once the backend is gone each operation does
 * nothing and no delegate report follows.
 */
#include "platform/bluetooth/Peripheral.h"

#include "platform/bluetooth/BluetoothBackend.h"

namespace veltrana::platform::bluetooth {

// Empty bodies let a delegate override only the reports it cares about.
void PeripheralDelegate::peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>&,
                                                       const std::optional<BluetoothError>&) {}
void PeripheralDelegate::peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>&,
                                                              const std::shared_ptr<Service>&,
                                                              const std::optional<BluetoothError>&) {}
void PeripheralDelegate::peripheralDidModifyServices(const std::shared_ptr<Peripheral>&,
                                                     const std::vector<std::shared_ptr<Service>>&) {}
void PeripheralDelegate::peripheralDidUpdateValue(const std::shared_ptr<Peripheral>&,
                                                  const std::shared_ptr<Characteristic>&, ValueUpdateKind,
                                                  const std::optional<BluetoothError>&) {}
void PeripheralDelegate::peripheralDidWriteValue(const std::shared_ptr<Peripheral>&,
                                                 const std::shared_ptr<Characteristic>&,
                                                 const std::optional<BluetoothError>&) {}
void PeripheralDelegate::peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>&,
                                                              const std::shared_ptr<Characteristic>&,
                                                              const std::optional<BluetoothError>&) {}

// Private and reached through AirCore. The maximum write length is set here, and nothing in this
// file changes it afterwards.
Peripheral::Peripheral(std::weak_ptr<BluetoothBackend> backend, Uuid identifier, detail::DeviceId device,
                       detail::ManagerId manager, std::size_t maximumWriteValueLength)
    : backend_(std::move(backend)),
      identifier_(identifier),
      device_(device),
      manager_(manager),
      maximumWriteValueLength_(maximumWriteValueLength) {}

PeripheralState Peripheral::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::weak_ptr<PeripheralDelegate> Peripheral::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

// Held weakly, so a delegate that has been destroyed simply stops receiving reports.
void Peripheral::setDelegate(std::weak_ptr<PeripheralDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

std::optional<std::vector<std::shared_ptr<Service>>> Peripheral::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

void Peripheral::discoverServices(const std::vector<BluetoothUuid>& serviceUuids) {
  // shared_from_this requires that this peripheral be owned by a shared_ptr. The backend receives
  // a strong pointer so it can name this peripheral in its later answer.
  if (auto backend = backend_.lock()) backend->discoverServices(shared_from_this(), serviceUuids);
}

void Peripheral::discoverCharacteristics(const std::vector<BluetoothUuid>& characteristicUuids,
                                         const std::shared_ptr<Service>& for_) {
  if (auto backend = backend_.lock())
    backend->discoverCharacteristics(shared_from_this(), characteristicUuids, for_);
}

void Peripheral::setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& for_) {
  if (auto backend = backend_.lock()) backend->setNotifyValue(shared_from_this(), enabled, for_);
}

void Peripheral::writeValue(const Bytes& data, const std::shared_ptr<Characteristic>& for_, WriteType) {
  if (auto backend = backend_.lock()) backend->writeValue(shared_from_this(), data, for_);
}

void Peripheral::readValue(const std::shared_ptr<Characteristic>& for_) {
  if (auto backend = backend_.lock()) backend->readValue(shared_from_this(), for_);
}

std::size_t Peripheral::maximumWriteValueLength(WriteType) const {
  // Read atomically without taking mutex_. The same stored length is returned for either write
  // type.
  return maximumWriteValueLength_.load();
}

}  // namespace veltrana::platform::bluetooth
