#pragma once

// The movie library's guest arena: 128 KiB of guest memory carved once from
// the top of the guest stack area, handed out in 64-byte blocks (first fit)
// for the callback data blocks and sound hand-overs; what does not fit goes
// to the guest heap. Process-wide, under its own mutex, which is never held
// together with the MPEG lock.

#include <cstdint>

class PS2Runtime;

namespace zant::mpeg {

inline constexpr uint32_t kArenaBytes = 0x20000;
inline constexpr uint32_t kArenaBlockAlignment = 64;

// Guest address of a block of at least `size` bytes, or 0.
uint32_t mpegArenaAlloc(PS2Runtime* runtime, uint32_t size);
// Releases an arena block; any other non-zero address goes to the guest heap.
void mpegArenaFree(PS2Runtime* runtime, uint32_t address);

// The handle's work block, 0 when it has none yet; entries are never removed.
uint32_t mpegWorkBlock(uint32_t handle);
void setMpegWorkBlock(uint32_t handle, uint32_t address);

// The arena's region start (0 before the carve or when it failed).
uint32_t mpegArenaStart();
// Forgets the region, its blocks and the work blocks (tests: a new runtime).
void resetMpegArena();

}  // namespace zant::mpeg
