/*
 * Hands out guest memory by first fit from a region carved on the first allocation, and turns to
 * the guest heap when there is no region or no gap is large enough. A release tells the two apart
 * by looking its address up among the live blocks. The same mutex guards a separate map from
 * handle to work block. Both heap calls come after the mutex is released.
 */
#include "stubs/mpeg_arena.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "runtime/ps2_runtime.h"

namespace zant::mpeg {

namespace {

struct Arena {
  std::mutex mutex;
  bool carved = false;
  uint32_t start = 0;                         // 0: no region
  std::map<uint32_t, uint32_t> blocks;        // address -> size (a multiple of 64)
  std::unordered_map<uint32_t, uint32_t> work;  // handle -> work block
};

Arena& arena() {
  static Arena a;
  return a;
}

// The region ends at the stack top the carve started from; the carve gives
// back that top - 16, and the region's start is where the carve left the
// top: (old top - size) rounded down to 64.
void carveRegion(Arena& a, PS2Runtime* runtime) {
  // Set before the attempt, so a failed carve is not tried again until resetMpegArena.
  a.carved = true;
  if (!runtime) return;
  const uint32_t sp = runtime->allocateStackTop(kArenaBytes, kArenaBlockAlignment);
  if (sp == 0) return;
  a.start = (sp + 16 - kArenaBytes) & ~(kArenaBlockAlignment - 1);
}

}  // namespace

uint32_t mpegArenaAlloc(PS2Runtime* runtime, uint32_t size) {
  Arena& a = arena();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if (!a.carved) carveRegion(a, runtime);
    // Computed in 64 bits so that a size near 4 GiB cannot wrap to a small one; 33 becomes 64,
    // while 0 stays 0 and goes to the heap.
    const uint64_t s = (uint64_t{size} + kArenaBlockAlignment - 1) & ~uint64_t{kArenaBlockAlignment - 1};
    if (a.start != 0 && s != 0 && s <= kArenaBytes) {
      uint64_t candidate = a.start;
      for (const auto& [address, length] : a.blocks) {
        // The map runs in address order, so the difference is the gap before this block; the first
        // gap of s bytes or more wins.
        if (address - candidate >= s) break;
        candidate = uint64_t{address} + length;
      }
      if (uint64_t{a.start} + kArenaBytes >= candidate + s) {
        a.blocks.emplace(static_cast<uint32_t>(candidate), static_cast<uint32_t>(s));
        return static_cast<uint32_t>(candidate);
      }
    }
  }
  return runtime ? runtime->guestMalloc(size, 16) : 0;
}

void mpegArenaFree(PS2Runtime* runtime, uint32_t address) {
  if (address == 0) return;
  Arena& a = arena();
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.blocks.erase(address) != 0) return;
  }
  if (runtime) runtime->guestFree(address);
}

uint32_t mpegWorkBlock(uint32_t handle) {
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.work.find(handle);
  return it == a.work.end() ? 0 : it->second;
}

void setMpegWorkBlock(uint32_t handle, uint32_t address) {
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.work[handle] = address;
}

uint32_t mpegArenaStart() {
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.mutex);
  return a.start;
}

void resetMpegArena() {
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.carved = false;
  a.start = 0;
  a.blocks.clear();
  a.work.clear();
}

}  // namespace zant::mpeg
