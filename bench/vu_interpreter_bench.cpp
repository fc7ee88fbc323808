// The vector-unit interpreter with no precompiled code: instruction pairs and
// emulated cycles per second on an FMAC stream, a dependent chain, the vertex
// transform loop and a flag-heavy CLIP loop. "cycles_of_realtime" is the
// fraction of the console's 294.912 M unit cycles per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/vu/vu_programs.h"
#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"

namespace {

using namespace vuenc;
using vutest::pairOf;

constexpr double kConsoleCyclesPerSecond = 294912000.0;

struct Bench {
  vutest::Recorder host;
  std::unique_ptr<vutest::Memories> mem = vutest::makeMemories();
  std::unique_ptr<VuCore> unit = vutest::makeUnit(1);

  Bench() { host.attach(*mem); }

  void run(benchmark::State& state, uint32_t itop) {
    uint64_t pairs = 0;
    uint64_t cycles = 0;
    uint64_t timed = 0;
    for (auto _ : state) {
      const uint64_t pairsBefore = unit->fallbackPairs;
      const uint64_t timedBefore = unit->runPairs;
      const uint64_t cyclesBefore = unit->cycle;
      unit->startMicroprogram(mem->vu1Micro, 16384, mem->vu1Data, 16384, nullptr, mem->owner(), 0, 0, itop, 1u << 24);
      pairs += unit->fallbackPairs - pairsBefore;
      cycles += unit->cycle - cyclesBefore;
      timed += unit->runPairs - timedBefore;
      host.packets.clear();
      benchmark::DoNotOptimize(unit->vf[4][0]);
    }
    state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
    state.counters["cycles_per_s"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
    state.counters["cycles_of_realtime"] = benchmark::Counter(static_cast<double>(cycles) / kConsoleCyclesPerSecond,
                                                              benchmark::Counter::kIsRate);
    // The share of the pairs that went through timed runs.
    state.counters["timed_share"] = static_cast<double>(timed) / static_cast<double>(pairs ? pairs : 1);
    state.counters["cycles_per_pair"] = static_cast<double>(cycles) / static_cast<double>(pairs ? pairs : 1);
    // With the iteration count, what a host-instruction count of the runs
    // (callgrind) is divided by.
    state.counters["pairs_per_run"] =
        static_cast<double>(pairs) / static_cast<double>(state.iterations() ? state.iterations() : 1);
  }
};

// A counted loop around a body of pairs: VI15 counts down from `iterations`.
std::vector<uint64_t> looped(const std::vector<uint64_t>& body, uint32_t iterations) {
  std::vector<uint64_t> p;
  p.push_back(pairOf(lower(lo::IADDIU, (iterations >> 11) & 0xF, 15, 0, iterations & 0x7FF), kUpperNop));
  p.insert(p.end(), body.begin(), body.end() - 1);
  // The last body pair carries the counter decrement; the branch follows.
  const uint64_t last = body.back();
  p.push_back(pairOf(lower(lo::ISUBIU, 0, 15, 15, 1), static_cast<uint32_t>(last >> 32)));
  p.push_back(pairOf(kLowerNop, kUpperNop));
  const int32_t back = -static_cast<int32_t>(body.size() + 2);
  p.push_back(pairOf(branch(lo::IBNE, 0, 15, back), kUpperNop));
  p.push_back(pairOf(kLowerNop, kUpperNop));
  p.push_back(vuprog::nop(kEBit));
  p.push_back(vuprog::nop());
  return p;
}

void setOperands(VuCore& u) {
  for (unsigned r = 1; r < 32; ++r) {
    for (unsigned f = 0; f < 4; ++f) u.vf[r][f] = std::bit_cast<uint32_t>(1.0f + 0.001f * static_cast<float>(r * 4 + f));
  }
  for (unsigned f = 0; f < 4; ++f) u.acc[f] = std::bit_cast<uint32_t>(0.5f);
}

// Independent multiply-adds and adds over eight destinations: no stalls.
void BM_FmacStream(benchmark::State& state) {
  Bench b;
  std::vector<uint64_t> body;
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t fd = 16 + k;
    const uint32_t word = (k & 1) ? upper(up::MADD, XYZW, fd, 1 + k, 9 + k) : upper(up::ADD, XYZW, fd, 1 + k, 9 + k);
    body.push_back(pairOf(kLowerNop, word));
  }
  b.mem->loadMicrocode(1, 0, looped(body, 2000));
  setOperands(*b.unit);
  b.run(state, 0);
}
BENCHMARK(BM_FmacStream);

// Each pair needs the previous one's result: three stall cycles per pair.
void BM_DependentChain(benchmark::State& state) {
  Bench b;
  std::vector<uint64_t> body;
  for (uint32_t k = 0; k < 8; ++k) body.push_back(pairOf(kLowerNop, upper(up::MULbc + 3, XYZW, 1, 1, 0)));
  b.mem->loadMicrocode(1, 0, looped(body, 2000));
  setOperands(*b.unit);
  b.run(state, 0);
}
BENCHMARK(BM_DependentChain);

void BM_VertexTransform(benchmark::State& state) {
  Bench b;
  constexpr uint32_t kVertices = 200;
  std::vector<vuprog::Vertex> vertices(kVertices);
  for (uint32_t k = 0; k < kVertices; ++k) {
    vertices[k] = {static_cast<float>(k % 17) - 8.0f, static_cast<float>(k % 13) * 0.5f, static_cast<float>(k % 7),
                   1.0f + static_cast<float>(k % 3)};
  }
  vuprog::putTransformData(b.mem->vu1Data, vertices);
  b.mem->loadMicrocode(1, 0, vuprog::vertexTransform());
  b.run(state, kVertices);
}
BENCHMARK(BM_VertexTransform);

void BM_ClipLoop(benchmark::State& state) {
  Bench b;
  constexpr uint32_t kVertices = 500;
  for (uint32_t k = 0; k < kVertices; ++k) {
    const float s = static_cast<float>(k % 5) - 2.0f;
    b.mem->putFloats(1, k, s * 1.5f, -s, 0.25f * s, 1.0f + static_cast<float>(k % 2));
  }
  b.mem->loadMicrocode(1, 0, vuprog::clipLoop());
  b.run(state, kVertices);
}
BENCHMARK(BM_ClipLoop);

}  // namespace
