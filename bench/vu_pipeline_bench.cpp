// Cost per emulated cycle of a vector unit's retirement (tickPipelines) and
// cycle stepping (advanceCycles), with empty pools and with pools kept busy
// the way a dense microprogram keeps them (one VF, VI, ACC and flag result
// issued every cycle).

#include <benchmark/benchmark.h>

#include <memory>

#include "vu/vu_core.h"

namespace {

void reportPerCycle(benchmark::State& state, uint64_t cycles) {
  state.SetItemsProcessed(static_cast<int64_t>(cycles));
  state.counters["ns_per_cycle"] =
      benchmark::Counter(static_cast<double>(cycles) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TickPipelinesEmpty(benchmark::State& state) {
  auto unit = std::make_unique<VuCore>(1);
  uint64_t cycles = 0;
  for (auto _ : state) {
    unit->tickPipelines();
    benchmark::DoNotOptimize(unit->status);
    ++cycles;
  }
  reportPerCycle(state, cycles);
}
BENCHMARK(BM_TickPipelinesEmpty);

void BM_AdvanceCyclesEmpty(benchmark::State& state) {
  auto unit = std::make_unique<VuCore>(1);
  constexpr uint64_t kStride = 1024;
  uint64_t cycles = 0;
  for (auto _ : state) {
    unit->advanceCycles(unit->cycle + kStride);
    benchmark::DoNotOptimize(unit->reportedCycle);
    cycles += kStride;
  }
  reportPerCycle(state, cycles);
}
BENCHMARK(BM_AdvanceCyclesEmpty);

// One cycle: issue a VF write (latency 4), a VI write (latency 1), an ACC
// write and a flag update, then step the cycle. Scheduling is included.
void BM_AdvanceCyclesBusy(benchmark::State& state) {
  auto unit = std::make_unique<VuCore>(1);
  const uint32_t lanes[4] = {0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u};
  const VuFieldFlags flags[4] = {kVuFlagS, 0, kVuFlagZ, 0};
  uint64_t cycles = 0;
  for (auto _ : state) {
    const uint8_t reg = static_cast<uint8_t>(1 + (cycles & 15));
    unit->scheduleVfWrite(reg, 0xF, lanes, 4);
    unit->scheduleViWrite(static_cast<uint8_t>(1 + (cycles & 7)), static_cast<uint32_t>(cycles), 1);
    unit->scheduleAccWrite(0xF, lanes);
    unit->postUpperFlags(0xF, flags, 0);
    unit->advanceCycles(unit->cycle + 1);
    benchmark::DoNotOptimize(unit->vf[reg][0]);
    ++cycles;
  }
  if (unit->stopRequested) state.SkipWithError("a pool overflowed");
  reportPerCycle(state, cycles);
}
BENCHMARK(BM_AdvanceCyclesBusy);

// Retirement alone with every pool holding entries that are not yet due.
void BM_TickPipelinesBusy(benchmark::State& state) {
  auto unit = std::make_unique<VuCore>(1);
  const uint32_t lanes[4] = {1, 2, 3, 4};
  const VuFieldFlags flags[4] = {};
  unit->cycle = 1000;
  for (int k = 0; k < 2; ++k) {
    unit->scheduleVfWrite(static_cast<uint8_t>(1 + k), 0xF, lanes, 1u << 20);
    unit->scheduleViWrite(static_cast<uint8_t>(1 + k), 5, 1u << 20);
    unit->postUpperFlags(0xF, flags, 0);
  }
  for (int k = 0; k < 8; ++k) unit->scheduleAccWrite(0xF, lanes);
  for (auto& e : unit->accWriteBack) e.readyCycle = ~0ull;
  unit->scheduleQ(1.0f, 1u << 20, 0);
  unit->scheduleP(1.0f, 1u << 20);
  // Move the flag entries far out so that they stay while their group is walked.
  for (auto& e : unit->flagPipeline) e.readyCycle = ~0ull;
  uint64_t cycles = 0;
  for (auto _ : state) {
    unit->tickPipelines();
    benchmark::DoNotOptimize(unit->mac);
    ++cycles;
  }
  if (!unit->hasPendingWork()) state.SkipWithError("the pools drained");
  reportPerCycle(state, cycles);
}
BENCHMARK(BM_TickPipelinesBusy);

}  // namespace
