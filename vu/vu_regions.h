#pragma once

// The generated table of precompiled regions: host functions, produced ahead
// of time from known runs of instruction pairs, that the binder attaches to
// the pairs of micro memory they match. The table and its functions are the
// recompiler's output (runtime/generated); this build may hold none.

#include <cstdint>

class VuCore;

// Runs from the current pc up to the cycle limit; true when the microprogram
// ended.
using VuRegionFunction = bool (*)(VuCore& core, uint64_t cycleLimit);

struct VuRegionRecord {
  uint8_t unit;         // 0: VU0, 1: VU1
  uint64_t pairs[32];   // the pairs in execution order (lower word in bits 0-31), zero-padded
  VuRegionFunction function;
  uint32_t length;      // bytes: 8 per pair, at most 256
};

// Sorted by the first pair, ascending as unsigned 64-bit values. No header and
// no terminating record: `vuRegionCount` records (0 when none were generated,
// and then `vuRegionTable` may be null).
extern const VuRegionRecord* const vuRegionTable;
extern const uint32_t vuRegionCount;

// What the binder relies on of a table: the records sorted by first pair (its
// binary search) and at most one one-pair record per unit and pair. The index
// of the first record that breaks either, or `count` when the table holds to
// both. Debug builds check the linked table once, before its first binding.
uint32_t firstUnsoundRegionRecord(const VuRegionRecord* table, uint32_t count);
