/*
 * Runs the Bluetooth link in both roles. As central it scans, connects to devices whose
 * advertising record passes the version, ordering and back-off checks, and finds the transfer
 * characteristic. As peripheral it advertises the advertising string and admits subscribing
 * centrals. Either way a BLEPeer joins connectedPeers_ and goes to the delegate, and data flows
 * through engine_, which answers through the Host methods. Shared state sits under mutex_;
 * delegate and platform calls run with it released. Each stop() bumps generation_, retiring
 * in-flight starts and rescan loops. Per-device back-offs with periodic rescans decide when a
 * failed device is tried again.
 */
#include "link/BLEManager.h"

#include <algorithm>
#include <utility>
#include "link/BLETransaction.h"

#include "platform/bluetooth/Air.h"
#include "platform/log/Log.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {

namespace bt = platform::bluetooth;
using Kind = VeltranaError::Kind;

// Trace-level log line tagged with the operation name, written to the environment's logger.
#define BLE_TRACE(operation) VL_LOG_FN(env_.logger(), trace, operation)

namespace {

// Renders a service for the trace log only: its UUID, whether it is primary, and its
// characteristic UUIDs in order.
std::string describe(const bt::MutableService& service) {
  std::string text = "<MutableService: UUID = " + service.uuid().toString() +
                     ", isPrimary = " + (service.isPrimary() ? "YES" : "NO") + ", characteristics = (";
  bool first = true;
  for (const auto& characteristic : service.mutableCharacteristics()) {
    if (!first) text += ", ";
    first = false;
    text += characteristic->uuid().toString();
  }
  return text + ")>";
}

// Renders advertisement data for the trace log; a missing local name prints as an empty string.
std::string describe(const bt::AdvertisementData& data) {
  std::string text = "{\n    kCBAdvDataServiceUUIDs = (";
  bool first = true;
  for (const auto& uuid : data.serviceUuids) {
    if (!first) text += ", ";
    first = false;
    text += uuid.toString();
  }
  text += ");\n    kCBAdvDataLocalName = \"";
  text += data.localName.value_or("");
  return text + "\";\n}";
}

// A scan reports the devices in range when it starts within this time; a
// device first reported later came into range (or began advertising) since.
constexpr platform::Duration kScanReportWindow = std::chrono::seconds(1);

}  // namespace

// Copies the manager's own timings and limits from the options, and gathers the four link settings
// into the transfer block that BLETransferEngine::make receives.
BLEManagerSettings BLEManagerSettings::from(const VeltranaOptions& options) {
  BLEManagerSettings settings;
  settings.connectionAttemptTimeout = options.bleConnectionAttemptTimeout;
  settings.maxIgnoredPeers = options.bleMaxIgnoredPeers;
  settings.rescanInterval = options.bleRescanInterval;
  settings.retryBackoffMax = options.bleRetryBackoffMax;
  settings.maxBackedOffPeers = options.bleMaxBackedOffPeers;
  settings.transfer.incomingPacketIdleTimeout = options.linkIncomingPacketIdleTimeout;
  settings.transfer.centralReadTimeout = options.linkCentralReadTimeout;
  settings.transfer.attExchangeAllowance = options.linkAttExchangeAllowance;
  settings.transfer.maxQueuedTransactionsPerPeer = options.linkMaxQueuedTransactionsPerPeer;
  return settings;
}

// MARK: Creation

std::shared_ptr<BLEManager> BLEManager::make(platform::Environment& env, const Uuid& userID,
                                             std::string advertisingString, const Uuid& baseUUID,
                                             std::weak_ptr<BLEManagerDelegate> delegate,
                                             BLEManagerSettings settings) {
  // Token keeps the public constructor usable only from here. The engine is made after the
  // shared_ptr exists, since a weak host pointer taken inside the constructor would be empty. The
  // authorisation check comes last, so a refusal reaches a delegate that is already set.
  auto manager = std::make_shared<BLEManager>(Token{}, env, userID, std::move(advertisingString), baseUUID,
                                              std::move(delegate), settings);
  manager->engine_ = BLETransferEngine::make(env, std::weak_ptr<BLETransferEngine::Host>(manager),
                                             manager->settings_.transfer);
  manager->checkAuthorization();
  return manager;
}

BLEManager::BLEManager(Token, platform::Environment& env, const Uuid& userID, std::string advertisingString,
                       const Uuid& baseUUID, std::weak_ptr<BLEManagerDelegate> delegate,
                       BLEManagerSettings settings)
    : env_(env),
      userID_(userID),
      advertisingString_(std::move(advertisingString)),
      baseUUID_(baseUUID),
      settings_(settings),
      identifiers_(baseUUID),
      delegate_(std::move(delegate)) {}

BLEManager::~BLEManager() {
  BLE_TRACE("deinit") << "BLEManager deinit";
}

// Only restricted and denied are reported, as BLEUsageRestricted and BLEUsageNotGranted;
// notDetermined and authorized say nothing. The status is stored either way, and nothing here
// stops a later start.
void BLEManager::checkAuthorization() {
  authorizationStatus_ = makeBLEAuthorizationStatus(bt::authorization(env_));
  std::optional<Kind> refusal;
  if (authorizationStatus_ == BLEAuthorizationStatus::restricted) refusal = Kind::BLEUsageRestricted;
  if (authorizationStatus_ == BLEAuthorizationStatus::denied) refusal = Kind::BLEUsageNotGranted;
  if (!refusal) return;
  if (auto d = delegate()) d->bleManagerDidFailToStart(VeltranaError(*refusal));
}

void BLEManager::setDelegate(std::weak_ptr<BLEManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// The lock guards only the read; the strong pointer returned lets callers talk to the delegate
// with mutex_ released.
std::shared_ptr<BLEManagerDelegate> BLEManager::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

// MARK: State

bt::ManagerState BLEManager::lastStateBLE() const {
  std::lock_guard lock(mutex_);
  return lastStateBLE_;
}

std::shared_ptr<bt::CentralManager> BLEManager::centralManager() const {
  std::lock_guard lock(mutex_);
  return centralManager_;
}

std::shared_ptr<bt::PeripheralManager> BLEManager::peripheralManager() const {
  std::lock_guard lock(mutex_);
  return peripheralManager_;
}

// Copies under the lock so callers can iterate, and even disconnect peers, without holding it.
std::vector<std::shared_ptr<BLEPeer>> BLEManager::connectedPeers() const {
  std::lock_guard lock(mutex_);
  return {connectedPeers_.begin(), connectedPeers_.end()};
}

std::vector<BLENearbyPeer> BLEManager::nearbyPeers() const {
  std::lock_guard lock(mutex_);
  std::vector<BLENearbyPeer> peers;
  for (const auto& record : nearbyPeers_) peers.push_back(record.peer);
  return peers;
}

// In insertion order, oldest first, as ignore() keeps them.
std::vector<std::string> BLEManager::ignoredPeers() const {
  std::lock_guard lock(mutex_);
  return {ignoredOrder_.begin(), ignoredOrder_.end()};
}

// Matches by the platform object, a peripheral or a central, that the peer wraps; null when no
// linked peer has it.
std::shared_ptr<BLEPeer> BLEManager::connectedPeer(const void* cbPeer) const {
  std::lock_guard lock(mutex_);
  for (const auto& peer : connectedPeers_) {
    if (peer->isPeer(cbPeer)) return peer;
  }
  return nullptr;
}

// MARK: Start and stop

void BLEManager::start() {
  // startsInFlight_ counts manager builds not yet finished, so state reports from a manager not
  // yet stored are deferred rather than dropped. Only the first start of a generation schedules
  // the periodic rescan loop. A second start before stop() makes managers again but adds no second
  // loop.
  std::uint64_t generation;
  bool rescanning;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    ++startsInFlight_;
    rescanning = rescanGeneration_ != generation;
    rescanGeneration_ = generation;
  }
  env_.globalQueue()->async([weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) self->makeManagers(generation);
  });
  if (rescanning) scheduleRescan(generation);
}

void BLEManager::scheduleRescan(std::uint64_t generation) {
  // Re-arms itself after every check, so one loop runs per generation; the stop() that bumps
  // generation_ ends it at its next firing.
  env_.mainQueue()->asyncAfter(settings_.rescanInterval, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->generation_ != generation) return;  // stopped: the next start schedules its own
    }
    if (self->rescanIsUseful()) self->rescan();
    self->scheduleRescan(generation);
  });
}

// A rescan helps only when a device was passed over at the connection limit, or when some back-off
// has run out with no scan started since. Even then it helps only if the delegate can accept a
// connection, which is asked after the lock is released.
bool BLEManager::rescanIsUseful() {
  {
    std::lock_guard lock(mutex_);
    bool waiting = passedOverAtLimit_;
    const auto now = env_.clock().uptime();
    for (auto it = backOffs_.begin(); !waiting && it != backOffs_.end(); ++it) {
      waiting = !it->second.scannedWhenDue && now >= it->second.retryAt;
    }
    if (!waiting) return false;
  }
  auto d = delegate();
  return d && d->bleManagerCanAcceptConnection();
}

// Doubles from rescanInterval per failure, up to a cap of at least rescanInterval. With a 10 s
// interval and a 60 s maximum, failures 1, 2 and 3 wait 10, 20 and 40 s, and every later one waits
// 60 s. Zero failures wait 10 s too.
platform::Duration BLEManager::backoffAfter(unsigned failures) const {
  const platform::Duration cap = std::max(settings_.retryBackoffMax, settings_.rescanInterval);
  platform::Duration wait = settings_.rescanInterval;
  for (unsigned i = 1; i < failures && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

std::optional<platform::Duration> BLEManager::remainingBackoff(const Uuid& peripheralIdentifier) const {
  std::lock_guard lock(mutex_);
  auto it = backOffs_.find(peripheralIdentifier);
  if (it == backOffs_.end()) return std::nullopt;
  // Zero once the retry time has passed; nothing when the device has no back-off.
  return std::max(platform::Duration::zero(), it->second.retryAt - env_.clock().uptime());
}

bool BLEManager::mayTryNow(const Uuid& peripheralIdentifier) {
  std::lock_guard lock(mutex_);
  auto it = backOffs_.find(peripheralIdentifier);
  // A device with no back-off may always be tried.
  if (it == backOffs_.end()) return true;
  BackOff& backOff = it->second;
  const auto now = env_.clock().uptime();
  // A scan reports a device once while it stays in range, and every device
  // in range as it starts: a second report during one scan, or a first one
  // well after its start, means the device was gone and has come back.
  const bool cameBack = backOff.lastScan == scan_ || now - scanStartedAt_ > kScanReportWindow;
  // Recorded so that a second report of the device within the same scan counts as a return.
  backOff.lastScan = scan_;
  return cameBack || now >= backOff.retryAt;
}

// When grows is false the count restarts, so the wait is the first step, rescanInterval. The entry
// is created on the first failure and keeps a user id once one is given.
void BLEManager::noteFailedAttempt(const Uuid& peripheralIdentifier, std::optional<Uuid> user, bool grows) {
  platform::Duration wait;
  {
    std::lock_guard lock(mutex_);
    BackOff& backOff = backOffs_[peripheralIdentifier];
    if (user) backOff.user = user;
    if (!grows) backOff.failures = 0;
    // Capped so the counter cannot wrap.
    if (backOff.failures < 64) ++backOff.failures;
    wait = backoffAfter(backOff.failures);
    backOff.retryAt = env_.clock().uptime() + wait;
    backOff.lastScan = scan_;
    backOff.scannedWhenDue = false;
    // order marks recency, and the entry just noted is the newest. The eviction below therefore
    // removes other entries first, keeping at most maxBackedOffPeers entries, and at least one.
    backOff.order = ++nextBackOffOrder_;
    while (backOffs_.size() > std::max<std::size_t>(settings_.maxBackedOffPeers, 1)) {
      auto oldest = std::min_element(backOffs_.begin(), backOffs_.end(), [](const auto& a, const auto& b) {
        return a.second.order < b.second.order;
      });
      backOffs_.erase(oldest);
    }
  }
  // When the back-off has run out, a new scan reports the device (if it is
  // still in range) and it is tried; while no connection is accepted then,
  // the periodic check does it later.
  env_.mainQueue()->asyncAfter(wait, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->rescanIsUseful()) self->rescan();
  });
}

// Only peripheral-type peers are recorded. noteLoss later turns the record into a non-growing
// back-off, so the device is retried after the first-step wait.
void BLEManager::noteAdmissionRejected(const BLEPeer& peer) {
  if (!peer.connectionType().isPeripheral()) return;
  std::lock_guard lock(mutex_);
  // Kept only for a linked peer, whose loss takes it out again.
  const bool linked = std::any_of(connectedPeers_.begin(), connectedPeers_.end(),
                                  [&](const auto& linkedPeer) { return linkedPeer.get() == &peer; });
  if (linked) rejectedAdmission_.insert(peer.cbPeerIdentifier());
}

// Answers whether a rescan should follow at once. For an admitted peer with a user, back-offs of
// other devices naming that user are dropped. A peripheral-type peer that never finished its
// handshake gets a failed attempt. One that did finish loses its own back-off and always asks for
// a rescan.
bool BLEManager::noteLoss(const BLEPeer& peer) {
  const bool admitted = peer.hasFinishedHandshake();
  bool freed = false;
  if (const auto user = peer.userID(); admitted && user) {
    // The link that carried this user is gone: another device advertising
    // the user, refused while that link was up, is tried again at once, not
    // after the back-off its refusals built up.
    std::lock_guard lock(mutex_);
    freed = std::erase_if(backOffs_, [&](const auto& entry) {
              return entry.second.user == user && entry.first != peer.cbPeerIdentifier();
            }) > 0;
  }
  // A central-type peer leaves its own back-off untouched; only the freed entries decide the
  // answer.
  if (!peer.connectionType().isPeripheral()) return freed;
  bool rejected;
  {
    std::lock_guard lock(mutex_);
    rejected = rejectedAdmission_.erase(peer.cbPeerIdentifier()) > 0;
  }
  if (!admitted) {
    noteFailedAttempt(peer.cbPeerIdentifier(), peer.userID(), !rejected);
    return freed;
  }
  std::lock_guard lock(mutex_);
  backOffs_.erase(peer.cbPeerIdentifier());
  return true;
}

// Called with mutex_ held. It starts a new scan count, so mayTryNow sees reports of this scan as
// new, and it clears the passed-over flag. It also marks every back-off already due as scanned, so
// rescanIsUseful stops asking for it.
void BLEManager::noteScanStartLocked() {
  ++scan_;
  scanStartedAt_ = env_.clock().uptime();
  passedOverAtLimit_ = false;
  for (auto& [identifier, backOff] : backOffs_) {
    if (scanStartedAt_ >= backOff.retryAt) backOff.scannedWhenDue = true;
  }
}

// Runs on the global queue. Every path out lowers startsInFlight_ exactly once. A manager made for
// a generation that stop() has since retired gets an empty delegate, so its reports never arrive
// here.
void BLEManager::makeManagers(std::uint64_t generation) {
  auto isCurrent = [this, generation] {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) return true;
    --startsInFlight_;
    return false;
  };
  // Checked before making anything, so a start already retired makes no manager.
  if (!isCurrent()) return;
  // Every report comes on the main queue. A manager is published whole: its
  // state report, which may run before it is stored, waits for it.
  auto central = bt::CentralManager::make(env_, weak_from_this(), bt::ManagerOptions{false});
  std::shared_ptr<bt::CentralManager> replacedCentral;
  {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) {
      replacedCentral = std::exchange(centralManager_, central);
    } else {
      --startsInFlight_;
      central->setDelegate({});
      return;
    }
  }
  // Made after the central manager is published. If a stop() in between retires this generation,
  // the new peripheral manager is dropped with its delegate cleared.
  auto peripheral = bt::PeripheralManager::make(env_, weak_from_this(), bt::ManagerOptions{false});
  std::shared_ptr<bt::PeripheralManager> replacedPeripheral;
  {
    std::lock_guard lock(mutex_);
    --startsInFlight_;
    if (generation_ == generation) {
      replacedPeripheral = std::exchange(peripheralManager_, peripheral);
    } else {
      peripheral->setDelegate({});
    }
  }
  // What an earlier start left is released here, outside the lock.
}

// Bumping generation_ first retires in-flight starts and the rescan loop. lastStateBLE_ goes back
// to unknown so the next powered-on report is not dropped as unchanged.
void BLEManager::stop() {
  std::shared_ptr<bt::CentralManager> central;
  std::shared_ptr<bt::PeripheralManager> peripheral;
  {
    std::lock_guard lock(mutex_);
    lastStateBLE_ = bt::ManagerState::unknown;
    ++generation_;
    central = centralManager_;
    peripheral = peripheralManager_;
  }
  // Delegates are cleared before scanning and advertising stop, so reports caused by the shutdown
  // never reach this manager.
  if (peripheral) peripheral->setDelegate({});
  if (central) central->setDelegate({});
  stopAdvertising();
  stopScanning();
  std::vector<NearbyRecord> nearby;
  std::unordered_set<std::shared_ptr<BLEPeer>, BLEPeerHash, BLEPeerEqual> connected;
  {
    std::lock_guard lock(mutex_);
    // Both collections are emptied under the lock, so a loss reported later finds no peer and does
    // nothing; the delegate hears no disconnection for these peers.
    nearby = std::exchange(nearbyPeers_, {});
    connected = std::exchange(connectedPeers_, {});
    rejectedAdmission_.clear();
  }
  // Admitted peers dropped without a report forget their failures, as a
  // reported loss would have them do.
  std::vector<Uuid> admitted;
  for (const auto& peer : connected) {
    if (peer->connectionType().isPeripheral() && peer->hasFinishedHandshake())
      admitted.push_back(peer->cbPeerIdentifier());
  }
  if (!admitted.empty()) {
    std::lock_guard lock(mutex_);
    for (const auto& identifier : admitted) backOffs_.erase(identifier);
  }
  // The engine is reset before the managers are released.
  emptyTransferState();
  {
    std::lock_guard lock(mutex_);
    peripheralManager_.reset();
    centralManager_.reset();
  }
  // Destroyed here, outside the lock: the peripheral manager first.
  peripheral.reset();
  central.reset();
  // Reported last, after both managers are gone.
  if (auto d = delegate()) d->bleManagerDidStop();
}

// Called when scanning starts and when advertising starts; only once both are under way does the
// call tell the delegate.
void BLEManager::reportManagerHasStarted() {
  auto central = centralManager();
  auto peripheral = peripheralManager();
  if (!central || !central->isScanning() || !peripheral || !peripheral->isAdvertising()) return;
  BLE_TRACE("reportManagerHasStarted()") << "BLEManager did start service";
  if (auto d = delegate()) d->bleManagerDidStart();
}

// The scan start is noted before scanning begins, so the first reports already count against the
// new scan. With no central manager nothing scans, yet the start check still runs.
void BLEManager::startScanning() {
  if (auto central = centralManager()) {
    {
      std::lock_guard lock(mutex_);
      noteScanStartLocked();
    }
    central->scanForPeripherals(identifiers_.listeningServiceUUIDs);
  }
  BLE_TRACE("startScanning()") << "BLEManager did start scanning";
  reportManagerHasStarted();
}

void BLEManager::stopScanning() {
  BLE_TRACE("stopScanning()") << "BLEManager may stop scanning";
  auto central = centralManager();
  // stopScan is only sent to a powered-on central manager.
  if (central && central->state() == bt::ManagerState::poweredOn) {
    central->stopScan();
    BLE_TRACE("stopScanning()") << "BLEManager did stop scanning";
  }
}

void BLEManager::startAdvertising() {
  BLE_TRACE("startAdvertising()") << "BLEManager will start advertising";
  auto peripheral = peripheralManager();
  if (peripheral) {
    // Removed before adding, so a repeated powered-on report does not add the service twice.
    peripheral->remove(identifiers_.peripheralTransferService);
    peripheral->add(identifiers_.peripheralTransferService);
  }
  BLE_TRACE("startAdvertising()") << "BLEManager did add service: "
                                  << describe(*identifiers_.peripheralTransferService);
  // Advertises the single service UUID with the advertising string as local name; with no
  // peripheral manager the data is only logged.
  bt::AdvertisementData data;
  data.serviceUuids = {identifiers_.serviceCBUUID};
  data.localName = advertisingString_;
  BLE_TRACE("startAdvertising()") << "BLEManager did set advertising data.\nService UUID: "
                                  << identifiers_.serviceCBUUID.toString()
                                  << "\nAdvertising string: " << describe(data);
  if (peripheral) peripheral->startAdvertising(data);
}

void BLEManager::stopAdvertising() {
  BLE_TRACE("stopAdvertising()") << "BLEManager will stop advertising";
  if (auto peripheral = peripheralManager()) {
    peripheral->stopAdvertising();
    peripheral->removeAllServices();
  }
}

// MARK: State reports

template <class Manager>
BLEManager::Report BLEManager::classifyReportLocked(const Manager& manager,
                                                    const std::shared_ptr<Manager>& current) const {
  // A report from the stored manager is handled. A report from another manager is deferred while a
  // start is still building managers, since the reporter may be the one about to be stored.
  // Otherwise it is ignored, as coming from a replaced or retired manager.
  if (current.get() == &manager) return Report::handle;
  return startsInFlight_ > 0 ? Report::defer : Report::ignore;
}

template <class Manager>
void BLEManager::deferStateReport(Manager& manager) {
  // Re-posted to the main queue, holding both sides weakly. When it runs it is classified again,
  // so it keeps waiting until the start in flight finishes, and is then handled or ignored.
  env_.mainQueue()->async(
      [weak = weak_from_this(), reporter = std::weak_ptr<Manager>(manager.shared_from_this())] {
        auto self = weak.lock();
        auto reporting = reporter.lock();
        if (!self || !reporting) return;
        if constexpr (std::is_same_v<Manager, bt::CentralManager>) {
          self->centralManagerDidUpdateState(*reporting);
        } else {
          self->peripheralManagerDidUpdateState(*reporting);
        }
      });
}

void BLEManager::centralManagerDidUpdateState(bt::CentralManager& central) {
  const bt::ManagerState state = central.state();
  Report report;
  {
    std::lock_guard lock(mutex_);
    report = classifyReportLocked(central, centralManager_);
    if (report == Report::handle) {
      // A repeated state is dropped; stop() resets the last state so that a restart hears
      // poweredOn again.
      if (state == lastStateBLE_) return;
      lastStateBLE_ = state;
    }
  }
  if (report == Report::defer) deferStateReport(central);
  if (report != Report::handle) return;

  if (state == bt::ManagerState::poweredOn) {
    // Said first: the start report may follow from inside startScanning().
    if (auto d = delegate()) d->bleManagerWillStart();
    startScanning();
    return;
  }
  // Only a powered-on radio holds connections: whatever else it became
  // (off, resetting, unsupported, unauthorised), every connection is gone,
  // so every peer is let go as its own disconnection would, and is met and
  // admitted again once the radio is back on.
  if (auto peripheral = peripheralManager()) peripheral->removeAllServices();
  handleDisconnectionOfAllPeers();
  std::optional<Kind> failure;
  switch (state) {
    // Resetting tears the peers down but tells the delegate nothing.
    case bt::ManagerState::resetting:
      break;
    case bt::ManagerState::unsupported:
      failure = Kind::BLEUnsupported;
      break;
    case bt::ManagerState::unauthorized:
      failure = Kind::BLEUsageNotGranted;
      break;
    case bt::ManagerState::poweredOff:
      failure = Kind::BLEPoweredOff;
      break;
    // Any other state, unknown included, is reported as BLEUnknownError.
    default:
      failure = Kind::BLEUnknownError;
      break;
  }
  if (!failure) return;
  if (auto d = delegate()) d->bleManagerDidFailToStart(VeltranaError(*failure));
}

// Unlike the central report, there is no duplicate-state check here. Each powered-on report
// re-adds the service and restarts advertising; other states do nothing.
void BLEManager::peripheralManagerDidUpdateState(bt::PeripheralManager& peripheral) {
  Report report;
  {
    std::lock_guard lock(mutex_);
    report = classifyReportLocked(peripheral, peripheralManager_);
  }
  if (report == Report::defer) deferStateReport(peripheral);
  if (report != Report::handle) return;
  if (peripheral.state() == bt::ManagerState::poweredOn) startAdvertising();
}

void BLEManager::peripheralManagerDidStartAdvertising(bt::PeripheralManager&,
                                                      const std::optional<bt::BluetoothError>& error) {
  // A failed advertising start is only logged; the start report waits for a later success.
  if (error) {
    BLE_TRACE("peripheralManagerDidStartAdvertising(_:error:)")
        << "BLEManager did fail to start advertising with error: " << error->description;
    return;
  }
  BLE_TRACE("peripheralManagerDidStartAdvertising(_:error:)") << "BLEManager did start advertising";
  reportManagerHasStarted();
}

// MARK: Discovery

void BLEManager::centralManagerDidDiscover(bt::CentralManager&,
                                           const std::shared_ptr<bt::Peripheral>& peripheral,
                                           const bt::AdvertisementData& advertisementData, int) {
  BLE_TRACE("centralManager(_:didDiscover:advertisementData:rssi:)")
      << "BLEManager did discover peripheral: " << peripheral->identifier().toString();
  handleDiscovery(peripheral, advertisementData);
}

void BLEManager::handleDiscovery(const std::shared_ptr<bt::Peripheral>& peripheral,
                                 const bt::AdvertisementData& advertisementData) {
  // Nothing is done while no delegate is set.
  if (!delegate()) return;
  auto info = advertisingInfo(advertisementData);
  if (!info) return;
  // The device whose user id text is greater connects; with equal ids both
  // do. The lower-case texts order as the ids' bytes do.
  if (userID_.bytes() < info->uuid.bytes()) return;
  // A peripheral already linked as a peer is not connected again.
  if (connectedPeer(peripheral.get())) return;
  if (!mayTryNow(peripheral->identifier())) return;  // backed off
  // Asked last: a device passed over here is reported again by a new scan
  // once a connection is accepted.
  auto d = delegate();
  if (!d || !d->bleManagerCanAcceptConnection()) {
    std::lock_guard lock(mutex_);
    passedOverAtLimit_ = true;
    return;
  }
  // The delegate reference is dropped before connect, which takes mutex_ and calls the platform.
  d.reset();
  connect(BLENearbyPeer{peripheral, *info});
}

std::optional<BLEAdvertisingInfo> BLEManager::advertisingInfo(const bt::AdvertisementData& from) {
  // One decision per text: a record of the kit's major version is taken,
  // another version's text is ignored from then on.
  enum class Outcome { passOver, accept, refuse };
  std::optional<BLEAdvertisingInfo> info;
  // passOver lets the search go on, while accept and refuse both end it; refuse first adds the
  // text to the ignore list. A local name of another major version therefore ends the search with
  // nothing, and service data is not read.
  auto decide = [&](const std::string& text) {
    if (isIgnored(text)) return Outcome::passOver;
    info = BLEAdvertisingInfo::make(text);
    if (!info) return Outcome::passOver;
    if (info->majorSDKVersion == kMajorSDKVersion) return Outcome::accept;
    ignore(text);
    info.reset();
    return Outcome::refuse;
  };
  if (from.localName) {
    const Outcome outcome = decide(*from.localName);
    if (outcome != Outcome::passOver) return info;
  }
  // Service data is read only under the listening service UUIDs, in their order, and only when the
  // local name was passed over.
  for (const auto& identifier : identifiers_.listeningServiceUUIDs) {
    auto it = from.serviceData.find(identifier);
    if (it == from.serviceData.end()) continue;
    // Bytes that are not UTF-8 text are never base-85 text either: the
    // decoder passes them over.
    const Outcome outcome = decide(std::string(it->second.begin(), it->second.end()));
    if (outcome != Outcome::passOver) return info;
  }
  return std::nullopt;
}

bool BLEManager::isIgnored(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return ignoredPeers_.contains(text);
}

// A bounded first-in, first-out list: a text already held keeps its place, and with
// maxIgnoredPeers of 0 one text is still kept.
void BLEManager::ignore(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!ignoredPeers_.insert(text).second) return;
  ignoredOrder_.push_back(text);
  while (ignoredOrder_.size() > std::max<std::size_t>(settings_.maxIgnoredPeers, 1)) {
    ignoredPeers_.erase(ignoredOrder_.front());
    ignoredOrder_.pop_front();
  }
}

// MARK: Connection as central

void BLEManager::connect(BLENearbyPeer nearby) {
  // A device not yet pending, as BLENearbyPeer equality decides, gets a new attempt number and a
  // timeout. One already pending keeps its first timer, though connect is still issued again.
  std::shared_ptr<bt::Peripheral> peripheral = nearby.peripheral;
  std::optional<std::uint64_t> attempt;
  std::shared_ptr<bt::CentralManager> central;
  {
    std::lock_guard lock(mutex_);
    const bool known = std::any_of(nearbyPeers_.begin(), nearbyPeers_.end(),
                                   [&](const NearbyRecord& record) { return record.peer == nearby; });
    if (!known) {
      attempt = ++nextAttempt_;
      nearbyPeers_.push_back({std::move(nearby), *attempt});
    }
    central = centralManager_;
  }
  if (attempt) {
    env_.mainQueue()->asyncAfter(settings_.connectionAttemptTimeout,
                                 [weak = weak_from_this(), peripheral, attempt = *attempt] {
                                   if (auto self = weak.lock())
                                     self->expireConnectionAttempt(peripheral, attempt);
                                 });
  }
  if (central) central->connect(peripheral);
}

// Matched by attempt number rather than by peripheral, so an old timer never cancels a newer
// attempt for the same device. An attempt already completed or given up finds nothing.
void BLEManager::expireConnectionAttempt(const std::shared_ptr<bt::Peripheral>& peripheral,
                                         std::uint64_t attempt) {
  std::shared_ptr<bt::CentralManager> central;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(nearbyPeers_.begin(), nearbyPeers_.end(),
                           [&](const NearbyRecord& record) { return record.attempt == attempt; });
    if (it == nearbyPeers_.end()) return;  // completed or given up meanwhile
    nearbyPeers_.erase(it);
    central = centralManager_;
  }
  // Tried again once its back-off has run out (a rescan reports it), or at
  // once when it comes back into range.
  noteFailedAttempt(peripheral->identifier());
  if (central) central->cancelPeripheralConnection(peripheral);
}

// A copy of the pending attempt for this platform object, or nothing.
std::optional<BLENearbyPeer> BLEManager::nearbyPeer(const bt::Peripheral* peripheral) const {
  std::lock_guard lock(mutex_);
  for (const auto& record : nearbyPeers_) {
    if (record.peer.peripheral.get() == peripheral) return record.peer;
  }
  return std::nullopt;
}

// Answers whether an attempt was pending, so callers note a failure only once per attempt.
bool BLEManager::removeNearbyPeer(const bt::Peripheral* peripheral) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(nearbyPeers_.begin(), nearbyPeers_.end(), [&](const NearbyRecord& record) {
    return record.peer.peripheral.get() == peripheral;
  });
  if (it == nearbyPeers_.end()) return false;
  nearbyPeers_.erase(it);
  return true;
}

void BLEManager::centralManagerDidConnect(bt::CentralManager&,
                                          const std::shared_ptr<bt::Peripheral>& peripheral) {
  // Becomes the peripheral's delegate before discovery, so the service and characteristic reports
  // come here.
  peripheral->setDelegate(weak_from_this());
  peripheral->discoverServices(identifiers_.listeningServiceUUIDs);
}

void BLEManager::centralManagerDidFailToConnect(bt::CentralManager&,
                                                const std::shared_ptr<bt::Peripheral>& peripheral,
                                                const std::optional<bt::BluetoothError>&) {
  // When the timeout already took the record, it also noted the failure, so the failure is not
  // noted twice.
  if (removeNearbyPeer(peripheral.get())) noteFailedAttempt(peripheral->identifier());
}

void BLEManager::peripheralDidDiscoverServices(const std::shared_ptr<bt::Peripheral>& peripheral,
                                               const std::optional<bt::BluetoothError>& error) {
  // Reports for a device with no pending attempt, timed out or already a peer, are ignored.
  if (!nearbyPeer(peripheral.get())) return;
  auto services = peripheral->services();
  if (error || !services) {
    // The connection is let go too: left open, it would hold the device
    // without ever becoming a peer, and the next attempt could not start.
    removeNearbyPeer(peripheral.get());
    noteFailedAttempt(peripheral->identifier());
    if (auto central = centralManager()) central->cancelPeripheralConnection(peripheral);
    return;
  }
  // Asks each found service for the transfer characteristic only.
  for (const auto& service : *services) {
    peripheral->discoverCharacteristics({identifiers_.characteristicCBUUID}, service);
  }
}

void BLEManager::peripheralDidDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                      const std::shared_ptr<bt::Service>& service,
                                                      const std::optional<bt::BluetoothError>& error) {
  // Each matching characteristic subscribes and becomes a BLEPeer stamped with the current time.
  // The set refuses a peer equal to one already linked, and the delegate then hears nothing. When
  // no characteristic matches, the attempt stays pending until its timeout.
  auto nearby = nearbyPeer(peripheral.get());
  if (!nearby) return;
  auto characteristics = service ? service->characteristics() : std::nullopt;
  if (error || !characteristics || characteristics->empty()) {
    removeNearbyPeer(peripheral.get());
    noteFailedAttempt(peripheral->identifier());
    if (auto central = centralManager()) central->cancelPeripheralConnection(peripheral);
    return;
  }
  for (const auto& characteristic : *characteristics) {
    if (characteristic->uuid() != identifiers_.characteristicCBUUID) continue;
    peripheral->setNotifyValue(true, characteristic);
    auto peer = std::make_shared<BLEPeer>(*nearby, characteristic, env_.clock().now());
    bool added;
    {
      std::lock_guard lock(mutex_);
      added = connectedPeers_.insert(peer).second;
    }
    if (added) {
      if (auto d = delegate()) d->bleManagerDidConnect(peer);
    }
    removeNearbyPeer(peripheral.get());
  }
}

void BLEManager::peripheralDidModifyServices(
    const std::shared_ptr<bt::Peripheral>& peripheral,
    const std::vector<std::shared_ptr<bt::Service>>& invalidatedServices) {
  // Losing the kit's service ends the connection; any other change just rediscovers services.
  const bool lostOurs =
      std::any_of(invalidatedServices.begin(), invalidatedServices.end(),
                  [&](const auto& service) { return service->uuid() == identifiers_.serviceCBUUID; });
  if (lostOurs) {
    if (auto central = centralManager()) central->cancelPeripheralConnection(peripheral);
    return;
  }
  peripheral->setDelegate(weak_from_this());
  peripheral->discoverServices(identifiers_.listeningServiceUUIDs);
}

// MARK: Peripheral role

void BLEManager::peripheralManagerDidSubscribe(bt::PeripheralManager&,
                                               const std::shared_ptr<bt::Central>& central,
                                               const std::shared_ptr<bt::MutableCharacteristic>&) {
  // Each subscription makes a new peer and asks for low connection latency for its central; the
  // set decides whether the peer is new.
  auto peer = std::make_shared<BLEPeer>(central, env_.clock().now());
  if (auto peripheral = peripheralManager()) {
    peripheral->setDesiredConnectionLatency(bt::ConnectionLatency::low, central);
  }
  bool added;
  {
    std::lock_guard lock(mutex_);
    added = connectedPeers_.insert(peer).second;
  }
  if (!added) return;  // already linked through this central
  if (auto d = delegate()) d->bleManagerDidConnect(peer);
}

// MARK: Losing peers

void BLEManager::peripheralManagerDidUnsubscribe(bt::PeripheralManager&,
                                                 const std::shared_ptr<bt::Central>& central,
                                                 const std::shared_ptr<bt::MutableCharacteristic>&) {
  // The engine drops its state for the central before the loss is handled.
  engine_->centralDidUnsubscribe(central);
  if (auto peer = connectedPeer(central.get())) handleDisconnection(peer);
}

void BLEManager::peripheralDidUpdateNotificationState(
    const std::shared_ptr<bt::Peripheral>& peripheral,
    const std::shared_ptr<bt::Characteristic>& characteristic, const std::optional<bt::BluetoothError>&) {
  // Only a stop of notifications on the transfer characteristic counts as a loss; starting
  // notifications is ignored.
  if (characteristic->uuid() != identifiers_.characteristicCBUUID || characteristic->isNotifying()) return;
  if (auto peer = connectedPeer(peripheral.get())) handleDisconnection(peer);
}

void BLEManager::centralManagerDidDisconnectPeripheral(bt::CentralManager&,
                                                       const std::shared_ptr<bt::Peripheral>& peripheral,
                                                       const std::optional<bt::BluetoothError>& error) {
  // The advertising record last known for the peripheral: its peer's, or the
  // one of an attempt under way.
  std::optional<BLEAdvertisingInfo> info;
  // Read before handleDisconnection removes the peer. A peer without a user id or device type
  // leaves the record to the pending attempt.
  auto peer = connectedPeer(peripheral.get());
  if (peer) {
    auto userID = peer->userID();
    auto deviceType = peer->deviceType();
    if (userID && deviceType) info = BLEAdvertisingInfo{*userID, kMajorSDKVersion, *deviceType};
    handleDisconnection(peer);
  }
  if (!info) {
    if (auto nearby = nearbyPeer(peripheral.get())) info = nearby->advertisingInfo;
  }
  // Only a connection time-out leads to an immediate reconnection; after other disconnects, the
  // device waits for a scan to report it again.
  if (error && error->is(bt::ErrorCode::connectionTimeout)) reconnect(peripheral, info);
}

void BLEManager::reconnect(const std::shared_ptr<bt::Peripheral>& peripheral,
                           std::optional<BLEAdvertisingInfo> info) {
  // After a restart the central manager is being made again: no reconnection.
  auto central = centralManager();
  if (!central) return;
  auto known = central->retrievePeripherals({peripheral->identifier()});
  if (known.empty()) return;
  // Without a record the connection could never become a peer.
  if (!info) return;
  // A device that refused this one waits out its back-off.
  if (remainingBackoff(peripheral->identifier()).value_or(platform::Duration::zero()) >
      platform::Duration::zero())
    return;
  removeNearbyPeer(peripheral.get());  // the new attempt replaces any earlier one
  connect(BLENearbyPeer{known.front(), *info});
}

void BLEManager::handleDisconnection(const std::shared_ptr<BLEPeer>& of) {
  {
    // Claimed here, once: a loss reported again (a write time-out after the
    // disconnect, a peer emptied by stop()) finds nothing. By object: a late
    // report about an old peer leaves alone the new peer that the platform
    // gave the same platform object on reconnecting.
    std::lock_guard lock(mutex_);
    auto it = connectedPeers_.find(of);
    if (it == connectedPeers_.end() || *it != of) return;
    connectedPeers_.erase(it);
  }
  // noteLoss runs before the delegate hears of the loss, so the back-offs already reflect it.
  const bool rescanNow = noteLoss(*of);
  if (auto d = delegate()) d->bleManagerDidDisconnect(of);
  discardTransfers(of);
  bool lastPeerGone;
  {
    std::lock_guard lock(mutex_);
    lastPeerGone = connectedPeers_.empty();
  }
  // With no peer left the whole stack restarts: stop() tells the delegate it stopped, and start()
  // makes fresh managers.
  if (lastPeerGone) {
    stop();
    start();
  } else if (rescanNow || rescanIsUseful()) {
    // An admitted peer still in range is connected again at once, and so is
    // a device refused while its user was linked through this peer; a device
    // passed over at the limit may take the freed place.
    rescan();
  }
}

void BLEManager::rescan() {
  // A scan reports a device once while it stays in range: a peer lost to a
  // failed transfer, a stalled peer or a short fade would otherwise not be
  // found again for as long as another peer keeps the link up.
  auto central = centralManager();
  // Only a running scan on a powered-on radio is restarted; a stopped scan is left stopped.
  if (!central || central->state() != bt::ManagerState::poweredOn || !central->isScanning()) return;
  central->stopScan();
  {
    std::lock_guard lock(mutex_);
    noteScanStartLocked();
  }
  central->scanForPeripherals(identifiers_.listeningServiceUUIDs);
}

void BLEManager::handleDisconnectionOfAllPeers() {
  // Iterates a copy, since each handleDisconnection erases from the set.
  for (const auto& peer : connectedPeers()) handleDisconnection(peer);
}

// MARK: Transfer state

void BLEManager::discardTransfers(const std::shared_ptr<BLEPeer>& peer) {
  engine_->discardTransfers(peer);
}

void BLEManager::emptyTransferState() {
  engine_->reset();
}

void BLEManager::send(const Bytes& metadata, const std::optional<Bytes>& payload,
                      const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) {
  engine_->send(metadata, payload, to, transactionID);
}

void BLEManager::checkSend(const std::shared_ptr<BLEPeer>& to, std::size_t metadataLength,
                           std::size_t payloadLength) const {
  // A transaction of these lengths, built and dropped, meets the same framing checks as a send.
  BLETransaction(Uuid(), *to, Bytes(metadataLength, 0x01), Bytes(payloadLength, 0x00));
  if (!engine_->canQueue(to)) throw VeltranaError(VeltranaError::Kind::internalError);
}

BLEManager::Withdrawal BLEManager::withdraw(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) {
  // Once stopped no peer is linked: the engine answers notHeld.
  return engine_->withdraw(to, transactionID);
}

bool BLEManager::sendCommand(BLECommand command, const std::shared_ptr<BLEPeer>& to) {
  // Forwarded as is; the engine's answer tells whether the command was taken.
  return engine_->sendCommand(command, to);
}

void BLEManager::closeConnectionAfterTransfers(const std::shared_ptr<BLEPeer>& peer) {
  engine_->closeConnectionAfterTransfers(peer);
}

// MARK: Transfer callbacks, forwarded to the engine

void BLEManager::peripheralDidUpdateValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                          const std::shared_ptr<bt::Characteristic>& characteristic,
                                          bt::ValueUpdateKind kind,
                                          const std::optional<bt::BluetoothError>& error) {
  // Values of other characteristics are ignored; a peripheral that is not linked reaches the
  // engine with a null peer.
  if (!characteristic || characteristic->uuid() != identifiers_.characteristicCBUUID) return;
  engine_->didUpdateValue(connectedPeer(peripheral.get()), characteristic->value(), kind, error);
}

void BLEManager::peripheralDidWriteValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                         const std::shared_ptr<bt::Characteristic>&,
                                         const std::optional<bt::BluetoothError>& error) {
  // The raw peripheral goes along too, since the peer is null when the device is no longer linked.
  engine_->didWriteValue(peripheral, connectedPeer(peripheral.get()), error);
}

void BLEManager::peripheralManagerDidReceiveWrite(
    bt::PeripheralManager&, const std::vector<std::shared_ptr<bt::AttRequest>>& requests) {
  std::vector<BLETransferEngine::WriteRequest> writes;
  writes.reserve(requests.size());
  for (const auto& request : requests) {
    // A null request is passed on with a null peer.
    writes.push_back({request, request ? connectedPeer(request->central().get()) : nullptr});
  }
  engine_->didReceiveWriteRequests(writes);
}

void BLEManager::peripheralManagerDidReceiveRead(bt::PeripheralManager&,
                                                 const std::shared_ptr<bt::AttRequest>& request) {
  engine_->didReceiveReadRequest(request);
}

void BLEManager::peripheralManagerIsReady(bt::PeripheralManager&) {
  engine_->peripheralManagerIsReadyToUpdateSubscribers();
}

// MARK: BLETransferEngine::Host

void BLEManager::transferEngineDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                                const std::shared_ptr<BLEPeer>& from) {
  if (auto d = delegate()) d->bleManagerDidReceivePacket(metadata, payload, from);
}

void BLEManager::transferEngineDidSendTransaction(const Uuid& transactionID) {
  if (auto d = delegate()) d->bleManagerDidSendTransaction(transactionID);
}

// A peer the engine gives up on is disconnected through the same path as a platform report.
void BLEManager::transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& peer) {
  handleDisconnection(peer);
}

bool BLEManager::transferEngineIsLinked(const std::shared_ptr<BLEPeer>& peer) {
  std::lock_guard lock(mutex_);
  auto it = connectedPeers_.find(peer);
  // The same identity check as in handleDisconnection: an equal peer standing for a newer
  // connection does not count.
  return it != connectedPeers_.end() && *it == peer;
}

std::shared_ptr<bt::CentralManager> BLEManager::transferEngineCentralManager() {
  return centralManager();
}

std::shared_ptr<bt::PeripheralManager> BLEManager::transferEnginePeripheralManager() {
  return peripheralManager();
}

std::shared_ptr<bt::MutableCharacteristic> BLEManager::transferEnginePeripheralCharacteristic() {
  // The characteristic comes from the service identifiers, the one added with the service when
  // advertising starts.
  return identifiers_.peripheralCharacteristic;
}

}  // namespace veltrana
