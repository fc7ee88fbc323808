// Translated guest code against the same C loop built for the host: guest
// instructions per second through the test toolchain's translation, run by
// its test loop on the runtime (yield checks at every backward branch, the
// scheduler's slice of 65,536 cycles). The native benchmark reports the same
// counter for the host build of the loop, so the two rates compare directly.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "guest/bench_loop/guest_code.h"
#include "guest/bench_loop_counted/guest_code.h"
#include "tests/toolchain/guest_machine.h"
#include "tests/toolchain/guest_semantics.h"

extern "C" void zt_native_bench_loop_main(void);
extern "C" uint32_t zt_native_bench_loop_results[];

namespace {

const zant::xlate::ElfFile& program() {
  static const zant::xlate::ElfFile elf = zant::xlate::ElfFile::read(ZT_GUEST_bench_loop_ELF);
  return elf;
}

// Guest instructions one run of the loop executes, from the counting build.
uint64_t guestInstructions() {
  static const uint64_t count = [] {
    const zant::xlate::ElfFile counted = zant::xlate::ElfFile::read(ZT_GUEST_bench_loop_counted_ELF);
    zt::GuestMachine::installProgram(&zt_bench_loop_counted::installFunctionTable);
    zt::GuestMachine machine(65536);
    machine.load(counted);
    zt::executedInstructions = 0;
    if (machine.run(counted.entry(), ~0ull).ended != zt::Ended::Break) std::abort();
    return zt::executedInstructions;
  }();
  return count;
}

uint32_t guestResult = 0;

void BM_TranslatedLoop(benchmark::State& state) {
  const uint64_t instructions = guestInstructions();
  zt::GuestMachine::installProgram(&zt_bench_loop::installFunctionTable);
  zt::GuestMachine machine(65536);
  machine.load(program());
  const uint32_t results = program().symbol("results")->value;
  for (auto _ : state) {
    machine.ctx = R5900Context{};
    if (machine.run(program().entry(), ~0ull).ended != zt::Ended::Break) {
      state.SkipWithError("the program did not end at its BREAK");
      return;
    }
    guestResult = machine.read32(results);
    benchmark::DoNotOptimize(guestResult);
  }
  state.counters["guest_instructions"] = double(instructions);
  state.counters["guest_ips"] =
      benchmark::Counter(double(instructions) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TranslatedLoop)->Unit(benchmark::kMillisecond);

void BM_NativeLoop(benchmark::State& state) {
  const uint64_t instructions = guestInstructions();
  for (auto _ : state) {
    zt_native_bench_loop_main();
    benchmark::DoNotOptimize(zt_native_bench_loop_results[0]);
    benchmark::ClobberMemory();
  }
  if (guestResult != 0 && guestResult != zt_native_bench_loop_results[0])
    state.SkipWithError("the native loop computed another result than the translated one");
  state.counters["guest_ips"] =
      benchmark::Counter(double(instructions) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
