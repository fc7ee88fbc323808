#pragma once

#include <cstdint>

struct R5900Context;
class PS2Runtime;

// Host function of a recompiled guest function or library stub. On entry it
// resumes at ctx->pc; when it returns ctx->pc says where guest execution
// continues.
using GuestFunction = void (*)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

namespace ps2_runtime {

// The dense table: one slot per 4-byte guest address of the recompiled code
// range; slot = (pc - base) / 4. Every range test reads these three numbers.
// A generated initialiser stores its functions with
//   ps2_runtime::guestFunctionTable[(address - 0x100008) / 4] = fn;
extern const uint32_t kGuestTableBase;
extern const uint32_t kGuestTableEnd;
extern const uint32_t kGuestTableCount;
extern GuestFunction guestFunctionTable[];

// Number of slots the generated initialiser filled (0 when this build holds
// no recompiled code).
uint32_t filledGuestSlots();

// The slot of pc, or null when pc is unaligned or outside the table. One
// compare serves every test: the offset from the base is rotated right by two,
// so an unaligned pc (low bits set) and one below the base (the subtraction
// wraps) both give an index far past the count, as one at or past the end
// (base + 4 * count) does.
inline GuestFunction* guestTableSlot(uint32_t pc) {
  const uint32_t offset = pc - kGuestTableBase;
  const uint32_t index = (offset >> 2) | (offset << 30);
  if (index >= kGuestTableCount) return nullptr;
  return &guestFunctionTable[index];
}

// The function stored for pc, or null (empty slot, outside the table).
inline GuestFunction guestTableEntry(uint32_t pc) {
  GuestFunction* slot = guestTableSlot(pc);
  return slot ? *slot : nullptr;
}

}  // namespace ps2_runtime
