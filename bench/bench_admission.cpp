// What one received `start` costs the device it reaches, when the device
// holds a Signal identity of the user the `start` names, so that its
// safety-number check is in play, and the sender is never admitted: a device
// of the network (it holds the shared key) that sends `start` again and
// again for a user who is away.
//
// Staging: two whole kits, a and b, are admitted to each other and set up a
// secure connection; then a is switched off. A device that holds the shared
// key links to b and sends `start` naming a, with the first half of the
// safety-number hash of a and b (it is computed from public keys only, so
// the sender can know it): b's check passes, and b answers each one with its
// `startResponse`, carrying its own half, which the sender never
// acknowledges. b's handshake time-out is set to a day, so that the sender
// stays linked for the whole run.
//
// One iteration: one `start` sent to b, and the run of the virtual clock
// until the sender has b's `startResponse`.
//
// Counters:
// - cpu_per_start_us: process CPU time per `start` answered (b's handling
//   of it and its answer, the sender's sealing, the air and the runtime);
// - safety_number_us: CPU time of one safety number (two identity keys,
//   5,200 rounds each) computed by the Signal layer alone, for scale;
// - starts_answered: the `start` messages b answered in the timed loop.
//
//   build/bench/bench_admission --benchmark_format=json

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "crypto/VLSignalKeyHelper.h"
#include "link/handshake/BLEHandshakeMessageType.h"
#include "platform/crypto/Hash.h"
#include "signal/Context.h"
#include "signal/Fingerprint.h"
#include "signal/IdentityKeyPair.h"
#include "support/KitDevices.h"
#include "support/RogueDevice.h"

namespace veltrana {
namespace {

using bench::KitDevice;
using bench::KitDevices;
using bench::processCpuTime;

bool runUntil(KitDevices& world, const std::function<bool()>& done, double seconds = 60) {
  return world.runtime->runUntil(done, platform::seconds(seconds));
}

bool has(const KitDevice& of, const Uuid& user) {
  const auto peers = of.peers();
  return std::find(peers.begin(), peers.end(), user) != peers.end();
}

/// CPU time of one safety number on the Signal layer alone, in microseconds.
double safetyNumberCost() {
  platform::Logger logger("bench", platform::LogLevel::critical);
  signal::Context context(logger);
  const auto local = signal::IdentityKeyPair::generate(context);
  const auto remote = signal::IdentityKeyPair::generate(context);
  const signal::NumericFingerprintGenerator generator(context, VLSignalKeyHelper::kFingerprintIterations);
  const Bytes localName = toBytes("11111111-1111-4111-8111-111111111111");
  const Bytes remoteName = toBytes("22222222-2222-4222-8222-222222222222");
  constexpr int kRounds = 20;
  const auto began = processCpuTime();
  for (int i = 0; i < kRounds; ++i) {
    benchmark::DoNotOptimize(generator.create(VLSignalKeyHelper::kFingerprintVersion, localName,
                                              local.publicKey(), remoteName, remote.publicKey()));
  }
  return std::chrono::duration<double, std::micro>(processCpuTime() - began).count() / kRounds;
}

void BM_StartFromADeviceNeverAdmitted(benchmark::State& state) {
  KitDevices world;
  VeltranaOptions patient;
  patient.handshakeTimeout = std::chrono::hours(24);
  world.add({0, 0});
  world.add({5, 0}, patient);
  KitDevice& a = world.devices[0];  // taken once both are in: adding moves the devices
  KitDevice& b = world.devices[1];
  a.start();
  b.start();
  if (!runUntil(world, [&] { return has(a, b.userID) && has(b, a.userID); })) {
    state.SkipWithError("a and b were not admitted");
    return;
  }
  a.kit->establishSecureConnection(b.userID);
  if (!runUntil(world, [&] { return a.app->secured == 1 && b.app->secured == 1; })) {
    state.SkipWithError("no secure connection");
    return;
  }
  const auto fingerprint = a.kit->fingerprint(b.userID);
  const std::string hash = platform::sha256Hex(toBytes(fingerprint->displayable()));
  const auto halves = std::pair(hash.substr(0, hash.size() / 2), hash.substr(hash.size() / 2));

  world.air.setPower(*a.env, false);
  if (!runUntil(world, [&] { return !has(b, a.userID); })) {
    state.SkipWithError("b kept a");
    return;
  }

  platform::EnvironmentOptions senderOptions;
  senderOptions.name = "sender";
  senderOptions.random = std::make_shared<platform::SeededRandom>(7);
  platform::Environment senderEnv(world.runtime, std::move(senderOptions));
  world.air.place(senderEnv, {6, 0});
  const auto sender = testing::RogueDevice::make(senderEnv);
  sender->start();
  std::shared_ptr<BLEPeer> toB;
  if (!runUntil(world, [&] { return (toB = sender->peerOf(b.userID)) != nullptr; })) {
    state.SkipWithError("the sender did not link to b");
    return;
  }
  const BLEHandshakeMessage start = sender->message(BLEHandshakeMessageType::start, a.userID, halves);
  sender->takeReceived();

  std::int64_t answered = 0;
  bool halfAnswered = true;
  const auto began = processCpuTime();
  for (auto _ : state) {
    sender->send(start, toB);
    std::vector<std::string> received;
    const bool answer = runUntil(world, [&] {
      for (auto& line : sender->takeReceived()) received.push_back(std::move(line));
      return !received.empty();
    });
    if (!answer) {
      state.SkipWithError("b did not answer");
      break;
    }
    // Only an answer with b's half shows that the check passed and b still
    // holds a's identity for the next start.
    halfAnswered = halfAnswered && received.front() == "startResponse+half";
    ++answered;
  }
  const auto spent = processCpuTime() - began;
  if (!halfAnswered) state.SkipWithError("b answered without its half: the safety number was not in play");
  state.counters["cpu_per_start_us"] =
      answered ? std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(answered) : 0;
  state.counters["safety_number_us"] = safetyNumberCost();
  state.counters["starts_answered"] = static_cast<double>(answered);
  world.air.unplace(senderEnv);
  sender->link->stop();
}

BENCHMARK(BM_StartFromADeviceNeverAdmitted)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrana
