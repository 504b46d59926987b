// One direct message from send to delivery through the whole kit of two
// devices (facade, managers, in-memory stores, the Bluetooth link) on a
// zero-latency air, against the crypto floor, with 10^3 and 10^5 messages
// handled.
//
// The two kits are admitted to each other and hold a Signal session both
// ways (a secure connection) before anything is timed, so each message is
// Signal-encrypted. One pair serves both runs: the run at 10^3 first brings
// the pair to 1,000 messages handled, the run at 10^5 to 100,000 (the
// messages in between are sent the same way, untimed), and each then times
// kTimedMessages more. Messages come kMessageInterval apart on the virtual
// clock, so the id sets' save window (VeltranaOptions::messageIdsSaveWindow)
// gathers a realistic number of them.
//
// One message: a's send(_:using:) p2p to b, run until b's app has it and a's
// app has the sent report, then the virtual clock runs on to the next slot
// (whatever falls due there, such as the id sets' save, is part of the cost).
//
// The crypto floor, measured in the same run: the metadata of a direct
// message sealed and opened with AES-GCM, and the payload encrypted by one
// side and decrypted by the other with Signal, in a session set up both ways
// (so that, as in the kit's stream, each message only steps the sending
// chain), on the bare Signal library with its in-memory stores. The same
// crypto through the kit's own crypto layer (its cipher and Signal key
// helper, whose Signal stores are the keychain's, here in memory) is
// measured as well, to tell the stores' share from the rest of the stack.
//
// Counters:
// - cpu_per_message_us: process CPU time per message (both devices, the air
//   and the runtime);
// - floor_us: CPU time of the floor per message, measured between the
//   messages (one floor message after each kit message, so both run under
//   the same load and cache conditions);
// - floor_ratio: cpu_per_message_us over floor_us (goal <= 5);
// - hot_floor_us, hot_floor_ratio: the floor run alone in a tight loop
//   afterwards (warm caches: its least cost), and the ratio against it;
// - kit_crypto_us, kit_crypto_ratio: the crypto through the kit's crypto
//   layer per message, and cpu_per_message_us over it;
// - growth (run at 10^5 only): cpu_per_message_us at 10^5 over that at 10^3
//   (goal <= 1.5);
// - handled: messages handled before the timed ones.
//
//   build/bench/bench_stack --benchmark_format=json

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

#include "core/VLMessageMetadata.h"
#include "crypto/AESCipher.h"
#include "crypto/CypherManager.h"
#include "crypto/VLSignalKeyHelper.h"
#include "crypto/VLSignalManager.h"
#include "support/KitDevices.h"
#include "support/SignalParties.h"

namespace veltrana {
namespace {

using bench::KitDevice;
using bench::KitDevices;
using bench::processCpuTime;
namespace bt = platform::bluetooth;

constexpr std::int64_t kTimedMessages = 2'000;
constexpr platform::Duration kMessageInterval = std::chrono::milliseconds(10);
const Bytes kPayload(256, 0x61);

/// An air on which everything happens at once: no advertising wait, no
/// connection interval, no jitter.
bt::AirOptions zeroLatencyAir() {
  bt::AirOptions options;
  options.advertisingInterval = platform::Duration::zero();
  options.timing.connectionInterval = platform::Duration::zero();
  options.timing.jitter = platform::Duration::zero();
  options.lowLatencyInterval = platform::Duration::zero();
  options.highLatencyInterval = platform::Duration::zero();
  return options;
}

/// Two kits admitted to each other with a secure connection.
struct Pair {
  Pair() : world(zeroLatencyAir()) {
    world.add({0, 0});
    world.add({5, 0});
    a().start();
    b().start();
    auto linked = [&] {
      auto has = [](const KitDevice& of, const Uuid& id) {
        auto peers = of.peers();
        return std::find(peers.begin(), peers.end(), id) != peers.end();
      };
      return has(a(), b().userID) && has(b(), a().userID);
    };
    if (!world.runtime->runUntil(linked, std::chrono::seconds(60))) throw std::runtime_error("no link");
    a().kit->establishSecureConnection(b().userID);
    if (!world.runtime->runUntil([&] { return a().app->secured > 0 && b().app->secured > 0; },
                                 std::chrono::seconds(60)))
      throw std::runtime_error("no secure connection");
  }

  KitDevice& a() { return world.devices[0]; }
  KitDevice& b() { return world.devices[1]; }

  /// One message from send to delivery and the sent report.
  void message() {
    const auto slot = world.runtime->clock().uptime() + kMessageInterval;
    const auto received = b().app->received.load() + 1;
    const auto sent = a().app->sent.load() + 1;
    a().kit->send(kPayload, TransmissionMode::p2p(b().userID));
    if (!world.runtime->runUntil([&] { return b().app->received >= received && a().app->sent >= sent; },
                                 std::chrono::seconds(10)))
      throw std::runtime_error("message not delivered");
    world.runtime->advance(slot - world.runtime->clock().uptime());
    ++handled;
  }

  KitDevices world;
  std::int64_t handled = 0;
};

std::shared_ptr<platform::Environment> makeEnvironment(
    const std::shared_ptr<platform::SimulatedRuntime>& runtime, const char* name, std::uint64_t seed) {
  platform::EnvironmentOptions options;
  options.name = name;
  options.random = std::make_shared<platform::SeededRandom>(seed);
  return std::make_shared<platform::Environment>(runtime, options);
}

/// The crypto a direct message needs through the kit's own crypto layer:
/// two devices' crypto stacks (keychain-backed Signal stores) with a Signal
/// session both ways.
struct KitCrypto {
  KitCrypto() {
    me = bench::userIdOf(1);
    peer = bench::userIdOf(2);
    mine = CypherManager::make(*env, me, options.sharedKey, options);
    theirs = CypherManager::make(*peerEnv, peer, options.sharedKey, options);
    // A key exchange theirs started: mine sets up the session from their
    // bundle, and its first message sets it up on their side.
    mine->establishSession(theirs->signalManager()->generatePreKeyBundles(1)->at(0), peer);
    auto first = mine->signalManager()->keyHelper()->encrypt(kPayload, peer.toString());
    theirs->signalManager()->keyHelper()->decryptSettingUpSession(*first, me.toString(),
                                                                  [](platform::ByteView) { return true; });
    // One message back, so both sides are past the session's first message.
    auto back = theirs->signalManager()->keyHelper()->encrypt(kPayload, me.toString());
    mine->signalManager()->keyHelper()->decrypt(*back, peer.toString());
  }

  /// The crypto of one direct message.
  void one() {
    VLMessageMetadata metadata;
    metadata.metadataType = VLMetadataType::direct;
    metadata.messageID = Uuid::random(*rng);
    metadata.senderID = me;
    metadata.receiverID = peer;
    auto sealed = mine->aes()->encrypt(metadata.encodedData());
    benchmark::DoNotOptimize(AESCipher::decrypt(*sealed, options.sharedKey));
    auto envelope = mine->signalManager()->keyHelper()->encrypt(kPayload, peer.toString());
    auto opened = theirs->signalManager()->keyHelper()->decrypt(*envelope, me.toString());
    if (!opened || *opened != kPayload) throw std::runtime_error("floor: Signal round trip failed");
  }

  VeltranaOptions options;
  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  std::shared_ptr<platform::Environment> env = makeEnvironment(runtime, "me", 11);
  std::shared_ptr<platform::Environment> peerEnv = makeEnvironment(runtime, "peer", 12);
  std::shared_ptr<platform::SeededRandom> rng = std::make_shared<platform::SeededRandom>(13);
  Uuid me, peer;
  std::shared_ptr<CypherManager> mine, theirs;
};

/// The crypto floor: the same work on the bare Signal library with its
/// in-memory stores, and the bare AES-GCM cipher.
struct RawFloor {
  RawFloor() { parties.establish(); }

  void one() {
    using namespace signal;
    VLMessageMetadata metadata;
    metadata.metadataType = VLMetadataType::direct;
    metadata.messageID = Uuid::random(rng);
    metadata.senderID = bench::userIdOf(1);
    metadata.receiverID = bench::userIdOf(2);
    auto sealed = aes.encrypt(metadata.encodedData());
    benchmark::DoNotOptimize(AESCipher::decrypt(*sealed, key));
    auto& p = parties;
    auto message = signalEncrypt(p.context, kPayload, p.bobAddress, p.alice, p.alice, p.none);
    Bytes opened = signalDecrypt(p.context, SignalMessage::deserialize(p.context, message.serialize()),
                                 p.aliceAddress, p.bob, p.bob, p.none);
    if (opened != kPayload) throw std::runtime_error("floor: Signal round trip failed");
  }

  Bytes key = VeltranaOptions{}.sharedKey;
  AESCipher aes{key};
  platform::SeededRandom rng{14};
  bench::Parties parties;
};

Pair& pair() {
  static Pair instance;
  return instance;
}

double& costAtThousand() {
  static double cost = 0;
  return cost;
}

void BM_StackDirect(benchmark::State& state) {
  const std::int64_t handled = state.range(0);
  Pair& kits = pair();
  KitCrypto kitCrypto;
  RawFloor floor;
  while (kits.handled < handled) kits.message();
  // The floor and the kit's crypto are measured between the messages, so that
  // all three share the machine's load of the moment.
  std::chrono::nanoseconds cpu{0}, floorCpu{0}, kitCryptoCpu{0};
  for (auto _ : state) {
    auto start = processCpuTime();
    kits.message();
    cpu += processCpuTime() - start;
    state.PauseTiming();
    start = processCpuTime();
    floor.one();
    floorCpu += processCpuTime() - start;
    start = processCpuTime();
    kitCrypto.one();
    kitCryptoCpu += processCpuTime() - start;
    state.ResumeTiming();
  }
  auto perMessageUs = [](std::chrono::nanoseconds total) {
    return std::chrono::duration<double, std::micro>(total).count() / kTimedMessages;
  };
  const double perMessage = perMessageUs(cpu);
  const double floorCost = perMessageUs(floorCpu);
  const double kitCryptoCost = perMessageUs(kitCryptoCpu);
  // The floor again, in a tight loop with warm caches: its least cost.
  auto start = processCpuTime();
  for (std::int64_t i = 0; i < kTimedMessages; ++i) floor.one();
  const double hotFloorCost = perMessageUs(processCpuTime() - start);
  state.counters["cpu_per_message_us"] = perMessage;
  state.counters["floor_us"] = floorCost;
  state.counters["floor_ratio"] = perMessage / floorCost;
  state.counters["hot_floor_us"] = hotFloorCost;
  state.counters["hot_floor_ratio"] = perMessage / hotFloorCost;
  state.counters["kit_crypto_us"] = kitCryptoCost;
  state.counters["kit_crypto_ratio"] = perMessage / kitCryptoCost;
  state.counters["handled"] = static_cast<double>(handled);
  if (handled == 1'000) {
    costAtThousand() = perMessage;
  } else if (costAtThousand() > 0) {
    state.counters["growth"] = perMessage / costAtThousand();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StackDirect)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(kTimedMessages)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrana
