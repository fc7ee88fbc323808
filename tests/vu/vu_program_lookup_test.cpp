// Lookup of precompiled VU1 programs: the record chosen at a pc by its check
// pairs, tables of every size before their terminator, and the per-thread
// cache with what makes its entries stale.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vu/vu_core.h"
#include "vu/vu_programs.h"

namespace {

// Program functions that only name themselves.
template <int Id>
uint32_t program(VuProgramFrame&, uint64_t) {
  return Id;
}

// Micro memory of 64 distinct pairs.
struct Micro {
  uint64_t pairs[64];
  Micro() {
    for (uint64_t k = 0; k < 64; ++k) pairs[k] = 0x1000 + k;
  }
};

// Check lists kept alive beside the records that point at them.
struct Table {
  std::vector<std::vector<uint16_t>> indices;
  std::vector<std::vector<uint64_t>> expected;
  std::vector<VuProgramRecord> records;

  Table& add(uint32_t startPc, std::vector<uint16_t> at, std::vector<uint64_t> want, VuProgramFunction fn) {
    indices.push_back(std::move(at));
    expected.push_back(std::move(want));
    records.push_back(VuProgramRecord{startPc, static_cast<uint32_t>(indices.back().size()), nullptr, nullptr, fn});
    return *this;
  }
  // The records with their lists, closed by the terminator.
  std::vector<VuProgramRecord> closed() const {
    std::vector<VuProgramRecord> out = records;
    for (size_t k = 0; k < out.size(); ++k) {
      out[k].checkIndices = indices[k].data();
      out[k].expectedPairs = expected[k].data();
    }
    out.push_back(VuProgramRecord{kVuProgramTerminator, 0, nullptr, nullptr, nullptr});
    return out;
  }
};

// A key no earlier lookup of this thread used.
uint64_t freshCounter() {
  static uint64_t counter = 1000;
  return ++counter;
}

TEST(VuProgramLookup, TheLinkedTableIsItsTerminatorAlone) {
  EXPECT_EQ(countProgramRecords(vuProgramTable), 0u);
  EXPECT_EQ(linkedProgramTable().count, 0u);
  Micro m;
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0, freshCounter()), nullptr);
}

TEST(VuProgramLookup, ARecordRunsOnlyWhereAllItsCheckPairsMatch) {
  const Micro m;
  Table t;
  t.add(0x08, {1, 2}, {0x1001, 0x1002}, &program<1>)
      .add(0x10, {2, 5}, {0x1002, 0x9999}, &program<2>)  // excluded by pair 5 ...
      .add(0x10, {2, 5}, {0x1002, 0x1005}, &program<3>)  // ... from this one, at the same pc
      .add(0x18, {}, {}, &program<4>)                     // no check pairs: matches at once
      .add(0x20, {4, 60}, {0x1004, 0x103C}, &program<5>)  // pair 60 lies past a 480-byte micro memory
      .add(0x28, {5, 7}, {0x1005, 0x1008}, &program<6>);  // a later pair differs
  const std::vector<VuProgramRecord> records = t.closed();
  ASSERT_EQ(countProgramRecords(records.data()), t.records.size());
  const VuProgramTableView view{records.data(), static_cast<uint32_t>(t.records.size())};
  struct Case {
    uint32_t pc;
    uint32_t size;
    VuProgramFunction expect;
  };
  const std::vector<Case> cases = {
      {0x08, 512, &program<1>}, {0x10, 512, &program<3>}, {0x18, 512, &program<4>}, {0x20, 512, &program<5>},
      {0x20, 480, nullptr},     {0x28, 512, nullptr},     {0x00, 512, nullptr},     {0x30, 512, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pc);
    SCOPED_TRACE(c.size);
    EXPECT_EQ(findPrecompiledProgram(m.pairs, c.size, c.pc, freshCounter(), view), c.expect);
  }
}

TEST(VuProgramLookup, TablesOfNoneOneAndSeveralRecordsBeforeTheTerminator) {
  const Micro m;
  for (uint32_t n : {0u, 1u, 5u, 60u}) {
    SCOPED_TRACE(n);
    Table t;
    for (uint32_t k = 0; k < n; ++k) t.add(k * 8, {static_cast<uint16_t>(k)}, {0x1000u + k}, &program<7>);
    const std::vector<VuProgramRecord> records = t.closed();
    ASSERT_EQ(countProgramRecords(records.data()), n);
    const VuProgramTableView view{records.data(), n};
    for (uint32_t pc = 0; pc < 64 * 8; pc += 8) {
      EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, pc, freshCounter(), view),
                pc / 8 < n ? &program<7> : nullptr)
          << pc;
    }
  }
}

TEST(VuProgramLookup, TheCacheAnswersUntilMicroMemoryCounterOrResetGenerationChange) {
  Micro m;
  Table t;
  t.add(0x40, {8, 9}, {0x1008, 0x1009}, &program<1>);
  std::vector<VuProgramRecord> records = t.closed();
  const VuProgramTableView view{records.data(), 1};
  const VuProgramTableView empty{records.data() + 1, 0};  // searching it finds nothing
  const uint64_t counter = freshCounter();
  ASSERT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, counter, view), &program<1>);

  // Same key: answered from the cache, whatever the table and memory hold now.
  m.pairs[9] = 0;
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, counter, empty), &program<1>);
  // A new write counter searches again and finds the pair changed.
  const uint64_t rewritten = freshCounter();
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, rewritten, view), nullptr);
  // The miss is cached: restoring the pair changes nothing under that key...
  m.pairs[9] = 0x1009;
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, rewritten, view), nullptr);
  // ...until VU1 is reset.
  { const std::unique_ptr<VuCore> vu1 = std::make_unique<VuCore>(1); }
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, rewritten, view), &program<1>);
  // A VU0 unit made or reset leaves the generation alone.
  {
    const std::unique_ptr<VuCore> vu0 = std::make_unique<VuCore>(0);
    vu0->reset();
  }
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, rewritten, empty), &program<1>);
  // Another micro memory with the same bytes is another key.
  Micro other;
  EXPECT_EQ(findPrecompiledProgram(other.pairs, sizeof other.pairs, 0x40, rewritten, empty), nullptr);
  // The entry now holds the other memory's miss; the first memory searches again.
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x40, rewritten, view), &program<1>);
}

TEST(VuProgramLookup, EachThreadHasItsOwnCache) {
  Micro m;
  Table t;
  t.add(0x48, {9}, {0x1009}, &program<2>);
  const std::vector<VuProgramRecord> records = t.closed();
  const VuProgramTableView view{records.data(), 1};
  const VuProgramTableView empty{records.data() + 1, 0};
  const uint64_t counter = freshCounter();
  ASSERT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x48, counter, view), &program<2>);
  VuProgramFunction onOther = &program<1>;
  std::thread([&] { onOther = findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x48, counter, empty); }).join();
  EXPECT_EQ(onOther, nullptr);  // searched afresh: nothing in the empty table
  EXPECT_EQ(findPrecompiledProgram(m.pairs, sizeof m.pairs, 0x48, counter, empty), &program<2>);
}

}  // namespace
