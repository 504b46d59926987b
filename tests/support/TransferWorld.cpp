/*
 * Builds test devices that each pair a transfer engine with a host that plays both Bluetooth
 * roles, and links them over one simulated air. TransferWorld::add creates the device, its engine
 * and both managers. link then publishes and advertises the peripheral's service and lets the
 * central scan, connect, discover and subscribe until each side holds a BLEPeer for the other.
 * Platform callbacks land on Device, which keeps connectedPeers, records traffic in log, received,
 * sent and lost, and forwards the rest to the engine.
 */
#include "support/TransferWorld.h"

#include <algorithm>

namespace veltrana::testing {

namespace {

const bt::BluetoothUuid kService = *bt::BluetoothUuid::parse("3F1E8C2A-6B4D-4E0F-9A71-5C2D8E4B7A10");
const bt::BluetoothUuid kCharacteristic = *bt::BluetoothUuid::parse("9D4C2B1A-0E7F-4A6B-8C5D-3E2F1A0B9C8D");
const bt::BluetoothUuid kOtherCharacteristic =
    *bt::BluetoothUuid::parse("1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D");

// Yields text to append to a log line with its own leading space, for example " error att 14" for
// an ATT error with code 14, or nothing when there is no error.
std::string errorText(const std::optional<bt::BluetoothError>& error) {
  if (!error) return "";
  return std::string(error->domain == bt::BluetoothError::Domain::att ? " error att " : " error bluetooth ") +
         std::to_string(error->code);
}

}  // namespace

// Values wrap at 256: length 3 from 0xFE gives FE FF 00.
Bytes counting(std::size_t length, std::uint8_t start) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
  return bytes;
}

// Both characteristics get the same properties and permissions, and the service holds both.
// Nothing is published here; link adds the service to the peripheral manager.
Device::Device(TransferWorld& world, std::string name, platform::Environment& env)
    : name(std::move(name)), env(env), world_(world) {
  const auto properties = bt::CharacteristicProperties::read | bt::CharacteristicProperties::write |
                          bt::CharacteristicProperties::notify;
  const auto permissions = bt::AttributePermissions::readable | bt::AttributePermissions::writeable;
  characteristic =
      std::make_shared<bt::MutableCharacteristic>(kCharacteristic, properties, std::nullopt, permissions);
  otherCharacteristic = std::make_shared<bt::MutableCharacteristic>(kOtherCharacteristic, properties,
                                                                    std::nullopt, permissions);
  service = std::make_shared<bt::MutableService>(kService, true);
  service->setCharacteristics({characteristic, otherCharacteristic});
}

// Unknown identifiers fall back to their string form. Names are registered in TransferWorld::add
// under each device's air identifier.
std::string Device::nameOf(const Uuid& identifier) const {
  auto it = world_.names.find(identifier);
  return it == world_.names.end() ? identifier.toString() : it->second;
}

// Matches by the platform object's address through isPeer, so it finds both central-side and
// peripheral-side peers.
std::shared_ptr<BLEPeer> Device::peerFor(const void* cbPeer) const {
  for (const auto& peer : connectedPeers)
    if (peer->isPeer(cbPeer)) return peer;
  return nullptr;
}

// Identifies the other device by its air identifier and gives null until link has made the peer.
std::shared_ptr<BLEPeer> Device::peerOf(const Device& other) const {
  const Uuid id = world_.air.identifier(other.env);
  for (const auto& peer : connectedPeers)
    if (peer->cbPeerIdentifier() == id) return peer;
  return nullptr;
}

// The transaction id comes from this device's seeded random source, so a run repeats its ids. The
// peer is looked up at call time and may be null.
Uuid Device::send(const Device& other, const Bytes& metadata, const std::optional<Bytes>& payload) {
  const Uuid id = Uuid::random(env.random());
  engine->send(metadata, payload, peerOf(other), id);
  return id;
}

// Filled only in the central role, when a listed peripheral is discovered.
std::shared_ptr<bt::Peripheral> Device::peripheralOf(const Device& other) const {
  auto it = peripherals_.find(world_.air.identifier(other.env));
  return it == peripherals_.end() ? nullptr : it->second;
}

// Gives null until services and characteristics have been discovered, because value_or turns "not
// yet known" into an empty list.
std::shared_ptr<bt::Characteristic> Device::characteristicOf(const Device& other,
                                                             bool other_characteristic) const {
  auto peripheral = peripheralOf(other);
  if (!peripheral) return nullptr;
  const auto services = peripheral->services().value_or(std::vector<std::shared_ptr<bt::Service>>{});
  for (const auto& s : services)
    for (const auto& c : s->characteristics().value_or(std::vector<std::shared_ptr<bt::Characteristic>>{}))
      if (c->uuid() == (other_characteristic ? kOtherCharacteristic : kCharacteristic)) return c;
  return nullptr;
}

// Counts log lines equal to the whole of `line`, not those that only start with it.
std::size_t Device::count(const std::string& line) const {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), line));
}

// Only peers still in connectedPeers are handled, so a repeated loss report is ignored. With
// dropsLostPeers off, the peer stays and transferEngineIsLinked keeps answering true, but its name
// still goes to `lost` and the engine still drops its transfers.
void Device::handleDisconnection(const std::shared_ptr<BLEPeer>& peer) {
  auto it = std::find(connectedPeers.begin(), connectedPeers.end(), peer);
  if (it == connectedPeers.end()) return;
  if (dropsLostPeers) connectedPeers.erase(it);
  lost.push_back(nameOf(peer->cbPeerIdentifier()));
  engine->discardTransfers(peer);
}

void Device::transferEngineDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                            const std::shared_ptr<BLEPeer>& from) {
  received.push_back({metadata, payload, nameOf(from->cbPeerIdentifier()), world_.now()});
}

void Device::transferEngineDidSendTransaction(const Uuid& transactionID) {
  sent.push_back(transactionID);
  lastSentAt = world_.now();
}

// Losses the engine detects take the same path as platform disconnects and unsubscribes.
void Device::transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& peer) {
  handleDisconnection(peer);
}

void Device::centralManagerDidDiscover(bt::CentralManager& manager,
                                       const std::shared_ptr<bt::Peripheral>& peripheral,
                                       const bt::AdvertisementData&, int) {
  // Ignores any peripheral not listed in connectTo, so only devices named in link are connected.
  if (std::find(connectTo.begin(), connectTo.end(), peripheral->identifier()) == connectTo.end()) return;
  peripherals_[peripheral->identifier()] = peripheral;
  manager.connect(peripheral);
}

void Device::centralManagerDidConnect(bt::CentralManager&,
                                      const std::shared_ptr<bt::Peripheral>& peripheral) {
  // weak_from_this works only because add creates every Device with make_shared.
  peripheral->setDelegate(weak_from_this());
  peripheral->discoverServices({kService});
}

void Device::centralManagerDidDisconnectPeripheral(bt::CentralManager&,
                                                   const std::shared_ptr<bt::Peripheral>& peripheral,
                                                   const std::optional<bt::BluetoothError>& error) {
  if (keepsLog) log.push_back("disconnected " + nameOf(peripheral->identifier()) + errorText(error));
  if (auto peer = peerFor(peripheral.get())) handleDisconnection(peer);
}

void Device::peripheralDidDiscoverServices(const std::shared_ptr<bt::Peripheral>& peripheral,
                                           const std::optional<bt::BluetoothError>&) {
  // Asks for every service's characteristics. The next callback picks out the transfer
  // characteristic.
  for (const auto& s : peripheral->services().value_or(std::vector<std::shared_ptr<bt::Service>>{}))
    peripheral->discoverCharacteristics({}, s);
}

void Device::peripheralDidDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& peripheral,
                                                  const std::shared_ptr<bt::Service>& service,
                                                  const std::optional<bt::BluetoothError>&) {
  for (const auto& c :
       service->characteristics().value_or(std::vector<std::shared_ptr<bt::Characteristic>>{})) {
    // Only the transfer characteristic gets a peer. The central subscribes to it and wraps it in a
    // BLEPeer with randomly drawn advertising info.
    if (c->uuid() != kCharacteristic) continue;
    peripheral->setNotifyValue(true, c);
    BLENearbyPeer nearby{peripheral, BLEAdvertisingInfo{Uuid::random(env.random()), 1, DeviceType::iOS}};
    connectedPeers.push_back(std::make_shared<BLEPeer>(nearby, c, env.clock().now()));
  }
}

void Device::peripheralDidUpdateValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                      const std::shared_ptr<bt::Characteristic>& characteristic,
                                      bt::ValueUpdateKind kind,
                                      const std::optional<bt::BluetoothError>& error) {
  // Updates on the other characteristic are logged but never reach the engine.
  if (characteristic->uuid() != kCharacteristic) {
    if (keepsLog) log.push_back("other update" + errorText(error));
    return;
  }
  const std::optional<Bytes> value = characteristic->value();
  // The log line shows the error text when there is one, otherwise the value in hex, for example
  // "update 03".
  if (keepsLog) log.push_back("update" + (error ? errorText(error) : " " + toHex(value.value_or(Bytes{}))));
  engine->didUpdateValue(peerFor(peripheral.get()), value, kind, error);
}

void Device::peripheralDidWriteValue(const std::shared_ptr<bt::Peripheral>& peripheral,
                                     const std::shared_ptr<bt::Characteristic>& characteristic,
                                     const std::optional<bt::BluetoothError>& error) {
  // Acknowledged writes to the other characteristic go to the callback and skip both the log and
  // the engine.
  if (onOtherCharacteristicWrite && characteristic && characteristic->uuid() == kOtherCharacteristic) {
    onOtherCharacteristicWrite();
    return;
  }
  if (keepsLog) log.push_back("ack" + errorText(error));
  engine->didWriteValue(peripheral, peerFor(peripheral.get()), error);
}

void Device::peripheralDidUpdateNotificationState(const std::shared_ptr<bt::Peripheral>&,
                                                  const std::shared_ptr<bt::Characteristic>&,
                                                  const std::optional<bt::BluetoothError>&) {}

void Device::peripheralManagerDidSubscribe(bt::PeripheralManager&,
                                           const std::shared_ptr<bt::Central>& central,
                                           const std::shared_ptr<bt::MutableCharacteristic>&) {
  // The peripheral side makes its peer for the other device when that device subscribes.
  connectedPeers.push_back(std::make_shared<BLEPeer>(central, env.clock().now()));
}

void Device::peripheralManagerDidUnsubscribe(bt::PeripheralManager&,
                                             const std::shared_ptr<bt::Central>& central,
                                             const std::shared_ptr<bt::MutableCharacteristic>&) {
  // The engine learns of the unsubscribe first, then the host drops the peer if it holds one.
  engine->centralDidUnsubscribe(central);
  if (auto peer = peerFor(central.get())) handleDisconnection(peer);
}

void Device::peripheralManagerDidReceiveRead(bt::PeripheralManager&,
                                             const std::shared_ptr<bt::AttRequest>& request) {
  if (keepsLog) log.push_back("read from " + nameOf(request->central()->identifier()));
  engine->didReceiveReadRequest(request);
}

void Device::peripheralManagerDidReceiveWrite(bt::PeripheralManager& manager,
                                              const std::vector<std::shared_ptr<bt::AttRequest>>& requests) {
  std::vector<BLETransferEngine::WriteRequest> writes;
  for (const auto& request : requests) {
    if (onOtherCharacteristicWrite && request->characteristic() &&
        request->characteristic()->uuid() == kOtherCharacteristic) {
      // Answered with success at once, before the callback runs, and kept out of the batch for the
      // engine.
      manager.respond(request, bt::AttError::success);
      onOtherCharacteristicWrite();
      continue;
    }
    if (keepsLog)
      log.push_back("write from " + nameOf(request->central()->identifier()) + " " +
                    toHex(request->value().value_or(Bytes{})));
    writes.push_back({request, peerFor(request->central().get())});
  }
  // With a callback set, a batch made only of other-characteristic writes is not passed on.
  // Without one, the engine receives every batch, even an empty one.
  if (!writes.empty() || !onOtherCharacteristicWrite) engine->didReceiveWriteRequests(writes);
}

void Device::peripheralManagerIsReady(bt::PeripheralManager&) {
  if (keepsLog) log.push_back("ready");
  engine->peripheralManagerIsReadyToUpdateSubscribers();
}

TransferWorld::TransferWorld(bt::AirOptions options) : air(options) {}

// The device is made by make_shared and registered in names before its managers exist. This way
// callbacks fired during creation can use weak_from_this and resolve names.
Device& TransferWorld::add(const std::string& name, BLETransferEngine::Settings settings) {
  platform::Environment& env = world.addDevice(name);
  air.join(env);
  names[air.identifier(env)] = name;
  auto device = std::make_shared<Device>(*this, name, env);
  device->engine = BLETransferEngine::make(env, device, settings);
  device->central = bt::CentralManager::make(env, device, bt::ManagerOptions{false});
  device->peripheralManager = bt::PeripheralManager::make(env, device, bt::ManagerOptions{false});
  // Runs whatever the new managers scheduled, so the device is settled before it is returned.
  world.runtime().runUntilIdle();
  devices_.push_back(device);
  return *device;
}

void TransferWorld::link(Device& central, Device& peripheral) {
  peripheral.peripheralManager->add(peripheral.service);
  bt::AdvertisementData data;
  data.localName = peripheral.name;
  data.serviceUuids = {kService};
  peripheral.peripheralManager->stopAdvertising();
  peripheral.peripheralManager->startAdvertising(data);
  // Lets the central's discovery callback accept this peripheral.
  central.connectTo.push_back(air.identifier(peripheral.env));
  central.central->scanForPeripherals({kService});
  // Waits at most ten simulated seconds for both sides to hold a peer, and throws if they never
  // do.
  const bool linked = world.runtime().runUntil(
      [&] { return central.peerOf(peripheral) && peripheral.peerOf(central); }, platform::seconds(10));
  if (!linked)
    throw std::runtime_error("TransferWorld: no link from " + central.name + " to " + peripheral.name);
  // Scanning stops once linked, then two seconds pass so link-time traffic finishes before the
  // test acts.
  central.central->stopScan();
  settle();
}

}  // namespace veltrana::testing
