// The air's core: devices, controls, delivery on the devices' main queues and
// the managers of either kind.

#include "platform/bluetooth/AirCore.h"
#include "platform/bluetooth/AirCoreInternal.h"

#include <algorithm>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform::bluetooth {

using air_internal::checkMtu;
using air_internal::findValue;
using air_internal::mix;

namespace {

// Folds every byte of the identifier through mix, starting from zero. The same identifier
// therefore always yields the same seed. addDevice uses it for radioRandom, so a device's draws
// depend only on its identifier and not on the environment's random source.
std::uint64_t seedOf(const Uuid& identifier) {
  std::uint64_t seed = 0;
  for (auto byte : identifier.bytes()) seed = mix(seed ^ byte);
  return seed;
}

}  // namespace

// Runs only after the lock is released. Log notes go out first, then delegate calls, each in the
// order they were queued. Both lists are cleared, so a second flush does nothing.
void AirCore::Delivery::flush() {
  for (auto& n : notes)
    if (n.logger) n.logger->log(n.level, std::move(n.message), VELTRANA_MODULE, __FILE__, n.function, n.line);
  notes.clear();
  for (auto& call : calls) call();
  calls.clear();
}

// Filters when the note is collected: a missing device, a missing logger or a disabled level drops
// the message at once. Only the logger pointer is kept; writing waits for flush.
void AirCore::note(Delivery& d, const DeviceRecord* device, LogLevel level, const char* function,
                   std::string message, int line) {
  if (!device || !device->logger || !device->logger->isEnabled(level)) return;
  d.notes.push_back({device->logger, level, std::move(message), function, line});
}

// cellSize_ is clamped to at least 1e-3, so a zero or negative range still gives a positive grid
// cell size.
AirCore::AirCore(AirOptions options)
    : options_(std::move(options)), cellSize_(std::max(options_.range, 1e-3)) {}

AirCore::~AirCore() = default;

AirCore::DeviceRecord* AirCore::device(DeviceId id) {
  return findValue(devices_, id);
}

const AirCore::DeviceRecord* AirCore::device(DeviceId id) const {
  return findValue(devices_, id);
}

AirCore::DeviceRecord& AirCore::deviceOrThrow(DeviceId id) {
  auto* d = device(id);
  if (!d) throw std::invalid_argument("the device is not on this air");
  return *d;
}

AirCore::CentralRecord* AirCore::centralRecord(ManagerId id) {
  return findValue(centrals_, id);
}

AirCore::PeripheralRecord* AirCore::peripheralRecord(ManagerId id) {
  return findValue(peripheralManagers_, id);
}

AirCore::LinkRecord* AirCore::link(LinkId id) {
  return findValue(links_, id);
}

// The key is ordered (smaller id first), so (a, b) and (b, a) share one entry. operator[] creates
// default settings when none exist.
AirCore::PairSettings& AirCore::pair(DeviceId a, DeviceId b) {
  return pairs_[{std::min(a, b), std::max(a, b)}];
}

// Uses find rather than operator[], so a lookup never inserts and the map stays untouched in this
// const path.
AirCore::PairSettings AirCore::pairOrDefault(DeviceId a, DeviceId b) const {
  auto it = pairs_.find({std::min(a, b), std::max(a, b)});
  return it == pairs_.end() ? PairSettings{} : it->second;
}

// Walks only a's own link list and matches either role. Ids whose record is already gone are
// skipped.
std::vector<AirCore::LinkId> AirCore::linksBetween(const DeviceRecord& a, DeviceId b) {
  std::vector<LinkId> found;
  for (LinkId id : a.links) {
    auto* l = link(id);
    if (l && ((l->central == a.id && l->peripheral == b) || (l->central == b && l->peripheral == a.id)))
      found.push_back(id);
  }
  return found;
}

// Advances the device's state on every call, even when bound is 0 or 1. Those bounds return 0,
// which avoids a modulo by zero. Otherwise the result lies in [0, bound).
std::uint32_t AirCore::draw(DeviceRecord& d, std::uint32_t bound) {
  d.radioRandom = mix(d.radioRandom);
  return bound < 2 ? 0 : static_cast<std::uint32_t>(d.radioRandom % bound);
}

// Takes the first fault, in arming order, whose kind matches and whose peer is empty or equal to
// peer. It is erased, so each fault fires once, and the function returns right away without
// touching the invalidated iterator.
std::optional<BluetoothError> AirCore::takeFault(DeviceRecord& d, FaultKind kind, DeviceId peer) {
  for (auto it = d.faults.begin(); it != d.faults.end(); ++it)
    if (it->kind == kind && (!it->peer || *it->peer == peer)) {
      BluetoothError error = it->error;
      d.faults.erase(it);
      return error;
    }
  return std::nullopt;
}

// Captures a weak pointer so a queued event does not keep the core alive. If the core is gone when
// the queue runs, the event is dropped.
void AirCore::postToDevice(DeviceRecord& target, Duration delay, Event event) {
  target.mainQueue->asyncAfter(delay,
                               [weak = weak_from_this(), id = target.id, event = std::move(event)]() mutable {
                                 if (auto core = weak.lock()) core->runDeviceEvent(id, event);
                               });
}

// The device check under the lock drops events for a device removed after posting. callbacks_
// counts the queued calls before flush runs them.
void AirCore::runDeviceEvent(DeviceId id, Event& event) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    if (!device(id)) return;
    ++events_;
    event(d);
    callbacks_ += d.calls.size();
  }
  d.flush();
}

// The delegate is resolved at flush time, not at collection. If it has been released by then,
// nothing is called.
void AirCore::callPeripheral(
    Delivery& d, std::shared_ptr<Peripheral> peripheral,
    std::function<void(PeripheralDelegate&, const std::shared_ptr<Peripheral>&)> call) {
  d.calls.push_back([peripheral = std::move(peripheral), call = std::move(call)] {
    if (auto delegate = peripheral->delegate().lock()) call(*delegate, peripheral);
  });
}

// Ids start at 1 and only grow, so none is reused. A repeated identifier moves byIdentifier_ to
// the newer id, and both records remain. Each new device starts at the origin with the air's
// default MTU.
AirCore::DeviceId AirCore::addDevice(Environment& env, const Uuid& identifier) {
  std::lock_guard lock(mutex_);
  DeviceId id = nextDevice_++;
  DeviceRecord& d = devices_[id];
  d.id = id;
  d.identifier = identifier;
  d.clock = &env.clock();
  d.mainQueue = env.mainQueue();
  d.random = &env.random();
  d.logger = &env.logger();
  d.radioRandom = seedOf(identifier);
  d.maximumMtu = options_.mtu;
  d.position = Position{};
  gridInsert(d);
  byIdentifier_[identifier] = id;
  return id;
}

void AirCore::removeDevice(DeviceId id) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* dev = device(id);
    if (!dev) return;
    // Iterates a copy, so the loop stays valid even if endLink changes the device's list.
    for (LinkId lid : std::vector<LinkId>(dev->links)) {
      auto* l = link(lid);
      if (!l) continue;
      if (l->peripheral == id && l->phase == Phase::waiting) {
        // The attempt waits for a device that will never come back.
        continue;
      }
      // Only the surviving end is notified: it gets connectionTimeout after the supervision
      // timeout.
      EndOfLink how;
      how.notifyCentral = l->central != id;
      how.notifyPeripheral = l->peripheral != id;
      how.error = BluetoothError::make(ErrorCode::connectionTimeout);
      how.delay = options_.supervisionTimeout;
      endLink(lid, how);
    }
    // Removes the reverse entries other devices hold about this one, then erases every pair
    // setting that involves it.
    for (const auto& [other, _] : dev->reachability)
      if (auto* n = device(other)) n->reachability.erase(id);
    for (auto it = pairs_.begin(); it != pairs_.end();)
      it = (it->first.first == id || it->first.second == id) ? pairs_.erase(it) : std::next(it);
    gridRemove(*dev);
    byIdentifier_.erase(dev->identifier);
    devices_.erase(id);
  }
  d.flush();
}

Authorization AirCore::authorization(DeviceId id) const {
  std::lock_guard lock(mutex_);
  auto* d = device(id);
  // An unknown or removed device reads as notDetermined.
  return d ? d->authorization : Authorization::notDetermined;
}

// Samples usable before the change so stateChanged can tell whether usability flipped. Throws for
// an unknown device before changing anything.
template <class Change>
void AirCore::changeVisibility(DeviceId id, Change change) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  bool wasUsable = usable(d);
  change(d);
  stateChanged(d, wasUsable);
}

void AirCore::setState(DeviceId id, ManagerState state) {
  // The radio field takes only the other states. Per the message, unauthorized is reached through
  // setAuthorization instead.
  if (state == ManagerState::unauthorized)
    throw std::invalid_argument("unauthorized is not a radio state: set the authorisation instead");
  changeVisibility(id, [state](DeviceRecord& d) { d.radio = state; });
}

void AirCore::setAuthorization(DeviceId id, Authorization authorization) {
  changeVisibility(id, [authorization](DeviceRecord& d) { d.authorization = authorization; });
}

// A named peer must also be on this air, or this throws. The fault is appended, which keeps arming
// order for takeFault.
void AirCore::addFault(DeviceId id, FaultKind kind, std::optional<DeviceId> peer, BluetoothError error) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  if (peer) deviceOrThrow(*peer);
  d.faults.push_back({kind, peer, std::move(error)});
}

// checkMtu runs before locking, so a bad value throws without taking the lock.
void AirCore::setMaximumMtu(DeviceId id, int mtu) {
  checkMtu(mtu);
  std::lock_guard lock(mutex_);
  deviceOrThrow(id).maximumMtu = mtu;
}

// Replaces any error already armed; only one is kept.
void AirCore::failNextAdvertisingStart(DeviceId id, BluetoothError error) {
  std::lock_guard lock(mutex_);
  deviceOrThrow(id).failNextAdvertising = std::move(error);
}

// Counts only links in the connected phase; waiting and connecting links are left out.
AirStatistics AirCore::statistics() const {
  std::lock_guard lock(mutex_);
  AirStatistics s;
  s.events = events_;
  s.callbacks = callbacks_;
  s.devices = devices_.size();
  for (const auto& [_, l] : links_)
    if (l.phase == Phase::connected) ++s.connections;
  return s;
}

// One counter serves both kinds of manager, so central and peripheral ids never collide.
AirCore::ManagerId AirCore::newManagerId() {
  std::lock_guard lock(mutex_);
  return nextManager_++;
}

void AirCore::addCentralManager(ManagerId id, DeviceId deviceId, std::weak_ptr<CentralManager> handle,
                                const ManagerOptions& options) {
  addManager(centrals_, id, deviceId, std::move(handle), options);
}

// Passes unknown as the value for an id that is not registered.
ManagerState AirCore::centralState(ManagerId id) const {
  return readManager(centrals_, id, &CentralRecord::reported, ManagerState::unknown);
}

bool AirCore::isScanning(ManagerId id) const {
  return readManager(centrals_, id, &CentralRecord::scanning, false);
}

}  // namespace veltrana::platform::bluetooth
