// The kernel's semaphores and event flags over the EE scheduler.

#include <cstring>
#include <deque>
#include <stdexcept>
#include <utility>

#include "ee/ps2_syscalls_common.h"
#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::sarg;
using detail::result;
using detail::load32;
using detail::store32;
using detail::schedulerFor;




// kWaitOr asks for at least one bit of the pattern; otherwise the whole pattern must be set. With
// bits 0b0110 and pattern 0b0011 the common part is 0b0010, so the OR form holds and the AND form
// does not. A zero pattern would satisfy the AND form at once, but eventFlagWaitChecks refuses it
// beforehand.
bool conditionHolds(uint32_t bits, uint32_t pattern, uint32_t mode) {
  return (mode & kWaitOr) ? (bits & pattern) != 0 : (bits & pattern) == pattern;
}

// Clear-all wins when both clearing bits are given, and with neither the flag keeps its bits. From
// bits 0b0111 and pattern 0b0010, kWaitClearPattern leaves 0b0101 and kWaitClearAll leaves 0.
void applyClearing(EeEventFlag& flag, uint32_t pattern, uint32_t mode) {
  if (mode & kWaitClearAll)
    flag.bits = 0;
  else if (mode & kWaitClearPattern)
    flag.bits &= ~pattern;
}

// The result word of an event-flag wait: written through the checked pointer,
// so that a word in the scratchpad receives it as one in RDRAM does.
void writeResultWord(uint8_t* rdram, uint32_t address, uint32_t bits, const R5900Context* ctx) {
  // A zero address means the caller wants no result word, so the wait still succeeds without a
  // store.
  if (address == 0) return;
  uint8_t* p = validatedWord(rdram, address);
  if (!p) return;
  noteGuestWrite(rdram, address, 4, "eventFlagResult", ctx);
  store32(p, 0, bits);
}

// Checks 1 to 5 of a wait or a poll; 0 when they pass.
int32_t eventFlagWaitChecks(EeScheduler& s, uint8_t* rdram, const R5900Context* ctx, EeEventFlag** flag) {
  const uint32_t pattern = arg(ctx, 1), mode = arg(ctx, 2), address = arg(ctx, 3);
  // Mode bits 0, 4 and 5 are accepted; a mode of 0x02, for instance, is refused. The order of
  // these checks decides which error a call with several mistakes gets.
  if (mode & ~0x31u) return kErrorIllegalWaitMode;
  if (pattern == 0) return kErrorEventFlagZeroPattern;
  auto it = s.eventFlags.find(sarg(ctx, 0));
  if (it == s.eventFlags.end()) return kErrorUnknownEventFlag;
  // Without kEventFlagMultipleWaiters a flag holds at most one queued thread. A poll is refused
  // here as well while a thread is queued, even though a poll never queues itself.
  if (!(it->second.attr & kEventFlagMultipleWaiters) && !it->second.waiters.empty())
    return kErrorEventFlagMultipleWaiters;
  // Checked before the caller can block: the word may be written much later, from another thread's
  // setEventFlagBits, where a bad address could no longer be reported to the waiter.
  if (address != 0 && !validatedWord(rdram, address)) return kErrorBadAddress;
  *flag = &it->second;
  return 0;
}

}  // namespace

// --- Semaphores ---

void createSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t address = arg(ctx, 0);
  const uint8_t* p = address != 0 ? validatedRecord24(rdram, address) : nullptr;
  if (!p) return result(ctx, kErrorBadAddress);
  const int32_t maxCount = static_cast<int32_t>(load32(p, 4));
  const int32_t initCount = static_cast<int32_t>(load32(p, 8));
  // Keeps 0 <= count <= maxCount from the start, with maxCount at least 1. A maximum of 1 with an
  // initial count of 2 is refused.
  if (maxCount < 1 || initCount < 0 || initCount > maxCount) return result(ctx, kErrorBadAddress);
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  // The callback tells the allocator which ids are in use, so a live semaphore is not overwritten.
  // A negative id means none could be had, and nothing has been stored by then.
  const int32_t id = allocateKernelId(s.nextSemaphoreId, [&s](int32_t i) { return s.semaphores.count(i) != 0; });
  if (id < 0) return result(ctx, kErrorBadAddress);
  EeSemaphore sem;
  sem.id = id;
  sem.count = initCount;
  sem.maxCount = maxCount;
  sem.initCount = initCount;
  sem.attr = load32(p, 16);
  sem.option = load32(p, 20);
  s.semaphores.emplace(id, std::move(sem));
  s.publishSnapshot();
  result(ctx, id);
}

// The result is the deleted id, not 0. Threads still queued are woken with
// kErrorDeletedWhileWaiting as the outcome of their own wait.
void deleteSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = sarg(ctx, 0);
  auto it = s.semaphores.find(id);
  if (it == s.semaphores.end()) {
    result(ctx, kErrorUnknownSemaphore);
  } else {
    // The queue is moved out first because the erase destroys the semaphore that holds it. By the
    // time a waiter is woken, its id no longer resolves.
    std::deque<int32_t> waiters = std::move(it->second.waiters);
    s.semaphores.erase(it);
    for (int32_t w : waiters)
      if (EeThread* t = s.findThread(w)) s.wakeThread(*t, kErrorDeletedWhileWaiting, interruptForm);
    s.publishSnapshot();
    result(ctx, id);
  }
  // Runs last because the CPU may pass to another thread here; the caller's result must already be
  // in its context.
  s.yieldIfRequested(interruptForm);
}

void signalSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  result(ctx, s.signalSemaphore(sarg(ctx, 0), false));
  s.yieldIfRequested(false);
}

// Makes no yieldIfRequested call, unlike signalSemaphore, so this call itself does not act on a
// switch that the signal may ask for.
void signalSemaphoreInInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  result(ctx, s.signalSemaphore(sarg(ctx, 0), true));
}

void waitSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = sarg(ctx, 0);
  auto it = s.semaphores.find(id);
  if (it == s.semaphores.end()) return result(ctx, kErrorUnknownSemaphore);
  EeSemaphore& sem = it->second;
  if (sem.count > 0) {
    --sem.count;
    s.publishSnapshot();
    return result(ctx, id);
  }
  // The thread must be in the queue before it blocks, since signals and deletion look for waiters
  // there. No result is set on this path: the call that ends the wait supplies it.
  sem.waiters.push_back(s.currentThreadId());
  SchedulerRequest r;
  r.kind = SchedulerRequestKind::Semaphore;
  r.alternative = SchedulerRequest::SemaphoreWait{id};
  s.blockCurrent(std::move(r));
}

void pollSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = sarg(ctx, 0);
  auto it = s.semaphores.find(id);
  if (it == s.semaphores.end()) return result(ctx, kErrorUnknownSemaphore);
  // A poll takes a unit exactly as waitSemaphore does, but answers kErrorSemaphoreZero where the
  // wait would queue the thread.
  if (it->second.count == 0) return result(ctx, kErrorSemaphoreZero);
  --it->second.count;
  s.publishSnapshot();
  result(ctx, id);
}

void semaphoreStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto it = s.semaphores.find(sarg(ctx, 0));
  if (it == s.semaphores.end()) return result(ctx, kErrorUnknownSemaphore);
  const uint32_t address = arg(ctx, 1);
  uint8_t* p = validatedRecord24(rdram, address);
  if (!p) return result(ctx, kErrorBadAddress);
  const EeSemaphore& sem = it->second;
  // The id and address are both checked before the write is announced, so a refused call leaves
  // guest memory untouched. The six words fill the 24 bytes exactly.
  noteGuestWrite(rdram, address, 24, "semaphoreStatus", ctx);
  store32(p, 0, static_cast<uint32_t>(sem.count));
  store32(p, 4, static_cast<uint32_t>(sem.maxCount));
  store32(p, 8, static_cast<uint32_t>(sem.initCount));
  store32(p, 12, static_cast<uint32_t>(sem.waiters.size()));
  store32(p, 16, sem.attr);
  store32(p, 20, sem.option);
  result(ctx, 0);
}

// --- Event flags ---

void createEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t address = arg(ctx, 0);
  // The record is three words: attribute, option and initial bits. It must be 4-byte aligned and
  // lie wholly in guest memory.
  const uint8_t* p = address != 0 ? guestSpan(rdram, address, 12, 4) : nullptr;
  if (!p) return result(ctx, kErrorBadAddress);
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = allocateKernelId(s.nextEventFlagId, [&s](int32_t i) { return s.eventFlags.count(i) != 0; });
  if (id < 0) return result(ctx, kErrorBadAddress);
  EeEventFlag flag;
  flag.id = id;
  flag.attr = load32(p, 0);
  flag.option = load32(p, 4);
  flag.initBits = load32(p, 8);
  flag.bits = flag.initBits;
  s.eventFlags.emplace(id, std::move(flag));
  s.publishSnapshot();
  result(ctx, id);
}

void deleteEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto it = s.eventFlags.find(sarg(ctx, 0));
  if (it == s.eventFlags.end()) {
    result(ctx, kErrorUnknownEventFlag);
  } else {
    // Same order as in deleteSemaphore: save the queue, erase the flag, then wake. Success is
    // reported as 0 here, not as the id.
    std::deque<int32_t> waiters = std::move(it->second.waiters);
    s.eventFlags.erase(it);
    for (int32_t w : waiters)
      if (EeThread* t = s.findThread(w)) s.wakeThread(*t, kErrorDeletedWhileWaiting, false);
    s.publishSnapshot();
    result(ctx, 0);
  }
  s.yieldIfRequested(false);
}

void setEventFlagBits(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto it = s.eventFlags.find(sarg(ctx, 0));
  if (it == s.eventFlags.end()) {
    result(ctx, kErrorUnknownEventFlag);
  } else {
    EeEventFlag& flag = it->second;
    flag.bits |= arg(ctx, 1);
    // Waiters are tried in queue order against the bits as earlier ones left them. Say bits become
    // 0b11, and A and B want 0b01 with kWaitClearPattern while C wants 0b10. A wakes and leaves
    // 0b10, B stays queued, and C wakes.
    for (auto w = flag.waiters.begin(); w != flag.waiters.end();) {
      EeThread* t = s.findThread(*w);
      const SchedulerRequest::EventFlagWait* req =
          t ? std::get_if<SchedulerRequest::EventFlagWait>(&t->waitRequest.alternative) : nullptr;
      if (!req) {
        ++w;
        continue;
      }
      const SchedulerRequest::EventFlagWait wait = *req;
      if (!conditionHolds(flag.bits, wait.bits, wait.mode)) {
        ++w;
        continue;
      }
      // Written before the clearing, so the waiter receives the bits that satisfied it and not
      // what remains.
      writeResultWord(rdram, wait.resultAddress, flag.bits, ctx);
      applyClearing(flag, wait.bits, wait.mode);
      // The erase yields the next iterator and takes the thread off the queue before it is woken.
      w = flag.waiters.erase(w);
      s.wakeThread(*t, 0, interruptForm);
    }
    s.publishSnapshot();
    result(ctx, 0);
  }
  s.yieldIfRequested(interruptForm);
}

void clearEventFlagBits(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto it = s.eventFlags.find(sarg(ctx, 0));
  if (it == s.eventFlags.end()) return result(ctx, kErrorUnknownEventFlag);
  // The argument is a mask of bits to keep: 0b1111 with argument 0b1100 leaves 0b1100. Waiters
  // need no look, because removing bits cannot make an unmet condition hold.
  it->second.bits &= arg(ctx, 1);
  s.publishSnapshot();
  result(ctx, 0);
}

void waitEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeEventFlag* flag = nullptr;
  if (const int32_t refused = eventFlagWaitChecks(s, rdram, ctx, &flag)) return result(ctx, refused);
  const uint32_t pattern = arg(ctx, 1), mode = arg(ctx, 2), address = arg(ctx, 3);
  if (conditionHolds(flag->bits, pattern, mode)) {
    writeResultWord(rdram, address, flag->bits, ctx);
    applyClearing(*flag, pattern, mode);
    s.publishSnapshot();
    return result(ctx, 0);
  }
  // The pattern, mode and result address travel in the request, and setEventFlagBits reads them
  // back from the thread's waitRequest to finish the wait on its behalf.
  flag->waiters.push_back(s.currentThreadId());
  SchedulerRequest r;
  r.kind = SchedulerRequestKind::EventFlag;
  r.alternative = SchedulerRequest::EventFlagWait{flag->id, pattern, mode, address};
  s.blockCurrent(std::move(r));
}

void pollEventFlag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeEventFlag* flag = nullptr;
  if (const int32_t refused = eventFlagWaitChecks(s, rdram, ctx, &flag)) return result(ctx, refused);
  const uint32_t pattern = arg(ctx, 1), mode = arg(ctx, 2), address = arg(ctx, 3);
  if (!conditionHolds(flag->bits, pattern, mode)) return result(ctx, kErrorEventFlagCondition);
  // Saved because the clearing comes before the write here; the guest is to see the bits that met
  // the condition.
  const uint32_t before = flag->bits;
  applyClearing(*flag, pattern, mode);
  writeResultWord(rdram, address, before, ctx);
  s.publishSnapshot();
  result(ctx, 0);
}

void eventFlagStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  auto it = s.eventFlags.find(sarg(ctx, 0));
  if (it == s.eventFlags.end()) return result(ctx, kErrorUnknownEventFlag);
  const uint32_t address = arg(ctx, 1);
  uint8_t* p = guestSpan(rdram, address, 28, 4);
  if (!p) return result(ctx, kErrorBadAddress);
  const EeEventFlag& flag = it->second;
  noteGuestWrite(rdram, address, 28, "eventFlagStatus", ctx);
  // Five words are filled below; the zeroing gives the last 8 of the 28 bytes a defined value.
  std::memset(p, 0, 28);
  store32(p, 0, flag.attr);
  store32(p, 4, flag.option);
  store32(p, 8, flag.initBits);
  store32(p, 12, flag.bits);
  store32(p, 16, static_cast<uint32_t>(flag.waiters.size()));
  result(ctx, 0);
}

}  // namespace ps2_syscalls
