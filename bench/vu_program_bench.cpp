// Lookup of precompiled VU1 programs: an answer from the thread's cache, and
// a search whose record compares a check list of 348 pairs (the longest a
// generated table holds) before it matches.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vu/vu_program_frame.h"
#include "vu/vu_programs.h"

namespace {

uint32_t stand(VuProgramFrame&, uint64_t) { return 0; }

struct LongCheck {
  std::vector<uint64_t> micro = std::vector<uint64_t>(2048);
  std::vector<uint16_t> indices;
  std::vector<uint64_t> expected;
  std::vector<VuProgramRecord> records;

  LongCheck() {
    for (uint64_t k = 0; k < micro.size(); ++k) micro[k] = k * 0x9E3779B97F4A7C15ull;
    for (uint16_t k = 0; k < 348; ++k) {
      indices.push_back(static_cast<uint16_t>(k * 2));
      expected.push_back(micro[k * 2]);
    }
    for (uint32_t pc = 0; pc < 60 * 8; pc += 8) {
      records.push_back(VuProgramRecord{pc, 348, indices.data(), expected.data(), &stand});
    }
    records.push_back(VuProgramRecord{kVuProgramTerminator, 0, nullptr, nullptr, nullptr});
  }
  VuProgramTableView view() const { return {records.data(), static_cast<uint32_t>(records.size() - 1)}; }
};

void BM_ProgramLookupCached(benchmark::State& state) {
  const LongCheck f;
  const VuProgramTableView view = f.view();
  findPrecompiledProgram(f.micro.data(), 16384, 0x100, 1, view);
  for (auto _ : state) {
    benchmark::DoNotOptimize(findPrecompiledProgram(f.micro.data(), 16384, 0x100, 1, view));
  }
}
BENCHMARK(BM_ProgramLookupCached);

void BM_ProgramLookupSearch348Pairs(benchmark::State& state) {
  const LongCheck f;
  const VuProgramTableView view = f.view();
  uint64_t counter = 1;
  for (auto _ : state) {
    // A new write counter each time: searched, the record's 348 pairs compared.
    benchmark::DoNotOptimize(findPrecompiledProgram(f.micro.data(), 16384, 0x100, ++counter, view));
  }
}
BENCHMARK(BM_ProgramLookupSearch348Pairs);

// What a run costs besides its programs: the frame set up on the stack and
// written back with a few flag updates and register writes still in flight.
void BM_FrameSetUpAndWriteBack(benchmark::State& state) {
  auto unit = std::make_unique<VuCore>(1);
  for (auto _ : state) {
    VuProgramFrame frame;
    frame.setUp(*unit, 0);
    frame.elapsed = 40;
    frame.vfReadyAt[3][0] = frame.vfReadyAt[3][1] = 42;
    frame.vfReadyAt[5][3] = 43;
    frame.viReadyAt[2] = 41;
    *frame.stagedEnd++ = VuStagedFlag{38, kVuStagedMac | kVuStagedStatus, 0x10, 0};
    *frame.stagedEnd++ = VuStagedFlag{39, kVuStagedMac | kVuStagedStatus, 0x01, 0};
    frame.writeBack();
    benchmark::DoNotOptimize(unit->vfWriteBack[0]);
    unit->clearPipelines();
  }
}
BENCHMARK(BM_FrameSetUpAndWriteBack);

}  // namespace
