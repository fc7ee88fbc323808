/*
 * Runs one guest call twice from the same starting state, first as the native body under a cycle
 * budget and then as the recompiled function, and compares registers, memory, cycles and counters.
 * The guest goes on from the recompiled function's result, whatever the comparison finds. If that
 * function stopped midway, the body is replayed up to the same cycle; at set intervals both sides
 * are also stopped at a chosen cycle and finished through the function table. The scratch images
 * are reused between these steps, so the order of copies and restores matters.
 */
#include "native/native_check.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "native/machine_state.h"
#include "native/native_registry.h"
#include "runtime/ps2_runtime.h"

namespace zant::native {

namespace {

// 268,435,456 cycles, a bound that makes a body that keeps charging come back instead of running
// on without end.
constexpr uint64_t kDryRunLimit = 0x10000000;
constinit uint32_t leaveGenerator = 2463534242u;

enum LeaveSide { kBodySide, kRecompiledSide };
// Stayed means the side did not leave at the limit; unfinished means it left, but the rest could
// not be run to the caller.
enum LeaveResult { kLeavePassed = 0, kLeaveStayed = 1, kLeaveUnfinished = 2 };

// The defaulted comparison needs all three fields equal, so the two sides must leave at the same
// pc and cycle and also end at the same cycle.
struct LeaveRecord {
  uint32_t leavePc = 0;
  uint64_t leaveCycles = 0;
  uint64_t endCycles = 0;
  bool operator==(const LeaveRecord&) const = default;
};

bool isTableFunction(uint32_t pc) { return pc != 0 && (pc & 3) == 0 && PS2Runtime::hasFunction(pc); }

uint64_t schedulerCycles(PS2Runtime* runtime) {
  const GuestScheduler* s = runtime->scheduler();
  return s != nullptr ? s->cycleCount() : 0;
}

const char* endingText(bool throughScheduler) { return throughScheduler ? "through the scheduler" : "at its caller"; }

// A formatted line longer than 255 characters is cut; it never overruns the buffer.
void append(std::string& text, const char* format, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, format, values...);
  text += line;
}

// One call under check: what every step shares.
class Check {
 public:
  // The return address and stack pointer are read here, before either side runs, because
  // returned() measures both runs against them.
  Check(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, NativeScratch& scratch)
      : slot_(slot), rdram_(rdram), ctx_(ctx), runtime_(runtime), memory_(runtime->memory), s_(scratch),
        ra0_(gpr32(ctx, 31)), sp0_(gpr32(ctx, 29)) {}

  void run();

 private:
  // footprint_ must be final before the first capture: restore writes the bytes back by the same
  // ranges in the same order.
  void capture(MachineState& state, const NativeCall& call) {
    state.capture(*ctx_, memory_);
    Footprint::gather(footprint_, call, state.footprintBytes);
  }
  void restore(const MachineState& state, const NativeCall& call) {
    state.restore(*ctx_, memory_);
    Footprint::scatter(footprint_, call, state.footprintBytes);
  }
  bool returned() const { return ctx_->pc == ra0_ && gpr32(ctx_, 29) == sp0_; }
  void copyMain(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, kMainMemorySize); }
  // The same result for an image that differs from `from` in a few places:
  // only the differing pages are written.
  void putBackMain(uint8_t* to, const uint8_t* from) {
    // The main memory size must be a multiple of this, or the last comparison would run past the
    // end.
    constexpr size_t kPage = 4096;
    for (size_t at = 0; at < kMainMemorySize; at += kPage)
      if (std::memcmp(to + at, from + at, kPage) != 0) std::memcpy(to + at, from + at, kPage);
  }

  void declinedCall(const NativeCall& call);
  void leaveTestAfter(const NativeCall& call, uint64_t recompiledCycles, bool unwinding);
  int leaveTest(LeaveSide side, uint64_t limit, LeaveRecord& record);
  void whereTheOriginalLeft(const NativeCall& call, int result, uint64_t recompiledCycles, bool unwinding);

  NativeSlot& slot_;
  uint8_t* rdram_;
  R5900Context* ctx_;
  PS2Runtime* runtime_;
  PS2Memory& memory_;
  NativeScratch& s_;
  uint32_t ra0_;
  uint32_t sp0_;
  Footprint footprint_{};
};

// Order is fixed: footprint, capture, body, capture, restore, recompiled function, capture,
// compare. The later captures only mean something if both runs began from `before`.
void Check::run() {
  const NativeSettings& settings = nativeSettings();
  NativeCycleBudget b1;
  b1.limit = kDryRunLimit;
  // The slot stays null until the footprint is known, so a decline raised by the footprint
  // function is not counted against the slot.
  NativeCallContext c1{runtime_, nullptr, ctx_, &b1, 0, 0};
  NativeCall n1;
  prepareCall(n1, c1);
  if (slot_.callee.footprint != nullptr) {
    Footprint asked{};
    slot_.callee.footprint(ctx_, &n1, &asked);
    footprint_ = translatedRanges(asked, n1);
  }
  c1.slot = &slot_;
  // With `deep` at 4, calls that find the sum at 0, 4 or 8 are deep. A call the recompiled
  // function left midway does not raise the sum, so the next one gets the same answer.
  const bool deep =
      !slot_.identity && settings.deep != 0 && (slot_.checksDone + slot_.declined) % settings.deep == 0;
  capture(s_.before, n1);
  if (deep || slot_.identity) copyMain(s_.mainBefore, rdram_);
  const uint64_t dmaBefore = memory_.dmaStarts.load(std::memory_order_relaxed);
  const uint64_t vu0Before = memory_.vu0MicrocodeWrites.load(std::memory_order_relaxed);

  bool done;
  {
    DryRunScope dryRun(&b1);
    const uint64_t start = readTicks();
    done = slot_.callee.body(rdram_, ctx_, &n1);
    slot_.bodyTicks += readTicks() - start;
  }
  ++slot_.bodyTimed;
  ++slot_.bodyCalls;
  if (!done) {
    declinedCall(n1);
    return;
  }

  const uint32_t bodyPc = ctx_->pc;
  const bool leftEarly = !returned();
  capture(s_.afterBody, n1);
  const uint64_t bodyCycles = b1.consumed;
  // Dry-run operations count in the context, while guest code called by the body may count in the
  // memory, so both parts are added.
  const uint64_t bodyDma = memory_.dmaStarts.load(std::memory_order_relaxed) - dmaBefore + c1.dmaStarts;
  const uint64_t bodyVu0 = memory_.vu0MicrocodeWrites.load(std::memory_order_relaxed) - vu0Before + c1.vu0CodeWrites;
  const bool bodyThroughScheduler = n1.yieldRequested;

  if (slot_.identity) {
    ++slot_.deep;
    copyMain(s_.mainAfterBody, rdram_);
    copyMain(rdram_, s_.mainBefore);
  } else if (deep) {
    ++slot_.deep;
    // With the old footprint bytes back in place, a difference from mainBefore in main memory is a
    // write the footprint did not name. The body's own bytes are already held in afterBody.
    Footprint::scatter(footprint_, n1, s_.before.footprintBytes);
    slot_.checkOutsideFootprint("the body", rdram_, s_.mainBefore, footprint_);
    putBackMain(rdram_, s_.mainBefore);
  }
  restore(s_.before, n1);

  const uint64_t cyclesBefore = schedulerCycles(runtime_);
  const uint64_t start = readTicks();
  // Runs outside any DryRunScope, so its cycles land on the scheduler, where the difference in
  // cycleCount picks them up.
  const int result = slot_.runOriginal(rdram_, ctx_, runtime_, ra0_, sp0_);
  slot_.recompiledTicks += readTicks() - start;
  ++slot_.recompiledTimed;
  ++slot_.recompiledCalls;
  const uint64_t recompiledCycles = schedulerCycles(runtime_) - cyclesBefore;
  // Saved because the replays below clear and set the flag, and the caller must see it as this run
  // left it.
  const bool unwinding = guestThreadState.unwinding;

  capture(s_.afterRecompiled, n1);
  if (deep) {
    Footprint::scatter(footprint_, n1, s_.before.footprintBytes);
    slot_.checkOutsideFootprint("the original", rdram_, s_.mainBefore, footprint_);
    // The recompiled function's bytes go back in, since the guest continues with them.
    Footprint::scatter(footprint_, n1, s_.afterRecompiled.footprintBytes);
  }
  // A run that stopped midway cannot be held against the body's full run.
  if (result == kYieldedInside || result == kHandedBetweenEntries) {
    whereTheOriginalLeft(n1, result, recompiledCycles, unwinding);
    return;
  }

  ++slot_.checksDone;
  std::string text = compareStates(s_.afterBody, s_.afterRecompiled, s_.before, footprint_);
  if (slot_.identity) compareBlock("main memory", s_.mainAfterBody, rdram_, kMainMemorySize, text, false, 0);
  if (leftEarly)
    append(text, "\n[native]     the body came back at pc %08x without being told to leave%s", bodyPc,
           bodyCycles >= kDryRunLimit ? " (it ran past the dry run's limit)" : "");
  if (bodyCycles != recompiledCycles)
    append(text, "\n[native]     cycles: body %llu original %llu", static_cast<unsigned long long>(bodyCycles),
           static_cast<unsigned long long>(recompiledCycles));
  const uint64_t dmaOriginal = s_.afterRecompiled.dmaStarts - s_.before.dmaStarts;
  const uint64_t vu0Original = s_.afterRecompiled.vu0CodeWrites - s_.before.vu0CodeWrites;
  if (bodyDma != dmaOriginal || bodyVu0 != vu0Original)
    append(text, "\n[native]     DMA starts: body %u original %u; VU0 code writes: body %u original %u",
           uint32_t(bodyDma), uint32_t(dmaOriginal), uint32_t(bodyVu0), uint32_t(vu0Original));
  const bool originalThroughScheduler = result == kReturnedAfterResume;
  // How the call ended is compared only when the body reached its caller; a body that left early
  // has been reported above.
  if (!leftEarly && originalThroughScheduler != bodyThroughScheduler)
    append(text, "\n[native]     the call ended: body %s, original %s", endingText(bodyThroughScheduler),
           endingText(originalThroughScheduler));
  if (!text.empty()) {
    slot_.reportMismatch("", text);
    slot_.recordMismatch(rdram_, n1, footprint_, s_.before, s_.afterRecompiled, uint32_t(recompiledCycles),
                         outcomeCode(result));
    return;
  }
  // The test for zero cycles matters: leaveTestAfter takes a remainder by recompiledCycles.
  if (settings.yieldEvery != 0 && slot_.checksDone % settings.yieldEvery == 0 && recompiledCycles != 0)
    leaveTestAfter(n1, recompiledCycles, unwinding);
}

// Holds the body to its promise that declining changes nothing. Any change found is reported and
// undone, and then the recompiled function does the call for real.
void Check::declinedCall(const NativeCall& call) {
  capture(s_.afterBody, call);
  const std::string text = compareStates(s_.afterBody, s_.before, s_.before, footprint_);
  if (!text.empty()) slot_.reportMismatch("in a call the body declined, which it had changed", text);
  restore(s_.before, call);
  if (slot_.identity) copyMain(rdram_, s_.mainBefore);
  ++slot_.declined;
  slot_.recompiled(rdram_, ctx_, runtime_);
}

// Stops both sides at the same random cycle and lets each run to its end. The state reached after
// the body's leave must equal that of the recompiled function's full run.
void Check::leaveTestAfter(const NativeCall& call, uint64_t recompiledCycles, bool unwinding) {
  const uint32_t x = stepLeaveGenerator();
  if (slot_.identity) {
    // From here mainAfterBody holds the recompiled function's memory, not the body's; it is the
    // reference below and is copied back at the end.
    copyMain(s_.mainAfterBody, rdram_);
    copyMain(rdram_, s_.mainBefore);
  }
  // Gives 1 to recompiledCycles. With 1000 cycles and x >> 4 equal to 2500, the limit is 501.
  const uint64_t limit = (x >> 4) % recompiledCycles + 1;
  LeaveRecord body, original;
  const int bodyResult = leaveTest(kBodySide, limit, body);
  if (bodyResult != kLeavePassed) {
    ++slot_.leaveTestsDropped;
    ++(bodyResult == kLeaveStayed ? slot_.droppedBodyStayed : slot_.droppedRestUnfinished);
  } else {
    capture(s_.replay, call);
    std::string text = compareStates(s_.replay, s_.afterRecompiled, s_.before, footprint_);
    if (slot_.identity) {
      compareBlock("main memory", rdram_, s_.mainAfterBody, kMainMemorySize, text, false, 0);
      copyMain(rdram_, s_.mainBefore);
    }
    // Differences found so far are reported only if this side passes as well; otherwise the whole
    // test counts as dropped.
    if (leaveTest(kRecompiledSide, limit, original) != kLeavePassed) {
      ++slot_.leaveTestsDropped;
      ++slot_.droppedRecompiledStayed;
    } else {
      ++slot_.leaveTests;
      if (!(body == original))
        append(text,
               "\n[native]     left at pc %08x after %llu cycles, at the end after %llu; the original: at pc %08x "
               "after %llu, at the end after %llu",
               body.leavePc, static_cast<unsigned long long>(body.leaveCycles),
               static_cast<unsigned long long>(body.endCycles), original.leavePc,
               static_cast<unsigned long long>(original.leaveCycles), static_cast<unsigned long long>(original.endCycles));
      if (!text.empty()) {
        append(text, "\n[native]     the body left after %llu cycles at pc %08x",
               static_cast<unsigned long long>(body.leaveCycles), body.leavePc);
        slot_.reportMismatch("after the body left in the middle", text);
      }
    }
  }
  if (slot_.identity) copyMain(rdram_, s_.mainAfterBody);
  // Runs on the dropped paths too, as each leaveTest leaves the guest in the state of its own
  // replay.
  restore(s_.afterRecompiled, call);
  guestThreadState.unwinding = unwinding;
}

// Runs one side until the budget stops it, notes where, then dispatches entry after entry until
// the call is back at its caller. The guest is left in the final state for the caller to compare.
int Check::leaveTest(LeaveSide side, uint64_t limit, LeaveRecord& record) {
  NativeCycleBudget budget;
  budget.limit = limit;
  NativeCallContext context{runtime_, &slot_, ctx_, &budget, 0, 0};
  NativeCall call;
  prepareCall(call, context);
  restore(s_.before, call);
  DryRunScope dryRun(&budget);
  guestThreadState.unwinding = false;  // as at the call's entry
  if (side == kBodySide) {
    if (!slot_.callee.body(rdram_, ctx_, &call) || returned()) return kLeaveStayed;
  } else if (callGuest(call, slot_.callee.address, kCallUncharged, slot_.recompiled)) {
    return kLeaveStayed;
  }
  // Without a counted yield the side left for some reason other than the limit.
  if (budget.yields == 0) return kLeaveStayed;
  if (!isTableFunction(ctx_->pc)) return kLeaveUnfinished;
  record.leavePc = ctx_->pc;
  record.leaveCycles = budget.consumed;
  // Moves the limit far out, so that the rest runs without a second leave; one that still happens
  // is caught by the yield count below.
  budget.limit = budget.consumed + kDryRunLimit;
  const uint32_t leaves = budget.yields;
  while (!returned()) {
    if (budget.yields != leaves || !isTableFunction(ctx_->pc) || runtime_->isStopRequested()) return kLeaveUnfinished;
    GuestFunction next = runtime_->lookupFunction(ctx_->pc);
    if (runtime_->scheduler()->shouldYield(8)) return kLeaveUnfinished;
    // The scheduler resumes a thread with the flag clear.
    guestThreadState.unwinding = false;
    next(rdram_, ctx_, runtime_);
  }
  record.endCycles = budget.consumed;
  return kLeavePassed;
}

// Replays the body with the recompiled run's cycle count as its limit. If that run left after 340
// cycles, the body must leave with exactly 340 consumed, or the states are not compared.
void Check::whereTheOriginalLeft(const NativeCall& call, int result, uint64_t recompiledCycles, bool unwinding) {
  if (slot_.identity) {
    copyMain(s_.mainAfterBody, rdram_);
    copyMain(rdram_, s_.mainBefore);
  }
  restore(s_.before, call);
  NativeCycleBudget b2;
  b2.limit = recompiledCycles;
  // With this set the limit acts only at checkpoints and between dispatched entries, not inside a
  // plain charge, to match a run that was handed over between entries.
  b2.unlimited = result == kHandedBetweenEntries ? 1 : 0;
  NativeCallContext c2{runtime_, &slot_, ctx_, &b2, 0, 0};
  NativeCall n2;
  prepareCall(n2, c2);
  bool left;
  {
    DryRunScope dryRun(&b2);
    guestThreadState.unwinding = false;  // as at the call's entry
    left = slot_.callee.body(rdram_, ctx_, &n2) && !returned();
  }
  capture(s_.replay, n2);
  std::string identityText;
  if (slot_.identity) {
    compareBlock("main memory", rdram_, s_.mainAfterBody, kMainMemorySize, identityText, false, 0);
    copyMain(rdram_, s_.mainAfterBody);
  }
  // Comes before the reports, so the pc printed below is the one where the recompiled function
  // left.
  restore(s_.afterRecompiled, n2);
  guestThreadState.unwinding = unwinding;
  if (left && b2.consumed == recompiledCycles) {
    ++slot_.recompiledLeft;
    std::string text = compareStates(s_.replay, s_.afterRecompiled, s_.before, footprint_) + identityText;
    if (!text.empty()) {
      slot_.reportMismatch("where the original left in the middle", text);
      slot_.recordMismatch(rdram_, n2, footprint_, s_.before, s_.afterRecompiled, uint32_t(recompiledCycles),
                           outcomeCode(result));
    }
    return;
  }
  ++slot_.notComparable;
  std::string text;
  append(text, "\n[native]     the original left after %llu cycles at pc %08x; the body %s after %llu",
         static_cast<unsigned long long>(recompiledCycles), ctx_->pc, left ? "left" : "did not leave",
         static_cast<unsigned long long>(b2.consumed));
  slot_.reportMismatch("where the original left in the middle", text);
}

}  // namespace

// The default takes kHandedBetweenEntries along with any value not named.
uint32_t outcomeCode(int runResult) {
  switch (runResult) {
    case kReturned: return 0;
    case kReturnedAfterResume: return 2;
    case kYieldedInside: return 1;
    default: return 5;
  }
}

uint32_t stepLeaveGenerator() {
  // Wraps modulo 2^32. The low bits of such a generator repeat after short periods, which is why
  // the limit is drawn from x >> 4.
  leaveGenerator = leaveGenerator * 1664525u + 1013904223u;
  return leaveGenerator;
}

void checkNativeCall(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ScratchGuard guard;
  // The check borrows the guard's scratch buffers, so it has to finish while the guard is alive.
  Check(slot, rdram, ctx, runtime, guard.scratch).run();
}

namespace testing {
// Must equal the generator's starting value, so that a test gets the same sequence of limits as a
// fresh run.
void resetLeaveGenerator() { leaveGenerator = 2463534242u; }
}  // namespace testing

}  // namespace zant::native
