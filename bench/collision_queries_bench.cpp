// The collision query bodies, segment and sphere, against their translated
// reference functions on the same scenes of 1, 8 and 64 objects (each
// enabled, one tree node of four triangles, every triangle met): nodes
// visited and triangles tested per second of each, and their ratio,
// measured in turns in one run (the aim: the body at least three times the
// reference).

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>

#include "bench/native_bench_rig.h"
#include "guest/collision_queries_reference/guest_code.h"
#include "native/native_bodies.h"
#include "native/native_slot.h"
#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace {

using namespace zant::native;
using zant::bench::bits;
using zant::bench::CountingScheduler;

// The return address handed over in register 31. A call has finished when pc equals it, which both
// the reference loop and the final check test.
constexpr uint32_t kReturn = 0x100010;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kCount = kGp - 5708;
constexpr uint32_t kQuery = 0x200000;
constexpr uint32_t kList = 0x210000;
constexpr uint32_t kObjects = 0x220000;
constexpr uint32_t kRoots = 0x230000;
constexpr uint32_t kTriangles = 0x240000;
constexpr uint32_t kEdgeTable = 0x4721a0;
constexpr uint32_t kTrianglesPerObject = 4;

// Installing the reference's function table is what lets query() find the translated function by
// its guest address.
struct Rig : zant::bench::NativeBenchRig {
  Rig() { zt_collision_queries_reference::installFunctionTable(); }
};

// Objects at the origin, each with floors at z = 0, 0.1, 0.2, 0.3.
void buildScene(Rig& rig, uint32_t objects) {
  // The strides keep the scene's areas apart: 64 objects take 0x4000 bytes, their roots 0x1000 and
  // their triangles 0x8000, each less than the 0x10000 between the areas. Four triangles of 80
  // bytes fill 320 of an object's 512, so more triangles or objects need these numbers checked
  // again.
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (uint32_t i = 0; i < objects; ++i) {
    const uint32_t at = kObjects + 0x100 * i;
    for (int k = 0; k < 16; ++k) {
      rig.poke32(at + 4 * k, bits(kIdentity[k]));
      rig.poke32(at + 64 + 4 * k, bits(kIdentity[k]));
    }
    const uint32_t root = kRoots + 0x40 * i;
    const uint32_t first = kTriangles + 0x200 * i;
    rig.poke32(at + 128, root);
    rig.poke32(at + 136, 1);
    rig.poke32(kList + 4 * i, at);
    rig.pokeFloats(root, {1, 1, 0, 100});
    rig.poke32(root + 16, kTrianglesPerObject);
    rig.poke32(root + 20, first);
    rig.poke32(root + 24, 0);
    for (uint32_t k = 0; k < kTrianglesPerObject; ++k) {
      const float z = 0.1f * static_cast<float>(k);
      const uint32_t t = first + 80 * k;
      // The plane is the normal (0, 0, 1) with offset -z, and it must agree with the corners
      // below: for k = 2 they lie at height 0.2, and 0.2 - 0.2 = 0. The corners (0, 0), (4, 0) and
      // (0, 4) enclose the queries' x = 1, y = 1.
      rig.pokeFloats(t + 16, {0, 0, 1, -z});
      rig.pokeFloats(t + 32, {0, 0, z, 1});
      rig.pokeFloats(t + 48, {4, 0, z, 1});
      rig.pokeFloats(t + 64, {0, 4, z, 1});
    }
  }
  const uint32_t edges[6] = {0, 4, 4, 8, 8, 0};
  for (uint32_t i = 0; i < 6; ++i) rig.poke32(kEdgeTable + 4 * i, edges[i]);
}

void query(benchmark::State& state, uint32_t function, NativeBody body, bool sphere) {
  Rig rig;
  const auto objects = static_cast<uint32_t>(state.range(0));
  buildScene(rig, objects);
  if (sphere) {
    // The sphere's centre is at height 0.5 and its radius is 1, so the floors, 0.5 to 0.2 below
    // the centre, are all within reach.
    rig.pokeFloats(kQuery, {1, 1, 0.5f, 1});
    rig.pokeFloats(kQuery + 56, {1});
  } else {
    // From height 5 straight down over a length of 10, the segment ends at -5 and crosses all four
    // floors.
    rig.pokeFloats(kQuery, {1, 1, 5, 1});
    rig.pokeFloats(kQuery + 16, {0, 0, -1, 0});
    rig.pokeFloats(kQuery + 56, {10});
  }
  Reg128 registers[32] = {};
  registers[4].u64[0] = kQuery;
  registers[5].u64[0] = objects;
  registers[6].u64[0] = kList;
  registers[28].u64[0] = kGp;
  registers[29].u64[0] = kSp;
  registers[31].u64[0] = kReturn;
  // Puts back the arguments, the stack and global pointers, the return address and pc, which the
  // previous call has used up. Guest memory is not restored. VF0 is set to (0, 0, 0, 1), the
  // constant it holds on the hardware and on which VU0 code relies.
  auto reset = [&] {
    std::memcpy(rig.ctx->r, registers, sizeof registers);
    rig.ctx->vf[0].u32[0] = rig.ctx->vf[0].u32[1] = rig.ctx->vf[0].u32[2] = 0;
    rig.ctx->vf[0].u32[3] = bits(1);
    rig.ctx->cop0_status |= R5900Context::kStatusEie;
    rig.ctx->pc = function;
  };
  const GuestFunction reference = rig.runtime->lookupFunction(function);
  using Clock = std::chrono::steady_clock;
  Clock::duration bodyTime{}, referenceTime{}, resetTime{};
  uint64_t calls = 0;
  for (auto _ : state) {
    // Each iteration times 16 calls of the body, 16 of the reference and 16 bare resets in turn,
    // so a change in the machine's speed falls on all three alike and the clock's own cost is
    // spread over 16 calls.
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      benchmark::DoNotOptimize(body(rig.rdram, rig.ctx, &rig.call));
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      // A translated function may come back before the guest function is done, with pc at the
      // place to go on from; the loop looks up and runs the next piece until pc is the return
      // address.
      reference(rig.rdram, rig.ctx, rig.runtime.get());
      while (rig.ctx->pc != kReturn) rig.runtime->lookupFunction(rig.ctx->pc)(rig.rdram, rig.ctx, rig.runtime.get());
    }
    const auto t2 = Clock::now();
    for (int i = 0; i < 16; ++i) {
      reset();
      // Without this barrier the compiler could drop resets whose writes are overwritten by the
      // next one, and too little would be subtracted below.
      benchmark::ClobberMemory();
    }
    const auto t3 = Clock::now();
    bodyTime += t1 - t0;
    referenceTime += t2 - t1;
    resetTime += t3 - t2;
    calls += 16;
  }
  // One more run of the body, outside the timing, checks that it accepts the call, ends at the
  // return address and has the query's result word at 1.
  reset();
  if (!body(rig.rdram, rig.ctx, &rig.call) || rig.ctx->pc != kReturn) state.SkipWithError("the body did not run");
  uint32_t found;
  std::memcpy(&found, rig.rdram + kQuery + 112, 4);
  if (found != 1) state.SkipWithError("no triangle was met");
  const double resetSeconds = std::chrono::duration<double>(resetTime).count();
  // The resets' time is taken off both sides, otherwise it would pull the ratio towards 1. Times
  // of 3 ms and 9 ms with 1 ms of resets give 2 and 8, a ratio of 4 and not 3.
  const double bodySeconds = std::chrono::duration<double>(bodyTime).count() - resetSeconds;
  const double referenceSeconds = std::chrono::duration<double>(referenceTime).count() - resetSeconds;
  // Each object has one node, so 16 calls over 8 objects count as 128 nodes and 512 triangles. The
  // reference makes the same number of calls, so this count serves both.
  const double visited = static_cast<double>(calls) * objects;
  state.counters["body_nodes_per_s"] = visited / bodySeconds;
  state.counters["body_triangles_per_s"] = kTrianglesPerObject * visited / bodySeconds;
  state.counters["reference_triangles_per_s"] = kTrianglesPerObject * visited / referenceSeconds;
  state.counters["ratio"] = referenceSeconds / bodySeconds;
}

// The address picks the reference and the pointer picks the body; the two must stand for the same
// guest function, or the ratio means nothing.
void BM_CollisionSegment(benchmark::State& state) { query(state, 0x1d7b30, &nativeCollisionSegment, false); }
void BM_CollisionSphere(benchmark::State& state) { query(state, 0x1d8310, &nativeCollisionSphere, true); }
BENCHMARK(BM_CollisionSegment)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_CollisionSphere)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
