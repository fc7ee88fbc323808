// The runtime object's repeated core wiring: the graphics and IPU set-up
// calls of the guest may ask for it at any time, so with unchanged memory it
// must cost no more than comparing two pointers.

#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/ps2_runtime.h"
#include "tests/support/dma_peers.h"
#include "tests/support/worker_control_double.h"

namespace {

void RepeatedCoreWiring(benchmark::State& state) {
  auto runtime = std::make_unique<PS2Runtime>();
  if (!runtime->memory.initialize() || !runtime->syncCoreSubsystems()) {
    state.SkipWithError("no guest memory");
    return;
  }
  const size_t calls = zant::test::workerControl().calls.size();
  for (auto _ : state) benchmark::DoNotOptimize(runtime->syncCoreSubsystems());
  if (zant::test::workerControl().calls.size() != calls) state.SkipWithError("the wiring was done again");
}
BENCHMARK(RepeatedCoreWiring);

}  // namespace

BENCHMARK_MAIN();
