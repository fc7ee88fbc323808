#pragma once

// The coloured, positioned strips' checks and dry run, apart for their
// tests: every guest range the call reads and writes, the page caches'
// allocator on copies, and the buffer fills the emission will reach.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

namespace emit {
inline constexpr uint32_t kFunction = 0x1af7c8;
inline constexpr uint32_t kFrameSize = 176;
inline constexpr uint32_t kStackChecked = 192;
inline constexpr uint32_t kMaxSections = 4096;
inline constexpr uint32_t kMaxRanges = 96;
inline constexpr uint32_t kMaxLists = 4;
inline constexpr uint32_t kMaxCaches = 4;
inline constexpr uint32_t kFlushAt = 448;  // quadwords a buffer holds before it is flushed
inline constexpr uint32_t kStripTemplate = 0x70003f00;

// The gp-relative words, in the order the checks visit them.
inline constexpr int32_t kBufferA = -0x1918, kBufferB = -0x1914, kMode = -0x1930;
inline constexpr int32_t kGpWords[13] = {-0x1918, -0x1914, -0x1930, -0x1960, -0x1958, -0x1954, -0x195c,
                                         -0x1950, -0x194c, -0x1928, -0x1924, -0x1920, -0x191c};
// List number, texture page cache and palette page cache: kind 0 under mode
// 128, and every other section.
inline constexpr int32_t kFirstTriple[3] = {-0x1960, -0x1958, -0x1954};
inline constexpr int32_t kSecondTriple[3] = {-0x195c, -0x1950, -0x194c};
inline constexpr uint32_t kModeThreeQuadwords = 128;
}  // namespace emit

// One page cache's layout: the texture's or the palette's.
struct PageCacheLayout {
  uint32_t size, pages, bitmap, miss, base, slots;
  int32_t resetAt;  // cursor + pages at or past this: start again at slot 0
  int32_t wrapAt, wrapBy;
  uint32_t allowedWays;
};

// The ways through a page cache's allocator, as bits.
enum PageCacheWay : uint32_t {
  kWayHit = 1,
  kWayFullReset = 2,
  kWayEmpty = 4,
  kWayOccupied = 8,
  kWayFree = 16,
  kWayRepeat = 32,
  kWaySplit = 64,
  kWayWrapAround = 128,
};

inline constexpr PageCacheLayout kTexturePages{4604, 240, 4336, 4596, 4600, 60, 60, 59, 59,
                                               kWayFullReset | kWayOccupied | kWayFree | kWayRepeat | kWaySplit};
inline constexpr PageCacheLayout kPalettePages{4508, 132, 4240, 4500, 4504, 32, 33, 32, 31,
                                               kWayOccupied | kWayFree | kWaySplit | kWayWrapAround};

// What an allocator run did: the ways taken, the answer, and whether it
// stayed inside its page cache.
struct PageCacheRun {
  uint32_t ways = 0;
  int32_t answer = 0;
  uint32_t repeats = 0;
  bool outside = false;
};

// Where an allocator run stands, for the registers the function holds then:
// the slot it starts at, the pages freed so far, the next slot, the last
// slot's span and occupant, and the last occupant whose bit it cleared (the
// bitmap word's offset in the cache, its new value and the mask).
struct PageCacheTrace {
  int32_t start = 0, freed = 0, k = 0, span = 0, occupant = 0;
  bool cleared = false;
  uint32_t clearedWord = 0, clearedValue = 0, clearedMask = 0;
};

// The lookup of number n: base + its page when its bit is set, else the
// miss value; -1 outside the cache.
int32_t pageCacheLookup(const uint8_t* cache, const PageCacheLayout& layout, uint32_t n);
// The allocator on a page cache of `layout.size` bytes for number n taking
// `pages` slots. With `onRepeat` set, each repeat calls it first and the run
// stops when it answers true (run.repeats counts those done); `trace`, when
// given, follows the run.
PageCacheRun pageCacheAllocate(uint8_t* cache, const PageCacheLayout& layout, uint32_t n, int32_t pages,
                               bool (*onRepeat)(void*) = nullptr, void* context = nullptr,
                               PageCacheTrace* trace = nullptr);

// The ranges gathered by the checks: guest address, host pointer and size.
struct EmitRange {
  uint32_t address;
  const uint8_t* host;
  uint32_t size;
};
struct EmitPlan {
  EmitRange read[emit::kMaxRanges];
  EmitRange written[emit::kMaxRanges];
  uint32_t reads = 0, writes = 0;
  bool overflow = false;
  uint32_t listStart = 0;        // L: the first list position AND 0xdfffffff
  uint32_t quadwords = 0;        // every buffer's quadwords over the whole call
  uint32_t longestRestart = 0;   // the largest strip that restarted a buffer
};

// Null when the checks pass; else the decline's text. Writes nothing to
// guest memory.
const char* checkEmitCall(const NativeCall& call, const R5900Context* ctx, EmitPlan& plan);

}  // namespace zant::native
