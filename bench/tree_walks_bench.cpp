// The tree walk bodies against their translated reference walks on the same
// trees of 1, 8 and 64 nodes (each node hit, with two triangles; node i's
// children are 2i+1 and 2i+2): nodes visited and triangles listed per second
// of each, and their ratio, measured in turns in one run (the aim: the body
// at least three times the reference).

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>

#include "bench/native_bench_rig.h"
#include "guest/tree_walks_reference/guest_code.h"
#include "native/native_bodies.h"
#include "native/native_slot.h"
#include "native/tree_walk.h"
#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace {

using namespace zant::native;
using zant::bench::bits;
using zant::bench::CountingScheduler;

// This address goes into register 31, the MIPS return address; the reference walk is over when pc
// reaches it.
constexpr uint32_t kReturn = 0x100010;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
// The count is found relative to the global pointer, at 0x2FE9B4, so register 28 must hold kGp
// when a walk starts.
constexpr uint32_t kCount = kGp - 5708;
constexpr uint32_t kQuery = 0x200000;
constexpr uint32_t kNodes = 0x210000;

// Installs the reference's functions as it is built, so the rig must exist before the walk's
// address is looked up.
struct Rig : zant::bench::NativeBenchRig {
  Rig() { zt_tree_walks_reference::installFunctionTable(); }
};

// Builds the tree once, then times 16 calls of the body, 16 of the reference and 16 bare resets in
// each iteration. Taking turns exposes both walks to the same changes in machine speed.
void walk(benchmark::State& state, const TreeWalkConfig& config, NativeBody body) {
  Rig rig;
  const auto nodes = static_cast<uint32_t>(state.range(0));
  for (uint32_t i = 0; i < nodes; ++i) {
    // Nodes are 0x40 bytes apart, so node 7 is at 0x2101C0 and 64 nodes end at 0x211000.
    const uint32_t at = kNodes + 0x40 * i;
    rig.poke32(at, bits(0.5f));
    rig.poke32(at + 4, bits(0.25f * static_cast<float>(i % 5)));
    rig.poke32(at + 8, 0);
    rig.poke32(at + 12, bits(4.0f));
    rig.poke32(at + 16, 2);
    rig.poke32(at + 20, 0x400000 + 160 * i);
    // Children past the last node are left out, and c packs the rest into the slots from offset
    // 28. With 8 nodes, node 0 has two children, node 3 only node 7, and node 4 none.
    uint32_t c = 0;
    for (uint32_t child : {2 * i + 1, 2 * i + 2})
      if (child < nodes) rig.poke32(at + 28 + 4 * c++, kNodes + 0x40 * child);
    rig.poke32(at + 24, c);
  }
  rig.poke32(kQuery + 32, bits(3.0f));  // the segment's p1.x, the sphere's radius
  Reg128 registers[32] = {};
  registers[4].u64[0] = kNodes;
  registers[5].u64[0] = kQuery;
  registers[28].u64[0] = kGp;
  registers[29].u64[0] = kSp;
  registers[31].u64[0] = kReturn;
  // A walk changes the registers, pc and the count, so all three are restored before each call.
  // Otherwise the count would carry over from one walk to the next.
  auto reset = [&] {
    std::memcpy(rig.ctx->r, registers, sizeof registers);
    rig.poke32(kCount, 0);
    rig.ctx->pc = config.walk;
  };
  const GuestFunction reference = rig.runtime->lookupFunction(config.walk);
  using Clock = std::chrono::steady_clock;
  Clock::duration bodyTime{}, referenceTime{}, resetTime{};
  uint64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      benchmark::DoNotOptimize(body(rig.rdram, rig.ctx, &rig.call));
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      // One call may return with pc at another guest address, so the loop keeps running the
      // function found for pc until the return address is reached.
      reference(rig.rdram, rig.ctx, rig.runtime.get());
      while (rig.ctx->pc != kReturn) rig.runtime->lookupFunction(rig.ctx->pc)(rig.rdram, rig.ctx, rig.runtime.get());
    }
    const auto t2 = Clock::now();
    // Times the resets alone, so their cost can be taken out of both sums.
    for (int i = 0; i < 16; ++i) {
      reset();
      benchmark::ClobberMemory();
    }
    const auto t3 = Clock::now();
    bodyTime += t1 - t0;
    referenceTime += t2 - t1;
    resetTime += t3 - t2;
    calls += 16;
  }
  // One more untimed walk checks the work: each node lists two triangles, so 8 nodes must give a
  // count of 16.
  reset();
  body(rig.rdram, rig.ctx, &rig.call);
  uint32_t listed;
  std::memcpy(&listed, rig.rdram + kCount, 4);
  if (listed != 2 * nodes) state.SkipWithError("not every node was hit");
  const double resetSeconds = std::chrono::duration<double>(resetTime).count();
  // Both sums contain as many resets as resetTime. With 30 ms for the body, 100 ms for the
  // reference and 10 ms for resets, the ratio is 90 / 20 = 4.5.
  const double bodySeconds = std::chrono::duration<double>(bodyTime).count() - resetSeconds;
  const double referenceSeconds = std::chrono::duration<double>(referenceTime).count() - resetSeconds;
  const double visited = static_cast<double>(calls) * nodes;
  state.counters["body_nodes_per_s"] = visited / bodySeconds;
  state.counters["body_triangles_per_s"] = 2 * visited / bodySeconds;
  state.counters["reference_nodes_per_s"] = visited / referenceSeconds;
  state.counters["ratio"] = referenceSeconds / bodySeconds;
}

void BM_TreeSegment(benchmark::State& state) { walk(state, kSegmentWalk, &nativeTreeSegment); }
void BM_TreeSphere(benchmark::State& state) { walk(state, kSphereWalk, &nativeTreeSphere); }
BENCHMARK(BM_TreeSegment)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_TreeSphere)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
