#include "iop/iop_cpu.h"

#include <array>
#include <utility>

#include "iop/iop_imports.h"

namespace zant::iop::detail {

uint32_t raiseIopException(IopMemory& memory, IopCpuState& state, uint32_t code, uint32_t faultingPc,
                           bool inDelaySlot, std::optional<uint32_t> badAddress) {
  uint32_t* cop0 = state.cop0;
  cop0[iop_cop0::kEpc] = inDelaySlot ? faultingPc - 4 : faultingPc;
  uint32_t cause = (cop0[iop_cop0::kCause] & ~0x7Cu) | ((code & 0x1F) << 2);
  cause = inDelaySlot ? cause | iop_cop0::kCauseBranchDelay : cause & ~iop_cop0::kCauseBranchDelay;
  cop0[iop_cop0::kCause] = cause;
  if ((code == kIopAddressLoad || code == kIopAddressStore) && badAddress) cop0[iop_cop0::kBadVAddr] = *badAddress;
  const uint32_t status = cop0[iop_cop0::kStatus];
  cop0[iop_cop0::kStatus] = (status & ~0x3Fu) | ((status << 2) & 0x3Cu);
  state.loadDelayPending = false;
  state.inDelaySlot = false;
  state.exceptionRaised = true;
  state.pc = (cop0[iop_cop0::kStatus] & iop_cop0::kStatusBev) != 0 ? kIopBootVector : kIopGeneralVector;
  return state.pc;
}

namespace {

[[gnu::cold, gnu::noinline]] bool fault(IopMemory& memory, IopCpuState& state, uint32_t code, uint32_t pc,
                                        bool inSlot, std::optional<uint32_t> badAddress = std::nullopt) {
  raiseIopException(memory, state, code, pc, inSlot, badAddress);
  state.gpr[0] = 0;
  return !state.halted;
}

// The roads an instruction body is instantiated for. kDirect: accesses to
// RAM inline, any other handed to kGeneral, which goes through every window
// of the address space. kBlock: the block runner's, on a register context
// held in host registers (BlockRegs); it executes only what touches nothing
// but that context and RAM, and answers false, having changed nothing, for
// everything else (exceptions, coprocessor 0, accesses outside RAM, import
// stubs), which the caller's single step then takes.
enum class Road { kDirect, kGeneral, kBlock };

// The part of a context the block runner keeps in host registers across
// instructions; the general registers stay in the context. Copied in at the
// start of a block and out at its end.
struct BlockRegs {
  uint32_t* gpr;
  uint32_t hi;
  uint32_t lo;
  uint32_t pc;
  uint32_t loadDelayRegister;
  uint32_t loadDelayValue;
  uint32_t branchTarget;
  bool loadDelayPending;
  bool inDelaySlot;
  static constexpr bool halted = false;  // nothing in a block halts
};

// The register as the load in flight would leave it (the merge base of
// LWL and LWR).
template <typename S>
inline uint32_t mergeBase(const S& s, uint32_t rt) {
  return s.loadDelayPending && s.loadDelayRegister == rt ? s.loadDelayValue : s.gpr[rt];
}

// The end of an instruction that wrote `written` directly (0: none): the load
// in flight lands unless it targets that register, r0 is cleared, and pc
// moves on (to the branch target after a delay slot; a transfer inside a
// slot is ignored). Each instruction ends through one of these, so every
// case keeps its own short tail.
template <typename S>
[[gnu::always_inline]] inline void landLoad(S& s, uint32_t written) {
  if (s.loadDelayPending) {
    if (s.loadDelayRegister != written) s.gpr[s.loadDelayRegister] = s.loadDelayValue;
    s.loadDelayPending = false;
  }
  s.gpr[0] = 0;
}

template <typename S>
[[gnu::always_inline]] inline bool retire(S& s, uint32_t pc, bool inSlot, uint32_t written) {
  landLoad(s, written);
  s.pc = inSlot ? s.branchTarget : pc + 4;
  return !s.halted;
}

template <typename S>
[[gnu::always_inline]] inline bool write(S& s, uint32_t pc, bool inSlot, uint32_t reg, uint32_t value) {
  s.gpr[reg] = value;
  return retire(s, pc, inSlot, reg);
}

// A delayed load into reg (nothing lands for r0).
template <typename S>
[[gnu::always_inline]] inline bool delayedLoad(S& s, uint32_t pc, bool inSlot, uint32_t reg, uint32_t value) {
  landLoad(s, 0);
  s.loadDelayPending = reg != 0;
  s.loadDelayRegister = reg;
  s.loadDelayValue = value;
  s.pc = inSlot ? s.branchTarget : pc + 4;
  return !s.halted;
}

// A branch or jump, taken or not, after its link write (written, 0: none).
template <typename S>
[[gnu::always_inline]] inline bool branch(S& s, uint32_t pc, bool inSlot, uint32_t written, bool taken,
                                           uint32_t target) {
  landLoad(s, written);
  if (inSlot) {
    s.pc = s.branchTarget;
  } else {
    s.pc = pc + 4;
    s.branchTarget = target;
    s.inDelaySlot = taken;
  }
  return !s.halted;
}

// An exception the instruction raises; the block road leaves it to the
// single step.
template <Road kRoad, typename S>
[[gnu::always_inline]] inline bool trap(IopMemory& m, S& s, uint32_t code, uint32_t pc, bool inSlot,
                                         std::optional<uint32_t> badAddress = std::nullopt) {
  if constexpr (kRoad == Road::kBlock) {
    return false;
  } else {
    return fault(m, s, code, pc, inSlot, badAddress);
  }
}

bool executeGeneral(IopMemory& m, IopCpuState& s, uint32_t pc, uint32_t ins, bool inSlot);

// Memory as one instantiation of the instruction body reaches it: the direct
// one touches RAM only (its caller has checked the address), the general
// one goes through every window of the address space.
template <Road kRoad, typename T>
[[gnu::always_inline]] inline T loadAt(const IopMemory& m, uint32_t a) {
  if constexpr (kRoad != Road::kGeneral) {
    return m.loadRam<T>(physicalIopAddress(a));
  } else if constexpr (sizeof(T) == 1) {
    return m.read8(a);
  } else if constexpr (sizeof(T) == 2) {
    return m.read16(a);
  } else {
    return m.read32(a);
  }
}

template <Road kRoad, typename T>
[[gnu::always_inline]] inline void storeAt(IopMemory& m, uint32_t a, T value) {
  if constexpr (kRoad != Road::kGeneral) {
    m.storeRam<T>(physicalIopAddress(a), value);
  } else if constexpr (sizeof(T) == 1) {
    m.write8(a, value);
  } else if constexpr (sizeof(T) == 2) {
    m.write16(a, value);
  } else {
    m.write32(a, value);
  }
}

template <typename T>
[[gnu::always_inline]] inline bool outsideRam(uint32_t a) {
  return physicalIopAddress(a) > IopMemory::kRamBytes - sizeof(T);
}

// The dispatch key of an instruction: SPECIAL instructions by funct above
// the 64 opcodes.
constexpr uint32_t kSpecial = 64;
constexpr uint32_t kDispatchKeys = 128;
[[gnu::always_inline]] inline uint32_t dispatchKey(uint32_t ins) {
  const uint32_t op = ins >> 26;
  return op == 0 ? kSpecial + (ins & 63) : op;
}

// Executes `ins`, fetched from pc, whose dispatch key is `key`. The direct
// road hands any access outside RAM to the general one before it has changed
// anything, so its common paths make no calls but tail calls; the block road
// stops there instead. With a constant key the body folds to that one case.
template <Road kRoad, typename S>
[[gnu::always_inline]] inline bool executeKey(IopMemory& m, S& s, uint32_t pc, uint32_t ins, bool inSlot,
                                              uint32_t key) {
  constexpr bool kBlock = kRoad == Road::kBlock;
  uint32_t* r = s.gpr;
  // The fields are taken where they are used, so the common cases carry
  // nothing they do not need.
  const auto rs = [ins] { return (ins >> 21) & 31; };
  const auto rt = [ins] { return (ins >> 16) & 31; };
  const auto rd = [ins] { return (ins >> 11) & 31; };
  const auto shamt = [ins] { return (ins >> 6) & 31; };
  const auto simm = [ins] { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ins))); };
  const auto zimm = [ins] { return ins & 0xFFFF; };
  const auto relative = [ins, pc] {
    return pc + 4 + (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ins))) << 2);
  };
  const auto region = [ins, pc] { return ((pc + 4) & 0xF0000000) | ((ins & 0x03FFFFFF) << 2); };
  auto sgn = [](uint32_t v) { return static_cast<int32_t>(v); };

  switch (key) {
    case kSpecial + 0x00: return write(s, pc, inSlot, rd(), r[rt()] << shamt());
    case kSpecial + 0x02: return write(s, pc, inSlot, rd(), r[rt()] >> shamt());
    case kSpecial + 0x03: return write(s, pc, inSlot, rd(), static_cast<uint32_t>(sgn(r[rt()]) >> shamt()));
    case kSpecial + 0x04: return write(s, pc, inSlot, rd(), r[rt()] << (r[rs()] & 31));
    case kSpecial + 0x06: return write(s, pc, inSlot, rd(), r[rt()] >> (r[rs()] & 31));
    case kSpecial + 0x07: return write(s, pc, inSlot, rd(), static_cast<uint32_t>(sgn(r[rt()]) >> (r[rs()] & 31)));
    case kSpecial + 0x08:
      // The first word of an import stub, which the caller answers.
      if (kBlock && ins == kIopStubReturn && (m.read32(pc + 4) & 0xFFFF0000u) == kIopStubOrdinal) return false;
      return branch(s, pc, inSlot, 0, true, r[rs()]);
    case kSpecial + 0x09: {  // the link is written before rs() is read
      const uint32_t link = rd() == 0 ? 31 : rd();
      r[link] = pc + 8;
      return branch(s, pc, inSlot, link, true, r[rs()]);
    }
    case kSpecial + 0x0C: return trap<kRoad>(m, s, kIopSyscall, pc, inSlot);
    case kSpecial + 0x0D: return trap<kRoad>(m, s, kIopBreakpoint, pc, inSlot);
    case kSpecial + 0x10: return write(s, pc, inSlot, rd(), s.hi);
    case kSpecial + 0x11: s.hi = r[rs()]; return retire(s, pc, inSlot, 0);
    case kSpecial + 0x12: return write(s, pc, inSlot, rd(), s.lo);
    case kSpecial + 0x13: s.lo = r[rs()]; return retire(s, pc, inSlot, 0);
    case kSpecial + 0x18: {
      const int64_t product = int64_t{sgn(r[rs()])} * sgn(r[rt()]);
      s.lo = static_cast<uint32_t>(product);
      s.hi = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32);
      return retire(s, pc, inSlot, 0);
    }
    case kSpecial + 0x19: {
      const uint64_t product = uint64_t{r[rs()]} * r[rt()];
      s.lo = static_cast<uint32_t>(product);
      s.hi = static_cast<uint32_t>(product >> 32);
      return retire(s, pc, inSlot, 0);
    }
    case kSpecial + 0x1A: {
      const int32_t n = sgn(r[rs()]);
      const int32_t d = sgn(r[rt()]);
      if (d == 0) {
        s.lo = n < 0 ? 1 : 0xFFFFFFFF;
        s.hi = r[rs()];
      } else if (r[rs()] == 0x80000000 && d == -1) {
        s.lo = 0x80000000;
        s.hi = 0;
      } else {
        s.lo = static_cast<uint32_t>(n / d);
        s.hi = static_cast<uint32_t>(n % d);
      }
      return retire(s, pc, inSlot, 0);
    }
    case kSpecial + 0x1B:
      if (r[rt()] == 0) {
        s.lo = 0xFFFFFFFF;
        s.hi = r[rs()];
      } else {
        s.lo = r[rs()] / r[rt()];
        s.hi = r[rs()] % r[rt()];
      }
      return retire(s, pc, inSlot, 0);
    case kSpecial + 0x20: {
      int32_t sum;
      if (__builtin_add_overflow(sgn(r[rs()]), sgn(r[rt()]), &sum)) return trap<kRoad>(m, s, kIopOverflow, pc, inSlot);
      return write(s, pc, inSlot, rd(), static_cast<uint32_t>(sum));
    }
    case kSpecial + 0x21: return write(s, pc, inSlot, rd(), r[rs()] + r[rt()]);
    case kSpecial + 0x22: {
      int32_t difference;
      if (__builtin_sub_overflow(sgn(r[rs()]), sgn(r[rt()]), &difference)) return trap<kRoad>(m, s, kIopOverflow, pc, inSlot);
      return write(s, pc, inSlot, rd(), static_cast<uint32_t>(difference));
    }
    case kSpecial + 0x23: return write(s, pc, inSlot, rd(), r[rs()] - r[rt()]);
    case kSpecial + 0x24: return write(s, pc, inSlot, rd(), r[rs()] & r[rt()]);
    case kSpecial + 0x25: return write(s, pc, inSlot, rd(), r[rs()] | r[rt()]);
    case kSpecial + 0x26: return write(s, pc, inSlot, rd(), r[rs()] ^ r[rt()]);
    case kSpecial + 0x27: return write(s, pc, inSlot, rd(), ~(r[rs()] | r[rt()]));
    case kSpecial + 0x2A: return write(s, pc, inSlot, rd(), sgn(r[rs()]) < sgn(r[rt()]) ? 1 : 0);
    case kSpecial + 0x2B: return write(s, pc, inSlot, rd(), r[rs()] < r[rt()] ? 1 : 0);

    case 0x01:  // REGIMM: BLTZAL and BGEZAL link before rs() is compared
      switch (rt()) {
        case 0x00: return branch(s, pc, inSlot, 0, sgn(r[rs()]) < 0, relative());
        case 0x01: return branch(s, pc, inSlot, 0, sgn(r[rs()]) >= 0, relative());
        case 0x10: r[31] = pc + 8; return branch(s, pc, inSlot, 31, sgn(r[rs()]) < 0, relative());
        case 0x11: r[31] = pc + 8; return branch(s, pc, inSlot, 31, sgn(r[rs()]) >= 0, relative());
        default: return trap<kRoad>(m, s, kIopReservedInstruction, pc, inSlot);
      }
    case 0x02: return branch(s, pc, inSlot, 0, true, region());
    case 0x03: r[31] = pc + 8; return branch(s, pc, inSlot, 31, true, region());
    case 0x04: return branch(s, pc, inSlot, 0, r[rs()] == r[rt()], relative());
    case 0x05: return branch(s, pc, inSlot, 0, r[rs()] != r[rt()], relative());
    case 0x06: return branch(s, pc, inSlot, 0, sgn(r[rs()]) <= 0, relative());
    case 0x07: return branch(s, pc, inSlot, 0, sgn(r[rs()]) > 0, relative());
    case 0x08: {
      int32_t sum;
      if (__builtin_add_overflow(sgn(r[rs()]), sgn(simm()), &sum)) return trap<kRoad>(m, s, kIopOverflow, pc, inSlot);
      return write(s, pc, inSlot, rt(), static_cast<uint32_t>(sum));
    }
    case 0x09: return write(s, pc, inSlot, rt(), r[rs()] + simm());
    case 0x0A: return write(s, pc, inSlot, rt(), sgn(r[rs()]) < sgn(simm()) ? 1 : 0);
    case 0x0B: return write(s, pc, inSlot, rt(), r[rs()] < simm() ? 1 : 0);
    case 0x0C: return write(s, pc, inSlot, rt(), r[rs()] & zimm());
    case 0x0D: return write(s, pc, inSlot, rt(), r[rs()] | zimm());
    case 0x0E: return write(s, pc, inSlot, rt(), r[rs()] ^ zimm());
    case 0x0F: return write(s, pc, inSlot, rt(), zimm() << 16);
    case 0x10:  // COP0; Status and Cause change outside a block only
      if constexpr (kBlock) {
        return false;
      } else {
        if (rs() == 0x00) return delayedLoad(s, pc, inSlot, rt(), s.cop0[rd()]);
        if (rs() == 0x04) {
          s.cop0[rd()] = r[rt()];
          return retire(s, pc, inSlot, 0);
        }
        if (rs() == 0x10 && (ins & 63) == 0x10) {  // RFE
          const uint32_t status = s.cop0[iop_cop0::kStatus];
          s.cop0[iop_cop0::kStatus] = (status & ~0xFu) | ((status >> 2) & 0xFu);
          return retire(s, pc, inSlot, 0);
        }
        return trap<kRoad>(m, s, kIopReservedInstruction, pc, inSlot);
      }

    // Loads read memory even for r0, whose value is then dropped.
#define IOP_GENERAL_UNLESS_RAM(T, a)                               \
  if constexpr (kRoad != Road::kGeneral) {                         \
    if (outsideRam<T>(a)) {                                        \
      if constexpr (kBlock) return false;                          \
      else return executeGeneral(m, s, pc, ins, inSlot);           \
    }                                                              \
  }
    case 0x20: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint8_t, a);
      const auto v = static_cast<int8_t>(loadAt<kRoad, uint8_t>(m, a));
      return delayedLoad(s, pc, inSlot, rt(), static_cast<uint32_t>(v));
    }
    case 0x21: {
      const uint32_t a = r[rs()] + simm();
      if (a & 1) return trap<kRoad>(m, s, kIopAddressLoad, pc, inSlot, a);
      IOP_GENERAL_UNLESS_RAM(uint16_t, a);
      const auto v = static_cast<int16_t>(loadAt<kRoad, uint16_t>(m, a));
      return delayedLoad(s, pc, inSlot, rt(), static_cast<uint32_t>(v));
    }
    case 0x22: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint32_t, a & ~3u);
      const uint32_t w = loadAt<kRoad, uint32_t>(m, a & ~3u);
      const uint32_t base = mergeBase(s, rt());
      static constexpr uint32_t kKeep[4] = {0x00FFFFFF, 0x0000FFFF, 0x000000FF, 0};
      return delayedLoad(s, pc, inSlot, rt(), (base & kKeep[a & 3]) | (w << (24 - 8 * (a & 3))));
    }
    case 0x23: {
      const uint32_t a = r[rs()] + simm();
      if (a & 3) return trap<kRoad>(m, s, kIopAddressLoad, pc, inSlot, a);
      IOP_GENERAL_UNLESS_RAM(uint32_t, a);
      return delayedLoad(s, pc, inSlot, rt(), loadAt<kRoad, uint32_t>(m, a));
    }
    case 0x24: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint8_t, a);
      return delayedLoad(s, pc, inSlot, rt(), loadAt<kRoad, uint8_t>(m, a));
    }
    case 0x25: {
      const uint32_t a = r[rs()] + simm();
      if (a & 1) return trap<kRoad>(m, s, kIopAddressLoad, pc, inSlot, a);
      IOP_GENERAL_UNLESS_RAM(uint16_t, a);
      return delayedLoad(s, pc, inSlot, rt(), loadAt<kRoad, uint16_t>(m, a));
    }
    case 0x26: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint32_t, a & ~3u);
      const uint32_t w = loadAt<kRoad, uint32_t>(m, a & ~3u);
      const uint32_t base = mergeBase(s, rt());
      static constexpr uint32_t kKeep[4] = {0, 0xFF000000, 0xFFFF0000, 0xFFFFFF00};
      return delayedLoad(s, pc, inSlot, rt(), (base & kKeep[a & 3]) | (w >> (8 * (a & 3))));
    }
    case 0x28: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint8_t, a);
      storeAt<kRoad, uint8_t>(m, a, static_cast<uint8_t>(r[rt()]));
      return retire(s, pc, inSlot, 0);
    }
    case 0x29: {
      const uint32_t a = r[rs()] + simm();
      if (a & 1) return trap<kRoad>(m, s, kIopAddressStore, pc, inSlot, a);
      IOP_GENERAL_UNLESS_RAM(uint16_t, a);
      storeAt<kRoad, uint16_t>(m, a, static_cast<uint16_t>(r[rt()]));
      return retire(s, pc, inSlot, 0);
    }
    case 0x2A: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint32_t, a & ~3u);
      const uint32_t w = loadAt<kRoad, uint32_t>(m, a & ~3u);
      const uint32_t n = a & 3;
      static constexpr uint32_t kKeep[4] = {0xFFFFFF00, 0xFFFF0000, 0xFF000000, 0};
      storeAt<kRoad, uint32_t>(m, a & ~3u, (w & kKeep[n]) | (r[rt()] >> (24 - 8 * n)));
      return retire(s, pc, inSlot, 0);
    }
    case 0x2B: {
      const uint32_t a = r[rs()] + simm();
      if (a & 3) return trap<kRoad>(m, s, kIopAddressStore, pc, inSlot, a);
      IOP_GENERAL_UNLESS_RAM(uint32_t, a);
      storeAt<kRoad, uint32_t>(m, a, r[rt()]);
      return retire(s, pc, inSlot, 0);
    }
    case 0x2E: {
      const uint32_t a = r[rs()] + simm();
      IOP_GENERAL_UNLESS_RAM(uint32_t, a & ~3u);
      const uint32_t w = loadAt<kRoad, uint32_t>(m, a & ~3u);
      const uint32_t n = a & 3;
      static constexpr uint32_t kKeep[4] = {0, 0xFF, 0xFFFF, 0xFFFFFF};
      storeAt<kRoad, uint32_t>(m, a & ~3u, (w & kKeep[n]) | (r[rt()] << (8 * n)));
      return retire(s, pc, inSlot, 0);
    }
#undef IOP_GENERAL_UNLESS_RAM
    default: return trap<kRoad>(m, s, kIopReservedInstruction, pc, inSlot);
  }
}

[[gnu::cold, gnu::noinline]] bool executeGeneral(IopMemory& m, IopCpuState& s, uint32_t pc, uint32_t ins,
                                                 bool inSlot) {
  return executeKey<Road::kGeneral>(m, s, pc, ins, inSlot, dispatchKey(ins));
}

// Code fetched from anywhere but RAM (the scratchpad, the I/O window).
[[gnu::cold, gnu::noinline]] bool executeFetchedElsewhere(IopMemory& m, IopCpuState& s, uint32_t pc, bool inSlot) {
  return executeGeneral(m, s, pc, m.read32(pc), inSlot);
}

// Instructions in RAM go to one small function per dispatch key, each the
// body above folded to its case: a handler keeps only the registers its own
// case needs, so the common ones save none, and the dispatch is one indexed
// jump into it.
using Handler = bool (*)(IopMemory&, IopCpuState&, uint32_t, uint32_t, bool);

template <uint32_t kKey>
bool handle(IopMemory& m, IopCpuState& s, uint32_t pc, uint32_t ins, bool inSlot) {
  return executeKey<Road::kDirect>(m, s, pc, ins, inSlot, kKey);
}

template <size_t... kKeys>
constexpr std::array<Handler, kDispatchKeys> handlerTable(std::index_sequence<kKeys...>) {
  return {&handle<kKeys>...};
}

constexpr std::array<Handler, kDispatchKeys> kHandlers = handlerTable(std::make_index_sequence<kDispatchKeys>{});

[[gnu::always_inline]] inline bool enterInstruction(IopCpuState& s, uint32_t& pc) {
  pc = s.pc;
  const bool inSlot = s.inDelaySlot;
  s.inDelaySlot = false;
  s.yieldRequested = false;
  s.exceptionRaised = false;
  return inSlot;
}

}  // namespace

bool interpretIopInstruction(IopMemory& m, IopCpuState& s) {
  uint32_t pc;
  const bool inSlot = enterInstruction(s, pc);
  const uint32_t p = physicalIopAddress(pc);
  if (p > IopMemory::kRamBytes - 4) [[unlikely]] return executeFetchedElsewhere(m, s, pc, inSlot);
  const uint32_t ins = m.loadRam<uint32_t>(p);
  return kHandlers[dispatchKey(ins)](m, s, pc, ins, inSlot);
}

bool interpretIopInstructionGeneral(IopMemory& m, IopCpuState& s) {
  uint32_t pc;
  const bool inSlot = enterInstruction(s, pc);
  return executeGeneral(m, s, pc, m.read32(pc), inSlot);
}

uint64_t runIopBlock(IopMemory& m, IopCpuState& state, uint64_t limit) {
  if (state.halted) return 0;
  BlockRegs s{state.gpr,          state.hi,           state.lo,
              state.pc,           state.loadDelayRegister, state.loadDelayValue,
              state.branchTarget, state.loadDelayPending,  state.inDelaySlot};
  uint64_t n = 0;
  for (; n < limit; ++n) {
    const uint32_t pc = s.pc;
    const uint32_t p = physicalIopAddress(pc);
    if (p > IopMemory::kRamBytes - 4) break;
    const uint32_t ins = m.loadRam<uint32_t>(p);
    const bool inSlot = s.inDelaySlot;
    s.inDelaySlot = false;
    if (!executeKey<Road::kBlock>(m, s, pc, ins, inSlot, dispatchKey(ins))) {
      s.inDelaySlot = inSlot;
      break;
    }
  }
  state.hi = s.hi;
  state.lo = s.lo;
  state.pc = s.pc;
  state.loadDelayRegister = s.loadDelayRegister;
  state.loadDelayValue = s.loadDelayValue;
  state.branchTarget = s.branchTarget;
  state.loadDelayPending = s.loadDelayPending;
  state.inDelaySlot = s.inDelaySlot;
  if (n != 0) {
    state.yieldRequested = false;
    state.exceptionRaised = false;
  }
  return n;
}

}  // namespace zant::iop::detail
