// The radio: who hears whom, the state of each device's radio, discovery and
// advertising.

#include "platform/bluetooth/AirCore.h"
#include "platform/bluetooth/AirCoreInternal.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "veltrana/platform/Environment.h"

namespace veltrana::platform::bluetooth {

using air_internal::containsId;
using air_internal::eraseValue;
using air_internal::microseconds;

namespace {

// Packs the low 32 bits of x into the high half and the low 32 bits of y into the low half, so
// nearby negative and positive cells stay distinct; for example, x = 1 and y = -1 give
// 0x00000001FFFFFFFF.
std::uint64_t cellKey(std::int64_t x, std::int64_t y) {
  return (static_cast<std::uint64_t>(x) << 32) ^ (static_cast<std::uint64_t>(y) & 0xFFFFFFFFull);
}

// What reaches a scanner of an advertisement: a legacy advertising packet
// (31 bytes, 3 of them the flags) and a scan response (31 bytes), each field
// with a 2-byte header. Service identifiers and service data go first, into
// the packet then the response; what fits in neither is left out. The local
// name takes the room left (in the response, else the packet), shortened at a
// character boundary when it does not fit whole.
AdvertisementData fitToLegacyAdvertising(const AdvertisementData& data) {
  constexpr std::size_t kHeader = 2;
  // The packet starts with 28 bytes free, because the flags take 3 of its 31.
  std::size_t room[2] = {31 - 3, 31};  // the packet, the scan response
  bool listed[2][3] = {};              // whether a room has a list of 2-, 4- or 16-byte identifiers yet
  // Tries the packet first, then the scan response. A field in a UUID list (list 0, 1 or 2) pays
  // the 2-byte header only for the first identifier of that size in a room; list -1 (service data)
  // always pays it. For example, a first 16-byte UUID costs 18 of the packet's 28, leaving 10, so
  // a second one (16 bytes) goes to the response and costs 18 there.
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
    // 2-byte identifiers go to list 0, 4-byte ones to list 1, and any other size to list 2.
    if (place(size, size == 2 ? 0 : size == 4 ? 1 : 2)) fitted.serviceUuids.push_back(uuid);
  }
  for (const auto& [uuid, bytes] : data.serviceData)
    if (place(uuid.data().size() + bytes.size(), -1)) fitted.serviceData[uuid] = bytes;
  if (data.localName) {
    const std::string& name = *data.localName;
    // Space for a shortened name is the larger of the two rooms, so a cut name lands wherever most
    // is left.
    std::size_t space = std::max(room[0], room[1]);
    // The whole name is kept when it plus its header fits in either room.
    if (room[1] >= name.size() + kHeader || room[0] >= name.size() + kHeader) {
      fitted.localName = name;
    } else if (space > kHeader) {
      // Here the name is longer than space - 2, so name[length] is within the string. Stepping
      // back over UTF-8 continuation bytes (10xxxxxx) makes the cut fall just before a character's
      // first byte. For example, space 10 and a 13-byte ASCII name keep the first 8 bytes; if the
      // walk reaches 0, no name is sent.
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

// Denied or restricted authorization hides the radio's real state; otherwise the radio state is
// reported as it is.
ManagerState AirCore::visibleState(const DeviceRecord& d) {
  if (d.authorization == Authorization::denied || d.authorization == Authorization::restricted)
    return ManagerState::unauthorized;
  return d.radio;
}

// An explicit reachability entry overrides distance either way. Without one, both devices need a
// position, and the boundary counts as in range: with range 10, dx 6 and dy 8 give 100 <= 100.
bool AirCore::inRange(const DeviceRecord& a, const DeviceRecord& b) const {
  auto it = a.reachability.find(b.id);
  if (it != a.reachability.end()) return it->second;
  if (!a.position || !b.position) return false;
  double dx = a.position->x - b.position->x, dy = a.position->y - b.position->y;
  return dx * dx + dy * dy <= options_.range * options_.range;
}

// Hearing is directional: a listener may be deaf to one speaker while that speaker still hears it.
bool AirCore::hears(const DeviceRecord& listener, const DeviceRecord& speaker) const {
  return inRange(listener, speaker) && !listener.deafTo.count(speaker.id);
}

// Requires both devices usable and the pair two-way, not merely one side hearing the other.
bool AirCore::reachable(const DeviceRecord& a, const DeviceRecord& b) const {
  return usable(a) && usable(b) && twoWay(a, b);
}

// Gathers devices in the 3×3 block of grid cells around d that are in range, then adds devices
// linked by an explicit reachability entry set to true that lie outside that block or have no
// position.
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
          // An id left in the grid may no longer resolve to a device, so a null result is skipped.
          auto* n = device(id);
          if (n && inRange(d, *n)) found.push_back(n);
        }
      }
  }
  for (const auto& [other, linked] : d.reachability) {
    if (!linked) continue;
    auto* n = device(other);
    if (!n) continue;
    // Uses the same 3×3 window as the grid loop, so a linked device inside it is not pushed a
    // second time; a true entry already made inRange accept it there.
    bool visitedByGrid =
        d.position && n->position && std::abs(n->cellX - d.cellX) <= 1 && std::abs(n->cellY - d.cellY) <= 1;
    if (!visitedByGrid) found.push_back(n);
  }
  // Visits happen only after collection, so a visitor cannot disturb the iteration over grid
  // cells.
  for (auto* n : found) visit(*n);
}

// floor keeps negative coordinates in the right cell: x = -0.5 with a cell size of 10 gives cell
// -1, not 0. Devices without a position stay out of the grid.
void AirCore::gridInsert(DeviceRecord& d) {
  if (!d.position) return;
  d.cellX = static_cast<std::int64_t>(std::floor(d.position->x / cellSize_));
  d.cellY = static_cast<std::int64_t>(std::floor(d.position->y / cellSize_));
  grid_[cellKey(d.cellX, d.cellY)].push_back(d.id);
}

// Looks up the cell from the cellX and cellY stored at insertion, so it must run before the
// position changes. A cell is dropped once it is empty.
void AirCore::gridRemove(DeviceRecord& d) {
  if (!d.position) return;
  auto cell = grid_.find(cellKey(d.cellX, d.cellY));
  if (cell == grid_.end()) return;
  eraseValue(cell->second, d.id);
  if (cell->second.empty()) grid_.erase(cell);
}

// The first peripheral manager in the list that is actually advertising supplies the data; a
// pending start does not count.
const AdvertisementData* AirCore::advertisementOf(const DeviceRecord& d) {
  if (!usable(d)) return nullptr;
  for (ManagerId id : d.peripheralManagers) {
    auto* p = peripheralRecord(id);
    if (p && p->advertising) return &p->advertisement;
  }
  return nullptr;
}

// An empty filter accepts every advertisement; otherwise one filtered UUID found among the listed
// services or as a service-data key is enough.
bool AirCore::matches(const std::vector<BluetoothUuid>& filter, const AdvertisementData& data) {
  if (filter.empty()) return true;
  for (const auto& uuid : filter) {
    if (containsId(data.serviceUuids, uuid)) return true;
    if (data.serviceData.count(uuid)) return true;
  }
  return false;
}

int AirCore::rssi(const DeviceRecord& a, const DeviceRecord& b) const {
  // Without positions the strength is a fixed -60.
  if (!a.position || !b.position) return -60;
  double dx = a.position->x - b.position->x, dy = a.position->y - b.position->y;
  // Distance is floored at 0.5 m, so coincident devices get a finite value: 0.5 m gives about -53,
  // 10 m gives -79, and 1000 m gives -119, which is clamped to -100.
  double distance = std::max(std::sqrt(dx * dx + dy * dy), 0.5);
  // Log-distance path loss: -59 dBm at one metre, exponent 2.
  double value = -59.0 - 20.0 * std::log10(distance);
  return static_cast<int>(std::lround(std::clamp(value, -100.0, -20.0)));
}

void AirCore::place(DeviceId id, std::optional<Position> position) {
  std::lock_guard lock(mutex_);
  auto& d = deviceOrThrow(id);
  // Removal must come before the position changes, because gridRemove finds the cell from the old
  // coordinates.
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
  // Both directions are set together, so the override stays symmetric.
  da.reachability[b] = isReachable;
  db.reachability[a] = isReachable;
  topologyChanged(da);
}

void AirCore::setHearing(DeviceId listener, DeviceId speaker, bool hearsSpeaker) {
  if (listener == speaker) throw std::invalid_argument("a device always hears itself");
  std::lock_guard lock(mutex_);
  auto& l = deviceOrThrow(listener);
  // Only checks that the speaker exists.
  deviceOrThrow(speaker);
  if (hearsSpeaker)
    l.deafTo.erase(speaker);
  else
    l.deafTo.insert(speaker);
  topologyChanged(l);
}

void AirCore::stateChanged(DeviceRecord& d, bool wasUsable) {
  // Goes dark only on a transition from usable to unusable; a device that was already unusable is
  // not torn down again.
  if (wasUsable && !usable(d)) goDark(d);
  ManagerState state = visibleState(d);
  // Every central and peripheral manager of the device gets the visible state, which is
  // unauthorized when authorization forbids it.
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
    // Iterates over a copy of the links map, since ending a link may change the central's map.
    for (const auto& [target, lid] : std::map<DeviceId, LinkId>(c->links)) {
      auto* l = link(lid);
      EndOfLink how;
      how.notifyCentral = false;
      // The peripheral is told only about a link that had actually connected.
      how.notifyPeripheral = l && l->phase == Phase::connected;
      how.delay = options_.supervisionTimeout;
      endLink(lid, how);
    }
  }
  // The connections made to this device: their centrals time out.
  for (LinkId lid : std::vector<LinkId>(d.links)) {
    auto* l = link(lid);
    // Links where d is the central were already ended in the loop above; this loop handles only
    // connected links where d is the peripheral.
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
    // Bumping the run makes a start still posted by startAdvertising find a mismatched run and do
    // nothing.
    ++p->advertisingRun;
    p->queued = 0;
    p->owesReady = false;
    p->requests.clear();
  }
  // The GATT database is cleared: services must be added again.
  for (auto& service : d.services)
    for (auto& characteristic : service.characteristics) {
      // Takes the characteristic object's own lock, since its subscriber set is guarded by that
      // lock rather than only the air's.
      std::lock_guard lock(characteristic.object->mutex_);
      characteristic.object->subscribedCentrals_.clear();
    }
  d.services.clear();
}

void AirCore::topologyChanged(DeviceRecord& d) {
  // Departures are noted before anything else, so scanners record when a device stopped being
  // heard. After that, links that are no longer two-way are ended, new discoveries are scheduled,
  // and links still waiting are retried.
  noteDepartures(d);
  for (LinkId lid : std::vector<LinkId>(d.links)) {
    auto* l = link(lid);
    if (!l || l->phase != Phase::connected) continue;
    auto* other = device(l->central == d.id ? l->peripheral : l->central);
    // A connected link survives only while the pair is still two-way; otherwise both sides see a
    // supervision time-out.
    if (other && twoWay(d, *other)) continue;
    EndOfLink how;
    how.error = BluetoothError::make(ErrorCode::connectionTimeout);
    how.delay = options_.supervisionTimeout;
    endLink(lid, how);
  }
  const AdvertisementData* own = advertisementOf(d);
  forEachNeighbour(d, [&](DeviceRecord& n) {
    if (!usable(d) || !usable(n)) return;
    // d acting as scanner: its scanning central managers may discover n's advertisement.
    if (const AdvertisementData* theirs = advertisementOf(n); theirs && hears(d, n)) {
      for (ManagerId id : d.centralManagers) {
        auto* c = centralRecord(id);
        if (c && c->scanning && matches(c->filter, *theirs)) scheduleDiscovery(*c, d, n.id);
      }
    }
    // d acting as advertiser: n's scanning central managers may discover d.
    if (own && hears(n, d)) {
      for (ManagerId id : n.centralManagers) {
        auto* c = centralRecord(id);
        if (c && c->scanning && matches(c->filter, *own)) scheduleDiscovery(*c, n, d.id);
      }
    }
  });
  // Iterates over a copy, since tryConnect may change d's links.
  for (LinkId lid : std::vector<LinkId>(d.links))
    if (auto* l = link(lid); l && l->phase == Phase::waiting) tryConnect(*l);
}

void AirCore::advertisingStarted(DeviceRecord& d) {
  const AdvertisementData* own = advertisementOf(d);
  if (!own) return;
  // Only neighbours' scanners are informed, and only those that are usable and hear d.
  forEachNeighbour(d, [&](DeviceRecord& n) {
    if (!usable(n) || !hears(n, d)) return;
    for (ManagerId id : n.centralManagers) {
      auto* c = centralRecord(id);
      if (c && c->scanning && matches(c->filter, *own)) scheduleDiscovery(*c, n, d.id);
    }
  });
  // Waiting links where d is the peripheral may now connect, since d is advertising.
  for (LinkId lid : std::vector<LinkId>(d.links))
    if (auto* l = link(lid); l && l->peripheral == d.id && l->phase == Phase::waiting) tryConnect(*l);
}

// Records when the devices that `d`'s scanners reported, and the scanners
// that reported `d`, stopped hearing each other.
void AirCore::noteDepartures(DeviceRecord& d) {
  // A seen value of nullopt means the target has been heard continuously since it was reported. It
  // is set to now the first time hearing is lost and is not moved later.
  Duration now = d.clock->uptime();
  for (ManagerId id : d.centralManagers) {
    auto* c = centralRecord(id);
    if (!c) continue;
    for (auto& [target, left] : c->seen) {
      auto* t = device(target);
      if (!left && (!t || !hears(d, *t))) left = now;
    }
  }
  // Entries whose central or seen record has vanished are pruned here.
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
  // Example with a rediscovery interval of 10 s: a device lost at 100 s and heard again at 105 s
  // is quietly marked present; heard again at 115 s, it is erased and reported anew. Exactly 10 s
  // later counts as not long gone.
  if (auto seen = scanner.seen.find(target); seen != scanner.seen.end()) {
    if (!seen->second) return;  // still in range since it was reported
    bool longGone = scannerDevice.clock->uptime() - *seen->second > options_.rediscoveryInterval;
    if (!longGone) {
      seen->second.reset();  // back soon enough: not reported again
      return;
    }
    scanner.seen.erase(seen);
  }
  // discoveryQueued keeps one pending delivery per target.
  if (!scanner.discoveryQueued.insert(target).second) return;
  // The advertising interval in microseconds is clamped to [1, 0x7FFFFFFF] before it goes to draw,
  // and the delay is 1 µs plus that draw.
  auto interval = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(microseconds(options_.advertisingInterval), 1, 0x7FFFFFFF));
  Duration delay = std::chrono::microseconds(1 + draw(scannerDevice, interval));
  // The scan run is captured so that a delivery from an earlier scan is dropped.
  postToDevice(scannerDevice, delay, [this, id = scanner.id, run = scanner.scanRun, target](Delivery& d) {
    deliverDiscovery(id, run, target, d);
  });
}

void AirCore::deliverDiscovery(ManagerId scannerId, std::uint64_t run, DeviceId target, Delivery& d) {
  auto* c = centralRecord(scannerId);
  // Everything is checked again at delivery time, because scanning, range, power and advertisement
  // may all have changed since scheduling.
  if (!c || !c->scanning || c->scanRun != run) return;
  c->discoveryQueued.erase(target);
  if (c->seen.count(target)) return;
  auto* scanner = device(c->device);
  auto* advertiser = device(target);
  if (!scanner || !advertiser || !usable(*scanner) || !usable(*advertiser) || !hears(*scanner, *advertiser))
    return;
  const AdvertisementData* data = advertisementOf(*advertiser);
  if (!data || !matches(c->filter, *data)) return;
  // A seen value of nullopt marks the target as reported and still heard.
  c->seen[target] = std::nullopt;
  advertiser->seenBy.insert(c->id);
  scanner->known.insert(target);
  auto peripheral = peripheralFor(*c, target);
  int strength = rssi(*scanner, *advertiser);
  note(d, scanner, LogLevel::trace, "centralManagerDidDiscover",
       "Discovered " + advertiser->identifier.toString() + " at " + std::to_string(strength) + " dBm");
  // The advertisement is captured by value, so the callback does not depend on the record after
  // the lock is released.
  callManager(d, *c, [peripheral, data = *data, strength](CentralManager& m, CentralManagerDelegate& del) {
    del.centralManagerDidDiscover(m, peripheral, data, strength);
  });
}

void AirCore::scan(ManagerId id, const std::vector<BluetoothUuid>& services) {
  // Notes and callbacks gathered under the lock go into d and are flushed after the lock is
  // released.
  Delivery d;
  {
    std::lock_guard lock(mutex_);
    auto* c = centralRecord(id);
    if (!c) return;
    auto* dev = device(c->device);
    if (!poweredOn(*c, *dev)) {
      note(d, dev, LogLevel::warning, "scanForPeripherals",
           "Scan ignored: the central manager is not powered on");
    } else {
      c->scanning = true;
      // Restarting a scan bumps the run and clears seen, so pending deliveries are dropped and
      // every neighbour can be reported again.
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
    // scanRun is left alone; pending deliveries are still dropped because they check the scanning
    // flag.
    c->scanning = false;
    c->discoveryQueued.clear();
  }
}

void AirCore::startAdvertising(ManagerId id, const AdvertisementData& data) {
  std::lock_guard lock(mutex_);
  auto* p = peripheralRecord(id);
  if (!p) return;
  auto* dev = device(p->device);
  // Each outcome, failure included, reaches the delegate through a zero-delay post, never inside
  // this call.
  auto answer = [&](BluetoothError error) {
    postToDevice(*dev, Duration::zero(), [this, id, error](Delivery& d) {
      if (auto* p = peripheralRecord(id))
        callManager(d, *p, [error](PeripheralManager& m, PeripheralManagerDelegate& del) {
          del.peripheralManagerDidStartAdvertising(m, error);
        });
    });
  };
  if (!poweredOn(*p, *dev)) return answer(notPoweredOn());
  if (p->advertising || p->advertisingPending)
    return answer(BluetoothError::make(ErrorCode::alreadyAdvertising));
  // An injected failure is consumed: it fails only this one start.
  if (dev->failNextAdvertising) {
    BluetoothError error = *dev->failNextAdvertising;
    dev->failNextAdvertising.reset();
    return answer(error);
  }
  p->advertisingPending = true;
  // The stored advertisement is the one cut to what a legacy scanner would receive.
  p->advertisement = fitToLegacyAdvertising(data);
  // The run captured here is invalidated by stopAdvertising or goDark, both of which bump it and
  // clear the pending flag.
  postToDevice(*dev, Duration::zero(), [this, id, run = ++p->advertisingRun](Delivery& d) {
    auto* p = peripheralRecord(id);
    if (!p || !p->advertisingPending || p->advertisingRun != run) return;
    p->advertisingPending = false;
    p->advertising = true;
    callManager(d, *p, [](PeripheralManager& m, PeripheralManagerDelegate& del) {
      del.peripheralManagerDidStartAdvertising(m, std::nullopt);
    });
    // Neighbours' scanners are scheduled only once the start has been delivered.
    advertisingStarted(*device(p->device));
  });
}

void AirCore::stopAdvertising(ManagerId id) {
  std::lock_guard lock(mutex_);
  if (auto* p = peripheralRecord(id)) {
    // Stopping sends no delegate callback; bumping the run cancels a start that is still pending.
    p->advertising = false;
    p->advertisingPending = false;
    ++p->advertisingRun;
  }
}

}  // namespace veltrana::platform::bluetooth
