// The native layer's dispatch: a trivial body through the fast and the full
// dispatch against a direct call of the recompiled function, and a body that
// declines every call against the plain recompiled call.

#include <benchmark/benchmark.h>

#include <memory>

#include "native/native_dispatch.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/guest_doubles.h"

namespace {

using namespace zant::native;

constexpr uint32_t kAddress = 0x200000;
constexpr uint32_t kReturn = 0x300000;

void recompiled(uint8_t*, R5900Context* ctx, PS2Runtime*) { ctx->pc = kReturn; }
bool trivialBody(uint8_t*, R5900Context* ctx, NativeCall*) {
  ctx->pc = kReturn;
  return true;
}
bool decliningBody(uint8_t*, R5900Context*, NativeCall* call) {
  call->decline(call, "not this case");
  return false;
}

struct Rig {
  explicit Rig(NativeBody body) {
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    runtime->setScheduler(std::make_unique<zant::test::SchedulerDouble>());
    dispatchSettings.mode = kModeOn;
    slots[0] = NativeSlot{};
    slots[0].callee = NativeCallee{kAddress, "bench", body, nullptr};
    slots[0].recompiled = &recompiled;
    slots[0].enabled = true;
    slotsFilled = 1;
    fillDispatchPool(*runtime);
    ctx = &runtime->mainContext;
    ctx->r[31].u64[0] = kReturn;
  }
  void call(GuestFunction fn) {
    ctx->pc = kAddress;
    fn(runtime->memory.rdram, ctx, runtime.get());
    benchmark::DoNotOptimize(ctx->pc);
  }
  std::unique_ptr<PS2Runtime> runtime;
  R5900Context* ctx = nullptr;
};

// The aim: under 3 ns above the direct call.
void BM_DirectRecompiledCall(benchmark::State& state) {
  Rig rig(&trivialBody);
  GuestFunction fn = &recompiled;
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) rig.call(fn);
}
BENCHMARK(BM_DirectRecompiledCall);

void BM_FastDispatchTrivialBody(benchmark::State& state) {
  Rig rig(&trivialBody);
  for (auto _ : state) rig.call(fastTrampolines[0]);
}
BENCHMARK(BM_FastDispatchTrivialBody);

// The same with no call timed: what the one call in 16 that reads the
// time-stamp counter twice adds to the line above.
void BM_FastDispatchTrivialBodyNoneTimed(benchmark::State& state) {
  Rig rig(&trivialBody);
  dispatchSettings.timingMask = ~uint64_t{0};
  for (auto _ : state) rig.call(fastTrampolines[0]);
  dispatchSettings.timingMask = 15;
}
BENCHMARK(BM_FastDispatchTrivialBodyNoneTimed);

// One read of the time-stamp counter (a timed call makes two).
void BM_TimeStampCounterRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readTicks());
}
BENCHMARK(BM_TimeStampCounterRead);

// The aim: under 30 ns.
void BM_FullDispatchTrivialBody(benchmark::State& state) {
  Rig rig(&trivialBody);
  for (auto _ : state) rig.call(fullTrampolines[0]);
}
BENCHMARK(BM_FullDispatchTrivialBody);

void BM_FastDispatchDecliningBody(benchmark::State& state) {
  Rig rig(&decliningBody);
  for (auto _ : state) rig.call(fastTrampolines[0]);
}
BENCHMARK(BM_FastDispatchDecliningBody);

}  // namespace

BENCHMARK_MAIN();
