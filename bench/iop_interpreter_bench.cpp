// The IOP's R3000 interpreter: instructions per second on an ALU loop, a
// load/store loop and a branch-heavy loop with load delays, run to a return
// sentinel. "of_realtime" is the multiple of the console IOP's 36.864 M
// instructions per second.

#include <benchmark/benchmark.h>

#include <memory>

#include "iop/iop_cpu.h"
#include "iop_loops.h"
#include "tests/support/iop_fixture.h"

namespace {

using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopMemory;
namespace sym = iop_fixture_iop_loops::symbols;

constexpr double kIopInstructionsPerSecond = 36864000.0;
constexpr uint32_t kBuffer = 0x40000;  // 4 KiB aligned to its size

void runLoop(benchmark::State& state, uint32_t entry) {
  auto memory = std::make_unique<IopMemory>();
  zant::test::loadIopFixture(*memory, iop_fixture_iop_loops::kImage);
  for (uint32_t i = 0; i < 4096; i += 4) memory->write32(kBuffer + i, i * 0x01000193u);
  uint64_t instructions = 0;
  for (auto _ : state) {
    IopCpuState cpu = zant::test::iopCallState(entry);
    cpu.gpr[4] = 10000;
    cpu.gpr[5] = kBuffer;
    const zant::test::IopRun run = zant::test::runIopToSentinel(*memory, cpu);
    if (!run.returned) state.SkipWithError("loop did not return");
    instructions += run.instructions;
    benchmark::DoNotOptimize(cpu.gpr[8]);
  }
  state.counters["instructions"] = benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
  state.counters["of_realtime"] = benchmark::Counter(static_cast<double>(instructions) / kIopInstructionsPerSecond,
                                                     benchmark::Counter::kIsRate);
}

void BM_IopAluLoop(benchmark::State& state) { runLoop(state, sym::alu_loop); }
void BM_IopLoadStoreLoop(benchmark::State& state) { runLoop(state, sym::load_store_loop); }
void BM_IopBranchLoop(benchmark::State& state) { runLoop(state, sym::branch_loop); }

BENCHMARK(BM_IopAluLoop);
BENCHMARK(BM_IopLoadStoreLoop);
BENCHMARK(BM_IopBranchLoop);

}  // namespace

BENCHMARK_MAIN();
