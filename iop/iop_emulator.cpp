// The IOP clock and its run loops: catch-up and batching with idle widening,
// the batch run with SPU2 frame pacing, the fixed-length run, the blocking
// wait, timed interrupts and queued disc callbacks, reset and the traces read
// from the environment.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "iop/iop_emulator_impl.h"

namespace zant::iop::detail {

namespace {

constinit std::atomic<uint32_t> gIdleBatch{0};  // 0: not read yet

// A service left null is replaced by a default-made base object, so the rest of the emulator can
// call each service without testing the pointer.
template <typename T>
std::unique_ptr<T> orBase(std::unique_ptr<T> given) {
  return given ? std::move(given) : std::make_unique<T>();
}

// Sets a flag for a scope and clears it however the scope is left.
class FlagScope {
 public:
  // Leaving the scope clears the flag rather than restoring its former value, so a caller that can
  // be re-entered must test the flag before making the scope.
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace

// The environment is read once and the factor cached. Clamping to 1 to 64 keeps 0 free as the "not
// read" mark: an unset variable or "abc" gives 1, "100" gives 64.
uint32_t iopIdleBatchFactor() {
  uint32_t f = gIdleBatch.load(std::memory_order_relaxed);
  if (f != 0) return f;
  const char* text = std::getenv("ZANT_IOP_IDLE_BATCH");
  const unsigned long value = text ? std::strtoul(text, nullptr, 10) : 1;
  f = static_cast<uint32_t>(std::clamp<unsigned long>(value, 1, 64));
  gIdleBatch.store(f, std::memory_order_relaxed);
  return f;
}

// Takes hexadecimal bounds and an optional decimal count: "10000-10FFF,500" traces that range 500
// times, and without ",500" the count is 10,000. Text without a dash sets just the low bound and
// leaves the other fields at their defaults.
IopPcTrace parseIopPcTrace(const char* text) {
  IopPcTrace trace;
  if (!text || !*text) return trace;
  char* end = nullptr;
  trace.low = static_cast<uint32_t>(std::strtoul(text, &end, 16));
  if (*end != '-') return trace;
  trace.high = static_cast<uint32_t>(std::strtoul(end + 1, &end, 16));
  trace.count = 10000;
  if (*end == ',') trace.count = std::strtoull(end + 1, nullptr, 10);
  return trace;
}

IopEmulator::Impl::Impl(IopHost& host_, IopServices services) : host(host_) { install(std::move(services)); }

IopEmulator::Impl::Impl(IopHost& host_, const IopServiceFactory& factory) : host(host_) {
  install(factory(host, memory));
}

void IopEmulator::Impl::install(IopServices services) {
  sysmemLibrary = orBase(std::move(services.sysmem));
  kernel = orBase(std::move(services.kernel));
  cdvd = orBase(std::move(services.cdvd));
  vblankLibrary = orBase(std::move(services.vblank));
  rpcBridge = orBase(std::move(services.rpcBridge));
  sysclibLibrary = orBase(std::move(services.sysclib));
  stdioLibrary = orBase(std::move(services.stdio));
  heaplibLibrary = orBase(std::move(services.heaplib));
  intrman = orBase(std::move(services.intrman));
  timers = orBase(std::move(services.timers));
  ioman = orBase(std::move(services.ioman));
  exportTable = orBase(std::move(services.exportTable));
  loadcoreLibrary = orBase(std::move(services.loadcore));
  const IopPcTrace trace = parseIopPcTrace(std::getenv("ZANT_IOP_PC_TRACE"));
  pcTraceLow = trace.low;
  pcTraceHigh = trace.high;
  pcTraceCount = trace.count;
  if (const char* text = std::getenv("ZANT_IOP_TRACE")) {
    importTraceCount = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  }
  idleBatch = iopIdleBatchFactor();
  // The hook captures this object's address. The facade holds the object by pointer, so moving the
  // facade does not invalidate it.
  kernel->blockingWait = [this](const std::function<bool()>& predicate) { return runUntil(predicate); };
  // Comes last because reset calls into the services installed above.
  reset();
}

IopEmulator::Impl::~Impl() = default;

// --- Clock and batching ---

void IopEmulator::Impl::catchUp() {
  batchThreshold = kBaseBatch;
  // Guest code running inside run can lead back here. A nested run is refused, and the pending
  // cycles stay counted for a later catch-up.
  if (inRun) return;
  const uint64_t p = pendingEeCycles;
  // The remainder is stored before the run, so cycles charged meanwhile add to it and are not
  // lost. At a ratio of 8, 27 pending cycles would run 3 IOP cycles and leave 3.
  pendingEeCycles = p % kEeCyclesPerIop;
  if (p >= kEeCyclesPerIop) {
    FlagScope running(inRun);
    run(p / kEeCyclesPerIop);
  }
}

void IopEmulator::Impl::advance(uint64_t eeCycles) {
  pendingEeCycles += eeCycles;
  if (pendingEeCycles < batchThreshold) return;
  catchUp();
  batchThreshold = kBaseBatch;
  // Widening needs an idle IOP with its next event still ahead. run leaves nextEventCycle at 0
  // when it last ran a thread, which fails this test.
  if (idleBatch <= 1 || nextEventCycle <= cycles) return;
  const uint64_t gap = nextEventCycle - cycles;
  const uint64_t widest = idleBatch * (kBaseBatch / kEeCyclesPerIop);
  // The gap is compared before it is multiplied, so a very distant event cannot overflow. With a
  // factor of 4, an event two base batches away gives a threshold of two batches, and one ten away
  // gives four.
  const uint64_t widened = gap < widest ? gap * kEeCyclesPerIop : idleBatch * kBaseBatch;
  batchThreshold = std::max(widened, kBaseBatch);
}

// --- Run loops ---

uint64_t IopEmulator::Impl::nextEvent() const {
  uint64_t d = kernel->nextWakeCycle();
  // This map is keyed by interrupt number, so every deadline must be looked at; pendingCallbacks
  // is ordered by cycle and its first entry is enough.
  for (const auto& [number, deadline] : timedInterrupts) d = std::min(d, deadline);
  if (!pendingCallbacks.empty()) d = std::min(d, pendingCallbacks.begin()->first);
  return timers->nextEventCycle(d);
}

void IopEmulator::Impl::sliceThread(IopCpuState& thread, uint64_t budget) {
  const uint64_t c0 = cycles;
  runGuestCall(thread, budget);
  kernel->endSlice(thread, kThreadExit);
  // A slice that consumed nothing still costs one cycle; otherwise the run loops could pick the
  // same thread forever without time moving.
  if (cycles == c0) ++cycles;
}

void IopEmulator::Impl::reportHostFailure(const char* what) {
  if (hostFailures++ < kLoggedHostFailures) host.log(3, std::string("[IOP] ") + what);
}

// An exception abandons the rest of the body and is logged, not passed on, so the cycles still
// owed to that run are dropped. runUntil does not use this, and an exception there travels to its
// caller.
template <typename Body>
void IopEmulator::Impl::endingOnHostFailure(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    reportHostFailure(e.what());
  } catch (...) {
    reportHostFailure("unknown host exception");
  }
}

void IopEmulator::Impl::run(uint64_t iopCycles) {
  endingOnHostFailure([&] {
    const uint64_t target = cycles + iopCycles;
    // Cycles that passed outside run, as in runFor, are left out of the sound pacing.
    spuLastCycle = cycles;
    nextEventCycle = 0;
    while (cycles < target) {
      paceSpu2();
      deliverDueInterrupts();
      runDueCallbacks();
      timers->service(cycles, *this);
      IopCpuState* thread = kernel->pickNextThread(cycles);
      if (!thread) {
        const uint64_t d = nextEvent();
        nextEventCycle = d;
        // Idle time is skipped up to the next event or the target, by at least one cycle. From
        // cycle 100 with target 300, an event at 400 leads to 300, and one at 90 leads to 101.
        cycles = std::max(cycles + 1, std::min(d, target));
        continue;
      }
      nextEventCycle = 0;
      // Long runs are cut into slices so that interrupts, callbacks and timers are looked at
      // between them.
      sliceThread(*thread, std::min(target - cycles, kSliceInstructions));
    }
    // Accounts for the last slice, which the next run would otherwise discard when it sets
    // spuLastCycle.
    paceSpu2();
  });
}

void IopEmulator::Impl::runFor(uint64_t iopCycles) {
  endingOnHostFailure([&] {
    const uint64_t target = cycles + iopCycles;
    while (cycles < target) {
      deliverDueInterrupts();
      runDueCallbacks();
      timers->service(cycles, *this);
      IopCpuState* thread = kernel->pickNextThread(cycles);
      // Unlike run, this stops early when no thread is ready instead of skipping ahead, so
      // `cycles` may end short of the target. It produces no audio frames either.
      if (!thread) break;
      sliceThread(*thread, std::min(target - cycles, kSliceInstructions));
    }
  });
}

bool IopEmulator::Impl::runUntil(const std::function<bool()>& predicate) {
  if (predicate()) return true;
  // A wait begun inside another wait gets just the one test above and then fails, which keeps
  // waits from nesting.
  if (waitActive) return false;
  FlagScope waiting(waitActive);
  const uint64_t deadline = cycles + kWaitCycles;
  for (;;) {
    if (predicate()) return true;
    if (cycles >= deadline) return false;
    deliverDueInterrupts();
    runDueCallbacks();
    timers->service(cycles, *this);
    // Interrupts, callbacks or timers may have met the condition, so it is tested again before a
    // thread gets a slice.
    if (predicate()) return true;
    IopCpuState* thread = kernel->pickNextThread(cycles);
    if (!thread) {
      cycles = std::max(cycles + 1, std::min(nextEvent(), deadline));
      continue;
    }
    sliceThread(*thread, std::min(deadline - cycles, kSliceInstructions));
  }
}

void IopEmulator::Impl::paceSpu2() {
  spuCycleAccumulator += cycles - spuLastCycle;
  spuLastCycle = cycles;
  if (spuCycleAccumulator < kCyclesPerFrame) return;
  // Cycles short of a frame carry over, so rounding never shifts the rate. If a frame took 768
  // cycles, 2,000 would give two frames and leave 464. Frames short of a full submission likewise
  // wait in audioFrames for the next call.
  while (spuCycleAccumulator >= kCyclesPerFrame) {
    spuCycleAccumulator -= kCyclesPerFrame;
    // The sound processor's mixer renders each frame here once it is built;
    // until then the frames are silent.
    audioFrames[audioFrameCount++] = AudioFrame{};
    if (audioFrameCount == kFramesPerSubmit) {
      host.submitAudio(audioFrames.data(), kFramesPerSubmit);
      audioFrameCount = 0;
    }
  }
  // Reached only when at least one whole frame has passed, so interrupt requests queued in memory
  // are picked up at that pace.
  collectTimedEventRequests();
}

// --- Timed interrupts and disc callbacks ---

void IopEmulator::Impl::collectTimedEventRequests() {
  std::vector<PendingInterrupt>& queue = memory.pendingInterrupts();
  if (queue.empty()) return;
  for (const PendingInterrupt& request : queue) {
    // The delay counts from this collection, and a second request for the same number replaces the
    // earlier deadline.
    timedInterrupts[static_cast<int32_t>(request.number)] = cycles + request.delay;
  }
  queue.clear();
}

void IopEmulator::Impl::deliverDueInterrupts() {
  if (timedBusy || timedInterrupts.empty()) return;
  FlagScope busy(timedBusy);
  // Due interrupts leave the map before any is delivered, so a handler can cause the map to change
  // without disturbing the walk, and a number armed again meanwhile keeps its new deadline.
  std::vector<int32_t> due;
  for (auto it = timedInterrupts.begin(); it != timedInterrupts.end();) {
    if (it->second <= cycles) {
      due.push_back(it->first);
      it = timedInterrupts.erase(it);
    } else {
      ++it;
    }
  }
  for (int32_t number : due) intrman->deliverInterrupt(static_cast<uint32_t>(number), *this);
}

void IopEmulator::Impl::runDueCallbacks() {
  if (callbacksBusy || pendingCallbacks.empty()) return;
  std::vector<IopCallbackRequest> due;
  // The map is in cycle order, so the first entry not yet due ends the search. Callbacks queued
  // while these run stay in the map for a later pass.
  while (!pendingCallbacks.empty() && pendingCallbacks.begin()->first <= cycles) {
    due.push_back(pendingCallbacks.begin()->second);
    pendingCallbacks.erase(pendingCallbacks.begin());
  }
  if (due.empty()) return;
  FlagScope busy(callbacksBusy);
  for (const IopCallbackRequest& request : due) {
    if (request.function != 0) callGuest(request.function, request.argument, 0, 0, 0, request.gp, kCallbackBudget);
  }
}

void IopEmulator::Impl::queueCallback(const IopCallbackRequest& request) {
  pendingCallbacks.emplace(cycles + kCallbackDelay, request);  // after entries due at the same cycle
}

// --- Memory and reset ---

bool IopEmulator::Impl::isValidRange(uint32_t address, uint64_t length) {
  return IopSubsystem::isValidIopRange(address, length);
}

// The 64-bit length is checked before it is narrowed; a length of 4 GiB plus 16 would otherwise
// pass as 16. The write and zero forms rely on the same order.
bool IopEmulator::Impl::readMemory(uint32_t address, void* destination, uint64_t length) {
  return isValidRange(address, length) && memory.readBlock(address, destination, static_cast<uint32_t>(length));
}

bool IopEmulator::Impl::writeMemory(uint32_t address, const void* source, uint64_t length) {
  return isValidRange(address, length) && memory.writeBlock(address, source, static_cast<uint32_t>(length));
}

bool IopEmulator::Impl::zeroMemory(uint32_t address, uint64_t length) {
  return isValidRange(address, length) && memory.zeroBlock(address, static_cast<uint32_t>(length));
}

void IopEmulator::Impl::reset() {
  memory.reset();
  kernel->reset();
  irxModules.clear();
  exportTable->reset();
  rpcBridge->reset();
  cdvd->reset();
  intrman->reset();
  timers->reset();
  ioman->reset();
  timedInterrupts.clear();
  pendingCallbacks.clear();
  spuCycleAccumulator = 0;
  spuLastCycle = 0;
  audioFrameCount = 0;
  nextIrxId = 1;
  arenaCursor = 0x10000;
  cycles = 0;
  instructions = 0;
  // The counters are reset in place, so pointers handed to a scheduler remain valid.
  pendingEeCycles = 0;
  batchThreshold = kBaseBatch;
  nextEventCycle = 0;
  inRun = false;
  currentCpu = nullptr;
  guestCallDepth = 0;
  importStubs.clear();
}

// --- The facade's view ---

IopEmulator::IopEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IopEmulator::IopEmulator(IopEmulator&&) noexcept = default;
IopEmulator& IopEmulator::operator=(IopEmulator&&) noexcept = default;
IopEmulator::~IopEmulator() = default;

IopEmulator IopEmulator::create(IopHost& host, IopServices services) {
  return IopEmulator(std::make_unique<Impl>(host, std::move(services)));
}

IopEmulator IopEmulator::create(IopHost& host, const IopServiceFactory& factory) {
  return IopEmulator(std::make_unique<Impl>(host, factory));
}

void IopEmulator::advance(uint64_t eeCycles) { impl_->advance(eeCycles); }
// Both pointers lead into the heap-held Impl, so they survive a move of the facade but not its
// destruction.
uint64_t* IopEmulator::pendingCycleCounter() { return &impl_->pendingEeCycles; }
uint64_t* IopEmulator::batchThreshold() { return &impl_->batchThreshold; }

IopRpcResult IopEmulator::callRpc(const IopRpcRequest& request) {
  // Pending EE cycles are run first, so the request meets the IOP as it stands at the EE's present
  // time. Inside a run the catch-up does nothing and the call goes straight to the bridge.
  impl_->catchUp();
  return impl_->rpcBridge->handleGuestRpc(request, *impl_);
}

void IopEmulator::onEeAccess(const IopEeAccess&) { impl_->catchUp(); }

void IopEmulator::runFor(uint64_t iopCycles) {
  // Cycles already owed are run before the fixed stretch and do not count towards it.
  impl_->catchUp();
  impl_->runFor(iopCycles);
}

void IopEmulator::reset() { impl_->reset(); }
uint64_t IopEmulator::cycles() const { return impl_->cycles; }
uint64_t IopEmulator::instructions() const { return impl_->instructions; }
uint32_t IopEmulator::moduleCount() const { return static_cast<uint32_t>(impl_->irxModules.size()); }
uint32_t IopEmulator::threadCount() const { return impl_->kernel->threadCount(); }
uint32_t IopEmulator::rpcServerCount() const { return impl_->rpcBridge->serverCount(); }

}  // namespace zant::iop::detail
