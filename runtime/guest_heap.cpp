// The guest heap (first fit over one RDRAM range, 16-byte granules, merge on
// free) and stack carving from the top of RDRAM. Bookkeeping stays on the
// host side; only calloc writes guest memory.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/ps2_runtime.h"

namespace {

constexpr uint32_t kHeapCeiling = PS2Runtime::kHeapDefaultLimit;

constinit std::atomic<int> heapTraceState{-1};  // -1: not read yet
// Counts failed allocations only while the trace is on.
constinit std::atomic<uint64_t> heapFailures{0};

// The environment is read on the first query only, because configureHeapTrace replaces -1 with 0
// or 1. An earlier explicit configureHeapTrace call therefore takes precedence over the variable.
bool heapTraceOn() {
  int state = heapTraceState.load(std::memory_order_relaxed);
  if (state < 0) {
    ps2_runtime::configureHeapTrace(std::getenv("ZANT_HEAP_TRACE"));
    state = heapTraceState.load(std::memory_order_relaxed);
  }
  return state == 1;
}

// RDRAM offset (mirrors reduced), at most the heap ceiling, rounded up to 16.
uint32_t normaliseHeapAddress(uint32_t x) {
  // A mirror such as 0x80100000 becomes 0x100000.
  uint32_t n = x < PS2Runtime::kRdramSize ? x : (x & PS2Runtime::kRdramMask);
  if (n > kHeapCeiling) n = kHeapCeiling;
  return (n + 15u) & ~15u;
}

// Zero and values that are not powers of two fall back to 16, so 24 gives 16, 8 is raised to 16
// and 64 stays 64.
uint32_t effectiveAlignment(uint32_t alignment) {
  if (alignment != 0 && (alignment & (alignment - 1)) == 0) return alignment < 16 ? 16 : alignment;
  return 16;
}

}  // namespace

namespace ps2_runtime {

void configureHeapTrace(const char* text) {
  const bool on = text != nullptr && text[0] != '\0' && text[0] != '0';
  heapTraceState.store(on ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace ps2_runtime

// Replaces the whole block list, so blocks handed out before are forgotten. It takes no lock
// itself; guestMalloc and guestFree call it with heapMutex held.
void PS2Runtime::configureHeap(uint32_t start, uint32_t end) {
  uint32_t s = normaliseHeapAddress(start);
  uint32_t e = (end >= 1 && end <= kHeapCeiling) ? end : kHeapCeiling;
  if (s == 0) s = heapSuggestedStart != 0 ? normaliseHeapAddress(heapSuggestedStart) : kHeapDefaultStart;
  if (e <= s) {
    s = normaliseHeapAddress(heapSuggestedStart);
    e = kHeapCeiling;
  }
  // With no usable range the list stays empty and allocations return 0. The heap still counts as
  // configured, so later calls do not try again.
  if (e <= s) s = e = 0;
  heapBlocks.clear();
  if (e > s) heapBlocks.push_back(GuestHeapBlock{s, e - s, true});
  // heapEnd starts at the bottom and is a high-water mark: allocation raises it and freeing leaves
  // it alone.
  heapStart = heapEnd = s;
  heapLimit = e;
  heapConfigured = true;
}

// Takes the lowest free block that fits and splits it into up to three pieces. The list stays
// sorted by address and without gaps, which the merge in freeGuestBlockUnlocked relies on. The
// caller must hold heapMutex.
uint32_t PS2Runtime::allocateGuestBlock(uint32_t size, uint32_t alignment) {
  if (size == 0) return 0;
  const uint32_t align = effectiveAlignment(alignment);
  // Rounding a larger size up to 16 would wrap to 0.
  if (size > 0xFFFFFFF0u) return 0;
  const uint32_t need = (size + 15u) & ~15u;
  for (size_t i = 0; i < heapBlocks.size(); ++i) {
    const GuestHeapBlock block = heapBlocks[i];
    if (!block.free) continue;
    // The sums are 64-bit so that they cannot wrap. For 0x20 bytes aligned to 64 in a free block
    // at 0x100010 of size 0x100, a is 0x100040, leaving 0x30 bytes free in front and 0xB0 behind.
    const uint64_t a = (uint64_t(block.start) + align - 1) & ~uint64_t(align - 1);
    if (a > 0xFFFFFFFFull || a + need > uint64_t(block.start) + block.size) continue;
    const uint32_t address = static_cast<uint32_t>(a);
    const uint32_t rest = static_cast<uint32_t>(uint64_t(block.start) + block.size - (a + need));
    heapBlocks[i] = GuestHeapBlock{address, need, false};
    // The tail goes in before the front piece, because inserting at i moves the used block to i +
    // 1.
    if (rest != 0) heapBlocks.insert(heapBlocks.begin() + i + 1, GuestHeapBlock{address + need, rest, true});
    if (address > block.start) heapBlocks.insert(heapBlocks.begin() + i, GuestHeapBlock{block.start, address - block.start, true});
    if (address + need > heapEnd) heapEnd = address + need;
    return address;
  }

  if (heapTraceOn()) {
    const uint64_t failures = heapFailures.fetch_add(1, std::memory_order_relaxed) + 1;
    // Reports the first 64 failures, then each thousandth, to keep a failing guest from flooding
    // the output.
    if (failures <= 64 || failures % 1000 == 0) {
      uint64_t usedBytes = 0, freeBytes = 0;
      uint32_t usedCount = 0, freeCount = 0, largest = 0;
      for (const GuestHeapBlock& b : heapBlocks) {
        if (b.free) {
          freeBytes += b.size;
          ++freeCount;
          if (b.size > largest) largest = b.size;
        } else {
          usedBytes += b.size;
          ++usedCount;
        }
      }
      std::fprintf(stderr,
                   "[heap] no 0x%x bytes (alignment 0x%x): heap 0x%x-0x%x, used 0x%llx in %u blocks, free 0x%llx in "
                   "%u pieces, the largest 0x%x\n",
                   size, align, heapStart, heapLimit, static_cast<unsigned long long>(usedBytes), usedCount,
                   static_cast<unsigned long long>(freeBytes), freeCount, largest);
    }
  }
  return 0;
}

void PS2Runtime::freeGuestBlockUnlocked(uint32_t address) {
  // Masking lets a block be freed through a mirror address. The address must be the exact start of
  // a used block; an inner address or a second free matches nothing and is ignored.
  const uint32_t target = address & kRdramMask;
  size_t i = 0;
  while (i < heapBlocks.size() && (heapBlocks[i].free || heapBlocks[i].start != target)) ++i;
  if (i == heapBlocks.size()) return;
  heapBlocks[i].free = true;
  size_t k = 1;
  while (k < heapBlocks.size()) {
    GuestHeapBlock& before = heapBlocks[k - 1];
    const GuestHeapBlock& after = heapBlocks[k];
    // After a merge k stays put, so the widened block is tested against its next neighbour and
    // three adjoining free pieces become one.
    if (before.free && after.free && uint64_t(before.start) + before.size == after.start) {
      before.size += after.size;
      heapBlocks.erase(heapBlocks.begin() + k);
    } else {
      ++k;
    }
  }
}

uint32_t PS2Runtime::guestMalloc(uint32_t size, uint32_t alignment) {
  std::lock_guard<std::mutex> lock(heapMutex);
  if (!heapConfigured) configureHeap(heapSuggestedStart != 0 ? heapSuggestedStart : kHeapDefaultStart, kHeapCeiling);
  return allocateGuestBlock(size, alignment);
}

uint32_t PS2Runtime::guestCalloc(uint32_t count, uint32_t size) {
  // The division catches a product over 32 bits: for 0x10000 times 0x10000 the limit is 0xFFFF, so
  // the call returns 0.
  if (count == 0 || size == 0 || count > 0xFFFFFFFFu / size) return 0;
  const uint32_t total = count * size;
  // guestMalloc takes heapMutex, which is not recursive, so this method must not hold it here.
  const uint32_t address = guestMalloc(total, 16);
  if (address != 0 && memory.rdram != nullptr && uint64_t(address & kRdramMask) + total <= kRdramSize)
    std::memset(memory.rdram + (address & kRdramMask), 0, total);
  return address;
}

void PS2Runtime::guestFree(uint32_t address) {
  if (address == 0) return;
  std::lock_guard<std::mutex> lock(heapMutex);
  if (!heapConfigured) configureHeap(heapSuggestedStart != 0 ? heapSuggestedStart : kHeapDefaultStart, kHeapCeiling);
  freeGuestBlockUnlocked(address);
}

uint32_t PS2Runtime::allocateStackTop(uint32_t size, uint32_t alignment) {
  const uint32_t align = effectiveAlignment(alignment);
  if (size == 0) return 0;
  // An oversized request saturates instead of wrapping to a tiny one.
  const uint32_t need = size > 0xFFFFFFF0u ? 0xFFFFFFFFu : ((size + 15u) & ~15u);
  std::lock_guard<std::mutex> lock(stackMutex);
  // Below every recorded thread stack, never into the RPC descriptor slots.
  guest_stack::Carve carve;
  if (!guest_stack::carve(stackTop, stackFloor, recordedStacks, need, align, carve)) {
    // Prints only when a recorded stack is in the way; other failures just return 0.
    if (carve.blocked)
      std::fprintf(stderr, "[heap] no room for 0x%x stack bytes below the thread stack 0x%x-0x%x\n", size,
                   carve.blocking.low, carve.blocking.high);
    return 0;
  }
  return carve.sp;
}
