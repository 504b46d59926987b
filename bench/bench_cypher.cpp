// The encryption subsystem's costs as the kit pays them, with every Signal
// record read from and written to the (in-memory) keychain through the
// obfuscated base-85 storage stack: a key exchange (bundle text made on one
// device, session set up from it on the other), an envelope encrypted and
// decrypted (replies alternating, so each message steps the ratchet), a
// safety number, and AES-GCM sealing of message metadata. Compare with
// bench_signal, which runs the same Signal work over an in-memory store.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "crypto/CypherManager.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "veltrana/VeltranaOptions.h"

namespace {

using namespace veltrana;

struct Device {
  explicit Device(const std::shared_ptr<platform::SimulatedRuntime>& runtime, std::uint64_t seed)
      : env(runtime, [seed] {
          platform::EnvironmentOptions options;
          options.random = std::make_shared<platform::SeededRandom>(seed);
          return options;
        }()),
        cypher(CypherManager::make(env, userId, Bytes(32, 9), VeltranaOptions{})) {}

  VLSignalKeyHelper& helper() { return *cypher->signalManager()->keyHelper(); }
  std::string name() const { return userId.toString(); }

  platform::Environment env;
  Uuid userId = Uuid::random();
  std::shared_ptr<CypherManager> cypher;
};

struct Pair {
  Pair() { connect(); }
  void connect() {
    auto texts = alice.cypher->signalManager()->generatePreKeyBundles(1);
    if (!texts || texts->empty() || !bob.cypher->establishSession(texts->front(), alice.userId)) {
      throw std::runtime_error("key exchange failed");
    }
  }
  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  Device alice{runtime, 1};
  Device bob{runtime, 2};
};

void KeyExchange(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) pair.connect();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(KeyExchange)->Unit(benchmark::kMicrosecond);

void EnvelopeEncryptDecrypt(benchmark::State& state) {
  Pair pair;
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Let the pre-key message through (as the reply to alice's key exchange)
  // so both sides run normal messages.
  pair.alice.helper().decryptSettingUpSession(*pair.bob.helper().encrypt(plaintext, pair.alice.name()),
                                              pair.bob.name(), [](platform::ByteView) { return true; });
  bool fromBob = false;
  for (auto _ : state) {
    Device& sender = fromBob ? pair.bob : pair.alice;
    Device& receiver = fromBob ? pair.alice : pair.bob;
    auto envelope = sender.helper().encrypt(plaintext, receiver.name());
    auto opened = receiver.helper().decrypt(*envelope, sender.name());
    benchmark::DoNotOptimize(opened);
    fromBob = !fromBob;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnvelopeEncryptDecrypt)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void SafetyNumber(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) benchmark::DoNotOptimize(pair.bob.helper().generateFingerprint(pair.alice.name()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SafetyNumber)->Unit(benchmark::kMillisecond);

void MetadataSeal(benchmark::State& state) {
  const AESCipher cipher(Bytes(32, 9));
  const Bytes metadata(static_cast<std::size_t>(state.range(0)), 0x7B);
  for (auto _ : state) benchmark::DoNotOptimize(AESCipher::decrypt(*cipher.encrypt(metadata), cipher.key()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MetadataSeal)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
