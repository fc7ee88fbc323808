// Binding of the decode cache and of precompiled regions, over a small
// region table made here: incremental rebinding, lookup rules, the binding
// key, the single-pair switch, and how the loop calls bound functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/vu/vu_rig.h"

namespace {

using namespace vuenc;
using vutest::mark;
using vutest::nopPair;
using vutest::pairOf;
using vutest::Rig;

// Distinct pairs, ascending as unsigned 64-bit values.
const uint64_t P1 = pairOf(mark(1, 1), kUpperNop);
const uint64_t P2 = pairOf(mark(2, 2), kUpperNop);
const uint64_t P3 = pairOf(mark(3, 3), kUpperNop);
const uint64_t P4 = pairOf(mark(4, 4), kUpperNop);
// No record in table() starts with P5; it occurs just as the last pair of two longer records. A
// slot that holds it therefore binds to null, which the tests use as a plain miss.
const uint64_t P5 = pairOf(mark(5, 5), kUpperNop);

// Bound functions are plain pointers and can't capture anything, so their trace goes into this
// static log. It lives for the whole process: a test that reads it has to clear it before each
// case.
struct Calls {
  static inline std::vector<std::string> log;
};

// Region functions that say who ran and move on by one pair and one cycle.
template <int Id>
bool region(VuCore& u, uint64_t) {
  // The entry is made before pc moves, so it shows the byte address the region was entered at:
  // "r2@8" is region 2 at the second pair.
  Calls::log.push_back(std::string("r") + std::to_string(Id) + "@" + std::to_string(u.pc));
  u.pc += 8;
  u.cycle += 1;
  u.reportedCycle = u.cycle;
  // The region counts its own pair here; the loop test compares this counter with fallbackPairs to
  // see which side ran each pair.
  ++u.nativePairs;
  return false;
}
// One that ends the microprogram.
bool regionEnds(VuCore& u, uint64_t) {
  // Like region(), this one moves pc and counts its pair before it returns. Entered at 8 it leaves
  // pc at 0x10, the value the loop test expects after the end.
  Calls::log.push_back("end@" + std::to_string(u.pc));
  u.pc += 8;
  u.cycle += 1;
  ++u.nativePairs;
  return true;
}
// One that declines without doing anything.
bool regionDeclines(VuCore& u, uint64_t) {
  Calls::log.push_back("decline@" + std::to_string(u.pc));
  // False is also what an ordinary region returns, so the unmoved pc is what tells the loop that
  // nothing was done and the pair still has to be interpreted.
  return false;
}
// Stands in a slot to show that the binder did not look the pair up again.
bool sentinel(VuCore&, uint64_t) { return false; }

// Builds a table entry from whole pairs. The length is kept in bytes, so one pair gives 8 and four
// give 32, and value initialisation zeroes the unused pair slots. The pairs must fit the record's
// fixed array.
VuRegionRecord record(uint8_t unit, std::vector<uint64_t> pairs, VuRegionFunction fn) {
  VuRegionRecord r{};
  r.unit = unit;
  for (size_t k = 0; k < pairs.size(); ++k) r.pairs[k] = pairs[k];
  r.function = fn;
  r.length = static_cast<uint32_t>(pairs.size() * 8);
  return r;
}

// Sorted by first pair; the four-pair records after the one-pair one.
const std::vector<VuRegionRecord>& table() {
  // Built once and kept for the process, so the raw pointer that useTable() stores stays valid in
  // every rig. New entries must keep the first pairs ascending, and a unit may have just one
  // one-pair record for a given pair, or the soundness test at the end fails.
  static const std::vector<VuRegionRecord> t = {
      record(0, {P1}, &region<10>),
      record(1, {P1}, &region<1>),
      record(1, {P1, P2, P3, P4}, &region<14>),
      record(1, {P1, P2, P3, P5}, &region<15>),  // same length, later: loses to the first match
      record(1, {P1, P2, P3, P4, P5}, &region<16>),
      record(1, {P2}, &region<2>),
      record(1, {P3}, &region<3>),
      record(0, {P4}, &region<40>),
  };
  return t;
}

// Lends the table to the unit without copying it. Call it before bindRegions(), which does the
// lookups.
void useTable(VuCore& u) {
  u.regionTable = table().data();
  u.regionCount = static_cast<uint32_t>(table().size());
}

// Copies the pairs in host byte order, the same layout the records hold, so micro memory and
// record can be compared byte for byte.
std::vector<uint8_t> bytesOf(const std::vector<uint64_t>& pairs) {
  std::vector<uint8_t> b(pairs.size() * 8);
  std::memcpy(b.data(), pairs.data(), b.size());
  return b;
}

TEST(VuBind, LookupPicksTheLongestFittingMatchOfTheUnit) {
  struct Case {
    const char* name;
    uint8_t unit;
    std::vector<uint64_t> micro;
    std::vector<VuRegionFunction> expect;  // per pair index
  };
  const VuRegionFunction none = nullptr;
  // In the first case pair 0 has nine pairs ahead and takes the 40-byte record. Pair 5 starts the
  // same way but has four pairs left, so the 32-byte record wins there. Pair 3 holds P4, whose
  // sole record belongs to VU0, and stays null.
  const std::vector<Case> cases = {
      {"the five-pair record wins where it fits", 1, {P1, P2, P3, P4, P5, P1, P2, P3, P4},
       {&region<16>, &region<2>, &region<3>, none, none, &region<14>, &region<2>, &region<3>, none}},
      {"of two four-pair records that start alike, the one that matches", 1, {P1, P2, P3, P5, P1, P2, P3, P4},
       {&region<15>, &region<2>, &region<3>, none, &region<14>, &region<2>, &region<3>, none}},
      {"a four-pair record at one of the last three pairs falls back to its one-pair record", 1,
       {P5, P5, P5, P1, P2, P3}, {none, none, none, &region<1>, &region<2>, &region<3>}},
      {"a VU0 binding takes the VU0 records", 0, {P1, P2, P3, P4}, {&region<10>, none, none, &region<40>}},
      {"a mismatch inside a longer region leaves the one-pair records", 1, {P1, P2, P5, P4},
       {&region<1>, &region<2>, none, none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.unit);
    useTable(rig.u());
    const std::vector<uint8_t> micro = bytesOf(c.micro);
    // The 7 is an arbitrary write counter; the checks below want it stored together with pointer,
    // size and owner, since these decide later whether a rebinding is needed.
    rig.u().bindRegions(micro.data(), static_cast<uint32_t>(micro.size()), rig.mem->owner(), 7);
    for (size_t k = 0; k < c.expect.size(); ++k) EXPECT_EQ(rig.u().regionFunctions[k], c.expect[k]) << "pair " << k;
    EXPECT_TRUE(rig.u().bindingValid);
    EXPECT_EQ(rig.u().boundWriteCounter, 7u);
    EXPECT_EQ(rig.u().boundMicrocode, micro.data());
    EXPECT_EQ(rig.u().boundMicrocodeSize, micro.size());
    EXPECT_EQ(rig.u().boundOwner, rig.mem->owner());
  }
}

TEST(VuBind, RebindingAfterAChangeRedoesOnlyWhatTheChangeReaches) {
  Rig rig;
  useTable(rig.u());
  // The region sits at pair 40, far enough in that the 32 slots reached by a change at pair 42 all
  // exist and untouched slots remain on both sides.
  std::vector<uint64_t> pairs(64, nopPair());
  pairs[40] = P1;
  pairs[41] = P2;
  pairs[42] = P3;
  pairs[43] = P4;
  std::vector<uint8_t> micro = bytesOf(pairs);
  const uint32_t size = static_cast<uint32_t>(micro.size());
  rig.u().bindRegions(micro.data(), size, rig.mem->owner(), 1);
  ASSERT_EQ(rig.u().regionFunctions[40], &region<14>);

  // Marks all 64 slots with values that neither decoding nor lookup would produce here. A mark
  // that survives the next bindRegions() proves that its slot was left alone. The cached
  // instruction words stay intact.
  auto plantSentinels = [&] {
    for (unsigned k = 0; k < 64; ++k) {
      rig.u().decodeCache[k].lower.latency = 99;
      rig.u().regionFunctions[k] = &sentinel;
    }
  };

  // The same bytes written again: nothing is decoded or looked up.
  plantSentinels();
  // The counter moves from 1 to 2 while key and bytes stay the same, so the binder has to look at
  // the memory, find no difference, and still record the new counter.
  rig.u().bindRegions(micro.data(), size, rig.mem->owner(), 2);
  EXPECT_EQ(rig.u().boundWriteCounter, 2u);
  for (unsigned k = 0; k < 64; ++k) {
    EXPECT_EQ(rig.u().decodeCache[k].lower.latency, 99u) << k;
    EXPECT_EQ(rig.u().regionFunctions[k], &sentinel) << k;
  }

  // Pair 42 changes: only it is decoded; 42 down to 11 are looked up again.
  plantSentinels();
  pairs[42] = P5;
  std::memcpy(micro.data() + 42 * 8, &pairs[42], 8);
  rig.u().bindRegions(micro.data(), size, rig.mem->owner(), 3);
  for (unsigned k = 0; k < 64; ++k) {
    if (k == 42) {
      EXPECT_EQ(rig.u().decodeCache[k].lower.latency, 1u);  // IADDIU, freshly decoded
      EXPECT_EQ(rig.u().decodeCache[k].lowerWord, mark(5, 5));
    } else {
      EXPECT_EQ(rig.u().decodeCache[k].lower.latency, 99u) << k;
    }
    // A region of up to 32 pairs that starts at 11 covers 11 to 42, so a change at 42 can alter
    // the match of any start from 11 on. Starts after 42 don't contain the changed pair and keep
    // their result.
    const bool lookedUp = k <= 42 && k >= 42 - 31;
    if (!lookedUp) {
      EXPECT_EQ(rig.u().regionFunctions[k], &sentinel) << k;
    }
  }
  EXPECT_EQ(rig.u().regionFunctions[40], &region<1>);  // the four-pair region no longer matches
  EXPECT_EQ(rig.u().regionFunctions[41], &region<2>);
  // P5 now stands here and starts no record, so the earlier function must be replaced by null
  // rather than left in place.
  EXPECT_EQ(rig.u().regionFunctions[42], nullptr);
  // Pair 11 is a NOP pair without a record; null instead of the sentinel shows that the lower edge
  // of the window was really looked up.
  EXPECT_EQ(rig.u().regionFunctions[11], nullptr);
  EXPECT_EQ(rig.u().regionFunctions[43], &sentinel);

  // Another key (pointer, owner or size) redoes every pair.
  struct KeyCase {
    const char* name;
    const uint8_t* micro;
    PS2Memory* owner;
    uint32_t size;
  };
  std::vector<uint8_t> copy = micro;
  // The cases build on each other: each differs from the binding before it in one part of the key,
  // first the pointer, then the owner, then the size. Reordering them would change several parts
  // at once.
  const std::vector<KeyCase> keys = {
      {"another micro memory with the same bytes", copy.data(), rig.mem->owner(), size},
      {"another owner", copy.data(), vutest::fakeOwner(), size},
      {"another size", copy.data(), vutest::fakeOwner(), size - 8},
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.name);
    plantSentinels();
    // The counter stays at 3 and the bytes are equal, so the changed key alone must cause the full
    // rebinding.
    rig.u().bindRegions(k.micro, k.size, k.owner, 3);
    // Just the pairs inside the bound size are checked: 64 in the first two cases and 63 in the
    // last.
    for (unsigned n = 0; n < k.size / 8; ++n) {
      EXPECT_NE(rig.u().decodeCache[n].lower.latency, 99u) << n;
      EXPECT_NE(rig.u().regionFunctions[n], &sentinel) << n;
    }
  }
}

TEST(VuBind, SizesOutsideWholePairsAndBeyondTheCache) {
  Rig rig;
  useTable(rig.u());
  std::vector<uint8_t> micro = bytesOf({P1, P2, P3});
  for (unsigned k = 0; k < 4; ++k) rig.u().decodeCache[k].lower.latency = 99;
  // 20 / 8 gives 2 whole pairs. The third pair is present in the buffer, but the stated size ends
  // in the middle of it, so slot 2 must keep its mark and get no function although P3 has a
  // record.
  rig.u().bindRegions(micro.data(), 20, rig.mem->owner(), 1);  // two pairs and 4 stray bytes
  EXPECT_EQ(rig.u().decodeCache[0].lowerWord, mark(1, 1));
  EXPECT_EQ(rig.u().decodeCache[1].lowerWord, mark(2, 2));
  EXPECT_EQ(rig.u().decodeCache[2].lower.latency, 99u);
  EXPECT_EQ(rig.u().regionFunctions[1], &region<2>);
  EXPECT_EQ(rig.u().regionFunctions[2], nullptr);

  // A micro memory above 16 KiB binds its first 2,048 pairs only.
  std::vector<uint8_t> large(20000, 0);
  // Pair 2047 starts at byte 16376 and ends at 16384, the last pair within 16 KiB. The buffer
  // itself holds 2,500 pairs.
  std::memcpy(large.data() + 2047 * 8, &P3, 8);
  rig.u().bindRegions(large.data(), static_cast<uint32_t>(large.size()), rig.mem->owner(), 1);
  EXPECT_EQ(rig.u().decodeCache[2047].lowerWord, mark(3, 3));
  EXPECT_EQ(rig.u().regionFunctions[2047], &region<3>);
}

TEST(VuBind, TheLoopCallsBoundRegionsAndInterpretsTheRest) {
  struct Case {
    const char* name;
    bool native;
    std::vector<uint64_t> program;
    std::vector<VuRegionRecord> records;
    std::vector<std::string> calls;
    uint64_t nativePairs;
    uint64_t fallbackPairs;
    uint32_t pc;
  };
  // The pair after the one with the E bit still runs, so a program ended this way needs one more
  // pair behind it. That is why the first case interprets two pairs, at 0x10 and 0x18, and stops
  // with pc at 0x20.
  const uint64_t endPair = nopPair(kEBit);
  // In the third case P1 has no record and is interpreted, then the region at 8 ends the run at
  // once: pc is 0x10, one pair is counted on each side, and P3 is not reached. In the last case
  // the declined pair counts as a fallback pair, which makes three with the end pair and its
  // successor.
  const std::vector<Case> cases = {
      {"a bound region runs in place of the interpreter", true, {P1, P2, endPair, nopPair()},
       {record(1, {P1}, &region<1>), record(1, {P2}, &region<2>)}, {"r1@0", "r2@8"}, 2, 2, 0x20},
      {"with precompiled code off the region is bound but never called", false, {P1, P2, endPair, nopPair()},
       {record(1, {P1}, &region<1>), record(1, {P2}, &region<2>)}, {}, 0, 4, 0x20},
      {"a region returning true ends the microprogram", true, {P1, P2, P3}, {record(1, {P2}, &regionEnds)},
       {"end@8"}, 1, 1, 0x10},
      {"a region that declines without moving on leaves its pair to the interpreter", true,
       {P1, endPair, nopPair()}, {record(1, {P1}, &regionDeclines)}, {"decline@0"}, 0, 3, 0x18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls::log.clear();
    Rig rig;
    // The switch and the table have to be in place before start(), because that is where the
    // program is bound and run.
    rig.u().nativeEnabled = c.native;
    rig.u().regionTable = c.records.data();
    rig.u().regionCount = static_cast<uint32_t>(c.records.size());
    rig.load(c.program);
    rig.start();
    EXPECT_EQ(Calls::log, c.calls);
    EXPECT_EQ(rig.u().nativePairs, c.nativePairs);
    EXPECT_EQ(rig.u().fallbackPairs, c.fallbackPairs);
    EXPECT_EQ(rig.u().pc, c.pc);
    // These are the cases with no calls or with "decline@0", where P1 was left to the interpreter.
    // VI1 must then hold 1, which none of the region functions would write.
    if (c.calls.empty() || c.calls[0][0] == 'd') {
      EXPECT_EQ(rig.viLow(1), 1u);
    }
  }
}

TEST(VuBind, TheLoopRebindsWhenTheWriteCounterMovesAndOnlyThen) {
  Rig rig;
  rig.load({P1, P2, nopPair(kEBit), nopPair()});
  rig.start();
  const uint64_t bound = rig.u().boundWriteCounter;
  EXPECT_EQ(bound, rig.mem->vu1Writes.load());
  // A stale cache entry stays trusted while the counter is unchanged...
  rig.u().decodeCache[0].lowerWord ^= 1;
  // With its VI write mask cleared the cached entry no longer matches the program, so VI1 tells
  // which version ran: 0 for the altered entry, 1 for a fresh decode.
  rig.u().decodeCache[0].lower.viWrites = 0;  // the pair's VI result would be dropped
  // The first run left 1 in VI1; without this reset the next check could not see that the write
  // was dropped.
  rig.u().vi[1] = 0;
  rig.start();
  EXPECT_EQ(rig.viLow(1), 0u);
  // ...and is made again once the counter moves, even with the same bytes.
  rig.mem->vu1Writes.fetch_add(1);
  // The word flipped above matters here. The rebinding test expects entries with intact words to
  // survive a counter move, so an entry has to differ from the memory to be decoded again.
  rig.start();
  EXPECT_EQ(rig.viLow(1), 1u);
  EXPECT_EQ(rig.u().boundWriteCounter, rig.mem->vu1Writes.load());
}

TEST(VuBind, MicroMemoryThatIsNotTheOwnersIsDecodedPairByPair) {
  Rig rig;
  std::vector<uint64_t> program = {P1, P2, nopPair(kEBit), nopPair()};
  std::vector<uint8_t> elsewhere = bytesOf(program);
  // Zero bytes fill the buffer up to the 4096 passed as its size.
  elsewhere.resize(4096, 0);
  rig.u().startMicroprogram(elsewhere.data(), 4096, rig.mem->vu1Data, 16384, nullptr, rig.mem->owner(), 0, 0, 0, 100);
  // VI2 shows that the program really ran, so the missing binding below is not just the result of
  // a start that did nothing.
  EXPECT_EQ(rig.viLow(2), 2u);
  EXPECT_FALSE(rig.u().bindingValid);
  // Without an owner nothing is bound either.
  rig.u().startMicroprogram(elsewhere.data(), 4096, rig.mem->vu1Data, 16384, nullptr, nullptr, 0, 0, 0, 100);
  EXPECT_FALSE(rig.u().bindingValid);
}

// Runs in a child process: the single-pair switch is read once per process.
TEST(VuBindChild, DISABLED_SinglePairSwitch) {
  Rig rig;
  useTable(rig.u());
  std::vector<uint8_t> micro = bytesOf({P1, P2, P3, P4});
  rig.u().bindRegions(micro.data(), static_cast<uint32_t>(micro.size()), rig.mem->owner(), 1);
  // Pair 0 matches both the one-pair and the four-pair record of table(), so the function in this
  // slot reveals whether longer regions were considered.
  const bool onlyPairs = rig.u().regionFunctions[0] == &region<1>;
  const bool four = rig.u().regionFunctions[0] == &region<14>;
  // Standard output is the result channel: the parent test searches it for the "bound=" text, so
  // the wording must match on both sides.
  std::printf("bound=%s\n", onlyPairs ? "one-pair" : four ? "four-pair" : "other");
}

TEST(VuBind, OnlyTheExactValuePairsBindsOnePairRegionsOnly) {
  struct Case {
    const char* value;
    const char* bound;
  };
  // The near misses differ by case, by a missing letter and by a trailing space, so a comparison
  // by prefix or without regard to case would fail here.
  const std::vector<Case> cases = {
      {"pairs", "one-pair"}, {"Pairs", "four-pair"}, {"pair", "four-pair"}, {"pairs ", "four-pair"},
      {"interpreter", "four-pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts this same test binary again with the variable set and a filter for the child test.
    // The DISABLED_ prefix keeps that test out of ordinary runs, so the flag that admits disabled
    // tests is needed.
    const auto result = zant::test::runProcess(
        "/proc/self/exe", {"test", "--gtest_also_run_disabled_tests", "--gtest_filter=VuBindChild.DISABLED_SinglePairSwitch"},
        {{"PS2_VU_EXECUTION", c.value}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(std::string("bound=") + c.bound), std::string::npos) << result.out;
  }
}

}  // namespace

namespace {

TEST(VuBind, OfTwoEqualLengthRecordsThatBothMatchTheFirstInTableOrderStays) {
  const std::vector<VuRegionRecord> records = {
      record(1, {P1}, &region<1>),
      record(1, {P1, P2, P3, P4}, &region<14>),
      record(1, {P1, P2, P3, P4}, &region<15>),
      record(1, {P1, P2, P3, P4, P5}, &region<16>),
  };
  // A return value equal to the count means the table is sound. Two equal four-pair records are
  // allowed; the ban on repeats concerns one-pair records.
  ASSERT_EQ(firstUnsoundRegionRecord(records.data(), static_cast<uint32_t>(records.size())), records.size());
  struct Case {
    const char* name;
    std::vector<uint64_t> micro;
    VuRegionFunction expect;
  };
  // With four pairs the two 32-byte records tie and the earlier one stays. With five pairs the
  // 40-byte record replaces it although it comes later, so length goes before table order.
  const std::vector<Case> cases = {
      {"both four-pair records match", {P1, P2, P3, P4}, &region<14>},
      {"the longer record fits as well", {P1, P2, P3, P4, P5}, &region<16>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.u().regionTable = records.data();
    rig.u().regionCount = static_cast<uint32_t>(records.size());
    const std::vector<uint8_t> micro = bytesOf(c.micro);
    rig.u().bindRegions(micro.data(), static_cast<uint32_t>(micro.size()), rig.mem->owner(), 1);
    EXPECT_EQ(rig.u().regionFunctions[0], c.expect);
  }
}

TEST(VuBind, TheTableCheckReportsTheFirstRecordThatBreaksOrderOrRepeatsAOnePairRecord) {
  struct Case {
    const char* name;
    std::vector<VuRegionRecord> records;
    uint32_t expect;  // index of the first unsound record; the count when sound
  };
  // The last case puts a VU0 record between two VU1 records for P2. Comparing neighbours alone
  // would miss the repeat, so the check must look back through the whole run of equal first pairs.
  const std::vector<Case> cases = {
      {"the empty table", {}, 0},
      {"one-pair records of both units for one pair", {record(0, {P1}, &region<10>), record(1, {P1}, &region<1>)},
       2},
      {"first pairs out of order", {record(1, {P2}, &region<2>), record(1, {P1}, &region<1>)}, 1},
      {"out of order after a run of equal first pairs",
       {record(1, {P1}, &region<1>), record(1, {P1, P2, P3, P4}, &region<14>), record(1, {P3}, &region<3>),
        record(1, {P2}, &region<2>)},
       3},
      {"two one-pair records of one unit and pair",
       {record(1, {P1}, &region<1>), record(1, {P1, P2, P3, P4}, &region<14>), record(1, {P1}, &region<15>)}, 2},
      {"a one-pair record of one unit repeated after another unit's",
       {record(1, {P2}, &region<2>), record(0, {P2}, &region<10>), record(1, {P2}, &region<3>)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstUnsoundRegionRecord(c.records.data(), static_cast<uint32_t>(c.records.size())), c.expect);
  }
  // The fixture table of this file and the table the product links hold to both rules.
  EXPECT_EQ(firstUnsoundRegionRecord(table().data(), static_cast<uint32_t>(table().size())), table().size());
  EXPECT_EQ(firstUnsoundRegionRecord(vuRegionTable, vuRegionCount), vuRegionCount);
}

}  // namespace

namespace {

// A table the size of a generated one, looked up against every rule applied
// record by record: the search through the table's samples finds what a walk
// over the whole table finds.
TEST(VuBind, ALargeTableBindsWhatAWalkOverEveryRecordFinds) {
  // The fixed seed gives the same table on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  std::vector<uint64_t> micro(2048);
  for (uint64_t& pair : micro) pair = rng() % 700;  // repeats, so records share first pairs
  static VuRegionFunction const kFns[3] = {&region<1>, &region<2>, &region<3>};
  std::vector<VuRegionRecord> records;
  for (uint32_t n = 0; n < 1519; ++n) {
    // Starts run from 0 to 2044, so even a four-pair body ends at pair 2048 at the latest and
    // stays inside the vector.
    const uint32_t at = static_cast<uint32_t>(rng() % 2045);
    const uint8_t unit = static_cast<uint8_t>(rng() % 2);
    const uint32_t pairs = rng() % 3 == 0 ? 1 : 4;
    std::vector<uint64_t> body(micro.begin() + at, micro.begin() + at + pairs);
    // In a four-pair record this spoils the last pair while the first still matches, so the lookup
    // has to compare the whole body. In a one-pair record it simply yields a record for another
    // value.
    if (rng() % 4 == 0) body.back() ^= 1;  // a record that does not match where it starts
    records.push_back(record(unit, body, kFns[n % 3]));
  }
  // The stable sort keeps records with equal first pairs in the order they were made, so ties fall
  // the same way with every standard library.
  std::stable_sort(records.begin(), records.end(),
                   [](const VuRegionRecord& a, const VuRegionRecord& b) { return a.pairs[0] < b.pairs[0]; });
  // At most one one-pair record per unit and pair.
  std::vector<VuRegionRecord> table;
  // Drops later one-pair repeats and keeps the first. Repeated four-pair records stay, as the
  // table rules allow them.
  for (const VuRegionRecord& r : records) {
    const bool repeat = r.length == 8 && std::any_of(table.begin(), table.end(), [&](const VuRegionRecord& t) {
                          return t.length == 8 && t.unit == r.unit && t.pairs[0] == r.pairs[0];
                        });
    if (!repeat) table.push_back(r);
  }
  ASSERT_EQ(firstUnsoundRegionRecord(table.data(), static_cast<uint32_t>(table.size())), table.size());

  const std::vector<uint8_t> bytes = bytesOf(micro);
  for (uint8_t unit = 0; unit < 2; ++unit) {
    SCOPED_TRACE(unit);
    Rig rig(unit);
    rig.u().regionTable = table.data();
    rig.u().regionCount = static_cast<uint32_t>(table.size());
    rig.u().bindRegions(bytes.data(), 16384, rig.mem->owner(), 1);
    uint32_t bound = 0;
    for (uint32_t k = 0; k < 2048; ++k) {
      // The one-pair match is kept apart from the longer ones because it serves as a fallback,
      // wherever it stands in the table.
      VuRegionFunction single = nullptr;
      VuRegionFunction best = nullptr;
      // A longer record must beat this length strictly, so the first of equal length stays. It
      // must also fit: at pair 2045 there are 24 bytes left and a 32-byte record is passed over.
      uint32_t bestLength = 0;
      for (const VuRegionRecord& r : table) {
        if (r.unit != unit || r.pairs[0] != micro[k]) continue;
        if (r.length == 8) {
          single = r.function;
        } else if (r.length > bestLength && r.length <= (2048 - k) * 8 &&
                   std::memcmp(r.pairs, bytes.data() + k * 8, r.length) == 0) {
          best = r.function;
          bestLength = r.length;
        }
      }
      const VuRegionFunction expect = best != nullptr ? best : single;
      EXPECT_EQ(rig.u().regionFunctions[k], expect) << "pair " << k;
      bound += expect != nullptr ? 1 : 0;
    }
    // Null equals null in the comparison above, so a table that matched hardly anything would pass
    // unnoticed; this demands that more than 500 of the 2,048 slots have a function.
    EXPECT_GT(bound, 500u);
  }
}

}  // namespace
