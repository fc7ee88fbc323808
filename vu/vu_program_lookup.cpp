// Lookup of precompiled VU1 programs with the per-thread cache of results.

#include <atomic>

#include "vu/vu_core.h"
#include "vu/vu_programs.h"

namespace {

struct VuProgramCacheEntry {
  const uint64_t* microcode;
  uint64_t writeCounter;
  uint64_t generation;
  VuProgramFunction function;
  // Tells a cached miss, whose function is null, from an entry never filled.
  bool valid;
};

// One entry per pair address below 16 KiB: (pc / 8) mod 2048.
thread_local constinit VuProgramCacheEntry tProgramLookupCache[2048]{};

// A record with no checks passes on any microcode.
bool checksPass(const VuProgramRecord& r, const uint64_t* microcode, uint32_t microcodeSize) {
  for (uint32_t k = 0; k < r.checkCount; ++k) {
    const uint32_t index = r.checkIndices[k];
    // The bound is tested before the read: with 16384 bytes, index 2047 ends at 2047 * 8 + 8 =
    // 16384 and is compared, while 2048 fails unread.
    if (static_cast<uint64_t>(index) * 8 + 8 > microcodeSize || microcode[index] != r.expectedPairs[k]) return false;
  }
  return true;
}

VuProgramFunction search(const uint64_t* microcode, uint32_t microcodeSize, uint32_t pc, const VuProgramTableView& t) {
  uint32_t lo = 0;
  uint32_t hi = t.count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (t.records[mid].startPc < pc) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo is now the first record not below pc. Several may share a start pc, and the first in table
  // order whose checks pass wins.
  for (uint32_t k = lo; k < t.count && t.records[k].startPc == pc; ++k) {
    if (checksPass(t.records[k], microcode, microcodeSize)) return t.records[k].function;
  }
  return nullptr;
}

}  // namespace

// The terminator must be present, as nothing else bounds the scan.
uint32_t countProgramRecords(const VuProgramRecord* table) {
  uint32_t n = 0;
  while (table[n].startPc != kVuProgramTerminator) ++n;
  return n;
}

VuProgramTableView linkedProgramTable() {
  static const uint32_t count = countProgramRecords(vuProgramTable);
  return VuProgramTableView{vuProgramTable, count};
}

VuProgramFunction findPrecompiledProgram(const uint64_t* microcode, uint32_t microcodeSize, uint32_t pc,
                                         uint64_t writeCounter, const VuProgramTableView& table) {
  // Read before the search, so a reset during it leaves the entry with the old generation, and a
  // lookup that sees the new one searches again.
  const uint64_t generation = vu1ResetGeneration.load(std::memory_order_relaxed);
  // The key does not hold pc: 0x0008 and 0x4008 both pick entry 1, so pc has to stay below 0x4000.
  VuProgramCacheEntry& e = tProgramLookupCache[(pc >> 3) & 0x7FF];
  if (e.valid && e.microcode == microcode && e.writeCounter == writeCounter && e.generation == generation) {
    return e.function;
  }
  const VuProgramFunction found = search(microcode, microcodeSize, pc, table);
  e = VuProgramCacheEntry{microcode, writeCounter, generation, found, true};
  return found;
}

VuProgramFunction findPrecompiledProgram(const uint64_t* microcode, uint32_t microcodeSize, uint32_t pc,
                                         uint64_t writeCounter) {
  return findPrecompiledProgram(microcode, microcodeSize, pc, writeCounter, linkedProgramTable());
}
