// The GATT server: published services, the requests it receives and answers,
// notifications and the transmit queue.

#include "platform/bluetooth/AirCore.h"
#include "platform/bluetooth/AirCoreInternal.h"

#include <algorithm>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform::bluetooth {

using air_internal::containsId;
using air_internal::eraseValue;

// With no central, sets the device-wide stall; clearing it also empties the per-central set. With
// a central, only that central's entry changes. Both ids pass deviceOrThrow before anything
// changes, so an unknown id throws.
void AirCore::stallServer(DeviceId id, std::optional<DeviceId> central, bool stalled) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  if (!central) {
    d.serverStalled = stalled;
    if (!stalled) d.serverStalledFor.clear();
  } else if (deviceOrThrow(*central); stalled) {
    d.serverStalledFor.insert(*central);
  } else {
    d.serverStalledFor.erase(*central);
  }
}

// Tops up each peripheral manager's queued count to the transmit capacity and posts one drain per
// added slot, each after a connection interval. Example: capacity 8 and queued 3 give 5 added,
// queued 8, and five drains. The min keeps an over-full count from underflowing.
void AirCore::fillTransmitQueue(DeviceId id) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  for (ManagerId pid : d.peripheralManagers) {
    auto* p = peripheralRecord(pid);
    if (!p) continue;
    std::size_t added = options_.transmitQueueCapacity - std::min(p->queued, options_.transmitQueueCapacity);
    p->queued += added;
    for (std::size_t i = 0; i < added; ++i)
      postToDevice(d, options_.timing.connectionInterval,
                   [this, pid](Delivery& delivery) { drainTransmitQueue(pid, delivery); });
  }
}

// An unchanged setting is a no-op, and setting the hold only flips the flag.
void AirCore::holdTransmitQueueFull(DeviceId id, bool held) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  if (d.transmitQueueHeld == held) return;
  d.transmitQueueHeld = held;
  if (held) return;
  // A manager that refused a notification meanwhile hears it may send again.
  for (ManagerId pid : d.peripheralManagers) {
    auto* p = peripheralRecord(pid);
    if (!p || !p->owesReady) continue;
    // The extra slot is taken back by the posted drain. That drain then finds room and calls
    // peripheralManagerIsReady.
    ++p->queued;
    postToDevice(d, options_.timing.connectionInterval,
                 [this, pid](Delivery& delivery) { drainTransmitQueue(pid, delivery); });
  }
}

// A linear search by handle. The returned pointer points into d.services and stays valid only
// until that vector changes.
AirCore::PublishedService* AirCore::publishedService(DeviceRecord& d, Handle handle) {
  for (auto& service : d.services)
    if (service.handle == handle) return &service;
  return nullptr;
}

// When `owner` is given, also reports the service that holds the characteristic. Returns null for
// an unknown service or characteristic handle.
AirCore::PublishedCharacteristic* AirCore::publishedCharacteristic(DeviceRecord& d, Handle service,
                                                                   Handle handle, PublishedService** owner) {
  auto* s = publishedService(d, service);
  if (!s) return nullptr;
  for (auto& ch : s->characteristics)
    if (ch.handle == handle) {
      if (owner) *owner = s;
      return &ch;
    }
  return nullptr;
}

// Runs inside the request body. Errors are answered at once; otherwise a pending request is
// recorded and handed to the owning manager, which answers later through respond.
void AirCore::receiveWrite(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                           const Bytes& value, Delivery& d) {
  auto* l = link(id);
  auto* dev = device(l->peripheral);
  PublishedService* service = nullptr;
  auto* ch = publishedCharacteristic(*dev, remote->serviceHandle_, remote->handle_, &service);
  if (!ch) return answerWrite(*l, exchange, remote, BluetoothError::att(AttError::attributeNotFound));
  // A characteristic with a fixed value is refused even when it is writeable.
  if (!contains(ch->object->permissions(), AttributePermissions::writeable) || ch->object->value())
    return answerWrite(*l, exchange, remote, BluetoothError::att(AttError::writeNotPermitted));
  auto* p = peripheralRecord(service->owner);
  auto request = std::make_shared<AttRequest>(centralFor(*p, l->central), ch->object, 0, value);
  request->manager_ = p->id;
  // Request ids come from one counter for the whole core, so respond can find the pending entry
  // from the request alone.
  request->id_ = nextRequest_++;
  // isRead false makes respond answer through answerWrite.
  p->requests[request->id_] = PendingRequest{id, exchange, remote, false};
  callManager(d, *p, [request](PeripheralManager& m, PeripheralManagerDelegate& del) {
    del.peripheralManagerDidReceiveWrite(m, {request});
  });
}

void AirCore::receiveRead(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                          Delivery& d) {
  auto* l = link(id);
  auto* dev = device(l->peripheral);
  PublishedService* service = nullptr;
  auto* ch = publishedCharacteristic(*dev, remote->serviceHandle_, remote->handle_, &service);
  if (!ch) return answerRead(*l, exchange, remote, {}, BluetoothError::att(AttError::attributeNotFound));
  if (!contains(ch->object->permissions(), AttributePermissions::readable))
    return answerRead(*l, exchange, remote, {}, BluetoothError::att(AttError::readNotPermitted));
  // A fixed value is returned directly, without involving the manager.
  if (auto fixed = ch->object->value()) return answerRead(*l, exchange, remote, *fixed, std::nullopt);
  auto* p = peripheralRecord(service->owner);
  auto request = std::make_shared<AttRequest>(centralFor(*p, l->central), ch->object, 0, std::nullopt);
  request->manager_ = p->id;
  request->id_ = nextRequest_++;
  p->requests[request->id_] = PendingRequest{id, exchange, remote, true};
  callManager(d, *p, [request](PeripheralManager& m, PeripheralManagerDelegate& del) {
    del.peripheralManagerDidReceiveRead(m, request);
  });
}

// Enabling an existing subscription, or disabling an absent one, changes nothing and calls no
// manager delegate, yet the central still gets a success answer.
void AirCore::receiveSubscription(LinkId id, std::uint64_t exchange,
                                  const std::shared_ptr<Characteristic>& remote, bool enabled,
                                  std::optional<BluetoothError> fault, Delivery& d) {
  auto* l = link(id);
  auto* dev = device(l->peripheral);
  PublishedService* service = nullptr;
  auto* ch = publishedCharacteristic(*dev, remote->serviceHandle_, remote->handle_, &service);
  std::optional<BluetoothError> error = fault;
  if (error) {
    // The server's stack refused the change: nothing changes.
  } else if (!ch) {
    error = BluetoothError::att(AttError::attributeNotFound);
  } else {
    auto* p = peripheralRecord(service->owner);
    auto central = centralFor(*p, l->central);
    // ch->subscribers holds device ids used to route notifications, while the object's
    // subscribedCentrals_ holds Central objects. Both are updated together.
    bool subscribed = containsId(ch->subscribers, l->central);
    if (enabled && !subscribed) {
      ch->subscribers.push_back(l->central);
      {
        std::lock_guard lock(ch->object->mutex_);
        ch->object->subscribedCentrals_.push_back(central);
      }
      callManager(d, *p,
                  [central, object = ch->object](PeripheralManager& m, PeripheralManagerDelegate& del) {
                    del.peripheralManagerDidSubscribe(m, central, object);
                  });
    } else if (!enabled && subscribed) {
      eraseValue(ch->subscribers, l->central);
      {
        std::lock_guard lock(ch->object->mutex_);
        eraseValue(ch->object->subscribedCentrals_, central);
      }
      callManager(d, *p,
                  [central, object = ch->object](PeripheralManager& m, PeripheralManagerDelegate& del) {
                    del.peripheralManagerDidUnsubscribe(m, central, object);
                  });
    }
  }
  // The central's isNotifying_ follows `enabled` whenever there is no error, even if the server
  // had nothing to change.
  answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, remote, enabled, error](Delivery& d) {
    if (!error) {
      std::lock_guard lock(remote->mutex_);
      remote->isNotifying_ = enabled;
    }
    callPeripheral(d, p, [remote, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
      del.peripheralDidUpdateNotificationState(p, remote, error);
    });
  });
}

// Handles that are not published are skipped. Each removed service's characteristics lose their
// subscribed centrals. Every connected link where this device is the peripheral then costs one
// notification on the bearer.
void AirCore::unpublish(DeviceRecord& d, const std::vector<Handle>& handles) {
  if (handles.empty()) return;
  for (Handle handle : handles) {
    auto it =
        std::find_if(d.services.begin(), d.services.end(), [&](const auto& s) { return s.handle == handle; });
    if (it == d.services.end()) continue;
    for (auto& ch : it->characteristics) {
      std::lock_guard lock(ch.object->mutex_);
      ch.object->subscribedCentrals_.clear();
    }
    d.services.erase(it);
  }
  // Connected centrals hear that the services are gone.
  for (LinkId lid : d.links) {
    auto* l = link(lid);
    if (!l || l->peripheral != d.id || l->phase != Phase::connected) continue;
    Duration due = l->bearer->sendNotification(d.clock->uptime());  // a service-changed indication
    postOnLink(*l, kToCentral, due, [this, p = l->peripheralObject, handles](Delivery& delivery) {
      std::vector<std::shared_ptr<Service>> invalidated;
      {
        std::lock_guard lock(p->mutex_);
        // A central that never discovered services, or that holds none of the removed ones, is not
        // told anything.
        if (!p->services_) return;
        auto& services = *p->services_;
        for (auto it = services.begin(); it != services.end();) {
          if (!containsId(handles, (*it)->handle_)) {
            ++it;
            continue;
          }
          invalidated.push_back(*it);
          it = services.erase(it);
        }
      }
      if (invalidated.empty()) return;
      // Characteristics of the dropped services stop notifying before the delegate is told.
      for (const auto& service : invalidated)
        if (auto characteristics = service->characteristics())
          for (const auto& ch : *characteristics) {
            std::lock_guard lock(ch->mutex_);
            ch->isNotifying_ = false;
          }
      callPeripheral(delivery, p,
                     [invalidated](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                       del.peripheralDidModifyServices(p, invalidated);
                     });
    });
  }
}

void AirCore::addPeripheralManager(ManagerId id, DeviceId deviceId, std::weak_ptr<PeripheralManager> handle,
                                   const ManagerOptions& options) {
  addManager(peripheralManagers_, id, deviceId, std::move(handle), options);
}

// Unpublishes this manager's services first, which informs connected centrals, and only then
// forgets the record.
void AirCore::removePeripheralManager(ManagerId id) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p) return;
  if (auto* dev = device(p->device)) {
    std::vector<Handle> owned;
    for (const auto& service : dev->services)
      if (service.owner == id) owned.push_back(service.handle);
    unpublish(*dev, owned);
  }
  forgetManager(peripheralManagers_, id);
}

ManagerState AirCore::peripheralManagerState(ManagerId id) const {
  return readManager(peripheralManagers_, id, &PeripheralRecord::reported, ManagerState::unknown);
}

bool AirCore::isAdvertising(ManagerId id) const {
  return readManager(peripheralManagers_, id, &PeripheralRecord::advertising, false);
}

// Does nothing for an unknown manager or a null service.
void AirCore::addService(ManagerId id, const std::shared_ptr<MutableService>& service) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* p = peripheralRecord(id);
    if (!p || !service) return;
    auto* dev = device(p->device);
    if (!poweredOn(*p, *dev)) {
      note(d, dev, LogLevel::warning, "add", "Service not added: the peripheral manager is not powered on");
    } else if (std::any_of(dev->services.begin(), dev->services.end(),
                           [&](const auto& s) { return s.object == service; })) {
      note(d, dev, LogLevel::warning, "add",
           "Service " + service->uuid().toString() + " is already published");
    } else {
      PublishedService published;
      // The service takes the next handle, then each characteristic takes one in order. Example:
      // nextHandle 10 with two characteristics gives 10, 11 and 12, leaving nextHandle at 13.
      published.handle = dev->nextHandle++;
      published.owner = id;
      published.object = service;
      for (const auto& ch : service->mutableCharacteristics())
        published.characteristics.push_back(PublishedCharacteristic{dev->nextHandle++, ch, {}});
      dev->services.push_back(std::move(published));
    }
  }
  d.flush();
}

// Only a service owned by this manager is removed; otherwise nothing happens.
void AirCore::removeService(ManagerId id, const std::shared_ptr<MutableService>& service) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p || !service) return;
  auto* dev = device(p->device);
  for (const auto& s : dev->services)
    if (s.object == service && s.owner == id) return unpublish(*dev, {s.handle});
}

void AirCore::removeAllServices(ManagerId id) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p) return;
  auto* dev = device(p->device);
  std::vector<Handle> owned;
  for (const auto& s : dev->services)
    if (s.owner == id) owned.push_back(s.handle);
  unpublish(*dev, owned);
}

// Returns true when the notification was sent or nobody needed it. Returns false when the update
// is refused, or when the queue is full or held. In that last case owesReady makes a later drain
// call peripheralManagerIsReady.
bool AirCore::updateValue(ManagerId id, const Bytes& value,
                          const std::shared_ptr<MutableCharacteristic>& characteristic,
                          const std::vector<std::shared_ptr<Central>>& centrals) {
  Delivery d;
  bool sent = false;
  {
    std::lock_guard lock(mutex_);
    auto* p = peripheralRecord(id);
    if (!p) return false;
    auto* dev = device(p->device);
    PublishedService* service = nullptr;
    PublishedCharacteristic* ch = nullptr;
    // If more than one entry matches, the last one found wins.
    for (auto& s : dev->services)
      for (auto& c : s.characteristics)
        if (s.owner == id && characteristic && c.object == characteristic) {
          service = &s;
          ch = &c;
        }
    if (!poweredOn(*p, *dev)) {
      note(d, dev, LogLevel::error, "updateValue",
           "Update refused: the peripheral manager is not powered on");
    } else if (!ch) {
      note(d, dev, LogLevel::error, "updateValue",
           "Update refused: the characteristic is not published by this manager");
    } else {
      std::vector<LinkRecord*> targets;
      // An empty `centrals` means every subscriber. Otherwise a subscriber counts only if a
      // Central of this manager names its device.
      for (DeviceId subscriber : ch->subscribers) {
        if (!centrals.empty() && std::none_of(centrals.begin(), centrals.end(), [&](const auto& c) {
              return c && c->device_ == subscriber && c->manager_ == id;
            }))
          continue;
        for (LinkId lid : dev->links)
          if (auto* l = link(lid);
              l && l->central == subscriber && l->peripheral == dev->id && l->phase == Phase::connected)
            targets.push_back(l);
      }
      auto tooLong = std::find_if(targets.begin(), targets.end(), [&](const LinkRecord* l) {
        // Each target's limit is its MTU minus 3 (MTU 23 allows 20 bytes). A single target that is
        // too small refuses the whole update.
        return value.size() > static_cast<std::size_t>(l->bearer->mtu() - 3);
      });
      if (targets.empty()) {
        sent = true;  // nobody to notify
      } else if (tooLong != targets.end()) {
        note(d, dev, LogLevel::error, "updateValue",
             "Update refused: " + std::to_string(value.size()) + " bytes exceed the " +
                 std::to_string((*tooLong)->bearer->mtu() - 3) + " bytes a subscribed central can receive");
      } else if (p->queued >= options_.transmitQueueCapacity || dev->transmitQueueHeld) {
        p->owesReady = true;
      } else {
        // An update takes one queue slot however many centrals receive it.
        ++p->queued;
        Duration now = dev->clock->uptime();
        Duration carried = now;  // when the last connection event has carried the notification
        for (LinkRecord* l : targets) {
          Duration due = l->bearer->sendNotification(now);
          carried = std::max(carried, due);
          postOnLink(*l, kToCentral, due,
                     [this, peripheral = l->peripheralObject, serviceHandle = service->handle,
                      handle = ch->handle, value](Delivery& delivery) {
                       // The central-side characteristic is found at delivery time, so one
                       // discovered after posting still receives the value.
                       auto remote = remoteCharacteristic(*peripheral, serviceHandle, handle);
                       if (!remote) return;  // never discovered by this central
                       {
                         std::lock_guard lock(remote->mutex_);
                         remote->value_ = value;
                       }
                       callPeripheral(
                           delivery, peripheral,
                           [remote](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                             del.peripheralDidUpdateValue(p, remote, ValueUpdateKind::notification,
                                                          std::nullopt);
                           });
                     });
        }
        // carried - now is the delay until the last link has carried the notification. It is never
        // negative, because carried starts at now. The drain then frees the slot.
        postToDevice(*dev, carried - now,
                     [this, id](Delivery& delivery) { drainTransmitQueue(id, delivery); });
        sent = true;
      }
    }
  }
  d.flush();
  return sent;
}

// Frees one slot, never dropping below zero. If an update was refused earlier, the manager is told
// it may send again once there is room and the queue is not held.
void AirCore::drainTransmitQueue(ManagerId id, Delivery& d) {
  auto* p = peripheralRecord(id);
  if (!p) return;
  if (p->queued > 0) --p->queued;
  auto* dev = device(p->device);
  if (p->owesReady && p->queued < options_.transmitQueueCapacity && !(dev && dev->transmitQueueHeld)) {
    p->owesReady = false;
    callManager(
        d, *p, [](PeripheralManager& m, PeripheralManagerDelegate& del) { del.peripheralManagerIsReady(m); });
  }
}

// Answers a pending read or write at most once, because the first valid call erases the entry. If
// the link is no longer connected, the entry is still consumed but no answer is sent.
void AirCore::respond(ManagerId id, const std::shared_ptr<AttRequest>& request, AttError result) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* p = peripheralRecord(id);
    if (!p || !request) return;
    auto* dev = device(p->device);
    auto pending = p->requests.find(request->id_);
    // Whether the request belongs to this manager is checked before the lookup result is used.
    if (request->manager_ != id || request->id_ == 0) {
      note(d, dev, LogLevel::warning, "respond", "Answer ignored: the request was not made to this manager");
    } else if (pending == p->requests.end()) {
      note(d, dev, LogLevel::warning, "respond",
           "Answer ignored: the request was already answered, or its connection is gone");
    } else {
      PendingRequest answer = std::move(pending->second);
      p->requests.erase(pending);
      auto* l = link(answer.link);
      if (l && l->phase == Phase::connected) {
        std::optional<BluetoothError> error;
        if (result != AttError::success) error = BluetoothError::att(result);
        if (!answer.isRead)
          answerWrite(*l, answer.exchange, answer.remote, error);
        else
          answerRead(*l, answer.exchange, answer.remote, error ? Bytes{} : request->value().value_or(Bytes{}),
                     error);
      }
    }
  }
  d.flush();
}

}  // namespace veltrana::platform::bluetooth
