#pragma once

// The EE thread scheduler. Every guest EE thread of the game runs on one host
// thread, the game thread: a guest thread is a record holding its own
// R5900Context, and the run loop resumes the chosen one by calling the
// recompiled function registered for its pc. Time is counted in EE cycles at
// 294,912,000 Hz; timed events carry a cycle deadline and a host-time deadline
// and run only when both have passed, so emulated time never runs ahead of the
// host clock. Host code reaches guest code through guest invocations: a
// complete context run on a guest stack of its own on top of a guest thread.
//
// Everything here belongs to the game thread and runs there without locks,
// except: postExternalEvent and scheduleEvent (any thread, under the event
// mutex), snapshot (any thread, under the snapshot mutex), requestShutdown,
// inGuestCode and the published guest context.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ee/cycle_batch.h"
#include "runtime/function_table.h"
#include "runtime/guest_scheduler.h"
#include "runtime/guest_stack_carving.h"
#include "runtime/r5900_context.h"
#include "shell/frame_dump.h"

class PS2Memory;
class PS2Runtime;
struct GsProbeSettings;

// Thrown by a kernel call or library replacement to leave the host frames of
// generated code once it has blocked, switched or pushed an invocation. It
// carries nothing: the scheduler's state already says what happens next.
// Only the scheduler's run loop catches it.
struct EeDispatcherTransfer {};

namespace ee {

inline constexpr uint64_t kEeClockHz = 294912000;
inline constexpr uint32_t kSliceCycles = 0x10000;
inline constexpr int32_t kPriorityCount = 128;
inline constexpr uint64_t kVblankPeriodCycles = 4915299;
inline constexpr int64_t kVblankPeriodNs = 16667000;
inline constexpr uint64_t kVblankLengthCycles = 0x24000;
inline constexpr int64_t kVblankLengthNs = 500000;
inline constexpr uint32_t kResumeChargeCycles = 8;
inline constexpr uint32_t kSnapshotPeriod = 4096;
inline constexpr uint32_t kInvocationStackBytes = 0x4000;

// Words of the GsFinish event.
inline constexpr uint32_t kGsFinishSeen = 0x47530001;
inline constexpr uint32_t kGsFinishCheck = 0x47530002;
// Key of the WakeWaiters event of an IOP round trip ("SIF", 1).
inline constexpr uint32_t kSifRoundTripKey = 0x53494601;

// INTC causes the scheduler raises.
inline constexpr uint32_t kIntcGs = 0;
inline constexpr uint32_t kIntcVblankStart = 2;
inline constexpr uint32_t kIntcVblankEnd = 3;
inline constexpr uint32_t kIntcTimer0 = 9;

// Kernel error codes the scheduler answers with.
inline constexpr int32_t kErrorUnknownSemaphore = -408;
inline constexpr int32_t kErrorSemaphoreOverflow = -420;

// EE cycles to host nanoseconds, rounded up (whole seconds plus the rounded-up
// remainder, so that large counts do not overflow).
inline int64_t cyclesToNsCeil(uint64_t cycles) {
  const uint64_t seconds = cycles / kEeClockHz;
  const uint64_t rest = cycles % kEeClockHz;
  return static_cast<int64_t>(seconds * 1000000000ull + (rest * 1000000000ull + kEeClockHz - 1) / kEeClockHz);
}

// The monotonic clock of the host-time deadlines and the game thread's only
// ways of sleeping. Tests give the scheduler a clock of their own, so that
// host time is as deterministic as emulated time.
class HostClock {
 public:
  virtual ~HostClock() = default;
  // Nanoseconds of a monotonic clock.
  virtual int64_t now() = 0;
  // Sleeps on cv (lock held) until the clock reads `deadline` (ns of now()),
  // or until it is notified. The deadline is absolute, so that a wake that
  // comes late or early never shifts the next one.
  virtual void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline) = 0;
  // Sleeps on cv (lock held) until it is notified.
  virtual void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) = 0;
  // Sleeps without a lock (the hold and pacing polls).
  virtual void pause(int64_t ns) = 0;
};

// The steady clock and real sleeps.
HostClock& steadyHostClock();

// The IOP's clock: the IOP runs on the game thread, advanced by the same
// charges that advance the EE.
using IopClockAdvance = void (*)(void* iop, uint64_t eeCycles);
// Runs a batching IOP clock on what its pending counter holds.
using IopClockRun = void (*)(void* iop);

// What the frame-dump pacing of the vertical blank needs of the frame-dump
// settings and of the run loop's counters.
struct FramePacing {
  FrameDumpConfig dumps;  // the frame-dump settings the run loop uses
  // The main thread's counts of dumped and presented frames.
  const std::atomic<uint64_t>* dumpedFrames = nullptr;
  const std::atomic<uint64_t>* presentedFrames = nullptr;

  bool isDumpFrame(uint64_t frame) const { return dumps.isDumpFrame(frame); }
  // A dump frame lies at most 20 frames ahead of `frame`.
  bool dumpAhead(uint64_t frame) const;
};

// Switches read once from the environment when the scheduler is built.
struct SchedulerOptions {
  bool turbo = false;                // ZANT_TURBO
  uint64_t gsFinishDelayCycles = 0;  // ZANT_GS_FINISH_DELAY_US
  bool sifRpcDelaySet = false;       // ZANT_SIF_RPC_DELAY_US
  std::string sifRpcDelayText;
  uint64_t crashFrame = 0;  // ZANT_CRASH_TEST
  std::string crashText;
};

}  // namespace ee

// ---------------------------------------------------------------------------
// Threads, requests, invocations, events

enum class EeThreadStatus : uint8_t {
  Running = 0,
  Ready = 1,
  Wait = 2,
  WaitSuspended = 3,
  Suspended = 4,
  Dormant = 5,
};

enum class SchedulerRequestKind : uint8_t {
  None = 0,
  Sleep = 1,
  Semaphore = 2,
  EventFlag = 3,
  Frame = 4,
  Keyed = 5,
  KeyedLibrary = 6,
};

// What a waiting thread waits for.
struct SchedulerRequest {
  struct SemaphoreWait {
    int32_t id = 0;
  };
  struct EventFlagWait {
    int32_t id = 0;
    uint32_t bits = 0;
    uint32_t mode = 0;
    uint32_t resultAddress = 0;  // 0 = none
  };
  struct FrameWait {
    uint64_t target = 0;
    int32_t result = 0;
  };
  struct KeyWait {
    uint32_t key = 0;
    uint64_t value = 0;
  };
  using Alternative = std::variant<std::monostate, SemaphoreWait, EventFlagWait, FrameWait, KeyWait>;

  SchedulerRequestKind kind = SchedulerRequestKind::None;
  Alternative alternative;
  // Runs on the resumed thread's context in use before its code continues.
  std::function<void(R5900Context&)> completion;

  void clear() {
    kind = SchedulerRequestKind::None;
    alternative = std::monostate{};
    completion = nullptr;
  }
};

enum class GuestInvocationKind : uint8_t {
  InterruptHandler = 0,
  AlarmHandler = 1,
  VblankCallback = 2,
  ServiceCallback = 3,
  SyscallHandler = 4,
  ThreadExitHandler = 5,
  LibraryCallback = 6,
  SifCommandHandler = 7,
};

// A host-requested call of a guest function: it starts from `context` (pc =
// the function, ra 0 so that its final return leaves pc 0, sp 0 = give it an
// invocation stack) and ends when its pc reaches 0; the completion then sees
// its final context and the context the thread goes on with.
struct GuestInvocation {
  GuestInvocationKind kind = GuestInvocationKind::InterruptHandler;
  uint64_t sequence = 0;
  uint64_t key = 0;
  R5900Context context;
  std::function<void(R5900Context& finished, R5900Context& resumed)> completion;
};

struct EeThread {
  int32_t id = 0;
  R5900Context context;
  uint32_t entry = 0;
  uint32_t stack = 0;  // guest address, 0 = none
  int32_t stackSize = 0;
  uint32_t gp = 0;
  uint32_t attribute = 0;
  uint32_t option = 0;
  int32_t startArgument = 0;
  int32_t initialPriority = 0;
  int32_t currentPriority = 0;
  EeThreadStatus status = EeThreadStatus::Dormant;
  int32_t suspendCount = 0;
  int32_t wakeupCount = 0;
  bool ownsStack = false;
  SchedulerRequest waitRequest;
  std::function<void(R5900Context&)> resumeFunction;
  std::vector<GuestInvocation> invocations;  // the last element on top

  // Carriers (negative ids) run queued invocations while no guest thread is
  // ready; neither a slice end nor a switch puts one in a ready queue.
  bool isCarrier() const { return id < 0; }

  // The context guest code of this thread runs on.
  R5900Context& contextInUse() { return invocations.empty() ? context : invocations.back().context; }
  const R5900Context& contextInUse() const { return invocations.empty() ? context : invocations.back().context; }
};

// Kernel objects kept by the scheduler (created and changed by the kernel calls).
struct EeSemaphore {
  int32_t id = 0;
  int32_t count = 0;
  int32_t maxCount = 0;
  int32_t initCount = 0;
  uint32_t attr = 0;
  uint32_t option = 0;
  std::deque<int32_t> waiters;  // oldest first
};

struct EeEventFlag {
  int32_t id = 0;
  uint32_t attr = 0;
  uint32_t option = 0;
  uint32_t initBits = 0;
  uint32_t bits = 0;
  std::deque<int32_t> waiters;  // oldest first
};

struct EeAlarm {
  int32_t id = 0;
  uint16_t ticks = 0;
  uint32_t handler = 0;
  uint32_t argument = 0;
  uint32_t gp = 0;
  uint32_t sp = 0;
};

struct EeInterruptHandler {
  int32_t id = 0;
  int32_t cause = 0;
  uint32_t handler = 0;
  uint32_t argument = 0;
  uint32_t gp = 0;
  uint32_t sp = 0;
  bool enabled = true;
  int32_t order = 0;
};

enum class SchedulerEventKind : uint8_t {
  Shutdown = 0,
  VblankStart = 1,
  VblankEnd = 2,
  GsFinish = 3,
  WakeWaiters = 4,
  Alarm = 5,
  WakeFunction = 6,
};

struct SchedulerEvent {
  SchedulerEventKind kind = SchedulerEventKind::Shutdown;
  uint8_t pad[3] = {};
  uint32_t word = 0;
  uint64_t value = 0;
};
static_assert(sizeof(SchedulerEvent) == 16);

struct TimedEvent {
  uint64_t cycleDeadline = 0;
  int64_t hostDeadline = 0;  // ns of the monotonic clock
  SchedulerEvent event;
  uint64_t sequence = 0;
};
static_assert(sizeof(TimedEvent) == 40);

// Rows of the debug snapshot.
struct EeThreadRow {
  int32_t id;
  uint32_t pc, ra, sp, gp;  // of the context in use
  uint32_t entry;
  uint32_t stack;
  int32_t stackSize;
  uint32_t creationGp;
  int32_t initialPriority;
  int32_t currentPriority;
  uint8_t status;
  uint8_t waitKind;
  uint8_t pad[2];
  int32_t waitId;
  int32_t suspendCount;
  int32_t wakeupCount;
  int32_t invocationDepth;
};
static_assert(sizeof(EeThreadRow) == 64);

struct EeSemaphoreRow {
  int32_t id, count, maxCount, waiters;
};
static_assert(sizeof(EeSemaphoreRow) == 16);

struct EeEventFlagRow {
  int32_t id;
  uint32_t bits, initBits, attr;
  int32_t waiters;
};
static_assert(sizeof(EeEventFlagRow) == 20);

struct EeSchedulerSnapshot {
  uint64_t sequence = 0;
  uint64_t cycles = 0;
  uint64_t sliceEnd = 0;
  uint64_t nextDeadline = 0;
  int32_t currentThreadId = 0;
  std::vector<EeThreadRow> threads;
  std::vector<EeSemaphoreRow> semaphores;
  std::vector<EeEventFlagRow> eventFlags;
};

// FNV-1a 64 over the four bytes of an id, low byte first.
struct EeIdHash {
  size_t operator()(int32_t id) const noexcept {
    uint64_t h = 0xcbf29ce484222325ull;
    const uint32_t v = static_cast<uint32_t>(id);
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ull;
    }
    return static_cast<size_t>(h);
  }
};

template <typename T>
using EeIdMap = std::unordered_map<int32_t, T, EeIdHash>;

// ---------------------------------------------------------------------------

class EeScheduler final : public GuestScheduler {
 public:
  explicit EeScheduler(PS2Runtime* runtime, ee::HostClock* clock = nullptr);
  ~EeScheduler() override;
  EeScheduler(const EeScheduler&) = delete;
  EeScheduler& operator=(const EeScheduler&) = delete;

  // --- Start, run loop, time ---

  void start(uint8_t* rdram, const R5900Context& mainContext);
  void run();
  bool shouldYield(uint32_t cycles) override;
  // Work that must run before guest code continues: shutdown, a pending
  // yield, a requested switch, timer interrupts, GS SIGNAL/FINISH lines other
  // than those last taken, queued invocations, a passed deadline, no current
  // thread or a resume function on it. Game thread only.
  bool hasPendingWork() const override;
  void advanceTime(uint32_t cycles);
  void scheduleEvent(uint64_t cycleDeadline, int64_t hostDeadline, SchedulerEvent event);
  // From any host thread, on the process-wide scheduler.
  static void postExternalEvent(SchedulerEvent event);
  // Every kernel call begins with it.
  void bindGuestContext(R5900Context* caller, uint8_t* rdram);
  void processEvents();
  void dispatchEvent(const SchedulerEvent& event);
  void idleWait();
  void updateNextDeadline();
  // Removes every pending timed event of this kind and word (under the event
  // mutex) and recomputes the next deadline.
  void cancelTimedEvents(SchedulerEventKind kind, uint32_t word);

  // --- State ---

  uint64_t frameCount() const override { return frameCount_.load(std::memory_order_relaxed); }
  bool inGuestCode() const { return inGuestCode_.load(std::memory_order_relaxed); }
  int32_t currentThreadId() const { return currentThreadId_; }
  EeThread* currentThread();
  EeThread* currentThreadRecord() { return currentThread(); }
  EeThread* findThread(int32_t id);
  R5900Context* currentContext();
  uint64_t cycles() const { return cycles_; }
  uint64_t cycleCount() const override { return cycles_; }
  uint64_t sliceEnd() const { return sliceEnd_; }
  uint64_t nextDeadline() const { return nextDeadline_.load(std::memory_order_relaxed); }
  bool started() const { return started_; }
  bool running() const { return running_.load(std::memory_order_relaxed); }
  bool shutdownRequested() const { return shutdown_.load(std::memory_order_relaxed); }
  bool attention() const { return attention_.load(std::memory_order_relaxed); }
  bool switchRequested() const { return switchRequested_; }
  bool inInterruptHandler() const { return inInterruptHandler_; }
  uint8_t* rdram() const { return rdram_; }
  PS2Runtime* runtime() const { return runtime_; }
  std::mutex& eventMutex() { return eventMutex_; }
  // A copy of the timed events, taken under the event mutex.
  std::vector<TimedEvent> timedEvents() const;

  void publishSnapshot();
  EeSchedulerSnapshot snapshot() const;
  void recordGuestPosition();
  static void setCurrentGuestContext(R5900Context* ctx);
  static R5900Context* publishedGuestContext();
  EeThread& carrierThread();
  EeThread* popReadyThread();

  // The stop request (any thread): shutdown and attention, every waiter woken.
  void requestShutdown() override;

  // --- Waits and wakes (game thread) ---

  [[noreturn]] void blockCurrent(SchedulerRequest request);
  [[noreturn]] void blockOnValue(uint64_t targetFrame, int32_t result, std::function<void(R5900Context&)> completion);
  [[noreturn]] void blockWithCompletion(SchedulerRequestKind kind, uint32_t key, uint64_t value,
                                        std::function<void(R5900Context&)> completion);
  void wakeThread(EeThread& thread, int32_t result, bool interruptForm);
  void wakeWaiters(uint32_t key, uint64_t value, int32_t result);
  void releaseWait(EeThread& thread);
  void preemptIfHigher(const EeThread& thread, bool interruptForm);
  void yieldIfRequested(bool interruptForm);
  // Marks a switch for the current thread (attention as well from an
  // interrupt); `rotate` sends it to the back of its queue, else the front.
  void requestSwitch(bool rotate, bool interruptForm);
  // The current thread stops as Suspended (it is in no ready queue) and no
  // thread is current; it goes on where it stopped once resumed.
  [[noreturn]] void suspendCurrent();
  void makeReady(EeThread& thread, bool atFront);
  void unlinkThread(EeThread& thread);
  void terminateThread(EeThread& thread);
  [[noreturn]] void exitCurrentThread(bool deleteThread);
  int32_t signalSemaphore(int32_t id, bool interruptForm);
  void waitIopRoundTrip();
  uint64_t sifRpcDelayCycles() const;
  uint64_t gsFinishDelayCycles() const { return options_.gsFinishDelayCycles; }

  // --- Invocations (game thread) ---

  void queueInvocation(GuestInvocation invocation);
  [[noreturn]] void invokeNow(GuestInvocation invocation);
  [[noreturn]] void invokeAllNow(std::vector<GuestInvocation> invocations);
  bool hasPendingInvocation(GuestInvocationKind kind, uint64_t key) const;
  uint32_t invocationStack();
  size_t pendingInvocationCount() const { return pendingInvocations_.size(); }
  const std::deque<GuestInvocation>& pendingInvocations() const { return pendingInvocations_; }
  const std::unordered_map<uint64_t, uint32_t>& invocationStackMap() const { return invocationStacks_; }

  // Records a thread stack that lies in the guest stack region, so that
  // stack carving stays below it: [low, high).
  void recordThreadStack(uint32_t low, uint32_t high);

  // --- Interrupts ---

  void raiseInterrupt(uint32_t controller, uint32_t cause) override;

  // --- Wiring (the runtime object) ---

  static void setProcessScheduler(EeScheduler* scheduler);
  static EeScheduler* processScheduler();
  // Every charge is handed to `advance`; or, with a bound batch, added to its
  // counters here and `run` called once they are due (which is what advance
  // would have done, without a call on each charge).
  void setIopClock(ee::IopClockAdvance advance, void* iop, ee::CycleBatch batch = {},
                   ee::IopClockRun run = nullptr) {
    iopAdvance_ = advance;
    iop_ = iop;
    iopBatch_ = run != nullptr && batch.bound() ? batch : ee::CycleBatch{};
    iopRun_ = run;
    checkAt_.store(0, std::memory_order_relaxed);
  }
  void setFramePacing(ee::FramePacing pacing) { pacing_ = std::move(pacing); }
  void setProbeSettings(GsProbeSettings* probe) { probe_ = probe; }
  // The crash reporter's deliberate crash; without one the crash test prints
  // its line and aborts.
  void setCrashFunction(void (*crash)(const char* text)) { crash_ = crash; }
  ee::SchedulerOptions& options() { return options_; }
  ee::HostClock& clock() { return *clock_; }

  // --- Kernel state (kernel calls and the SIF change it directly) ---

  std::array<std::deque<int32_t>, ee::kPriorityCount> readyQueues;
  EeIdMap<EeThread> threads;
  EeIdMap<EeSemaphore> semaphores;
  EeIdMap<EeEventFlag> eventFlags;
  EeIdMap<EeAlarm> alarms;
  std::unordered_map<uint32_t, std::function<void()>> wakeFunctions;
  uint32_t nextWakeFunctionKey = 0;
  uint64_t sifRpcWakeCounter = 0;
  EeIdMap<EeInterruptHandler> intcHandlers;
  EeIdMap<EeInterruptHandler> dmacHandlers;

  int32_t nextThreadId = 2;
  int32_t nextCarrierId = -1;
  int32_t nextSemaphoreId = 1;
  int32_t nextEventFlagId = 1;
  int32_t nextAlarmId = 1;
  int32_t nextIntcHandlerId = 1;
  int32_t nextDmacHandlerId = 1;
  int32_t intcHeadOrder = 0;
  int32_t intcTailOrder = 1000;
  int32_t dmacHeadOrder = 0;
  int32_t dmacTailOrder = 1000;
  uint32_t intcMask = 0xFFFFFFFFu;
  uint32_t dmacMask = 0xFFFFFFFFu;

  // Set by the kernel's vertical-blank flag call; written at the next
  // vertical blank only.
  uint32_t vblankFlagAddress = 0;
  uint32_t frameCountAddress = 0;
  // The graphics library's vertical-blank callback (0 pc = none).
  uint32_t vblankCallbackPc = 0;
  uint32_t vblankCallbackGp = 0;
  uint32_t vblankCallbackSp = 0;

 private:
  bool chargeClocks(uint32_t cycles);
  void settleClocks(uint32_t cycles);
  bool yieldSlow(uint32_t cycles);
  bool yieldAnswer(uint64_t now);
  void refoldCheck();
  void lowerCheck(uint64_t at);
  // Sets attention, so that the next charge yields (any thread).
  void askAttention();
  bool gsBitsUndelivered(const PS2Memory* memory) const;
  void resetState();
  void vblankPreparation(uint64_t cycleDeadline, int64_t hostDeadline);
  void vblankStart();
  void holdWhileGameHeld();
  void paceFrameDump(uint64_t frame);
  void gsInterruptEdge();
  bool takeSwitch();
  void pushInvocation(EeThread& thread, GuestInvocation invocation);
  bool blockHeld(uint32_t low, uint32_t high) const;
  void crashTest();

  PS2Runtime* runtime_;
  PS2Memory* memory_;
  ee::HostClock* clock_;
  uint8_t* rdram_ = nullptr;
  std::thread::id ownerThread_;

  int32_t currentThreadId_ = 0;
  bool switchRequested_ = false;
  bool rotate_ = false;
  bool inInterruptHandler_ = false;
  bool started_ = false;
  uint32_t pendingTimerInterrupts_ = 0;
  uint32_t lastGsBits_ = 0;
  uint64_t cycles_ = 0;
  uint64_t sliceEnd_ = ee::kSliceCycles;

  std::atomic<bool> running_{false};
  std::atomic<bool> inGuestCode_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> attention_{false};
  uint32_t snapshotCountdown_ = 0;

  mutable std::mutex eventMutex_;
  std::condition_variable eventCv_;
  std::deque<SchedulerEvent> externalEvents_;
  std::vector<TimedEvent> timedEvents_;
  // Game thread only: the due timed events as they are taken out, kept with
  // its storage so that the way from a wake to the event allocates nothing.
  std::vector<TimedEvent> dueEvents_;
  std::deque<GuestInvocation> pendingInvocations_;
  uint64_t eventSequence_ = 0;
  uint64_t invocationSequence_ = 0;
  // Advanced by the game thread at each vertical blank; read by the main thread and tools.
  std::atomic<uint64_t> frameCount_{0};

  std::unordered_map<uint64_t, uint32_t> invocationStacks_;
  std::atomic<uint64_t> nextDeadline_{0};
  // The cycle count from which a charge looks beyond its clocks: the least of
  // the slice end, the next timed event and the timers' next step; 0 while
  // attention is set, a timer interrupt waits to be raised or the IOP clock
  // takes every charge. Only the game thread raises it (refoldCheck); anything
  // may lower it: attention or a timed event asked for on any thread, the
  // timers' register accesses (PS2Memory::timerWatch), a reset, a new IOP
  // clock.
  std::atomic<uint64_t> checkAt_{0};

  mutable std::mutex snapshotMutex_;
  EeSchedulerSnapshot published_;
  EeSchedulerSnapshot scratch_;
  uint64_t snapshotSequence_ = 0;

  ee::IopClockAdvance iopAdvance_ = nullptr;
  void* iop_ = nullptr;
  ee::CycleBatch iopBatch_;  // bound only with iopRun_
  ee::IopClockRun iopRun_ = nullptr;
  ee::FramePacing pacing_;
  GsProbeSettings* probe_ = nullptr;
  void (*crash_)(const char* text) = nullptr;
  ee::SchedulerOptions options_;
};

// The GS worker's finish hook when a GS finish delay is set: posts
// {GsFinish, 0x47530001} to the process-wide scheduler.
void postGsFinishEvent();

// The crash report's line on the emulated CPU: "guest pc=0x%08x ra=0x%08x
// sp=0x%08x (the emulated CPU, on the game thread)" while a guest context is
// published, else nothing.
void guestContextReportLine(char* buffer, size_t size);

// The process-wide switches, read once.
bool turboEnabled();
uint64_t gsFinishDelayCyclesSetting();
struct CrashTestSettings {
  uint64_t frame = 0;
  std::string text;
};
const CrashTestSettings& crashTestSettings();
// ZANT_CRASH_TEST's text "seconds[:kind]" (null: unset); the time by the
// seconds rule of the diagnostics.
CrashTestSettings crashTestSettingsFrom(const char* text);
