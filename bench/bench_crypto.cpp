// AES-GCM seal and open of a message's metadata (64 B), a small payload
// (1 KiB) and the largest payload the kit sends (140 KiB).

#include <benchmark/benchmark.h>

#include "platform/crypto/AesGcm.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana::platform {
namespace {

// Key and plaintext come from seed 1, so every run seals the same bytes; the result goes through
// DoNotOptimize so the seal is not dropped.
void BM_AesGcmSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SeededRandom random(1);
  const Bytes key = random.bytes(32);
  const Bytes plaintext = random.bytes(size);
  for (auto _ : state) {
    Bytes sealed = AesGcm::seal(key, plaintext);
    benchmark::DoNotOptimize(sealed.data());
  }
  // Throughput counts plaintext bytes: 1,000 iterations of 1,024 bytes report 1,024,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}

void BM_AesGcmOpen(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SeededRandom random(1);
  const Bytes key = random.bytes(32);
  // Sealed once before the loop with the same seed, so only open is timed and it always opens a
  // valid message.
  const Bytes sealed = AesGcm::seal(key, random.bytes(size));
  for (auto _ : state) {
    Bytes plaintext = AesGcm::open(key, sealed);
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AesGcmSeal)->Arg(64)->Arg(1024)->Arg(140 * 1024);
BENCHMARK(BM_AesGcmOpen)->Arg(64)->Arg(1024)->Arg(140 * 1024);

}  // namespace
}  // namespace veltrana::platform
