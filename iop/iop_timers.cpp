// The hardware timers: counts from the cycles since the last update, the
// deadlines of compare and overflow events, handler results that restart or
// stop a timer, and the timrman ordinals.

#include "iop/iop_timers.h"

#include <algorithm>

namespace zant::iop::detail {

namespace {

using namespace iop_reg;

constexpr uint64_t kSystemClock = 36864000;

// The fixed traits of one timer, which resetTimer copies into the live record. A row's position
// matters, since timerId puts index + 1 into the top four bits of the id.
struct TimerLayout {
  uint32_t registerAddress;
  // A bit set of accepted sources: 0x0B takes 1, 2 and 8, 0x0D takes 1, 4 and 8.
  uint8_t sourceMask;
  uint8_t width;
  uint16_t maxPrescale;
  uint8_t interrupt;
};

constexpr TimerLayout kLayout[NativeIopTimerBank::kTimers] = {
    {0xBF801100, 0x0B, 16, 1, 4},   {0xBF801110, 0x0D, 16, 1, 5},    {0xBF801120, 0x01, 16, 8, 6},
    {0xBF801480, 0x05, 32, 1, 14},  {0xBF801490, 0x01, 32, 256, 15}, {0xBF8014A0, 0x01, 32, 256, 16},
};

// Allocation tries the timers in this order.
constexpr int kAllocationOrder[NativeIopTimerBank::kTimers] = {2, 5, 4, 3, 0, 1};

bool allowedMode(uint32_t mode) { return mode == 0 || mode == 1 || mode == 3 || mode == 5 || mode == 7; }

}  // namespace

// Sources 1 and 8 fall through to the system clock, where one count at prescale 1 is one IOP
// cycle.
uint64_t IopHardTimer::rate() const {
  if (source == 2) return 13500000;
  if (source == 4) return 15734;
  return kSystemClock;
}

// Leaves the record untouched: elapsed cycles are scaled by the source's rate and the prescale,
// rounded down and added to the stored count, wrapping at the width. With prescale 8 at the system
// clock, 80 cycles add 10. The early return also keeps now - lastUpdate from wrapping below zero.
uint32_t IopHardTimer::currentCount(uint64_t now) const {
  if (!running || lastUpdate >= now) return mask(count);
  // The product in 128 bits: in 64 it wraps after hours without an update.
  const unsigned __int128 product = static_cast<unsigned __int128>(now - lastUpdate) * rate();
  const uint64_t divisor = uint64_t{prescale == 0 ? 1u : prescale} * kSystemClock;
  return mask(count + static_cast<uint64_t>(product / divisor));
}

uint64_t IopHardTimer::ticksToCycles(uint64_t ticks) const {
  uint64_t t = ticks == 0 ? range() : ticks;
  t *= prescale == 0 ? 1u : prescale;
  const uint64_t r = rate();
  if (r == kSystemClock) return std::max<uint64_t>(t, 1);
  // Rounds up, so that currentCount has reached the target when the deadline comes: one tick at
  // 15734 per second is about 2342.95 cycles and gives 2343. Splitting t into whole seconds and a
  // rest keeps the products well inside 64 bits.
  const uint64_t cycles = ((t % r) * kSystemClock + r - 1) / r + (t / r) * kSystemClock;
  return std::max<uint64_t>(cycles, 1);
}

// Folds the elapsed time into count and derives both deadlines from it. The imports that start a
// timer, or change its count or compare while it runs, end here because nextEventCycle reads only
// the stored deadlines.
void IopHardTimer::reschedule(uint64_t now) {
  nextCompare = kIopNoEvent;
  nextOverflow = kIopNoEvent;
  if (!running) return;
  count = currentCount(now);
  lastUpdate = now;
  const uint64_t span = range();
  if (compareHandler.function != 0) {
    // Adding span first keeps the difference from going negative across a wrap: in 16 bits, count
    // 0xFFF0 and compare 0x10 are 0x20 counts apart. Equal values mean a full range ahead, not an
    // event now.
    const uint64_t ahead = (span + compare - count) % span;
    nextCompare = now + ticksToCycles(ahead == 0 ? span : ahead);
  }
  if (overflowHandler.function != 0) nextOverflow = now + ticksToCycles(span - count);
}

void IopHardTimer::stop(uint64_t now) {
  // Has to precede clearing running, since currentCount returns the old stored count for a stopped
  // timer.
  count = currentCount(now);
  lastUpdate = now;
  running = false;
  activeMode = 0;
  nextCompare = kIopNoEvent;
  nextOverflow = kIopNoEvent;
}

void NativeIopTimerBank::resetTimer(int index) {
  const TimerLayout& layout = kLayout[index];
  IopHardTimer& t = timers_[static_cast<size_t>(index)];
  t = IopHardTimer{};
  t.registerAddress = layout.registerAddress;
  t.sourceMask = layout.sourceMask;
  t.width = layout.width;
  t.maxPrescale = layout.maxPrescale;
  t.interrupt = layout.interrupt;
}

void NativeIopTimerBank::reset() {
  for (int i = 0; i < kTimers; ++i) resetTimer(i);
  holdMode_ = 0;
  servicing_ = false;
}

// Undoes timerId: 0x3BF80112 gives index 2, and its low 28 bits must equal that timer's register
// address shifted right by 4. A timer without users is not found, so an id is dead from the last
// release until the next allocation.
IopHardTimer* NativeIopTimerBank::find(uint32_t id) {
  const int index = static_cast<int>(id >> 28) - 1;
  if (index < 0 || index >= kTimers) return nullptr;
  IopHardTimer& t = timers_[static_cast<size_t>(index)];
  if (t.users == 0 || (id & 0x0FFFFFFF) != t.registerAddress >> 4) return nullptr;
  return &t;
}

uint64_t NativeIopTimerBank::nextEventCycle(uint64_t limit) const {
  for (const IopHardTimer& t : timers_) limit = std::min({limit, t.nextCompare, t.nextOverflow});
  return limit;
}

// Runs at most one handler per timer in a call. Compare wins when both deadlines have passed, and
// the overflow is then rearmed from count 0 rather than delivered. A handler result of 0 stops the
// timer; any other restarts it.
void NativeIopTimerBank::service(uint64_t now, IopGuestExecutor& executor) {
  // A handler is guest code and may lead back here. The guard is built after this check, so a
  // nested call returns without clearing the outer call's flag.
  if (servicing_) return;
  struct Guard {
    bool& flag;
    ~Guard() { flag = false; }
  } guard{servicing_};
  servicing_ = true;
  for (IopHardTimer& t : timers_) {
    if (!t.running) continue;
    bool compareEvent = false;
    if (now >= t.nextCompare) {
      compareEvent = true;
    } else if (now < t.nextOverflow) {
      continue;
    }
    const IopGuestHandler handler = compareEvent ? t.compareHandler : t.overflowHandler;
    // Cleared before the guest runs, so that nextEventCycle no longer reports the event being
    // handled.
    t.nextCompare = kIopNoEvent;
    t.nextOverflow = kIopNoEvent;
    uint32_t result = 0;
    if (handler.function != 0) {
      result = executor.callGuestWithBudget(handler.function, handler.argument, 0, 0, 0, handler.gp, kHandlerBudget);
    }
    if (!t.running) continue;  // stopped by the handler
    if (result == 0) {
      t.stop(now);
      continue;
    }
    // A compare handler's result is the next compare value: 0x12000 becomes 0x2000 on a 16-bit
    // timer, due 0x2000 counts from now. An overflow handler's result leaves compare alone.
    if (compareEvent) t.compare = t.mask(result);
    t.count = 0;
    t.lastUpdate = now;
    const uint64_t span = t.range();
    if (t.compareHandler.function != 0) {
      const uint64_t ahead = (span + t.compare) % span;
      t.nextCompare = now + t.ticksToCycles(ahead == 0 ? span : ahead);
    }
    if (t.overflowHandler.function != 0) t.nextOverflow = now + t.ticksToCycles(span);
  }
}

bool NativeIopTimerBank::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  const uint32_t a2 = state.gpr[kA2];
  const uint32_t a3 = state.gpr[kA3];
  const uint64_t now = call.cycle;
  switch (ordinal) {
    case 3:
    case 15:
    case 18:
      return answerImport(state, 0);
    case 4:
      for (int index : kAllocationOrder) {
        IopHardTimer& t = timers_[static_cast<size_t>(index)];
        // Takes the first free timer that shares a source bit, has exactly the width asked for and
        // reaches the prescale. Source 1, width 32, prescale 1 passes over index 2, which is 16
        // bits wide, and gets index 5 with id 0x6BF8014A.
        if (t.users != 0 || (t.sourceMask & (a0 & 0xFF)) == 0 || t.width != a1 || t.maxPrescale < a2) continue;
        t.users = 1;
        t.source = a0;
        t.lastUpdate = now;
        t.prescale = a2 == 0 ? 1 : a2;
        return answerImport(state, timerId(index, t));
      }
      return answerImport(state, kIopTimerNoneFits);
    case 5:
      for (int index = 0; index < kTimers; ++index) {
        IopHardTimer& t = timers_[static_cast<size_t>(index)];
        // Shares a timer already in use: its active mode, masked with a3, must equal a2. Each
        // match adds a user, so ordinal 6 must be called once more before the timer is freed.
        if (t.users == 0 || t.activeMode == 0 || (t.sourceMask & (a0 & 0xFF)) == 0 || t.width != a1 ||
            (a3 & t.activeMode) != a2) {
          continue;
        }
        ++t.users;
        return answerImport(state, timerId(index, t));
      }
      return answerImport(state, kIopTimerNoneFits);
    case 13: {
      // Eight 4-bit fields share one word; a0 = 2 with a1 = 5 sets bits 8 to 11, giving 0x500 in
      // an empty word.
      const uint32_t shift = 4 * (a0 & 7);
      holdMode_ = (holdMode_ & ~(0xFu << shift)) | ((a1 & 0xF) << shift);
      return answerImport(state, 0);
    }
    case 14:
      return answerImport(state, (holdMode_ >> (4 * (a0 & 7))) & 0xF);
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 16:
    case 17:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
      // The ordinals above need a live id in a0. One added to the second switch must be listed
      // here too, or it is answered false before the lookup.
      break;
    default:
      return false;
  }

  IopHardTimer* found = find(a0);
  if (!found) return answerImport(state, kIopTimerIllegalId);
  IopHardTimer& t = *found;
  switch (ordinal) {
    case 6:
      if (--t.users == 0) resetTimer(static_cast<int>((a0 >> 28) - 1));
      return answerImport(state, 0);
    case 7:
      if (a1 == 0) {
        t.stop(now);
      } else {
        t.activeMode = a1;
        t.running = true;
        t.count = t.mask(t.count);
        // Moved to now before reschedule, so that the time the timer stood still is not counted.
        t.lastUpdate = now;
        t.reschedule(now);
      }
      return answerImport(state, 0);
    case 8:
    case 17:
      return answerImport(state, t.activeMode);
    case 9:
      t.count = t.mask(a1);
      t.lastUpdate = now;
      t.reschedule(now);
      return answerImport(state, 0);
    case 10:
      return answerImport(state, t.currentCount(now));
    case 11:
      t.compare = t.mask(a1);
      t.reschedule(now);
      return answerImport(state, 0);
    case 12:
      return answerImport(state, t.compare);
    case 16:
      return answerImport(state, uint32_t{t.interrupt});
    case 20:
      if (t.running) return answerImport(state, kIopTimerRunning);
      t.compare = t.mask(a1);
      // The caller's gp is kept with the handler, because service later calls it outside this
      // import.
      t.compareHandler = {a2, a3, state.gpr[kGp]};
      return answerImport(state, 0);
    case 21:
      if (t.running) return answerImport(state, kIopTimerRunning);
      t.overflowHandler = {a1, a2, state.gpr[kGp]};
      return answerImport(state, 0);
    case 22:
      if (t.running) return answerImport(state, kIopTimerBusy);
      if (!allowedMode(a2)) return answerImport(state, kIopTimerIllegalMode);
      if ((a1 & 0xFF & t.sourceMask) == 0) return answerImport(state, kIopTimerIllegalSource);
      if (a3 == 0 || a3 > t.maxPrescale) return answerImport(state, kIopTimerIllegalPrescale);
      t.source = a1;
      t.mode = a2;
      t.prescale = a3;
      t.setUp = true;
      return answerImport(state, 0);
    case 23:
      if (t.running) return answerImport(state, kIopTimerBusy);
      if (!t.setUp) return answerImport(state, kIopTimerNotSetUp);
      t.count = 0;
      t.lastUpdate = now;
      t.running = true;
      // The top bit keeps activeMode non-zero even for mode 0; ordinal 5 takes zero as not active.
      t.activeMode = t.mode | 0x80000000u;
      t.reschedule(now);
      return answerImport(state, 0);
    case 24:
      if (!t.running) return answerImport(state, kIopTimerRunning);
      // setUp survives the stop, so ordinal 23 can start the timer again, from count 0, without
      // another ordinal 22.
      t.stop(now);
      return answerImport(state, 0);
    default:
      return answerImport(state, 0);
  }
}

}  // namespace zant::iop::detail
