// The game module's per-vertical-blank costs: one elided spin wait that lasts
// a vertical blank beside the recompiled-form loop it replaces, and the
// per-frame hook when the game calls it again within one vertical blank.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_features.h"
#include "runtime/guest_memory.h"
#include "tests/support/dma_peers.h"
#include "tests/support/guest_doubles.h"
#include "tests/support/recompiled_waits.h"
#include "tests/support/scheduler_kernel.h"

namespace {

using namespace zant::test;

constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kWaiter = kProgramBase;

struct Bench {
  Bench() {
    dmaPeers().reset();
    dmaPeers().countOnly = true;
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    rdram = runtime->memory.rdram;
  }
  ~Bench() {
    for (uint32_t pc : registered) PS2Runtime::setFunction(pc, nullptr);
  }
  void define(uint32_t pc, GuestFunction fn) {
    PS2Runtime::setFunction(pc, fn);
    registered.push_back(pc);
  }
  // The real scheduler under turbo, with thread 1 current as while guest code runs.
  R5900Context& useScheduler() {
    auto owned = std::make_unique<EeScheduler>(runtime.get(), nullptr);
    sched = owned.get();
    runtime->setScheduler(std::move(owned));
    sched->options().turbo = true;
    R5900Context main;
    main.pc = kWaiter;
    sched->start(rdram, main);
    R5900Context& c = sched->findThread(1)->context;
    sched->bindGuestContext(&c, rdram);
    ee_context::setGpr32(c, 28, kGp);
    ps2_runtime::writeGuest32(rdram, kGp + skorvanhel2::kWaitSlotIndexOffset, 3);  // slot 3, never set
    return c;
  }
  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
  EeScheduler* sched = nullptr;
  std::vector<uint32_t> registered;
};

void recompiledWaitLoop(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  recompiledWaitLoopBody(rdram, c, rt, nullptr);
}

// One iteration: the thread re-enters the waiting routine as the scheduler
// resumes it, until a whole vertical blank of emulated time has passed.
void waitOneVerticalBlank(benchmark::State& state, bool elided) {
  Bench b;
  b.define(skorvanhel2::kWaitLoopFunction, &recompiledWaitLoop);
  if (elided) skorvanhel2::installSpinWaitHooks(*b.runtime);
  R5900Context& c = b.useScheduler();
  const GuestFunction routine = ps2_runtime::guestTableEntry(skorvanhel2::kWaitLoopFunction);
  uint64_t entries = 0;
  for (auto _ : state) {
    const uint64_t frame = b.sched->frameCount();
    while (b.sched->frameCount() == frame) {
      c.pc = skorvanhel2::kWaitLoopFunction;
      routine(b.rdram, &c, b.runtime.get());
      ++entries;
      b.sched->processEvents();
    }
  }
  state.counters["entries_per_wait"] =
      static_cast<double>(entries) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_SpinWaitOneVerticalBlank_Recompiled(benchmark::State& state) { waitOneVerticalBlank(state, false); }
void BM_SpinWaitOneVerticalBlank_Elided(benchmark::State& state) { waitOneVerticalBlank(state, true); }
BENCHMARK(BM_SpinWaitOneVerticalBlank_Recompiled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpinWaitOneVerticalBlank_Elided)->Unit(benchmark::kMicrosecond);

void emptyFrameFunction(uint8_t*, R5900Context*, PS2Runtime*) {}

// The per-frame hook called again in a vertical blank already handled.
void BM_FrameHookWithinOneVerticalBlank(benchmark::State& state) {
  Bench b;
  auto owned = std::make_unique<SchedulerDouble>();
  owned->frames = 7;
  b.runtime->setScheduler(std::move(owned));
  b.define(skorvanhel2::kFrameFunction, &emptyFrameFunction);
  skorvanhel2::applyOverrides(*b.runtime);
  const GuestFunction frame = ps2_runtime::guestTableEntry(skorvanhel2::kFrameFunction);
  if (frame != &skorvanhel2::onFrame) state.SkipWithError("the per-frame hook is not installed");
  R5900Context c;
  c.pc = skorvanhel2::kFrameFunction;
  frame(b.rdram, &c, b.runtime.get());  // handles vertical blank 7
  for (auto _ : state) {
    c.pc = skorvanhel2::kFrameFunction;
    frame(b.rdram, &c, b.runtime.get());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameHookWithinOneVerticalBlank);

}  // namespace

BENCHMARK_MAIN();
