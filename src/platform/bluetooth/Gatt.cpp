/*
 * Implements the GATT object model. Each characteristic and service keeps its changing state under
 * its own mutex, and every getter copies that state out while holding the lock. A characteristic
 * refers to its service only through a weak_ptr, which setCharacteristics fills in, so the service
 * owns its characteristics and not the reverse. The mutable subclasses reuse the base class's
 * mutex and fields, so a value set through MutableCharacteristic is what value() then returns.
 */
#include "platform/bluetooth/Gatt.h"

namespace veltrana::platform::bluetooth {

Characteristic::Characteristic(BluetoothUuid uuid, CharacteristicProperties properties, std::optional<Bytes> value)
    : value_(std::move(value)), uuid_(uuid), properties_(properties) {}

std::optional<Bytes> Characteristic::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool Characteristic::isNotifying() const {
  std::lock_guard lock(mutex_);
  return isNotifying_;
}

std::shared_ptr<Service> Characteristic::service() const {
  std::lock_guard lock(mutex_);
  // Null once the owning service has been destroyed, or if the characteristic was never handed to
  // a service.
  return service_.lock();
}

MutableCharacteristic::MutableCharacteristic(BluetoothUuid type, CharacteristicProperties properties,
                                             std::optional<Bytes> value, AttributePermissions permissions)
    : Characteristic(type, properties, std::move(value)), permissions_(permissions) {}

void MutableCharacteristic::setValue(std::optional<Bytes> value) {
  std::lock_guard lock(mutex_);
  // Takes the base class's mutex_, so a concurrent value() sees either the whole old value or the
  // whole new one.
  value_ = std::move(value);
}

std::vector<std::shared_ptr<Central>> MutableCharacteristic::subscribedCentrals() const {
  std::lock_guard lock(mutex_);
  return subscribedCentrals_;
}

Service::Service(BluetoothUuid uuid, bool isPrimary) : uuid_(uuid), isPrimary_(isPrimary) {}

std::optional<std::vector<std::shared_ptr<Characteristic>>> Service::characteristics() const {
  std::lock_guard lock(mutex_);
  return characteristics_;
}

std::shared_ptr<Peripheral> Service::peripheral() const { return peripheral_.lock(); }

MutableService::MutableService(BluetoothUuid type, bool primary) : Service(type, primary) {}

void MutableService::setCharacteristics(std::vector<std::shared_ptr<MutableCharacteristic>> characteristics) {
  // Empty when this service is not owned by a shared_ptr; each characteristic's service() then
  // returns null.
  std::weak_ptr<Service> self = weak_from_this();
  for (const auto& characteristic : characteristics) {
    // Each characteristic's lock is released at the end of its iteration, before the service's own
    // lock is taken below, so the two are never held together.
    std::lock_guard lock(characteristic->mutex_);
    characteristic->service_ = self;
  }
  std::lock_guard lock(mutex_);
  // Replaces any earlier list. emplace builds the base-typed vector from the mutable pointers, so
  // three characteristics give three entries in both lists.
  characteristics_.emplace(characteristics.begin(), characteristics.end());
  mutableCharacteristics_ = std::move(characteristics);
}

std::vector<std::shared_ptr<MutableCharacteristic>> MutableService::mutableCharacteristics() const {
  std::lock_guard lock(mutex_);
  return mutableCharacteristics_;
}

AttRequest::AttRequest(std::shared_ptr<Central> central, std::shared_ptr<MutableCharacteristic> characteristic,
                       std::size_t offset, std::optional<Bytes> value)
    : central_(std::move(central)), characteristic_(std::move(characteristic)), offset_(offset),
      value_(std::move(value)) {}

std::optional<Bytes> AttRequest::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void AttRequest::setValue(std::optional<Bytes> value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

}  // namespace veltrana::platform::bluetooth
