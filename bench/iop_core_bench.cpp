// The IOP emulation core: steps per second through the core's step (import
// check included) on the interpreter's loops, the cost of one import call
// with the table search over up to 64 KiB, and the cost of one IOP entry per
// 4,096-EE-cycle batch when nothing is ready. "of_realtime" is the multiple
// of the console IOP's 36.864 M instructions per second.

#include <benchmark/benchmark.h>

#include <memory>

#include "iop/iop_emulator_impl.h"
#include "iop_import_calls.h"
#include "iop_loops.h"
#include "tests/support/iop_fixture.h"
#include "tests/support/iop_host_double.h"

namespace {

using zant::iop::detail::IopEmulator;
namespace loops = iop_fixture_iop_loops::symbols;
namespace imports = iop_fixture_iop_import_calls::symbols;

constexpr double kIopInstructionsPerSecond = 36864000.0;
constexpr uint32_t kBuffer = 0x40000;

struct Core {
  zant::test::RecordingIopHost host;
  IopEmulator emulator = IopEmulator::create(host);
  IopEmulator::Impl& impl = emulator.impl();
  Core() {
    zant::test::loadIopFixture(impl.memory, iop_fixture_iop_loops::kImage);
    zant::test::loadIopFixture(impl.memory, iop_fixture_iop_import_calls::kImage);
    for (uint32_t i = 0; i < 4096; i += 4) impl.memory.write32(kBuffer + i, i * 0x01000193u);
  }
};

void stepLoop(benchmark::State& state, uint32_t entry) {
  auto core = std::make_unique<Core>();
  const uint64_t start = core->impl.instructions;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core->impl.callGuest(entry, 10000, kBuffer, 0, 0, 0, 100'000'000));
  }
  const double steps = static_cast<double>(core->impl.instructions - start);
  state.counters["steps"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
  state.counters["of_realtime"] = benchmark::Counter(steps / kIopInstructionsPerSecond, benchmark::Counter::kIsRate);
}

void BM_IopStepAluLoop(benchmark::State& state) { stepLoop(state, loops::alu_loop); }
void BM_IopStepLoadStoreLoop(benchmark::State& state) { stepLoop(state, loops::load_store_loop); }
void BM_IopStepBranchLoop(benchmark::State& state) { stepLoop(state, loops::branch_loop); }

// Each loop iteration is one import call and five interpreted instructions
// (six with the store).
void importLoop(benchmark::State& state, uint32_t entry) {
  auto core = std::make_unique<Core>();
  constexpr uint32_t kCalls = 1000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core->impl.callGuest(entry, kCalls, 0, 0, 0, 0, 100'000'000));
  }
  if (!core->host.lines.empty()) state.SkipWithError("an import went unanswered");
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["ns_per_call"] =
      benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IopImportFarTable(benchmark::State& state) { importLoop(state, imports::far_import_loop); }
void BM_IopImportNearTable(benchmark::State& state) { importLoop(state, imports::near_import_loop); }
void BM_IopImportNearTableAfterStores(benchmark::State& state) {
  importLoop(state, imports::near_import_store_loop);
}

void BM_IopIdleEntry(benchmark::State& state) {
  auto core = std::make_unique<Core>();
  for (auto _ : state) core->emulator.advance(4096);
  if (core->emulator.cycles() != static_cast<uint64_t>(state.iterations()) * 512) {
    state.SkipWithError("the batches did not run");
  }
}

BENCHMARK(BM_IopStepAluLoop);
BENCHMARK(BM_IopStepLoadStoreLoop);
BENCHMARK(BM_IopStepBranchLoop);
BENCHMARK(BM_IopImportFarTable);
BENCHMARK(BM_IopImportNearTable);
BENCHMARK(BM_IopImportNearTableAfterStores);
BENCHMARK(BM_IopIdleEntry);

}  // namespace

BENCHMARK_MAIN();
