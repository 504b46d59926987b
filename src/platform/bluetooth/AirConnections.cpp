// Connections and their ATT bearers: making and ending connections, the MTU,
// the timing, one request at a time and the transaction time-out.

#include "platform/bluetooth/AirCore.h"
#include "platform/bluetooth/AirCoreInternal.h"

#include <algorithm>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform::bluetooth {

using air_internal::checkMtu;
using air_internal::eraseValue;
using air_internal::microseconds;
using air_internal::mix;

namespace {

// Builds the error that checkTransaction passes to endLink when a request goes unanswered: a
// connectionTimeout code with a description that tells a transaction time-out apart from a lost
// link.
BluetoothError transactionTimedOut() {
  auto error = BluetoothError::make(ErrorCode::connectionTimeout);
  error.description = "The ATT transaction timed out.";
  return error;
}

}  // namespace

// The delay of one transmission is the connection interval plus a draw bounded by jitter + 1
// microseconds. The clamp turns a negative jitter into 0 and caps it at 0x7FFFFFFE, so adding 1
// cannot wrap the uint32_t. For example, a jitter of 2 ms gives a bound of 2001.
Duration AirCore::latency(const LinkTiming& timing, DeviceRecord& sender) {
  auto jitter =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(microseconds(timing.jitter), 0, 0x7FFFFFFE));
  return timing.connectionInterval + std::chrono::microseconds(draw(sender, jitter + 1));
}

// Each direction of a link keeps its own inbox and its last due time. Raising `due` to at least
// lastDue makes the times in one direction non-decreasing, so events run in the order they were
// posted. For example, now 30 ms, due 40 ms and lastDue 50 ms give 50 ms.
void AirCore::postOnLink(LinkRecord& l, int direction, Duration due, Event event) {
  DeviceRecord* target = device(direction == kToPeripheral ? l.peripheral : l.central);
  if (!target) return;
  Duration now = target->clock->uptime();
  due = std::max({now, due, l.lastDue[direction]});
  l.lastDue[direction] = due;
  l.inbox[direction].push_back(std::move(event));
  // The timer does not carry the event; it only runs the front of the inbox. The core is held
  // weakly, so a timer that fires after the air is gone does nothing.
  target->mainQueue->asyncAfter(due - now, [weak = weak_from_this(), id = l.id, direction] {
    if (auto core = weak.lock()) core->runLinkEvent(id, direction);
  });
}

// Takes one event off the link's inbox and runs it under the lock. Delegate calls are gathered in
// `d` and flushed only after the lock is released. A link ended by endLink is gone from links_, so
// its remaining timers return here without effect.
void AirCore::runLinkEvent(LinkId id, int direction) {
  Delivery d;
  Event event;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    auto* l = link(id);
    if (!l || l->inbox[direction].empty()) return;
    event = std::move(l->inbox[direction].front());
    l->inbox[direction].pop_front();
    ++events_;
    event(d);
    callbacks_ += d.calls.size();
  }
  d.flush();
}

// A limit of 0 means no limit; completeConnect tests the limit only when it is nonzero.
void AirCore::setConnectionLimit(DeviceId id, std::size_t limit) {
  std::lock_guard lock(mutex_);
  deviceOrThrow(id).connectionLimit = limit;
}

// A per-pair MTU set by setMtu wins. Otherwise the result is the smaller of both devices' maxima,
// and a device no longer on the air counts as options_.mtu. For example, a central at 185 and a
// peripheral at 247 give 185.
int AirCore::negotiatedMtu(DeviceId central, DeviceId peripheral) const {
  if (auto mtu = pairOrDefault(central, peripheral).mtu) return *mtu;
  auto* c = device(central);
  auto* p = device(peripheral);
  return std::min(c ? c->maximumMtu : options_.mtu, p ? p->maximumMtu : options_.mtu);
}

// Finds only a link in the connected phase with these exact roles. A waiting or connecting
// attempt, or a link the other way round, yields null.
const AirCore::LinkRecord* AirCore::connectedLink(DeviceId central, DeviceId peripheral) const {
  auto* c = device(central);
  if (!c) return nullptr;
  for (LinkId lid : c->links) {
    auto it = links_.find(lid);
    if (it != links_.end() && it->second.central == central && it->second.peripheral == peripheral &&
        it->second.phase == Phase::connected)
      return &it->second;
  }
  return nullptr;
}

// Starts from what a new connection would get (the negotiated MTU and the pair's or default
// interval), then prefers the live connection's MTU and interval if there is one.
Duration AirCore::idealTransferTime(DeviceId central, DeviceId peripheral, Air::Transfer transfer,
                                    const std::vector<std::size_t>& sizes) const {
  std::lock_guard lock(mutex_);
  if (!device(central) || !device(peripheral)) throw std::invalid_argument("the device is not on this air");
  int mtu = negotiatedMtu(central, peripheral);
  Duration interval = pairOrDefault(central, peripheral).timing.value_or(options_.timing).connectionInterval;
  if (auto* l = connectedLink(central, peripheral)) {
    mtu = l->bearer->mtu();
    interval = l->bearer->timing().connectionInterval;
  }
  std::uint64_t events = 0;
  for (std::size_t size : sizes) {
    // Notifications are limited to MTU - 3 bytes (the ATT header); writes and reads to the longest
    // attribute value, since longer ones are split by AttCost.
    std::size_t limit = transfer == Air::Transfer::notifications ? static_cast<std::size_t>(mtu - 3)
                                                                 : kMaximumAttributeValueLength;
    if (size > limit)
      throw std::invalid_argument("a value of " + std::to_string(size) + " bytes exceeds the " +
                                  std::to_string(limit) + " bytes one transfer can carry");
    if (transfer == Air::Transfer::writes) events += AttCost::write(size, mtu);
    if (transfer == Air::Transfer::reads) events += AttCost::read(size, mtu);
  }
  // Notifications are counted by packets, not bytes: ceil(count / packetsPerEvent). For example,
  // 10 notifications at 4 per event fill 3 events, which is 90 ms at 30 ms. The max with 1 keeps a
  // budget of 0 from dividing by zero.
  if (transfer == Air::Transfer::notifications) {
    std::size_t budget = std::max<std::size_t>(options_.packetsPerEvent, 1);
    events = (sizes.size() + budget - 1) / budget;
  }
  return interval * static_cast<std::int64_t>(events);
}

// These queries read the live connected link only, and give nullopt while an attempt is still
// pending.
std::optional<int> AirCore::connectionMtu(DeviceId central, DeviceId peripheral) const {
  std::lock_guard lock(mutex_);
  auto* l = connectedLink(central, peripheral);
  return l ? std::optional<int>(l->bearer->mtu()) : std::nullopt;
}

std::optional<LinkTiming> AirCore::connectionTiming(DeviceId central, DeviceId peripheral) const {
  std::lock_guard lock(mutex_);
  auto* l = connectedLink(central, peripheral);
  return l ? std::optional<LinkTiming>(l->bearer->timing()) : std::nullopt;
}

std::optional<std::uint64_t> AirCore::connectionExchanges(DeviceId central, DeviceId peripheral) const {
  std::lock_guard lock(mutex_);
  auto* l = connectedLink(central, peripheral);
  return l ? std::optional<std::uint64_t>(l->bearer->exchanges()) : std::nullopt;
}

// Ends only links already connected; attempts still waiting or connecting between the pair go on.
// Both sides hear of the end one connection interval later.
void AirCore::disconnect(DeviceId a, DeviceId b, const BluetoothError& error) {
  std::lock_guard lock(mutex_);
  auto& da = deviceOrThrow(a);
  deviceOrThrow(b);
  for (LinkId lid : linksBetween(da, b)) {
    auto* l = link(lid);
    if (!l || l->phase != Phase::connected) continue;
    EndOfLink how;
    how.error = error;
    how.delay = l->timing.connectionInterval;
    endLink(lid, how);
  }
}

// checkMtu runs before the lock, so an out-of-range value throws without touching state. The pair
// value is read by negotiatedMtu when the next connection is made.
void AirCore::setMtu(DeviceId a, DeviceId b, int mtu) {
  checkMtu(mtu);
  std::lock_guard lock(mutex_);
  deviceOrThrow(a);
  deviceOrThrow(b);
  pair(a, b).mtu = mtu;  // a live connection keeps the MTU it agreed on
}

// Unlike setMtu, new timing applies at once to every link between the two devices, as well as to
// later ones.
void AirCore::setLinkTiming(DeviceId a, DeviceId b, LinkTiming timing) {
  if (timing.connectionInterval < Duration::zero() || timing.jitter < Duration::zero())
    throw std::invalid_argument("a link's interval and jitter cannot be negative");
  std::lock_guard lock(mutex_);
  auto& da = deviceOrThrow(a);
  deviceOrThrow(b);
  pair(a, b).timing = timing;
  Duration now = da.clock->uptime();
  for (LinkId lid : linksBetween(da, b)) {
    auto* l = link(lid);
    l->timing = timing;
    // timingFixed stops setDesiredConnectionLatency from overriding an interval set here.
    l->timingFixed = true;
    // Only a connected link has a bearer; a pending attempt takes the new timing from l->timing
    // when it connects.
    if (l->bearer) l->bearer->setTiming(timing, now);
  }
}

// Ends every link of the manager without reporting to it, since it is going away. The peripheral
// side hears of an unsubscribe only for links that were connected.
void AirCore::removeCentralManager(ManagerId id) {
  std::lock_guard lock(mutex_);
  auto* c = centralRecord(id);
  if (!c) return;
  // Iterates over a copy because endLink erases entries from c->links.
  for (const auto& [target, lid] : std::map<DeviceId, LinkId>(c->links)) {
    auto* l = link(lid);
    if (!l) continue;
    EndOfLink how;
    how.notifyCentral = false;
    how.notifyPeripheral = l->phase == Phase::connected;
    how.delay = l->timing.connectionInterval;
    endLink(lid, how);
  }
  forgetManager(centrals_, id);
}

// Caches one Peripheral object per target device per central manager, so repeated discoveries and
// retrievals hand out the same object. A device no longer on the air gets a default Uuid.
std::shared_ptr<Peripheral> AirCore::peripheralFor(CentralRecord& c, DeviceId target) {
  auto& slot = c.peripherals[target];
  if (!slot) {
    auto* t = device(target);
    slot = std::shared_ptr<Peripheral>(new Peripheral(weak_from_this(), t ? t->identifier : Uuid(), target,
                                                      c.id, kMaximumAttributeValueLength));
  }
  return slot;
}

// Caches one Central object per central device. Its maximum update length is MTU - 3, taken from
// the live connection if there is one and otherwise from the MTU a connection would negotiate; 185
// gives 182. applyMtu corrects it when a connection completes.
std::shared_ptr<Central> AirCore::centralFor(PeripheralRecord& p, DeviceId centralDevice) {
  auto& slot = p.centrals[centralDevice];
  if (!slot) {
    auto* c = device(centralDevice);
    int mtu = negotiatedMtu(centralDevice, p.device);
    if (auto* l = connectedLink(centralDevice, p.device)) mtu = l->bearer->mtu();
    slot = std::shared_ptr<Central>(
        new Central(c ? c->identifier : Uuid(), static_cast<std::size_t>(mtu - 3), centralDevice, p.id));
  }
  return slot;
}

// A Peripheral's state is guarded by its own mutex, taken here while mutex_ is usually held, so
// the order is mutex_ first.
PeripheralState AirCore::stateOf(const Peripheral& p) {
  std::lock_guard lock(p.mutex_);
  return p.state_;
}

void AirCore::setStateOf(Peripheral& p, PeripheralState state) {
  std::lock_guard lock(p.mutex_);
  p.state_ = state;
}

// A connect is dropped when this manager already has a link to the device or the peripheral
// already reports connected; duplicate calls therefore create no second attempt.
void AirCore::connect(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* c = centralRecord(id);
    if (!c || !peripheral) return;
    auto* dev = device(c->device);
    if (peripheral->manager_ != id) {
      note(d, dev, LogLevel::warning, "connect",
           "Connect ignored: the peripheral belongs to another central manager");
    } else if (!poweredOn(*c, *dev)) {
      note(d, dev, LogLevel::warning, "connect", "Connect ignored: the central manager is not powered on");
    } else if (!c->links.count(peripheral->device_) && stateOf(*peripheral) != PeripheralState::connected) {
      LinkId lid = nextLink_++;
      auto& l = links_[lid];
      l.id = lid;
      l.central = c->device;
      l.manager = id;
      l.peripheral = peripheral->device_;
      PairSettings settings = pairOrDefault(l.central, l.peripheral);
      l.timing = settings.timing.value_or(options_.timing);
      // The link's seed comes from the central's radio randomness, the peripheral's id and a
      // per-device count of connections made. Its randomness then depends only on this device's
      // own history.
      l.seed = mix(dev->radioRandom ^ mix(l.peripheral) ^ mix(++dev->connectionsMade));
      l.timingFixed = settings.timing.has_value();
      l.peripheralObject = peripheral;
      // Registers the link with the manager and with both devices before tryConnect, because
      // endLink relies on these entries to unhook it.
      c->links[l.peripheral] = lid;
      dev->links.push_back(lid);
      if (auto* target = device(l.peripheral)) target->links.push_back(lid);
      setStateOf(*peripheral, PeripheralState::connecting);
      tryConnect(l);
    }
  }
  d.flush();
}

// Starts the attempt only from the waiting phase, and only when the peripheral is reachable and
// advertising. Otherwise the link stays waiting.
void AirCore::tryConnect(LinkRecord& l) {
  if (l.phase != Phase::waiting) return;
  auto* central = device(l.central);
  auto* target = device(l.peripheral);
  if (!central || !target || !reachable(*central, *target) || !advertisementOf(*target)) return;
  l.phase = Phase::connecting;
  postToDevice(*central, latency(l.timing, *central),
               [this, id = l.id](Delivery& d) { completeConnect(id, d); });
}

// Runs one latency after tryConnect. The phase check drops completions for links ended or
// cancelled in the meantime.
void AirCore::completeConnect(LinkId id, Delivery& d) {
  auto* l = link(id);
  if (!l || l->phase != Phase::connecting) return;
  auto* central = device(l->central);
  auto* target = device(l->peripheral);
  auto* c = centralRecord(l->manager);
  // Counts only connected links, so pending attempts, this one included, do not use up a device's
  // connection limit.
  auto linksOf = [this](const DeviceRecord& dev) {
    return static_cast<std::size_t>(std::count_if(dev.links.begin(), dev.links.end(), [&](LinkId lid) {
      auto* other = link(lid);
      return other && other->phase == Phase::connected;
    }));
  };
  std::optional<BluetoothError> failure;
  // Reachability is checked again, since either device may have moved or been cut off during the
  // latency. A connect fault is consumed only when the attempt would otherwise succeed.
  if (!central || !target || !c || !reachable(*central, *target)) {
    failure = BluetoothError::make(ErrorCode::connectionFailed);
  } else if ((central->connectionLimit && linksOf(*central) >= central->connectionLimit) ||
             (target->connectionLimit && linksOf(*target) >= target->connectionLimit)) {
    failure = BluetoothError::make(ErrorCode::connectionLimitReached);
  } else {
    failure = takeFault(*central, FaultKind::connect, target->id);
  }
  // A failed attempt is reported to the central as a failure to connect, and the peripheral side
  // is not told.
  if (failure) {
    EndOfLink how;
    how.notifyPeripheral = false;
    how.failedAttempt = true;
    how.error = failure;
    endLink(id, how);
    return;
  }
  l->phase = Phase::connected;
  // The MTU exchange takes the connection's first event.
  Duration now = central->clock->uptime();
  l->bearer.emplace(negotiatedMtu(central->id, target->id), l->timing, options_.packetsPerEvent, l->seed,
                    now);
  // The MTU exchange counts as one request and its response at the connection's start, so
  // connectionExchanges includes it.
  l->bearer->sendRequest(now, 1);
  l->bearer->sendResponse(now, 0);
  // Recording the peripheral as known lets retrievePeripherals return it later.
  central->known.insert(target->id);
  setStateOf(*l->peripheralObject, PeripheralState::connected);
  // Central objects made for this central before the connection completed still carry an estimated
  // length, so they are corrected here.
  applyMtu(*l);
  note(d, central, LogLevel::trace, "centralManagerDidConnect",
       "Connected to " + target->identifier.toString());
  callManager(d, *c, [p = l->peripheralObject](CentralManager& m, CentralManagerDelegate& del) {
    del.centralManagerDidConnect(m, p);
  });
}

// Sets MTU - 3 as the maximum update length on the Central object that each peripheral manager of
// the target holds for this central. Managers that never made one are skipped.
void AirCore::applyMtu(LinkRecord& l) {
  auto length = static_cast<std::size_t>(l.bearer->mtu() - 3);
  if (auto* target = device(l.peripheral))
    for (ManagerId pid : target->peripheralManagers)
      if (auto* p = peripheralRecord(pid)) {
        auto it = p->centrals.find(l.central);
        if (it != p->centrals.end()) it->second->maximumUpdateValueLength_.store(length);
      }
}

// Cancels a pending attempt as well as a live connection. The peripheral side hears of it only if
// the link was connected, and the peripheral reads `disconnecting` until the delayed report runs.
void AirCore::cancelConnection(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) {
  std::lock_guard lock(mutex_);
  auto* c = centralRecord(id);
  if (!c || !peripheral || peripheral->manager_ != id) return;
  auto it = c->links.find(peripheral->device_);
  if (it == c->links.end()) return;  // nothing under way, or a loss not yet reported
  auto* l = link(it->second);
  EndOfLink how;
  how.notifyPeripheral = l->phase == Phase::connected;
  how.delay = l->timing.connectionInterval;
  setStateOf(*peripheral, PeripheralState::disconnecting);
  endLink(it->second, how);
}

// The record is moved out and erased first. Timers and events still queued for this id then find
// no link and do nothing.
void AirCore::endLink(LinkId id, EndOfLink how) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  LinkRecord l = std::move(it->second);
  links_.erase(it);
  if (auto* c = device(l.central)) eraseValue(c->links, id);
  if (auto* p = device(l.peripheral)) eraseValue(p->links, id);
  if (auto* c = centralRecord(l.manager)) {
    auto found = c->links.find(l.peripheral);
    // The manager's entry is removed only if it still names this link.
    if (found != c->links.end() && found->second == id) c->links.erase(found);
  }
  bool wasConnected = l.phase == Phase::connected;
  auto* centralDevice = device(l.central);
  if (how.notifyCentral && centralDevice) {
    postToDevice(
        *centralDevice, how.delay,
        [this, manager = l.manager, target = l.peripheral, p = l.peripheralObject, how](Delivery& d) {
          auto* c = centralRecord(manager);
          if (!c || !c->links.count(target)) {
            setStateOf(*p, PeripheralState::disconnected);
            std::lock_guard lock(p->mutex_);
            if (p->services_)
              for (const auto& service : *p->services_)
                if (auto characteristics = service->characteristics())
                  for (const auto& ch : *characteristics) {
                    std::lock_guard chLock(ch->mutex_);
                    // Clears isNotifying on every discovered characteristic, since subscriptions
                    // do not survive the connection.
                    ch->isNotifying_ = false;
                  }
          }
          if (!c) return;
          auto* dev = device(c->device);
          note(d, dev, LogLevel::trace, "centralManagerDidDisconnectPeripheral",
               "Connection to " + p->identifier().toString() + " ended" +
                   (how.error ? ": " + toString(*how.error) : ""));
          // failedAttempt decides which delegate method reports the end: a failure to connect or a
          // disconnection.
          if (how.failedAttempt)
            callManager(d, *c, [p, error = how.error](CentralManager& m, CentralManagerDelegate& del) {
              del.centralManagerDidFailToConnect(m, p, error);
            });
          else
            callManager(d, *c, [p, error = how.error](CentralManager& m, CentralManagerDelegate& del) {
              del.centralManagerDidDisconnectPeripheral(m, p, error);
            });
        });
  } else if (auto* c = centralRecord(l.manager); !c || !c->links.count(l.peripheral)) {
    setStateOf(*l.peripheralObject, PeripheralState::disconnected);
  }
  auto* peripheralDevice = device(l.peripheral);
  if (peripheralDevice)  // requests of this connection can no longer be answered
    for (ManagerId pid : peripheralDevice->peripheralManagers)
      if (auto* p = peripheralRecord(pid); p && !p->requests.empty())
        std::erase_if(p->requests, [id](const auto& entry) { return entry.second.link == id; });
  if (how.notifyPeripheral && wasConnected && peripheralDevice) {
    postToDevice(*peripheralDevice, how.delay,
                 [this, centralId = l.central, peripheralId = l.peripheral](Delivery& d) {
                   dropSubscriptions(peripheralId, centralId, d);
                 });
  }
}

// Removes the central from the subscribers of each characteristic of the device, on the record and
// on the object. It calls the owning manager's unsubscribe callback only where eraseValue removed
// it and the owner still exists.
void AirCore::dropSubscriptions(DeviceId peripheralDevice, DeviceId centralDevice, Delivery& d) {
  auto* dev = device(peripheralDevice);
  if (!dev) return;
  // Another connection from the same central keeps its subscriptions.
  for (LinkId lid : dev->links)
    if (auto* l = link(lid);
        l && l->central == centralDevice && l->peripheral == peripheralDevice && l->phase == Phase::connected)
      return;
  for (auto& service : dev->services) {
    auto* p = peripheralRecord(service.owner);
    for (auto& characteristic : service.characteristics) {
      if (!eraseValue(characteristic.subscribers, centralDevice) || !p) continue;
      auto central = centralFor(*p, centralDevice);
      {
        std::lock_guard lock(characteristic.object->mutex_);
        eraseValue(characteristic.object->subscribedCentrals_, central);
      }
      callManager(
          d, *p, [central, ch = characteristic.object](PeripheralManager& m, PeripheralManagerDelegate& del) {
            del.peripheralManagerDidUnsubscribe(m, central, ch);
          });
    }
  }
}

// Returns peripherals only for identifiers of devices this central's device has connected to
// before, in the order asked for; unknown or never-connected identifiers are skipped.
std::vector<std::shared_ptr<Peripheral>> AirCore::retrievePeripherals(ManagerId id,
                                                                      const std::vector<Uuid>& identifiers) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Peripheral>> found;
  auto* c = centralRecord(id);
  if (!c) return found;
  auto* dev = device(c->device);
  for (const auto& identifier : identifiers) {
    auto it = byIdentifier_.find(identifier);
    if (it != byIdentifier_.end() && dev->known.count(it->second))
      found.push_back(peripheralFor(*c, it->second));
  }
  return found;
}

// Requests queue in order; sendNextRequest returns at once while another is outstanding, and
// answerRequest sends the next one.
void AirCore::issueRequest(LinkRecord& l, ClientRequest request) {
  l.waiting.push_back(std::move(request));
  sendNextRequest(l);
}

void AirCore::sendNextRequest(LinkRecord& l) {
  if (l.outstanding || l.waiting.empty() || l.phase != Phase::connected) return;
  auto* central = device(l.central);
  if (!central) return;
  ClientRequest request = std::move(l.waiting.front());
  l.waiting.pop_front();
  // A nonzero `outstanding` marks the link busy and names the exchange the response must match.
  std::uint64_t exchange = l.nextRequest++;
  l.outstanding = exchange;
  Duration arrives = l.bearer->sendRequest(central->clock->uptime(), request.exchanges);
  // The deadline counts from the request's arrival at the server. For example, arrival at 1.03 s
  // with a 30 s time-out gives 31.03 s.
  l.deadline = arrives + options_.transactionTimeout;
  armTransactionTimer(l);
  postOnLink(l, kToPeripheral, arrives,
             [this, id = l.id, exchange, serve = std::move(request.serve)](Delivery& d) {
               auto* l = link(id);
               // A stalled server drops the request, so `outstanding` stays set and the
               // transaction timer ends the link.
               if (!l || serverStalled(*l)) return;  // a stalled server never answers
               serve(d, exchange);
             });
}

bool AirCore::serverStalled(const LinkRecord& l) {
  auto* server = device(l.peripheral);
  return server && (server->serverStalled || server->serverStalledFor.count(l.central));
}

// Stale answers (another exchange) and answers marked lost are ignored, leaving the request
// outstanding until it times out.
void AirCore::answerRequest(LinkRecord& l, std::uint64_t exchange, std::size_t blobs, Event atCentral) {
  if (l.outstanding != exchange || l.lostAnswer == exchange) return;
  auto* server = device(l.peripheral);
  if (!server) return;
  Duration arrives = l.bearer->sendResponse(server->clock->uptime(), blobs);
  postOnLink(l, kToCentral, arrives,
             [this, id = l.id, exchange, atCentral = std::move(atCentral)](Delivery& d) {
               auto* l = link(id);
               if (!l || l->outstanding != exchange) return;
               // The central runs the result before the next waiting request is sent.
               l->outstanding = 0;
               atCentral(d);
               sendNextRequest(*l);
             });
}

// At most one timer per link is armed. A deadline already past gives a wait of zero, so the check
// runs at once.
void AirCore::armTransactionTimer(LinkRecord& l) {
  auto* central = device(l.central);
  if (l.timerArmed || !l.outstanding || !central) return;
  l.timerArmed = true;
  Duration wait = std::max(l.deadline - central->clock->uptime(), Duration::zero());
  postToDevice(*central, wait, [this, id = l.id](Delivery& d) { checkTransaction(id, d); });
}

// One timer per connection: it checks the request outstanding when it fires
// and waits again for a later one's deadline.
void AirCore::checkTransaction(LinkId id, Delivery& d) {
  auto* l = link(id);
  if (!l) return;
  // Cleared first so that armTransactionTimer can set a new timer below.
  l->timerArmed = false;
  auto* central = device(l->central);
  if (!l->outstanding || !central) return;
  // The deadline moves forward with each new request, so a timer armed for an earlier one finds a
  // later deadline and waits again.
  if (central->clock->uptime() < l->deadline) return armTransactionTimer(*l);
  note(d, central, LogLevel::warning, "attTransactionTimeout",
       "ATT request to " +
           (device(l->peripheral) ? device(l->peripheral)->identifier.toString() : std::string("?")) +
           " unanswered: the connection ends");
  EndOfLink how;
  how.error = transactionTimedOut();
  endLink(id, how);
}

void AirCore::setDesiredConnectionLatency(ManagerId id, ConnectionLatency latency,
                                          const std::shared_ptr<Central>& central) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p || !central) return;
  auto* dev = device(p->device);
  // Medium latency maps to the default interval; low and high map to their own options. For
  // example, low gives 15 ms.
  Duration interval = options_.timing.connectionInterval;
  if (latency == ConnectionLatency::low) interval = options_.lowLatencyInterval;
  if (latency == ConnectionLatency::high) interval = options_.highLatencyInterval;
  // Applies to every link from that central, connected or not, unless its timing was fixed by
  // setLinkTiming or a pair setting. Jitter is kept and only the interval changes.
  for (LinkId lid : dev->links)
    if (auto* l = link(lid);
        l && l->peripheral == dev->id && l->central == central->device_ && !l->timingFixed) {
      l->timing.connectionInterval = interval;
      if (l->bearer) l->bearer->setTiming(l->timing, dev->clock->uptime());
    }
}

}  // namespace veltrana::platform::bluetooth
