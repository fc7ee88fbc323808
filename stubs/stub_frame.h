#pragma once

// How a console-library replacement (a stub) meets the guest: its arguments
// and results in the calling thread's registers, guest addresses turned into
// host pointers and back, the guest word, byte-run and string readers and
// writers, the size clamp of the block-memory functions and the write-watch
// report. Every stub of the console library goes through these; none keeps
// state of its own here except the clamp table (process-wide, own mutex).

#include <cstdint>
#include <string>

#include "ee/ee_context.h"
#include "ee/ps2_syscalls.h"
#include "ee/ps2_syscalls_common.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// --- Arguments and results ---

inline constexpr int kRegisterArgumentWords = 8;  // a0..a3, t0..t3

// Argument word n: n < 8 is the low 32 bits of register 4 + n; from 8 on the
// word at sp + 16 + 4 (n - 8), read with readGuestWord (0 when it fails).
uint32_t argumentWord(uint8_t* rdram, PS2Runtime* runtime, const R5900Context* ctx, int n);
inline int32_t signedArgumentWord(uint8_t* rdram, PS2Runtime* runtime, const R5900Context* ctx, int n) {
  return static_cast<int32_t>(argumentWord(rdram, runtime, ctx, n));
}

// v0 as a whole register: the value sign-extended, the high 64 bits zero.
inline void setReturn(R5900Context* ctx, int32_t value) { ee_context::setResult(*ctx, value); }
// v1, the same way (the second result of the 64-bit division).
inline void setSecondReturn(R5900Context* ctx, int32_t value) {
  ctx->r[3].s64[0] = value;
  ctx->r[3].u64[1] = 0;
}
// The stubs that return their destination copy all 128 bits of a0 into v0.
// Two 64-bit moves: generated code writes registers by halves, and one
// 128-bit load right after such a store waits for it to drain.
inline void returnDestination(R5900Context* ctx) {
  ctx->r[2].u64[0] = ctx->r[4].u64[0];
  asm volatile("" ::: "memory");  // keeps the compiler from merging the halves again
  ctx->r[2].u64[1] = ctx->r[4].u64[1];
}

// --- Guest addresses ---

// The RDRAM offset of a host pointer into RDRAM; 0 for null, and 0 after a
// warning on standard error for any pointer outside RDRAM (the scratchpad
// among them). A mirror address the guest used is not kept.
uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* pointer);

// The 32-bit little-endian word at the address. The four bytes are read
// through the host pointer when they lie in the address's region, else each
// byte through its own translation; without a translation they come from
// the runtime's memory map. 0 when every way fails.
uint32_t readGuestWord(uint8_t* rdram, PS2Runtime* runtime, uint32_t address);

// Writes count bytes from address on, each through its own translation; when
// a byte does not translate, the whole run again through the memory map.
// False when the run passes 0xFFFFFFFF, or it needs the memory map and there
// is no runtime (or the map refuses).
bool writeGuestBytes(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, const uint8_t* bytes,
                     uint32_t count);

// The guest string at address, without its terminating zero: at most `limit`
// bytes, each read through its own translation (or from the memory map when
// it has none; a failed read ends the string), ending before 0xFFFFFFFF is
// passed. Empty for address 0 or limit 0.
std::string readGuestString(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t limit);

inline constexpr uint32_t kFormatStringLimit = 1024;
inline constexpr uint32_t kStringArgumentLimit = 512;

// --- Sizes and the write watch ---

inline constexpr uint32_t kGuestSizeLimit = 0x2000000;
inline constexpr uint32_t kClampWarningsPerName = 16;

// A size above 32 MiB becomes 32 MiB; the first 16 clamps of each name
// (null counts as "memop") print a warning on standard error.
uint32_t clampOversizedGuestSize(uint32_t size, const char* name);
inline uint32_t clampGuestSize(uint32_t size, const char* name) {
  return size <= kGuestSizeLimit ? size : clampOversizedGuestSize(size, name);
}
// Forgets the clamps counted so far (tests).
void resetClampWarnings();

// After a stub wrote `count` bytes of guest memory from the address the
// guest gave: the write-watch report, with no value (the watch's own overlap
// test, inline, then its report).
inline void reportGuestWrite(uint32_t address, uint32_t count, const char* name, const R5900Context* ctx) {
  if (count != 0 && zant::debug::writeTouchesWatch(address, count))
    zant::debug::reportWatchedWrite(address, count, 0, 0, name, ctx);
}

}  // namespace ps2_stubs
