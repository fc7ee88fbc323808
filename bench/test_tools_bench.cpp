// The game module's test tools where they run on the game thread: an SDK
// tracer wrapper while tracing waits for its start, beside the kept call
// alone; the bot's object scan of guest memory; one bot step between scans.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gamemodule/test_tools.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "tests/support/guest_doubles.h"

namespace {

// This one address ties the tracer benchmark together: the function is registered, looked up and
// finally removed under it.
constexpr uint32_t kEnableDmac = 0x3ABB40;

// Kept out of line so that there is a real call to time. The increment leaves a visible effect in
// the context, which both call benchmarks read after their loops.
[[gnu::noinline]] void keptFunction(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ctx->r[2].u64[0] += 1;
  benchmark::ClobberMemory();
}

// Owns a runtime for one benchmark. The rdram pointer is taken from the runtime's memory after
// initialize() and is only borrowed, so it must not be used once this object is gone.
struct Memory {
  Memory() {
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    rdram = runtime->memory.rdram;
  }
  void setFloat(uint32_t a, float v) {
    // The float's bits go through an integer and memcpy, so the write needs no alignment and
    // breaks no aliasing rule.
    const uint32_t w = std::bit_cast<uint32_t>(v);
    std::memcpy(rdram + a, &w, 4);
  }
  void set32(uint32_t a, uint32_t w) { std::memcpy(rdram + a, &w, 4); }
  // A scene's worth of objects: known classes and others, spread over the
  // object region.
  void objects(int count) {
    for (int i = 0; i < count; ++i) {
      // Objects are 256 KiB apart. With 90 of them the last begins at 0x1D40000; from 0x700000
      // there is room for 100 before the console's 32 MiB end.
      const uint32_t at = 0x700000 + static_cast<uint32_t>(i) * 0x40000;
      setFloat(at, 1);
      setFloat(at + 48, static_cast<float>(i * 7)), setFloat(at + 56, static_cast<float>(i * 3));
      setFloat(at + 60, 1), setFloat(at + 76, 1), setFloat(at + 92, 1);
      // The word at offset 100 cycles through three values, so 90 objects give 30 of each.
      set32(at + 100, i % 3 == 0 ? 0x599010 : i % 3 == 1 ? 0x5988D0 : 0x580100);
    }
  }
  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
};

void BM_KeptCallAlone(benchmark::State& state) {
  Memory m;
  R5900Context ctx{};
  // The volatile pointer is read again for every call, which stops the compiler from calling the
  // target directly. The tracer benchmark calls the same way, so the difference between the two is
  // the wrapper's cost.
  GuestFunction volatile fn = &keptFunction;
  for (auto _ : state) fn(m.rdram, &ctx, m.runtime.get());
  benchmark::DoNotOptimize(ctx.r[2].u64[0]);
}
BENCHMARK(BM_KeptCallAlone);

void BM_TracerWrapperBeforeTracing(benchmark::State& state) {
  Memory m;
  setenv("SKORVANHEL2_TRACE", "1", 1);
  setenv("SKORVANHEL2_TRACE_FROM", "100000", 1);
  // Order matters here: the settings and the kept function are in place before the tracer is
  // installed, and the table entry is read only afterwards, so the timed pointer is the one the
  // installation left.
  PS2Runtime::setFunction(kEnableDmac, &keptFunction);
  skorvanhel2::installSdkTracer(*m.runtime);
  R5900Context ctx{};
  ctx.pc = kEnableDmac;
  GuestFunction volatile fn = ps2_runtime::guestTableEntry(kEnableDmac);
  for (auto _ : state) fn(m.rdram, &ctx, m.runtime.get());
  benchmark::DoNotOptimize(ctx.r[2].u64[0]);
  // If tracing had begun during the loop, the time would include its work, so such a run is
  // reported as an error.
  if (skorvanhel2::traceActive()) state.SkipWithError("tracing began");
  skorvanhel2::testing::resetTestTools();
  PS2Runtime::setFunction(kEnableDmac, nullptr);
}
BENCHMARK(BM_TracerWrapperBeforeTracing);

void BM_BotObjectRescan(benchmark::State& state) {
  Memory m;
  m.objects(90);
  // The vector lives outside the loop, so the last scan's target count can be reported beside the
  // time.
  std::vector<skorvanhel2::BotTarget> targets;
  for (auto _ : state) {
    skorvanhel2::rescanBotObjects(m.rdram, targets);
    benchmark::DoNotOptimize(targets.data());
  }
  state.counters["targets"] = static_cast<double>(targets.size());
}
BENCHMARK(BM_BotObjectRescan)->Unit(benchmark::kMillisecond);

void BM_BotStepWithoutRescan(benchmark::State& state) {
  Memory m;
  m.objects(90);
  setenv("SKORVANHEL2_BOT", "1", 1);
  m.set32(0x495764, 0x595560);
  m.setFloat(0x495730, 5), m.setFloat(0x495738, 5);
  m.setFloat(0x560F00, 1), m.setFloat(0x560F28, 1);
  skorvanhel2::testing::resetTestTools();
  uint64_t n = 1;
  for (auto _ : state) {
    // The step counter starts at 1, so steps 1, 31, 61 and so on run with the clock paused. In
    // between, steps 2 to 30 are timed: 29 timed steps for each untimed one. The counter advances
    // in both calls, so no step number is skipped.
    if (n % 30 == 1) {  // the scan's vertical blank, left out
      state.PauseTiming();
      skorvanhel2::stepBot(m.rdram, m.runtime.get(), n++, true);
      state.ResumeTiming();
    }
    skorvanhel2::stepBot(m.rdram, m.runtime.get(), n++, true);
  }
  skorvanhel2::testing::resetTestTools();
  unsetenv("SKORVANHEL2_BOT");
}
BENCHMARK(BM_BotStepWithoutRescan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
