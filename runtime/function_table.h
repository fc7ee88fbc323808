#pragma once

#include <cstdint>

struct R5900Context;
class PS2Runtime;

// Host function of a recompiled guest function or library stub.
using GuestFunction = void (*)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

namespace ps2_runtime {

// The dense table: one slot per 4-byte guest address of the recompiled code
// range; slot = (pc - base) / 4. Every range test reads these three numbers.
extern const uint32_t kGuestTableBase;
extern const uint32_t kGuestTableEnd;
extern const uint32_t kGuestTableCount;
extern GuestFunction guestFunctionTable[];

// Number of slots the generated initialiser filled (0 when this build holds
// no recompiled code).
uint32_t filledGuestSlots();

}  // namespace ps2_runtime
