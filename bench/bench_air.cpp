// The simulated air under load: how many link events (deliveries on the
// devices' main queues) it processes per second of wall time, and how that
// holds from 10 to 1,000 devices.
//
// AirTraffic: devices on a line, each connected to its right-hand neighbour,
// every central writing with response as fast as acknowledgements come back.
// AirDiscoveryChurn: devices on a square grid, all advertising; every 200 ms
// of virtual time a tenth of them move and all start a new scan, so each
// hears its current neighbours again.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "veltrana/platform/Environment.h"
#include "platform/bluetooth/Air.h"
#include "platform/bluetooth/Bluetooth.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"

namespace {

using namespace veltrana;
using namespace veltrana::platform;
using namespace veltrana::platform::bluetooth;

// Every device advertises this service and scans for it, so scans report only devices of this
// benchmark.
const BluetoothUuid kService = BluetoothUuid::from16Bit(0xFEED);
// The single characteristic each peripheral offers: writable with response and notifiable;
// centrals discover only this one.
const BluetoothUuid kCharacteristic = BluetoothUuid::from16Bit(0xBEEF);

// Each device plays both roles. Its peripheral manager advertises its index as local name and
// acknowledges every write. Its central connects to the device named index + 1 (when connectRight
// is set), discovers the characteristic and, once traffic starts, writes again on each
// acknowledgement.
class Device : public CentralManagerDelegate,
               public PeripheralDelegate,
               public PeripheralManagerDelegate,
               public std::enable_shared_from_this<Device> {
 public:
  // Seeding with 1000 + index gives each device its own random stream that repeats from run to
  // run, and passing the shared runtime puts every device on one virtual clock.
  Device(int index, std::shared_ptr<SimulatedRuntime> runtime, bool connectRight) : index_(index), connectRight_(connectRight) {
    EnvironmentOptions options;
    options.name = "device-" + std::to_string(index);
    options.random = std::make_shared<SeededRandom>(1000 + index);
    env = std::make_unique<Environment>(std::move(runtime), options);
    characteristic_ = std::make_shared<MutableCharacteristic>(
        kCharacteristic, CharacteristicProperties::write | CharacteristicProperties::notify, std::nullopt,
        AttributePermissions::writeable);
    service_ = std::make_shared<MutableService>(kService, true);
    service_->setCharacteristics({characteristic_});
  }

  // The managers are made here and not in the constructor because weak_from_this is empty until a
  // shared_ptr owns the object; callers must create devices with make_shared before calling start.
  void start() {
    central_ = CentralManager::make(*env, weak_from_this(), ManagerOptions{false});
    peripheralManager_ = PeripheralManager::make(*env, weak_from_this(), ManagerOptions{false});
  }

  // Only the first write is issued here; every later one comes from peripheralDidWriteValue, so
  // each link keeps one write in flight.
  void startTraffic() {
    traffic_ = true;
    if (peer_ && remote_) peer_->writeValue(payload_, remote_, WriteType::withResponse);
  }
  // True once characteristic discovery has stored a remote characteristic.
  bool linked() const { return remote_ != nullptr; }
  /// A new scan, so every neighbour is reported again.
  void rescan() { central_->scanForPeripherals({kService}); }

  std::unique_ptr<Environment> env;

  void centralManagerDidUpdateState(CentralManager& central) override {
    if (central.state() == ManagerState::poweredOn) central.scanForPeripherals({kService});
  }
  void centralManagerDidDiscover(CentralManager& central, const std::shared_ptr<Peripheral>& peripheral,
                                 const AdvertisementData& data, int) override {
    // The name match links device i only to device i + 1, so the devices form a chain of count - 1
    // links.
    if (connectRight_ && data.localName == std::to_string(index_ + 1)) central.connect(peripheral);
  }
  void centralManagerDidConnect(CentralManager&, const std::shared_ptr<Peripheral>& peripheral) override {
    peripheral->setDelegate(weak_from_this());
    peripheral->discoverServices({kService});
  }
  void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                     const std::optional<BluetoothError>&) override {
    for (const auto& s : peripheral->services().value_or(std::vector<std::shared_ptr<Service>>{}))
      peripheral->discoverCharacteristics({kCharacteristic}, s);
  }
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                            const std::shared_ptr<Service>& service,
                                            const std::optional<BluetoothError>&) override {
    // Only kCharacteristic was requested, so the stored peer and characteristic are those of the
    // last one reported.
    for (const auto& ch : service->characteristics().value_or(std::vector<std::shared_ptr<Characteristic>>{})) {
      peer_ = peripheral;
      remote_ = ch;
      peripheral->setNotifyValue(true, ch);
    }
  }
  // The next write waits for this acknowledgement, which ties the write rate to the air's round
  // trip; the error argument is not checked.
  void peripheralDidWriteValue(const std::shared_ptr<Peripheral>& peripheral, const std::shared_ptr<Characteristic>& ch,
                               const std::optional<BluetoothError>&) override {
    if (traffic_) peripheral->writeValue(payload_, ch, WriteType::withResponse);
  }

  // The service and advertisement go up only once the manager is powered on; the advertised index
  // is what centrals match against.
  void peripheralManagerDidUpdateState(PeripheralManager& manager) override {
    if (manager.state() != ManagerState::poweredOn) return;
    manager.add(service_);
    AdvertisementData data;
    data.localName = std::to_string(index_);
    data.serviceUuids = {kService};
    manager.startAdvertising(data);
  }
  void peripheralManagerDidReceiveWrite(PeripheralManager& manager,
                                        const std::vector<std::shared_ptr<AttRequest>>& requests) override {
    // Answering success is what produces the acknowledgement that drives the central's next write.
    for (const auto& request : requests) manager.respond(request, AttError::success);
  }

 private:
  int index_;
  bool connectRight_;
  bool traffic_ = false;
  Bytes payload_ = Bytes(100, 0x5A);
  std::shared_ptr<MutableCharacteristic> characteristic_;
  std::shared_ptr<MutableService> service_;
  std::shared_ptr<CentralManager> central_;
  std::shared_ptr<PeripheralManager> peripheralManager_;
  std::shared_ptr<Peripheral> peer_;
  std::shared_ptr<Characteristic> remote_;
};

struct World {
  std::shared_ptr<SimulatedRuntime> runtime = std::make_shared<SimulatedRuntime>();
  Air air;
  std::vector<std::shared_ptr<Device>> devices;

  ~World() {
    devices.clear();  // managers before their environments
  }
};

// Events are counted from eventsBefore, so setup is excluded. kIsRate divides by the loop's wall
// time; the virtual rate divides by simulated seconds, e.g. 50,000 events over 10 virtual seconds
// gives 5,000.
void report(benchmark::State& state, const World& world, std::uint64_t eventsBefore, double virtualSeconds) {
  auto events = static_cast<double>(world.air.statistics().events - eventsBefore);
  state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
  state.counters["events_per_virtual_s"] = events / virtualSeconds;
  state.counters["devices"] = static_cast<double>(world.devices.size());
}

void AirTraffic(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World world;
  // At 0.8 of the range, neighbours hear each other, while devices two apart, at 1.6 of the range,
  // do not.
  const double spacing = world.air.options().range * 0.8;
  for (int i = 0; i < count; ++i) {
    // The last device has no right-hand neighbour, so it only accepts a connection.
    auto device = std::make_shared<Device>(i, world.runtime, i + 1 < count);
    world.air.place(*device->env, {i * spacing, 0});
    world.devices.push_back(device);
  }
  for (auto& device : world.devices) device->start();
  // Three virtual seconds let scanning, connecting and discovery finish before links are counted.
  world.runtime->advance(seconds(3));
  int linked = 0;
  for (auto& device : world.devices) linked += device->linked();
  // A chain of n devices has n - 1 links, e.g. 9 for 10 devices.
  if (linked != count - 1) state.SkipWithError("the line did not link up");
  for (auto& device : world.devices) device->startTraffic();

  std::uint64_t before = world.air.statistics().events;
  double virtualSeconds = 0;
  for (auto _ : state) {
    // The loop times the wall time needed to simulate one second of traffic.
    world.runtime->advance(seconds(1));
    virtualSeconds += 1;
  }
  report(state, world, before, virtualSeconds);
}
BENCHMARK(AirTraffic)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void AirDiscoveryChurn(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  World world;
  const double spacing = world.air.options().range * 0.8;
  // The smallest square that fits all devices: 10 devices give side 4 (rows of 4, 4, 2); 1,000
  // give side 32.
  const int side = static_cast<int>(std::ceil(std::sqrt(count)));
  for (int i = 0; i < count; ++i) {
    auto device = std::make_shared<Device>(i, world.runtime, false);
    world.air.place(*device->env, {(i % side) * spacing, (i / side) * spacing});
    world.devices.push_back(device);
  }
  for (auto& device : world.devices) device->start();
  world.runtime->advance(seconds(1));

  SeededRandom random(7);
  // Positions are drawn as integers in hundredths and divided by 100, so a moved device lands
  // within the grid's square at a step of 0.01.
  const auto extent = static_cast<std::uint32_t>(side * spacing * 100);
  std::uint64_t before = world.air.statistics().events;
  double virtualSeconds = 0;
  for (auto _ : state) {
    // A tenth of the devices move, at least one: 10 devices move 1, 1,000 move 100; the same
    // device may be drawn twice.
    for (int moved = 0; moved < std::max(1, count / 10); ++moved) {
      auto& device = world.devices[random.uniform(static_cast<std::uint32_t>(count))];
      world.air.place(*device->env, {random.uniform(extent) / 100.0, random.uniform(extent) / 100.0});
    }
    // A new scan makes every device report its current neighbours again, which is the discovery
    // load being measured.
    for (auto& device : world.devices) device->rescan();
    world.runtime->advance(seconds(0.2));
    virtualSeconds += 0.2;
  }
  report(state, world, before, virtualSeconds);
}
BENCHMARK(AirDiscoveryChurn)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
