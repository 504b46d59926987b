// The Signal layer's three costs that the kit pays: setting up a session from
// a bundle, encrypting and decrypting a message (steady state, replies
// alternating so each message steps the ratchet) and a 5200-iteration safety
// number. bench/reference_signal_bench.sh runs the same three through the
// reference implementation and prints the ratios.

#include <benchmark/benchmark.h>

#include "signal/Fingerprint.h"
#include "support/SignalParties.h"

using namespace veltrana;
using namespace veltrana::signal;

namespace {

using veltrana::bench::Parties;

void SessionSetUpFromBundle(benchmark::State& state) {
  Parties p;
  for (auto _ : state) {
    p.alice.forget(p.bobAddress);  // every set-up starts from no session, as the first one does
    processPreKeyBundle(p.context, *p.bundle, p.bobAddress, p.alice, p.alice, p.none);
  }
}
BENCHMARK(SessionSetUpFromBundle)->Unit(benchmark::kMicrosecond);

// One encrypt and one decrypt per iteration; the sender alternates.
void EncryptDecrypt(benchmark::State& state) {
  Parties p;
  p.establish();
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  bool aliceSends = true;
  for (auto _ : state) {
    auto& from = aliceSends ? p.alice : p.bob;
    auto& to = aliceSends ? p.bob : p.alice;
    const auto& toAddress = aliceSends ? p.bobAddress : p.aliceAddress;
    const auto& fromAddress = aliceSends ? p.aliceAddress : p.bobAddress;
    auto message = signalEncrypt(p.context, plaintext, toAddress, from, from, p.none);
    Bytes opened = signalDecrypt(p.context, SignalMessage::deserialize(p.context, message.serialize()),
                                 fromAddress, to, to, p.none);
    benchmark::DoNotOptimize(opened.data());
    aliceSends = !aliceSends;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(EncryptDecrypt)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void Fingerprint5200(benchmark::State& state) {
  Parties p;
  NumericFingerprintGenerator generator(p.context, 5200);
  PublicKey aliceKey = p.alice.identityKeyPair(p.none).publicKey();
  PublicKey bobKey = p.bob.identityKeyPair(p.none).publicKey();
  Bytes aliceId = toBytes("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  Bytes bobId = toBytes("9b2a6c1e-0c1d-4bd6-8d2c-6a3c0f1e2d3b");
  for (auto _ : state) {
    Fingerprint fingerprint = generator.create(2, aliceId, aliceKey, bobId, bobKey);
    benchmark::DoNotOptimize(fingerprint.displayable.formatted.data());
  }
}
BENCHMARK(Fingerprint5200)->Unit(benchmark::kMillisecond);

}  // namespace
