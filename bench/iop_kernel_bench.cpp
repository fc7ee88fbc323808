// The IOP kernel and native libraries through the emulation core: thread
// switches per second in a semaphore ping-pong of two compiled threads, and
// natively answered import calls per second (sysclib memcpy of 16 bytes).

#include <benchmark/benchmark.h>

#include <memory>

#include "iop/iop_emulator_impl.h"
#include "iop/iop_native_services.h"
#include "kernel_threads.h"
#include "tests/support/iop_fixture.h"
#include "tests/support/iop_host_double.h"

namespace {

using zant::iop::detail::IopEmulator;
using zant::iop::detail::makeIopNativeServices;
namespace sym = iop_fixture_kernel_threads::symbols;

struct Core {
  zant::test::RecordingIopHost host;
  IopEmulator emulator = IopEmulator::create(host, makeIopNativeServices);
  IopEmulator::Impl& impl = emulator.impl();
  void load() {
    impl.reset();
    zant::test::loadIopFixture(impl.memory, iop_fixture_kernel_threads::kImage);
  }
};

// Each round the two threads hand over twice.
void BM_IopThreadSwitchesInAPingPong(benchmark::State& state) {
  auto core = std::make_unique<Core>();
  constexpr uint32_t kRounds = 20000;
  for (auto _ : state) {
    state.PauseTiming();
    core->load();
    state.ResumeTiming();
    core->impl.callGuest(sym::scenario_ping_pong, kRounds, 0, 0, 0, 0);
    core->emulator.runFor(~0ull >> 8);
    if (core->impl.memory.read32(sym::result_count) != 2) state.SkipWithError("the ping-pong did not finish");
  }
  const double switches = static_cast<double>(state.iterations()) * kRounds * 2;
  state.counters["switches"] = benchmark::Counter(switches, benchmark::Counter::kIsRate);
}

// The copies go between two buffers far from the module (copies into the
// module's own pages make the core decode its stubs again).
void BM_IopNativeImportCalls(benchmark::State& state) {
  auto core = std::make_unique<Core>();
  core->load();
  constexpr uint32_t kSource = 0x100000;
  constexpr uint32_t kTarget = 0x140000;
  for (uint32_t i = 0; i < 16; ++i) core->impl.memory.write8(kSource + i, static_cast<uint8_t>('a' + i));
  constexpr uint32_t kCalls = 100000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core->impl.callGuest(sym::copy_loop, kCalls, kTarget, kSource, 0, 0, 100'000'000));
  }
  if (core->impl.memory.read8(kTarget + 15) != 'p') state.SkipWithError("the copies did not run");
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["calls"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_IopThreadSwitchesInAPingPong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IopNativeImportCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
