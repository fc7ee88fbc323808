// Waits, wakes, preemption, semaphore signalling, the IOP round trip, guest
// invocations with their stacks, and interrupt delivery.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

// ---------------------------------------------------------------------------
// Blocking and waking

void EeScheduler::blockCurrent(SchedulerRequest request) {
  if (EeThread* t = currentThread()) {
    t->waitRequest = std::move(request);
    // A thread that was already suspended when it blocks needs two things before it runs again:
    // the end of this wait and a resume. WaitSuspended records that, and wakeThread turns it into
    // Suspended instead of Ready.
    t->status = t->suspendCount != 0 ? EeThreadStatus::WaitSuspended : EeThreadStatus::Wait;
  }
  // The thread is in no ready queue now, so only its stored wait request leads back to it.
  currentThreadId_ = 0;
  publishSnapshot();
  throw EeDispatcherTransfer{};
}

void EeScheduler::blockOnValue(uint64_t targetFrame, int32_t result, std::function<void(R5900Context&)> completion) {
  SchedulerRequest r;
  r.kind = SchedulerRequestKind::Frame;
  r.alternative = SchedulerRequest::FrameWait{targetFrame, result};
  r.completion = std::move(completion);
  blockCurrent(std::move(r));
}

// `kind` has to be Keyed or KeyedLibrary for wakeWaiters to find the thread, since it skips the
// other kinds.
void EeScheduler::blockWithCompletion(SchedulerRequestKind kind, uint32_t key, uint64_t value,
                                      std::function<void(R5900Context&)> completion) {
  SchedulerRequest r;
  r.kind = kind;
  r.alternative = SchedulerRequest::KeyWait{key, value};
  r.completion = std::move(completion);
  blockCurrent(std::move(r));
}

// Ends a wait, but does not take the thread off a semaphore's or event flag's waiter list: the
// caller does that first, as signalSemaphore does. The completion is moved out before clear()
// would drop it, and runs only once the thread resumes, so it can still overwrite the result
// stored here.
void EeScheduler::wakeThread(EeThread& thread, int32_t result, bool interruptForm) {
  std::function<void(R5900Context&)> completion = std::move(thread.waitRequest.completion);
  thread.waitRequest.clear();
  ee_context::setResult(thread.contextInUse(), result);
  thread.resumeFunction = std::move(completion);
  if (thread.suspendCount != 0) {
    thread.status = EeThreadStatus::Suspended;
    return;
  }
  thread.status = EeThreadStatus::Ready;
  // Joins behind threads of equal priority. makeReady and unlinkThread clamp the same way, so a
  // priority outside 0 to 127 still leads to the queue that holds the id.
  readyQueues[std::clamp(thread.currentPriority, 0, ee::kPriorityCount - 1)].push_back(thread.id);
  preemptIfHigher(thread, interruptForm);
}

void EeScheduler::preemptIfHigher(const EeThread& thread, bool interruptForm) {
  const EeThread* current = currentThread();
  // A lower number is the higher priority and equals do not preempt: with the current thread at
  // 40, a woken thread at 39 asks for a switch and one at 40 does not.
  if (!current || thread.currentPriority >= current->currentPriority) return;
  switchRequested_ = true;
  // yieldIfRequested does nothing in interrupt context, so attention is what makes the next charge
  // act on the switch.
  if (interruptForm || inInterruptHandler_) askAttention();
}

void EeScheduler::requestSwitch(bool rotate, bool interruptForm) {
  switchRequested_ = true;
  rotate_ = rotate;
  if (interruptForm || inInterruptHandler_) askAttention();
}

void EeScheduler::suspendCurrent() {
  if (EeThread* t = currentThread()) t->status = EeThreadStatus::Suspended;
  currentThreadId_ = 0;
  // A pending switch concerned the thread that just stopped; left set, it would hit the thread
  // chosen next.
  switchRequested_ = false;
  rotate_ = false;
  publishSnapshot();
  throw EeDispatcherTransfer{};
}

void EeScheduler::yieldIfRequested(bool interruptForm) {
  // An interrupt form must return to its caller, so the request stays pending rather than
  // unwinding the host frames here.
  if (interruptForm || inInterruptHandler_ || !switchRequested_) return;
  if (!takeSwitch()) return;
  publishSnapshot();
  throw EeDispatcherTransfer{};
}

void EeScheduler::wakeWaiters(uint32_t key, uint64_t value, int32_t result) {
  // Ids are collected first because wakeThread changes the status and request that this filter
  // reads. Sorting then replaces the hash map's order: waiters 7 and 3 of equal priority are
  // queued as 3, 7.
  std::vector<int32_t> ids;
  for (const auto& [id, t] : threads) {
    if (t.status != EeThreadStatus::Wait && t.status != EeThreadStatus::WaitSuspended) continue;
    if (t.waitRequest.kind != SchedulerRequestKind::Keyed && t.waitRequest.kind != SchedulerRequestKind::KeyedLibrary)
      continue;
    const auto* k = std::get_if<SchedulerRequest::KeyWait>(&t.waitRequest.alternative);
    // Both parts must match, so waiters can share a key and still be woken singly: an event with
    // value 5 leaves a waiter for value 6 asleep.
    if (k && k->key == key && k->value == value) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (int32_t id : ids) wakeThread(threads.at(id), result, false);
  publishSnapshot();
}

namespace {

void removeFirst(std::deque<int32_t>& queue, int32_t id) {
  auto it = std::find(queue.begin(), queue.end(), id);
  if (it != queue.end()) queue.erase(it);
}

}  // namespace

// Semaphores and event flags list their waiters, so the id must leave that list or a later signal
// would be spent on this thread. Keyed waits have no list, as wakeWaiters scans the threads. The
// object may be gone already, hence the lookups. The status is left to the caller.
void EeScheduler::releaseWait(EeThread& thread) {
  if (thread.waitRequest.kind == SchedulerRequestKind::Semaphore) {
    if (const auto* s = std::get_if<SchedulerRequest::SemaphoreWait>(&thread.waitRequest.alternative)) {
      auto it = semaphores.find(s->id);
      if (it != semaphores.end()) removeFirst(it->second.waiters, thread.id);
    }
  } else if (thread.waitRequest.kind == SchedulerRequestKind::EventFlag) {
    if (const auto* f = std::get_if<SchedulerRequest::EventFlagWait>(&thread.waitRequest.alternative)) {
      auto it = eventFlags.find(f->id);
      if (it != eventFlags.end()) removeFirst(it->second.waiters, thread.id);
    }
  }
  thread.waitRequest.clear();
}

// The thread must not be queued yet, since nothing here looks for an earlier entry.
void EeScheduler::makeReady(EeThread& thread, bool atFront) {
  thread.status = EeThreadStatus::Ready;
  auto& q = readyQueues[std::clamp(thread.currentPriority, 0, ee::kPriorityCount - 1)];
  if (atFront)
    q.push_front(thread.id);
  else
    q.push_back(thread.id);
}

// Call this before changing the status or the priority, as both locate the entry: moving a thread
// from 40 to 50 first would search queue 50 and leave its id in queue 40.
void EeScheduler::unlinkThread(EeThread& thread) {
  if (thread.status != EeThreadStatus::Ready) return;
  removeFirst(readyQueues[std::clamp(thread.currentPriority, 0, ee::kPriorityCount - 1)], thread.id);
}

void EeScheduler::terminateThread(EeThread& thread) {
  // Has to precede the Dormant status, because unlinkThread acts only on a Ready thread.
  unlinkThread(thread);
  releaseWait(thread);
  thread.status = EeThreadStatus::Dormant;
  thread.waitRequest.clear();
  thread.resumeFunction = nullptr;
  thread.suspendCount = 0;
  thread.wakeupCount = 0;
  // Invocations still on the stack are dropped without running their completions, which also frees
  // their stack blocks for reuse.
  thread.invocations.clear();
}

void EeScheduler::exitCurrentThread(bool deleteThread) {
  EeThread* t = currentThread();
  if (!t) {
    publishSnapshot();
    throw EeDispatcherTransfer{};
  }
  // Copied now because erasing the record below leaves `t` dangling.
  const bool freeStack = deleteThread && t->ownsStack;
  const uint32_t stack = freeStack ? t->stack : 0;
  terminateThread(*t);
  currentThreadId_ = 0;
  if (deleteThread) {
    const int32_t id = t->id;
    // Thread 1 keeps its record and merely stays Dormant.
    if (id != 1) threads.erase(id);
    if (freeStack) runtime_->guestFree(stack);
  }
  publishSnapshot();
  throw EeDispatcherTransfer{};
}

int32_t EeScheduler::signalSemaphore(int32_t id, bool interruptForm) {
  auto it = semaphores.find(id);
  if (it == semaphores.end()) return ee::kErrorUnknownSemaphore;
  EeSemaphore& sem = it->second;
  // With a waiter present the signal goes straight to the oldest one and the count stays as it is:
  // at count 0 with two waiters, one signal wakes the first and leaves 0.
  if (!sem.waiters.empty()) {
    const int32_t waiter = sem.waiters.front();
    sem.waiters.pop_front();
    if (EeThread* t = findThread(waiter)) wakeThread(*t, id, interruptForm);
  } else if (sem.count >= sem.maxCount) {
    // A semaphore at its maximum is left unchanged: count 1 of 1 answers -420.
    return ee::kErrorSemaphoreOverflow;
  } else {
    ++sem.count;
  }
  publishSnapshot();
  return id;
}

// ---------------------------------------------------------------------------
// IOP round trip

uint64_t EeScheduler::sifRpcDelayCycles() const {
  if (!options_.sifRpcDelaySet) return 0;
  // Text that does not start with a number yields 0, which waitIopRoundTrip takes as no delay. A
  // text of 100 gives 100 * 294912000 / 1000000 = 29491 cycles, rounded down.
  const uint64_t us = std::strtoull(options_.sifRpcDelayText.c_str(), nullptr, 10);
  return us * ee::kEeClockHz / 1000000;
}

void EeScheduler::waitIopRoundTrip() {
  const uint64_t d = sifRpcDelayCycles();
  if (d == 0 || !started_ || std::this_thread::get_id() != ownerThread_) return;
  EeThread* t = currentThread();
  // Only a thread's own code waits; interrupt handlers and invocations go on at once. It also
  // means that `t->context` is the context in use below.
  if (!t || inInterruptHandler_ || !t->invocations.empty()) return;
  // Waking stores a result in the context, so both registers are saved here and put back by the
  // completion, leaving the caller's values intact.
  const uint64_t v0 = t->context.r[2].u64[0];
  const uint64_t v1 = t->context.r[3].u64[0];
  // A fresh value for each wait ties the event to this one alone.
  const uint64_t k = ++sifRpcWakeCounter;
  // Whole microseconds, rounded down, then scaled to nanoseconds: 29491 cycles give 99 and so
  // 99000 ns.
  const int64_t hostNs = static_cast<int64_t>(d * 1000000 / ee::kEeClockHz) * 1000;
  // Scheduled before blocking, because blockWithCompletion does not return.
  scheduleEvent(cycles_ + d, clock_->now() + hostNs,
                SchedulerEvent{SchedulerEventKind::WakeWaiters, {}, ee::kSifRoundTripKey, k});
  blockWithCompletion(SchedulerRequestKind::Keyed, ee::kSifRoundTripKey, k, [v0, v1](R5900Context& c) {
    c.r[2].u64[0] = v0;
    c.r[3].u64[0] = v1;
  });
}

// ---------------------------------------------------------------------------
// Invocations

void EeScheduler::queueInvocation(GuestInvocation invocation) {
  invocation.sequence = ++invocationSequence_;
  pendingInvocations_.push_back(std::move(invocation));
  // Nothing is run or thrown here; attention makes the next charge yield so that the run loop can
  // take up the queue.
  askAttention();
}

void EeScheduler::pushInvocation(EeThread& thread, GuestInvocation invocation) {
  // The stack is chosen before the push because invocationStack uses the present number of
  // invocations as the depth. It also looks at the current thread, so `thread` must be that one
  // when the pointer is 0.
  if (invocation.context.r[29].u32[0] == 0) ee_context::setGpr64(invocation.context, 29, invocationStack());
  thread.invocations.push_back(std::move(invocation));
}

void EeScheduler::invokeNow(GuestInvocation invocation) {
  EeThread* t = currentThread();
  if (!t) throw std::logic_error("EE invocation stack requested without a current guest context");
  if (invocation.context.r[29].u32[0] == 0) ee_context::setGpr64(invocation.context, 29, invocationStack());
  invocation.sequence = ++invocationSequence_;
  t->invocations.push_back(std::move(invocation));
  publishSnapshot();
  throw EeDispatcherTransfer{};
}

void EeScheduler::invokeAllNow(std::vector<GuestInvocation> invocations) {
  EeThread* t = currentThread();
  if (!t) throw std::logic_error("EE invocation stack requested without a current guest context");
  // Pushed in reverse so that the first element ends on top and runs first: A, B, C are pushed as
  // C, B, A. Each push raises the depth, so each one without a stack pointer gets a block of its
  // own.
  for (auto it = invocations.rbegin(); it != invocations.rend(); ++it) {
    if (it->context.r[29].u32[0] == 0) ee_context::setGpr64(it->context, 29, invocationStack());
    it->sequence = ++invocationSequence_;
    t->invocations.push_back(std::move(*it));
  }
  publishSnapshot();
  throw EeDispatcherTransfer{};
}

// Looks only at invocations already on the current thread's stack, not at those still waiting in
// pendingInvocations_.
bool EeScheduler::hasPendingInvocation(GuestInvocationKind kind, uint64_t key) const {
  if (currentThreadId_ == 0) return false;
  auto it = threads.find(currentThreadId_);
  if (it == threads.end()) return false;
  for (const GuestInvocation& inv : it->second.invocations)
    if (inv.kind == kind && inv.key == key) return true;
  return false;
}

// A block is held while a live invocation (on a thread's stack or still
// queued) has its stack pointer inside it.
bool EeScheduler::blockHeld(uint32_t low, uint32_t high) const {
  auto inside = [&](const GuestInvocation& inv) {
    const uint32_t sp = inv.context.r[29].u32[0];
    return sp >= low && sp < high;
  };
  for (const auto& [id, t] : threads)
    for (const GuestInvocation& inv : t.invocations)
      if (inside(inv)) return true;
  for (const GuestInvocation& inv : pendingInvocations_)
    if (inside(inv)) return true;
  return false;
}

void EeScheduler::recordThreadStack(uint32_t low, uint32_t high) {
  // Empty ranges and those wholly outside the region are ignored; one that overlaps it partly is
  // recorded whole.
  if (low >= high || high <= guest_stack::kRegionLow || low >= guest_stack::kRegionHigh) return;
  std::lock_guard<std::mutex> lock(runtime_->stackMutex);
  // An identical range is kept once, so reusing a stack does not grow the list.
  for (const GuestStackRange& r : runtime_->recordedStacks)
    if (r.low == low && r.high == high) return;
  runtime_->recordedStacks.push_back({low, high});
}

uint32_t EeScheduler::invocationStack() {
  EeThread* t = currentThread();
  if (!t) throw std::logic_error("EE invocation stack requested without a current guest context");
  // The thread id fills the high half and the depth the low half: carrier -1 at depth 2 gives
  // 0xFFFFFFFF00000002. A later invocation at the same depth finds the same block again, so
  // carving is not repeated.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(t->id)) << 32) | t->invocations.size();
  auto found = invocationStacks_.find(key);
  if (found != invocationStacks_.end()) return found->second;

  uint32_t sp = 0;
  guest_stack::Carve carve;
  bool carved;
  {
    std::lock_guard<std::mutex> lock(runtime_->stackMutex);
    carved = guest_stack::carve(runtime_->stackTop, runtime_->stackFloor, runtime_->recordedStacks,
                                ee::kInvocationStackBytes, 16, carve);
  }
  if (carved) {
    sp = carve.sp;
  } else {
    // No room for a new block: take a carved block that no live invocation
    // holds, the highest first, and give it to this (thread, depth).
    auto reuse = invocationStacks_.end();
    for (auto it = invocationStacks_.begin(); it != invocationStacks_.end(); ++it) {
      // The block ends 16 bytes above its stack pointer: for 0x1FFBFF0 it spans 0x1FF8000 up to,
      // but not including, 0x1FFC000.
      const uint32_t high = it->second + 16;
      if (blockHeld(high - ee::kInvocationStackBytes, high)) continue;
      if (reuse == invocationStacks_.end() || it->second > reuse->second) reuse = it;
    }
    if (reuse == invocationStacks_.end()) {
      if (carve.blocked)
        std::fprintf(stderr,
                     "[scheduler] no room for a 16 KiB guest stack below the thread stack 0x%x-0x%x "
                     "(stack top 0x%x, floor 0x%x)\n",
                     carve.blocking.low, carve.blocking.high, runtime_->stackTop, runtime_->stackFloor);
      else
        std::fprintf(stderr, "[scheduler] no room for a 16 KiB guest stack (stack top 0x%x, floor 0x%x)\n",
                     runtime_->stackTop, runtime_->stackFloor);
      throw std::runtime_error("EE invocation stack space exhausted");
    }
    sp = reuse->second;
    // The old key must go, or two pairs of thread and depth would share one block. The pointer is
    // read first, as erasing invalidates the iterator.
    invocationStacks_.erase(reuse);
  }
  invocationStacks_.emplace(key, sp);
  return sp;
}

// ---------------------------------------------------------------------------
// Interrupts

void EeScheduler::raiseInterrupt(uint32_t controller, uint32_t cause) {
  if (countNativeInterrupt()) return;
  const uint32_t mask = controller == kInterruptControllerIntc ? intcMask : dmacMask;
  // A set bit lets a cause through: cause 2 tests 0x4. Causes from 32 up have no bit and pass
  // unmasked; the range test also keeps the shift defined.
  if (cause < 32 && (mask & (1u << cause)) == 0) return;
  const EeIdMap<EeInterruptHandler>& handlers = controller == kInterruptControllerIntc ? intcHandlers : dmacHandlers;
  std::vector<const EeInterruptHandler*> chosen;
  for (const auto& [id, h] : handlers)
    if (h.enabled && static_cast<uint32_t>(h.cause) == cause && PS2Runtime::hasFunction(h.handler))
      chosen.push_back(&h);
  // Lower order runs first and equal orders go by id, so the hash map's order never shows.
  std::sort(chosen.begin(), chosen.end(), [](const EeInterruptHandler* a, const EeInterruptHandler* b) {
    return a->order != b->order ? a->order < b->order : a->id < b->id;
  });
  for (const EeInterruptHandler* h : chosen) {
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::InterruptHandler;
    inv.context.pc = h->handler;
    ee_context::setGpr32(inv.context, 4, cause);
    ee_context::setGpr32(inv.context, 5, h->argument);
    ee_context::setGpr32(inv.context, 28, h->gp);
    // Only queued, so this works without a current thread; a stack is needed only once the
    // invocation is pushed.
    queueInvocation(std::move(inv));
  }
}
