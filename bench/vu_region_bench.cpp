// Precompiled regions: the binder over a table the size of a full generated
// one (1,519 records), and the transform loop run by region functions in the
// generated form (tests/vu/vu_fixture_regions.h) and as one whole precompiled
// program (tests/vu/vu_transform_program.h) against the interpreter on the
// same microcode. "host_instructions_per_pair" counts the user-space
// instructions of the benchmark thread (0 where performance counters are not
// available).

#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/vu/vu_fixture_regions.h"
#include "tests/vu/vu_programs.h"
#include "tests/vu/vu_test_host.h"
#include "tests/vu/vu_transform_program.h"
#include "vu/vu_core.h"
#include "vu/vu_program_frame.h"
#include "vu/vu_seams.h"

namespace {

// User-space instructions retired by the calling thread.
class InstructionCounter {
 public:
  // Counts for the calling thread on whichever CPU it runs (pid 0, cpu -1). Where the kernel
  // refuses the counter, fd_ stays negative, nothing is enabled or closed, and read() answers 0.
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    // Kernel and hypervisor work stays out, so page faults and interrupts taken on the thread do
    // not add to the figure.
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (fd_ >= 0) ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  // Answers the running total since construction, which is not reset by reading: callers subtract
  // two reads. A short or failed read counts as 0.
  uint64_t read() const {
    uint64_t value = 0;
    if (fd_ < 0 || ::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
  }

 private:
  int fd_ = -1;
};

// --- The binder. ---

VuRegionFunction const kStandIns[2] = {
    [](VuCore&, uint64_t) { return false; },
    [](VuCore&, uint64_t) { return true; },
};

// 2,048 pairs of microcode and a table of 1,519 records over 663 first pairs
// taken from it, one-pair and four-pair records of both units, as a generated
// table holds them.
struct BindFixture {
  std::vector<uint64_t> micro = std::vector<uint64_t>(2048);
  std::vector<VuRegionRecord> table;

  BindFixture() {
    // A fixed seed gives the same microcode and the same table in every run, so that timings can
    // be compared.
    std::mt19937_64 rng(7);
    for (uint64_t& pair : micro) pair = rng();
    // Starts run from 0 to 2043, so a four-pair record ends at index 2046 at the latest and stays
    // inside the 2,048 pairs. Shuffling distinct indices also keeps the chosen starts distinct.
    std::vector<uint32_t> starts(2044);
    for (uint32_t k = 0; k < starts.size(); ++k) starts[k] = k;
    std::shuffle(starts.begin(), starts.end(), rng);
    starts.resize(663);
    for (uint32_t at : starts) {
      for (uint8_t unit = 0; unit < 2 && table.size() < 1519; ++unit) {
        VuRegionRecord one{};
        one.unit = unit;
        one.pairs[0] = micro[at];
        one.function = kStandIns[0];
        one.length = 8;
        table.push_back(one);
        // Unit 1 gets a four-pair record at each start, unit 0 only where the index divides by
        // three: start 3 gives four records, start 4 gives three. The size is tested again here
        // because the push above may have filled the table.
        if (table.size() >= 1519 || (unit == 0 && at % 3 != 0)) continue;
        VuRegionRecord four = one;
        for (uint32_t k = 1; k < 4; ++k) four.pairs[k] = micro[at + k];
        // Lengths are in bytes, eight to a pair.
        four.length = 32;
        table.push_back(four);
      }
    }
    // Sorted by first pair, shorter records first. The unit is not part of the key, so records of
    // the two units that agree in both may stand in either order.
    std::sort(table.begin(), table.end(), [](const VuRegionRecord& a, const VuRegionRecord& b) {
      return a.pairs[0] != b.pairs[0] ? a.pairs[0] < b.pairs[0] : a.length < b.length;
    });
  }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(micro.data()); }
};

void BM_BindAllPairs(benchmark::State& state) {
  BindFixture f;
  std::unique_ptr<VuCore> unit = vutest::makeUnit(1);
  unit->regionTable = f.table.data();
  unit->regionCount = static_cast<uint32_t>(f.table.size());
  const std::vector<uint64_t> copy = f.micro;
  const uint8_t* micros[2] = {f.bytes(), reinterpret_cast<const uint8_t*>(copy.data())};
  uint32_t which = 0;
  // The write counter stays 1 throughout; only the address changes, from the copy to the original
  // and back.
  for (auto _ : state) {
    // Another micro memory with the same bytes: every pair is decoded and looked up.
    unit->bindRegions(micros[which ^= 1], 16384, nullptr, 1);
    benchmark::DoNotOptimize(unit->regionFunctions[0]);
  }
  state.counters["records"] = static_cast<double>(f.table.size());
}
BENCHMARK(BM_BindAllPairs)->Unit(benchmark::kMicrosecond);

void BM_BindOneChangedPair(benchmark::State& state) {
  BindFixture f;
  std::unique_ptr<VuCore> unit = vutest::makeUnit(1);
  unit->regionTable = f.table.data();
  unit->regionCount = static_cast<uint32_t>(f.table.size());
  std::vector<uint64_t> micro = f.micro;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(micro.data());
  // The full bind happens before timing starts, which leaves the loop with the cost of one change.
  unit->bindRegions(bytes, 16384, nullptr, 1);
  uint64_t counter = 1;
  for (auto _ : state) {
    // Flipping the lowest bit makes the pair alternate between two values, so the microcode does
    // not drift over the iterations.
    micro[1000] ^= 1;  // one pair changes; the counter moves
    unit->bindRegions(bytes, 16384, nullptr, ++counter);
    benchmark::DoNotOptimize(unit->regionFunctions[1000]);
  }
}
BENCHMARK(BM_BindOneChangedPair)->Unit(benchmark::kMicrosecond);

// --- The transform loop. ---

enum class Road { Interpreter, RegionsPerPair, RegionsFused, WholeProgram };

// Runs the same microcode and vertices down one of four roads, which differ only in the tables and
// seams given to the unit. The unit keeps pointers into the local tables, so these must last until
// the final run.
void transform(benchmark::State& state, Road road) {
  vutest::Recorder host;
  std::unique_ptr<vutest::Memories> mem = vutest::makeMemories();
  std::unique_ptr<VuCore> unit = vutest::makeUnit(1);
  host.attach(*mem);
  const std::vector<VuRegionRecord> table = vufixture::table(false, road == Road::RegionsFused);
  if (road == Road::RegionsPerPair || road == Road::RegionsFused) {
    unit->regionTable = table.data();
    unit->regionCount = static_cast<uint32_t>(table.size());
  }
  const vuprog::TransformRecord program;
  // The terminator closes the array but is not counted: the view below gives a size of 1.
  const VuProgramRecord programs[] = {program.record(), {kVuProgramTerminator, 0, nullptr, nullptr, nullptr}};
  if (road == Road::WholeProgram) {
    unit->programTable = VuProgramTableView{programs, 1};
    VuSeams seams;
    seams.runProgram = &runProgramAtPc;
    installVuSeams(seams);
  }
  constexpr uint32_t kVertices = 200;
  std::vector<vuprog::Vertex> vertices(kVertices);
  for (uint32_t k = 0; k < kVertices; ++k) {
    // Small repeating values with w of 1, 2 or 3, so w is not zero. Vertex 20, for example, is
    // (-5, 3.5, 6, 3).
    vertices[k] = {static_cast<float>(k % 17) - 8.0f, static_cast<float>(k % 13) * 0.5f, static_cast<float>(k % 7),
                   1.0f + static_cast<float>(k % 3)};
  }
  vuprog::putTransformData(mem->vu1Data, vertices);
  mem->loadMicrocode(1, 0, vuprog::vertexTransform());

  InstructionCounter counter;
  uint64_t pairs = 0;
  uint64_t native = 0;
  uint64_t instructions = 0;
  for (auto _ : state) {
    // A pair is counted either as interpreted or as precompiled, so the total needs both counters;
    // the second alone gives the precompiled share.
    const uint64_t pairsBefore = unit->fallbackPairs + unit->nativePairs;
    const uint64_t nativeBefore = unit->nativePairs;
    const uint64_t before = counter.read();
    unit->startMicroprogram(mem->vu1Micro, 16384, mem->vu1Data, 16384, nullptr, mem->owner(), 0, 0, kVertices,
                            1u << 24);
    instructions += counter.read() - before;
    pairs += unit->fallbackPairs + unit->nativePairs - pairsBefore;
    native += unit->nativePairs - nativeBefore;
    host.packets.clear();
    benchmark::DoNotOptimize(unit->vf[4][0]);
  }
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(pairs), benchmark::Counter::kIsRate);
  state.counters["host_instructions_per_pair"] =
      static_cast<double>(instructions) / static_cast<double>(pairs ? pairs : 1);
  state.counters["precompiled_share"] = static_cast<double>(native) / static_cast<double>(pairs ? pairs : 1);
  // The seams are not part of the unit and would outlast it, so the empty set goes back in before
  // another benchmark runs.
  if (road == Road::WholeProgram) installVuSeams(VuSeams{});
}

void BM_TransformInterpreted(benchmark::State& state) { transform(state, Road::Interpreter); }
BENCHMARK(BM_TransformInterpreted);

void BM_TransformRegionsPerPair(benchmark::State& state) { transform(state, Road::RegionsPerPair); }
BENCHMARK(BM_TransformRegionsPerPair);

void BM_TransformRegionsFused(benchmark::State& state) { transform(state, Road::RegionsFused); }
BENCHMARK(BM_TransformRegionsFused);

void BM_TransformWholeProgram(benchmark::State& state) { transform(state, Road::WholeProgram); }
BENCHMARK(BM_TransformWholeProgram);

}  // namespace
