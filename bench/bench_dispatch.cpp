// The simulated runtime's cost per task: submitting and running a task that
// is due now, and one that is due later.

#include <benchmark/benchmark.h>

#include "veltrana/platform/dispatch/SimulatedRuntime.h"

namespace veltrana::platform {
namespace {

constexpr int kBatch = 1000;

void BM_SimulatedAsync(benchmark::State& state) {
  SimulatedRuntime runtime;
  auto queue = runtime.makeSerialQueue("bench");
  std::int64_t ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue->async([&ran] { ++ran; });
    runtime.runUntilIdle();
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SimulatedAsyncAfter(benchmark::State& state) {
  SimulatedRuntime runtime;
  auto queue = runtime.makeSerialQueue("bench");
  std::int64_t ran = 0;
  for (auto _ : state) {
    // Delays spread over a second, out of order, as timers and time-outs are.
    for (int i = 0; i < kBatch; ++i)
      queue->asyncAfter(std::chrono::microseconds((i * 7919) % 1000000), [&ran] { ++ran; });
    runtime.advance(std::chrono::seconds(1));
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_SimulatedAsync);
BENCHMARK(BM_SimulatedAsyncAfter);

}  // namespace
}  // namespace veltrana::platform
