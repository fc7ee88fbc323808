// The kernel's alarms, interrupt handlers and masks, and vertical-blank flags.

#include <cstring>
#include <stdexcept>

#include "ee/ps2_syscalls_common.h"
#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::result;
using detail::schedulerFor;



// Returns a reference, so callers change the scheduler's live table.
EeIdMap<EeInterruptHandler>& handlerTable(EeScheduler& s, InterruptController c) {
  return c == InterruptController::Intc ? s.intcHandlers : s.dmacHandlers;
}

void setMaskBit(uint32_t& mask, uint32_t bit, bool on) {
  // The number comes straight from a guest register, and shifting a 32-bit value by 32 or more is
  // undefined in C++.
  if (bit >= 32) return;
  if (on)
    mask |= 1u << bit;
  else
    mask &= ~(1u << bit);
}

}  // namespace

// Takes ticks in a0 (low 16 bits only), the handler in a1 and its argument in a2. The caller's gp
// and sp are recorded with the alarm. The result is the new id.
void startAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t gp = ctx->r[28].u32[0], sp = ctx->r[29].u32[0];
  const uint32_t argument = arg(ctx, 2);
  const uint16_t ticks = static_cast<uint16_t>(arg(ctx, 0) & 0xFFFF);
  const uint32_t handler = arg(ctx, 1);
  // Checked before an id is allocated, so a refused call leaves the id counter alone. A lack of
  // free ids gives the same error code.
  if (handler == 0 || (handler & 3) != 0 || !PS2Runtime::hasFunction(handler)) return result(ctx, kErrorBadAddress);
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  // The predicate tells the allocator which ids still belong to live alarms; a negative result
  // means that none could be given.
  const int32_t id = allocateKernelId(s.nextAlarmId, [&s](int32_t i) { return s.alarms.count(i) != 0; });
  if (id < 0) return result(ctx, kErrorBadAddress);
  s.alarms[id] = EeAlarm{id, ticks, handler, argument, gp, sp};
  // Zero ticks count as one, so the deadline always lies ahead of now. The same n scales both the
  // cycle deadline and the clock deadline.
  const uint64_t n = ticks == 0 ? 1 : ticks;
  s.scheduleEvent(s.cycles() + n * kAlarmTickCycles, s.clock().now() + static_cast<int64_t>(n) * kAlarmTickNs,
                  SchedulerEvent{SchedulerEventKind::Alarm, {}, static_cast<uint32_t>(id), 0});
  result(ctx, id);
}

void cancelAlarm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = static_cast<int32_t>(arg(ctx, 0));
  auto it = s.alarms.find(id);
  if (it == s.alarms.end()) return result(ctx, kErrorBadAddress);
  s.alarms.erase(it);
  // The queued event must go together with the record, or it would still fire for an id that no
  // longer exists or has been given out again.
  s.cancelTimedEvents(SchedulerEventKind::Alarm, static_cast<uint32_t>(id));
  result(ctx, 0);
}

// Takes the cause in a0, the handler in a1, the placement in a2 and the handler's argument in a3.
// Each controller has its own table, id counter and order counters.
void addInterruptHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, InterruptController controller) {
  const uint32_t gp = ctx->r[28].u32[0], sp = ctx->r[29].u32[0];
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const bool intc = controller == InterruptController::Intc;
  auto& table = handlerTable(s, controller);
  int32_t& counter = intc ? s.nextIntcHandlerId : s.nextDmacHandlerId;
  const int32_t id = allocateKernelId(counter, [&table](int32_t i) { return table.count(i) != 0; });
  if (id < 0) return result(ctx, kErrorBadAddress);
  int32_t order;
  // Head counters go down and tail counters go up, so handlers can be placed at either end without
  // renumbering. From counters at 0, two head handlers get -1 and -2, and two tail handlers get 1
  // and 2.
  if (arg(ctx, 2) == 0)
    order = intc ? --s.intcHeadOrder : --s.dmacHeadOrder;
  else
    order = intc ? ++s.intcTailOrder : ++s.dmacTailOrder;
  // A new handler starts enabled, but the cause mask is separate and is not changed here.
  table[id] = EeInterruptHandler{id, static_cast<int32_t>(arg(ctx, 0)), arg(ctx, 1), arg(ctx, 3), gp, sp, true, order};
  result(ctx, id);
}

void removeInterruptHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                            InterruptController controller) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto& table = handlerTable(s, controller);
  auto it = table.find(static_cast<int32_t>(arg(ctx, 1)));
  // The id in a1 must belong to the cause in a0; otherwise nothing is removed. The guest gets 0 in
  // both cases.
  if (it != table.end() && it->second.cause == static_cast<int32_t>(arg(ctx, 0))) table.erase(it);
  result(ctx, 0);
}

// Finds the handler by the id in a1 alone and does not compare the cause. An unknown id is ignored
// and still gives 0.
void setInterruptHandlerEnabled(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime,
                                InterruptController controller, bool on) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto& table = handlerTable(s, controller);
  auto it = table.find(static_cast<int32_t>(arg(ctx, 1)));
  if (it != table.end()) it->second.enabled = on;
  result(ctx, 0);
}

// Changes the controller's mask bit, not the handlers' own enabled flags. A number of 32 or more
// changes nothing and still returns 0.
void enableInterruptCause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  setMaskBit(schedulerFor(rdram, ctx, runtime).intcMask, arg(ctx, 0), true);
  result(ctx, 0);
}
void disableInterruptCause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  setMaskBit(schedulerFor(rdram, ctx, runtime).intcMask, arg(ctx, 0), false);
  result(ctx, 0);
}
void enableDmaChannelInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  setMaskBit(schedulerFor(rdram, ctx, runtime).dmacMask, arg(ctx, 0), true);
  result(ctx, 0);
}
void disableDmaChannelInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  setMaskBit(schedulerFor(rdram, ctx, runtime).dmacMask, arg(ctx, 0), false);
  result(ctx, 0);
}

// Both addresses are checked before any state changes, so a refused call leaves the earlier pair
// in force. The flag is a 4-byte word; the frame count takes 8 bytes on an 8-byte boundary.
void setVblankFlagAddresses(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t flag = arg(ctx, 0), field = arg(ctx, 1);
  uint8_t* flagWord = flag != 0 ? validatedWord(rdram, flag) : nullptr;
  if (flag != 0 && !flagWord) return result(ctx, kErrorBadAddress);
  uint8_t* fieldWord = field != 0 ? guestSpan(rdram, field, 8, 8) : nullptr;
  if (field != 0 && !fieldWord) return result(ctx, kErrorBadAddress);
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  // A zero address is stored as well, replacing the one registered before.
  s.vblankFlagAddress = flag;
  s.frameCountAddress = field;
  // Cleared now through the checked pointers (scratchpad words included), so
  // that the guest never reads a stale value before the vertical blank.
  if (flagWord) {
    noteGuestWrite(rdram, flag, 4, "setVblankFlagAddresses", ctx);
    std::memset(flagWord, 0, 4);
  }
  if (fieldWord) {
    noteGuestWrite(rdram, field, 8, "setVblankFlagAddresses", ctx);
    std::memset(fieldWord, 0, 8);
  }
  result(ctx, 0);
}

// Without a scheduler there is nothing to block on, and schedulerFor throws.
void waitOnScheduler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, int32_t value) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  s.blockOnValue(s.frameCount(), value, nullptr);
}

}  // namespace ps2_syscalls
