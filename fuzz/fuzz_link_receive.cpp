// Arbitrary sequences of values from a peer, in either role, fed into the
// link's receive path: a central hears them as notifications or read answers,
// a peripheral as written values (over the simulated air). Nothing crashes,
// each side holds at most one open packet for its one peer, whatever is
// delivered has metadata; no work is left behind.
//
// Input: records of [flags][length][value...]. Flags bit 0: the value goes to
// the central (else it is written to the peripheral); bit 1: 11 s pass first,
// so the idle-packet rule takes effect.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "link/BLEPeer.h"
#include "link/BLETransferEngine.h"
#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/Gatt.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralManager.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"

namespace {

using namespace veltrana;
namespace bt = veltrana::platform::bluetooth;

const bt::BluetoothUuid kService = *bt::BluetoothUuid::parse("3F1E8C2A-6B4D-4E0F-9A71-5C2D8E4B7A10");
const bt::BluetoothUuid kCharacteristic = *bt::BluetoothUuid::parse("9D4C2B1A-0E7F-4A6B-8C5D-3E2F1A0B9C8D");

// A device with a transfer engine and the least of a Bluetooth manager: one
// link, kept whatever the peer sends (the host drops transfers, never the link).
struct Device : BLETransferEngine::Host,
                bt::CentralManagerDelegate,
                bt::PeripheralDelegate,
                bt::PeripheralManagerDelegate,
                std::enable_shared_from_this<Device> {
  explicit Device(platform::Environment& env) : env(env) {
    characteristic = std::make_shared<bt::MutableCharacteristic>(
        kCharacteristic,
        bt::CharacteristicProperties::read | bt::CharacteristicProperties::write |
            bt::CharacteristicProperties::notify,
        std::nullopt, bt::AttributePermissions::readable | bt::AttributePermissions::writeable);
    service = std::make_shared<bt::MutableService>(kService, true);
    service->setCharacteristics({characteristic});
  }

  void transferEngineDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>&,
                                      const std::shared_ptr<BLEPeer>&) override {
    // A first chunk carries at least one metadata byte.
    if (metadata.empty()) std::abort();
    ++delivered;
  }
  void transferEngineDidSendTransaction(const Uuid&) override { std::abort(); }  // nothing is sent
  void transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& p) override { engine->discardTransfers(p); }
  std::shared_ptr<bt::CentralManager> transferEngineCentralManager() override { return nullptr; }
  std::shared_ptr<bt::PeripheralManager> transferEnginePeripheralManager() override { return manager; }
  std::shared_ptr<bt::MutableCharacteristic> transferEnginePeripheralCharacteristic() override {
    return characteristic;
  }

  void centralManagerDidUpdateState(bt::CentralManager&) override {}
  void centralManagerDidDiscover(bt::CentralManager& m, const std::shared_ptr<bt::Peripheral>& p,
                                 const bt::AdvertisementData&, int) override {
    m.connect(p);
  }
  void centralManagerDidConnect(bt::CentralManager&, const std::shared_ptr<bt::Peripheral>& p) override {
    p->setDelegate(weak_from_this());
    p->discoverServices({kService});
  }
  void peripheralDidDiscoverServices(const std::shared_ptr<bt::Peripheral>& p,
                                     const std::optional<bt::BluetoothError>&) override {
    for (const auto& s : p->services().value_or(std::vector<std::shared_ptr<bt::Service>>{}))
      p->discoverCharacteristics({kCharacteristic}, s);
  }
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& p,
                                            const std::shared_ptr<bt::Service>& s,
                                            const std::optional<bt::BluetoothError>&) override {
    for (const auto& c : s->characteristics().value_or(std::vector<std::shared_ptr<bt::Characteristic>>{})) {
      p->setNotifyValue(true, c);
      peer = std::make_shared<BLEPeer>(BLENearbyPeer{p, {Uuid(), 1, DeviceType::iOS}}, c, env.clock().now());
    }
  }
  void peripheralDidUpdateValue(const std::shared_ptr<bt::Peripheral>&,
                                const std::shared_ptr<bt::Characteristic>& c,
                                const std::optional<bt::BluetoothError>& error) override {
    engine->didUpdateValue(peer, c->value(), error);
  }
  void peripheralManagerDidUpdateState(bt::PeripheralManager&) override {}
  void peripheralManagerDidSubscribe(bt::PeripheralManager&, const std::shared_ptr<bt::Central>& central,
                                     const std::shared_ptr<bt::MutableCharacteristic>&) override {
    peer = std::make_shared<BLEPeer>(central, env.clock().now());
  }
  void peripheralManagerDidReceiveRead(bt::PeripheralManager&,
                                       const std::shared_ptr<bt::AttRequest>& r) override {
    engine->didReceiveReadRequest(r);
  }
  void peripheralManagerDidReceiveWrite(
      bt::PeripheralManager&, const std::vector<std::shared_ptr<bt::AttRequest>>& requests) override {
    std::vector<BLETransferEngine::WriteRequest> writes;
    for (const auto& r : requests) writes.push_back({r, peer});
    engine->didReceiveWriteRequests(writes);
  }

  platform::Environment& env;
  std::shared_ptr<BLETransferEngine> engine;
  std::shared_ptr<bt::CentralManager> central;
  std::shared_ptr<bt::PeripheralManager> manager;
  std::shared_ptr<bt::MutableCharacteristic> characteristic;
  std::shared_ptr<bt::MutableService> service;
  std::shared_ptr<BLEPeer> peer;
  std::size_t delivered = 0;
};

struct World {
  World() {
    for (auto* env : {&centralEnv, &peripheralEnv}) {
      env->logger().setHandler([](const platform::LogRecord&) {});
      air.join(*env);
    }
    central = std::make_shared<Device>(centralEnv);
    peripheral = std::make_shared<Device>(peripheralEnv);
    for (auto& d : {central, peripheral}) {
      d->engine = BLETransferEngine::make(d->env, d);
      d->central = bt::CentralManager::make(d->env, d, bt::ManagerOptions{false});
      d->manager = bt::PeripheralManager::make(d->env, d, bt::ManagerOptions{false});
    }
    runtime->runUntilIdle();
    peripheral->manager->add(peripheral->service);
    peripheral->manager->startAdvertising({"p", {kService}, {}});
    central->central->scanForPeripherals({kService});
    if (!runtime->runUntil([&] { return central->peer && peripheral->peer; }, platform::seconds(10)))
      std::abort();
    central->central->stopScan();
    runtime->advance(platform::seconds(1));
  }

  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  platform::Environment centralEnv{
      runtime, {.name = "central", .random = std::make_shared<platform::SeededRandom>(1)}};
  platform::Environment peripheralEnv{
      runtime, {.name = "peripheral", .random = std::make_shared<platform::SeededRandom>(2)}};
  bt::Air air;
  std::shared_ptr<Device> central;
  std::shared_ptr<Device> peripheral;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // one link for the whole run
  const std::size_t writable =
      world->central->peer->connectionType().peripheral()->peripheral->maximumWriteValueLength(
          bt::WriteType::withResponse);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    Bytes value(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if (flags & 0x02) world->runtime->advance(platform::seconds(11));
    if (flags & 0x01) {
      world->central->engine->didUpdateValue(world->central->peer, value, std::nullopt);
    } else {
      if (value.size() > writable) value.resize(writable);
      auto link = world->central->peer->connectionType().peripheral();
      link->peripheral->writeValue(value, link->characteristic, bt::WriteType::withResponse);
    }
    world->runtime->advance(std::chrono::milliseconds(100));
    for (auto& d : {world->central, world->peripheral})
      if (d->engine->state().incomingPackets > 1) std::abort();
  }
  // Leave no state for the next input.
  world->central->engine->reset();
  world->peripheral->engine->reset();
  world->runtime->advance(std::chrono::milliseconds(500));
  // Nothing the values caused is left waiting (reads are answered, no timer re-arms).
  if (world->runtime->pendingTasks() > 16) std::abort();
  return 0;
}
