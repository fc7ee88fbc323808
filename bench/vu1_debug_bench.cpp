// The VU1 aids on every MSCAL with tracing off, as the VU1 start callback
// calls them: whether to leave the run out, and whether to trace the kick.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "gs/gs_front_end.h"
#include "shell/vu1_debug.h"

namespace {

void BM_Vu1KickAidsTracingOff(benchmark::State& state) {
  for (const char* name : {"ZANT_VU1_TRACE", "ZANT_VU1_DUMP_CODE", "ZANT_FF_KEEP_VU1"}) unsetenv(name);
  zant::debug::testing::resetVu1Debug();
  auto gs = std::make_unique<GsFrontEnd>();
  std::vector<uint8_t> data(0x4000), micro(0x4000);
  uint64_t tick = 1;
  for (auto _ : state) {
    const bool skip = zant::debug::skipVu1Run(*gs);
    benchmark::DoNotOptimize(skip);
    const bool traced = zant::debug::traceVu1Kick(tick++, "MSCAL", 0x10, 0, 0, data.data(), micro.data());
    benchmark::DoNotOptimize(traced);
  }
}
BENCHMARK(BM_Vu1KickAidsTracingOff);

// Armed, but before the start time: the case of a trace set for later.
void BM_Vu1KickAidsBeforeTheTraceStart(benchmark::State& state) {
  setenv("ZANT_VU1_TRACE", "1e12", 1);
  unsetenv("ZANT_VU1_DUMP_CODE");
  zant::debug::testing::resetVu1Debug();
  auto gs = std::make_unique<GsFrontEnd>();
  std::vector<uint8_t> data(0x4000), micro(0x4000);
  uint64_t tick = 1;
  for (auto _ : state) {
    const bool skip = zant::debug::skipVu1Run(*gs);
    benchmark::DoNotOptimize(skip);
    const bool traced = zant::debug::traceVu1Kick(tick++, "MSCAL", 0x10, 0, 0, data.data(), micro.data());
    benchmark::DoNotOptimize(traced);
  }
  unsetenv("ZANT_VU1_TRACE");
}
BENCHMARK(BM_Vu1KickAidsBeforeTheTraceStart);

}  // namespace

BENCHMARK_MAIN();
