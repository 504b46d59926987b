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
//   the central writes a byte to a second characteristic, and the send is made
//   when that exchange's event reaches the sender (the acknowledgement at the
//   central, the write request at the peripheral). An ideal link then carries
//   the n chunks' exchanges in the n events that follow. The link keeps the
//   air's jitter, which averages out over the iterations.
// - physical_ratio: the measured virtual time over the time the same bytes
//   (3 header bytes, the metadata and the payload) would take if every ATT
//   exchange were full: MTU - 3 bytes per write request, MTU - 1 bytes per
//   read response, one exchange per connection event (the air carries one
//   request/response exchange per event; the packet budget per event bounds
//   only notifications, which carry no data here). Its baseline comes from
//   the byte count, the connection's MTU and its connection interval alone,
//   never from the framing's chunks, so it shows what the framing itself
//   costs: 512-byte chunks sent as prepared writes (MTU - 5 bytes per
//   exchange plus an execute), reads of MTU - 3-byte chunks, the read request
//   notification. 1.0 is the physical floor; larger is slower.
// - cpu_per_chunk_us: CPU time per chunk (engines, air and runtime together).
// - chunks, ideal_ms, physical_ms, virtual_ms: per transfer.
//
//   build/bench/bench_link --benchmark_format=json

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/BLEError.h"
#include "link/BLEPeer.h"
#include "link/BLETransaction.h"
#include "link/DataPartitioner.h"
#include "platform/bluetooth/Air.h"
#include "support/TransferWorld.h"

namespace {

using namespace veltrana;
namespace bt = veltrana::platform::bluetooth;
using platform::Duration;
using testing::Device;
using testing::TransferWorld;

/// The metadata of a typical message.
constexpr std::size_t kMetadataSize = 128;
/// The header in front of a transaction's metadata on the wire: 0x01, M, P.
constexpr std::size_t kWireHeaderBytes = 3;

enum class Direction { writes, reads };

// A central linked to a peripheral, both with the given maximum MTU, on the
// air's default timing; the devices keep no log. A write to the peripheral's
// other characteristic starts the next transfer, in the connection event that
// carries it.
struct Link {
  explicit Link(int mtu) : central(world.add("central")), peripheral(world.add("peripheral")) {
    for (Device* d : {&central, &peripheral}) {
      d->env.logger().setHandler([](const platform::LogRecord&) {});
      world.air.setMaximumMtu(d->env, mtu);
      d->keepsLog = false;
      d->onOtherCharacteristicWrite = [this, d] {
        if (d == starter && onStart) onStart();
      };
    }
    try {
      world.link(central, peripheral);
      startCharacteristic = central.characteristicOf(peripheral, true);
      linked = startCharacteristic != nullptr;
    } catch (const std::runtime_error&) {
    }
  }

  Device& sender(Direction d) { return d == Direction::writes ? central : peripheral; }
  Device& receiver(Direction d) { return d == Direction::writes ? peripheral : central; }

  /// Moves one transaction from the sender to the receiver, started at a
  /// connection event; answers its virtual time, or nothing when it did not
  /// end within `limit`.
  std::optional<Duration> transfer(Direction direction, const Bytes& metadata,
                                   const std::optional<Bytes>& payload, Duration limit) {
    Device& from = sender(direction);
    Device& to = receiver(direction);
    from.sent.clear();
    to.received.clear();
    Duration startedAt{};
    starter = &from;
    onStart = [&] {
      startedAt = world.now();
      from.send(to, metadata, payload);
    };
    central.peripheralOf(peripheral)
        ->writeValue(Bytes{0x00}, startCharacteristic, bt::WriteType::withResponse);
    const bool done =
        world.world.runtime().runUntil([&] { return !from.sent.empty() && !to.received.empty(); }, limit);
    starter = nullptr;
    onStart = nullptr;
    if (!done || !from.lost.empty() || !to.lost.empty()) return std::nullopt;
    return std::max(from.lastSentAt, to.received.back().at) - startedAt;
  }

  TransferWorld world;
  Device& central;
  Device& peripheral;
  std::shared_ptr<bt::Characteristic> startCharacteristic;  // the peripheral's other one
  // The device whose start write or its acknowledgement makes the send.
  const Device* starter = nullptr;
  std::function<void()> onStart;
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

// The time `bytes` take on the live connection when every exchange is full
// (see physical_ratio above); nothing when the two are not connected.
std::optional<Duration> physicalTime(TransferWorld& world, Device& central, Device& peripheral,
                                     Direction direction, std::size_t bytes) {
  const std::optional<int> mtu = world.air.connectionMtu(central.env, peripheral.env);
  const std::optional<bt::LinkTiming> timing = world.air.connectionTiming(central.env, peripheral.env);
  if (!mtu || !timing) return std::nullopt;
  const auto perExchange = static_cast<std::size_t>(direction == Direction::writes ? *mtu - 3 : *mtu - 1);
  const auto exchanges = static_cast<std::int64_t>((bytes + perExchange - 1) / perExchange);
  return timing->connectionInterval * exchanges;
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
  const std::size_t chunkSize = BLETransaction::chunkSize(*from.peerOf(link.receiver(direction)));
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
  const Duration ideal = link.world.air.idealTransferTime(
      link.central.env, link.peripheral.env,
      direction == Direction::writes ? bt::Air::Transfer::writes : bt::Air::Transfer::reads, chunkSizes);
  const std::optional<Duration> physical = physicalTime(link.world, link.central, link.peripheral, direction,
                                                        kWireHeaderBytes + metadata.size() + payloadSize);
  if (!physical) {
    state.SkipWithError("no live connection to measure");
    return;
  }
  const Duration limit = ideal * 10 + platform::seconds(10);

  Duration idealSum{};
  Duration physicalSum{};
  Duration measuredSum{};
  const std::clock_t cpuStart = std::clock();
  for (auto _ : state) {
    const std::optional<Duration> measured = link.transfer(direction, metadata, payload, limit);
    if (!measured) {
      state.SkipWithError("the transfer did not end");
      break;
    }
    idealSum += ideal;
    physicalSum += *physical;
    measuredSum += *measured;
  }
  const double cpuSeconds = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  if (measuredSum <= Duration::zero()) return;

  const auto chunks = static_cast<double>(chunkSizes.size());
  const auto iterations = static_cast<double>(state.iterations());
  state.SetLabel(std::string(direction == Direction::writes ? "writes" : "reads") + ", " +
                 std::to_string(chunkSize) + "-byte chunks, " + kib(payloadSize));
  state.counters["ideal_ratio"] = milliseconds(idealSum) / milliseconds(measuredSum);
  state.counters["physical_ratio"] = milliseconds(measuredSum) / milliseconds(physicalSum);
  state.counters["cpu_per_chunk_us"] = cpuSeconds * 1e6 / (chunks * iterations);
  state.counters["chunks"] = chunks;
  state.counters["ideal_ms"] = milliseconds(ideal);
  state.counters["physical_ms"] = milliseconds(*physical);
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
