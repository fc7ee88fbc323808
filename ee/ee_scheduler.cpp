// The scheduler's run loop, emulated time, timed and external events, the
// vertical blank, the idle wait and the debug snapshot.

#include "ee/ee_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ee/ee_context.h"
#include "ee/ps2_syscalls.h"
#include "gs/gs_worker_services.h"
#include "runtime/host_control.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "shell/crash.h"
#include "shell/frame_dump_settings.h"

namespace {

// The scheduler that postExternalEvent reaches from any thread; null while none is registered, and
// events posted then are dropped.
constinit std::atomic<EeScheduler*> gProcessScheduler{nullptr};
// The context guest code is running on, set by run() just around the call into a guest function
// and null otherwise. The crash report line reads it.
constinit std::atomic<R5900Context*> gPublishedContext{nullptr};

// Set, not empty and not starting with '0'.
bool envSwitch(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// Deadlines are nanoseconds since the steady clock's epoch, the same count now() returns, so the
// two can be compared and added to directly. Both waits on the condition variable may return
// early, so callers test their condition again in a loop.
class SteadyHostClock final : public ee::HostClock {
 public:
  constexpr SteadyHostClock() = default;
  int64_t now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline) override {
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  }
  void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override { cv.wait(lock); }
  void pause(int64_t ns) override { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
};


template <typename Map>
void prepareMap(Map& map) {
  // With a load factor of 1 and at least eight buckets, the first eight entries go in without a
  // rehash.
  map.clear();
  map.max_load_factor(1.0f);
  map.rehash(8);
}

uint64_t gsRegister(PS2Memory& memory, uint32_t word) {
  // A relaxed atomic load gives a whole 64-bit value but no order between one register and the
  // next.
  return std::atomic_ref<uint64_t>(memory.gsPrivileged[word]).load(std::memory_order_relaxed);
}

}  // namespace

namespace ee {

HostClock& steadyHostClock() {
  static SteadyHostClock clock;
  return clock;
}

// Answers whether a dump falls on this frame or within the next 20. With a dump every 100 frames,
// frame 79 answers no, 80 to 99 yes, and 100 yes as a dump frame itself. A period of 20 or less
// answers yes for every frame. The search needs dumps.frames sorted in ascending order.
bool FramePacing::dumpAhead(uint64_t frame) const {
  const uint64_t every = dumps.everyFrames;
  if (every != 0) {
    const uint64_t m = frame % every;
    if (m == 0 || m + 20 >= every) return true;
  }
  auto it = std::lower_bound(dumps.frames.begin(), dumps.frames.end(), frame);
  return it != dumps.frames.end() && *it <= frame + 20;
}

}  // namespace ee

// ---------------------------------------------------------------------------
// Process-wide switches

bool turboEnabled() {
  // Read from the environment once, at the first call; a later change of the variable has no
  // effect.
  static const bool on = envSwitch("ZANT_TURBO");
  return on;
}

uint64_t gsFinishDelayCyclesSetting() {
  static const uint64_t cycles = [] {
    const char* v = std::getenv("ZANT_GS_FINISH_DELAY_US");
    if (v == nullptr || *v == '\0') return uint64_t{0};
    const uint64_t us = std::strtoull(v, nullptr, 10);
    // Multiplying before dividing keeps the fraction of a cycle count that whole cycles per
    // microsecond would lose. Text without leading digits parses as 0, which means no delay.
    return us * ee::kEeClockHz / 1000000;
  }();
  return cycles;
}

// The text is a time, optionally followed by a colon and a message. Only the first colon splits
// it, so the message may hold colons of its own; without one the default message stays. Null
// leaves the settings as constructed.
CrashTestSettings crashTestSettingsFrom(const char* text) {
  CrashTestSettings s;
  if (text == nullptr) return s;
  s.frame = zant::debug::secondsToFrame(text);
  if (const char* colon = std::strchr(text, ':')) s.text = colon + 1;
  return s;
}

const CrashTestSettings& crashTestSettings() {
  static const CrashTestSettings settings = crashTestSettingsFrom(std::getenv("ZANT_CRASH_TEST"));
  return settings;
}

namespace {

// Every scheduler gets the same values, however often one is constructed, since each variable is
// read once and kept in a static.
ee::SchedulerOptions optionsFromEnvironment() {
  ee::SchedulerOptions o;
  o.turbo = turboEnabled();
  o.gsFinishDelayCycles = gsFinishDelayCyclesSetting();
  static const char* const sifDelay = std::getenv("ZANT_SIF_RPC_DELAY_US");
  if (sifDelay != nullptr) {
    o.sifRpcDelaySet = true;
    o.sifRpcDelayText = sifDelay;
  }
  o.crashFrame = crashTestSettings().frame;
  o.crashText = crashTestSettings().text;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

EeScheduler::EeScheduler(PS2Runtime* runtime, ee::HostClock* clock)
    : runtime_(runtime),
      memory_(&runtime->memory),
      clock_(clock ? clock : &ee::steadyHostClock()),
      options_(optionsFromEnvironment()) {
  // The kernel's calls serve the runtime's syscall entry from now on.
  ps2_syscalls::bindSyscallDispatcher();
  // A crash report names where the emulated CPU was.
  zant::crash::addReportLineProvider(&guestContextReportLine);
  prepareMap(threads);
  prepareMap(semaphores);
  prepareMap(eventFlags);
  prepareMap(alarms);
  prepareMap(wakeFunctions);
  prepareMap(intcHandlers);
  prepareMap(dmacHandlers);
  prepareMap(invocationStacks_);
  // The memory keeps a pointer into this object from here on, so the destructor has to take it
  // back.
  memory_->timerWatch = &checkAt_;
}

EeScheduler::~EeScheduler() {
  // Another scheduler may have put its own word here since; only this one's pointer is withdrawn.
  // The process-wide pointer below is treated the same way.
  if (memory_->timerWatch == &checkAt_) memory_->timerWatch = nullptr;
  requestShutdown();
  EeScheduler* self = this;
  gProcessScheduler.compare_exchange_strong(self, nullptr);
}

// May be called from any thread. The flag is set under the event mutex because the waits test it
// under that mutex: otherwise it could change between a waiter's test and its sleep, and the
// wake-up would be lost.
void EeScheduler::requestShutdown() {
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    shutdown_.store(true, std::memory_order_relaxed);
    askAttention();
  }
  eventCv_.notify_all();
}

void EeScheduler::setProcessScheduler(EeScheduler* scheduler) { gProcessScheduler.store(scheduler); }
EeScheduler* EeScheduler::processScheduler() { return gProcessScheduler.load(); }

void EeScheduler::setCurrentGuestContext(R5900Context* ctx) { gPublishedContext.store(ctx, std::memory_order_release); }
R5900Context* EeScheduler::publishedGuestContext() { return gPublishedContext.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------
// Start

void EeScheduler::resetState() {
  // Swapping with an empty deque also gives back the storage, which clear() need not do.
  for (auto& q : readyQueues) std::deque<int32_t>().swap(q);
  threads.clear();
  semaphores.clear();
  eventFlags.clear();
  alarms.clear();
  wakeFunctions.clear();
  intcHandlers.clear();
  dmacHandlers.clear();

  nextWakeFunctionKey = 0;
  sifRpcWakeCounter = 0;
  // Id 1 belongs to the main thread that start() creates. Carriers count down from -1, so the sign
  // of an id tells the two sorts apart.
  nextThreadId = 2;
  nextCarrierId = -1;
  nextSemaphoreId = 1;
  nextEventFlagId = 1;
  nextAlarmId = 1;
  nextIntcHandlerId = 1;
  nextDmacHandlerId = 1;
  intcHeadOrder = 0;
  intcTailOrder = 1000;
  dmacHeadOrder = 0;
  dmacTailOrder = 1000;
  // Both masks start with every bit set.
  intcMask = 0xFFFFFFFFu;
  dmacMask = 0xFFFFFFFFu;
  currentThreadId_ = 0;
  switchRequested_ = false;
  rotate_ = false;
  inInterruptHandler_ = false;
  pendingTimerInterrupts_ = 0;
  lastGsBits_ = 0;
  cycles_ = 0;
  sliceEnd_ = ee::kSliceCycles;
  // At 0 the first charge is sure to take the slow path, which works out the real check value.
  checkAt_.store(0, std::memory_order_relaxed);
  shutdown_.store(false, std::memory_order_relaxed);
  attention_.store(false, std::memory_order_relaxed);
  snapshotCountdown_ = 0;
}

// Puts the scheduler back to its first state and makes the caller's context thread 1. The reset
// comes first: it empties the maps and queues that thread 1 is then entered in, and zeroes the
// cycle count from which the first vertical blank is dated.
void EeScheduler::start(uint8_t* rdram, const R5900Context& mainContext) {
  ownerThread_ = std::this_thread::get_id();
  started_ = true;
  rdram_ = rdram;
  memory_->timerWatch = &checkAt_;
  resetState();
  {
    // Other threads may post events at any time, so these queues are emptied under their mutex. A
    // next deadline of 0 stands for no timed event.
    std::lock_guard<std::mutex> lock(eventMutex_);
    externalEvents_.clear();
    timedEvents_.clear();
    pendingInvocations_.clear();
    nextDeadline_.store(0, std::memory_order_relaxed);
  }
  eventSequence_ = 0;
  invocationSequence_ = 0;
  frameCount_.store(0, std::memory_order_relaxed);
  vblankFlagAddress = 0;
  frameCountAddress = 0;
  vblankCallbackPc = 0;
  vblankCallbackGp = 0;
  vblankCallbackSp = 0;
  std::atomic_ref<uint64_t>(memory_->gsPrivileged[PS2Memory::kVblankCount]).store(0, std::memory_order_relaxed);
  memory_->resetTimers();

  EeThread main;
  main.id = 1;
  main.context = mainContext;
  main.entry = mainContext.pc;
  main.gp = mainContext.r[28].u32[0];
  main.initialPriority = 0;
  main.currentPriority = 0;
  main.status = EeThreadStatus::Ready;
  threads.emplace(1, std::move(main));
  readyQueues[0].push_back(1);

  // Thread 1 starts on the stack at the top of RDRAM: carving stays below it.
  recordThreadStack(guest_stack::kRegionHigh - guest_stack::kInitialStackBytes, guest_stack::kRegionHigh);

  // The first vertical blank lies one period ahead on both clocks. Each one then schedules its
  // successor, so this is the only one entered from outside that chain.
  scheduleEvent(cycles_ + ee::kVblankPeriodCycles, clock_->now() + ee::kVblankPeriodNs,
                SchedulerEvent{SchedulerEventKind::VblankStart, {}, 0, 0});
  publishSnapshot();
}

// Takes the first thread of the lowest-numbered queue that holds one: a lower number is a higher
// priority, and equals run in queue order. The thread leaves its queue, so the caller must make it
// current. An id whose thread has gone is used up and gives null.
EeThread* EeScheduler::popReadyThread() {
  for (auto& q : readyQueues) {
    if (q.empty()) continue;
    const int32_t id = q.front();
    q.pop_front();
    auto it = threads.find(id);
    return it == threads.end() ? nullptr : &it->second;
  }
  return nullptr;
}

// A caller without an RDRAM base keeps the one the scheduler has: guest code
// resumed later is always handed a base it can load and store through.
void EeScheduler::bindGuestContext(R5900Context* caller, uint8_t* rdram) {
  if (!rdram) rdram = rdram_;
  // The first bind copies the caller's registers into thread 1 and makes it current at once,
  // without passing through run().
  if (!started_) {
    start(rdram, *caller);
    if (EeThread* t = popReadyThread()) {
      t->status = EeThreadStatus::Running;
      currentThreadId_ = t->id;
      rotate_ = false;
      sliceEnd_ = cycles_ + ee::kSliceCycles;
    }
    return;
  }
  rdram_ = rdram;
  // With a thread already current only the RDRAM base changes. Otherwise thread 1 is taken out of
  // whatever it was linked into, so that it cannot be both running and queued, and gets a fresh
  // slice.
  if (currentThreadId_ != 0) return;
  auto it = threads.find(1);
  if (it == threads.end()) return;
  EeThread& t = it->second;
  unlinkThread(t);
  t.status = EeThreadStatus::Running;
  currentThreadId_ = 1;
  rotate_ = false;
  sliceEnd_ = cycles_ + ee::kSliceCycles;
}

// ---------------------------------------------------------------------------
// State

EeThread* EeScheduler::currentThread() {
  if (currentThreadId_ == 0) return nullptr;
  auto it = threads.find(currentThreadId_);
  return it == threads.end() ? nullptr : &it->second;
}

EeThread* EeScheduler::findThread(int32_t id) {
  auto it = threads.find(id);
  return it == threads.end() ? nullptr : &it->second;
}

R5900Context* EeScheduler::currentContext() {
  EeThread* t = currentThread();
  return t ? &t->contextInUse() : nullptr;
}

// Records where thread 1 is or, if it has gone, the live thread with the lowest positive id.
// Carriers are passed over. If no thread qualifies, the last recorded position stays.
void EeScheduler::recordGuestPosition() {
  const EeThread* chosen = nullptr;
  auto one = threads.find(1);
  if (one != threads.end()) {
    chosen = &one->second;
  } else {
    for (const auto& [id, t] : threads)
      if (id >= 1 && t.status != EeThreadStatus::Dormant && (!chosen || id < chosen->id)) chosen = &t;
  }
  if (!chosen) return;
  const R5900Context& c = chosen->contextInUse();
  runtime_->guestPc.store(c.pc, std::memory_order_relaxed);
  runtime_->guestRa.store(c.r[31].u32[0], std::memory_order_relaxed);
  runtime_->guestSp.store(c.r[29].u32[0], std::memory_order_relaxed);
  runtime_->guestGp.store(c.r[28].u32[0], std::memory_order_relaxed);
}

namespace {

void copyMainContext(EeScheduler& s, PS2Runtime* runtime) {
  // Copies the thread's own registers, not those of an invocation that may be running on top of
  // them.
  if (EeThread* one = s.findThread(1)) runtime->mainContext = one->context;
}

}  // namespace

void EeScheduler::publishSnapshot() {
  // Built into scratch vectors that keep their capacity: the published
  // vectors are swapped in and out under the mutex, so that a rebuild at
  // every state change allocates nothing once the vectors have grown.
  EeSchedulerSnapshot& snap = scratch_;
  snap.threads.clear();
  snap.semaphores.clear();
  snap.eventFlags.clear();
  for (const auto& [id, t] : threads) {
    // Carriers have negative ids and stay out of the snapshot.
    if (id < 0) continue;
    const R5900Context& c = t.contextInUse();
    EeThreadRow row{};
    row.id = id;
    row.pc = c.pc;
    row.ra = c.r[31].u32[0];
    row.sp = c.r[29].u32[0];
    row.gp = c.r[28].u32[0];
    row.entry = t.entry;
    row.stack = t.stack;
    row.stackSize = t.stackSize;
    row.creationGp = t.gp;
    row.initialPriority = t.initialPriority;
    row.currentPriority = t.currentPriority;
    row.status = static_cast<uint8_t>(t.status);
    row.waitKind = static_cast<uint8_t>(t.waitRequest.kind);
    // Only semaphore and event flag waits name an object; for other waits waitId keeps its initial
    // value.
    if (const auto* s = std::get_if<SchedulerRequest::SemaphoreWait>(&t.waitRequest.alternative))
      row.waitId = s->id;
    else if (const auto* f = std::get_if<SchedulerRequest::EventFlagWait>(&t.waitRequest.alternative))
      row.waitId = f->id;
    row.suspendCount = t.suspendCount;
    row.wakeupCount = t.wakeupCount;
    row.invocationDepth = static_cast<int32_t>(t.invocations.size());
    snap.threads.push_back(row);
  }
  for (const auto& [id, s] : semaphores)
    snap.semaphores.push_back({id, s.count, s.maxCount, static_cast<int32_t>(s.waiters.size())});
  for (const auto& [id, f] : eventFlags)
    snap.eventFlags.push_back({id, f.bits, f.initBits, f.attr, static_cast<int32_t>(f.waiters.size())});
  auto byId = [](const auto& a, const auto& b) { return a.id < b.id; };
  // The hash maps give no fixed order, so sorting by id keeps the rows in place from one snapshot
  // to the next.
  std::sort(snap.threads.begin(), snap.threads.end(), byId);
  std::sort(snap.semaphores.begin(), snap.semaphores.end(), byId);
  std::sort(snap.eventFlags.begin(), snap.eventFlags.end(), byId);

  // The lock covers only the swaps and a few words, so a reader does not hold up the game thread
  // while rows are built. The sequence number grows by one per publication, which lets a reader
  // notice a new one.
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  published_.sequence = ++snapshotSequence_;
  published_.cycles = cycles_;
  published_.sliceEnd = sliceEnd_;
  published_.nextDeadline = nextDeadline();
  published_.currentThreadId = currentThreadId_;
  published_.threads.swap(snap.threads);
  published_.semaphores.swap(snap.semaphores);
  published_.eventFlags.swap(snap.eventFlags);
}

EeSchedulerSnapshot EeScheduler::snapshot() const {
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  return published_;
}

// Gives a thread to run an invocation on when no guest thread is ready. An idle carrier is used
// again, the one nearest to zero first (-1 before -2); a new one is made only when all the others
// are busy.
EeThread& EeScheduler::carrierThread() {
  EeThread* best = nullptr;
  for (auto& [id, t] : threads)
    if (t.isCarrier() && t.status == EeThreadStatus::Dormant && t.invocations.empty() && (!best || id > best->id))
      best = &t;
  if (best) return *best;
  EeThread carrier;
  carrier.id = nextCarrierId--;
  carrier.status = EeThreadStatus::Dormant;
  return threads.emplace(carrier.id, std::move(carrier)).first->second;
}

// ---------------------------------------------------------------------------
// Run loop

// A carrier is not preempted, as an interrupt handler is not on the console:
// it keeps the CPU until its invocation has ended, and the switch happens
// then; having nothing of its own to go on with, it ends there. A current
// thread that is no longer Running suspended itself from an interrupt
// handler: it keeps the CPU until the invocations on it have ended, so that
// its own context is whole again, and then leaves it without going back to a
// ready queue.
bool EeScheduler::takeSwitch() {
  if (EeThread* t = currentThread()) {
    if (t->isCarrier()) {
      if (!t->invocations.empty()) return false;
      terminateThread(*t);
    } else if (t->status == EeThreadStatus::Running) {
      // yieldAnswer sets rotate_ when a slice has run out with a thread of equal or better
      // priority waiting. makeReady gets the inverse, so it can tell that case from a plain
      // preemption.
      makeReady(*t, !rotate_);
    } else if (!t->invocations.empty()) {
      return false;
    }
  }
  // The request is cleared only on this path. Where the function answered false it stays set, and
  // a later pass tries again once the invocations have ended.
  currentThreadId_ = 0;
  switchRequested_ = false;
  rotate_ = false;
  return true;
}

void EeScheduler::crashTest() {
  // Frame 0 means no crash test. run() calls this after publishing the guest context, so the crash
  // report can name a guest position.
  if (options_.crashFrame == 0 || frameCount() < options_.crashFrame) return;
  if (crash_) crash_(options_.crashText.c_str());
  std::fprintf(stderr, "ZANT_CRASH_TEST: crashing on purpose (%s)\n", options_.crashText.c_str());
  std::fflush(stderr);
  std::abort();
}

// Each pass handles events, makes sure something is current, and then does one thing with it:
// resumes it, ends it, starts an invocation on it or calls one guest function. Most branches go
// back to the top, so that events and shutdown are looked at between any two steps.
void EeScheduler::run() {
  running_.store(true, std::memory_order_relaxed);
  try {
    while (!shutdown_.load(std::memory_order_relaxed)) {
      processEvents();
      if (shutdown_.load(std::memory_order_relaxed)) break;

      if (currentThreadId_ == 0) {
        if (EeThread* t = popReadyThread()) {
          t->status = EeThreadStatus::Running;
          currentThreadId_ = t->id;
          sliceEnd_ = cycles_ + ee::kSliceCycles;
          rotate_ = false;
        } else if (pendingInvocations_.empty()) {
          // Before sleeping, the GS worker gets the chance to finish. A true answer starts a new
          // pass, where processEvents looks at the interrupt bits again.
          if (!GsWorker::instance().signalFinishMasked() && GsWorker::instance().waitIdle(EeWaitSite::Idle))
            continue;
          // The state is published before the sleep, since nothing refreshes it until the wait
          // ends.
          copyMainContext(*this, runtime_);
          recordGuestPosition();
          publishSnapshot();
          idleWait();
          continue;
        } else {
          // No thread is ready but an invocation is waiting, so a carrier is made current to run
          // it. Invocations are taken in the order they were queued.
          EeThread& carrier = carrierThread();
          carrier.status = EeThreadStatus::Running;
          currentThreadId_ = carrier.id;
          sliceEnd_ = cycles_ + ee::kSliceCycles;
          rotate_ = false;
          GuestInvocation inv = std::move(pendingInvocations_.front());
          pendingInvocations_.pop_front();
          pushInvocation(carrier, std::move(inv));
        }
      }

      EeThread* t = currentThread();
      if (!t) {
        // The current id no longer names a thread. Clearing it lets the next pass choose another.
        currentThreadId_ = 0;
        continue;
      }
      if (t->resumeFunction) {
        // Moved out and cleared before the call, so that it runs once even if it throws and may
        // set a new one for the next resume.
        auto resume = std::move(t->resumeFunction);
        t->resumeFunction = nullptr;
        try {
          resume(t->contextInUse());
        } catch (const EeDispatcherTransfer&) {
        }
        // The resume function may have blocked, ended or switched the thread, so the old pointer
        // is not used again.
        t = currentThread();
        if (!t) continue;
      }

      R5900Context& c = t->contextInUse();
      // One pass in kSnapshotPeriod publishes. With a period of 4, for example, that would be
      // passes 1, 5 and 9. State changes elsewhere publish on their own.
      if (snapshotCountdown_ == 0) {
        copyMainContext(*this, runtime_);
        publishSnapshot();
        snapshotCountdown_ = ee::kSnapshotPeriod - 1;
      } else {
        --snapshotCountdown_;
      }
      runtime_->guestPc.store(c.pc, std::memory_order_relaxed);
      runtime_->guestRa.store(c.r[31].u32[0], std::memory_order_relaxed);
      runtime_->guestSp.store(c.r[29].u32[0], std::memory_order_relaxed);
      runtime_->guestGp.store(c.r[28].u32[0], std::memory_order_relaxed);

      // A program counter of 0 marks the end of the code in use: of the topmost invocation if
      // there is one, else of the thread.
      if (c.pc == 0) {
        if (!t->invocations.empty()) {
          // Taken off the stack before its completion runs, so that contextInUse() already gives
          // the context underneath, where the completion can put its result.
          GuestInvocation done = std::move(t->invocations.back());
          t->invocations.pop_back();
          if (done.completion) {
            try {
              done.completion(done.context, t->contextInUse());
            } catch (const EeDispatcherTransfer&) {
            }
          }
        } else {
          terminateThread(*t);
          currentThreadId_ = 0;
          copyMainContext(*this, runtime_);
          recordGuestPosition();
          publishSnapshot();
        }
        continue;
      }

      // A waiting invocation borrows the current thread, but only one that carries none yet; the
      // rest stay queued until it has ended. The new pass then runs it.
      if (!pendingInvocations_.empty() && t->invocations.empty()) {
        GuestInvocation inv = std::move(pendingInvocations_.front());
        pendingInvocations_.pop_front();
        pushInvocation(*t, std::move(inv));
        continue;
      }

      // The target must be word-aligned and have a function. A bad target inside an invocation
      // only ends that invocation, as pc 0 does on the next pass, and the thread under it goes on.
      // In a thread's own code it is reported and the thread terminated.
      if ((c.pc & 3) != 0 || !PS2Runtime::hasFunction(c.pc)) {
        if (!t->invocations.empty()) {
          c.pc = 0;
        } else {
          PS2Runtime::reportMissingTarget(runtime_, rdram_, &c, c.pc, c.pc, GuestBranchKind::DirectJump,
                                          "EE scheduler");
          terminateThread(*t);
          currentThreadId_ = 0;
        }
        continue;
      }

      GuestFunction fn = runtime_->lookupFunction(c.pc);
      // Every dispatch costs some cycles, so time moves on even if the guest functions charge
      // none. On a yield the function is not called; pc is unchanged, so a later pass comes back
      // to it.
      if (shouldYield(ee::kResumeChargeCycles)) continue;
      inInterruptHandler_ =
          !t->invocations.empty() && t->invocations.back().kind == GuestInvocationKind::InterruptHandler;
      // The flag and the published context hold only while the guest function is on the stack.
      // They are cleared whether it returns or leaves by EeDispatcherTransfer, which is a normal
      // way back to this loop.
      inGuestCode_.store(true, std::memory_order_relaxed);
      setCurrentGuestContext(&c);
      crashTest();
      try {
        fn(rdram_, &c, runtime_);
      } catch (const EeDispatcherTransfer&) {
      }
      setCurrentGuestContext(nullptr);
      inGuestCode_.store(false, std::memory_order_relaxed);
      inInterruptHandler_ = false;

      processEvents();
      if (switchRequested_ && currentThreadId_ != 0) takeSwitch();
    }
  } catch (...) {
    // For any other exception the same state is cleared and a last snapshot published before it
    // goes on to the caller.
    setCurrentGuestContext(nullptr);
    inGuestCode_.store(false, std::memory_order_relaxed);
    inInterruptHandler_ = false;
    running_.store(false, std::memory_order_relaxed);
    publishSnapshot();
    throw;
  }
  inGuestCode_.store(false, std::memory_order_relaxed);
  running_.store(false, std::memory_order_relaxed);
  copyMainContext(*this, runtime_);
  publishSnapshot();
}

// ---------------------------------------------------------------------------
// Emulated time

// A FINISH or SIGNAL bit of CSR that IMR does not mask and that has not been
// delivered since it was set.
// (Both bits clear, the common case, needs no look at IMR.)
[[gnu::always_inline]] inline bool EeScheduler::gsBitsUndelivered(const PS2Memory* memory) const {
  const uint64_t csr = PS2Memory::loadPrivileged(&memory->gsPrivileged[PS2Memory::kCsr]);
  if ((csr & 3) == 0) [[likely]]
    return false;
  const uint64_t imr = memory->gsPrivileged[PS2Memory::kImr];
  // The mask bits of IMR lie eight above the CSR bits they cover. With CSR 2 and IMR 0x100, bit 0
  // is masked and bit 1 is not, so the answer is true; once that bit has been delivered
  // lastGsBits_ holds 2 and the answer is false.
  return (csr & ~((imr >> 8) | lastGsBits_) & 3) != 0;
}

// Every charge of guest code comes here. The charge goes onto each clock: the
// EE's count and the pending counters of the timers and of a batching IOP
// clock. The answer says whether the scheduler may have anything to do now:
// the count has reached checkAt_ (the slice end, the next timed event, the
// timers' next step and attention folded into one), the IOP clock is due or a
// GS interrupt bit waits. Kept inline and free of calls, so that the common
// case is a few loads, adds and compares and nothing is stepped.
[[gnu::always_inline]] inline bool EeScheduler::chargeClocks(uint32_t d) {
  PS2Memory* const memory = memory_;
  const ee::CycleBatch iop = iopBatch_;
  const uint64_t now = cycles_ + d;
  cycles_ = now;
  memory->gatherTimerCycles(d);
  // The charge has its own statement, so that no short circuit in the answer below can leave the
  // IOP's cycles out.
  const bool iopDue = iop.pending != nullptr && iop.charge(d);
  return iopDue || now >= checkAt_.load(std::memory_order_relaxed) || gsBitsUndelivered(memory);
}

// The rest of a charge, once chargeClocks has found something: the due clocks
// step (on the cycles gathered so far) and anything raised asks for attention.
// Leaves checkAt_ to be worked out again.
[[gnu::always_inline]] inline void EeScheduler::settleClocks(uint32_t d) {
  // Zero, because chargeClocks has already gathered these cycles; passing d would count them
  // twice.
  if (const uint32_t raised = memory_->advanceTimers(0)) pendingTimerInterrupts_ |= raised;
  if (iopBatch_.pending != nullptr) {
    // A batching clock runs only when its threshold is reached. One without a batch is stepped by
    // d on every charge, which is why refoldCheck holds checkAt_ at 0 for it.
    if (iopBatch_.due()) iopRun_(iop_);
  } else if (iopAdvance_) {
    iopAdvance_(iop_, d);
  }
  if (pendingTimerInterrupts_ != 0 || gsBitsUndelivered(memory_)) askAttention();
}

void EeScheduler::askAttention() {
  // Already asked for and folded in: only the game thread clears attention,
  // under the event mutex that other threads hold here.
  if (attention_.load(std::memory_order_relaxed) && checkAt_.load(std::memory_order_relaxed) == 0) return;
  // Attention is stored first and the check lowered after, the reverse of refoldCheck, which
  // stores the check and then reads attention again. With sequentially consistent order at least
  // one side sees the other's word, so a request is not lost.
  attention_.store(true);
  lowerCheck(0);
}

void EeScheduler::lowerCheck(uint64_t at) {
  // Only ever lowers the check: with 500 stored, 300 replaces it and 700 does nothing. A failed
  // exchange reloads v, so the loop ends as soon as another thread has gone lower still.
  uint64_t v = checkAt_.load();
  while (at < v && !checkAt_.compare_exchange_weak(v, at)) {
  }
}

[[gnu::always_inline]] inline void EeScheduler::refoldCheck() {
  // While attention is set the check stays 0 (charges that go on before the
  // run loop has taken it cost no more than this).
  if (attention_.load(std::memory_order_relaxed) && checkAt_.load(std::memory_order_relaxed) == 0) return;
  // Takes the earliest cycle at which anything can be due. With the count at 5000, the slice end
  // at 9000, a timer step 1000 cycles away and a deadline of 7500, the check becomes 6000. A
  // waiting interrupt, attention or an IOP clock without a batch gives 0, and every charge then
  // takes the slow path.
  uint64_t at = sliceEnd_;
  if (pendingTimerInterrupts_ != 0 || attention_.load() || (iopBatch_.pending == nullptr && iopAdvance_ != nullptr))
    at = 0;
  else
    at = std::min(at, cycles_ + memory_->cyclesToTimerStep());
  const uint64_t deadline = nextDeadline_.load();
  if (deadline != 0) at = std::min(at, deadline);
  checkAt_.store(at);
  // Attention or a timed event asked for by another thread between the reads
  // and the store is caught by the second reads (that side lowers checkAt_
  // after it stores its own word).
  if (attention_.load()) lowerCheck(0);
  if (const uint64_t again = nextDeadline_.load(); again != 0) lowerCheck(again);
}

// Charges time without asking whether to yield; idleWait uses it to move the clock forward. A
// charge of 0 counts as 1, so the call always advances.
void EeScheduler::advanceTime(uint32_t n) {
  const uint32_t d = n > 1 ? n : 1;
  if (!chargeClocks(d)) return;
  settleClocks(d);
  refoldCheck();
}

bool EeScheduler::shouldYield(uint32_t n) {
  bool answer;
  if (chargeNativeCycleBudget(n, answer)) [[unlikely]]
    return answer;
  const uint32_t d = n > 1 ? n : 1;
  if (!chargeClocks(d)) [[likely]]
    return false;
  return yieldSlow(d);
}

// The reasons to leave guest code, most urgent first: attention or shutdown, a timed event that is
// due, then the end of the slice.
[[gnu::always_inline]] inline bool EeScheduler::yieldAnswer(uint64_t now) {
  if (attention_.load(std::memory_order_relaxed) || shutdown_.load(std::memory_order_relaxed)) {
    ++schedulerYieldCount;
    return true;
  }
  const uint64_t deadline = nextDeadline_.load(std::memory_order_relaxed);
  if (deadline != 0 && now >= deadline) {
    // Attention stays set until processEvents clears it, so further charges on the way out of
    // guest code also answer yes.
    askAttention();
    ++schedulerYieldCount;
    return true;
  }
  if (now >= sliceEnd_) {
    // A carrier's invocation runs on to its end (see takeSwitch).
    const EeThread* t = currentThread();
    if (t && t->status == EeThreadStatus::Running && !t->isCarrier()) {
      // Queues up to and including the thread's own priority count: at priority 5, a ready thread
      // at 5 or better takes over, one at 6 does not. The clamp keeps the index inside the queue
      // array.
      const int32_t p = std::clamp(t->currentPriority, 0, ee::kPriorityCount - 1);
      for (int32_t q = 0; q <= p; ++q) {
        if (!readyQueues[q].empty()) {
          switchRequested_ = true;
          rotate_ = true;
          ++schedulerYieldCount;
          return true;
        }
      }
    }
    // Nobody is waiting who may take over, so the thread goes on with a new slice.
    rotate_ = false;
    sliceEnd_ = cycles_ + ee::kSliceCycles;
  }
  return false;
}

[[gnu::noinline]] bool EeScheduler::yieldSlow(uint32_t d) {
  // The count is taken before the clocks settle, so the answer belongs to the charge that was
  // made. The refold comes last because settling moves the timers and the answer may have moved
  // the slice end.
  const uint64_t now = cycles_;
  settleClocks(d);
  const bool answer = yieldAnswer(now);
  refoldCheck();
  return answer;
}

// ---------------------------------------------------------------------------
// Events

void EeScheduler::cancelTimedEvents(SchedulerEventKind kind, uint32_t word) {
  std::lock_guard<std::mutex> lock(eventMutex_);
  timedEvents_.erase(std::remove_if(timedEvents_.begin(), timedEvents_.end(),
                                    [&](const TimedEvent& e) { return e.event.kind == kind && e.event.word == word; }),
                     timedEvents_.end());
  // The cancelled event may have been the earliest one.
  updateNextDeadline();
}

// Call with eventMutex_ held, since it walks timedEvents_. Equal deadlines go to the event
// scheduled first. This only lowers checkAt_: when the next deadline moves later the old check
// stays, which costs one early slow pass before refoldCheck corrects it.
void EeScheduler::updateNextDeadline() {
  const TimedEvent* best = nullptr;
  for (const TimedEvent& e : timedEvents_)
    if (!best || e.cycleDeadline < best->cycleDeadline ||
        (e.cycleDeadline == best->cycleDeadline && e.sequence < best->sequence))
      best = &e;
  const uint64_t deadline = best ? best->cycleDeadline : 0;
  nextDeadline_.store(deadline);
  if (deadline != 0) lowerCheck(deadline);
}

std::vector<TimedEvent> EeScheduler::timedEvents() const {
  std::lock_guard<std::mutex> lock(eventMutex_);
  return timedEvents_;
}

// An event has two deadlines: the emulated cycle it belongs to and the host time before which it
// is held back.
void EeScheduler::scheduleEvent(uint64_t cycleDeadline, int64_t hostDeadline, SchedulerEvent event) {
  {
    std::lock_guard<std::mutex> lock(eventMutex_);
    TimedEvent e;
    e.cycleDeadline = cycleDeadline;
    // In turbo the host deadline is 1 ns, which has long passed, so only the cycle count decides.
    e.hostDeadline = options_.turbo ? 1 : hostDeadline;
    e.event = event;
    e.sequence = ++eventSequence_;
    timedEvents_.push_back(e);
    updateNextDeadline();
  }
  eventCv_.notify_one();
}

void EeScheduler::postExternalEvent(SchedulerEvent event) {
  EeScheduler* s = gProcessScheduler.load();
  if (!s) return;
  // Shutdown is not queued: it sets its flag directly, which also ends the waits that look at it.
  if (event.kind == SchedulerEventKind::Shutdown) {
    s->requestShutdown();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s->eventMutex_);
    // Queued and flagged under one lock. processEvents clears attention under the same lock after
    // finding the queue empty, so it cannot wipe out the request of an event it has not seen.
    s->externalEvents_.push_back(event);
    s->askAttention();
  }
  s->eventCv_.notify_one();
}

void postGsFinishEvent() {
  // Only the first of two steps: dispatchEvent answers it with a second, timed event that does the
  // check after the configured delay.
  EeScheduler::postExternalEvent(SchedulerEvent{SchedulerEventKind::GsFinish, {}, ee::kGsFinishSeen, 0});
}

bool EeScheduler::hasPendingWork() const {
  if (shutdown_.load(std::memory_order_relaxed) || attention_.load(std::memory_order_relaxed) || switchRequested_ ||
      pendingTimerInterrupts_ != 0)
    return true;
  if (memory_ != nullptr) {
    const uint32_t bits =
        static_cast<uint32_t>(memory_->csr() & ~(memory_->gsPrivileged[PS2Memory::kImr] >> 8) & 3);
    // Any difference counts, a cleared bit too: gsInterruptEdge has to note the clearing before
    // the same bit can raise an interrupt again.
    if (bits != lastGsBits_) return true;
  }
  if (!pendingInvocations_.empty()) return true;
  const uint64_t deadline = nextDeadline_.load(std::memory_order_relaxed);
  if (deadline != 0 && cycles_ >= deadline) return true;
  const EeThread* thread = const_cast<EeScheduler*>(this)->currentThread();
  // Having no current thread counts as work, since the run loop must then choose one.
  return thread == nullptr || static_cast<bool>(thread->resumeFunction);
}

void EeScheduler::gsInterruptEdge() {
  const uint32_t bits =
      static_cast<uint32_t>(memory_->csr() & ~(memory_->gsPrivileged[PS2Memory::kImr] >> 8) & 3);
  // Raises one interrupt when any bit is newly set. Going from 1 to 3 raises it, staying at 3 does
  // not, and a bit that was cleared and set again raises it anew because the last line forgets
  // cleared bits.
  if (bits & ~lastGsBits_) raiseInterrupt(kInterruptControllerIntc, ee::kIntcGs);
  lastGsBits_ = bits;
}

// Takes, in this order, timed events that are due, timer interrupts, GS interrupt bits and events
// from other threads, and lastly a requested switch, so that threads woken by the earlier steps
// are already queued when it happens.
void EeScheduler::processEvents() {
  while (true) {
    // Looks without the mutex first, as this runs on every pass and usually finds nothing due. It
    // loops because a dispatched event may schedule another that is due already.
    const uint64_t deadline = nextDeadline_.load(std::memory_order_relaxed);
    if (deadline == 0 || cycles_ < deadline) break;
    std::unique_lock<std::mutex> lock(eventMutex_);
    int64_t now = clock_->now();
    if (timedEvents_.empty()) {
      nextDeadline_.store(0, std::memory_order_relaxed);
      break;
    }
    bool anyDue = false;
    int64_t w = 0;
    for (const TimedEvent& e : timedEvents_) {
      if (e.cycleDeadline > cycles_) continue;
      // The earliest host time among the events whose cycle has come.
      if (!anyDue || e.hostDeadline < w) w = e.hostDeadline;
      anyDue = true;
    }
    if (!anyDue) {
      updateNextDeadline();
      break;
    }
    // Emulated time is ahead of real time, so the game thread sleeps here; this is what holds the
    // game to its speed. An event from another thread or a shutdown breaks the sleep, and the
    // timed events stay queued for a later pass.
    if (now < w) {
      while (externalEvents_.empty() && !shutdown_.load(std::memory_order_relaxed)) {
        now = clock_->now();
        if (now >= w) break;
        clock_->sleepUntil(lock, eventCv_, w);
      }
      if (!externalEvents_.empty() || shutdown_.load(std::memory_order_relaxed)) {
        updateNextDeadline();
        break;
      }
      now = clock_->now();
    }
    // The due events move out, the others keep their order.
    std::vector<TimedEvent>& due = dueEvents_;
    due.clear();
    size_t kept = 0;
    for (const TimedEvent& e : timedEvents_) {
      // An event must be due on both clocks. At cycle 1000 and host time 50, one due at (900, 40)
      // goes out, while one at (950, 60) stays and the next turn of the loop waits for it.
      if (e.cycleDeadline <= cycles_ && e.hostDeadline <= now)
        due.push_back(e);
      else
        timedEvents_[kept++] = e;
    }
    timedEvents_.resize(kept);
    updateNextDeadline();
    lock.unlock();

    // Cycle, kind and word come before the sequence number, so simultaneous events of different
    // kinds run in the same order however they were scheduled.
    std::sort(due.begin(), due.end(), [](const TimedEvent& a, const TimedEvent& b) {
      if (a.cycleDeadline != b.cycleDeadline) return a.cycleDeadline < b.cycleDeadline;
      if (a.event.kind != b.event.kind) return a.event.kind < b.event.kind;
      if (a.event.word != b.event.word) return a.event.word < b.event.word;
      return a.sequence < b.sequence;
    });
    // A dispatch may come back here (an event that runs guest code or waits):
    // the events are taken off the shared buffer first.
    const size_t count = due.size();
    TimedEvent batch[8];
    std::vector<TimedEvent> more;
    TimedEvent* events = batch;
    if (count > std::size(batch)) {
      more.assign(due.begin(), due.end());
      events = more.data();
    } else {
      std::copy(due.begin(), due.end(), batch);
    }
    due.clear();
    for (size_t i = 0; i < count; ++i) {
      const TimedEvent& e = events[i];
      // Runs before the dispatch, and so before the frame count goes up. It also enters the next
      // blank in timedEvents_, where holdWhileGameHeld can still shift it.
      if (e.event.kind == SchedulerEventKind::VblankStart) vblankPreparation(e.cycleDeadline, e.hostDeadline);
      dispatchEvent(e.event);
    }
  }

  if (pendingTimerInterrupts_ != 0) {
    const uint32_t bits = pendingTimerInterrupts_;
    // Cleared before raising, so that bits set meanwhile are kept for the next call. Bit n stands
    // for timer n: 5 raises timers 0 and 2.
    pendingTimerInterrupts_ = 0;
    for (uint32_t n = 0; n < 4; ++n)
      if (bits & (1u << n)) raiseInterrupt(kInterruptControllerIntc, ee::kIntcTimer0 + n);
  }

  gsInterruptEdge();

  if (attention_.load(std::memory_order_relaxed)) {
    std::unique_lock<std::mutex> lock(eventMutex_);
    if (!externalEvents_.empty()) {
      // The queue is swapped out and the mutex released, since a dispatch may itself schedule or
      // post and take the same mutex.
      std::deque<SchedulerEvent> taken;
      taken.swap(externalEvents_);
      lock.unlock();
      for (const SchedulerEvent& e : taken) dispatchEvent(e);
      lock.lock();
    }
    // Attention goes only when nothing is left: a timed event whose host wait was cut short above
    // still counts, and the run loop comes back for it.
    const uint64_t deadline = nextDeadline_.load(std::memory_order_relaxed);
    if (!externalEvents_.empty() || (deadline != 0 && cycles_ >= deadline) || shutdown_.load(std::memory_order_relaxed))
      askAttention();
    else
      attention_.store(false, std::memory_order_relaxed);
  }

  if (switchRequested_) takeSwitch();
}

void EeScheduler::vblankPreparation(uint64_t cycleDeadline, int64_t hostDeadline) {
  const uint32_t lag = gsLagFrames();
  GsWorker& gs = GsWorker::instance();
  // The number the frame will have once vblankStart has counted it.
  const uint64_t next = frameCount() + 1;
  if (lag != 0) {
    DisplaySnapshot d;
    d.frame = next;
    d.pmode = gsRegister(*memory_, PS2Memory::kPmode);
    d.smode2 = gsRegister(*memory_, PS2Memory::kSmode2);
    d.dispfb1 = gsRegister(*memory_, PS2Memory::kDispfb1);
    d.display1 = gsRegister(*memory_, PS2Memory::kDisplay1);
    d.dispfb2 = gsRegister(*memory_, PS2Memory::kDispfb2);
    d.display2 = gsRegister(*memory_, PS2Memory::kDisplay2);
    d.bgcolor = gsRegister(*memory_, PS2Memory::kBgcolor);
    gs.postDisplaySnapshot(d);
    // Keeps the GS at most lag frames behind: with a lag of 2, frame 10 waits until the snapshot
    // of frame 8 is applied. The comparison also keeps the unsigned subtraction from reaching 0 or
    // wrapping. A worker thread must not wait here, since it would be waiting for its own work.
    if (next > lag && !gs.onWorkerThread() && !Vu1Worker::instance().onWorkerThread())
      gs.waitForAppliedSnapshot(next - lag);
    gsInterruptEdge();
  } else if (gs.waitIdle(EeWaitSite::Vblank)) {
    gsInterruptEdge();
  }
  // Both follow-up events are dated from this event's own deadlines, not from the present, so a
  // blank handled late does not push back the ones after it.
  scheduleEvent(cycleDeadline + ee::kVblankLengthCycles, hostDeadline + ee::kVblankLengthNs,
                SchedulerEvent{SchedulerEventKind::VblankEnd, {}, 0, next});
  scheduleEvent(cycleDeadline + ee::kVblankPeriodCycles, hostDeadline + ee::kVblankPeriodNs,
                SchedulerEvent{SchedulerEventKind::VblankStart, {}, 0, 0});
}

void EeScheduler::paceFrameDump(uint64_t frame) {
  // A dump frame waits until it has been dumped, a frame shortly before one until it has been
  // presented; any other returns at once. The wait polls every 0.2 ms and gives up after 3 seconds
  // of host time, so a stalled consumer cannot hang the game.
  const bool dumpFrame = pacing_.isDumpFrame(frame);
  if (!dumpFrame && !(!pacing_.dumps.directory.empty() && frame != 0 && pacing_.dumpAhead(frame))) return;
  const std::atomic<uint64_t>* counter = dumpFrame ? pacing_.dumpedFrames : pacing_.presentedFrames;
  GsWorker::instance().waitIdle(EeWaitSite::Elsewhere);
  if (!counter) return;
  const int64_t giveUp = clock_->now() + 3000000000ll;
  while (counter->load(std::memory_order_acquire) < frame && clock_->now() < giveUp) clock_->pause(200000);
}

void EeScheduler::holdWhileGameHeld() {
  if (!zant::settings::gameHeld()) return;
  const int64_t began = clock_->now();
  // Polls every 2 ms. A stop request always ends the hold, and loss of focus holds even with the
  // menu closed. A granted frame is asked for only while the menu is open and focus does not hold
  // the game.
  while (true) {
    if (shutdown_.load(std::memory_order_relaxed) || runtime_->stopRequested.load(std::memory_order_relaxed))
      break;
    if (!zant::host::unfocusedPause.load(std::memory_order_relaxed) &&
        (!zant::host::menuOpen.load(std::memory_order_relaxed) || zant::host::takeGrantedFrame()))
      break;
    clock_->pause(2000000);
  }
  if (options_.turbo) return;
  // Host deadlines move on by the time held. After a hold of 5 seconds the next blank would
  // otherwise be 5 seconds overdue, and the game would race to catch up. Turbo has returned
  // already, as its deadlines do not pace anything.
  const int64_t held = clock_->now() - began;
  std::lock_guard<std::mutex> lock(eventMutex_);
  for (TimedEvent& e : timedEvents_) e.hostDeadline += held;
}

void EeScheduler::vblankStart() {
  // Counts from 1: the first blank after start() is frame 1.
  const uint64_t f = frameCount_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic_ref<uint64_t>(memory_->gsPrivileged[PS2Memory::kVblankCount]).store(f, std::memory_order_relaxed);

  paceFrameDump(f);
  holdWhileGameHeld();

  // The exchange arms the probe once, at the first frame that reaches its start.
  if (probe_ && probe_->enabled && f >= probe_->startFrame && !probe_->armed.exchange(true)) {
    probe_->remaining.store(probe_->count);
    std::fprintf(stderr, "[probe] pixel (%d, %d) from tick %llu\n", probe_->x, probe_->y,
                 static_cast<unsigned long long>(f));
  }

  // Bit 13 is the field bit, set on odd frames and clear on even ones. Atomic read-modify-write
  // leaves the other bits alone if another thread changes them at the same moment.
  std::atomic_ref<uint64_t> csr(memory_->gsPrivileged[PS2Memory::kCsr]);
  if (f & 1)
    csr.fetch_or(uint64_t{1} << 13);
  else
    csr.fetch_and(~(uint64_t{1} << 13));

  if (rdram_) {
    // Through the checked pointer: a word in the scratchpad is written as
    // one in RDRAM is, at any address that leaves room for the value,
    // aligned or not.
    if (vblankFlagAddress != 0) {
      if (uint8_t* p = ps2_syscalls::guestSpan(rdram_, vblankFlagAddress, 4, 1)) {
        const uint32_t one = 1;
        std::memcpy(p, &one, 4);
      }
    }
    if (frameCountAddress != 0) {
      if (uint8_t* p = ps2_syscalls::guestSpan(rdram_, frameCountAddress, 8, 1)) std::memcpy(p, &f, 8);
    }
  }
  // Each registered address serves one blank; the guest has to register again for the next.
  vblankFlagAddress = 0;
  frameCountAddress = 0;

  // Ids are collected first and woken afterwards, so the map is not being walked while threads
  // change. Sorting makes the wake order independent of the hash map.
  std::vector<int32_t> waiters;
  for (const auto& [id, t] : threads) {
    if (t.status != EeThreadStatus::Wait && t.status != EeThreadStatus::WaitSuspended) continue;
    if (t.waitRequest.kind != SchedulerRequestKind::Frame) continue;
    const auto* w = std::get_if<SchedulerRequest::FrameWait>(&t.waitRequest.alternative);
    // The target must have been passed: a wait for frame 5 ends at frame 6.
    if (w && w->target < f) waiters.push_back(id);
  }
  std::sort(waiters.begin(), waiters.end());
  for (int32_t id : waiters) {
    EeThread& t = threads.at(id);
    const int32_t result = std::get<SchedulerRequest::FrameWait>(t.waitRequest.alternative).result;
    // A negative stored result asks for the parity of the previous count: at frame 6 the thread
    // gets 1.
    wakeThread(t, result < 0 ? static_cast<int32_t>((f - 1) & 1) : result, false);
  }
  publishSnapshot();

  if (vblankCallbackPc != 0 && PS2Runtime::hasFunction(vblankCallbackPc)) {
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::VblankCallback;
    // The callback gets the low 32 bits of the frame count as its first argument, with the global
    // and stack pointers it was registered with.
    ee_context::setGpr32(inv.context, 4, static_cast<uint32_t>(f));
    ee_context::setGpr32(inv.context, 28, vblankCallbackGp);
    ee_context::setGpr32(inv.context, 29, vblankCallbackSp);
    inv.context.pc = vblankCallbackPc;
    queueInvocation(std::move(inv));
  }
  raiseInterrupt(kInterruptControllerIntc, ee::kIntcVblankStart);
}

void EeScheduler::dispatchEvent(const SchedulerEvent& event) {
  switch (event.kind) {
    case SchedulerEventKind::Shutdown:
      requestShutdown();
      break;
    case SchedulerEventKind::VblankStart:
      vblankStart();
      break;
    case SchedulerEventKind::VblankEnd:
      raiseInterrupt(kInterruptControllerIntc, ee::kIntcVblankEnd);
      break;
    case SchedulerEventKind::GsFinish:
      if (event.word == ee::kGsFinishSeen) {
        // With a delay of 0 the check is due at the present cycle, and the next look at the timed
        // events takes it.
        scheduleEvent(cycles_ + options_.gsFinishDelayCycles, clock_->now(),
                      SchedulerEvent{SchedulerEventKind::GsFinish, {}, ee::kGsFinishCheck, 0});
      } else if (event.word == ee::kGsFinishCheck) {
        GsWorker& gs = GsWorker::instance();
        if (!gs.signalFinishMasked() && gs.waitIdle(EeWaitSite::InterruptDue)) gsInterruptEdge();
      }
      break;
    case SchedulerEventKind::WakeWaiters:
      wakeWaiters(event.word, event.value, 0);
      break;
    case SchedulerEventKind::Alarm: {
      auto it = alarms.find(static_cast<int32_t>(event.word));
      // The alarm may have been cancelled while its event was queued. One that fires is copied and
      // erased first, so it fires once; its handler gets id, ticks and argument in r4 to r6.
      if (it == alarms.end()) break;
      const EeAlarm alarm = it->second;
      alarms.erase(it);
      GuestInvocation inv;
      inv.kind = GuestInvocationKind::AlarmHandler;
      inv.context.pc = alarm.handler;
      ee_context::setGpr32(inv.context, 4, static_cast<uint32_t>(alarm.id));
      ee_context::setGpr32(inv.context, 5, alarm.ticks);
      ee_context::setGpr32(inv.context, 6, alarm.argument);
      ee_context::setGpr32(inv.context, 28, alarm.gp);
      queueInvocation(std::move(inv));
      break;
    }
    case SchedulerEventKind::WakeFunction: {
      auto it = wakeFunctions.find(event.word);
      if (it == wakeFunctions.end()) break;
      // Moved out and erased before the call, so it runs once and may register further wake
      // functions without disturbing the entry in use.
      std::function<void()> fn = std::move(it->second);
      wakeFunctions.erase(it);
      if (fn) fn();
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Idle wait

void EeScheduler::idleWait() {
  // The mutex is held from this test until a wait releases it, so an event posted in between
  // cannot be missed.
  std::unique_lock<std::mutex> lock(eventMutex_);
  if (!externalEvents_.empty() || shutdown_.load(std::memory_order_relaxed)) return;
  const uint64_t toTimer = memory_->cyclesToNextTimerEvent();
  const bool timer = toTimer != ~uint64_t{0};
  // Neither a timed event nor a timer is ahead, so only another thread can end the wait.
  if (timedEvents_.empty() && !timer) {
    while (externalEvents_.empty() && !shutdown_.load(std::memory_order_relaxed)) clock_->sleep(lock, eventCv_);
    return;
  }
  // The cycle to jump to and the host time at which to do it.
  uint64_t c = 0;
  int64_t h = 0;
  if (!timedEvents_.empty()) {
    const TimedEvent* best = &timedEvents_.front();
    for (const TimedEvent& e : timedEvents_)
      if (e.cycleDeadline < best->cycleDeadline ||
          (e.cycleDeadline == best->cycleDeadline && e.sequence < best->sequence))
        best = &e;
    c = best->cycleDeadline;
    h = best->hostDeadline;
  }
  if (timer) {
    const uint64_t d = cycles_ + toTimer;
    if (timedEvents_.empty()) {
      c = d;
      h = clock_->now() + ee::cyclesToNsCeil(toTimer);
    } else if (d < c) {
      // The timer comes before the next event, so the host time moves back by the same distance:
      // for a timer at cycle 1000 and an event at 3000, by the nanoseconds of 2000 cycles.
      if (!options_.turbo) h -= ee::cyclesToNsCeil(c - d);
      c = d;
    }
  }
  while (externalEvents_.empty() && !shutdown_.load(std::memory_order_relaxed)) {
    const int64_t g = options_.turbo ? 1 : h;
    const int64_t now = clock_->now();
    if (g <= now) {
      // Released first, because stepping the clocks may ask for things that take this mutex. An
      // idle stretch is skipped by raising the count to c, in steps that fit the 32-bit charge. If
      // the wait ends early instead, the count stays where it was.
      lock.unlock();
      while (cycles_ < c) {
        const uint64_t step = std::min<uint64_t>(c - cycles_, 0xFFFFFFFFu);
        advanceTime(static_cast<uint32_t>(step));
      }
      askAttention();
      return;
    }
    clock_->sleepUntil(lock, eventCv_, g);
  }
}

// ---------------------------------------------------------------------------
// Crash report line

void guestContextReportLine(char* buffer, size_t size) {
  // With no guest code running the buffer is left as it was. Longer text is cut to the given size.
  if (buffer == nullptr || size == 0) return;
  const R5900Context* c = EeScheduler::publishedGuestContext();
  if (!c) return;
  std::snprintf(buffer, size, "guest pc=0x%08x ra=0x%08x sp=0x%08x (the emulated CPU, on the game thread)", c->pc,
                c->r[31].u32[0], c->r[29].u32[0]);
}
