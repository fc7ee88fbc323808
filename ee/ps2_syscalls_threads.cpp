// The kernel's thread calls over the EE scheduler.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ee/ps2_syscalls_common.h"
#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::result;
using detail::load32;
using detail::store32;

// Covers the record up to the option word at offset 32, the last one createThread reads.
constexpr uint32_t kThreadParamBytes = 36;
// Covers the status record up to the wakeup count at offset 44.
constexpr uint32_t kThreadStatusBytes = 48;
constexpr int32_t kHighestThreadId = 255;
constexpr int32_t kFirstCreatedId = 2;
// The number of ids from kFirstCreatedId to kHighestThreadId, 255 - 2 + 1. It bounds the search in
// createThread to one full round, so changing either end means changing this too.
constexpr int kCreatedThreadLimit = 254;



// Hides the shared helper inside this file so that each call here carries the same message for a
// missing scheduler.
EeScheduler& schedulerFor(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  return detail::schedulerFor(rdram, ctx, runtime, "a kernel thread call without an EE scheduler");
}

// A guest range [address, address + size) that lies wholly in RDRAM or the
// scratchpad (no alignment asked).
bool rangeInsideOneArea(uint8_t* rdram, uint32_t address, uint32_t size) {
  return guestSpan(rdram, address, size, 1) != nullptr;
}

// A suspended wait is reported as 12, the sum of the codes for waiting (4) and suspended (8), so a
// guest can test either bit.
uint32_t guestStatusCode(EeThreadStatus s) {
  switch (s) {
    case EeThreadStatus::Running: return 1;
    case EeThreadStatus::Ready: return 2;
    case EeThreadStatus::Wait: return 4;
    case EeThreadStatus::WaitSuspended: return 12;
    case EeThreadStatus::Suspended: return 8;
    case EeThreadStatus::Dormant: return 16;
  }
  return 0;
}

// Both keyed kinds share code 5, so the guest cannot tell them apart. A new request kind needs a
// case here, or it reads as 0, the same as no wait.
uint32_t guestWaitType(SchedulerRequestKind k) {
  switch (k) {
    case SchedulerRequestKind::None: return 0;
    case SchedulerRequestKind::Sleep: return 1;
    case SchedulerRequestKind::Semaphore: return 2;
    case SchedulerRequestKind::EventFlag: return 3;
    case SchedulerRequestKind::Frame: return 4;
    case SchedulerRequestKind::Keyed:
    case SchedulerRequestKind::KeyedLibrary: return 5;
  }
  return 0;
}

// Zero stands for the calling thread. Calls that must not act on the caller test for zero
// themselves instead of using this.
int32_t threadIdOrCurrent(EeScheduler& s, uint32_t a0) {
  return a0 == 0 ? s.currentThreadId() : static_cast<int32_t>(a0);
}

// Priority 0 is refused, and the upper bound keeps the value a valid index into readyQueues.
bool validPriority(int32_t p) { return p >= 1 && p < ee::kPriorityCount; }

}  // namespace

void createThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t address = arg(ctx, 0);
  const uint8_t* record = address != 0 ? guestSpan(rdram, address, kThreadParamBytes, 4) : nullptr;
  if (!record) return result(ctx, kErrorBadAddress);
  const uint32_t entry = load32(record, 4);
  const uint32_t stack = load32(record, 8);
  const int32_t stackSize = static_cast<int32_t>(load32(record, 12));
  // Tested while still signed: cast to unsigned, a negative size would become a huge one.
  if (stackSize < 0) return result(ctx, kErrorBadAddress);
  // A zero stack address is accepted and means that startThread allocates the block later.
  if (stack != 0 && !rangeInsideOneArea(rdram, stack, static_cast<uint32_t>(stackSize)))
    return result(ctx, kErrorBadAddress);
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t priority = static_cast<int32_t>(load32(record, 20));
  if (!validPriority(priority)) return result(ctx, kErrorBadPriority);
  for (int tries = 0; tries < kCreatedThreadLimit; ++tries) {
    const int32_t id = s.nextThreadId;
    // The counter moves on even when the id turns out to be taken, and wraps from 255 to 2. With
    // 254 in use, a search starting there skips it and hands out 255, and the next one begins at
    // 2.
    s.nextThreadId = id >= kHighestThreadId ? kFirstCreatedId : id + 1;
    if (s.threads.count(id)) continue;
    EeThread t;
    t.id = id;
    t.entry = entry;
    t.stack = stack;
    t.stackSize = stackSize;
    t.gp = load32(record, 16);
    t.attribute = load32(record, 28);
    t.option = load32(record, 32);
    t.initialPriority = priority;
    t.currentPriority = priority;
    // A new thread sits in no ready queue and does not run until startThread is called.
    t.status = EeThreadStatus::Dormant;
    s.threads.emplace(id, std::move(t));
    s.publishSnapshot();
    return result(ctx, id);
  }
  // Reached when a full round found each id taken; this shares the error code of a bad record.
  result(ctx, kErrorBadAddress);
}

void deleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = static_cast<int32_t>(arg(ctx, 0));
  // Refuses zero, negative ids and thread 1, which lies below the range createThread hands out.
  if (id <= 1) return result(ctx, kErrorUnknownThread);
  EeThread* t = s.findThread(id);
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status != EeThreadStatus::Dormant) return result(ctx, kErrorThreadNotDormant);
  // Copied out because the erase destroys the record that t points to.
  const bool owned = t->ownsStack;
  const uint32_t stack = t->stack;
  s.threads.erase(id);
  s.publishSnapshot();
  if (runtime) {
    {
      // Ids are reused, so handlers left behind would run for a later thread with this number. The
      // inner scope releases the mutex before the heap is called.
      std::lock_guard<std::mutex> lock(runtime->syscallHandlerMutex);
      runtime->threadExitHandlers.erase(id);
    }
    if (owned && stack != 0) runtime->guestFree(stack);
  }
  result(ctx, 0);
}

void startThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeThread* t = s.findThread(static_cast<int32_t>(arg(ctx, 0)));
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status != EeThreadStatus::Dormant) return result(ctx, kErrorThreadNotDormant);
  // The entry must be word-aligned and known to the runtime. Testing it before the allocation
  // means a bad entry cannot leave a stack block behind.
  if ((t->entry & 3) != 0 || !PS2Runtime::hasFunction(t->entry)) return result(ctx, kErrorBadAddress);
  // Applies when createThread got no stack but a size. ownsStack marks the block as ours to free,
  // so a stack supplied by the guest is never handed to guestFree.
  if (t->stack == 0 && t->stackSize != 0) {
    const uint32_t block = runtime ? runtime->guestMalloc(static_cast<uint32_t>(t->stackSize), 16) : 0;
    if (block == 0) return result(ctx, kErrorBadAddress);
    t->stack = block;
    t->ownsStack = true;
  }
  const uint32_t argument = arg(ctx, 1);
  // A dormant thread may have run before, so registers, counters, wait request and pending
  // invocations are reset; otherwise an old suspend or wakeup count would affect the new run.
  t->context = R5900Context{};
  t->context.pc = t->entry;
  t->startArgument = static_cast<int32_t>(argument);
  t->suspendCount = 0;
  t->wakeupCount = 0;
  t->waitRequest.clear();
  t->resumeFunction = nullptr;
  t->invocations.clear();
  ee_context::setGpr32(t->context, 4, argument);
  // A thread created with a zero gp takes over the caller's.
  ee_context::setGpr32(t->context, 28, t->gp != 0 ? t->gp : ctx->r[28].u32[0]);
  // The stack grows down, so the pointer starts at the top, rounded down to 16 bytes: stack
  // 0x100008 with size 0x1000 gives 0x101008, then 0x101000. With neither stack nor size, the
  // caller's stack pointer is used.
  const uint32_t sp = t->stack != 0 ? ((t->stack + static_cast<uint32_t>(t->stackSize)) & ~15u) : ctx->r[29].u32[0];
  ee_context::setGpr32(t->context, 29, sp);
  ee_context::setGpr32(t->context, 31, 0);
  // The thread is made ready only once its context is complete, because the yield at the end may
  // already switch to it.
  s.makeReady(*t, false);
  s.preemptIfHigher(*t, false);
  s.publishSnapshot();
  result(ctx, 0);
  s.yieldIfRequested(false);
}

// Runs the guest handlers registered for the thread, then ends it. The exit itself is tied to the
// completion of the last handler, so the thread stays alive while they run.
void exitThreadWithHandlers(int32_t id, R5900Context* ctx, PS2Runtime* runtime, bool deleteThread) {
  // Bound without a base: the scheduler keeps the RDRAM base the exit call
  // brought, which the handlers and the other threads go on with.
  EeScheduler& s = schedulerFor(nullptr, ctx, runtime);
  std::vector<PS2Runtime::ThreadExitHandler> handlers;
  if (runtime) {
    // The handlers are moved out and their entry erased under the mutex, which is released before
    // any guest code is prepared. Each list is therefore used once.
    std::lock_guard<std::mutex> lock(runtime->syscallHandlerMutex);
    auto it = runtime->threadExitHandlers.find(id);
    if (it != runtime->threadExitHandlers.end()) {
      handlers = std::move(it->second);
      runtime->threadExitHandlers.erase(it);
    }
  }
  std::vector<GuestInvocation> invocations;
  for (const PS2Runtime::ThreadExitHandler& h : handlers) {
    // A handler address without a known function is skipped, and the remaining handlers still run.
    if (!PS2Runtime::hasFunction(h.handler)) continue;
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::ThreadExitHandler;
    inv.key = static_cast<uint32_t>(id);
    // Each handler starts from the exiting thread's registers, with its own entry, argument and
    // stack pointer, and a zero return address.
    inv.context = *ctx;
    inv.context.pc = h.handler;
    ee_context::setGpr32(inv.context, 4, h.argument);
    ee_context::setGpr64(inv.context, 29, s.invocationStack());
    inv.context.r[31] = Reg128{};
    invocations.push_back(std::move(inv));
  }
  // Control must not come back from this call: the code below takes the last element of
  // invocations, which would be empty.
  if (invocations.empty()) s.exitCurrentThread(deleteThread);
  EeScheduler* sp = &s;
  // Attached to the last invocation alone, so the exit is asked for once. The scheduler is
  // captured as a plain pointer and must outlive the handlers.
  invocations.back().completion = [sp, deleteThread](R5900Context&, R5900Context&) {
    sp->exitCurrentThread(deleteThread);
  };
  s.invokeAllNow(std::move(invocations));
}

void ExitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // This bind brings the RDRAM base and has to come before exitThreadWithHandlers, which binds
  // without one.
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  exitThreadWithHandlers(s.currentThreadId(), ctx, runtime, false);
}

void exitAndDeleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  exitThreadWithHandlers(s.currentThreadId(), ctx, runtime, true);
}

void terminateThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = static_cast<int32_t>(arg(ctx, 0));
  // A thread cannot terminate itself here, whether named by zero or by its own id; ExitThread
  // serves that case.
  if (id == 0 || id == s.currentThreadId()) return result(ctx, kErrorUnknownThread);
  EeThread* t = s.findThread(id);
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status == EeThreadStatus::Dormant) return result(ctx, kErrorThreadDormant);
  uint32_t freed = 0;
  if (t->ownsStack) {
    // The block goes back to the heap: the record must not keep pointing at
    // it, so that the next start allocates a fresh stack.
    freed = t->stack;
    t->ownsStack = false;
    t->stack = 0;
  }
  s.terminateThread(*t);
  s.publishSnapshot();
  // The block is freed after the scheduler has terminated the thread, so memory is not given back
  // while the thread could still be using it as its stack.
  if (freed != 0 && runtime) runtime->guestFree(freed);
  result(ctx, 0);
}

void setThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t priority = static_cast<int32_t>(arg(ctx, 1));
  if (!validPriority(priority)) return result(ctx, kErrorBadPriority);
  EeThread* t = s.findThread(threadIdOrCurrent(s, arg(ctx, 0)));
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status == EeThreadStatus::Ready) {
    // The ready queues are indexed by priority, so the thread leaves its old queue before the
    // number changes and then joins the new one.
    s.unlinkThread(*t);
    t->currentPriority = priority;
    s.makeReady(*t, false);
    s.preemptIfHigher(*t, interruptForm);
  } else if (t->id == s.currentThreadId()) {
    t->currentPriority = priority;
    // A lower number is more urgent. If the running thread goes from 10 to 40 and one is ready at
    // 20, a switch is requested; one ready at 40 does not cause it, as the loop stops below the
    // new priority.
    for (int32_t p = 0; p < priority; ++p) {
      if (!s.readyQueues[p].empty()) {
        s.requestSwitch(false, interruptForm);
        break;
      }
    }
  } else {
    // A waiting, suspended or dormant thread is in no ready queue, so storing the number is
    // enough.
    t->currentPriority = priority;
  }
  s.publishSnapshot();
  result(ctx, 0);
  s.yieldIfRequested(interruptForm);
}

void rotateReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeThread* current = s.currentThread();
  // Zero selects the running thread's own priority.
  const int32_t p = arg(ctx, 0) != 0 ? static_cast<int32_t>(arg(ctx, 0)) : (current ? current->currentPriority : 0);
  if (p < 0 || p >= ee::kPriorityCount) return result(ctx, kErrorBadPriority);
  if (current && current->currentPriority == p) {
    // The first argument true puts the running thread behind the ready ones of its priority, which
    // is the rotation for its own level.
    s.requestSwitch(true, interruptForm);
  } else {
    auto& q = s.readyQueues[p];
    // Moves the front id to the back: 5, 7, 9 becomes 7, 9, 5. With fewer than two entries there
    // is nothing to rotate.
    if (q.size() > 1) {
      const int32_t front = q.front();
      q.pop_front();
      q.push_back(front);
    }
  }
  s.publishSnapshot();
  result(ctx, 0);
  s.yieldIfRequested(interruptForm);
}

void releaseWaitingThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = static_cast<int32_t>(arg(ctx, 0));
  if (id == 0) return result(ctx, kErrorUnknownThread);
  EeThread* t = s.findThread(id);
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status != EeThreadStatus::Wait && t->status != EeThreadStatus::WaitSuspended)
    return result(ctx, kErrorThreadNotWaiting);
  s.releaseWait(*t);
  // kErrorReleasedWait becomes the outcome of the released thread's wait, while the caller gets 0.
  // A suspended wait can be released too.
  s.wakeThread(*t, kErrorReleasedWait, interruptForm);
  s.publishSnapshot();
  result(ctx, 0);
  s.yieldIfRequested(interruptForm);
}

void threadStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const EeThread* t = s.findThread(threadIdOrCurrent(s, arg(ctx, 0)));
  if (!t) return result(ctx, kErrorNoSuchThread);
  const uint32_t address = arg(ctx, 1);
  uint8_t* record = guestSpan(rdram, address, kThreadStatusBytes, 4);
  if (!record) return result(ctx, kErrorBadAddress);
  noteGuestWrite(rdram, address, kThreadStatusBytes, "threadStatus", ctx);
  std::memset(record, 0, kThreadStatusBytes);
  store32(record, 0, guestStatusCode(t->status));
  store32(record, 4, t->entry);
  store32(record, 8, t->stack);
  store32(record, 12, static_cast<uint32_t>(t->stackSize));
  store32(record, 16, t->gp);
  store32(record, 20, static_cast<uint32_t>(t->initialPriority));
  store32(record, 24, static_cast<uint32_t>(t->currentPriority));
  store32(record, 28, t->attribute);
  store32(record, 32, t->option);
  const bool waiting = t->status == EeThreadStatus::Wait || t->status == EeThreadStatus::WaitSuspended;
  const SchedulerRequest& r = t->waitRequest;
  // The request counts only while the thread is waiting; in any other state the wait type and the
  // wait id are reported as 0.
  store32(record, 36, waiting ? guestWaitType(r.kind) : 0);
  // Stays 0 for sleep, frame and keyed waits, where no semaphore or event flag is involved.
  int32_t waitId = 0;
  if (waiting && r.kind == SchedulerRequestKind::Semaphore) {
    if (const auto* w = std::get_if<SchedulerRequest::SemaphoreWait>(&r.alternative)) waitId = w->id;
  } else if (waiting && r.kind == SchedulerRequestKind::EventFlag) {
    if (const auto* w = std::get_if<SchedulerRequest::EventFlagWait>(&r.alternative)) waitId = w->id;
  }
  store32(record, 40, static_cast<uint32_t>(waitId));
  store32(record, 44, static_cast<uint32_t>(t->wakeupCount));
  result(ctx, 0);
}

void sleepThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeThread* t = s.currentThread();
  // Wakeups that came before the sleep are used up first. After two early wakeThread calls, two
  // sleeps return at once and the third blocks.
  if (t && t->wakeupCount > 0) {
    --t->wakeupCount;
    ee_context::setResult(t->contextInUse(), 0);
    return result(ctx, 0);
  }
  SchedulerRequest r;
  r.kind = SchedulerRequestKind::Sleep;
  s.blockCurrent(std::move(r));
}

void wakeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool interruptForm) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = static_cast<int32_t>(arg(ctx, 0));
  if (id == 0 || id == s.currentThreadId()) return result(ctx, kErrorUnknownThread);
  EeThread* t = s.findThread(id);
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status == EeThreadStatus::Dormant) return result(ctx, kErrorThreadDormant);
  const bool waiting = t->status == EeThreadStatus::Wait || t->status == EeThreadStatus::WaitSuspended;
  // Only a sleep is ended here. A thread that is ready, or waiting on a semaphore or event flag,
  // keeps that state and has the wakeup counted for its next sleepThread.
  if (waiting && t->waitRequest.kind == SchedulerRequestKind::Sleep)
    s.wakeThread(*t, 0, interruptForm);
  else
    ++t->wakeupCount;
  s.publishSnapshot();
  result(ctx, 0);
  s.yieldIfRequested(interruptForm);
}

void cancelPendingWakeups(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeThread* t = s.findThread(threadIdOrCurrent(s, arg(ctx, 0)));
  if (!t) return result(ctx, kErrorNoSuchThread);
  // The old count is the return value, so it is read before the reset.
  const int32_t pending = t->wakeupCount;
  t->wakeupCount = 0;
  s.publishSnapshot();
  result(ctx, pending);
}

void suspendThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  EeThread* t = s.findThread(threadIdOrCurrent(s, arg(ctx, 0)));
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->status == EeThreadStatus::Dormant) return result(ctx, kErrorThreadDormant);
  // Suspensions nest: each call adds one, and resumeThread must be called as often before the
  // thread can go on.
  ++t->suspendCount;
  bool suspendSelf = false;
  if (t->id == s.currentThreadId()) {
    suspendSelf = true;
  } else if (t->status == EeThreadStatus::Ready) {
    s.unlinkThread(*t);
    t->status = EeThreadStatus::Suspended;
  } else if (t->status == EeThreadStatus::Wait) {
    t->status = EeThreadStatus::WaitSuspended;
  }
  // Stored before the caller may stop below, so the result is already in its context when it goes
  // on.
  result(ctx, 0);
  if (suspendSelf) {
    t->status = EeThreadStatus::Suspended;
    // The thread stops here and goes on after its SYSCALL once resumed.
    if (!s.inInterruptHandler()) s.suspendCurrent();
    // An interrupt handler running on the thread ends first; the switch is
    // taken once it has returned.
    s.requestSwitch(false, false);
    s.publishSnapshot();
    return;
  }
  s.publishSnapshot();
  s.yieldIfRequested(false);
}

void resumeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  EeScheduler& s = schedulerFor(rdram, ctx, runtime);
  const int32_t id = static_cast<int32_t>(arg(ctx, 0));
  if (id == 0) return result(ctx, kErrorUnknownThread);
  EeThread* t = s.findThread(id);
  if (!t) return result(ctx, kErrorNoSuchThread);
  if (t->suspendCount == 0) return result(ctx, kErrorThreadNotSuspended);
  // Only the resume that brings the count to zero changes the state. After two suspends, the first
  // resume returns 0 and leaves the thread stopped.
  if (--t->suspendCount == 0) {
    // The wait has not ended yet, so the thread goes back to plain waiting and not to a ready
    // queue.
    if (t->status == EeThreadStatus::WaitSuspended) {
      t->status = EeThreadStatus::Wait;
    } else if (t->status == EeThreadStatus::Suspended && t->id == s.currentThreadId()) {
      // Resumed by the interrupt handler still running on it: it never left
      // the CPU, and goes behind the ready threads of its priority.
      t->status = EeThreadStatus::Running;
      s.requestSwitch(true, false);
    } else if (t->status == EeThreadStatus::Suspended) {
      s.makeReady(*t, false);
      s.preemptIfHigher(*t, false);
    }
    s.publishSnapshot();
  }
  result(ctx, 0);
  s.yieldIfRequested(false);
}

}  // namespace ps2_syscalls
