// One payload at a time over one link on the simulated air, through the
// transfer engines of both ends, in both ways a transaction travels:
//
// LinkWrites: the central writes the chunks with response (chunks of the
//   longest write, 512 bytes, sent as prepared writes where they exceed the
//   MTU's single write).
// LinkReads: the peripheral notifies readRequest and the central reads the
//   chunks (chunks of the longest notification, MTU - 3 bytes, at most the
//   512 bytes a read answer carries).
//
// Each case sets both devices' MTU (23, 185, 517) and moves 1 KiB, 16 KiB or
// 128 KiB of payload (with kMetadataSize bytes of metadata), and also the
// largest payload the framing carries at the case's chunk size (bytes:0):
// 255 payload chunks. A case the framing refuses (more than 255 chunks in a
// part) is reported as skipped with the reason; 128 KiB is such a case at
// every MTU (256 chunks even at the largest chunk size, 512 bytes).
//
// Counters:
// - ideal_ratio: the air's ideal time for the framing's chunks
//   (Air::idealTransferTime) over the measured virtual time, summed over all
//   iterations; 1.0 is a link that never idles.
//   The ideal of writes is the writes of the chunks. The ideal of reads is the
//   reads of the chunks: the air lets the central's first read go in the very
//   connection event that carried the readRequest notification, so the
//   notification costs no event of its own on an ideal link.
//   The measured time runs from the send to the moment both the receiver has
//   the packet and the sender has reported the transaction. The ideal counts
//   no wait for a first connection event, so each transfer is started at one:
//   the central writes a byte to a start characteristic, and the send is made
//   when that exchange's event reaches the sender (the acknowledgement at the
//   central, the write request at the peripheral). An ideal link then carries
//   the n chunks' exchanges in the n events that follow. The link keeps the
//   air's jitter, which averages out over the iterations.
// - cpu_per_chunk_us: CPU time per chunk (engines, air and runtime together).
// - chunks, ideal_ms, virtual_ms: per transfer.
//
//   build/bench/bench_link --benchmark_format=json

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/BLEError.h"
#include "link/BLEPeer.h"
#include "link/BLETransaction.h"
#include "link/BLETransferEngine.h"
#include "link/DataPartitioner.h"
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
using platform::Duration;

const bt::BluetoothUuid kService = *bt::BluetoothUuid::parse("3F1E8C2A-6B4D-4E0F-9A71-5C2D8E4B7A10");
const bt::BluetoothUuid kCharacteristic = *bt::BluetoothUuid::parse("9D4C2B1A-0E7F-4A6B-8C5D-3E2F1A0B9C8D");
// A write to it starts the next transfer, in the connection event that carries it.
const bt::BluetoothUuid kStartCharacteristic =
    *bt::BluetoothUuid::parse("1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D");

/// The metadata of a typical message.
constexpr std::size_t kMetadataSize = 128;

enum class Direction { writes, reads };

// A device with a transfer engine and the least of a Bluetooth manager: one
// link, whose peer it keeps; values of the start characteristic are not the
// engine's and go to `onStart`.
struct Device : BLETransferEngine::Host,
                bt::CentralManagerDelegate,
                bt::PeripheralDelegate,
                bt::PeripheralManagerDelegate,
                std::enable_shared_from_this<Device> {
  explicit Device(platform::Environment& env) : env(env) {
    const auto properties = bt::CharacteristicProperties::read | bt::CharacteristicProperties::write |
                            bt::CharacteristicProperties::notify;
    const auto permissions = bt::AttributePermissions::readable | bt::AttributePermissions::writeable;
    characteristic =
        std::make_shared<bt::MutableCharacteristic>(kCharacteristic, properties, std::nullopt, permissions);
    auto start =
        std::make_shared<bt::MutableCharacteristic>(kStartCharacteristic, bt::CharacteristicProperties::write,
                                                    std::nullopt, bt::AttributePermissions::writeable);
    service = std::make_shared<bt::MutableService>(kService, true);
    service->setCharacteristics({characteristic, start});
  }

  platform::Duration now() const { return env.clock().uptime(); }

  // BLETransferEngine::Host
  void transferEngineDidReceivePacket(const Bytes&, const std::optional<Bytes>&,
                                      const std::shared_ptr<BLEPeer>&) override {
    ++received;
    receivedAt = now();
  }
  void transferEngineDidSendTransaction(const Uuid&) override {
    ++sent;
    sentAt = now();
  }
  void transferEngineDidLosePeer(const std::shared_ptr<BLEPeer>& lostPeer) override {
    lost = true;
    engine->discardTransfers(lostPeer);
  }
  std::shared_ptr<bt::CentralManager> transferEngineCentralManager() override { return central; }
  std::shared_ptr<bt::PeripheralManager> transferEnginePeripheralManager() override { return manager; }
  std::shared_ptr<bt::MutableCharacteristic> transferEnginePeripheralCharacteristic() override {
    return characteristic;
  }

  // Central role.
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
      p->discoverCharacteristics({}, s);
  }
  void peripheralDidDiscoverCharacteristics(const std::shared_ptr<bt::Peripheral>& p,
                                            const std::shared_ptr<bt::Service>& s,
                                            const std::optional<bt::BluetoothError>&) override {
    for (const auto& c : s->characteristics().value_or(std::vector<std::shared_ptr<bt::Characteristic>>{})) {
      if (c->uuid() == kStartCharacteristic) {
        startCharacteristic = c;
      } else if (c->uuid() == kCharacteristic) {
        p->setNotifyValue(true, c);
        peer =
            std::make_shared<BLEPeer>(BLENearbyPeer{p, {Uuid(), 1, DeviceType::iOS}}, c, env.clock().now());
      }
    }
  }
  void peripheralDidUpdateValue(const std::shared_ptr<bt::Peripheral>&,
                                const std::shared_ptr<bt::Characteristic>& c,
                                const std::optional<bt::BluetoothError>& error) override {
    engine->didUpdateValue(peer, c->value(), error);
  }
  void peripheralDidWriteValue(const std::shared_ptr<bt::Peripheral>& p,
                               const std::shared_ptr<bt::Characteristic>& c,
                               const std::optional<bt::BluetoothError>& error) override {
    if (c && c->uuid() == kStartCharacteristic) {
      if (onStart) onStart();
      return;
    }
    engine->didWriteValue(p, peer, error);
  }

  // Peripheral role.
  void peripheralManagerDidUpdateState(bt::PeripheralManager&) override {}
  void peripheralManagerDidSubscribe(bt::PeripheralManager&, const std::shared_ptr<bt::Central>& c,
                                     const std::shared_ptr<bt::MutableCharacteristic>&) override {
    peer = std::make_shared<BLEPeer>(c, env.clock().now());
  }
  void peripheralManagerDidReceiveRead(bt::PeripheralManager&,
                                       const std::shared_ptr<bt::AttRequest>& r) override {
    engine->didReceiveReadRequest(r);
  }
  void peripheralManagerDidReceiveWrite(
      bt::PeripheralManager& m, const std::vector<std::shared_ptr<bt::AttRequest>>& requests) override {
    std::vector<BLETransferEngine::WriteRequest> writes;
    for (const auto& r : requests) {
      if (r->characteristic() && r->characteristic()->uuid() == kStartCharacteristic) {
        m.respond(r, bt::AttError::success);
        if (onStart) onStart();
      } else {
        writes.push_back({r, peer});
      }
    }
    if (!writes.empty()) engine->didReceiveWriteRequests(writes);
  }
  void peripheralManagerIsReady(bt::PeripheralManager&) override {
    engine->peripheralManagerIsReadyToUpdateSubscribers();
  }

  platform::Environment& env;
  std::shared_ptr<BLETransferEngine> engine;
  std::shared_ptr<bt::CentralManager> central;
  std::shared_ptr<bt::PeripheralManager> manager;
  std::shared_ptr<bt::MutableCharacteristic> characteristic;
  std::shared_ptr<bt::MutableService> service;
  std::shared_ptr<BLEPeer> peer;
  std::shared_ptr<bt::Characteristic> startCharacteristic;  // central role
  std::function<void()> onStart;
  std::size_t received = 0;
  std::size_t sent = 0;
  Duration receivedAt{};
  Duration sentAt{};
  bool lost = false;
};

// A central linked to a peripheral, both with the given maximum MTU, on the
// air's default timing.
struct Link {
  explicit Link(int mtu) {
    for (auto* env : {&centralEnv, &peripheralEnv}) {
      env->logger().setHandler([](const platform::LogRecord&) {});
      air.join(*env);
      air.setMaximumMtu(*env, mtu);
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
    linked =
        runtime->runUntil([&] { return central->peer && central->startCharacteristic && peripheral->peer; },
                          platform::seconds(10));
    central->central->stopScan();
    runtime->advance(platform::seconds(1));
  }
  ~Link() {
    // The managers and engines before their environments.
    central.reset();
    peripheral.reset();
  }

  Device& sender(Direction d) { return d == Direction::writes ? *central : *peripheral; }
  Device& receiver(Direction d) { return d == Direction::writes ? *peripheral : *central; }

  /// Moves one transaction from the sender to the receiver, started at a
  /// connection event; answers its virtual time, or nothing when it did not
  /// end within `limit`.
  std::optional<Duration> transfer(Direction direction, const Bytes& metadata,
                                   const std::optional<Bytes>& payload, Duration limit) {
    Device& from = sender(direction);
    Device& to = receiver(direction);
    const std::size_t sent = from.sent + 1;
    const std::size_t received = to.received + 1;
    Duration startedAt{};
    from.onStart = [&] {
      startedAt = from.now();
      from.engine->send(metadata, payload, from.peer, Uuid::random(from.env.random()));
    };
    central->peer->connectionType().peripheral()->peripheral->writeValue(
        Bytes{0x00}, central->startCharacteristic, bt::WriteType::withResponse);
    const bool done = runtime->runUntil([&] { return from.sent == sent && to.received == received; }, limit);
    from.onStart = nullptr;
    if (!done || from.lost || to.lost) return std::nullopt;
    return std::max(from.sentAt, to.receivedAt) - startedAt;
  }

  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  platform::Environment centralEnv{
      runtime, {.name = "central", .random = std::make_shared<platform::SeededRandom>(1)}};
  platform::Environment peripheralEnv{
      runtime, {.name = "peripheral", .random = std::make_shared<platform::SeededRandom>(2)}};
  bt::Air air;
  std::shared_ptr<Device> central;
  std::shared_ptr<Device> peripheral;
  bool linked = false;
};

Bytes filler(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

std::string kib(std::size_t bytes) {
  return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " bytes";
}

double milliseconds(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// state.range(0): the MTU; state.range(1): the payload in bytes, 0 for the
// largest the framing carries at the link's chunk size.
void LinkTransfer(benchmark::State& state, Direction direction) {
  const int mtu = static_cast<int>(state.range(0));
  Link link(mtu);
  if (!link.linked) {
    state.SkipWithError("the devices did not link up");
    return;
  }
  Device& from = link.sender(direction);
  const std::size_t chunkSize = BLETransaction::chunkSize(*from.peer);
  const std::size_t payloadSize = state.range(1) > 0 ? static_cast<std::size_t>(state.range(1))
                                                     : DataPartitioner::kMaximumChunksPerPart * chunkSize;
  const Bytes metadata = filler(kMetadataSize, 0x21);
  const std::optional<Bytes> payload = filler(payloadSize, 0x30);

  std::vector<std::size_t> chunkSizes;
  try {
    DataPartitioner framing(metadata, payload, chunkSize);
    for (const Bytes& chunk : framing.dataChunks()) chunkSizes.push_back(chunk.size());
  } catch (const BLEError&) {
    const std::size_t needed = (payloadSize + chunkSize - 1) / chunkSize;
    const std::string reason = "not framed: " + kib(payloadSize) + " in " + std::to_string(chunkSize) +
                               "-byte chunks needs " + std::to_string(needed) + " payload chunks (at most " +
                               std::to_string(DataPartitioner::kMaximumChunksPerPart) + ")";
    state.SkipWithError(reason.c_str());
    return;
  }
  const Duration ideal = link.air.idealTransferTime(
      link.centralEnv, link.peripheralEnv,
      direction == Direction::writes ? bt::Air::Transfer::writes : bt::Air::Transfer::reads, chunkSizes);
  const Duration limit = ideal * 10 + platform::seconds(10);

  Duration idealSum{};
  Duration measuredSum{};
  const std::clock_t cpuStart = std::clock();
  for (auto _ : state) {
    const std::optional<Duration> measured = link.transfer(direction, metadata, payload, limit);
    if (!measured) {
      state.SkipWithError("the transfer did not end");
      break;
    }
    idealSum += ideal;
    measuredSum += *measured;
  }
  const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  if (measuredSum <= Duration::zero()) return;

  const auto chunks = static_cast<double>(chunkSizes.size());
  const auto iterations = static_cast<double>(state.iterations());
  state.SetLabel(std::string(direction == Direction::writes ? "writes" : "reads") + ", " +
                 std::to_string(chunkSize) + "-byte chunks, " + kib(payloadSize));
  state.counters["ideal_ratio"] = milliseconds(idealSum) / milliseconds(measuredSum);
  state.counters["cpu_per_chunk_us"] = cpuSeconds * 1e6 / (chunks * iterations);
  state.counters["chunks"] = chunks;
  state.counters["ideal_ms"] = milliseconds(ideal);
  state.counters["virtual_ms"] = milliseconds(measuredSum) / iterations;
}

void LinkWrites(benchmark::State& state) {
  LinkTransfer(state, Direction::writes);
}
void LinkReads(benchmark::State& state) {
  LinkTransfer(state, Direction::reads);
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"mtu", "bytes"});
  for (int mtu : {23, 185, 517})
    for (int bytes : {1024, 16 * 1024, 128 * 1024, 0}) b->Args({mtu, bytes});
}

}  // namespace

BENCHMARK(LinkWrites)->Apply(cases);
BENCHMARK(LinkReads)->Apply(cases);
