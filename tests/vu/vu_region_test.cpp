// Precompiled regions in the generated form (tests/vu/vu_fixture_regions.h)
// against the interpreter: random start states and limits compared by the
// state-diff harness, and the per-pair and fused paths' own rules.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/vu/vu_fixture_regions.h"
#include "tests/vu/vu_random_programs.h"
#include "tests/vu/vu_rig.h"
#include "tests/vu/vu_state_diff.h"
#include "vu/vu_profile.h"

namespace {

using namespace vuenc;
using vutest::pairOf;

constexpr uint32_t kReservedUpper = 0x01E00030u;
constexpr uint32_t kPacketQword = 0x380;
constexpr uint32_t kPrefixAt = 0x400;

// Region profiling on (and branch tails as asked) for one test, so fused
// paths are counted; the switches as they were afterwards.
class Switches {
 public:
  // The old switches are copied before the new ones are set, and the destructor puts them back
  // even when an ASSERT leaves the test early.
  explicit Switches(bool branchTailsOff = false) : saved_(vuRegionSwitches()) {
    setVuRegionSwitches(VuRegionSwitches{true, branchTailsOff});
  }
  ~Switches() { setVuRegionSwitches(saved_); }

 private:
  VuRegionSwitches saved_;
};

// A running total for the calling thread, which tests read before and after a call to use the
// difference. One fused region of four pairs adds 4.
uint64_t fusedPairs() { return VuProfile::threadRegions().accepted[1]; }

// Micro memory that stops the unit wherever control leaves the loop: every
// pair outside it holds a reserved upper instruction.
std::vector<uint64_t> loopMicrocode(uint32_t eAt) {
  std::vector<uint64_t> micro(2048, pairOf(kLowerNop, kReservedUpper));
  const std::vector<uint64_t> loop = vufixture::loopPairs(eAt, kEBit);
  std::copy(loop.begin(), loop.end(), micro.begin() + vufixture::kLoopStart / 8);
  return micro;
}

struct Scenario {
  const char* name;
  std::vector<uint32_t> starts;  // region starts drawn from
  uint32_t eAt;                  // pair with the E bit (0: none)
  bool rewriteOnPacket;          // a packet hand-over rewrites the microcode (same bytes)
};

// One unit brought into a random state from a seed: registers and data
// memory, then pools, scoreboard and flags left pending by a random program
// cut off by its budget, then pc at a region, a random branch or E state and
// perhaps a transfer in flight.
void prepare(VuCore& u, vutest::Memories& m, uint32_t seed, const Scenario& s) {
  // prepare is called once per twin with the same seed and both must end up identical, so each
  // random choice has to come from g. It runs before Twins::arm() installs the region table, so
  // the prefix does not go through the fixture regions.
  vurandom::Generator g(seed);
  g.fillRegisters(u);
  // fillRegisters draws the D and T enables at random. They are cleared here and the bits are
  // taken out of the prefix below, so no D or T stop can cut in.
  u.dBitEnabled = u.tBitEnabled = false;
  g.fillData(m.vu1Data, sizeof m.vu1Data);
  std::vector<uint64_t> prefix = g.program(20);
  for (uint64_t& pair : prefix) pair &= ~(static_cast<uint64_t>(kDBit | kTBit) << 32);
  m.loadMicrocode(1, kPrefixAt, prefix);
  // The prefix is 22 pairs long with its closing pairs, and a budget of 1 to 40 cycles can stop it
  // with writes, flags or Q still queued.
  u.startMicroprogram(m.vu1Micro, 16384, m.vu1Data, 16384, vutest::fakeFrontEnd(), m.owner(), kPrefixAt, 0, 0,
                      1 + g.below(40));
  // The prefix may have reached an E bit, and a stop left standing would carry over into the run
  // under test.
  u.stopRequested = false;
  u.stopAfterDelaySlot = false;
  m.loadMicrocode(1, 0, loopMicrocode(s.eAt));

  u.pc = s.starts[g.below(static_cast<uint32_t>(s.starts.size()))];
  u.branchPending = g.chance(20);
  if (u.branchPending) {
    u.branchDelay = g.below(2);
    u.branchTarget = vufixture::kLoopStart + 8 * g.below(vufixture::kLoopPairs);
  }
  u.endPending = g.chance(10);
  // Writes of registers the regions write, still on their way.
  if (g.chance(50)) {
    const uint8_t reg = static_cast<uint8_t>(1 + g.below(4));
    const uint8_t mask = static_cast<uint8_t>(1 + g.below(15));
    const uint32_t latency = 1 + g.below(3);
    const uint32_t value[4] = {g.floatBits(), g.floatBits(), g.floatBits(), g.floatBits()};
    u.scheduleVfWrite(reg, mask, value, latency);
    for (unsigned f = 0; f < 4; ++f) {
      // Mask value 8 stands for lane 0, so mask 0xA marks lanes 0 and 2. The ready cycle equals
      // the cycle in which the queued value lands, so a reader waits for it.
      if (mask & (8u >> f)) u.vfReadyCycle[reg][f] = u.cycle + latency;
    }
  }
  if (g.chance(50)) {
    const uint8_t reg = static_cast<uint8_t>(1 + g.below(3));
    const uint32_t latency = 1 + g.below(3);
    u.scheduleViWrite(reg, g.below(16), latency);
    u.viReadyCycle[reg] = u.cycle + latency;
  }
  if (g.chance(40) && !u.xgkickRunning) {
    const uint32_t loops = 1 + g.below(10);
    // A GIF tag with NLOOP = loops, EOP set and one register per loop, so the packet is 1 + loops
    // qwords long: 3 loops give 64 bytes.
    const uint64_t tag[2] = {loops | 1ull << 15 | 1ull << 60, 0x5};
    std::memcpy(m.vu1Data + kPacketQword * 16, tag, 16);
    u.dataMemory = m.vu1Data;
    u.dataMemorySize = 16384;
    u.startXgkick(kPacketQword);
  }
}

// The two units have separate memories but share one recorder, and a packet's target tells which
// of them sent it.
struct Twins {
  vutest::Recorder host;
  std::unique_ptr<vutest::Memories> memA = vutest::makeMemories();
  std::unique_ptr<vutest::Memories> memB = vutest::makeMemories();
  std::unique_ptr<VuCore> regions = vutest::makeUnit(1);  // runs the fixture regions
  std::unique_ptr<VuCore> interp = vutest::makeUnit(1);   // interprets every pair
  std::vector<VuRegionRecord> table;

  explicit Twins(bool eOnDivide) : table(vufixture::table(eOnDivide)) {
    host.attach(*memA);
    host.attach(*memB);
  }

  // Comes after both units are prepared. The region unit keeps a bare pointer into table, so the
  // vector must not be resized while the unit can still run.
  void arm() {
    regions->regionTable = table.data();
    regions->regionCount = static_cast<uint32_t>(table.size());
    interp->regionTable = nullptr;
    interp->regionCount = 0;
  }

  void run(uint32_t budget) {
    regions->execute(memA->vu1Micro, 16384, memA->vu1Data, 16384, vutest::fakeFrontEnd(), memA->owner(), budget);
    interp->execute(memB->vu1Micro, 16384, memB->vu1Data, 16384, vutest::fakeFrontEnd(), memB->owner(), budget);
  }

  std::vector<std::vector<uint8_t>> packetsOf(const vutest::Memories& m) const {
    std::vector<std::vector<uint8_t>> out;
    for (const vutest::Packet& p : host.packets) {
      if (p.target == &m) out.push_back(p.bytes);
    }
    return out;
  }

  ::testing::AssertionResult same() const {
    std::vector<std::string> d = vudiff::differences(*regions, *interp);
    if (std::memcmp(memA->vu1Data, memB->vu1Data, sizeof memA->vu1Data) != 0) d.push_back("data memory");
    if (packetsOf(*memA) != packetsOf(*memB)) d.push_back("GIF packets");
    if (d.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    for (const std::string& line : d) failure << line << "\n";
    return failure;
  }
};

TEST(VuRegion, FixtureWordsAreTheTransformLoop) {
  const std::vector<uint64_t> program = vuprog::vertexTransform();
  const std::vector<uint64_t> loop = vufixture::loopPairs();
  ASSERT_EQ(vufixture::kLoopStart, vuprog::kTransformLoop);
  for (uint32_t k = 0; k < vufixture::kLoopPairs; ++k) {
    EXPECT_EQ(loop[k], program[vufixture::kLoopStart / 8 + k]) << "pair " << k;
  }
  const std::vector<VuRegionRecord> table = vufixture::table();
  // The check returns the index of the first unsound record, so a result equal to the table size
  // means none was found.
  EXPECT_EQ(firstUnsoundRegionRecord(table.data(), static_cast<uint32_t>(table.size())), table.size());
}

TEST(VuRegion, RegionsLeaveTheStateTheInterpreterLeavesFromRandomStartsAndLimits) {
  const Switches on;
  const std::vector<Scenario> scenarios = {
      {"one pair", {0x80}, 0, false},
      {"four pairs, per pair", {0x68}, 0, false},
      {"four pairs with a fused path", {0x48}, 0, false},
      {"a branch tail", {0x88}, 0, false},
      {"the whole loop, entered anywhere", {0x48, 0x50, 0x68, 0x70, 0x78, 0x80, 0x88, 0x98}, 0, false},
      {"the E bit on the second pair of a region", {0x68, 0x48}, 0x70, false},
      {"microcode rewritten at a packet hand-over", {0x48, 0x68, 0x88}, 0, true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const uint64_t fusedBefore = fusedPairs();
    uint64_t regionPairs = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
      SCOPED_TRACE(seed);
      Twins t(s.eAt != 0);
      if (s.rewriteOnPacket) {
        // Only the write counter of the sender's memory moves; the microcode bytes stay the same.
        // The region unit has to cope with the change and still arrive at the interpreter's state.
        t.host.onPacket = [&t](const void* target) {
          if (target == t.memA.get()) t.memA->vu1Writes.fetch_add(1);
          if (target == t.memB.get()) t.memB->vu1Writes.fetch_add(1);
        };
      }
      prepare(*t.regions, *t.memA, seed, s);
      prepare(*t.interp, *t.memB, seed, s);
      ASSERT_TRUE(t.same()) << "the two starts differ";
      t.arm();
      vurandom::Generator limits(seed * 7919u);
      for (int call = 0; call < 4; ++call) {
        const uint64_t before = t.regions->nativePairs;
        // The first limit is 1 to 12 cycles, short enough to fall inside a region at times, as the
        // fused load region alone spans 7. Later calls get 1 to 40 cycles and resume wherever the
        // last one stopped.
        t.run(1 + limits.below(call == 0 ? 12 : 40));
        regionPairs += t.regions->nativePairs - before;
        ASSERT_TRUE(t.same()) << "after call " << call;
      }
    }
    // Equal states would prove nothing about the regions if both units had interpreted all their
    // pairs.
    EXPECT_GT(regionPairs, 0u) << "no region ran";
    // The word in the scenario's name turns this check on, so renaming the scenario can switch it
    // off.
    if (std::string(s.name).find("fused") != std::string::npos) {
      EXPECT_GT(fusedPairs(), fusedBefore) << "the fused path never ran";
    }
  }
}

// A unit at a region's first pair with nothing pending, over the loop's
// microcode, bound to the fixture table.
struct AtRegion {
  vutest::Rig rig;
  std::vector<VuRegionRecord> table;

  explicit AtRegion(bool eOnDivide = false) : table(vufixture::table(eOnDivide)) {
    rig.u().regionTable = table.data();
    rig.u().regionCount = static_cast<uint32_t>(table.size());
    rig.load(loopMicrocode(eOnDivide ? 0x70 : 0));
    rig.u().stopRequested = false;
    // Binds the regions by hand, without going through execute(), so a test can call a region
    // function directly. The write counter passed in is the current one; a bound counter that no
    // longer matches it counts as changed microcode.
    rig.u().bindRegions(rig.mem->vu1Micro, 16384, rig.mem->owner(), rig.mem->vu1Writes.load());
    rig.u().ownerWrites = &rig.mem->vu1Writes;
    rig.u().dataMemory = rig.mem->vu1Data;
    rig.u().dataMemorySize = 16384;
    rig.u().cycle = 100;
    for (unsigned r = 1; r < 16; ++r) rig.u().vf[r][0] = rig.u().vf[r][1] = rig.u().vf[r][2] = rig.u().vf[r][3] = vutest::bits(1.5f);
    rig.u().vi[1] = 5;
    rig.u().vi[2] = 0x100;
    rig.u().vi[3] = 2;
  }
  VuCore& u() { return rig.u(); }
};

TEST(VuRegion, TheFusedPathRunsOnlyWhenNothingOutsideTheRegionCanInterfere) {
  const Switches on;
  struct Case {
    const char* name;
    void (*setUp)(VuCore&);
    uint64_t budget;
    bool fused;
  };
  // Two boundaries are tried from both sides. The span is 7 cycles and the start is cycle 100, so
  // a limit of 107 is accepted and 106 is not. The MADDA issues 5 cycles after the start, so VF11
  // ready at 105 costs no wait, while 106 would stall it and upset the fixed timing of the fused
  // path.
  const std::vector<Case> cases = {
    {"nothing pending", [](VuCore&) {}, 100, true},
    {"a budget of exactly the span", [](VuCore&) {}, 7, true},
    {"a budget below the span", [](VuCore&) {}, 6, false},
    {"a pending Q result", [](VuCore& u) { u.scheduleQ(2.0f, 7, 0); }, 100, false},
    {"a pending branch", [](VuCore& u) { u.branchPending = true; u.branchDelay = 1; u.branchTarget = 0x48; }, 100, false},
    {"a transfer in flight", [](VuCore& u) { u.startXgkick(0x300); }, 100, false},
    {"an ACC write-back pending", [](VuCore& u) { const uint32_t v[4] = {}; u.scheduleAccWrite(0xF, v); }, 100, false},
    {"a flag entry due four cycles on", [](VuCore& u) { u.pushClipFlag(1); }, 100, false},
    {"VF11 ready only after the MADDA issues", [](VuCore& u) { u.vfReadyCycle[11][2] = u.cycle + 6; }, 100, false},
    {"VF11 ready as the MADDA issues", [](VuCore& u) { u.vfReadyCycle[11][2] = u.cycle + 5; }, 100, true},
    {"the microcode changed", [](VuCore& u) { ++u.boundWriteCounter; }, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtRegion at;
    at.u().pc = 0x48;
    c.setUp(at.u());
    const uint64_t fusedBefore = fusedPairs();
    const uint64_t pairsBefore = at.u().nativePairs;
    vufixture::loadRegion(at.u(), at.u().cycle + c.budget);
    EXPECT_EQ(fusedPairs() - fusedBefore, c.fused ? 4u : 0u);
    if (c.fused) {
      EXPECT_EQ(at.u().nativePairs - pairsBefore, 4u);
      EXPECT_EQ(at.u().pc, 0x68u);
    }
  }
}

// In these cases the region functions return true when the E bit ended the program, and false when
// they leave for another reason, here the limit or a taken branch.
TEST(VuRegion, PerPairEdgesOfTheRegionContract) {
  {
    SCOPED_TRACE("the limit inside the wait of the third pair");
    AtRegion at;
    at.u().pc = 0x68;
    const uint64_t start = at.u().cycle;
    EXPECT_FALSE(vufixture::divideRegion<0>(at.u(), start + 8));  // WAITQ waits for Q until start + 11
    // The wait is cut at the limit: with start at 100 the cycle stops at 108, two pairs have run
    // and pc stays on the WAITQ at 0x68 + 16 = 0x78, so a later call can take up the wait again.
    EXPECT_EQ(at.u().nativePairs, 2u);
    EXPECT_EQ(at.u().pc, 0x78u);
    EXPECT_EQ(at.u().cycle, start + 8);
    EXPECT_TRUE(at.u().qResult.pending);
  }
  {
    SCOPED_TRACE("the E bit on the second pair: its delay slot runs, the fourth pair does not");
    AtRegion at(true);
    at.u().pc = 0x68;
    // The template argument is the address of the E-bit pair, with 0 used for none. Pairs 0x68 and
    // 0x70 and the delay slot at 0x78 run, which leaves pc at 0x80.
    EXPECT_TRUE(vufixture::divideRegion<0x70>(at.u(), at.u().cycle + 100));
    EXPECT_EQ(at.u().nativePairs, 3u);
    EXPECT_EQ(at.u().pc, 0x80u);
  }
  {
    SCOPED_TRACE("a taken branch third in a region run per pair: the delay slot runs, pc at the target");
    // Profiling stays on here, so the unchanged count below shows that the fused path was not
    // taken, rather than that it was not counted.
    const Switches tailsOff(true);
    AtRegion at;
    at.u().pc = 0x88;
    const uint64_t fusedBefore = fusedPairs();
    EXPECT_FALSE(vufixture::tailRegion(at.u(), at.u().cycle + 100));
    EXPECT_EQ(fusedPairs(), fusedBefore);
    EXPECT_EQ(at.u().nativePairs, 4u);
    EXPECT_EQ(at.u().pc, 0x48u);
    EXPECT_FALSE(at.u().branchPending);
  }
  {
    SCOPED_TRACE("a branch tail fused: the branch decided, pc at the target");
    const Switches on;
    AtRegion at;
    at.u().pc = 0x88;
    const uint64_t fusedBefore = fusedPairs();
    EXPECT_FALSE(vufixture::tailRegion(at.u(), at.u().cycle + 100));
    EXPECT_EQ(fusedPairs() - fusedBefore, 4u);
    EXPECT_EQ(at.u().pc, 0x48u);
    EXPECT_EQ(at.u().branchTarget, 0x48u);
    EXPECT_EQ(at.u().branchDelay, 0u);
  }
  {
    SCOPED_TRACE("a fused region ending at the end of the micro memory wraps pc to 0");
    const Switches on;
    AtRegion at;
    at.u().pc = 0x48;
    // The region's four pairs end at 0x48 + 32 = 0x68, so with this size the next pair would lie
    // just past the end.
    at.u().boundMicrocodeSize = 0x68;
    vufixture::loadRegion(at.u(), at.u().cycle + 100);
    EXPECT_EQ(at.u().pc, 0u);
    EXPECT_EQ(at.u().nativePairs, 4u);
  }
}

TEST(VuRegion, RetiringAheadLandsOnlyWhatWouldLandBeforeTheRegionsOwnFirstWrite) {
  struct Case {
    const char* name;
    uint32_t latency;     // of the pending write, queued a cycle before the region
    uint8_t firstWrite;   // the region's first write to the register, as an offset
    bool superseded;      // a newer write of the register was queued after it
    bool lands;
  };
  // Writes are queued at cycle 40 and the region starts at 41, so a first write at offset 3 issues
  // at 44. Latency 3 is due at 43 and latency 4 at 44, and both land; latency 5 is due at 45,
  // after the region's own write, and must not. Offset 7 stands for a register not written within
  // the span. The superseded write is due at 42, yet the newer one takes its place.
  const std::vector<Case> cases = {
      {"due before the region's first write", 3, 3, false, true},
      {"due as the region's first write issues", 4, 3, false, true},
      {"due after the region's first write", 5, 3, false, false},
      {"a register the region does not write", 5, 7, false, true},
      {"no longer the newest write", 2, 7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vutest::Rig rig;
    VuCore& u = rig.u();
    u.cycle = 40;
    vufixture::FirstWrites<7> first;
    for (uint8_t& lane : first.vf[5]) lane = c.firstWrite;
    first.vi[5] = c.firstWrite;
    const uint32_t value[4] = {1, 2, 3, 4};
    u.scheduleVfWrite(5, 0xF, value, c.latency);
    u.scheduleViWrite(5, 77, c.latency);
    if (c.superseded) {
      const uint32_t later[4] = {9, 9, 9, 9};
      u.scheduleVfWrite(5, 0xF, later, 6);
      u.scheduleViWrite(5, 99, 6);
    }
    u.pushClipFlag(0x15);
    u.cycle += 1;  // the region starts; the clip entry falls due three cycles on
    u.retireAhead(first.vf, first.vi);
    EXPECT_EQ(u.vf[5][0] == 1 && u.vf[5][3] == 4, c.lands);
    EXPECT_EQ(u.vi[5] == 77, c.lands);
    EXPECT_EQ(u.clip, 0x15u);
    EXPECT_EQ(u.flagSlotsInUse, 0u);
    // The write with latency 5 is due at 45, exactly four cycles after the start, so it leaves the
    // queue even where its value is dropped. The newer write of the last case is due at 46 and
    // stays queued.
    EXPECT_EQ(u.vfSlotsInUse != 0, c.superseded);  // every entry due in four cycles is retired
    EXPECT_EQ(u.cycle, 41u);
  }
}

}  // namespace
