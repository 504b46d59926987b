#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bluetooth/BluetoothTypes.h"
#include "platform/bluetooth/BluetoothUuid.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana::platform::bluetooth {

class Central;
class Peripheral;
class Service;

/// A GATT characteristic. A central sees the characteristics of a remote
/// peripheral as objects of this class (made by the air during discovery);
/// a peripheral publishes MutableCharacteristic objects. Thread-safe.
class Characteristic {
 public:
  virtual ~Characteristic() = default;
  Characteristic(const Characteristic&) = delete;
  Characteristic& operator=(const Characteristic&) = delete;

  const BluetoothUuid& uuid() const { return uuid_; }
  CharacteristicProperties properties() const { return properties_; }
  /// Remote: the last value read or notified. Local: the fixed value, if any.
  std::optional<Bytes> value() const;
  /// Remote: whether this central is subscribed to its notifications.
  bool isNotifying() const;
  /// The service the characteristic belongs to, while that service lives.
  std::shared_ptr<Service> service() const;

 protected:
  Characteristic(BluetoothUuid uuid, CharacteristicProperties properties, std::optional<Bytes> value);

  mutable std::mutex mutex_;
  std::optional<Bytes> value_;      // guarded by mutex_
  bool isNotifying_ = false;        // guarded by mutex_
  std::weak_ptr<Service> service_;  // guarded by mutex_

 private:
  friend class AirCore;
  friend class MutableService;
  BluetoothUuid uuid_;
  CharacteristicProperties properties_;
  // Where a remote characteristic lives: the peripheral device's handles and
  // the central manager that discovered it. Set once by the air.
  detail::DeviceId device_ = 0;
  detail::ManagerId manager_ = 0;
  detail::AttributeHandle serviceHandle_ = 0;
  detail::AttributeHandle handle_ = 0;
};

/// A characteristic that a peripheral manager publishes. A characteristic
/// made with a value is a fixed, read-only one: the air answers its reads
/// itself. Otherwise reads and writes reach the peripheral manager's delegate
/// as ATT requests. Thread-safe.
class MutableCharacteristic final : public Characteristic {
 public:
  MutableCharacteristic(BluetoothUuid type, CharacteristicProperties properties, std::optional<Bytes> value,
                        AttributePermissions permissions);

  AttributePermissions permissions() const { return permissions_; }
  void setValue(std::optional<Bytes> value);
  /// The centrals subscribed to the characteristic's notifications.
  std::vector<std::shared_ptr<Central>> subscribedCentrals() const;

 private:
  friend class AirCore;
  AttributePermissions permissions_;
  std::vector<std::shared_ptr<Central>> subscribedCentrals_;  // guarded by mutex_
};

/// A GATT service: remote (seen by a central, made by the air) or local
/// (a MutableService a peripheral manager publishes). Thread-safe.
class Service : public std::enable_shared_from_this<Service> {
 public:
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const BluetoothUuid& uuid() const { return uuid_; }
  bool isPrimary() const { return isPrimary_; }
  /// Nothing before the characteristics have been discovered (remote) or set (local).
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const;
  /// Remote: the peripheral the service was discovered on. Local: null.
  std::shared_ptr<Peripheral> peripheral() const;

 protected:
  Service(BluetoothUuid uuid, bool isPrimary);

  mutable std::mutex mutex_;
  std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;  // guarded by mutex_

 private:
  friend class AirCore;
  BluetoothUuid uuid_;
  bool isPrimary_;
  // Remote only, set once by the air.
  std::weak_ptr<Peripheral> peripheral_;
  detail::DeviceId device_ = 0;
  detail::ManagerId manager_ = 0;
  detail::AttributeHandle handle_ = 0;
};

/// A service a peripheral manager publishes. Its characteristics are taken
/// when the service is added; changing them later does not change what is
/// published. Thread-safe.
class MutableService final : public Service {
 public:
  MutableService(BluetoothUuid type, bool primary);

  void setCharacteristics(std::vector<std::shared_ptr<MutableCharacteristic>> characteristics);
  std::vector<std::shared_ptr<MutableCharacteristic>> mutableCharacteristics() const;

 private:
  std::vector<std::shared_ptr<MutableCharacteristic>> mutableCharacteristics_;  // guarded by mutex_
};

/// A remote central as a peripheral manager sees it: one object per central
/// device and peripheral manager. Thread-safe.
class Central {
 public:
  Central(const Central&) = delete;
  Central& operator=(const Central&) = delete;

  const Uuid& identifier() const { return identifier_; }
  /// The longest value one notification to this central can carry: the ATT
  /// MTU less 3, agreed when the connection was made and fixed for its life.
  std::size_t maximumUpdateValueLength() const { return maximumUpdateValueLength_.load(); }

 private:
  friend class AirCore;
  Central(Uuid identifier, std::size_t maximumUpdateValueLength, detail::DeviceId device, detail::ManagerId manager)
      : identifier_(identifier), maximumUpdateValueLength_(maximumUpdateValueLength), device_(device),
        manager_(manager) {}

  Uuid identifier_;
  std::atomic<std::size_t> maximumUpdateValueLength_;
  detail::DeviceId device_;
  detail::ManagerId manager_;
};

/// A read or write of a published characteristic by a remote central, handed
/// to the peripheral manager's delegate and answered with
/// PeripheralManager::respond. For a read, set the value before answering.
/// Thread-safe.
class AttRequest {
 public:
  /// Requests are made by the air; one made elsewhere is answered by nobody.
  AttRequest(std::shared_ptr<Central> central, std::shared_ptr<MutableCharacteristic> characteristic,
             std::size_t offset, std::optional<Bytes> value);
  AttRequest(const AttRequest&) = delete;
  AttRequest& operator=(const AttRequest&) = delete;

  const std::shared_ptr<Central>& central() const { return central_; }
  const std::shared_ptr<MutableCharacteristic>& characteristic() const { return characteristic_; }
  std::size_t offset() const { return offset_; }
  /// Write: the value written. Read: the answer, once set.
  std::optional<Bytes> value() const;
  void setValue(std::optional<Bytes> value);

 private:
  friend class AirCore;
  std::shared_ptr<Central> central_;
  std::shared_ptr<MutableCharacteristic> characteristic_;
  std::size_t offset_;
  mutable std::mutex mutex_;
  std::optional<Bytes> value_;  // guarded by mutex_
  // Set once by the air: which manager owes the answer, and to what.
  detail::ManagerId manager_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace veltrana::platform::bluetooth
