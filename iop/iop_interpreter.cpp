#include "iop/iop_cpu.h"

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

// The register as the load in flight would leave it (the merge base of
// LWL and LWR).
inline uint32_t mergeBase(const IopCpuState& s, uint32_t rt) {
  return s.loadDelayPending && s.loadDelayRegister == rt ? s.loadDelayValue : s.gpr[rt];
}

}  // namespace

bool interpretIopInstruction(IopMemory& m, IopCpuState& s) {
  const uint32_t pc = s.pc;
  const uint32_t ins = m.read32(pc);
  const bool inSlot = s.inDelaySlot;
  s.inDelaySlot = false;
  s.yieldRequested = false;
  s.exceptionRaised = false;

  uint32_t* r = s.gpr;
  const uint32_t rs = (ins >> 21) & 31;
  const uint32_t rt = (ins >> 16) & 31;
  const uint32_t rd = (ins >> 11) & 31;
  const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(ins)));
  const uint32_t zimm = ins & 0xFFFF;

  uint32_t written = 0;  // the register this instruction wrote directly
  bool load = false;     // this instruction is a delayed load
  uint32_t loadValue = 0;
  bool taken = false;
  uint32_t target = 0;

  // Direct writes: register 0 is cleared again at the end.
  auto set = [&](uint32_t reg, uint32_t value) {
    r[reg] = value;
    written = reg;
  };
  auto delayed = [&](uint32_t value) {
    loadValue = value;
    load = rt != 0;
  };
  auto branch = [&](bool condition) {
    target = pc + 4 + (simm << 2);
    taken = condition;
  };

  switch (ins >> 26) {
    case 0x00: {  // SPECIAL
      const uint32_t shamt = (ins >> 6) & 31;
      switch (ins & 63) {
        case 0x00: set(rd, r[rt] << shamt); break;
        case 0x02: set(rd, r[rt] >> shamt); break;
        case 0x03: set(rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> shamt)); break;
        case 0x04: set(rd, r[rt] << (r[rs] & 31)); break;
        case 0x06: set(rd, r[rt] >> (r[rs] & 31)); break;
        case 0x07: set(rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31))); break;
        case 0x08:
          target = r[rs];
          taken = true;
          break;
        case 0x09: {
          const uint32_t link = rd == 0 ? 31 : rd;
          set(link, pc + 8);
          target = r[rs];
          taken = true;
          break;
        }
        case 0x0C: return fault(m, s, kIopSyscall, pc, inSlot);
        case 0x0D: return fault(m, s, kIopBreakpoint, pc, inSlot);
        case 0x10: set(rd, s.hi); break;
        case 0x11: s.hi = r[rs]; break;
        case 0x12: set(rd, s.lo); break;
        case 0x13: s.lo = r[rs]; break;
        case 0x18: {
          const int64_t product = int64_t{static_cast<int32_t>(r[rs])} * static_cast<int32_t>(r[rt]);
          s.lo = static_cast<uint32_t>(product);
          s.hi = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32);
          break;
        }
        case 0x19: {
          const uint64_t product = uint64_t{r[rs]} * r[rt];
          s.lo = static_cast<uint32_t>(product);
          s.hi = static_cast<uint32_t>(product >> 32);
          break;
        }
        case 0x1A: {
          const int32_t n = static_cast<int32_t>(r[rs]);
          const int32_t d = static_cast<int32_t>(r[rt]);
          if (d == 0) {
            s.lo = n < 0 ? 1 : 0xFFFFFFFF;
            s.hi = r[rs];
          } else if (r[rs] == 0x80000000 && d == -1) {
            s.lo = 0x80000000;
            s.hi = 0;
          } else {
            s.lo = static_cast<uint32_t>(n / d);
            s.hi = static_cast<uint32_t>(n % d);
          }
          break;
        }
        case 0x1B:
          if (r[rt] == 0) {
            s.lo = 0xFFFFFFFF;
            s.hi = r[rs];
          } else {
            s.lo = r[rs] / r[rt];
            s.hi = r[rs] % r[rt];
          }
          break;
        case 0x20: {
          int32_t sum;
          if (__builtin_add_overflow(static_cast<int32_t>(r[rs]), static_cast<int32_t>(r[rt]), &sum))
            return fault(m, s, kIopOverflow, pc, inSlot);
          set(rd, static_cast<uint32_t>(sum));
          break;
        }
        case 0x21: set(rd, r[rs] + r[rt]); break;
        case 0x22: {
          int32_t difference;
          if (__builtin_sub_overflow(static_cast<int32_t>(r[rs]), static_cast<int32_t>(r[rt]), &difference))
            return fault(m, s, kIopOverflow, pc, inSlot);
          set(rd, static_cast<uint32_t>(difference));
          break;
        }
        case 0x23: set(rd, r[rs] - r[rt]); break;
        case 0x24: set(rd, r[rs] & r[rt]); break;
        case 0x25: set(rd, r[rs] | r[rt]); break;
        case 0x26: set(rd, r[rs] ^ r[rt]); break;
        case 0x27: set(rd, ~(r[rs] | r[rt])); break;
        case 0x2A: set(rd, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(r[rt]) ? 1 : 0); break;
        case 0x2B: set(rd, r[rs] < r[rt] ? 1 : 0); break;
        default: return fault(m, s, kIopReservedInstruction, pc, inSlot);
      }
      break;
    }
    case 0x01:  // REGIMM
      switch (rt) {
        case 0x00: branch(static_cast<int32_t>(r[rs]) < 0); break;
        case 0x01: branch(static_cast<int32_t>(r[rs]) >= 0); break;
        case 0x10:
          set(31, pc + 8);
          branch(static_cast<int32_t>(r[rs]) < 0);
          break;
        case 0x11:
          set(31, pc + 8);
          branch(static_cast<int32_t>(r[rs]) >= 0);
          break;
        default: return fault(m, s, kIopReservedInstruction, pc, inSlot);
      }
      break;
    case 0x02:
      target = ((pc + 4) & 0xF0000000) | ((ins & 0x03FFFFFF) << 2);
      taken = true;
      break;
    case 0x03:
      set(31, pc + 8);
      target = ((pc + 4) & 0xF0000000) | ((ins & 0x03FFFFFF) << 2);
      taken = true;
      break;
    case 0x04: branch(r[rs] == r[rt]); break;
    case 0x05: branch(r[rs] != r[rt]); break;
    case 0x06: branch(static_cast<int32_t>(r[rs]) <= 0); break;
    case 0x07: branch(static_cast<int32_t>(r[rs]) > 0); break;
    case 0x08: {
      int32_t sum;
      if (__builtin_add_overflow(static_cast<int32_t>(r[rs]), static_cast<int32_t>(simm), &sum))
        return fault(m, s, kIopOverflow, pc, inSlot);
      set(rt, static_cast<uint32_t>(sum));
      break;
    }
    case 0x09: set(rt, r[rs] + simm); break;
    case 0x0A: set(rt, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(simm) ? 1 : 0); break;
    case 0x0B: set(rt, r[rs] < simm ? 1 : 0); break;
    case 0x0C: set(rt, r[rs] & zimm); break;
    case 0x0D: set(rt, r[rs] | zimm); break;
    case 0x0E: set(rt, r[rs] ^ zimm); break;
    case 0x0F: set(rt, zimm << 16); break;
    case 0x10:  // COP0
      if (rs == 0x00) {
        delayed(s.cop0[rd]);
      } else if (rs == 0x04) {
        s.cop0[rd] = r[rt];
      } else if (rs == 0x10 && (ins & 63) == 0x10) {
        const uint32_t status = s.cop0[iop_cop0::kStatus];
        s.cop0[iop_cop0::kStatus] = (status & ~0xFu) | ((status >> 2) & 0xFu);
      } else {
        return fault(m, s, kIopReservedInstruction, pc, inSlot);
      }
      break;
    case 0x20: delayed(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(m.read8(r[rs] + simm))))); break;
    case 0x21: {
      const uint32_t a = r[rs] + simm;
      if (a & 1) return fault(m, s, kIopAddressLoad, pc, inSlot, a);
      delayed(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(m.read16(a)))));
      break;
    }
    case 0x22: {
      const uint32_t a = r[rs] + simm;
      const uint32_t w = m.read32(a & ~3u);
      const uint32_t base = mergeBase(s, rt);
      switch (a & 3) {
        case 0: delayed((base & 0x00FFFFFF) | (w << 24)); break;
        case 1: delayed((base & 0x0000FFFF) | (w << 16)); break;
        case 2: delayed((base & 0x000000FF) | (w << 8)); break;
        default: delayed(w); break;
      }
      break;
    }
    case 0x23: {
      const uint32_t a = r[rs] + simm;
      if (a & 3) return fault(m, s, kIopAddressLoad, pc, inSlot, a);
      delayed(m.read32(a));
      break;
    }
    case 0x24: delayed(m.read8(r[rs] + simm)); break;
    case 0x25: {
      const uint32_t a = r[rs] + simm;
      if (a & 1) return fault(m, s, kIopAddressLoad, pc, inSlot, a);
      delayed(m.read16(a));
      break;
    }
    case 0x26: {
      const uint32_t a = r[rs] + simm;
      const uint32_t w = m.read32(a & ~3u);
      const uint32_t base = mergeBase(s, rt);
      switch (a & 3) {
        case 0: delayed(w); break;
        case 1: delayed((base & 0xFF000000) | (w >> 8)); break;
        case 2: delayed((base & 0xFFFF0000) | (w >> 16)); break;
        default: delayed((base & 0xFFFFFF00) | (w >> 24)); break;
      }
      break;
    }
    case 0x28: m.write8(r[rs] + simm, static_cast<uint8_t>(r[rt])); break;
    case 0x29: {
      const uint32_t a = r[rs] + simm;
      if (a & 1) return fault(m, s, kIopAddressStore, pc, inSlot, a);
      m.write16(a, static_cast<uint16_t>(r[rt]));
      break;
    }
    case 0x2A: {
      const uint32_t a = r[rs] + simm;
      const uint32_t w = m.read32(a & ~3u);
      const uint32_t v = r[rt];
      uint32_t merged;
      switch (a & 3) {
        case 0: merged = (w & 0xFFFFFF00) | (v >> 24); break;
        case 1: merged = (w & 0xFFFF0000) | (v >> 16); break;
        case 2: merged = (w & 0xFF000000) | (v >> 8); break;
        default: merged = v; break;
      }
      m.write32(a & ~3u, merged);
      break;
    }
    case 0x2B: {
      const uint32_t a = r[rs] + simm;
      if (a & 3) return fault(m, s, kIopAddressStore, pc, inSlot, a);
      m.write32(a, r[rt]);
      break;
    }
    case 0x2E: {
      const uint32_t a = r[rs] + simm;
      const uint32_t w = m.read32(a & ~3u);
      const uint32_t v = r[rt];
      uint32_t merged;
      switch (a & 3) {
        case 0: merged = v; break;
        case 1: merged = (w & 0xFF) | (v << 8); break;
        case 2: merged = (w & 0xFFFF) | (v << 16); break;
        default: merged = (w & 0xFFFFFF) | (v << 24); break;
      }
      m.write32(a & ~3u, merged);
      break;
    }
    default: return fault(m, s, kIopReservedInstruction, pc, inSlot);
  }

  // The load in flight lands unless this instruction wrote its register.
  if (s.loadDelayPending) {
    if (s.loadDelayRegister != written) r[s.loadDelayRegister] = s.loadDelayValue;
    s.loadDelayPending = false;
  }
  r[0] = 0;
  if (load) {
    s.loadDelayPending = true;
    s.loadDelayRegister = rt;
    s.loadDelayValue = loadValue;
  }
  if (inSlot) {
    s.pc = s.branchTarget;  // a transfer inside a delay slot is ignored
  } else {
    s.branchTarget = target;
    s.pc = pc + 4;
    s.inDelaySlot = taken;
  }
  return !s.halted;
}

}  // namespace zant::iop::detail
