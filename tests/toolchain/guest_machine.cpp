/*
 * Runs translated guest functions one after another on a single context until the program returns,
 * breaks, reaches an address with no function or uses up its dispatches. A program's functions
 * must be installed and its ELF loaded before running. The scheduler double counts cycles and
 * requests yields, after which the loop continues from the pc left in the context.
 */
#include "tests/toolchain/guest_machine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zt {

bool SliceScheduler::shouldYield(uint32_t c) {
  bool answer = false;
  // With a native budget installed, the charge goes there and this object's cycles and yields stay
  // unchanged.
  if (chargeNativeCycleBudget(c, answer)) return answer;
  cycles += c;
  if (slice_ == 0 || cycles < next_) return false;
  // The next slice counts from now, not from the missed mark: with a slice of 4096 and a check at
  // 5000, the next yield is due at 9096.
  next_ = cycles + slice_;
  ++yields;
  return true;
}

void SliceScheduler::raiseInterrupt(uint32_t, uint32_t) {
  if (!countNativeInterrupt()) ++interrupts;
}

GuestMachine::GuestMachine(uint64_t slice) : runtime(std::make_unique<PS2Runtime>()) {
  if (!runtime->memory.initialize()) throw std::runtime_error("guest memory could not be allocated");
  rdram_ = runtime->memory.rdram;
  auto s = std::make_unique<SliceScheduler>(slice);
  // The raw pointer is kept because ownership moves to the runtime on the next line.
  scheduler = s.get();
  runtime->setScheduler(std::move(s));
}

GuestMachine::~GuestMachine() = default;

void GuestMachine::installProgram(void (*installFunctionTable)()) {
  std::fill(ps2_runtime::guestFunctionTable, ps2_runtime::guestFunctionTable + ps2_runtime::kGuestTableCount,
            nullptr);
  installFunctionTable();
}

void GuestMachine::load(const zant::xlate::ElfFile& elf) {
  std::memset(rdram_, 0, ps2_runtime::kGuestRdramSize);
  for (const auto& s : elf.segments()) {
    if (s.type != zant::xlate::ElfFile::kLoad) continue;
    // Memory beyond the segment's file bytes is set to zero, and the mask folds each address into
    // RDRAM.
    for (uint32_t i = 0; i < s.memSize; ++i)
      rdram_[(s.vaddr + i) & ps2_runtime::kGuestRdramMask] = i < s.bytes.size() ? s.bytes[i] : 0;
  }
}

RunResult GuestMachine::run(uint32_t pc, uint64_t maxDispatches) {
  ctx.pc = pc;
  ctx.r[31].u64[0] = kSentinel;
  ctx.r[29].u64[0] = 0x1FFFFF0u;
  return resume(maxDispatches);
}

RunResult GuestMachine::resume(uint64_t maxDispatches) {
  RunResult result;
  for (;;) {
    // Tested before the table lookup, since the sentinel has no function and would end as
    // MissingFunction.
    if (ctx.pc == kSentinel) {
      result.ended = Ended::Sentinel;
      return result;
    }
    if (breakRaised()) {
      result.ended = Ended::Break;
      return result;
    }
    // The count starts at zero on each resume, so the limit applies per call.
    if (result.dispatches == maxDispatches) {
      result.ended = Ended::DispatchLimit;
      return result;
    }
    const uint32_t pc = ctx.pc;
    if (ps2_runtime::guestTableEntry(pc) == nullptr) {
      result.ended = Ended::MissingFunction;
      return result;
    }
    GuestFunction fn = runtime->lookupFunction(pc);
    ++result.dispatches;
    fn(rdram_, &ctx, runtime.get());
  }
}

bool GuestMachine::breakRaised() const {
  // Bits 2 to 6 of Cause hold the exception code, 9 being a breakpoint (0x24 >> 2 = 9); Status bit
  // 1 is the exception level. Both must hold.
  return ((ctx.cop0_cause >> 2) & 0x1F) == 9 && (ctx.cop0_status & 2) != 0;
}

uint32_t GuestMachine::read32(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, rdram_ + offset, 4);
  return v;
}

void GuestMachine::write32(uint32_t offset, uint32_t value) { std::memcpy(rdram_ + offset, &value, 4); }

}  // namespace zt
