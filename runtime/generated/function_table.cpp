// The place the recompiler's output plugs into. The recompiled game code is
// not part of this repository: the table's range is that of the game's code
// and every slot stays empty until the generated initialiser fills it.
#include "runtime/function_table.h"

namespace ps2_runtime {

const uint32_t kGuestTableBase = 0x100008u;
const uint32_t kGuestTableEnd = 0x41930Cu;
const uint32_t kGuestTableCount = 0xC64C1u;

GuestFunction guestFunctionTable[0xC64C1u] = {};

uint32_t filledGuestSlots() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kGuestTableCount; ++i) n += guestFunctionTable[i] != nullptr;
  return n;
}

}  // namespace ps2_runtime
