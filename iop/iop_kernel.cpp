// Threads, semaphores and event flags of the IOP kernel: the ordinals of the
// thread, semaphore and event-flag libraries, the scheduler's choice of the
// next thread, slice ends, and the status records written for the guest.

#include "iop/iop_kernel.h"

#include <algorithm>
#include <utility>

namespace zant::iop::detail {

namespace {

using namespace iop_reg;

// Keeps the guest's threads as records, runs them in slices, and carries out the calls by which
// they create, block and wake one another. pickNextThread marks a thread running and hands out its
// register context; calls made in the slice arrive through the three dispatch methods; endSlice
// then settles the thread's next state. A guest thread's wait does not hold up the host: block
// records the state and requests a yield, and a later signal, set or delete uses release to store
// the result in the waiting context. current_ names the thread of the innermost slice, so a pick
// needs a matching endSlice.
int32_t asInt(uint32_t value) { return static_cast<int32_t>(value); }

// The status code a thread status record shows.
uint32_t recordedStatus(IopThreadStatus status) {
  // The five kinds of waiting share code 4, and a pending deletion shows as dormant.
  switch (status) {
    case IopThreadStatus::kReady:
      return 2;
    case IopThreadStatus::kRunning:
      return 1;
    case IopThreadStatus::kSleeping:
    case IopThreadStatus::kDelayed:
    case IopThreadStatus::kWaitingSemaphore:
    case IopThreadStatus::kWaitingEvent:
    case IopThreadStatus::kWaitingRpc:
      return 4;
    case IopThreadStatus::kSuspended:
      return 8;
    case IopThreadStatus::kDormant:
    case IopThreadStatus::kExitedForDeletion:
      return 16;
  }
  return 16;
}

// Tells apart the waits that recordedStatus reports as 4. A wait for an RPC has no kind of its own
// and gives 0.
uint32_t recordedWaitKind(IopThreadStatus status) {
  switch (status) {
    case IopThreadStatus::kSleeping:
      return 1;
    case IopThreadStatus::kDelayed:
      return 2;
    case IopThreadStatus::kWaitingSemaphore:
      return 3;
    case IopThreadStatus::kWaitingEvent:
      return 4;
    default:
      return 0;
  }
}

// The words of a status record, written in order from `address`.
template <size_t N>
void writeWords(IopMemory& memory, uint32_t address, const uint32_t (&words)[N]) {
  for (size_t i = 0; i < N; ++i) memory.write32(address + static_cast<uint32_t>(4 * i), words[i]);
}

// A wait for an RPC is not listed, so ordinals 18 and 19 leave such a thread blocked.
bool isBlockedForRelease(IopThreadStatus status) {
  return status == IopThreadStatus::kSleeping || status == IopThreadStatus::kDelayed ||
         status == IopThreadStatus::kWaitingSemaphore || status == IopThreadStatus::kWaitingEvent;
}

}  // namespace

// Ids start at 1 because 0 has other meanings: no thread in current_, and the caller in some
// calls.
void NativeIopKernel::reset() {
  threads_.clear();
  semaphores_.clear();
  eventFlags_.clear();
  nextThreadId_ = 1;
  nextSemaphoreId_ = 1;
  nextEventFlagId_ = 1;
  current_ = 0;
}

IopThread* NativeIopKernel::thread(int32_t id) {
  const auto it = threads_.find(id);
  return it == threads_.end() ? nullptr : &it->second;
}

const IopThread* NativeIopKernel::findThread(int32_t id) const {
  const auto it = threads_.find(id);
  return it == threads_.end() ? nullptr : &it->second;
}

const IopSemaphore* NativeIopKernel::findSemaphore(int32_t id) const {
  const auto it = semaphores_.find(id);
  return it == semaphores_.end() ? nullptr : &it->second;
}

const IopEventFlag* NativeIopKernel::findEventFlag(int32_t id) const {
  const auto it = eventFlags_.find(id);
  return it == eventFlags_.end() ? nullptr : &it->second;
}

// Compares addresses: state must be the very context stored in the current thread's record. A call
// made with another register state gets null, and the wait methods then take their path without a
// guest thread.
IopThread* NativeIopKernel::threadOf(const IopCpuState& state) {
  IopThread* t = current_ != 0 ? thread(current_) : nullptr;
  return t && &t->context == &state ? t : nullptr;
}

// --- Scheduling ---

IopCpuState* NativeIopKernel::pickNextThread(uint64_t cycle) {
  IopThread* chosen = nullptr;
  for (auto& [id, t] : threads_) {
    // A delay that has run out ends during this pass, so the thread can be chosen at once.
    if (t.status == IopThreadStatus::kDelayed && t.wakeCycle <= cycle) t.status = IopThreadStatus::kReady;
    if (t.status != IopThreadStatus::kReady) continue;
    if (!chosen || t.priority < chosen->priority) chosen = &t;  // ids ascend: the first of a priority wins
  }
  if (!chosen) return nullptr;
  // Slices can nest. If thread 5 is picked while 2 is current, 5 remembers 2 and current_ becomes
  // 5; endSlice for 5 puts 2 back.
  chosen->interrupted = current_;
  current_ = chosen->id;
  chosen->status = IopThreadStatus::kRunning;
  // block and the exit calls leave these flags set, so they are cleared or the old request to stop
  // would carry over into the new slice.
  chosen->context.halted = false;
  chosen->context.yieldRequested = false;
  return &chosen->context;
}

// Gives kIopNoEvent when no thread is delayed.
uint64_t NativeIopKernel::nextWakeCycle() const {
  uint64_t earliest = kIopNoEvent;
  for (const auto& [id, t] : threads_) {
    if (t.status == IopThreadStatus::kDelayed) earliest = std::min(earliest, t.wakeCycle);
  }
  return earliest;
}

void NativeIopKernel::endSlice(IopCpuState& context, uint32_t exitAddress) {
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    IopThread& t = it->second;
    if (&t.context != &context) continue;
    if (current_ == t.id) current_ = t.interrupted;
    t.interrupted = 0;
    // Tested before halted, because the deletion paths set that flag too. The stack can be freed
    // now that the slice is over, and the return is needed because t and the iterator end with the
    // erase.
    if (t.status == IopThreadStatus::kExitedForDeletion) {
      memory_.free(t.stack);
      threads_.erase(it);
      return;
    }
    if (context.pc == exitAddress || context.halted) {
      t.status = IopThreadStatus::kDormant;
    } else if (t.status == IopThreadStatus::kRunning) {
      // A thread that blocked or was suspended during the slice already has its new state and
      // keeps it.
      t.status = IopThreadStatus::kReady;
    }
    return;
  }
}

// The 0 in v0 is the result the thread sees when it becomes ready without release, as after a
// sleep or a delay.
void NativeIopKernel::block(IopThread& t, IopThreadStatus status) {
  t.status = status;
  t.context.gpr[kV0] = 0;
  t.context.yieldRequested = true;
}

// Ends a semaphore or event wait. Writing v0 in the stored context sets what the waiting call
// returns: callers pass 0 when the wait was met and -1 when the object was deleted.
void NativeIopKernel::release(IopThread& t, uint32_t v0) {
  t.context.gpr[kV0] = v0;
  t.waitId = 0;
  t.waitBits = 0;
  t.waitMode = 0;
  t.waitResultAddress = 0;
  t.status = IopThreadStatus::kReady;
}

// --- Threads ---

void NativeIopKernel::startThread(IopThread& t, uint32_t a0, uint32_t a1, uint32_t gp) {
  // Clears registers and flags left by an earlier run; the priority and the wakeup count are not
  // touched.
  t.context = IopCpuState{};
  t.context.pc = t.entry;
  t.context.gpr[kA0] = a0;
  t.context.gpr[kA1] = a1;
  t.context.gpr[kGp] = gp;
  // Rounds the end of the stack up to 16 and steps back 16 bytes. A stack at 0x10010 of 0x805
  // bytes ends at 0x10815, which rounds to 0x10820 and gives 0x10810.
  t.context.gpr[kSp] = ((t.stack + t.stackSize + 15) & ~15u) - 16;
  // An entry function that returns jumps to kThreadExit; endSlice makes the thread dormant when pc
  // equals the exit address it is given.
  t.context.gpr[kRa] = kThreadExit;
  t.status = IopThreadStatus::kReady;
}

void NativeIopKernel::deleteThread(IopThread& t) {
  // A thread in a slice keeps its record and stack until the slice ends.
  if (t.status == IopThreadStatus::kRunning || t.status == IopThreadStatus::kExitedForDeletion) {
    t.status = IopThreadStatus::kExitedForDeletion;
    t.context.halted = true;
    t.context.yieldRequested = true;
    return;
  }
  // After the erase t refers to nothing, so callers must not use it again.
  memory_.free(t.stack);
  threads_.erase(t.id);
}

// Writes twelve words. Id 0 means the caller and fails when no guest thread is behind the call. A
// null address is a failure here, unlike in the semaphore and event-flag versions.
bool NativeIopKernel::referThreadStatus(int32_t id, uint32_t address, const IopCpuState& caller) {
  const IopThread* t = nullptr;
  if (id == 0) {
    t = threadOf(caller);
  } else {
    t = findThread(id);
  }
  if (!t || address == 0) return false;
  const uint32_t words[] = {t->attribute,
                            t->option,
                            recordedStatus(t->status),
                            t->entry,
                            t->stack,
                            t->stackSize,
                            t->context.gpr[kGp],
                            static_cast<uint32_t>(t->initialPriority),
                            static_cast<uint32_t>(t->priority),
                            recordedWaitKind(t->status),
                            static_cast<uint32_t>(t->waitId),
                            static_cast<uint32_t>(t->wakeupCount)};
  writeWords(memory_, address, words);
  return true;
}

bool NativeIopKernel::dispatchThreadImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  // The numbers 4 to 41 are divided between two switches: the second holds the calls that share
  // one lookup of the thread named in a0.
  if (ordinal < 4 || ordinal > 41) return false;
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  const uint32_t a2 = state.gpr[kA2];
  IopThread* self = threadOf(state);

  switch (ordinal) {
    case 4: {
      // a0 points to five words: attribute, option, entry, stack size and priority.
      IopThread t;
      t.attribute = memory_.read32(a0);
      t.option = memory_.read32(a0 + 4);
      t.entry = memory_.read32(a0 + 8);
      t.stackSize = std::max(memory_.read32(a0 + 12), kMinimumStack);
      t.priority = clampIopPriority(memory_.read32(a0 + 16));
      t.initialPriority = t.priority;
      // Summed in 64 bits, so a stack size near 4 GiB is refused as out of memory instead of
      // wrapping to a small block.
      const uint64_t blockSize = uint64_t{t.stackSize} + kStackExtra;
      t.stack = blockSize > 0xFFFFFFFFu ? 0 : memory_.allocate(static_cast<uint32_t>(blockSize), 16);
      if (t.stack == 0) return answerImport(state, kIopErrorNoMemory);
      t.id = nextThreadId_++;
      const int32_t id = t.id;
      threads_.emplace(id, std::move(t));
      return answerImport(state, id);
    }
    case 12:
    case 13:
    case 35:
    case 36:
    case 37:
    case 38:
    case 41:
      return answerImport(state, 0);
    case 8:
    case 9:
      if (self) {
        // Ordinal 8 keeps the record for a later start. Ordinal 9 marks it for removal, which
        // endSlice carries out once the slice has stopped.
        self->status = ordinal == 8 ? IopThreadStatus::kDormant : IopThreadStatus::kExitedForDeletion;
        state.halted = true;
        state.yieldRequested = true;
      }
      return answerImport(state, 0);
    case 16:
    case 17:
      // The status stays running until endSlice changes it to ready.
      state.yieldRequested = true;
      return answerImport(state, 0);
    case 20:
      return answerImport(state, self ? self->id : 0);
    case 21:
      return answerImport(state, 4096);
    case 22:
    case 23:
      return answerImport(state, referThreadStatus(asInt(a0), a1, state) ? 0 : kIopErrorNoRecord);
    case 24:
      if (self) {
        // Wakeups that came early are used up first: after two of them, two sleeps return at once
        // and the third blocks. Ordinals 25 and 26 do the counting.
        if (self->wakeupCount > 0) {
          --self->wakeupCount;
        } else {
          block(*self, IopThreadStatus::kSleeping);
        }
      }
      return answerImport(state, 0);
    case 33:
      if (self) {
        // Converts microseconds to cycles, rounded up so that the delay is not shorter than asked.
        // The minimum of 1 puts the wake cycle after the present one even for a delay of 0.
        const uint64_t cycles = (uint64_t{a0} * kIopCyclesPerSecond + 999999) / 1000000;
        self->wakeCycle = call.cycle + std::max<uint64_t>(1, cycles);
        block(*self, IopThreadStatus::kDelayed);
      }
      return answerImport(state, 0);
    case 34:
      memory_.write32(a0, static_cast<uint32_t>(call.cycle));
      memory_.write32(a0 + 4, static_cast<uint32_t>(call.cycle >> 32));
      return answerImport(state, 0);
    case 39: {
      const uint64_t l = uint64_t{a0} * kIopCyclesPerSecond;
      memory_.write32(a1, static_cast<uint32_t>(l / 1000000));
      // Dividing by 1000000 << 32 gives the high word of the quotient whose low word was just
      // written.
      memory_.write32(a1 + 4, static_cast<uint32_t>(l / (uint64_t{1000000} << 32)));
      return answerImport(state, 0);
    }
    case 40: {
      const uint64_t clock = uint64_t{memory_.read32(a0)} | uint64_t{memory_.read32(a0 + 4)} << 32;
      // The product can pass 64 bits, hence the wider type. A clock worth two and a half seconds
      // gives 2 at a1 and 500000 at a2; a null address skips its part.
      const unsigned __int128 m = static_cast<unsigned __int128>(clock) * 1000000u;
      if (a1 != 0) memory_.write32(a1, static_cast<uint32_t>(m / (kIopCyclesPerSecond * 1000000)));
      if (a2 != 0) memory_.write32(a2, static_cast<uint32_t>((m / kIopCyclesPerSecond) % 1000000));
      return answerImport(state, 0);
    }
    default:
      break;
  }

  // The rest name a thread in a0 (0 is the caller for 14 and 15 only).
  IopThread* t = (a0 == 0 && (ordinal == 14 || ordinal == 15)) ? self : thread(asInt(a0));
  if (!t) return answerImport(state, kIopErrorNoRecord);
  switch (ordinal) {
    case 5:
      deleteThread(*t);
      break;
    case 6:
      // The thread starts with the caller's gp, taken from the register at the time of the call.
      startThread(*t, a1, 0, state.gpr[kGp]);
      break;
    case 7:
      startThread(*t, a1, a2, state.gpr[kGp]);
      break;
    case 10:
    case 11:
      if (t->status == IopThreadStatus::kRunning) {
        t->context.halted = true;
        t->context.yieldRequested = true;
      }
      // A pending deletion must keep its mark, or endSlice would leave the record and its stack in
      // place.
      if (t->status != IopThreadStatus::kExitedForDeletion) t->status = IopThreadStatus::kDormant;
      break;
    case 14:
    case 15:
      // Changes the current priority; the status record goes on reporting the initial one beside
      // it.
      t->priority = clampIopPriority(a1);
      break;
    case 18:
    case 19:
      if (isBlockedForRelease(t->status)) t->status = IopThreadStatus::kReady;
      break;
    case 25:
    case 26:
      if (t->status == IopThreadStatus::kSleeping) {
        t->status = IopThreadStatus::kReady;
      } else {
        ++t->wakeupCount;
      }
      break;
    case 27:
    case 28:
      // Answers the number of saved wakeups and clears it in one step.
      return answerImport(state, std::exchange(t->wakeupCount, 0));
    case 29:
    case 30:
      if (t->status == IopThreadStatus::kExitedForDeletion) break;
      if (t->status == IopThreadStatus::kRunning) t->context.yieldRequested = true;
      t->status = IopThreadStatus::kSuspended;
      break;
    case 31:
    case 32:
      if (t->status == IopThreadStatus::kSuspended) t->status = IopThreadStatus::kReady;
      break;
    default:
      break;
  }
  return answerImport(state, 0);
}

// --- Host-side operations ---

void NativeIopKernel::sleepCurrentThread(IopCpuState& state) {
  if (IopThread* self = threadOf(state)) block(*self, IopThreadStatus::kSleeping);
}

// Answers 0 when no guest thread is behind the call, which cannot be mistaken for an id. Otherwise
// the id is what wakeRpcWaiter needs later.
int32_t NativeIopKernel::waitCurrentThreadForRpc(IopCpuState& state) {
  IopThread* self = threadOf(state);
  if (!self) return 0;
  block(*self, IopThreadStatus::kWaitingRpc);
  return self->id;
}

void NativeIopKernel::wakeRpcWaiter(int32_t id) {
  IopThread* t = thread(id);
  // The status test gives a late or repeated wake no effect on a thread that has left this wait.
  if (t && t->status == IopThreadStatus::kWaitingRpc) t->status = IopThreadStatus::kReady;
}

void NativeIopKernel::delayCurrentThread(uint64_t wakeCycle, IopCpuState& state) {
  if (IopThread* self = threadOf(state)) {
    self->wakeCycle = wakeCycle;
    block(*self, IopThreadStatus::kDelayed);
  }
}

// --- Semaphores ---

uint32_t NativeIopKernel::waitersOf(IopThreadStatus status, int32_t id) const {
  uint32_t n = 0;
  for (const auto& [tid, t] : threads_) n += (t.status == status && t.waitId == id) ? 1 : 0;
  return n;
}

// block is the guest address of four words: attribute, option, starting count and maximum. The
// maximum is raised to at least 1, since with 0 a signal could not lift the count above 0.
int32_t NativeIopKernel::createSemaphore(uint32_t block) {
  IopSemaphore s;
  s.attribute = memory_.read32(block);
  s.option = memory_.read32(block + 4);
  s.count = asInt(memory_.read32(block + 8));
  s.maximum = std::max(asInt(memory_.read32(block + 12)), 1);
  s.id = nextSemaphoreId_++;
  semaphores_.emplace(s.id, s);
  return s.id;
}

int32_t NativeIopKernel::deleteSemaphore(int32_t id) {
  if (semaphores_.erase(id) == 0) return kIopErrorNoRecord;
  // Waiters learn that the semaphore is gone instead of waiting forever.
  for (auto& [tid, t] : threads_) {
    if (t.status == IopThreadStatus::kWaitingSemaphore && t.waitId == id) release(t, static_cast<uint32_t>(-1));
  }
  return 0;
}

int32_t NativeIopKernel::signalSemaphore(int32_t id) {
  const auto it = semaphores_.find(id);
  if (it == semaphores_.end()) return kIopErrorNoRecord;
  IopSemaphore& s = it->second;
  // At the maximum a signal adds nothing, and the call still answers 0.
  if (s.count < s.maximum) ++s.count;
  // A count that started below 0 may still not be positive after the step, and then no waiter is
  // released.
  if (s.count <= 0) return 0;
  IopThread* waiter = nullptr;
  for (auto& [tid, t] : threads_) {
    if (t.status != IopThreadStatus::kWaitingSemaphore || t.waitId != id) continue;
    if (!waiter || t.priority < waiter->priority) waiter = &t;
  }
  if (waiter) {
    // The unit goes straight to the waiter: from 0 the signal makes 1 and this makes 0 again, so
    // another thread cannot take it before the waiter runs.
    --s.count;
    release(*waiter, 0);
  }
  return 0;
}

// Takes a unit at once, blocks the calling guest thread, or, with no guest thread behind the call,
// waits through blockingWait. A blocked thread must not lower the count when it wakes, because
// signalSemaphore has already done so for it.
int32_t NativeIopKernel::waitSemaphore(int32_t id, IopCpuState& state) {
  const auto it = semaphores_.find(id);
  if (it == semaphores_.end()) return kIopErrorNoRecord;
  if (it->second.count > 0) {
    --it->second.count;
    return 0;
  }
  if (IopThread* self = threadOf(state)) {
    self->waitId = id;
    block(*self, IopThreadStatus::kWaitingSemaphore);
    return 0;
  }
  const auto available = [this, id] {
    // A deleted semaphore also ends the wait, which is why the record is looked up again
    // afterwards instead of using the earlier iterator.
    const IopSemaphore* s = findSemaphore(id);
    return !s || s->count > 0;
  };
  if (!blockingWait || !blockingWait(available)) return kIopErrorSemaphoreZero;
  const auto again = semaphores_.find(id);
  if (again == semaphores_.end()) return kIopErrorNoRecord;
  --again->second.count;
  return 0;
}

bool NativeIopKernel::referSemaphoreStatus(int32_t id, uint32_t address) {
  const IopSemaphore* s = findSemaphore(id);
  if (!s) return false;
  if (address != 0) {
    const uint32_t words[] = {s->attribute,
                              s->option,
                              0,
                              static_cast<uint32_t>(s->maximum),
                              static_cast<uint32_t>(s->count),
                              waitersOf(IopThreadStatus::kWaitingSemaphore, id)};
    writeWords(memory_, address, words);
  }
  return true;
}

bool NativeIopKernel::dispatchSemaphoreImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const int32_t id = asInt(state.gpr[kA0]);
  switch (ordinal) {
    case 4:
      return answerImport(state, createSemaphore(state.gpr[kA0]));
    case 5:
      return answerImport(state, deleteSemaphore(id));
    case 6:
    case 7:
      return answerImport(state, signalSemaphore(id));
    case 8:
      return answerImport(state, waitSemaphore(id, state));
    // Takes a unit without blocking, or answers kIopErrorSemaphoreZero when there is none.
    case 9: {
      const auto it = semaphores_.find(id);
      if (it == semaphores_.end()) return answerImport(state, kIopErrorNoRecord);
      if (it->second.count <= 0) return answerImport(state, kIopErrorSemaphoreZero);
      --it->second.count;
      return answerImport(state, 0);
    }
    case 11:
    case 12:
      return answerImport(state, referSemaphoreStatus(id, state.gpr[kA1]) ? 0 : kIopErrorNoRecord);
    default:
      return false;
  }
}

// --- Event flags ---

int32_t NativeIopKernel::createEventFlag(uint32_t attribute, uint32_t option, uint32_t bits) {
  IopEventFlag f;
  f.attribute = attribute;
  f.option = option;
  f.bits = bits;
  f.id = nextEventFlagId_++;
  eventFlags_.emplace(f.id, f);
  return f.id;
}

bool NativeIopKernel::eventSatisfied(uint32_t flagBits, uint32_t wanted, uint32_t mode) {
  // A request for no bits is never met: a poll fails and a guest thread blocks.
  if (wanted == 0) return false;
  // With flag bits 0101 and wanted 0011, kWaitAny is met by the lowest bit, while the other mode
  // needs both bits and is not.
  return (mode & kWaitAny) ? (flagBits & wanted) != 0 : (flagBits & wanted) == wanted;
}

void NativeIopKernel::takeEvent(IopEventFlag& flag, uint32_t mode, uint32_t resultAddress) {
  // Written before the clear, so the guest sees the bits that met its wait. The clear then drops
  // the whole flag, not just the wanted bits.
  if (resultAddress != 0) memory_.write32(resultAddress, flag.bits);
  if (mode & kWaitClear) flag.bits = 0;
}

bool NativeIopKernel::setEventFlag(int32_t id, uint32_t bits) {
  const auto it = eventFlags_.find(id);
  if (it == eventFlags_.end()) return false;
  IopEventFlag& flag = it->second;
  flag.bits |= bits;
  // Waiters are served in the order of threads_, not by priority, and one that clears the flag can
  // leave later ones waiting. Two threads that wait for bit 0 with kWaitClear need two sets.
  for (auto& [tid, t] : threads_) {
    if (t.status != IopThreadStatus::kWaitingEvent || t.waitId != id) continue;
    if (!eventSatisfied(flag.bits, t.waitBits, t.waitMode)) continue;
    takeEvent(flag, t.waitMode, t.waitResultAddress);
    release(t, 0);
    if (flag.bits == 0) break;
  }
  return true;
}

int32_t NativeIopKernel::deleteEventFlag(int32_t id) {
  if (eventFlags_.erase(id) == 0) return kIopErrorNoRecord;
  for (auto& [tid, t] : threads_) {
    if (t.status == IopThreadStatus::kWaitingEvent && t.waitId == id) release(t, static_cast<uint32_t>(-1));
  }
  return 0;
}

int32_t NativeIopKernel::waitEventFlag(int32_t id, uint32_t bits, uint32_t mode, uint32_t result,
                                       IopCpuState& state, bool poll) {
  const auto it = eventFlags_.find(id);
  if (it == eventFlags_.end()) return kIopErrorNoRecord;
  if (eventSatisfied(it->second.bits, bits, mode)) {
    takeEvent(it->second, mode, result);
    return 0;
  }
  if (poll) return kIopErrorEventNotMet;
  if (IopThread* self = threadOf(state)) {
    // Kept in the thread record so that setEventFlag can test the wait later and knows where to
    // write the result.
    self->waitId = id;
    self->waitBits = bits;
    self->waitMode = mode;
    self->waitResultAddress = result;
    block(*self, IopThreadStatus::kWaitingEvent);
    return 0;
  }
  const auto done = [this, id, bits, mode] {
    const IopEventFlag* f = findEventFlag(id);
    return !f || eventSatisfied(f->bits, bits, mode);
  };
  if (!blockingWait || !blockingWait(done)) return kIopErrorEventNotMet;
  const auto again = eventFlags_.find(id);
  if (again == eventFlags_.end()) return kIopErrorNoRecord;
  takeEvent(again->second, mode, result);
  return 0;
}

bool NativeIopKernel::referEventFlagStatus(int32_t id, uint32_t address) {
  const IopEventFlag* f = findEventFlag(id);
  if (!f) return false;
  if (address != 0) {
    const uint32_t words[] = {f->attribute, f->option, f->bits, f->bits,
                              waitersOf(IopThreadStatus::kWaitingEvent, id)};
    writeWords(memory_, address, words);
  }
  return true;
}

bool NativeIopKernel::dispatchEventImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  const int32_t id = asInt(a0);
  switch (ordinal) {
    case 4:
      return answerImport(state, createEventFlag(memory_.read32(a0), memory_.read32(a0 + 4), memory_.read32(a0 + 8)));
    case 5:
      return answerImport(state, deleteEventFlag(id));
    case 6:
    case 7:
      return answerImport(state, setEventFlag(id, a1) ? 0 : kIopErrorNoRecord);
    case 8:
    case 9: {
      const auto it = eventFlags_.find(id);
      if (it == eventFlags_.end()) return answerImport(state, kIopErrorNoRecord);
      // a1 holds the bits to keep: 0x0F with 0xFFFFFFFE becomes 0x0E. Removing bits cannot meet a
      // wait, so no waiter needs checking.
      it->second.bits &= a1;
      return answerImport(state, 0);
    }
    case 10:
    case 11:
      // Ordinal 11 polls: it answers kIopErrorEventNotMet at once where ordinal 10 would wait.
      return answerImport(state, waitEventFlag(id, a1, state.gpr[kA2], state.gpr[kA3], state, ordinal == 11));
    case 13:
    case 14:
      return answerImport(state, referEventFlagStatus(id, a1) ? 0 : kIopErrorNoRecord);
    default:
      return false;
  }
}

}  // namespace zant::iop::detail
