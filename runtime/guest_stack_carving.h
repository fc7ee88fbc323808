#pragma once

// Carving of guest stacks from the top of RDRAM.
//
// The last MiB of RDRAM, [0x1F00000, 0x2000000), is shared by thread 1's
// initial stack (sp 0x1FFFFF0), the main-thread stack the kernel's set-up call
// hands out for a stack address of -1 (0x2000000 - size, growing down from
// there), the RPC descriptor slots [0x1F10000, 0x1F20000), the movie
// library's callback area and the 16 KiB stacks of guest invocations. The
// addresses the guest sees (the set-up call's result, the slot addresses) are
// fixed; carved blocks go below the lowest thread stack recorded in the
// region, with a guard gap, and never into the RPC slots. Callers hold the
// runtime's stack mutex.

#include <cstdint>
#include <vector>

// A thread stack as the guest uses it: [low, high).
struct GuestStackRange {
  uint32_t low = 0;
  uint32_t high = 0;
};

namespace guest_stack {

inline constexpr uint32_t kRegionLow = 0x1F00000;
inline constexpr uint32_t kRegionHigh = 0x2000000;
inline constexpr uint32_t kRpcSlotsLow = 0x1F10000;
inline constexpr uint32_t kRpcSlotsHigh = 0x1F20000;
// Kept free below a recorded thread stack, so that a thread running past its
// stack does not write straight into a carved block.
inline constexpr uint32_t kGuardGap = 0x1000;
// What thread 1's initial stack (sp 0x1FFFFF0) is taken to cover.
inline constexpr uint32_t kInitialStackBytes = 0x10000;

struct Carve {
  uint32_t low = 0;  // the block: [low, old top)
  uint32_t sp = 0;   // its initial stack pointer: old top - 16
  // On failure: the recorded stack the block would have crossed, if any.
  bool blocked = false;
  GuestStackRange blocking;
};

inline bool overlaps(uint32_t low, uint32_t high, const GuestStackRange& r) { return low < r.high && r.low < high; }

// Carves `need` bytes (a multiple of 16, not 0) aligned to `alignment` (a
// power of two, at least 16) below `top`, not below `floor`. On success the
// top moves down to the block's start. On failure nothing changes.
inline bool carve(uint32_t& top, uint32_t floor, const std::vector<GuestStackRange>& recorded, uint32_t need,
                  uint32_t alignment, Carve& out) {
  out = Carve{};
  uint32_t t = (top > kRegionHigh ? kRegionHigh : top) & ~15u;
  // Below the lowest recorded thread stack in the region.
  const GuestStackRange* lowest = nullptr;
  for (const GuestStackRange& r : recorded) {
    if (r.high <= kRegionLow || r.low >= kRegionHigh || r.low >= r.high) continue;
    if (!lowest || r.low < lowest->low) lowest = &r;
  }
  if (lowest) {
    const uint32_t below = lowest->low > kGuardGap ? (lowest->low - kGuardGap) & ~15u : 0;
    if (below < t) t = below;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (need >= t) break;
    const uint32_t block = (t - need) & ~(alignment - 1);
    if (block < floor || block >= t) break;
    if (block < kRpcSlotsHigh && kRpcSlotsLow < t) {
      // Never inside the RPC descriptor slots: go on below them.
      t = kRpcSlotsLow;
      continue;
    }
    for (const GuestStackRange& r : recorded) {
      if (overlaps(block, t, r)) {
        out.blocked = true;
        out.blocking = r;
        return false;
      }
    }
    out.low = block;
    out.sp = t - 16;
    top = block;
    return true;
  }
  if (lowest) {
    out.blocked = true;
    out.blocking = *lowest;
  }
  return false;
}

}  // namespace guest_stack
