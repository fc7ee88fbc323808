#pragma once

// The generated table of precompiled VU1 programs and its lookup: which
// program, if any, matches the microcode now at a pc. The table and its
// functions are the recompiler's output (runtime/generated); this build may
// hold none. Lookups are cached per host thread.

#include <cstdint>

struct VuProgramFrame;

// Runs a whole program on the frame up to the cycle limit; the pc at which
// the next program should start (unused once the frame is finished).
using VuProgramFunction = uint32_t (*)(VuProgramFrame& frame, uint64_t cycleLimit);

// A segment of a program generated in two parts: continues at block
// `resume` (0: the segment's first) and returns either the pc at which the
// next program should start (at most 0xFFFF) or a segment code.
using VuProgramSegment = uint32_t (*)(VuProgramFrame& frame, uint64_t cycleLimit, uint32_t resume);

// A segment code: go on in `segment` (0 or 1) at block `resume`.
constexpr uint32_t vuSegmentCode(uint32_t segment, uint32_t resume) { return 0x10000u | segment << 8 | resume; }

// The dispatcher of a two-part program: segment 0 from its first block, then
// whichever segment each segment code names, until one returns a pc.
inline uint32_t runProgramSegments(VuProgramFrame& frame, uint64_t cycleLimit, VuProgramSegment segment0,
                                   VuProgramSegment segment1) {
  uint32_t r = segment0(frame, cycleLimit, 0);
  while (r > 0xFFFFu) {
    const uint32_t resume = r & 0xFFu;
    r = (r & 0xFF00u) == 0x100u ? segment1(frame, cycleLimit, resume) : segment0(frame, cycleLimit, resume);
  }
  return r;
}

struct VuProgramRecord {
  uint32_t startPc;               // byte address, a multiple of 8; 0xFFFFFFFF: the terminator
  uint32_t checkCount;            // pairs compared before the program may run
  const uint16_t* checkIndices;   // pair indices (address / 8), strictly increasing
  const uint64_t* expectedPairs;  // the pair expected at each (lower word in bits 0-31)
  VuProgramFunction function;
};

inline constexpr uint32_t kVuProgramTerminator = 0xFFFFFFFFu;

// Sorted by start pc and closed by one terminator record (alone when no
// program was generated).
extern const VuProgramRecord vuProgramTable[];

// A table's records before its terminator.
struct VuProgramTableView {
  const VuProgramRecord* records;
  uint32_t count;
};
uint32_t countProgramRecords(const VuProgramRecord* table);
// The linked table, counted once at first use.
VuProgramTableView linkedProgramTable();

// The program whose check pairs all match the microcode at pc, or null. The
// calling thread's cache entry for pc is consulted first and keyed on the
// micro memory, the write counter given and `vu1ResetGeneration`; misses are
// cached too. `table` is the linked table but for tests, which change the key
// (write counter or reset generation) when they change tables.
VuProgramFunction findPrecompiledProgram(const uint64_t* microcode, uint32_t microcodeSize, uint32_t pc,
                                         uint64_t writeCounter);
VuProgramFunction findPrecompiledProgram(const uint64_t* microcode, uint32_t microcodeSize, uint32_t pc,
                                         uint64_t writeCounter, const VuProgramTableView& table);
