// IO register rules (0x10000000-0x1000FFFF and the GS privileged window) and
// the four EE timers.

#include <algorithm>
#include <atomic>

#include "gs/gs_worker_services.h"
#include "runtime/ps2_memory.h"
#include "platform/unsynchronised.h"

namespace {

// Cycles become ticks by the ratio of a rate to this clock: the first three rates divide it
// exactly, by 2, 32 and 512, but 15734 does not, so each timer carries a remainder between steps.
// The rate is picked by the low two mode bits.
constexpr uint64_t kEeHz = 294912000;
constexpr uint64_t kTimerRates[4] = {147456000, 9216000, 576000, 15734};

// A timer counts only while CUE is set. CMPE and OVFE arm its two interrupts; EQUF and OVFF latch
// them, and a latched flag blocks a repeat until a mode write clears it.
constexpr uint32_t kModeZret = 1u << 6;
constexpr uint32_t kModeCue = 1u << 7;
constexpr uint32_t kModeCmpe = 1u << 8;
constexpr uint32_t kModeOvfe = 1u << 9;
constexpr uint32_t kModeEquf = 1u << 10;
constexpr uint32_t kModeOvff = 1u << 11;

constexpr uint32_t kGifStatFqc = 0x1Fu << 24;

struct TimerDistances {
  uint64_t toCompare;
  uint64_t toOverflow;
};

// Ticks until the count next reaches the compare value and until it wraps, each from 1 to 0x10000.
// Count 0xFFF0 with compare 0x10 gives 0x20 and 0x10. A count already equal to the compare value
// is a full lap away, not zero.
TimerDistances distances(const EeTimer& t) {
  uint64_t toCompare = (t.comp - t.count) & 0xFFFFu;
  if (toCompare == 0) toCompare = 0x10000;
  return {toCompare, 0x10000u - (t.count & 0xFFFFu)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Register file storage

uint32_t& PS2Memory::ioEntry(uint32_t address) {
  // An address below the window wraps to a huge offset, so this one comparison rejects both sides.
  // Addresses outside go to the map under their exact value, while inside the low two address bits
  // are dropped.
  const uint32_t rel = address - kIoBase;
  if (rel < kIoSize) {
    const uint32_t index = rel >> 2;
    uint64_t& bits = ioPresent_[index >> 6];
    const uint64_t bit = 1ull << (index & 63);
    if (!(bits & bit)) {
      bits |= bit;
      // Clearing and erasing reset only the presence bit, so the word may still hold an old value
      // and must be zeroed when the register comes into being again.
      ioWords_[index] = 0;
    }
    return ioWords_[index];
  }
  return ioOther_[address];
}

// Reads an absent register as 0 without creating it, unlike ioEntry. It relies on storedIORegister
// leaving the output untouched when it returns false.
uint32_t PS2Memory::ioValue(uint32_t address) const {
  uint32_t v = 0;
  storedIORegister(address, v);
  return v;
}

bool PS2Memory::storedIORegister(uint32_t address, uint32_t& value) const {
  const uint32_t rel = address - kIoBase;
  if (rel < kIoSize) {
    const uint32_t index = rel >> 2;
    if (!(ioPresent_[index >> 6] & (1ull << (index & 63)))) return false;
    value = ioWords_[index];
    return true;
  }
  auto it = ioOther_.find(address);
  if (it == ioOther_.end()) return false;
  value = it->second;
  return true;
}

void PS2Memory::storeIORegister(uint32_t address, uint32_t value) { ioEntry(address) = value; }

void PS2Memory::clearIORegisters() {
  // Dropping the presence bits is enough to empty the window; the stale words stay but can't be
  // reached through the presence checks.
  ioPresent_.fill(0);
  ioOther_.clear();
  ioGeneration_ = nextIoGeneration();
}

// The counter is shared by all PS2Memory objects and its first number is 1, so two clears don't
// get the same generation, even on different threads. Relaxed order suffices because only
// uniqueness matters.
uint64_t PS2Memory::nextIoGeneration() {
  constinit static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Produces one list in ascending address order. The map's entries are sorted and split at the
// window's base, which works because ioEntry never puts a window address in the map.
void PS2Memory::listIORegisters(std::vector<StoredRegister>& into) const {
  into.clear();
  for (const auto& [address, value] : ioOther_) into.push_back({address, value});
  std::sort(into.begin(), into.end(), [](const StoredRegister& a, const StoredRegister& b) { return a.address < b.address; });
  // The window's words go between the map's addresses below and above it.
  const size_t below = size_t(std::lower_bound(into.begin(), into.end(), kIoBase,
                                               [](const StoredRegister& r, uint32_t a) { return r.address < a; }) -
                              into.begin());
  std::vector<StoredRegister> above(into.begin() + ptrdiff_t(below), into.end());
  into.resize(below);
  for (size_t w = 0; w < ioPresent_.size(); ++w) {
    // Each pass takes the lowest set bit and then clears it, so registers come out in rising order
    // and empty groups of 64 cost one test.
    for (uint64_t bits = ioPresent_[w]; bits != 0; bits &= bits - 1) {
      const uint32_t index = uint32_t(w * 64 + size_t(__builtin_ctzll(bits)));
      into.push_back({kIoBase + index * 4, ioWords_[index]});
    }
  }
  into.insert(into.end(), above.begin(), above.end());
}

size_t PS2Memory::storedIORegisterCount() const {
  size_t n = ioOther_.size();
  for (uint64_t bits : ioPresent_) n += size_t(__builtin_popcountll(bits));
  return n;
}

bool PS2Memory::eraseIORegister(uint32_t address) {
  const uint32_t rel = address - kIoBase;
  if (rel < kIoSize) {
    const uint32_t index = rel >> 2;
    uint64_t& bits = ioPresent_[index >> 6];
    const uint64_t bit = 1ull << (index & 63);
    const bool present = (bits & bit) != 0;
    bits &= ~bit;
    return present;
  }
  return ioOther_.erase(address) != 0;
}

// ---------------------------------------------------------------------------
// Writes

bool PS2Memory::timerRegister(uint32_t address, uint32_t& timer, uint32_t& reg) const {
  // The mask leaves only bits 4-5 free for the register and bits 11-12 for the timer: offset 0x810
  // is timer 1, register 1. The hold register exists for timers 0 and 1 only; at timers 2 and 3
  // its address is treated as plain storage.
  const uint32_t rel = address - kIoBase;
  if (rel >= 0x2000 || (rel & 0x7CF) != 0) return false;  // base + 0x00/0x10/0x20/0x30 only
  timer = rel >> 11;
  reg = (rel >> 4) & 3;
  return reg != 3 || timer < 2;
}

void PS2Memory::catchUpTimers() {
  watchTimers();
  timerThreshold_ = 0;
  timerPendingMask_ |= advanceTimers(0);
  // The interrupts held here are handed out by the next advance.
  if (timerPendingMask_ != 0) timerThreshold_ = 0;
}

void PS2Memory::writeIORegister(uint32_t address, uint32_t value) {
  uint32_t n, reg;
  if (timerRegister(address, n, reg)) {
    // Cycles that have already passed must be counted under the old settings before the write
    // changes them. The threshold is then zeroed because the write can move the next event.
    catchUpTimers();
    timerThreshold_ = 0;
    EeTimer& t = timers[n];
    switch (reg) {
      case 0:
        t.count = value & 0xFFFF;
        t.remainder = 0;
        break;
      case 1: {
        const uint32_t old = t.mode;
        // The two flags are cleared by writing 1 and can't be set from here; the lower ten bits
        // are replaced. Old mode 0xC80 written with 0x480 becomes 0x880: EQUF goes, OVFF stays.
        t.mode = (old & ~value & 0xC00) | (value & 0x3FF);
        // The remainder is a part of a tick at the old rate, so it means nothing after a change of
        // clock or a start or stop.
        if ((old ^ t.mode) & (3u | kModeCue)) t.remainder = 0;
        break;
      }
      case 2: t.comp = value & 0xFFFF; break;
      default: t.hold = value & 0xFFFF; break;
    }
    return;
  }

  if (address - kGsPrivBase < kGsPrivSize) {
    storeIORegister(address, value);
    if ((address & ~7u) == kGsPrivBase + 0x1000) {
      // Only a write to the low half with bit 0 or 1 set waits for the GS worker, and only while
      // frames are lagging.
      if (!(address & 4) && (value & 3) && gsLagFrames() != 0)
        GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
      writeCsr(address & 7, value);
    } else if (uint64_t* slot = gsPrivSlot(address)) {
      // Bit 2 of the address selects which 32-bit half of the 64-bit register is replaced. An
      // address with no slot keeps just the raw word stored above.
      storePrivilegedHalf(*slot, address & 4, value);
    }
    return;
  }

  if (address == kIpuCtrl) {
    storeIORegister(address, value & 0x7FFFFFFFu);
    // Bit 30 acts as a reset that zeroes the command, BP and TOP words.
    if (value & (1u << 30)) {
      storeIORegister(kIpuCmd, 0);
      storeIORegister(kIpuBp, 0);
      storeIORegister(kIpuTop, 0);
    }
    return;
  }

  if (address == kDStat) {
    const uint32_t old = ioValue(kDStat);
    // Writing 1 clears a status bit in the low half but toggles a mask bit in the high half. Bit
    // 31 is recomputed, set when some channel has both. Old 0x00000004 written with 0x00040000
    // gives 0x80040004; writing 0x00000004 next gives 0x00040000.
    const uint32_t status = old & ~value & 0x3FF;
    const uint32_t mask = ((old ^ value) >> 16) & 0x3FF;
    uint32_t next = (mask << 16) | (old & 0x7C00FC00u) | status;
    if (status & mask) next |= 0x80000000u;
    storeIORegister(kDStat, next);
    return;
  }

  storeIORegister(address, value);

  // A VIF0 reset drops the command it was receiving; nothing else of VIF0
  // acts on register writes.
  if (address == kVif0Regs + 0x10 && (value & 1)) vif0Held.clear();

  if (address - kVif1Regs < 0x200) {
    // The VU1 worker has to be idle before vif1Regs and the held VIF1 data are changed.
    Vu1Worker::instance().waitIdleCounted(EeWaitSite::Vif1Register);
    writeVif1Register(address, value);
    return;
  }

  // A channel control word sits at a multiple of 0x100, and bit 8 starts the transfer. The word
  // has already been stored when startChannel runs.
  if (address - kDmaVif0 < 0x7000 && (address & 0xFF) == 0 && (value & 0x100)) startChannel(address, value);
}

// The raw word is already in the register file; this updates the decoded state in vif1Regs,
// cutting each value to its field's width. Offsets without a case change nothing here.
void PS2Memory::writeVif1Register(uint32_t address, uint32_t value) {
  VifRegisters& r = vif1Regs;
  switch (address - kVif1Regs) {
    case 0x10:  // FBRST
      if (value & 1) {
        r = VifRegisters{};
        vif1Direct.clear();
        vif1Held.clear();
        // The mask is dropped before the flush, so the deferred PATH3 data is released with
        // path3Masked already false, and only if it had been masked.
        const bool wasMasked = path3Masked;
        path3Masked = false;
        if (wasMasked) flushDeferredPath3(true);
      }
      if (value & 8) r.stat &= ~0x3F00u;
      break;
    case 0x30:
      r.mark = value & 0xFFFF;
      r.stat &= ~0x40u;
      break;
    case 0x40: r.cycle = value & 0xFFFF; break;
    case 0x50: r.mode = value & 3; break;
    case 0x60: r.num = value & 0xFF; break;
    case 0x70: r.mask = value; break;
    case 0x80: r.code = value; break;
    case 0x90: r.itops = value & 0x3FF; break;
    case 0xA0: r.base = value & 0x3FF; break;
    case 0xB0: r.ofst = value & 0x3FF; break;
    case 0xC0: r.tops = value & 0x3FF; break;
    case 0xD0: r.itop = value & 0x3FF; break;
    case 0xE0: r.top = value & 0x3FF; break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Reads

uint32_t PS2Memory::readIORegister(uint32_t address) {
  uint32_t n, reg;
  if (timerRegister(address, n, reg)) {
    // Pending cycles are applied first so that the count and flags are current. Reading the mode
    // does not clear its flags.
    if (timerPendingCycles_ != 0) catchUpTimers();
    const EeTimer& t = timers[n];
    switch (reg) {
      case 0: return t.count & 0xFFFF;
      case 1: return t.mode & 0xFFF;
      case 2: return t.comp & 0xFFFF;
      default: return t.hold & 0xFFFF;
    }
  }

  if (address - kGsPrivBase < kGsPrivSize) {
    // The byte offset becomes a bit shift, so offset 4 returns the upper half of the 64-bit
    // register.
    const unsigned shift = 8 * (address & 7);
    if ((address & ~7u) == kGsPrivBase + 0x1000) {
      GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
      return static_cast<uint32_t>(csr() >> shift);
    }
    return static_cast<uint32_t>(loadPrivileged(gsPrivSlot(address)) >> shift);
  }

  // Reading one of these creates it as zero if absent. They must be tested before the range check
  // below, which returns 0 for the rest of the IPU block.
  if (address == kIpuCmd || address == kIpuBp || address == kIpuTop) return ioEntry(address);
  if (address == kIpuCtrl) return ioValue(address) & 0x7FFFFFFFu;
  if (address - kIpuCmd <= 0x30) return 0;

  if (address == kGifStat) {
    // The low four bits are built on each read from live state: bit 1 from the PATH3 mask, bits 0
    // and 2 from the mode register, bit 3 from the control register. Stored values of these bits
    // are ignored.
    return (ioValue(kGifStat) & ~0xFu) | (path3Masked ? 0x2u : 0u) | (ioValue(kGifMode) & 0x5u) |
           (ioValue(kGifCtrl) & 0x8u);
  }

  if (address - kDmaVif0 < 0x7000 && (address & 0xFF) == 0) {
    uint32_t v;
    if (!storedIORegister(address, v)) return 0;
    // The start bit is cleared in storage as well as in the result, so a loop polling for the end
    // of a transfer finishes on its first read.
    v &= ~0x100u;
    storeIORegister(address, v);
    return v;
  }

  if (address - 0x10000200u < 0x100) return 0;
  // These two addresses lie inside the range that reads as zero below, so they have to be tested
  // first.
  if (address == 0x1000F230) return 0x60000;
  if (address == 0x1000F240) return 0xF0000002u;
  if (address - 0x1000F200u <= 0x60) return 0;

  return ioValue(address);
}

// ---------------------------------------------------------------------------
// Side-effect-free reads

namespace {

// The fixed word at an IO address, or nothing; read while the game thread may
// store (each word whole).
ZANT_UNSYNCHRONISED_READER bool peekFixedWord(const uint32_t* words, const uint64_t* present, uint32_t address,
                                              uint32_t& value) {
  // The caller must pass an aligned address inside the window, as no bounds are checked here. The
  // presence bit decides, since an absent register's word may be stale.
  const uint32_t index = (address - PS2Memory::kIoBase) >> 2;
  if (!(zant::unsynchronised::loadWord(present[index >> 6]) & (1ull << (index & 63)))) return false;
  value = zant::unsynchronised::loadWord(words[index]);
  return true;
}

ZANT_UNSYNCHRONISED_READER uint32_t peekTimerWord(const EeTimer& t, uint32_t reg) {
  using zant::unsynchronised::loadWord;
  switch (reg) {
    case 0: return loadWord(t.count) & 0xFFFF;
    case 1: return loadWord(t.mode) & 0xFFF;
    case 2: return loadWord(t.comp) & 0xFFFF;
    default: return loadWord(t.hold) & 0xFFFF;
  }
}

ZANT_UNSYNCHRONISED_READER bool peekFlag(const bool& flag) { return zant::unsynchronised::loadWord(flag); }

}  // namespace

// Mirrors readIORegister without its effects: no waiting for the GS worker, no register created,
// no start bit cleared in storage. A rule changed there needs the same change here. Addresses
// outside both windows give 0, without a look in the map.
uint32_t PS2Memory::peekIORegister(uint32_t address) const {
  if (address - kGsPrivBase < kGsPrivSize) {
    const unsigned shift = 8 * (address & 7);
    if ((address & ~7u) == kGsPrivBase + 0x1000) return static_cast<uint32_t>(csr() >> shift);
    return static_cast<uint32_t>(loadPrivileged(const_cast<PS2Memory*>(this)->gsPrivSlot(address)) >> shift);
  }
  if (address - kIoBase >= kIoSize) return 0;

  const auto word = [this](uint32_t a) {
    uint32_t v = 0;
    peekFixedWord(ioWords_.data(), ioPresent_.data(), a & ~3u, v);
    return v;
  };
  uint32_t n, reg;
  // Pending cycles are not applied, so the count can trail what readIORegister would return.
  if (timerRegister(address, n, reg)) return peekTimerWord(timers[n], reg);
  if (address == kIpuCmd || address == kIpuBp || address == kIpuTop) return word(address);
  if (address == kIpuCtrl) return word(address) & 0x7FFFFFFFu;
  if (address - kIpuCmd <= 0x30) return 0;
  if (address == kGifStat) {
    return (word(kGifStat) & ~0xFu) | (peekFlag(path3Masked) ? 0x2u : 0u) | (word(kGifMode) & 0x5u) |
           (word(kGifCtrl) & 0x8u);
  }
  if (address - kDmaVif0 < 0x7000 && (address & 0xFF) == 0) return word(address) & ~0x100u;
  if (address - 0x10000200u < 0x100) return 0;
  if (address == 0x1000F230) return 0x60000;
  if (address == 0x1000F240) return 0xF0000002u;
  if (address - 0x1000F200u <= 0x60) return 0;
  return word(address);
}

// ---------------------------------------------------------------------------
// Timers

void PS2Memory::resetTimers() {
  watchTimers();
  for (EeTimer& t : timers) t = EeTimer{};
  // Cycles and interrupts gathered before the reset are discarded, so they can't reach the fresh
  // timers.
  timerPendingCycles_ = 0;
  timerThreshold_ = 0;
  timerPendingMask_ = 0;
}

uint32_t PS2Memory::stepTimers() {
  // Starts from interrupts held by an earlier catch-up, so they are returned even when no cycles
  // are pending.
  uint32_t result = timerPendingMask_;
  const uint64_t c = timerPendingCycles_;
  timerPendingCycles_ = 0;
  timerPendingMask_ = 0;
  if (c == 0) return result;

  uint32_t gifStat;
  // Checked first so that a step doesn't create the register where it was never written.
  if (storedIORegister(kGifStat, gifStat)) storeIORegister(kGifStat, gifStat & ~kGifStatFqc);

  for (uint32_t n = 0; n < 4; ++n) {
    EeTimer& t = timers[n];
    if (!(t.mode & kModeCue)) continue;
    const uint64_t rate = kTimerRates[t.mode & 3];
    // Whole seconds are split off so the product fits in 64 bits however large the cycle count. At
    // the first rate, 5 cycles with no remainder give 2 ticks and keep 147456000, half a tick, for
    // the next step.
    const uint64_t x = (c % kEeHz) * rate + t.remainder;
    t.remainder = x % kEeHz;
    const uint64_t ticks = (c / kEeHz) * rate + x / kEeHz;
    if (ticks == 0) continue;
    const TimerDistances d = distances(t);
    bool overflow;
    if (t.mode & kModeZret) {
      // With ZRET the count returns to 0 at the compare value, so it can overflow only if the wrap
      // comes no later than the compare.
      overflow = ticks >= d.toOverflow && d.toOverflow <= d.toCompare;
      if (ticks >= d.toCompare) {
        const uint64_t past = ticks - d.toCompare;
        // Ticks past the match run in laps of the compare value. Compare 100, count 90 and 125
        // ticks: the match takes 10, and 115 modulo 100 leaves 15. A compare value of 0 means a
        // lap of 0x10000, which also avoids dividing by zero.
        t.count = static_cast<uint32_t>(t.comp ? past % t.comp : past % 0x10000);
      } else {
        t.count = static_cast<uint32_t>((t.count + ticks) % 0x10000);
      }
    } else {
      overflow = ticks >= d.toOverflow;
      t.count = static_cast<uint32_t>((t.count + ticks) % 0x10000);
    }
    // However many matches fall in one step, the flag latches once and raises one interrupt.
    // Compare and overflow share the timer's single result bit.
    if (ticks >= d.toCompare && (t.mode & kModeCmpe) && !(t.mode & kModeEquf)) {
      t.mode |= kModeEquf;
      result |= 1u << n;
    }
    if (overflow && (t.mode & kModeOvfe) && !(t.mode & kModeOvff)) {
      t.mode |= kModeOvff;
      result |= 1u << n;
    }
  }
  // The cap also covers the case where no event is armed and the distance is the largest 64-bit
  // value.
  timerThreshold_ = std::min<uint64_t>(cyclesToNextTimerEvent(), 4096);
  return result;
}

// Cycles until an armed, unlatched interrupt can next fire, or all ones if there is none. The
// conditions must match those in stepTimers, or an event would be reached late.
uint64_t PS2Memory::cyclesToNextTimerEvent() const {
  constexpr uint64_t kNone = ~0ull;
  uint64_t best = kNone;
  for (const EeTimer& t : timers) {
    if (!(t.mode & kModeCue)) continue;
    const TimerDistances d = distances(t);
    uint64_t e = kNone;
    if ((t.mode & kModeCmpe) && !(t.mode & kModeEquf)) e = d.toCompare;
    if ((t.mode & kModeOvfe) && !(t.mode & kModeOvff) && (!(t.mode & kModeZret) || d.toOverflow <= d.toCompare))
      e = std::min(e, d.toOverflow);
    if (e == kNone) continue;
    const uint64_t rate = kTimerRates[t.mode & 3];
    // Inverts the tick formula of stepTimers, rounding up. At the first rate, 3 ticks with half a
    // tick in the remainder need 5 cycles.
    uint64_t cycles = (e * kEeHz - t.remainder + rate - 1) / rate;
    if (cycles < 1) cycles = 1;
    best = std::min(best, cycles);
  }
  // Pending cycles already count towards the event, so they are taken off; an event that is due or
  // overdue gives 1.
  if (best != kNone && timerPendingCycles_ != 0) best = best > timerPendingCycles_ ? best - timerPendingCycles_ : 1;
  return best;
}
