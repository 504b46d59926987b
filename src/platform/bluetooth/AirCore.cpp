#include "platform/bluetooth/AirCore.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform::bluetooth {
namespace {

std::uint64_t cellKey(std::int64_t x, std::int64_t y) {
  return (static_cast<std::uint64_t>(x) << 32) ^ (static_cast<std::uint64_t>(y) & 0xFFFFFFFFull);
}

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

template <class T, class Id>
bool containsId(const std::vector<T>& values, const Id& id) {
  return std::find(values.begin(), values.end(), id) != values.end();
}

std::int64_t microseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t seedOf(const Uuid& identifier) {
  std::uint64_t seed = 0;
  for (auto byte : identifier.bytes()) seed = mix(seed ^ byte);
  return seed;
}

void checkMtu(int mtu) {
  if (mtu < 23 || mtu > 517) throw std::invalid_argument("an ATT MTU lies between 23 and 517");
}

BluetoothError transactionTimedOut() {
  auto error = BluetoothError::make(ErrorCode::connectionTimeout);
  error.description = "The ATT transaction timed out.";
  return error;
}

// What reaches a scanner of an advertisement: a legacy advertising packet
// (31 bytes, 3 of them the flags) and a scan response (31 bytes), each field
// with a 2-byte header. Service identifiers and service data go first, into
// the packet then the response; what fits in neither is left out. The local
// name takes the room left (in the response, else the packet), shortened at a
// character boundary when it does not fit whole.
AdvertisementData fitToLegacyAdvertising(const AdvertisementData& data) {
  constexpr std::size_t kHeader = 2;
  std::size_t room[2] = {31 - 3, 31};  // the packet, the scan response
  bool listed[2][3] = {};              // whether a room has a list of 2-, 4- or 16-byte identifiers yet
  auto place = [&](std::size_t size, int list) {
    for (int r = 0; r < 2; ++r) {
      std::size_t cost = size + (list >= 0 && listed[r][list] ? 0 : kHeader);
      if (cost > room[r]) continue;
      room[r] -= cost;
      if (list >= 0) listed[r][list] = true;
      return true;
    }
    return false;
  };
  AdvertisementData fitted;
  for (const auto& uuid : data.serviceUuids) {
    std::size_t size = uuid.data().size();
    if (place(size, size == 2 ? 0 : size == 4 ? 1 : 2)) fitted.serviceUuids.push_back(uuid);
  }
  for (const auto& [uuid, bytes] : data.serviceData)
    if (place(uuid.data().size() + bytes.size(), -1)) fitted.serviceData[uuid] = bytes;
  if (data.localName) {
    const std::string& name = *data.localName;
    std::size_t space = std::max(room[0], room[1]);
    if (room[1] >= name.size() + kHeader || room[0] >= name.size() + kHeader) {
      fitted.localName = name;
    } else if (space > kHeader) {
      std::size_t length = space - kHeader;
      while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
      if (length > 0) fitted.localName = name.substr(0, length);
    }
  }
  return fitted;
}

BluetoothError notPoweredOn() {
  auto error = BluetoothError::make(ErrorCode::unknown);
  error.description = "Bluetooth is not powered on.";
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------
// Delivery

void AirCore::Delivery::flush() {
  for (auto& n : notes)
    if (n.logger) n.logger->log(n.level, std::move(n.message), VELTRANA_MODULE, __FILE__, n.function, n.line);
  notes.clear();
  for (auto& call : calls) call();
  calls.clear();
}

void AirCore::note(Delivery& d, const DeviceRecord* device, LogLevel level, const char* function,
                   std::string message, int line) {
  if (!device || !device->logger || !device->logger->isEnabled(level)) return;
  d.notes.push_back({device->logger, level, std::move(message), function, line});
}

// ---------------------------------------------------------------------------
// Construction and look-ups

AirCore::AirCore(AirOptions options)
    : options_(std::move(options)), cellSize_(std::max(options_.range, 1e-3)) {}

AirCore::~AirCore() = default;

AirCore::DeviceRecord* AirCore::device(DeviceId id) { return findValue(devices_, id); }

const AirCore::DeviceRecord* AirCore::device(DeviceId id) const { return findValue(devices_, id); }

AirCore::DeviceRecord& AirCore::deviceOrThrow(DeviceId id) {
  auto* d = device(id);
  if (!d) throw std::invalid_argument("the device is not on this air");
  return *d;
}

AirCore::CentralRecord* AirCore::centralRecord(ManagerId id) { return findValue(centrals_, id); }

AirCore::PeripheralRecord* AirCore::peripheralRecord(ManagerId id) { return findValue(peripheralManagers_, id); }

AirCore::LinkRecord* AirCore::link(LinkId id) { return findValue(links_, id); }

AirCore::PairSettings& AirCore::pair(DeviceId a, DeviceId b) { return pairs_[{std::min(a, b), std::max(a, b)}]; }

AirCore::PairSettings AirCore::pairOrDefault(DeviceId a, DeviceId b) const {
  auto it = pairs_.find({std::min(a, b), std::max(a, b)});
  return it == pairs_.end() ? PairSettings{} : it->second;
}

std::vector<AirCore::LinkId> AirCore::linksBetween(const DeviceRecord& a, DeviceId b) {
  std::vector<LinkId> found;
  for (LinkId id : a.links) {
    auto* l = link(id);
    if (l && ((l->central == a.id && l->peripheral == b) || (l->central == b && l->peripheral == a.id)))
      found.push_back(id);
  }
  return found;
}

// ---------------------------------------------------------------------------
// The radio

ManagerState AirCore::visibleState(const DeviceRecord& d) {
  if (d.authorization == Authorization::denied || d.authorization == Authorization::restricted)
    return ManagerState::unauthorized;
  return d.radio;
}

bool AirCore::inRange(const DeviceRecord& a, const DeviceRecord& b) const {
  auto it = a.reachability.find(b.id);
  if (it != a.reachability.end()) return it->second;
  if (!a.position || !b.position) return false;
  double dx = a.position->x - b.position->x, dy = a.position->y - b.position->y;
  return dx * dx + dy * dy <= options_.range * options_.range;
}

bool AirCore::hears(const DeviceRecord& listener, const DeviceRecord& speaker) const {
  return inRange(listener, speaker) && !listener.deafTo.count(speaker.id);
}

bool AirCore::reachable(const DeviceRecord& a, const DeviceRecord& b) const {
  return usable(a) && usable(b) && twoWay(a, b);
}

void AirCore::forEachNeighbour(const DeviceRecord& d, const std::function<void(DeviceRecord&)>& visit) {
  // Collect first: a visit may change the grid's vectors' owners' state, never the grid itself.
  std::vector<DeviceRecord*> found;
  if (d.position) {
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        auto cell = grid_.find(cellKey(d.cellX + dx, d.cellY + dy));
        if (cell == grid_.end()) continue;
        for (DeviceId id : cell->second) {
          if (id == d.id) continue;
          auto* n = device(id);
          if (n && inRange(d, *n)) found.push_back(n);
        }
      }
  }
  for (const auto& [other, linked] : d.reachability) {
    if (!linked) continue;
    auto* n = device(other);
    if (!n) continue;
    bool visitedByGrid = d.position && n->position && std::abs(n->cellX - d.cellX) <= 1 &&
                         std::abs(n->cellY - d.cellY) <= 1;
    if (!visitedByGrid) found.push_back(n);
  }
  for (auto* n : found) visit(*n);
}

void AirCore::gridInsert(DeviceRecord& d) {
  if (!d.position) return;
  d.cellX = static_cast<std::int64_t>(std::floor(d.position->x / cellSize_));
  d.cellY = static_cast<std::int64_t>(std::floor(d.position->y / cellSize_));
  grid_[cellKey(d.cellX, d.cellY)].push_back(d.id);
}

void AirCore::gridRemove(DeviceRecord& d) {
  if (!d.position) return;
  auto cell = grid_.find(cellKey(d.cellX, d.cellY));
  if (cell == grid_.end()) return;
  eraseValue(cell->second, d.id);
  if (cell->second.empty()) grid_.erase(cell);
}

const AdvertisementData* AirCore::advertisementOf(const DeviceRecord& d) {
  if (!usable(d)) return nullptr;
  for (ManagerId id : d.peripheralManagers) {
    auto* p = peripheralRecord(id);
    if (p && p->advertising) return &p->advertisement;
  }
  return nullptr;
}

bool AirCore::matches(const std::vector<BluetoothUuid>& filter, const AdvertisementData& data) {
  if (filter.empty()) return true;
  for (const auto& uuid : filter) {
    if (containsId(data.serviceUuids, uuid)) return true;
    if (data.serviceData.count(uuid)) return true;
  }
  return false;
}

int AirCore::rssi(const DeviceRecord& a, const DeviceRecord& b) const {
  if (!a.position || !b.position) return -60;
  double dx = a.position->x - b.position->x, dy = a.position->y - b.position->y;
  double distance = std::max(std::sqrt(dx * dx + dy * dy), 0.5);
  // Log-distance path loss: -59 dBm at one metre, exponent 2.
  double value = -59.0 - 20.0 * std::log10(distance);
  return static_cast<int>(std::lround(std::clamp(value, -100.0, -20.0)));
}

// ---------------------------------------------------------------------------
// Delivery on the devices' main queues

std::uint32_t AirCore::draw(DeviceRecord& d, std::uint32_t bound) {
  d.radioRandom = mix(d.radioRandom);
  return bound < 2 ? 0 : static_cast<std::uint32_t>(d.radioRandom % bound);
}

std::optional<BluetoothError> AirCore::takeFault(DeviceRecord& d, FaultKind kind, DeviceId peer) {
  for (auto it = d.faults.begin(); it != d.faults.end(); ++it)
    if (it->kind == kind && (!it->peer || *it->peer == peer)) {
      BluetoothError error = it->error;
      d.faults.erase(it);
      return error;
    }
  return std::nullopt;
}

Duration AirCore::latency(const LinkTiming& timing, DeviceRecord& sender) {
  auto jitter = static_cast<std::uint32_t>(std::clamp<std::int64_t>(microseconds(timing.jitter), 0, 0x7FFFFFFE));
  return timing.connectionInterval + std::chrono::microseconds(draw(sender, jitter + 1));
}

void AirCore::postToDevice(DeviceRecord& target, Duration delay, Event event) {
  target.mainQueue->asyncAfter(delay, [weak = weak_from_this(), id = target.id, event = std::move(event)]() mutable {
    if (auto core = weak.lock()) core->runDeviceEvent(id, event);
  });
}

void AirCore::postOnLink(LinkRecord& l, int direction, Duration due, Event event) {
  DeviceRecord* target = device(direction == kToPeripheral ? l.peripheral : l.central);
  if (!target) return;
  Duration now = target->clock->uptime();
  due = std::max({now, due, l.lastDue[direction]});
  l.lastDue[direction] = due;
  l.inbox[direction].push_back(std::move(event));
  target->mainQueue->asyncAfter(due - now, [weak = weak_from_this(), id = l.id, direction] {
    if (auto core = weak.lock()) core->runLinkEvent(id, direction);
  });
}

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

template <class Record>
void AirCore::callManager(Delivery& d, const Record& record,
                          std::function<void(typename Record::Manager&, typename Record::Delegate&)> call) {
  d.calls.push_back([handle = record.handle, call = std::move(call)] {
    auto manager = handle.lock();
    if (!manager) return;
    if (auto delegate = manager->delegate().lock()) call(*manager, *delegate);
  });
}

void AirCore::callPeripheral(Delivery& d, std::shared_ptr<Peripheral> peripheral,
                             std::function<void(PeripheralDelegate&, const std::shared_ptr<Peripheral>&)> call) {
  d.calls.push_back([peripheral = std::move(peripheral), call = std::move(call)] {
    if (auto delegate = peripheral->delegate().lock()) call(*delegate, peripheral);
  });
}

// ---------------------------------------------------------------------------
// Devices and controls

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
    for (LinkId lid : std::vector<LinkId>(dev->links)) {
      auto* l = link(lid);
      if (!l) continue;
      if (l->peripheral == id && l->phase == Phase::waiting) {
        // The attempt waits for a device that will never come back.
        continue;
      }
      EndOfLink how;
      how.notifyCentral = l->central != id;
      how.notifyPeripheral = l->peripheral != id;
      how.error = BluetoothError::make(ErrorCode::connectionTimeout);
      how.delay = options_.supervisionTimeout;
      endLink(lid, how);
    }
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
  return d ? d->authorization : Authorization::notDetermined;
}

void AirCore::place(DeviceId id, std::optional<Position> position) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  gridRemove(d);
  d.position = position;
  gridInsert(d);
  topologyChanged(d);
}

void AirCore::setReachable(DeviceId a, DeviceId b, bool isReachable) {
  if (a == b) throw std::invalid_argument("a device cannot be linked to itself");
  std::lock_guard lock(mutex_);
  auto& da = deviceOrThrow(a);
  auto& db = deviceOrThrow(b);
  da.reachability[b] = isReachable;
  db.reachability[a] = isReachable;
  topologyChanged(da);
}

template <class Change>
void AirCore::changeVisibility(DeviceId id, Change change) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  bool wasUsable = usable(d);
  change(d);
  stateChanged(d, wasUsable);
}

void AirCore::setState(DeviceId id, ManagerState state) {
  if (state == ManagerState::unauthorized)
    throw std::invalid_argument("unauthorized is not a radio state: set the authorisation instead");
  changeVisibility(id, [state](DeviceRecord& d) { d.radio = state; });
}

void AirCore::setAuthorization(DeviceId id, Authorization authorization) {
  changeVisibility(id, [authorization](DeviceRecord& d) { d.authorization = authorization; });
}

void AirCore::addFault(DeviceId id, FaultKind kind, std::optional<DeviceId> peer, BluetoothError error) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  if (peer) deviceOrThrow(*peer);
  d.faults.push_back({kind, peer, std::move(error)});
}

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

void AirCore::setHearing(DeviceId listener, DeviceId speaker, bool hearsSpeaker) {
  if (listener == speaker) throw std::invalid_argument("a device always hears itself");
  std::lock_guard lock(mutex_);
  auto& l = deviceOrThrow(listener);
  deviceOrThrow(speaker);
  if (hearsSpeaker)
    l.deafTo.erase(speaker);
  else
    l.deafTo.insert(speaker);
  topologyChanged(l);
}

void AirCore::setConnectionLimit(DeviceId id, std::size_t limit) {
  std::lock_guard lock(mutex_);
  deviceOrThrow(id).connectionLimit = limit;
}

void AirCore::setMaximumMtu(DeviceId id, int mtu) {
  checkMtu(mtu);
  std::lock_guard lock(mutex_);
  deviceOrThrow(id).maximumMtu = mtu;
}

int AirCore::negotiatedMtu(DeviceId central, DeviceId peripheral) const {
  if (auto mtu = pairOrDefault(central, peripheral).mtu) return *mtu;
  auto* c = device(central);
  auto* p = device(peripheral);
  return std::min(c ? c->maximumMtu : options_.mtu, p ? p->maximumMtu : options_.mtu);
}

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
    std::size_t limit = transfer == Air::Transfer::notifications ? static_cast<std::size_t>(mtu - 3)
                                                                  : kMaximumAttributeValueLength;
    if (size > limit)
      throw std::invalid_argument("a value of " + std::to_string(size) + " bytes exceeds the " + std::to_string(limit) +
                                  " bytes one transfer can carry");
    if (transfer == Air::Transfer::writes) events += AttCost::write(size, mtu);
    if (transfer == Air::Transfer::reads) events += AttCost::read(size, mtu);
  }
  if (transfer == Air::Transfer::notifications) {
    std::size_t budget = std::max<std::size_t>(options_.packetsPerEvent, 1);
    events = (sizes.size() + budget - 1) / budget;
  }
  return interval * static_cast<std::int64_t>(events);
}

std::optional<int> AirCore::connectionMtu(DeviceId central, DeviceId peripheral) const {
  std::lock_guard lock(mutex_);
  auto* l = connectedLink(central, peripheral);
  return l ? std::optional<int>(l->bearer->mtu()) : std::nullopt;
}

std::optional<std::uint64_t> AirCore::connectionExchanges(DeviceId central, DeviceId peripheral) const {
  std::lock_guard lock(mutex_);
  auto* l = connectedLink(central, peripheral);
  return l ? std::optional<std::uint64_t>(l->bearer->exchanges()) : std::nullopt;
}

void AirCore::failNextAdvertisingStart(DeviceId id, BluetoothError error) {
  std::lock_guard lock(mutex_);
  deviceOrThrow(id).failNextAdvertising = std::move(error);
}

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

void AirCore::setMtu(DeviceId a, DeviceId b, int mtu) {
  checkMtu(mtu);
  std::lock_guard lock(mutex_);
  deviceOrThrow(a);
  deviceOrThrow(b);
  pair(a, b).mtu = mtu;  // a live connection keeps the MTU it agreed on
}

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
    l->timingFixed = true;
    if (l->bearer) l->bearer->setTiming(timing, now);
  }
}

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

// ---------------------------------------------------------------------------
// State and topology

template <class Record>
void AirCore::updateReported(Delivery& d, Record& record, ManagerState state) {
  if (record.reported == state) return;
  record.reported = state;
  callManager(d, record, &Record::didUpdateState);
}

template <class Record>
void AirCore::reportState(DeviceRecord& d, Records<Record>& records, ManagerId manager, ManagerState state) {
  postToDevice(d, Duration::zero(), [this, &records, manager, state](Delivery& delivery) {
    if (auto* record = findValue(records, manager)) updateReported(delivery, *record, state);
  });
}

void AirCore::stateChanged(DeviceRecord& d, bool wasUsable) {
  if (wasUsable && !usable(d)) goDark(d);
  ManagerState state = visibleState(d);
  for (ManagerId id : d.centralManagers) reportState(d, centrals_, id, state);
  for (ManagerId id : d.peripheralManagers) reportState(d, peripheralManagers_, id, state);
}

void AirCore::goDark(DeviceRecord& d) {
  // The connections this device made end silently on its side; the state
  // report says it all. Their peripherals hear of it after the supervision time-out.
  for (ManagerId id : d.centralManagers) {
    auto* c = centralRecord(id);
    if (!c) continue;
    c->scanning = false;
    c->discoveryQueued.clear();
    for (const auto& [target, lid] : std::map<DeviceId, LinkId>(c->links)) {
      auto* l = link(lid);
      EndOfLink how;
      how.notifyCentral = false;
      how.notifyPeripheral = l && l->phase == Phase::connected;
      how.delay = options_.supervisionTimeout;
      endLink(lid, how);
    }
  }
  // The connections made to this device: their centrals time out.
  for (LinkId lid : std::vector<LinkId>(d.links)) {
    auto* l = link(lid);
    if (!l || l->peripheral != d.id || l->phase != Phase::connected) continue;
    EndOfLink how;
    how.notifyPeripheral = false;
    how.error = BluetoothError::make(ErrorCode::connectionTimeout);
    how.delay = options_.supervisionTimeout;
    endLink(lid, how);
  }
  for (ManagerId id : d.peripheralManagers) {
    auto* p = peripheralRecord(id);
    if (!p) continue;
    p->advertising = false;
    p->advertisingPending = false;
    ++p->advertisingRun;
    p->queued = 0;
    p->owesReady = false;
    p->requests.clear();
  }
  // The GATT database is cleared: services must be added again.
  for (auto& service : d.services)
    for (auto& characteristic : service.characteristics) {
      std::lock_guard lock(characteristic.object->mutex_);
      characteristic.object->subscribedCentrals_.clear();
    }
  d.services.clear();
}

void AirCore::topologyChanged(DeviceRecord& d) {
  noteDepartures(d);
  for (LinkId lid : std::vector<LinkId>(d.links)) {
    auto* l = link(lid);
    if (!l || l->phase != Phase::connected) continue;
    auto* other = device(l->central == d.id ? l->peripheral : l->central);
    if (other && twoWay(d, *other)) continue;
    EndOfLink how;
    how.error = BluetoothError::make(ErrorCode::connectionTimeout);
    how.delay = options_.supervisionTimeout;
    endLink(lid, how);
  }
  const AdvertisementData* own = advertisementOf(d);
  forEachNeighbour(d, [&](DeviceRecord& n) {
    if (!usable(d) || !usable(n)) return;
    if (const AdvertisementData* theirs = advertisementOf(n); theirs && hears(d, n)) {
      for (ManagerId id : d.centralManagers) {
        auto* c = centralRecord(id);
        if (c && c->scanning && matches(c->filter, *theirs)) scheduleDiscovery(*c, d, n.id);
      }
    }
    if (own && hears(n, d)) {
      for (ManagerId id : n.centralManagers) {
        auto* c = centralRecord(id);
        if (c && c->scanning && matches(c->filter, *own)) scheduleDiscovery(*c, n, d.id);
      }
    }
  });
  for (LinkId lid : std::vector<LinkId>(d.links))
    if (auto* l = link(lid); l && l->phase == Phase::waiting) tryConnect(*l);
}

void AirCore::advertisingStarted(DeviceRecord& d) {
  const AdvertisementData* own = advertisementOf(d);
  if (!own) return;
  forEachNeighbour(d, [&](DeviceRecord& n) {
    if (!usable(n) || !hears(n, d)) return;
    for (ManagerId id : n.centralManagers) {
      auto* c = centralRecord(id);
      if (c && c->scanning && matches(c->filter, *own)) scheduleDiscovery(*c, n, d.id);
    }
  });
  for (LinkId lid : std::vector<LinkId>(d.links))
    if (auto* l = link(lid); l && l->peripheral == d.id && l->phase == Phase::waiting) tryConnect(*l);
}

// Records when the devices that `d`'s scanners reported, and the scanners
// that reported `d`, stopped hearing each other.
void AirCore::noteDepartures(DeviceRecord& d) {
  Duration now = d.clock->uptime();
  for (ManagerId id : d.centralManagers) {
    auto* c = centralRecord(id);
    if (!c) continue;
    for (auto& [target, left] : c->seen) {
      auto* t = device(target);
      if (!left && (!t || !hears(d, *t))) left = now;
    }
  }
  for (auto it = d.seenBy.begin(); it != d.seenBy.end();) {
    auto* c = centralRecord(*it);
    auto entry = c ? c->seen.find(d.id) : decltype(c->seen.end()){};
    if (!c || entry == c->seen.end()) {
      it = d.seenBy.erase(it);
      continue;
    }
    auto* scanner = device(c->device);
    if (!entry->second && (!scanner || !hears(*scanner, d))) entry->second = now;
    ++it;
  }
}

void AirCore::scheduleDiscovery(CentralRecord& scanner, DeviceRecord& scannerDevice, DeviceId target) {
  if (auto seen = scanner.seen.find(target); seen != scanner.seen.end()) {
    if (!seen->second) return;  // still in range since it was reported
    bool longGone = scannerDevice.clock->uptime() - *seen->second > options_.rediscoveryInterval;
    if (!longGone) {
      seen->second.reset();  // back soon enough: not reported again
      return;
    }
    scanner.seen.erase(seen);
  }
  if (!scanner.discoveryQueued.insert(target).second) return;
  auto interval = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(microseconds(options_.advertisingInterval), 1, 0x7FFFFFFF));
  Duration delay = std::chrono::microseconds(1 + draw(scannerDevice, interval));
  postToDevice(scannerDevice, delay, [this, id = scanner.id, run = scanner.scanRun, target](Delivery& d) {
    deliverDiscovery(id, run, target, d);
  });
}

void AirCore::deliverDiscovery(ManagerId scannerId, std::uint64_t run, DeviceId target, Delivery& d) {
  auto* c = centralRecord(scannerId);
  if (!c || !c->scanning || c->scanRun != run) return;
  c->discoveryQueued.erase(target);
  if (c->seen.count(target)) return;
  auto* scanner = device(c->device);
  auto* advertiser = device(target);
  if (!scanner || !advertiser || !usable(*scanner) || !usable(*advertiser) || !hears(*scanner, *advertiser)) return;
  const AdvertisementData* data = advertisementOf(*advertiser);
  if (!data || !matches(c->filter, *data)) return;
  c->seen[target] = std::nullopt;
  advertiser->seenBy.insert(c->id);
  scanner->known.insert(target);
  auto peripheral = peripheralFor(*c, target);
  int strength = rssi(*scanner, *advertiser);
  note(d, scanner, LogLevel::trace, "centralManagerDidDiscover",
       "Discovered " + advertiser->identifier.toString() + " at " + std::to_string(strength) + " dBm");
  callManager(d, *c, [peripheral, data = *data, strength](CentralManager& m, CentralManagerDelegate& del) {
    del.centralManagerDidDiscover(m, peripheral, data, strength);
  });
}

// ---------------------------------------------------------------------------
// Managers of either kind

AirCore::ManagerId AirCore::newManagerId() {
  std::lock_guard lock(mutex_);
  return nextManager_++;
}

template <class Record>
void AirCore::addManager(Records<Record>& records, ManagerId id, DeviceId deviceId,
                         std::weak_ptr<typename Record::Manager> handle, const ManagerOptions& options) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto& dev = deviceOrThrow(deviceId);
    // Making the first manager asks the user, who grants the request.
    if (dev.authorization == Authorization::notDetermined) dev.authorization = Authorization::allowedAlways;
    auto& record = records[id];
    record.id = id;
    record.device = deviceId;
    record.handle = std::move(handle);
    (dev.*Record::kOnDevice).push_back(id);
    if (options.showPowerAlert && visibleState(dev) == ManagerState::poweredOff)
      note(d, &dev, LogLevel::notice, Record::kName, "Bluetooth is off: turn it on to let this app use it");
    postToDevice(dev, Duration::zero(), [this, &records, id](Delivery& delivery) {
      auto* record = findValue(records, id);
      if (record) updateReported(delivery, *record, visibleState(*device(record->device)));
    });
  }
  d.flush();
}

// Under the lock, once the manager's own work is undone.
template <class Record>
void AirCore::forgetManager(Records<Record>& records, ManagerId id) {
  auto* record = findValue(records, id);
  if (!record) return;
  if (auto* dev = device(record->device)) eraseValue(dev->*Record::kOnDevice, id);
  records.erase(id);
}

// A field of a manager's record, read under the lock; `otherwise` once the manager is gone.
template <class Record, class Field, class Value>
Value AirCore::readManager(const Records<Record>& records, ManagerId id, Field field, Value otherwise) const {
  std::lock_guard lock(mutex_);
  auto* record = findValue(records, id);
  return record ? record->*field : otherwise;
}

// ---------------------------------------------------------------------------
// Central managers

void AirCore::addCentralManager(ManagerId id, DeviceId deviceId, std::weak_ptr<CentralManager> handle,
                                const ManagerOptions& options) {
  addManager(centrals_, id, deviceId, std::move(handle), options);
}

void AirCore::removeCentralManager(ManagerId id) {
  std::lock_guard lock(mutex_);
  auto* c = centralRecord(id);
  if (!c) return;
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

ManagerState AirCore::centralState(ManagerId id) const {
  return readManager(centrals_, id, &CentralRecord::reported, ManagerState::unknown);
}

bool AirCore::isScanning(ManagerId id) const { return readManager(centrals_, id, &CentralRecord::scanning, false); }

void AirCore::scan(ManagerId id, const std::vector<BluetoothUuid>& services) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* c = centralRecord(id);
    if (!c) return;
    auto* dev = device(c->device);
    if (!poweredOn(*c, *dev)) {
      note(d, dev, LogLevel::warning, "scanForPeripherals", "Scan ignored: the central manager is not powered on");
    } else {
      c->scanning = true;
      ++c->scanRun;
      c->filter = services;
      c->seen.clear();
      c->discoveryQueued.clear();
      forEachNeighbour(*dev, [&](DeviceRecord& n) {
        const AdvertisementData* data = advertisementOf(n);
        if (data && hears(*dev, n) && matches(c->filter, *data)) scheduleDiscovery(*c, *dev, n.id);
      });
    }
  }
  d.flush();
}

void AirCore::stopScan(ManagerId id) {
  std::lock_guard lock(mutex_);
  if (auto* c = centralRecord(id)) {
    c->scanning = false;
    c->discoveryQueued.clear();
  }
}

std::shared_ptr<Peripheral> AirCore::peripheralFor(CentralRecord& c, DeviceId target) {
  auto& slot = c.peripherals[target];
  if (!slot) {
    auto* t = device(target);
    slot = std::shared_ptr<Peripheral>(
        new Peripheral(weak_from_this(), t ? t->identifier : Uuid(), target, c.id, kMaximumAttributeValueLength));
  }
  return slot;
}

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

PeripheralState AirCore::stateOf(const Peripheral& p) {
  std::lock_guard lock(p.mutex_);
  return p.state_;
}

void AirCore::setStateOf(Peripheral& p, PeripheralState state) {
  std::lock_guard lock(p.mutex_);
  p.state_ = state;
}

void AirCore::connect(ManagerId id, const std::shared_ptr<Peripheral>& peripheral) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* c = centralRecord(id);
    if (!c || !peripheral) return;
    auto* dev = device(c->device);
    if (peripheral->manager_ != id) {
      note(d, dev, LogLevel::warning, "connect", "Connect ignored: the peripheral belongs to another central manager");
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
      l.seed = mix(dev->radioRandom ^ mix(l.peripheral) ^ mix(++dev->connectionsMade));
      l.timingFixed = settings.timing.has_value();
      l.peripheralObject = peripheral;
      c->links[l.peripheral] = lid;
      dev->links.push_back(lid);
      if (auto* target = device(l.peripheral)) target->links.push_back(lid);
      setStateOf(*peripheral, PeripheralState::connecting);
      tryConnect(l);
    }
  }
  d.flush();
}

void AirCore::tryConnect(LinkRecord& l) {
  if (l.phase != Phase::waiting) return;
  auto* central = device(l.central);
  auto* target = device(l.peripheral);
  if (!central || !target || !reachable(*central, *target) || !advertisementOf(*target)) return;
  l.phase = Phase::connecting;
  postToDevice(*central, latency(l.timing, *central), [this, id = l.id](Delivery& d) { completeConnect(id, d); });
}

void AirCore::completeConnect(LinkId id, Delivery& d) {
  auto* l = link(id);
  if (!l || l->phase != Phase::connecting) return;
  auto* central = device(l->central);
  auto* target = device(l->peripheral);
  auto* c = centralRecord(l->manager);
  auto linksOf = [this](const DeviceRecord& dev) {
    return static_cast<std::size_t>(std::count_if(dev.links.begin(), dev.links.end(), [&](LinkId lid) {
      auto* other = link(lid);
      return other && other->phase == Phase::connected;
    }));
  };
  std::optional<BluetoothError> failure;
  if (!central || !target || !c || !reachable(*central, *target)) {
    failure = BluetoothError::make(ErrorCode::connectionFailed);
  } else if ((central->connectionLimit && linksOf(*central) >= central->connectionLimit) ||
             (target->connectionLimit && linksOf(*target) >= target->connectionLimit)) {
    failure = BluetoothError::make(ErrorCode::connectionLimitReached);
  } else {
    failure = takeFault(*central, FaultKind::connect, target->id);
  }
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
  l->bearer.emplace(negotiatedMtu(central->id, target->id), l->timing, options_.packetsPerEvent, l->seed, now);
  l->bearer->sendRequest(now, 1);
  l->bearer->sendResponse(now, 0);
  central->known.insert(target->id);
  setStateOf(*l->peripheralObject, PeripheralState::connected);
  applyMtu(*l);
  note(d, central, LogLevel::trace, "centralManagerDidConnect", "Connected to " + target->identifier.toString());
  callManager(d, *c, [p = l->peripheralObject](CentralManager& m, CentralManagerDelegate& del) {
    del.centralManagerDidConnect(m, p);
  });
}

void AirCore::applyMtu(LinkRecord& l) {
  auto length = static_cast<std::size_t>(l.bearer->mtu() - 3);
  if (auto* target = device(l.peripheral))
    for (ManagerId pid : target->peripheralManagers)
      if (auto* p = peripheralRecord(pid)) {
        auto it = p->centrals.find(l.central);
        if (it != p->centrals.end()) it->second->maximumUpdateValueLength_.store(length);
      }
}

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

void AirCore::endLink(LinkId id, EndOfLink how) {
  auto it = links_.find(id);
  if (it == links_.end()) return;
  LinkRecord l = std::move(it->second);
  links_.erase(it);
  if (auto* c = device(l.central)) eraseValue(c->links, id);
  if (auto* p = device(l.peripheral)) eraseValue(p->links, id);
  if (auto* c = centralRecord(l.manager)) {
    auto found = c->links.find(l.peripheral);
    if (found != c->links.end() && found->second == id) c->links.erase(found);
  }
  bool wasConnected = l.phase == Phase::connected;
  auto* centralDevice = device(l.central);
  if (how.notifyCentral && centralDevice) {
    postToDevice(*centralDevice, how.delay,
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
                             ch->isNotifying_ = false;
                           }
                   }
                   if (!c) return;
                   auto* dev = device(c->device);
                   note(d, dev, LogLevel::trace, "centralManagerDidDisconnectPeripheral",
                        "Connection to " + p->identifier().toString() + " ended" +
                            (how.error ? ": " + toString(*how.error) : ""));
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
    postToDevice(*peripheralDevice, how.delay, [this, centralId = l.central, peripheralId = l.peripheral](Delivery& d) {
      dropSubscriptions(peripheralId, centralId, d);
    });
  }
}

void AirCore::dropSubscriptions(DeviceId peripheralDevice, DeviceId centralDevice, Delivery& d) {
  auto* dev = device(peripheralDevice);
  if (!dev) return;
  // Another connection from the same central keeps its subscriptions.
  for (LinkId lid : dev->links)
    if (auto* l = link(lid); l && l->central == centralDevice && l->peripheral == peripheralDevice &&
                             l->phase == Phase::connected)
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
      callManager(d, *p, [central, ch = characteristic.object](PeripheralManager& m, PeripheralManagerDelegate& del) {
        del.peripheralManagerDidUnsubscribe(m, central, ch);
      });
    }
  }
}

std::vector<std::shared_ptr<Peripheral>> AirCore::retrievePeripherals(ManagerId id,
                                                                      const std::vector<Uuid>& identifiers) {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Peripheral>> found;
  auto* c = centralRecord(id);
  if (!c) return found;
  auto* dev = device(c->device);
  for (const auto& identifier : identifiers) {
    auto it = byIdentifier_.find(identifier);
    if (it != byIdentifier_.end() && dev->known.count(it->second)) found.push_back(peripheralFor(*c, it->second));
  }
  return found;
}

// ---------------------------------------------------------------------------
// The ATT bearer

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
  std::uint64_t exchange = l.nextRequest++;
  l.outstanding = exchange;
  Duration arrives = l.bearer->sendRequest(central->clock->uptime(), request.exchanges);
  l.deadline = arrives + options_.transactionTimeout;
  armTransactionTimer(l);
  postOnLink(l, kToPeripheral, arrives, [this, id = l.id, exchange, serve = std::move(request.serve)](Delivery& d) {
    auto* l = link(id);
    if (!l || serverStalled(*l)) return;  // a stalled server never answers
    serve(d, exchange);
  });
}

bool AirCore::serverStalled(const LinkRecord& l) {
  auto* server = device(l.peripheral);
  return server && (server->serverStalled || server->serverStalledFor.count(l.central));
}

void AirCore::answerRequest(LinkRecord& l, std::uint64_t exchange, std::size_t blobs, Event atCentral) {
  if (l.outstanding != exchange || l.lostAnswer == exchange) return;
  auto* server = device(l.peripheral);
  if (!server) return;
  Duration arrives = l.bearer->sendResponse(server->clock->uptime(), blobs);
  postOnLink(l, kToCentral, arrives, [this, id = l.id, exchange, atCentral = std::move(atCentral)](Delivery& d) {
    auto* l = link(id);
    if (!l || l->outstanding != exchange) return;
    l->outstanding = 0;
    atCentral(d);
    sendNextRequest(*l);
  });
}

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
  l->timerArmed = false;
  auto* central = device(l->central);
  if (!l->outstanding || !central) return;
  if (central->clock->uptime() < l->deadline) return armTransactionTimer(*l);
  note(d, central, LogLevel::warning, "attTransactionTimeout",
       "ATT request to " + (device(l->peripheral) ? device(l->peripheral)->identifier.toString() : std::string("?")) +
           " unanswered: the connection ends");
  EndOfLink how;
  how.error = transactionTimedOut();
  endLink(id, how);
}

// ---------------------------------------------------------------------------
// Remote peripherals

AirCore::LinkRecord* AirCore::liveLink(const Peripheral& p) {
  auto* c = centralRecord(p.manager_);
  if (!c) return nullptr;
  auto it = c->links.find(p.device_);
  if (it == c->links.end()) return nullptr;
  auto* l = link(it->second);
  return l && l->phase == Phase::connected ? l : nullptr;
}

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
  postToDevice(*dev, Duration::zero(), [this, peripheral, error = *error, answer = std::move(answer)](Delivery& d) {
    callPeripheral(d, peripheral, [error, answer](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
      answer(del, p, error);
    });
  });
}

void AirCore::discoverServices(const std::shared_ptr<Peripheral>& peripheral, const std::vector<BluetoothUuid>& uuids) {
  std::lock_guard lock(mutex_);
  auto answer = [](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p, const BluetoothError& e) {
    del.peripheralDidDiscoverServices(p, e);
  };
  auto* l = liveLink(*peripheral);
  if (!l) {
    refuse(peripheral, std::nullopt, answer);
    return;
  }
  auto fault = takeFault(*device(l->central), FaultKind::serviceDiscovery, l->peripheral);
  issueRequest(*l, {1, [this, id = l->id, uuids, fault](Delivery&, std::uint64_t exchange) {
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
    struct Found {
      Handle handle;
      BluetoothUuid uuid;
      bool primary;
      bool asked;
    };
    std::vector<Found> found;
    for (const auto& service : dev->services)
      if (service.object->isPrimary())
        found.push_back({service.handle, service.object->uuid(), true,
                         uuids.empty() || containsId(uuids, service.object->uuid())});
    answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, found](Delivery& d) {
      {
        std::lock_guard lock(p->mutex_);
        std::vector<std::shared_ptr<Service>> before = p->services_.value_or(std::vector<std::shared_ptr<Service>>{});
        std::vector<std::shared_ptr<Service>> after;
        for (const auto& f : found) {
          auto old = std::find_if(before.begin(), before.end(), [&](const auto& s) { return s->handle_ == f.handle; });
          if (old != before.end()) {
            after.push_back(*old);
          } else if (f.asked) {
            std::shared_ptr<Service> service(new Service(f.uuid, f.primary));
            service->peripheral_ = p;
            service->device_ = p->device_;
            service->manager_ = p->manager_;
            service->handle_ = f.handle;
            after.push_back(std::move(service));
          }
        }
        p->services_ = std::move(after);
      }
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
  auto answer = [service](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p, const BluetoothError& e) {
    del.peripheralDidDiscoverCharacteristics(p, service, e);
  };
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
  issueRequest(*l, {1, [this, id = l->id, uuids, service, fault](Delivery&, std::uint64_t exchange) {
    auto* l = link(id);
    auto* dev = device(l->peripheral);
    auto* published = publishedService(*dev, service->handle_);
    if (!published || fault) {
      auto error = fault.value_or(BluetoothError::att(AttError::attributeNotFound));
      answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, service, error](Delivery& d) {
        callPeripheral(d, p, [service, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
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
    for (const auto& ch : published->characteristics)
      found.push_back({ch.handle, ch.object->uuid(), ch.object->properties(),
                       uuids.empty() || containsId(uuids, ch.object->uuid())});
    answerRequest(*l, exchange, 0, [this, p = l->peripheralObject, service, found](Delivery& d) {
      {
        std::lock_guard lock(service->mutex_);
        auto before = service->characteristics_.value_or(std::vector<std::shared_ptr<Characteristic>>{});
        std::vector<std::shared_ptr<Characteristic>> after;
        for (const auto& f : found) {
          auto old = std::find_if(before.begin(), before.end(), [&](const auto& c) { return c->handle_ == f.handle; });
          if (old != before.end()) {
            after.push_back(*old);
          } else if (f.asked) {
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
                                 const BluetoothError& e) { del.peripheralDidUpdateNotificationState(p, characteristic, e); };
  auto* l = linkFor(peripheral, characteristic, answer);
  if (!l) return;
  if (!contains(characteristic->properties(), CharacteristicProperties::notify) &&
      !contains(characteristic->properties(), CharacteristicProperties::indicate)) {
    refuse(peripheral, BluetoothError::att(AttError::requestNotSupported), answer);
  } else {
    auto fault = takeFault(*device(l->central), FaultKind::subscribe, l->peripheral);
    issueRequest(*l, {1, [this, id = l->id, characteristic, enabled, fault](Delivery& d, std::uint64_t exchange) {
      receiveSubscription(id, exchange, characteristic, enabled, fault, d);
    }});
  }
}

void AirCore::writeValue(const std::shared_ptr<Peripheral>& peripheral, const Bytes& value,
                         const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(mutex_);
  auto answer = [characteristic](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p,
                                 const BluetoothError& e) { del.peripheralDidWriteValue(p, characteristic, e); };
  auto* l = linkFor(peripheral, characteristic, answer);
  if (!l) return;
  auto* writer = device(l->central);
  if (!contains(characteristic->properties(), CharacteristicProperties::write)) {
    refuse(peripheral, BluetoothError::att(AttError::writeNotPermitted), answer);
  } else if (value.size() > kMaximumAttributeValueLength) {
    refuse(peripheral, BluetoothError::att(AttError::invalidAttributeValueLength), answer);
  } else if (auto failure = takeFault(*writer, FaultKind::write, l->peripheral)) {
    BluetoothError error = *failure;
    postToDevice(*writer, latency(l->timing, *writer), [this, peripheral, characteristic, error](Delivery& d) {
      callPeripheral(d, peripheral, [characteristic, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
        del.peripheralDidWriteValue(p, characteristic, error);
      });
    });
  } else {
    // A long value travels as prepared writes and an execute; the server's
    // stack puts it together and hands it on as one write request.
    bool dropAnswer = takeFault(*writer, FaultKind::dropAcknowledgement, l->peripheral).has_value();
    issueRequest(*l, {AttCost::write(value.size(), l->bearer->mtu()),
                      [this, id = l->id, characteristic, value, dropAnswer](Delivery& d, std::uint64_t exchange) {
                        if (auto* l = link(id); l && dropAnswer) l->lostAnswer = exchange;
                        receiveWrite(id, exchange, characteristic, value, d);
                      }});
  }
}

void AirCore::readValue(const std::shared_ptr<Peripheral>& peripheral,
                        const std::shared_ptr<Characteristic>& characteristic) {
  std::lock_guard lock(mutex_);
  auto answer = [characteristic](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p,
                                 const BluetoothError& e) { del.peripheralDidUpdateValue(p, characteristic, e); };
  auto* l = linkFor(peripheral, characteristic, answer);
  if (!l) return;
  if (!contains(characteristic->properties(), CharacteristicProperties::read)) {
    refuse(peripheral, BluetoothError::att(AttError::readNotPermitted), answer);
  } else {
    auto fault = takeFault(*device(l->central), FaultKind::read, l->peripheral);
    issueRequest(*l, {1, [this, id = l->id, characteristic, fault](Delivery& d, std::uint64_t exchange) {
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
  answerRequest(l, exchange, 0, [this, p = l.peripheralObject, remote = std::move(remote), error](Delivery& d) {
    callPeripheral(d, p, [remote, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
      del.peripheralDidWriteValue(p, remote, error);
    });
  });
}

void AirCore::answerRead(LinkRecord& l, std::uint64_t exchange, std::shared_ptr<Characteristic> remote, Bytes value,
                         std::optional<BluetoothError> error) {
  if (!error && value.size() > kMaximumAttributeValueLength) {
    error = BluetoothError::att(AttError::invalidAttributeValueLength);
    value.clear();
  }
  // A value that fills the read response is fetched on with read blobs.
  std::size_t blobs = error ? 0 : AttCost::readBlobs(value.size(), l.bearer->mtu());
  answerRequest(l, exchange, blobs, [this, p = l.peripheralObject, remote = std::move(remote),
                                     value = std::move(value), error](Delivery& d) {
    if (!error) {
      std::lock_guard lock(remote->mutex_);
      remote->value_ = value;
    }
    callPeripheral(d, p, [remote, error](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
      del.peripheralDidUpdateValue(p, remote, error);
    });
  });
}

std::shared_ptr<Characteristic> AirCore::remoteCharacteristic(const Peripheral& p, Handle service, Handle handle) {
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

// ---------------------------------------------------------------------------
// The GATT server

AirCore::PublishedService* AirCore::publishedService(DeviceRecord& d, Handle handle) {
  for (auto& service : d.services)
    if (service.handle == handle) return &service;
  return nullptr;
}

AirCore::PublishedCharacteristic* AirCore::publishedCharacteristic(DeviceRecord& d, Handle service, Handle handle,
                                                                   PublishedService** owner) {
  auto* s = publishedService(d, service);
  if (!s) return nullptr;
  for (auto& ch : s->characteristics)
    if (ch.handle == handle) {
      if (owner) *owner = s;
      return &ch;
    }
  return nullptr;
}

void AirCore::receiveWrite(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                           const Bytes& value, Delivery& d) {
  auto* l = link(id);
  auto* dev = device(l->peripheral);
  PublishedService* service = nullptr;
  auto* ch = publishedCharacteristic(*dev, remote->serviceHandle_, remote->handle_, &service);
  if (!ch) return answerWrite(*l, exchange, remote, BluetoothError::att(AttError::attributeNotFound));
  if (!contains(ch->object->permissions(), AttributePermissions::writeable) || ch->object->value())
    return answerWrite(*l, exchange, remote, BluetoothError::att(AttError::writeNotPermitted));
  auto* p = peripheralRecord(service->owner);
  auto request = std::make_shared<AttRequest>(centralFor(*p, l->central), ch->object, 0, value);
  request->manager_ = p->id;
  request->id_ = nextRequest_++;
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

void AirCore::receiveSubscription(LinkId id, std::uint64_t exchange, const std::shared_ptr<Characteristic>& remote,
                                  bool enabled, std::optional<BluetoothError> fault, Delivery& d) {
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
    bool subscribed = containsId(ch->subscribers, l->central);
    if (enabled && !subscribed) {
      ch->subscribers.push_back(l->central);
      {
        std::lock_guard lock(ch->object->mutex_);
        ch->object->subscribedCentrals_.push_back(central);
      }
      callManager(d, *p, [central, object = ch->object](PeripheralManager& m, PeripheralManagerDelegate& del) {
        del.peripheralManagerDidSubscribe(m, central, object);
      });
    } else if (!enabled && subscribed) {
      eraseValue(ch->subscribers, l->central);
      {
        std::lock_guard lock(ch->object->mutex_);
        eraseValue(ch->object->subscribedCentrals_, central);
      }
      callManager(d, *p, [central, object = ch->object](PeripheralManager& m, PeripheralManagerDelegate& del) {
        del.peripheralManagerDidUnsubscribe(m, central, object);
      });
    }
  }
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

void AirCore::unpublish(DeviceRecord& d, const std::vector<Handle>& handles) {
  if (handles.empty()) return;
  for (Handle handle : handles) {
    auto it = std::find_if(d.services.begin(), d.services.end(), [&](const auto& s) { return s.handle == handle; });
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
      for (const auto& service : invalidated)
        if (auto characteristics = service->characteristics())
          for (const auto& ch : *characteristics) {
            std::lock_guard lock(ch->mutex_);
            ch->isNotifying_ = false;
          }
      callPeripheral(delivery, p, [invalidated](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
        del.peripheralDidModifyServices(p, invalidated);
      });
    });
  }
}

// ---------------------------------------------------------------------------
// Peripheral managers

void AirCore::addPeripheralManager(ManagerId id, DeviceId deviceId, std::weak_ptr<PeripheralManager> handle,
                                   const ManagerOptions& options) {
  addManager(peripheralManagers_, id, deviceId, std::move(handle), options);
}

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
      note(d, dev, LogLevel::warning, "add", "Service " + service->uuid().toString() + " is already published");
    } else {
      PublishedService published;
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

void AirCore::startAdvertising(ManagerId id, const AdvertisementData& data) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p) return;
  auto* dev = device(p->device);
  auto answer = [&](BluetoothError error) {
    postToDevice(*dev, Duration::zero(), [this, id, error](Delivery& d) {
      if (auto* p = peripheralRecord(id))
        callManager(d, *p, [error](PeripheralManager& m, PeripheralManagerDelegate& del) {
          del.peripheralManagerDidStartAdvertising(m, error);
        });
    });
  };
  if (!poweredOn(*p, *dev)) return answer(notPoweredOn());
  if (p->advertising || p->advertisingPending) return answer(BluetoothError::make(ErrorCode::alreadyAdvertising));
  if (dev->failNextAdvertising) {
    BluetoothError error = *dev->failNextAdvertising;
    dev->failNextAdvertising.reset();
    return answer(error);
  }
  p->advertisingPending = true;
  p->advertisement = fitToLegacyAdvertising(data);
  postToDevice(*dev, Duration::zero(), [this, id, run = ++p->advertisingRun](Delivery& d) {
    auto* p = peripheralRecord(id);
    if (!p || !p->advertisingPending || p->advertisingRun != run) return;
    p->advertisingPending = false;
    p->advertising = true;
    callManager(d, *p, [](PeripheralManager& m, PeripheralManagerDelegate& del) {
      del.peripheralManagerDidStartAdvertising(m, std::nullopt);
    });
    advertisingStarted(*device(p->device));
  });
}

void AirCore::stopAdvertising(ManagerId id) {
  std::lock_guard lock(mutex_);
  if (auto* p = peripheralRecord(id)) {
    p->advertising = false;
    p->advertisingPending = false;
    ++p->advertisingRun;
  }
}

bool AirCore::updateValue(ManagerId id, const Bytes& value, const std::shared_ptr<MutableCharacteristic>& characteristic,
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
    for (auto& s : dev->services)
      for (auto& c : s.characteristics)
        if (s.owner == id && characteristic && c.object == characteristic) {
          service = &s;
          ch = &c;
        }
    if (!poweredOn(*p, *dev)) {
      note(d, dev, LogLevel::error, "updateValue", "Update refused: the peripheral manager is not powered on");
    } else if (!ch) {
      note(d, dev, LogLevel::error, "updateValue", "Update refused: the characteristic is not published by this manager");
    } else {
      std::vector<LinkRecord*> targets;
      for (DeviceId subscriber : ch->subscribers) {
        if (!centrals.empty() && std::none_of(centrals.begin(), centrals.end(), [&](const auto& c) {
              return c && c->device_ == subscriber && c->manager_ == id;
            }))
          continue;
        for (LinkId lid : dev->links)
          if (auto* l = link(lid); l && l->central == subscriber && l->peripheral == dev->id &&
                                   l->phase == Phase::connected)
            targets.push_back(l);
      }
      auto tooLong = std::find_if(targets.begin(), targets.end(), [&](const LinkRecord* l) {
        return value.size() > static_cast<std::size_t>(l->bearer->mtu() - 3);
      });
      if (targets.empty()) {
        sent = true;  // nobody to notify
      } else if (tooLong != targets.end()) {
        note(d, dev, LogLevel::error, "updateValue",
             "Update refused: " + std::to_string(value.size()) + " bytes exceed the " +
                 std::to_string((*tooLong)->bearer->mtu() - 3) + " bytes a subscribed central can receive");
      } else if (p->queued >= options_.transmitQueueCapacity) {
        p->owesReady = true;
      } else {
        ++p->queued;
        Duration now = dev->clock->uptime();
        Duration carried = now;  // when the last connection event has carried the notification
        for (LinkRecord* l : targets) {
          Duration due = l->bearer->sendNotification(now);
          carried = std::max(carried, due);
          postOnLink(*l, kToCentral, due,
                     [this, peripheral = l->peripheralObject, serviceHandle = service->handle, handle = ch->handle,
                      value](Delivery& delivery) {
                       auto remote = remoteCharacteristic(*peripheral, serviceHandle, handle);
                       if (!remote) return;  // never discovered by this central
                       {
                         std::lock_guard lock(remote->mutex_);
                         remote->value_ = value;
                       }
                       callPeripheral(delivery, peripheral,
                                      [remote](PeripheralDelegate& del, const std::shared_ptr<Peripheral>& p) {
                                        del.peripheralDidUpdateValue(p, remote, std::nullopt);
                                      });
                     });
        }
        postToDevice(*dev, carried - now, [this, id](Delivery& delivery) { drainTransmitQueue(id, delivery); });
        sent = true;
      }
    }
  }
  d.flush();
  return sent;
}

void AirCore::drainTransmitQueue(ManagerId id, Delivery& d) {
  auto* p = peripheralRecord(id);
  if (!p) return;
  if (p->queued > 0) --p->queued;
  if (p->owesReady && p->queued < options_.transmitQueueCapacity) {
    p->owesReady = false;
    callManager(d, *p, [](PeripheralManager& m, PeripheralManagerDelegate& del) {
      del.peripheralManagerIsReady(m);
    });
  }
}

void AirCore::respond(ManagerId id, const std::shared_ptr<AttRequest>& request, AttError result) {
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* p = peripheralRecord(id);
    if (!p || !request) return;
    auto* dev = device(p->device);
    auto pending = p->requests.find(request->id_);
    if (request->manager_ != id || request->id_ == 0) {
      note(d, dev, LogLevel::warning, "respond", "Answer ignored: the request was not made to this manager");
    } else if (pending == p->requests.end()) {
      note(d, dev, LogLevel::warning, "respond", "Answer ignored: the request was already answered, or its connection is gone");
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
          answerRead(*l, answer.exchange, answer.remote, error ? Bytes{} : request->value().value_or(Bytes{}), error);
      }
    }
  }
  d.flush();
}

void AirCore::setDesiredConnectionLatency(ManagerId id, ConnectionLatency latency,
                                          const std::shared_ptr<Central>& central) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p || !central) return;
  auto* dev = device(p->device);
  Duration interval = options_.timing.connectionInterval;
  if (latency == ConnectionLatency::low) interval = options_.lowLatencyInterval;
  if (latency == ConnectionLatency::high) interval = options_.highLatencyInterval;
  for (LinkId lid : dev->links)
    if (auto* l = link(lid); l && l->peripheral == dev->id && l->central == central->device_ && !l->timingFixed) {
      l->timing.connectionInterval = interval;
      if (l->bearer) l->bearer->setTiming(l->timing, dev->clock->uptime());
    }
}

}  // namespace veltrana::platform::bluetooth
