// The guest-code contract's hot paths: inline guest loads and stores, guest
// calls through callGuest (charged to the runtime's own scheduler, to none and
// to one that only counts, counting heap allocations per call), the yield
// check and slow-path accesses.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "runtime/guest_code.h"
#include "tests/support/dma_peers.h"

namespace {

// Only differences between two readings are used, so allocations made during start-up don't
// matter.
std::atomic<uint64_t> allocations{0};

}  // namespace

// Every heap allocation of the program is counted: a guest call must make none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough, as the counter guards no other data.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may answer a size of 0 with null, which would look like exhausted memory here, so at
  // least one byte is asked for.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc above, so it must go back through free; the two operators have to
// be replaced together.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Stands in for a real scheduler: it adds up the cycles charged and always answers that the guest
// may go on, so no thread switch enters a measurement.
class NeverYields : public GuestScheduler {
 public:
  bool shouldYield(uint32_t cycles) override {
    charged += cycles;
    return false;
  }
  void raiseInterrupt(uint32_t, uint32_t) override {}
  uint64_t frameCount() const override { return 0; }
  void requestShutdown() override {}
  uint64_t charged = 0;
};

// A fresh runtime for each benchmark. rdram and ctx point into the runtime and are valid only as
// long as it lives; rdram is read after initialize() so that it is the memory set up there.
struct Fixture {
  std::unique_ptr<PS2Runtime> runtime = std::make_unique<PS2Runtime>();
  uint8_t* rdram = nullptr;
  R5900Context* ctx = nullptr;
  Fixture() {
    zant::test::dmaPeers().reset();
    zant::test::dmaPeers().countOnly = true;
    runtime->memory.initialize();
    rdram = runtime->memory.rdram;
    ctx = &runtime->mainContext;
  }
};

// ---- Inline loads and stores ----

void InlineLoadStore32(benchmark::State& state) {
  Fixture f;
  constexpr uint32_t kWords = 4096;  // a 16 KiB working set, KSEG0 addresses
  uint32_t sum = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kWords; ++i) {
      // The KSEG0 address 0x80100000 stands for physical address 0x100000, so the segment bits
      // have to be dealt with on each access too.
      const uint32_t a = 0x80100000u + 4 * i;
      const uint32_t v = ps2_runtime::loadGuest32(f.runtime.get(), f.rdram, f.ctx, a);
      // The stored value depends on the loaded one, and the sum of the loads is kept, so neither
      // access can be optimised away.
      ps2_runtime::storeGuest32(f.runtime.get(), f.rdram, f.ctx, a, v + i);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWords * 2);
  state.SetLabel("accesses/s: one load and one store per word");
}
BENCHMARK(InlineLoadStore32);

void InlineLoadStore128(benchmark::State& state) {
  Fixture f;
  constexpr uint32_t kQuads = 1024;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kQuads; ++i) {
      // 1,024 steps of 16 bytes cover the same 16 KiB as the 32-bit loop, here through plain
      // addresses without segment bits.
      const uint32_t a = 0x00200000u + 16 * i;
      Reg128 v = ps2_runtime::loadGuest128(f.runtime.get(), f.rdram, f.ctx, a);
      v.u32[0] += 1;
      ps2_runtime::storeGuest128(f.runtime.get(), f.rdram, f.ctx, a, v);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kQuads * 2);
}
BENCHMARK(InlineLoadStore128);

// ---- Guest calls ----

void leafFn(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  // The smallest useful guest function: it changes one register and returns by setting pc to the
  // address in register 31, so the loop measures the call and not the callee.
  ctx->r[2].u64[0] += 1;
  ctx->pc = ctx->r[31].u32[0];
}

constexpr uint32_t kLeaf = 0x400000;
// The return address is the call site + 8, because a MIPS JAL is followed by its delay slot.
constexpr uint32_t kCallSite = 0x300000;

// Which scheduler the runtime charges a call to.
enum class Charge {
  RuntimeScheduler,  // the runtime's own EE scheduler (not started), as generated code meets it
  None,              // no scheduler at all
  Counting,          // a scheduler that only counts the charges
};

// The loop behind the four GuestCall benchmarks, which differ only in the scheduler charged and in
// whether the call history is on. The function table and the history switch outlive the fixture,
// so both are put back afterwards for the benchmarks that follow.
void callLoop(benchmark::State& state, Charge charge, bool history) {
  Fixture f;
  NeverYields* scheduler = nullptr;
  if (charge == Charge::None) f.runtime->setScheduler(nullptr);
  if (charge == Charge::Counting) {
    auto owned = std::make_unique<NeverYields>();
    // The runtime takes ownership on the next line; this plain pointer stays behind to read the
    // charges and is valid while the fixture lives.
    scheduler = owned.get();
    f.runtime->setScheduler(std::move(owned));
  }
  PS2Runtime::setFunction(kLeaf, &leafFn);
  zant::debug::setCallHistoryEnabled(history);
  uint64_t failures = 0;
  // Read after the setup, so that the runtime's and the scheduler's own allocations stay out of
  // the count.
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    f.ctx->r[31].u64[0] = kCallSite + 8;
    failures += !PS2Runtime::callGuest(f.runtime.get(), f.rdram, f.ctx, kLeaf, kCallSite, kCallSite + 8,
                                       GuestBranchKind::DirectCall, "JAL");
  }
  // Read before anything else runs, because filling the counters below allocates as well.
  const uint64_t allocated = allocations.load() - before;
  zant::debug::setCallHistoryEnabled(false);
  PS2Runtime::setFunction(kLeaf, nullptr);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocated) / static_cast<double>(state.iterations()));
  if (failures != 0) state.SkipWithError("a call did not come back");
  // A direct call must charge 8 cycles, so 1,000 iterations have to add up to 8,000. A smaller sum
  // would mean that calls went by without being charged.
  if (scheduler != nullptr && scheduler->charged != 8 * static_cast<uint64_t>(state.iterations())) state.SkipWithError("charges lost");
}

// The runtime's own scheduler must cost no more than one that only counts.
void GuestCall(benchmark::State& state) { callLoop(state, Charge::RuntimeScheduler, false); }
void GuestCallWithoutScheduler(benchmark::State& state) { callLoop(state, Charge::None, false); }
void GuestCallWithScheduler(benchmark::State& state) { callLoop(state, Charge::Counting, false); }
// It uses the counting scheduler as well, so its distance from GuestCallWithScheduler is the cost
// of the history alone.
void GuestCallWithHistory(benchmark::State& state) { callLoop(state, Charge::Counting, true); }
BENCHMARK(GuestCall);
BENCHMARK(GuestCallWithoutScheduler);
BENCHMARK(GuestCallWithScheduler);
BENCHMARK(GuestCallWithHistory);

void YieldCheck(benchmark::State& state) {
  Fixture f;
  f.runtime->setScheduler(std::make_unique<NeverYields>());
  uint64_t yields = 0;
  // NeverYields refuses every yield, so this is the price of asking, with 32 cycles charged at a
  // time.
  for (auto _ : state) yields += ps2_runtime::checkYield(f.runtime.get(), 32);
  benchmark::DoNotOptimize(yields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(YieldCheck);

// ---- Slow path ----

void SlowPathScratchpad32(benchmark::State& state) {
  Fixture f;
  uint32_t i = 0;
  for (auto _ : state) {
    // The mask keeps the address word-aligned and inside the 16 KiB scratchpad: after offset
    // 0x3FFC the next one, 0x4000, wraps to 0.
    const uint32_t a = 0x70000000u + ((i++ * 4) & 0x3FFC);
    const uint32_t v = ps2_runtime::loadGuest32(f.runtime.get(), f.rdram, f.ctx, a);
    ps2_runtime::storeGuest32(f.runtime.get(), f.rdram, f.ctx, a, v + 1);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(SlowPathScratchpad32);

void SlowPathIoRegister64(benchmark::State& state) {
  Fixture f;
  f.runtime->memory.storeIORegister(0x10003010, 1);
  uint64_t sum = 0;
  for (auto _ : state) sum += PS2Runtime::guestRead64(f.runtime.get(), f.rdram, f.ctx, 0x10003010);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SlowPathIoRegister64);

void SlowPathIoRegisterWrite16(benchmark::State& state) {
  Fixture f;
  uint16_t v = 0;
  // The address is two bytes into the 32-bit word at 0x10003010, so the write covers only its
  // upper half. The value changes each time and wraps to 0 after 65535.
  for (auto _ : state) PS2Runtime::guestWrite16(f.runtime.get(), f.rdram, f.ctx, 0x10003012, v++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SlowPathIoRegisterWrite16);

void SlowPathAddressError(benchmark::State& state) {
  Fixture f;
  uint64_t sum = 0;
  // A 64-bit read needs an address divisible by 8, and this one ends in 4, so every iteration
  // takes the address-error path and still comes back to the loop.
  for (auto _ : state) sum += PS2Runtime::guestRead64(f.runtime.get(), f.rdram, f.ctx, 0x70000004);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SlowPathAddressError);

}  // namespace

BENCHMARK_MAIN();
