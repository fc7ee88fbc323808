// A lookup after the first touches no file: one hook call, one environment
// read and one map search.
#include <benchmark/benchmark.h>

#include "runtime/settings.h"

static void BM_LookupFromFileMap(benchmark::State& state) {
  zant::settings::lookup(nullptr, "display.vsync");  // loads the (missing) file once
  for (auto _ : state) benchmark::DoNotOptimize(zant::settings::lookup("ZANT_BENCH_UNSET", "display.vsync"));
}
BENCHMARK(BM_LookupFromFileMap);

static void BM_LookupWithOverride(benchmark::State& state) {
  zant::settings::set("display.aspect", "16:9");
  for (auto _ : state) benchmark::DoNotOptimize(zant::settings::lookup("ZANT_BENCH_UNSET", "display.aspect"));
}
BENCHMARK(BM_LookupWithOverride);
