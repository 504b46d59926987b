// The GATT client: what a central does on a connection (discovery,
// subscriptions, writes, reads), each as a request on the bearer.

#include "platform/bluetooth/AirCore.h"
#include "platform/bluetooth/AirCoreInternal.h"

#include <algorithm>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform::bluetooth {

using air_internal::containsId;

// Finds the central manager's link to this peripheral's device. Returns null if the manager, its
// link entry or the link record is gone, or if the link is in any phase other than connected.
AirCore::LinkRecord* AirCore::liveLink(const Peripheral& p) {
  auto* c = centralRecord(p.manager_);
  if (!c) return nullptr;
  auto it = c->links.find(p.device_);
  if (it == c->links.end()) return nullptr;
  auto* l = link(it->second);
  return l && l->phase == Phase::connected ? l : nullptr;
}

// Accepts only a discovered characteristic (nonzero handle) belonging to this same peripheral and
// manager; any mismatch is answered with invalidParameters. A missing live link goes to refuse
// without an error, so refuse decides. Returns null whenever an answer has already been arranged.
AirCore::LinkRecord* AirCore::linkFor(const std::shared_ptr<Peripheral>& peripheral,
                                      const std::shared_ptr<Characteristic>& characteristic,
                                      const PeripheralAnswer& answer) {
  if (!characteristic || characteristic->handle_ == 0 || characteristic->device_ != peripheral->device_ ||
      characteristic->manager_ != peripheral->manager_) {
    refuse(peripheral, BluetoothError::make(ErrorCode::invalidParameters), answer);
    return nullptr;
  }
  auto* l = liveLink(*peripheral);
  if (!l) refuse(peripheral, std::nullopt, answer);
  return l;
}

// Callers hold mutex_, so the answer is never given synchronously. It is posted as a zero-delay
// task on the central's device and delivered through callPeripheral when that task runs.
void AirCore::refuse(const std::shared_ptr<Peripheral>& peripheral, std::optional<BluetoothError> error,
                     PeripheralAnswer answer) {
  auto* c = centralRecord(peripheral->manager_);
  if (!c) return;  // its manager is gone: nobody to answer
  if (!error) {
    // No connection: an error, unless the connection was lost and the loss is
    // still on its way (then the operation is lost with it).
    if (stateOf(*peripheral) == PeripheralState::connected) return;
    error = BluetoothError::make(ErrorCode::notConnected);
  }
  auto* dev = device(c->device);
  if (!dev) return;
  postToDevice(
      *dev, Duration::zero(), [this, peripheral, error = *error, answer = std::move(answer)](Delivery& d) {
        callPeripheral(d, peripheral,
                       [error, answer](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                         answer(del, p, error);
                       });
      });
}

void AirCore::discoverServices(const std::shared_ptr<Peripheral>& peripheral,
                               const std::vector<BluetoothUuid>& uuids) {
  std::lock_guard lock(mutex_);
  // The same callback serves a refusal. When discovery goes ahead, its result is delivered by the
  // request body instead.
  auto answer = [](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p, const BluetoothError& e) {
    del.peripheralDidDiscoverServices(p, e);
  };
  auto* l = liveLink(*peripheral);
  if (!l) {
    refuse(peripheral, std::nullopt, answer);
    return;
  }
  // takeFault is asked on the central's device for the peer peripheral before the request is
  // issued. A returned error replaces the whole discovery result.
  auto fault = takeFault(*device(l->central), FaultKind::serviceDiscovery, l->peripheral);
  // The leading 1 is the cost handed to issueRequest, where writes pass AttCost::write instead.
  // The body runs later and receives the exchange number, which answerRequest uses to route the
  // result back.
  issueRequest(
      *l, {1, [this, id = l->id, uuids, fault](Delivery&, std::uint64_t exchange) {
             // The link and device are looked up again by id because the body runs after this call
             // has returned.
             auto* l = link(id);
             auto* dev = device(l->peripheral);
             if (fault) {
               answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, fault](Delivery& d) {
                 callPeripheral(d, p, [fault](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                   del.peripheralDidDiscoverServices(p, fault);
                 });
               });
               return;
             }
             // A snapshot of the server's primary services taken under the core's lock, so the
             // central-side update below works on copied handles and UUIDs.
             struct Found {
               Handle handle;
               BluetoothUuid uuid;
               bool primary;
               bool asked;
             };
             std::vector<Found> found;
             // Only primary services are offered. `asked` is true for every one when uuids is
             // empty, and otherwise only for the listed UUIDs.
             for (const auto& service : dev->services)
               if (service.object->isPrimary())
                 found.push_back({service.handle, service.object->uuid(), true,
                                  uuids.empty() || containsId(uuids, service.object->uuid())});
             // The central's service list is rebuilt in server order. A service already known by
             // handle keeps its existing object even if not asked for this time; a new one is
             // created only when asked; one the server no longer lists drops out. Example: before
             // {h5}, server {h5, h9}, uuids naming only h9's UUID gives {the same h5 object, new
             // h9}.
             answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, found](Delivery& d) {
               {
                 std::lock_guard lock(p->mutex_);
                 std::vector<std::shared_ptr<Service>> before =
                     p->services_.value_or(std::vector<std::shared_ptr<Service>>{});
                 std::vector<std::shared_ptr<Service>> after;
                 for (const auto& f : found) {
                   auto old = std::find_if(before.begin(), before.end(),
                                           [&](const auto& s) { return s->handle_ == f.handle; });
                   if (old != before.end()) {
                     after.push_back(*old);
                   } else if (f.asked) {
                     // The new Service is bound to this peripheral, device and manager and carries
                     // the server's handle, which later calls match on.
                     std::shared_ptr<Service> service(new Service(f.uuid, f.primary));
                     service->peripheral_ = p;
                     service->device_ = p->device_;
                     service->manager_ = p->manager_;
                     service->handle_ = f.handle;
                     after.push_back(std::move(service));
                   }
                 }
                 // services_ is assigned even when `after` is empty, so it stops being nullopt
                 // after any successful discovery.
                 p->services_ = std::move(after);
               }
               // Success is reported only after p's lock is released.
               callPeripheral(d, p, [](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                 del.peripheralDidDiscoverServices(p, std::nullopt);
               });
             });
           }});
}

void AirCore::discoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                      const std::vector<BluetoothUuid>& uuids,
                                      const std::shared_ptr<Service>& service) {
  std::lock_guard lock(mutex_);
  auto answer = [service](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p,
                          const BluetoothError& e) {
    del.peripheralDidDiscoverCharacteristics(p, service, e);
  };
  // A service is usable only once discovered on this same peripheral: it needs a nonzero handle
  // and a matching device and manager.
  if (!service || service->handle_ == 0 || service->device_ != peripheral->device_ ||
      service->manager_ != peripheral->manager_) {
    refuse(peripheral, BluetoothError::make(ErrorCode::invalidParameters), answer);
    return;
  }
  auto* l = liveLink(*peripheral);
  if (!l) {
    refuse(peripheral, std::nullopt, answer);
    return;
  }
  auto fault = takeFault(*device(l->central), FaultKind::characteristicDiscovery, l->peripheral);
  issueRequest(
      *l,
      {1, [this, id = l->id, uuids, service, fault](Delivery&, std::uint64_t exchange) {
         auto* l = link(id);
         auto* dev = device(l->peripheral);
         // The service may have been unpublished since it was discovered. Without a fault, that
         // case is answered with attributeNotFound.
         auto* published = publishedService(*dev, service->handle_);
         if (!published || fault) {
           // When both apply, the injected fault wins over attributeNotFound.
           auto error = fault.value_or(BluetoothError::att(AttError::attributeNotFound));
           answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, service, error](Delivery& d) {
             callPeripheral(d, p,
                            [service, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                              del.peripheralDidDiscoverCharacteristics(p, service, error);
                            });
           });
           return;
         }
         struct Found {
           Handle handle;
           BluetoothUuid uuid;
           CharacteristicProperties properties;
           bool asked;
         };
         std::vector<Found> found;
         // Every characteristic of the published service is reported; `asked` only decides whether
         // an unknown one gets a new object.
         for (const auto& ch : published->characteristics)
           found.push_back({ch.handle, ch.object->uuid(), ch.object->properties(),
                            uuids.empty() || containsId(uuids, ch.object->uuid())});
         // Merged the same way as services: existing objects are kept by handle, new ones are made
         // only when asked, and unlisted ones drop out.
         answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, service, found](Delivery& d) {
           {
             std::lock_guard lock(service->mutex_);
             auto before = service->characteristics_.value_or(std::vector<std::shared_ptr<Characteristic>>{});
             std::vector<std::shared_ptr<Characteristic>> after;
             for (const auto& f : found) {
               auto old = std::find_if(before.begin(), before.end(),
                                       [&](const auto& c) { return c->handle_ == f.handle; });
               if (old != before.end()) {
                 after.push_back(*old);
               } else if (f.asked) {
                 // The characteristic also stores its service's handle, because the server side
                 // finds published characteristics by the pair of service handle and handle.
                 std::shared_ptr<Characteristic> ch(new Characteristic(f.uuid, f.properties, std::nullopt));
                 ch->service_ = service;
                 ch->device_ = p->device_;
                 ch->manager_ = p->manager_;
                 ch->serviceHandle_ = service->handle_;
                 ch->handle_ = f.handle;
                 after.push_back(std::move(ch));
               }
             }
             service->characteristics_ = std::move(after);
           }
           callPeripheral(d, p, [service](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
             del.peripheralDidDiscoverCharacteristics(p, service, std::nullopt);
           });
         });
       }});
}

void AirCore::setNotifyValue(const std::shared_ptr<Peripheral>& peripheral, bool enabled,
                             const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(mutex_);
  auto answer = [characteristic](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p,
                                 const BluetoothError& e) {
    del.peripheralDidUpdateNotificationState(p, characteristic, e);
  };
  auto* l = linkFor(peripheral, characteristic, answer);
  if (!l) return;
  // A characteristic without notify or indicate is refused with requestNotSupported and never
  // reaches the server.
  if (!contains(characteristic->properties(), CharacteristicProperties::notify) &&
      !contains(characteristic->properties(), CharacteristicProperties::indicate)) {
    refuse(peripheral, BluetoothError::att(AttError::requestNotSupported), answer);
  } else {
    auto fault = takeFault(*device(l->central), FaultKind::subscribe, l->peripheral);
    issueRequest(*l,
                 {1, [this, id = l->id, characteristic, enabled, fault](Delivery& d, std::uint64_t exchange) {
                    // receiveSubscription decides on the server side whether anything changes, and
                    // it also sends the answer.
                    receiveSubscription(id, exchange, characteristic, enabled, fault, d);
                  }});
  }
}

void AirCore::writeValue(const std::shared_ptr<Peripheral>& peripheral, const Bytes& value,
                         const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(mutex_);
  auto answer = [characteristic](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p,
                                 const BluetoothError& e) {
    del.peripheralDidWriteValue(p, characteristic, e);
  };
  auto* l = linkFor(peripheral, characteristic, answer);
  if (!l) return;
  // Faults and latency are taken from the central's device, which does the writing.
  auto* writer = device(l->central);
  // The checks run in order (write property, length limit, injected failure), and only the first
  // that applies produces an answer.
  if (!contains(characteristic->properties(), CharacteristicProperties::write)) {
    refuse(peripheral, BluetoothError::att(AttError::writeNotPermitted), answer);
  } else if (value.size() > kMaximumAttributeValueLength) {
    refuse(peripheral, BluetoothError::att(AttError::invalidAttributeValueLength), answer);
  } else if (auto failure = takeFault(*writer, FaultKind::write, l->peripheral)) {
    BluetoothError error = *failure;
    postToDevice(
        *writer, latency(l->timing, *writer), [this, peripheral, characteristic, error](Delivery& d) {
          callPeripheral(
              d, peripheral,
              [characteristic, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                del.peripheralDidWriteValue(p, characteristic, error);
              });
        });
  } else {
    // A long value travels as prepared writes and an execute; the server's
    // stack puts it together and hands it on as one write request.
    bool dropAnswer = takeFault(*writer, FaultKind::dropAcknowledgement, l->peripheral).has_value();
    // The cost grows with the value size relative to the bearer's MTU, as computed by
    // AttCost::write.
    issueRequest(*l,
                 {AttCost::write(value.size(), l->bearer->mtu()),
                  [this, id = l->id, characteristic, value, dropAnswer](Delivery& d, std::uint64_t exchange) {
                    // Stores this exchange in lostAnswer before the server sees the write.
                    // receiveWrite runs in either case.
                    if (auto* l = link(id); l && dropAnswer) l->lostAnswer = exchange;
                    receiveWrite(id, exchange, characteristic, value, d);
                  }});
  }
}

void AirCore::readValue(const std::shared_ptr<Peripheral>& peripheral,
                        const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(mutex_);
  auto answer = [characteristic](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p,
                                 const BluetoothError& e) {
    del.peripheralDidUpdateValue(p, characteristic, ValueUpdateKind::readResponse, e);
  };
  auto* l = linkFor(peripheral, characteristic, answer);
  if (!l) return;
  if (!contains(characteristic->properties(), CharacteristicProperties::read)) {
    refuse(peripheral, BluetoothError::att(AttError::readNotPermitted), answer);
  } else {
    auto fault = takeFault(*device(l->central), FaultKind::read, l->peripheral);
    issueRequest(*l, {1, [this, id = l->id, characteristic, fault](Delivery& d, std::uint64_t exchange) {
                        // An injected read fault is answered at once with an empty value, and the
                        // server's manager is never asked.
                        if (fault) {
                          if (auto* l = link(id)) answerRead(*l, exchange, characteristic, {}, fault);
                          return;
                        }
                        receiveRead(id, exchange, characteristic, d);
                      }});
  }
}

void AirCore::answerWrite(LinkRecord& l, std::uint64_t exchange, std::shared_ptr<Characteristic> remote,
                          std::optional<BluetoothError> error) {
  // A write answer carries no read blobs (0), and the delegate receives the characteristic and
  // error exactly as given.
  answerRequest(
      l, exchange, 0, [this, p = l.peripheralObject, remote = std::move(remote), error](Delivery& d) {
        callPeripheral(d, p, [remote, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
          del.peripheralDidWriteValue(p, remote, error);
        });
      });
}

void AirCore::answerRead(LinkRecord& l, std::uint64_t exchange, std::shared_ptr<Characteristic> remote,
                         Bytes value, std::optional<BluetoothError> error) {
  // An oversized value turns a successful read into invalidAttributeValueLength. The value is then
  // dropped, so nothing is cached.
  if (!error && value.size() > kMaximumAttributeValueLength) {
    error = BluetoothError::att(AttError::invalidAttributeValueLength);
    value.clear();
  }
  // A value that fills the read response is fetched on with read blobs.
  std::size_t blobs = error ? 0 : AttCost::readBlobs(value.size(), l.bearer->mtu());
  // An error carries 0 blobs. A success takes its count from AttCost::readBlobs for the value size
  // and the bearer's MTU.
  answerRequest(l, exchange, blobs,
                [this, p = l.peripheralObject, remote = std::move(remote), value = std::move(value),
                 error](Delivery& d) {
                  // The central's cached value is updated only on success, and before the delegate
                  // is called, so the delegate sees the new value.
                  if (!error) {
                    std::lock_guard lock(remote->mutex_);
                    remote->value_ = value;
                  }
                  callPeripheral(
                      d, p, [remote, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                        del.peripheralDidUpdateValue(p, remote, ValueUpdateKind::readResponse, error);
                      });
                });
}

// Finds the central-side characteristic by the server's handles. Returns null when services, or
// that service's characteristics, were never discovered. p's mutex is locked before the service's
// mutex.
std::shared_ptr<Characteristic> AirCore::remoteCharacteristic(const Peripheral& p, Handle service,
                                                              Handle handle) {
  std::lock_guard lock(p.mutex_);
  if (!p.services_) return nullptr;
  for (const auto& s : *p.services_) {
    if (s->handle_ != service) continue;
    std::lock_guard serviceLock(s->mutex_);
    if (!s->characteristics_) return nullptr;
    for (const auto& ch : *s->characteristics_)
      if (ch->handle_ == handle) return ch;
  }
  return nullptr;
}

}  // namespace veltrana::platform::bluetooth
