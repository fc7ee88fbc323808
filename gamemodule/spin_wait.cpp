#include <cstdlib>

#include "gamemodule/game_attach.h"
#include "gamemodule/game_features.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

namespace skorvanhel2 {
namespace {
constinit GuestFunction keptWaitLoop = nullptr;
constinit GuestFunction keptTimerWait = nullptr;
}  // namespace

void installSpinWaitHooks(PS2Runtime& runtime) {
  const char* spin = std::getenv("SKORVANHEL2_SPIN");
  if (spin != nullptr && spin[0] != '\0' && spin[0] != '0') return;
  if (GuestFunction kept = hookIfPresent(runtime, kWaitLoopFunction, &onWaitLoop)) keptWaitLoop = kept;
  if (GuestFunction kept = hookIfPresent(runtime, kTimerWaitFunction, &onTimerWait)) keptTimerWait = kept;
}

// While the awaited slot is clear, emulated time moves on in steps until the
// scheduler wants the thread back; the thread then leaves through the yield
// (unwinding) and comes back to the routine's start to test the slot again.
void onWaitLoop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (ctx->pc == kWaitLoopFunction && runtime != nullptr && runtime->scheduler() != nullptr) {
    const uint32_t index = ps2_runtime::readGuest32(rdram, readGpr32(ctx, 28) + kWaitSlotIndexOffset);
    if (index < kWaitSlotCount && ps2_runtime::readGuest32(rdram, kWaitSlotTable + kWaitSlotSize * index) == 0) {
      while (!ps2_runtime::checkYield(runtime, kWaitLoopStep)) {
      }
      ctx->pc = kWaitLoopFunction;
      return;
    }
  }
  keptWaitLoop(rdram, ctx, runtime);
}

void onTimerWait(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (ctx->pc == kTimerWaitFunction && readGpr32(ctx, 31) == kTimerWaitCaller && runtime != nullptr) {
    if (GuestScheduler* s = runtime->scheduler()) {
      while ((runtime->memory.readIORegister(kTimer1Count) & 0xFFFFu) < kTimerWaitTarget && !s->shouldYield(kTimerWaitStep)) {
      }
    }
  }
  keptTimerWait(rdram, ctx, runtime);
}

}  // namespace skorvanhel2
