/*
 * Builds test devices that write down every Bluetooth report they receive, and a world that holds
 * them. Each Node owns a central manager and a peripheral manager on one environment and turns
 * each delegate callback into one text line in its event log. When autoConnect is set, the central
 * side runs connect, then service discovery, then characteristic discovery, then subscription,
 * each step started by the previous callback. AirWorld creates each device's environment, places
 * it on the air and records its air identifier and name in one Names table that every node shares,
 * so reports name peers. The event log, lookup maps and last write request sit behind one mutex,
 * so reports may also arrive off the main queue.
 */
#include "AirTestKit.h"

#include <algorithm>
#include <stdexcept>

namespace veltrana::platform::bluetooth::testing {

std::string describe(const BluetoothError& error) {
  // The "att " prefix is used only for the att domain and "bluetooth " for every other domain,
  // followed by the numeric code; for example, an att error with code 13 gives "att 13".
  return std::string(error.domain == BluetoothError::Domain::att ? "att " : "bluetooth ") + std::to_string(error.code);
}

namespace {
std::string suffix(const std::optional<BluetoothError>& error) {
  // This is empty when there is no error, so a clean report reads "disconnected b" and a failed
  // one reads "disconnected b error bluetooth 6".
  return error ? " error " + describe(*error) : "";
}
}  // namespace

Node::Node(std::string name, Environment& env, std::shared_ptr<const Names> names)
    : name(std::move(name)), env(env), names_(std::move(names)) {
  // The node's own characteristic allows read, write and notify and starts with no value; publish
  // serves it and notify pushes values through it.
  characteristic = std::make_shared<MutableCharacteristic>(
      kCharacteristic,
      CharacteristicProperties::read | CharacteristicProperties::write | CharacteristicProperties::notify,
      std::nullopt, AttributePermissions::readable | AttributePermissions::writeable);
  // The service carries only this single characteristic and is registered with the peripheral
  // manager only when publish runs.
  service = std::make_shared<MutableService>(kService, true);
  service->setCharacteristics({characteristic});
}

void Node::start() {
  // weak_from_this() is empty unless the Node is already owned by a shared_ptr, so start must run
  // after construction through make_shared, as AirWorld::add does; otherwise the managers would
  // have no delegate to report to.
  central = CentralManager::make(env, weak_from_this(), ManagerOptions{false});
  peripheralManager = PeripheralManager::make(env, weak_from_this(), ManagerOptions{false});
}

// The advertised UUIDs may differ from the served service, so a test can, for example, advertise
// kOtherService while serving kService.
void Node::publish(std::vector<BluetoothUuid> advertised) {
  peripheralManager->add(service);
  AdvertisementData data;
  data.localName = name;
  data.serviceUuids = std::move(advertised);
  peripheralManager->startAdvertising(data);
}

// Discovery is filtered by these service UUIDs, so a peer advertising only other UUIDs is not
// reported.
void Node::scan(std::vector<BluetoothUuid> services) { central->scanForPeripherals(services); }

// An identifier that is not in the shared table prints as its UUID string, so reports from
// unregistered devices stay readable.
std::string Node::nameOf(const Uuid& identifier) const {
  auto it = names_->find(identifier);
  return it == names_->end() ? identifier.toString() : it->second;
}

// The queue check runs before the lock is taken so it reflects the caller's thread. Once any
// report lands off the main queue, offMainQueue_ stays true. With stampEvents set, the line
// becomes "[1234] connected b" using virtual uptime. notify_all runs after the lock is released
// and wakes waitFor.
void Node::record(std::string event) {
  bool onMain = env.mainQueue()->isCurrent();
  if (stampEvents)
    event = "[" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(env.clock().uptime()).count()) +
            "] " + event;
  {
    std::lock_guard lock(mutex_);
    if (!onMain) offMainQueue_ = true;
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

// Returns a copy, so callers can go through it without holding the lock while new reports arrive.
std::vector<std::string> Node::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool Node::saw(const std::string& event) const { return count(event) > 0; }

std::size_t Node::count(const std::string& event) const {
  std::lock_guard lock(mutex_);
  // Counts whole-line exact matches, so with stampEvents set a stamped line such as "[1234]
  // connected b" never matches "connected b".
  return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
}

// Only the log is cleared; offMainQueue_, the known peripherals, the characteristics and the last
// write request are kept.
void Node::clearEvents() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool Node::onMainQueueOnly() const {
  std::lock_guard lock(mutex_);
  return !offMainQueue_;
}

// The predicate is checked before any waiting, so an event that is already logged returns true at
// once. The call returns false if the timeout passes first. Matching is exact, as in count.
bool Node::waitFor(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

std::shared_ptr<AttRequest> Node::lastWriteRequest() const {
  std::lock_guard lock(mutex_);
  return lastWrite_;
}

// Searches linearly by turning each stored identifier into a name. nameOf runs under mutex_ but
// reads only the shared names table. A peripheral is stored from discovery onward, so it can be
// found before it connects.
std::shared_ptr<Peripheral> Node::peripheralOf(const Node& other) const {
  std::lock_guard lock(mutex_);
  for (const auto& [identifier, peripheral] : peripherals_)
    if (nameOf(identifier) == other.name) return peripheral;
  return nullptr;
}

std::shared_ptr<Characteristic> Node::characteristicOf(const Node& other) const {
  std::lock_guard lock(mutex_);
  for (const auto& [identifier, characteristic] : characteristics_)
    if (nameOf(identifier) == other.name) return characteristic;
  return nullptr;
}

// Gives one entry per discovery report, so repeats are kept, with "?" for an advertisement without
// a local name. The entries are sorted so that order does not depend on timing.
std::vector<std::string> Node::discoveredNames() const {
  std::lock_guard lock(mutex_);
  auto names = discovered_;
  std::sort(names.begin(), names.end());
  return names;
}

// Throws until both the peripheral and its characteristic are known, which takes characteristic
// discovery, as in link. The lookups copy the pointers out under the lock, so writeValue runs
// without mutex_ held.
void Node::write(const Node& other, const Bytes& value) {
  auto peripheral = peripheralOf(other);
  auto ch = characteristicOf(other);
  if (!peripheral || !ch) throw std::logic_error(name + " has no characteristic of " + other.name);
  peripheral->writeValue(value, ch, WriteType::withResponse);
}

void Node::read(const Node& other) {
  auto peripheral = peripheralOf(other);
  auto ch = characteristicOf(other);
  if (!peripheral || !ch) throw std::logic_error(name + " has no characteristic of " + other.name);
  peripheral->readValue(ch);
}

// Passes an empty central list to updateValue and returns its result unchanged.
bool Node::notify(const Bytes& value) { return peripheralManager->updateValue(value, characteristic, {}); }

// --- CentralManagerDelegate

void Node::centralManagerDidUpdateState(CentralManager& manager) {
  record("central " + std::string(toString(manager.state())));
}

void Node::centralManagerDidDiscover(CentralManager& manager, const std::shared_ptr<Peripheral>& peripheral,
                                     const AdvertisementData& data, int) {
  {
    std::lock_guard lock(mutex_);
    // A repeat discovery of the same identifier replaces the stored peripheral, while discovered_
    // gains another entry.
    peripherals_[peripheral->identifier()] = peripheral;
    discovered_.push_back(data.localName.value_or("?"));
  }
  // Without this delegate, later service, characteristic and value reports from this peripheral
  // would not reach the node.
  peripheral->setDelegate(weak_from_this());
  record("discovered " + nameOf(peripheral->identifier()));
  // This is the first link of the autoConnect chain; the next step runs in
  // centralManagerDidConnect.
  if (autoConnect) manager.connect(peripheral);
}

void Node::centralManagerDidConnect(CentralManager&, const std::shared_ptr<Peripheral>& peripheral) {
  {
    std::lock_guard lock(mutex_);
    peripherals_[peripheral->identifier()] = peripheral;
  }
  peripheral->setDelegate(weak_from_this());
  record("connected " + nameOf(peripheral->identifier()));
  // Asks only for kService; the chain continues in peripheralDidDiscoverServices.
  if (autoConnect) peripheral->discoverServices({kService});
}

void Node::centralManagerDidFailToConnect(CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
                                          const std::optional<BluetoothError>& error) {
  record("failed to connect " + nameOf(peripheral->identifier()) + suffix(error));
}

void Node::centralManagerDidDisconnectPeripheral(CentralManager&, const std::shared_ptr<Peripheral>& peripheral,
                                                 const std::optional<BluetoothError>& error) {
  record("disconnected " + nameOf(peripheral->identifier()) + suffix(error));
}

// --- PeripheralDelegate

void Node::peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                         const std::optional<BluetoothError>& error) {
  record("services " + nameOf(peripheral->identifier()) + suffix(error));
  // Stops on an error or when autoConnect is off. A peripheral with no service list is treated as
  // having no services.
  if (error || !autoConnect) return;
  for (const auto& s : peripheral->services().value_or(std::vector<std::shared_ptr<Service>>{}))
    if (s->uuid() == kService) peripheral->discoverCharacteristics({kCharacteristic}, s);
}

void Node::peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                                const std::shared_ptr<Service>& s,
                                                const std::optional<BluetoothError>& error) {
  record("characteristics " + nameOf(peripheral->identifier()) + suffix(error));
  // Characteristics are stored even without autoConnect, so a test that drives discovery by hand
  // can still use write and read.
  if (error) return;
  for (const auto& ch : s->characteristics().value_or(std::vector<std::shared_ptr<Characteristic>>{})) {
    // Only kCharacteristic is kept, and a later match for the same peripheral replaces the earlier
    // one.
    if (ch->uuid() != kCharacteristic) continue;
    {
      std::lock_guard lock(mutex_);
      characteristics_[peripheral->identifier()] = ch;
    }
    // Subscribing needs both flags, so turning off autoSubscribe stops the chain after discovery.
    if (autoConnect && autoSubscribe) peripheral->setNotifyValue(true, ch);
  }
}

void Node::peripheralDidModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                                       const std::vector<std::shared_ptr<Service>>& invalidated) {
  record("modified services " + nameOf(peripheral->identifier()) + " " + std::to_string(invalidated.size()));
}

void Node::peripheralDidUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                                    const std::shared_ptr<Characteristic>& ch, ValueUpdateKind kind,
                                    const std::optional<BluetoothError>& error) {
  // The kind of update picks the prefix: a notification gives "notified b …" and a read reply
  // gives "value b …", with an absent value printed as empty bytes. On an error, the line reads
  // "notification failed" or "read failed" instead.
  const std::string what = kind == ValueUpdateKind::notification ? "notified " : "value ";
  if (error)
    record((kind == ValueUpdateKind::notification ? "notification failed " : "read failed ") +
           nameOf(peripheral->identifier()) + suffix(error));
  else
    record(what + nameOf(peripheral->identifier()) + " " + veltrana::toString(ch->value().value_or(Bytes{})));
}

void Node::peripheralDidWriteValue(const std::shared_ptr<Peripheral>& peripheral, const std::shared_ptr<Characteristic>&,
                                   const std::optional<BluetoothError>& error) {
  record("write acknowledged " + nameOf(peripheral->identifier()) + suffix(error));
}

void Node::peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                                const std::shared_ptr<Characteristic>& ch,
                                                const std::optional<BluetoothError>& error) {
  // isNotifying is read after the update, so the line shows the state that is now in force.
  record("notifying " + nameOf(peripheral->identifier()) + (ch->isNotifying() ? " on" : " off") + suffix(error));
}

// --- PeripheralManagerDelegate

void Node::peripheralManagerDidUpdateState(PeripheralManager& manager) {
  record("peripheral " + std::string(toString(manager.state())));
}

void Node::peripheralManagerDidStartAdvertising(PeripheralManager&, const std::optional<BluetoothError>& error) {
  record("advertising" + suffix(error));
}

void Node::peripheralManagerDidSubscribe(PeripheralManager&, const std::shared_ptr<Central>& c,
                                         const std::shared_ptr<MutableCharacteristic>&) {
  record("subscribed " + nameOf(c->identifier()));
}

void Node::peripheralManagerDidUnsubscribe(PeripheralManager&, const std::shared_ptr<Central>& c,
                                           const std::shared_ptr<MutableCharacteristic>&) {
  record("unsubscribed " + nameOf(c->identifier()));
}

void Node::peripheralManagerDidReceiveRead(PeripheralManager& manager, const std::shared_ptr<AttRequest>& request) {
  record("read request " + nameOf(request->central()->identifier()));
  // Every read is answered with readAnswer and a success result, whatever the request asks for.
  request->setValue(readAnswer);
  manager.respond(request, AttError::success);
}

void Node::peripheralManagerDidReceiveWrite(PeripheralManager& manager,
                                            const std::vector<std::shared_ptr<AttRequest>>& requests) {
  // Each request in the batch is logged in turn, and lastWrite_ ends up holding the last one. When
  // writeResult is empty, nothing is answered, so the test can inspect lastWriteRequest and
  // respond itself.
  for (const auto& request : requests) {
    {
      std::lock_guard lock(mutex_);
      lastWrite_ = request;
    }
    record("write request " + nameOf(request->central()->identifier()) + " " +
           veltrana::toString(request->value().value_or(Bytes{})));
    if (writeResult) manager.respond(request, *writeResult);
  }
}

void Node::peripheralManagerIsReady(PeripheralManager&) { record("ready"); }

// --- AirWorld

AirWorld::AirWorld(AirOptions options, std::uint64_t seed) : world(seed), air(options) {}

// The order matters. The name is registered before the Node is made, and the authorisation is set
// before start creates the managers, so their first reports already use both. runUntilIdle then
// delivers those first state reports before the call returns.
Node& AirWorld::add(const std::string& name, Position position, Authorization authorization) {
  Environment& env = world.addDevice(name);
  air.place(env, position);
  air.setAuthorization(env, authorization);
  (*names_)[air.identifier(env)] = name;
  auto node = std::make_shared<Node>(name, env, names_);
  node->start();
  nodes_.push_back(node);
  world.runtime().runUntilIdle();
  return *node;
}

// Linear lookup in the order nodes were added; an unknown name throws out_of_range.
Node& AirWorld::operator[](const std::string& name) {
  for (auto& node : nodes_)
    if (node->name == name) return *node;
  throw std::out_of_range("no node " + name);
}

// b advertises and a scans with autoConnect on, and settle then runs two virtual seconds for the
// whole chain. Nothing is checked here, so callers assert on the logs themselves.
void AirWorld::link(Node& a, Node& b) {
  b.publish();
  a.autoConnect = true;
  a.scan();
  settle();
}

}  // namespace veltrana::platform::bluetooth::testing
