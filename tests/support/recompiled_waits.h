#pragma once

// The game's flag-polling wait loop written in the form of recompiled code,
// for the tests and the benchmark of the spin-wait elision.

#include <cstdint>

#include "gamemodule/game_features.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"

namespace zant::test {

// Polls the slot whose index is at gp + 0x1530 and returns to ra once it is
// set; otherwise charges its backward branch and leaves when told to yield.
// `passes`, when given, counts the polls that found the slot clear.
inline void recompiledWaitLoopBody(uint8_t* rdram, R5900Context* c, PS2Runtime* rt, uint32_t* passes) {
  for (;;) {
    c->pc = skorvanhel2::kWaitLoopFunction;
    const uint32_t index = ps2_runtime::readGuest32(rdram, readGpr32(c, 28) + skorvanhel2::kWaitSlotIndexOffset);
    if (ps2_runtime::readGuest32(rdram, skorvanhel2::kWaitSlotTable + skorvanhel2::kWaitSlotSize * index) != 0) {
      c->pc = readGpr32(c, 31);
      return;
    }
    if (passes != nullptr) ++*passes;
    if (ps2_runtime::checkYield(rt, 32)) return;
  }
}

}  // namespace zant::test
