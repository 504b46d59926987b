/*
 * Gathers small container and arithmetic helpers together with AirCore's template members that
 * manage manager records. addManager registers a record under the core's mutex, lists its id on
 * the device through the record type's kOnDevice member pointer, and posts a zero-delay task that
 * reports the device's visible state. updateReported and reportState queue a delegate call only
 * when that state actually changes. callManager only queues delegate calls on a Delivery, and they
 * run later when d.flush() is called after the lock is released. forgetManager and readManager are
 * the lock-held removal and lookup counterparts.
 */
#pragma once

// Helpers and template members shared by the files of the air's core
// (AirCore*.cpp); internal to the Bluetooth layer.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/bluetooth/AirCore.h"

namespace veltrana::platform::bluetooth {
namespace air_internal {

// Removes only the first element equal to `value`. Returns false and leaves the vector untouched
// when nothing matches, so duplicates are erased one per call.
template <class T>
bool eraseValue(std::vector<T>& values, const T& value) {
  auto it = std::find(values.begin(), values.end(), value);
  if (it == values.end()) return false;
  values.erase(it);
  return true;
}

// The value stored under `key`, or null.
template <class Map>
auto* findValue(Map& map, const typename Map::key_type& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Compares elements directly against `id`, so T must be equality-comparable with Id. An empty
// vector yields false.
template <class T, class Id>
bool containsId(const std::vector<T>& values, const Id& id) {
  return std::find(values.begin(), values.end(), id) != values.end();
}

// duration_cast truncates toward zero, so 1500 ns becomes 1.
inline std::int64_t microseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Scrambles a 64-bit value with an add, two xor-shift-and-multiply rounds and a final xor-shift.
// Unsigned arithmetic wraps, so overflow here is defined behaviour.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The bounds 23 and 517 themselves are accepted. Anything outside throws std::invalid_argument
// rather than being clamped.
inline void checkMtu(int mtu) {
  if (mtu < 23 || mtu > 517) throw std::invalid_argument("an ATT MTU lies between 23 and 517");
}

}  // namespace air_internal

// Captures only the weak handle, not the record, so the queued call is unaffected if the record is
// erased before it runs. An expired manager or delegate turns the call into a no-op.
template <class Record>
void AirCore::callManager(Delivery& d, const Record& record,
                          std::function<void(typename Record::Manager&, typename Record::Delegate&)> call) {
  d.calls.push_back([handle = record.handle, call = std::move(call)] {
    auto manager = handle.lock();
    if (!manager) return;
    if (auto delegate = manager->delegate().lock()) call(*manager, *delegate);
  });
}

// Repeating the last reported state queues nothing, so delegates hear each transition once.
template <class Record>
void AirCore::updateReported(Delivery& d, Record& record, ManagerState state) {
  if (record.reported == state) return;
  record.reported = state;
  callManager(d, record, &Record::didUpdateState);
}

template <class Record>
void AirCore::reportState(DeviceRecord& d, Records<Record>& records, ManagerId manager, ManagerState state) {
  // The task looks the record up again by id when it runs, so a manager forgotten in the meantime
  // is skipped. `records` is captured by reference and must outlive the task.
  postToDevice(d, Duration::zero(), [this, &records, manager, state](Delivery& delivery) {
    if (auto* record = air_internal::findValue(records, manager)) updateReported(delivery, *record, state);
  });
}

template <class Record>
void AirCore::addManager(Records<Record>& records, ManagerId id, DeviceId deviceId,
                         std::weak_ptr<typename Record::Manager> handle, const ManagerOptions& options) {
  // Delegate calls are collected here while the lock is held and run by the flush after the
  // lock_guard's scope ends, so delegates never run under mutex_.
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto& dev = deviceOrThrow(deviceId);
    // Making the first manager asks the user, who grants the request.
    if (dev.authorization == Authorization::notDetermined) dev.authorization = Authorization::allowedAlways;
    // operator[] creates the record, or reuses one with the same id and overwrites its device and
    // handle.
    auto& record = records[id];
    record.id = id;
    record.device = deviceId;
    record.handle = std::move(handle);
    (dev.*Record::kOnDevice).push_back(id);
    if (options.showPowerAlert && visibleState(dev) == ManagerState::poweredOff)
      note(d, &dev, LogLevel::notice, Record::kName, "Bluetooth is off: turn it on to let this app use it");
    // The first state report is not made synchronously. It comes from the device queue and uses
    // the device's visible state at the time the task runs.
    postToDevice(dev, Duration::zero(), [this, &records, id](Delivery& delivery) {
      auto* record = air_internal::findValue(records, id);
      if (record) updateReported(delivery, *record, visibleState(*device(record->device)));
    });
  }
  d.flush();
}

// Under the lock, once the manager's own work is undone.
template <class Record>
void AirCore::forgetManager(Records<Record>& records, ManagerId id) {
  // A missing id is a no-op. The id is removed from the device's list before the record itself is
  // erased.
  auto* record = air_internal::findValue(records, id);
  if (!record) return;
  if (auto* dev = device(record->device)) air_internal::eraseValue(dev->*Record::kOnDevice, id);
  records.erase(id);
}

// A field of a manager's record, read under the lock; `otherwise` once the manager is gone.
template <class Record, class Field, class Value>
Value AirCore::readManager(const Records<Record>& records, ManagerId id, Field field, Value otherwise) const {
  std::lock_guard lock(mutex_);
  auto* record = air_internal::findValue(records, id);
  // The field is copied out while the lock is held, so no reference into the map escapes after
  // unlock.
  return record ? record->*field : otherwise;
}

}  // namespace veltrana::platform::bluetooth
