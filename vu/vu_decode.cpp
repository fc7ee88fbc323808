#include "vu/vu_decode.h"

#include <algorithm>
#include <bit>

#include "vu/vu_bits.h"
#include "vu/vu_float.h"

namespace {

constexpr uint32_t kLowerNop = 0x8000033Cu;

struct UpperFields {
  uint8_t op, bc, fd, fs, ft, dest;
};

constexpr UpperFields upperFields(uint32_t w) {
  return UpperFields{static_cast<uint8_t>(w & 0x3F),          static_cast<uint8_t>(w & 3),
                     static_cast<uint8_t>((w >> 6) & 0x1F),   static_cast<uint8_t>((w >> 11) & 0x1F),
                     static_cast<uint8_t>((w >> 16) & 0x1F),  static_cast<uint8_t>((w >> 21) & 0xF)};
}

void decodeDestinationForm(const UpperFields& f, VuOpInfo& info) {
  if (f.dest != 0) info.addRead(f.fs, f.dest);
  if (f.fd != 0 && f.dest != 0) {
    info.writeReg = f.fd;
    info.writeMask = f.dest;
  }
  const uint8_t bcLane = fieldMaskBit(f.bc);
  const uint8_t op = f.op;
  if (op <= 0x1B) {  // ADDbc .. MULbc
    info.addRead(f.ft, bcLane);
    if (op >= 0x08 && op <= 0x0F) info.accReads = f.dest;  // MADDbc, MSUBbc
  } else if (op <= 0x1F) {
    // MULq, MAXi, MULi, MINIi: no VF second operand
  } else if (op <= 0x27) {
    if (op & 1) info.accReads = f.dest;  // MADDq, MADDi, MSUBq, MSUBi
  } else if (op == 0x2E) {               // OPMSUB
    info.addRead(f.ft, 0xE);
    info.accReads = f.dest;
  } else {  // ADD, MADD, MUL, MAX, SUB, MSUB, MINI
    if (f.dest != 0) info.addRead(f.ft, f.dest);
    if (op == 0x29 || op == 0x2D) info.accReads = f.dest;
  }
}

void decodeExtendedForm(const UpperFields& f, uint32_t index, VuOpInfo& info) {
  const uint8_t bcLane = fieldMaskBit(f.bc);
  auto readFs = [&] { info.addRead(f.fs, f.dest); };  // a zero mask records nothing
  auto writeFt = [&] {
    if (f.ft != 0 && f.dest != 0) {
      info.writeReg = f.ft;
      info.writeMask = f.dest;
    }
  };
  if (index <= 0x0F) {  // ADDAbc, SUBAbc, MADDAbc, MSUBAbc
    readFs();
    info.addRead(f.ft, bcLane);
    if (index >= 0x08) info.accReads = f.dest;
    info.accWrites = f.dest;
  } else if (index <= 0x17 || index == 0x1D) {  // ITOF, FTOI, ABS
    readFs();
    writeFt();
  } else if (index <= 0x1B) {  // MULAbc
    readFs();
    info.addRead(f.ft, bcLane);
    info.accWrites = f.dest;
  } else if (index == 0x1C || index == 0x1E) {  // MULAq, MULAi
    readFs();
    info.accWrites = f.dest;
  } else if (index == 0x1F) {  // CLIP
    info.addRead(f.fs, 0xE);
    info.addRead(f.ft, 0x1);
  } else if (index <= 0x27) {  // ADDAq .. MSUBAi
    readFs();
    if (index & 1) info.accReads = f.dest;
    info.accWrites = f.dest;
  } else if (index == 0x28 || index == 0x2A || index == 0x2C || index == 0x29 || index == 0x2D) {
    readFs();
    if (f.dest != 0) info.addRead(f.ft, f.dest);
    if (index == 0x29 || index == 0x2D) info.accReads = f.dest;
    info.accWrites = f.dest;
  } else if (index == 0x2E) {  // OPMULA
    readFs();
    info.addRead(f.ft, 0xE);
    info.accWrites = f.dest;
  } else if (index == 0x2F || index == 0x30) {
    // NOP and the empty index
  } else {
    info.reserved = true;  // 0x2B and 0x31 up
  }
}

struct LowerFields {
  uint8_t is, it, id, fs, ft, dest, fsfLane, ftfLane;
};

constexpr LowerFields lowerFields(uint32_t w) {
  return LowerFields{static_cast<uint8_t>((w >> 11) & 0xF),
                     static_cast<uint8_t>((w >> 16) & 0xF),
                     static_cast<uint8_t>((w >> 6) & 0xF),
                     static_cast<uint8_t>((w >> 11) & 0x1F),
                     static_cast<uint8_t>((w >> 16) & 0x1F),
                     static_cast<uint8_t>((w >> 21) & 0xF),
                     fieldMaskBit((w >> 21) & 3),
                     fieldMaskBit((w >> 23) & 3)};
}

constexpr uint16_t viBit(uint8_t reg) { return reg == 0 ? 0 : static_cast<uint16_t>(1u << reg); }

struct LowerBuilder {
  VuOpInfo info{};
  LowerBuilder& cls(VuUnitClass c, uint8_t latency) {
    info.unitClass = c;
    info.latency = latency;
    return *this;
  }
  LowerBuilder& viRead(uint8_t reg) {
    info.viReads = static_cast<uint16_t>(info.viReads | viBit(reg));
    return *this;
  }
  LowerBuilder& viWrite(uint8_t reg) {
    info.viWrites = static_cast<uint16_t>(info.viWrites | viBit(reg));
    return *this;
  }
  LowerBuilder& vfRead(uint8_t reg, uint8_t mask) {
    info.addRead(reg, mask);
    return *this;
  }
  LowerBuilder& vfWrite(uint8_t reg, uint8_t mask) {
    if (reg != 0 && mask != 0) {
      info.writeReg = reg;
      info.writeMask = mask;
    }
    return *this;
  }
  LowerBuilder& integerWrite() {
    info.integerViWrite = true;
    return *this;
  }
};

VuOpInfo reservedOp() {
  VuOpInfo info{};
  info.reserved = true;
  return info;
}

VuOpInfo decodeLowerExtended(const LowerFields& f, uint32_t index, bool vu1) {
  using C = VuUnitClass;
  LowerBuilder b;
  switch (index) {
    case 0x30: return b.cls(C::Fmac, 4).vfRead(f.fs, f.dest).vfWrite(f.ft, f.dest).info;  // MOVE
    case 0x31: return b.cls(C::Fmac, 4).vfRead(f.fs, 0xF).vfWrite(f.ft, f.dest).info;     // MR32
    case 0x34:
    case 0x36:  // LQI, LQD
      b.cls(C::LoadStore, 4).vfWrite(f.ft, f.dest).viRead(f.is).viWrite(f.is).integerWrite();
      b.info.viLatency = 1;
      return b.info;
    case 0x35:
    case 0x37:  // SQI, SQD
      return b.cls(C::LoadStore, 1).vfRead(f.fs, f.dest).viRead(f.it).viWrite(f.it).integerWrite().info;
    case 0x38: return b.cls(C::Fdiv, 7).vfRead(f.fs, f.fsfLane).vfRead(f.ft, f.ftfLane).info;   // DIV
    case 0x39: return b.cls(C::Fdiv, 7).vfRead(f.ft, f.ftfLane).info;                           // SQRT
    case 0x3A: return b.cls(C::Fdiv, 13).vfRead(f.fs, f.fsfLane).vfRead(f.ft, f.ftfLane).info;  // RSQRT
    case 0x3B:  // WAITQ
      b.cls(C::Fdiv, 0);
      b.info.waitsQ = true;
      return b.info;
    case 0x3C: return b.cls(C::Integer, 1).vfRead(f.fs, f.fsfLane).viWrite(f.it).integerWrite().info;  // MTIR
    case 0x3D: return b.cls(C::Fmac, 4).vfWrite(f.ft, f.dest).viRead(f.is).info;                      // MFIR
    case 0x3E: return b.cls(C::LoadStore, 4).viRead(f.is).viWrite(f.it).info;                         // ILWR
    case 0x3F: return b.cls(C::LoadStore, 1).viRead(f.is).viRead(f.it).info;                          // ISWR
    case 0x40:
    case 0x41: return b.cls(C::Fmac, 4).vfWrite(f.ft, f.dest).info;          // RNEXT, RGET
    case 0x42:
    case 0x43: return b.cls(C::Integer, 1).vfRead(f.fs, f.fsfLane).info;     // RINIT, RXOR
    case 0x68:
    case 0x69: return b.cls(C::Integer, 1).viWrite(f.it).info;               // XTOP, XITOP
    default: break;
  }
  if (!vu1) return reservedOp();
  switch (index) {
    case 0x64: return b.cls(C::Fmac, 4).vfWrite(f.ft, f.dest).info;     // MFP
    case 0x6C: return b.cls(C::Xgkick, 2).viRead(f.is).info;            // XGKICK
    case 0x70: return b.cls(C::Efu, 11).vfRead(f.fs, 0xE).info;         // ESADD
    case 0x71:
    case 0x72: return b.cls(C::Efu, 18).vfRead(f.fs, 0xE).info;         // ERSADD, ELENG
    case 0x73: return b.cls(C::Efu, 24).vfRead(f.fs, 0xE).info;         // ERLENG
    case 0x74: return b.cls(C::Efu, 54).vfRead(f.fs, 0xC).info;         // EATANxy
    case 0x75: return b.cls(C::Efu, 54).vfRead(f.fs, 0xA).info;         // EATANxz
    case 0x76: return b.cls(C::Efu, 12).vfRead(f.fs, 0xF).info;         // ESUM
    case 0x78:
    case 0x7A: return b.cls(C::Efu, 12).vfRead(f.fs, f.fsfLane).info;   // ESQRT, ERCPR
    case 0x79: return b.cls(C::Efu, 18).vfRead(f.fs, f.fsfLane).info;   // ERSQRT
    case 0x7B:  // WAITP
      b.cls(C::Efu, 0);
      b.info.waitsP = true;
      return b.info;
    case 0x7C: return b.cls(C::Efu, 29).vfRead(f.fs, f.fsfLane).info;   // ESIN
    case 0x7D: return b.cls(C::Efu, 54).vfRead(f.fs, f.fsfLane).info;   // EATAN
    case 0x7E: return b.cls(C::Efu, 44).vfRead(f.fs, f.fsfLane).info;   // EEXP
    default: return reservedOp();
  }
}

VuOpInfo decodeLowerSpecial(uint32_t w, const LowerFields& f, bool vu1) {
  using C = VuUnitClass;
  LowerBuilder b;
  const uint32_t fn = w & 0x3F;
  switch (fn) {
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:  // IADD, ISUB, IAND, IOR
      return b.cls(C::Integer, 1).viRead(f.is).viRead(f.it).viWrite(f.id).integerWrite().info;
    case 0x32:  // IADDI
      return b.cls(C::Integer, 1).viRead(f.is).viWrite(f.it).integerWrite().info;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F:
      return decodeLowerExtended(f, ((w >> 6) & 0x1F) * 4 + (w & 3), vu1);
    default:
      return reservedOp();
  }
}

}  // namespace

VuOpInfo decodeUpperInstruction(uint32_t word) {
  VuOpInfo info{};
  info.latency = 4;
  info.unitClass = VuUnitClass::Fmac;
  const UpperFields f = upperFields(word);
  if (f.op < 0x30) {
    decodeDestinationForm(f, info);
  } else if (f.op < 0x3C) {
    info.reserved = true;
  } else {
    decodeExtendedForm(f, ((word >> 6) & 0x1F) * 4 + (word & 3), info);
  }
  return info;
}

VuOpInfo decodeLowerInstruction(uint32_t w, uint8_t unitIndex) {
  if (w == 0 || w == kLowerNop) return VuOpInfo{};
  const uint32_t op = w >> 25;
  const LowerFields f = lowerFields(w);
  const bool vu1 = unitIndex == 1;
  using C = VuUnitClass;
  LowerBuilder b;
  switch (op) {
    case 0x00: return b.cls(C::LoadStore, 4).vfWrite(f.ft, f.dest).viRead(f.is).info;   // LQ
    case 0x01: return b.cls(C::LoadStore, 1).vfRead(f.fs, f.dest).viRead(f.it).info;    // SQ
    case 0x04: return b.cls(C::LoadStore, 4).viRead(f.is).viWrite(f.it).info;           // ILW
    case 0x05: return b.cls(C::LoadStore, 1).viRead(f.is).viRead(f.it).info;            // ISW
    case 0x08:
    case 0x09: return b.cls(C::Integer, 1).viRead(f.is).viWrite(f.it).integerWrite().info;  // IADDIU, ISUBIU
    case 0x10:
    case 0x12:
    case 0x13: return b.cls(C::Integer, 1).viWrite(1).info;             // FCEQ, FCAND, FCOR
    case 0x11: return b.cls(C::Fmac, 4).info;                           // FCSET
    case 0x14:
    case 0x16:
    case 0x17: return b.cls(C::Integer, 1).viWrite(f.it).info;          // FSEQ, FSAND, FSOR
    case 0x15: return b.cls(C::Fmac, 4).info;                           // FSSET
    case 0x18:
    case 0x1A:
    case 0x1B: return b.cls(C::Integer, 1).viRead(f.is).viWrite(f.it).info;  // FMEQ, FMAND, FMOR
    case 0x1C: return b.cls(C::Integer, 1).viWrite(f.it).info;          // FCGET
    case 0x20: return b.cls(C::Branch, 0).info;                         // B
    case 0x21: return b.cls(C::Branch, 1).viWrite(f.it).info;           // BAL
    case 0x24: return b.cls(C::Branch, 0).viRead(f.is).info;            // JR
    case 0x25: return b.cls(C::Branch, 1).viRead(f.is).viWrite(f.it).info;  // JALR
    case 0x28:
    case 0x29: return b.cls(C::Branch, 0).viRead(f.is).viRead(f.it).info;   // IBEQ, IBNE
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F: return b.cls(C::Branch, 0).viRead(f.is).info;            // IBLTZ .. IBGEZ
    case 0x40: return decodeLowerSpecial(w, f, vu1);
    default: return reservedOp();
  }
}

namespace {

constexpr bool simpleUnit(VuUnitClass c) {
  return c == VuUnitClass::None || c == VuUnitClass::Fmac || c == VuUnitClass::LoadStore ||
         c == VuUnitClass::Integer || c == VuUnitClass::Branch;
}

// WAITQ and WAITP (opcode 0x40, extended index 0x3B and 0x7B).
constexpr bool lowerWaitOnly(uint32_t w) {
  const uint32_t index = ((w >> 6) & 0x1F) * 4 + (w & 3);
  return (w >> 25) == 0x40 && (w & 0x3C) == 0x3C && (index == 0x3B || index == 0x7B);
}

// The plan of a decoded pair: the execution loop's per-pair rules applied to
// what the decoding found.
VuPairPlan planOf(const VuDecodedPair& e) {
  using P = VuPairPlan;
  P plan{};
  const VuOpInfo& u = e.upper;
  const VuOpInfo& l = e.lower;
  if (u.reserved || l.reserved) {
    plan.form = P::Reserved;
    return plan;
  }
  plan.upper = vuUpperEmpty(e.upperWord) ? nullptr : vuUpperHandler(e.upperWord);
  plan.hazardReg = e.iBit ? 0 : static_cast<uint8_t>(e.lowerTouchesUpperDest & 31);
  plan.form = e.iBit ? P::IBit : plan.hazardReg != 0 ? P::Hazard : P::Plain;
  plan.iValue = e.iBit ? clampVuBits(e.lowerWord) : 0;
  // WAITQ and WAITP do nothing as they run: their wait is in the issue rule.
  if (!e.iBit && !vuLowerEmpty(e.lowerWord) && !lowerWaitOnly(e.lowerWord)) plan.lower = vuLowerHandler(e.lowerWord);

  // Operands: one row per VF register with the lanes of both halves.
  auto addRead = [&](VuRegRead r) {
    const uint8_t reg = r.reg & 31;
    for (unsigned k = 0; k < plan.vfReadCount; ++k) {
      if (plan.vfReads[k].reg == reg) {
        plan.vfReads[k].mask = static_cast<uint8_t>(plan.vfReads[k].mask | r.mask);
        return;
      }
    }
    plan.vfReads[plan.vfReadCount++] = VuRegRead{reg, r.mask};
  };
  for (unsigned k = 0; k < u.readCount; ++k) addRead(u.reads[k]);
  for (unsigned k = 0; k < l.readCount; ++k) addRead(l.reads[k]);
  plan.accReads = static_cast<uint8_t>(u.accReads | l.accReads);
  plan.viReads = static_cast<uint16_t>((u.viReads | l.viReads) & 0xFFFEu);
  const bool operands = plan.vfReadCount != 0 || plan.accReads != 0 || plan.viReads != 0;
  if (!simpleUnit(l.unitClass) || l.waitsQ || l.waitsP) {
    plan.ready = P::Units;
  } else {
    plan.ready = operands ? P::Operands : P::Now;
  }

  // Results.
  plan.upperDest = static_cast<uint8_t>(u.writeReg & 31);
  plan.upperMask = u.writeMask;
  plan.upperLatency = u.latency;
  const uint8_t lowerDest = static_cast<uint8_t>(l.writeReg & 31);
  const bool lowerDelayed = lowerDest != 0 && lowerDest != e.bothWriteSameRegister && lowerDest != plan.upperDest;
  if (plan.upperDest != 0) plan.writeBacks |= P::kUpperVf;
  if (lowerDelayed) {
    plan.writeBacks |= P::kLowerVf;
    plan.lowerDest = lowerDest;
  }
  plan.lowerMask = l.writeMask;
  plan.lowerLatency = l.latency;
  plan.lowerReadyDest = l.writeReg != 0 && l.writeReg != e.bothWriteSameRegister ? l.writeReg : 0;
  plan.accMask = u.accWrites;
  if (plan.accMask != 0) plan.writeBacks |= P::kAcc;
  const uint32_t viMask = l.viWrites & 0xFFFEu;
  plan.viReadyWrites = static_cast<uint16_t>(viMask);
  plan.viLatency = l.viLatency != 0 ? l.viLatency : l.latency;
  if (viMask != 0) {
    plan.writeBacks |= P::kVi;
    plan.viReg = static_cast<uint8_t>(std::countr_zero(viMask));
    plan.keepsViBackup = l.integerViWrite;
  }

  plan.endBits = static_cast<uint8_t>((e.dBit ? P::kD : 0) | (e.tBit ? P::kT : 0) | (e.eBit ? P::kE : 0));
  plan.branch = l.unitClass == VuUnitClass::Branch;
  return plan;
}

}  // namespace

VuDecodedPair decodeVuPair(uint32_t lowerWord, uint32_t upperWord, uint8_t unitIndex) {
  VuDecodedPair pair{};
  pair.lowerWord = lowerWord;
  pair.upperWord = upperWord;
  pair.iBit = (upperWord >> 31) & 1;
  pair.eBit = (upperWord >> 30) & 1;
  pair.dBit = (upperWord >> 28) & 1;
  pair.tBit = (upperWord >> 27) & 1;
  pair.upper = decodeUpperInstruction(upperWord);
  if (!pair.iBit) pair.lower = decodeLowerInstruction(lowerWord, unitIndex);
  const uint8_t r = pair.upper.writeReg;
  if (r != 0) {
    bool touches = pair.lower.writeReg == r;
    for (unsigned k = 0; k < pair.lower.readCount; ++k) {
      if (pair.lower.reads[k].reg == r) touches = true;
    }
    pair.lowerTouchesUpperDest = touches ? r : 0;
    pair.bothWriteSameRegister = pair.lower.writeReg == r ? r : 0;
  }
  pair.plan = planOf(pair);
  pair.plan.run = vuPairRunner(pair);
  return pair;
}

namespace {

// Whether a pair may be one of a timed run: its timing depends on nothing
// but its operands and the run's own Q result, and it never faults.
// A branch may be one when its delay slot follows it in the run.
bool runnablePair(const VuDecodedPair& e) {
  using P = VuPairPlan;
  using C = VuUnitClass;
  const VuPairPlan& p = e.plan;
  if (p.form != P::Plain && p.form != P::IBit) return false;
  if (p.endBits != 0) return false;
  const VuOpInfo& l = e.lower;
  if (l.unitClass == C::Efu || l.unitClass == C::Xgkick || l.waitsP) return false;
  if (!e.iBit) {
    const uint32_t w = e.lowerWord;
    const uint32_t op = w >> 25;
    if (op == 0x11 || op == 0x15) return false;  // FCSET, FSSET: a second flag entry in a cycle
    if (op == 0x40 && (w & 0x3C) == 0x3C) {
      const uint32_t index = ((w >> 6) & 0x1F) * 4 + (w & 3);
      if ((index >= 0x40 && index <= 0x43) || index == 0x64) return false;  // R register, MFP
    }
  }
  // Every VF result lands four cycles on and every VI result one, so results
  // land in issue order and a VI result before the next pair.
  if ((p.writeBacks & P::kUpperVf) && p.upperMask != 0 && p.upperLatency != 4) return false;
  if ((p.writeBacks & P::kLowerVf) && p.lowerMask != 0 && p.lowerLatency != 4) return false;
  if (p.viReadyWrites != 0 && p.viLatency != 1) return false;
  return true;
}

// The extended index of an upper or lower word (bits 6-10 times 4 plus bits
// 0-1).
constexpr uint32_t extendedIndex(uint32_t w) { return ((w >> 6) & 0x1F) * 4 + (w & 3); }

// Whether a pair's halves may write VF0, which the steps put back after every
// pair: an upper instruction with a VF result (fd, or ft for ITOF, FTOI and
// ABS) or a lower one (ft) that names it.
bool mayWriteVf0(const VuDecodedPair& e) {
  if (e.plan.upper != nullptr && ((e.upperWord >> 21) & 0xF) != 0) {  // dest 0 writes no lane
    const uint32_t w = e.upperWord;
    const uint32_t op = w & 0x3F;
    if (op < 0x30) {
      if (((w >> 6) & 0x1F) == 0) return true;
    } else if (op >= 0x3C) {
      const uint32_t index = extendedIndex(w);
      if (((index >= 0x10 && index <= 0x17) || index == 0x1D) && ((w >> 16) & 0x1F) == 0) return true;
    } else {
      return true;  // not an instruction (never in a run)
    }
  }
  if (e.plan.lower != nullptr) {
    const uint32_t w = e.lowerWord;
    if (((w >> 16) & 0x1F) != 0) return false;
    const uint32_t op = w >> 25;
    if (op == 0x00) return true;  // LQ
    if (op == 0x40 && (w & 0x3C) == 0x3C) {
      switch (extendedIndex(w)) {
        case 0x30:  // MOVE
        case 0x31:  // MR32
        case 0x34:  // LQI
        case 0x36:  // LQD
        case 0x3D:  // MFIR
        case 0x40:  // RNEXT
        case 0x41:  // RGET
        case 0x64:  // MFP
          return true;
        default: break;
      }
    }
  }
  return false;
}

// Whether a lower instruction's VI result is a sign-extended 16-bit value
// whatever the registers hold, as it lands from the pipeline. The exceptions
// combine stored values or the MAC flag bit by bit: FMAND, FMOR, IAND, IOR.
constexpr bool viResultExtended(uint32_t w) {
  const uint32_t op = w >> 25;
  if (op == 0x1A || op == 0x1B) return false;
  return !(op == 0x40 && ((w & 0x3F) == 0x34 || (w & 0x3F) == 0x35));
}

// Whether an upper instruction reads Q (the q forms of the add, subtract,
// multiply and multiply-add families, to a register or to ACC).
constexpr bool upperReadsQ(uint32_t w) {
  const uint32_t op = w & 0x3F;
  const uint32_t code = op >= 0x3C ? extendedIndex(w) : op;
  return code == 0x1C || code == 0x20 || code == 0x21 || code == 0x24 || code == 0x25;
}

constexpr bool upperIsClip(uint32_t w) { return (w & 0x3C) == 0x3C && extendedIndex(w) == 0x1F; }

// Whether the clip flag entry of pair j of a run (issues worked out for
// pairs 0 to j) may land at once, as its MAC and status entries do, given
// no flag entry is on its way at entry: no pair from j on (j's own lower
// half included) reads the clip flag before the entry lands, and every
// earlier CLIP of the run still on its way then lands at once too (else it
// would land on the newer value). Any other pair's entry may.
bool clipLandsUnseen(const VuDecodedPair* pairs, const VuPairRun& run, unsigned j) {
  if (!upperIsClip(pairs[j].upperWord)) return true;
  const unsigned lands = run.issue[j] + 4u;
  for (unsigned m = j; m < run.count && run.issue[m] < lands; ++m) {
    const uint32_t op = pairs[m].iBit ? 0 : pairs[m].lowerWord >> 25;
    if (op == 0x10 || op == 0x12 || op == 0x13 || op == 0x1C) return false;  // FCEQ, FCAND, FCOR, FCGET
  }
  for (unsigned m = 0; m < j; ++m) {
    if (upperIsClip(pairs[m].upperWord) && run.issue[m] + 4u > run.issue[j] &&
        (run.steps[m] & VuPairRun::kStepFlagsNow) == 0) {
      return false;
    }
  }
  return true;
}

// Lanes a pair's upper instruction reads beyond the operand masks it waits
// for, one row per register (at most two). The cross products read their
// operands swizzled: result field x takes fs.y and ft.z, y takes fs.z and
// ft.x, z takes fs.x and ft.y. OPMSUB's w also forms fs.w x ft.w for its
// product flags, while OPMULA's w reads nothing. Every other upper
// instruction reads only the lanes it waits for.
struct HiddenReads {
  VuRegRead rows[2];
  unsigned count;
};

// The lanes of fs that result fields x, y and z of `dest` read.
constexpr uint8_t crossFsLanes(uint8_t dest) {
  uint8_t lanes = 0;
  for (unsigned f = 0; f < 3; ++f) {
    if ((dest & (8u >> f)) != 0) lanes = static_cast<uint8_t>(lanes | (8u >> vubits::kOuterFs[f]));
  }
  return lanes;
}

HiddenReads hiddenReads(uint32_t upperWord) {
  HiddenReads hidden{};
  const uint32_t op = upperWord & 0x3F;
  const bool opmsub = op == 0x2E;
  const bool opmula = (op & 0x3C) == 0x3C && ((upperWord >> 6) & 0x1F) * 4 + (upperWord & 3) == 0x2E;
  if (!opmsub && !opmula) return hidden;
  const uint8_t dest = static_cast<uint8_t>((upperWord >> 21) & 0xF);
  const uint8_t fs = static_cast<uint8_t>((upperWord >> 11) & 0x1F);
  const uint8_t ft = static_cast<uint8_t>((upperWord >> 16) & 0x1F);
  // Waited for: fs by the destination mask, ft's x, y and z (which x, y and
  // z of the result read, whatever the mask).
  const uint8_t fsLanes = static_cast<uint8_t>(crossFsLanes(dest) & ~dest);
  const uint8_t ftLanes = opmsub ? static_cast<uint8_t>(dest & 1) : 0;
  if (fsLanes != 0) hidden.rows[hidden.count++] = VuRegRead{fs, fsLanes};
  if (ftLanes != 0) hidden.rows[hidden.count++] = VuRegRead{ft, ftLanes};
  return hidden;
}

}  // namespace

bool buildVuPairRun(const VuDecodedPair* pairs, const VuRegionFunction* regions, uint32_t available, VuPairRun& run) {
  using P = VuPairPlan;
  using R = VuPairRun;
  run = VuPairRun{};
  // Ready cycles from the first pair's issue; 0 is also "not written here".
  uint16_t vfReady[32][4] = {};
  uint8_t vfWrittenLanes[32] = {};
  uint16_t viReady[16] = {};
  uint16_t accReady[4] = {};
  uint16_t qReady = 0;
  struct Write {
    uint8_t pair, reg, mask;
    uint16_t lands;
  };
  Write writes[2 * R::kMaxPairs];
  unsigned writeCount = 0;
  bool firstVf = true, firstVi = true, firstAcc = true;
  bool flagReader = false;     // an FSxx or FMxx instruction
  unsigned next = 0;  // the earliest issue cycle of the next pair
  unsigned k = 0;
  for (; k < R::kMaxPairs && k < available; ++k) {
    const VuDecodedPair& e = pairs[k];
    const VuPairPlan& p = e.plan;
    if (!runnablePair(e) || (k > 0 && regions[k] != nullptr)) break;
    // A branch comes with its delay slot, and the slot ends the run.
    if (p.branch && (k + 1 >= R::kMaxPairs || k + 1 >= available || !runnablePair(pairs[k + 1]) ||
                     pairs[k + 1].plan.branch || regions[k + 1] != nullptr)) {
      break;
    }

    // When the pair issues: the operands written earlier in the run, and for
    // the FDIV unit its Q result.
    unsigned at = next;
    auto raise = [&](unsigned v) {
      if (v > at) at = v;
    };
    for (unsigned r = 0; r < p.vfReadCount; ++r) {
      for (unsigned f = 0; f < 4; ++f) {
        if ((p.vfReads[r].mask & (8u >> f)) != 0) raise(vfReady[p.vfReads[r].reg][f]);
      }
    }
    for (unsigned f = 0; f < 4; ++f) {
      if ((p.accReads & (8u >> f)) != 0) raise(accReady[f]);
    }
    for (uint32_t bits = p.viReads; bits != 0; bits &= bits - 1) raise(viReady[std::countr_zero(bits)]);
    const bool fdiv = e.lower.unitClass == VuUnitClass::Fdiv;
    if (fdiv || e.lower.waitsQ) raise(qReady);
    if (at > 250) break;
    // Lanes read without a wait must hold what the steps would read there:
    // no result of the run may still be on its way to them.
    if (p.upper != nullptr) {
      const HiddenReads hidden = hiddenReads(e.upperWord);
      bool pending = false;
      for (unsigned r = 0; r < hidden.count; ++r) {
        for (unsigned f = 0; f < 4; ++f) {
          if ((hidden.rows[r].mask & (8u >> f)) != 0 && vfReady[hidden.rows[r].reg][f] > at) pending = true;
        }
      }
      if (pending) break;
    }

    // Operands from outside the run (the first pair's are ready by entry).
    if (k > 0) {
      R::Read added[4];
      unsigned addedCount = 0;
      for (unsigned r = 0; r < p.vfReadCount; ++r) {
        const uint8_t reg = p.vfReads[r].reg;
        const uint8_t outside = static_cast<uint8_t>(p.vfReads[r].mask & ~vfWrittenLanes[reg] & 0xF);
        if (reg == 0 || outside == 0) continue;
        bool merged = false;
        for (unsigned x = 0; x < run.readCount; ++x) {
          if (run.reads[x].reg == reg) merged = true;  // the earlier reader's cycle is the tighter test
        }
        if (!merged) added[addedCount++] = R::Read{reg, outside, static_cast<uint8_t>(at)};
      }
      if (run.readCount + addedCount > R::kMaxReads) break;
      for (unsigned x = 0; x < addedCount; ++x) run.reads[run.readCount++] = added[x];
      // Lanes of a register already listed widen its mask.
      for (unsigned r = 0; r < p.vfReadCount; ++r) {
        const uint8_t reg = p.vfReads[r].reg;
        const uint8_t outside = static_cast<uint8_t>(p.vfReads[r].mask & ~vfWrittenLanes[reg] & 0xF);
        for (unsigned x = 0; x < run.readCount; ++x) {
          if (run.reads[x].reg == reg && outside != 0) run.reads[x].mask |= outside;
        }
      }
      const uint16_t viOutside = static_cast<uint16_t>(p.viReads & ~run.viWritten);
      if (viOutside != 0) {
        if (run.viOutside == 0) run.viBy = static_cast<uint8_t>(at);
        run.viOutside |= viOutside;
      }
      const uint8_t accOutside = static_cast<uint8_t>(p.accReads & ~run.accWritten & 0xF);
      if (accOutside != 0) {
        if (run.accOutside == 0) run.accBy = static_cast<uint8_t>(at);
        run.accOutside |= accOutside;
      }
    }
    run.issue[k] = static_cast<uint8_t>(at);

    // Its results (notePlanIssued, which runs for a pair with any).
    if (p.writeBacks != 0) {
      auto vfResult = [&](uint8_t reg, uint8_t mask, unsigned latency) {
        if (reg == 0 || mask == 0) return;
        for (unsigned f = 0; f < 4; ++f) {
          if ((mask & (8u >> f)) != 0) vfReady[reg][f] = static_cast<uint16_t>(at + latency);
        }
        vfWrittenLanes[reg] |= mask;
        run.vfWritten |= 1u << reg;
        if (firstVf) run.firstVfWrite = static_cast<uint8_t>(at);
        firstVf = false;
      };
      vfResult(p.lowerReadyDest & 31, p.lowerMask, p.lowerLatency);
      vfResult(p.upperDest, p.upperMask, p.upperLatency);
      // The pool entries, upper first (the order the steps queue them in).
      if ((p.writeBacks & P::kUpperVf) && p.upperMask != 0) {
        writes[writeCount++] = Write{static_cast<uint8_t>(k), p.upperDest, p.upperMask, static_cast<uint16_t>(at + 4)};
      }
      if ((p.writeBacks & P::kLowerVf) && p.lowerMask != 0) {
        writes[writeCount++] = Write{static_cast<uint8_t>(k), p.lowerDest, p.lowerMask, static_cast<uint16_t>(at + 4)};
      }
      for (uint32_t bits = p.viReadyWrites; bits != 0; bits &= bits - 1) {
        viReady[std::countr_zero(bits)] = static_cast<uint16_t>(at + p.viLatency);
      }
      if (p.viReadyWrites != 0) {
        run.viWritten |= p.viReadyWrites;
        if (firstVi) run.firstViWrite = static_cast<uint8_t>(at);
        firstVi = false;
      }
      if (p.accMask != 0) {
        for (unsigned f = 0; f < 4; ++f) {
          if ((p.accMask & (8u >> f)) != 0) accReady[f] = static_cast<uint16_t>(at + 1);
        }
        run.accWritten |= p.accMask;
        if (firstAcc) run.firstAccWrite = static_cast<uint8_t>(at);
        firstAcc = false;
      }
    }
    if (fdiv && e.lower.latency != 0) {
      qReady = static_cast<uint16_t>(at + e.lower.latency);
    }
    if (fdiv || e.lower.waitsQ) run.usesQ = true;
    if (!e.iBit) {
      const uint32_t op = e.lowerWord >> 25;
      if (op == 0x14 || op == 0x16 || op == 0x17 || op == 0x18 || op == 0x1A || op == 0x1B) flagReader = true;
    }
    const bool backup = (p.writeBacks & P::kVi) != 0 && p.keepsViBackup;
    run.steps[k] = static_cast<uint8_t>((e.iBit ? R::kStepIBit : 0) | ((p.writeBacks & P::kVi) != 0 ? R::kStepVi : 0) |
                                        (backup ? R::kStepBackup : 0));
    if (p.branch) run.branch = true;
    next = at + 1;
    if (k > 0 && pairs[k - 1].plan.branch) {
      ++k;
      break;
    }
  }
  if (k < 2 || pairs[k - 1].plan.branch) return false;  // a branch cut off from its delay slot
  run.count = static_cast<uint8_t>(k);
  run.issue[k] = static_cast<uint8_t>(next);
  for (unsigned j = 0; j < k; ++j) run.gap[j] = static_cast<uint8_t>(run.issue[j + 1] - run.issue[j]);
  run.flagsNow = !flagReader;
  for (unsigned j = 0; j < k; ++j) {
    if (run.flagsNow && run.issue[j] + 4u <= next && clipLandsUnseen(pairs, run, j)) run.steps[j] |= R::kStepFlagsNow;
    // VF0 stands as it was at entry for the first pair and is put back
    // after it (the loop does that); after a later pair only where it may
    // have been written.
    if (j > 0 && mayWriteVf0(pairs[j])) run.steps[j] |= R::kStepConst;
    if (pairs[j].plan.upper != nullptr && (run.steps[j] & R::kStepFlagsNow) == 0) run.steps[j] |= R::kStepFlagsLater;
  }
  // A Q result lands at once where no pair can see when it lands: it lands
  // before the run's end, no pair issued before it lands reads Q, and none
  // reads the status flag (whose I and D bits it sets; the MAC and status
  // entries of upper instructions, landing in either order with it, touch
  // other bits).
  for (unsigned j = 0; j < k; ++j) {
    const VuOpInfo& l = pairs[j].lower;
    if (l.unitClass != VuUnitClass::Fdiv || l.latency == 0 || !run.flagsNow) continue;
    const unsigned lands = run.issue[j] + l.latency;
    bool seen = lands > next;
    for (unsigned m = j + 1; m < k && run.issue[m] < lands; ++m) {
      if (pairs[m].plan.upper != nullptr && upperReadsQ(pairs[m].upperWord)) seen = true;
    }
    if (!seen) run.steps[j] |= R::kStepQNow;
  }
  // Where every Q result of the run lands at once, the run says so once for
  // all its pairs.
  bool qLater = false;
  for (unsigned j = 0; j < k; ++j) {
    const VuOpInfo& l = pairs[j].lower;
    if (l.unitClass == VuUnitClass::Fdiv && l.latency != 0 && (run.steps[j] & R::kStepQNow) == 0) qLater = true;
    if ((run.steps[j] & R::kStepQNow) != 0) run.qNow = true;
  }
  if (qLater) {
    run.qNow = false;
  } else {
    for (unsigned j = 0; j < k; ++j) run.steps[j] = static_cast<uint8_t>(run.steps[j] & ~R::kStepQNow);
  }
  for (unsigned j = 0; j < k; ++j) {
    const VuDecodedPair& e = pairs[j];
    // Most VI results need no sign extension as they land.
    if (viResultExtended(e.lowerWord)) run.steps[j] = static_cast<uint8_t>(run.steps[j] & ~R::kStepVi);
    // A VI value kept for the next pair's branch is read only by a
    // conditional branch naming the register; the last pair's stays for
    // the pair after the run.
    const bool branchReads =
        j + 1 < k && pairs[j + 1].plan.branch && ((pairs[j + 1].lower.viReads >> e.plan.viReg) & 1) != 0;
    if (j + 1 < k && !branchReads) run.steps[j] = static_cast<uint8_t>(run.steps[j] & ~R::kStepBackup);
  }
  // The cycles at which something the run itself puts into the pools may
  // fall due before its end: a flag entry four cycles after its pair (where
  // it does not land at once) and a Q result its FDIV latency after its
  // pair. Between two pairs with
  // none of them in between (and nothing from before the run due), the run
  // moves its cycle on without a retirement pass.
  auto dueBetween = [&](unsigned from, unsigned to, bool flagsAtOnce) {
    for (unsigned j = 0; j < k; ++j) {
      const VuDecodedPair& e = pairs[j];
      const unsigned at = run.issue[j];
      const bool flags = e.plan.upper != nullptr && (!flagsAtOnce || (run.steps[j] & R::kStepFlagsNow) == 0);
      if (flags && at + 4 > from && at + 4 <= to) return true;
      const unsigned q = at + e.lower.latency;
      const bool qPooled = e.lower.unitClass == VuUnitClass::Fdiv && e.lower.latency != 0 && !run.qNow &&
                           (run.steps[j] & R::kStepQNow) == 0;
      if (qPooled && q > from && q <= to) return true;
    }
    return false;
  };
  for (unsigned j = 0; j < k; ++j) {
    const unsigned from = run.issue[j];
    const unsigned to = j + 1 < k ? run.issue[j + 1] : from + 1;
    if (dueBetween(from, to, true)) run.dueAfter[0] = static_cast<uint16_t>(run.dueAfter[0] | 1u << j);
    if (dueBetween(from, to, false)) run.dueAfter[1] = static_cast<uint16_t>(run.dueAfter[1] | 1u << j);
  }

  // The VF results still on their way when the last pair's closing cycle
  // has passed.
  const unsigned end = next;
  for (unsigned w = 0; w < writeCount; ++w) {
    if (writes[w].lands <= end) continue;
    if (run.tailCount == R::kMaxTails) return false;
    run.tails[run.tailCount++] = R::Tail{writes[w].pair, writes[w].reg, writes[w].mask, static_cast<uint8_t>(writes[w].lands)};
    run.steps[writes[w].pair] |= R::kStepTail;
  }
  // What the lanes with a result on its way hold at the end: the newest
  // result that landed while still the lane's newest write (one that a
  // newer write overtook before it landed is never written), else what the
  // lane held before the run first wrote it.
  for (unsigned t = 0; t < run.tailCount; ++t) {
    const uint8_t reg = run.tails[t].reg;
    for (unsigned f = 0; f < 4; ++f) {
      const uint8_t lane = static_cast<uint8_t>(8u >> f);
      if ((run.tails[t].mask & lane) == 0) continue;
      bool seen = false;  // an earlier tail of the lane settled it
      for (unsigned u = 0; u < t; ++u) seen = seen || (run.tails[u].reg == reg && (run.tails[u].mask & lane) != 0);
      if (seen) continue;
      int supplier = -1;
      int firstWriter = -1;
      for (unsigned w = 0; w < writeCount; ++w) {
        if (writes[w].reg != reg || (writes[w].mask & lane) == 0) continue;
        if (firstWriter < 0) firstWriter = static_cast<int>(w);
        if (writes[w].lands > end) break;
        bool overtaken = false;
        for (unsigned x = w + 1; x < writeCount; ++x) {
          if (writes[x].reg == reg && (writes[x].mask & lane) != 0) {
            overtaken = run.issue[writes[x].pair] < writes[w].lands;
            break;
          }
        }
        if (!overtaken) supplier = static_cast<int>(w);
      }
      const R::Keep keep = supplier >= 0 ? R::Keep{writes[supplier].pair, reg, lane, true}
                                         : R::Keep{writes[firstWriter].pair, reg, lane, false};
      bool merged = false;
      for (unsigned x = 0; x < run.keepCount; ++x) {
        R::Keep& other = run.keeps[x];
        if (other.pair == keep.pair && other.reg == reg && other.after == keep.after) {
          other.mask |= lane;
          merged = true;
        }
      }
      if (merged) continue;
      if (run.keepCount == R::kMaxKeeps) return false;
      run.keeps[run.keepCount++] = keep;
      run.steps[keep.pair] |= R::kStepTail;
    }
  }
  std::sort(run.keeps, run.keeps + run.keepCount, [](const R::Keep& a, const R::Keep& b) {
    return a.pair != b.pair ? a.pair < b.pair : (!a.after && b.after);
  });
  // The ready cycles the run leaves, one row per register and cycle.
  auto addRows = [](const uint16_t ready[4], uint8_t lanes, uint8_t reg, R::Row* rows, uint8_t& count, unsigned cap) {
    for (uint8_t left = lanes; left != 0;) {
      const unsigned f = static_cast<unsigned>(std::countl_zero(static_cast<uint8_t>(left << 4)));
      const uint16_t at = ready[f];
      uint8_t mask = 0;
      for (unsigned g = 0; g < 4; ++g) {
        if ((left & (8u >> g)) != 0 && ready[g] == at) mask |= static_cast<uint8_t>(8u >> g);
      }
      if (count == cap) return false;
      rows[count++] = R::Row{reg, mask, static_cast<uint8_t>(at)};
      left = static_cast<uint8_t>(left & ~mask);
    }
    return true;
  };
  for (unsigned reg = 1; reg < 32; ++reg) {
    if (!addRows(vfReady[reg], vfWrittenLanes[reg], static_cast<uint8_t>(reg), run.rows, run.rowCount, R::kMaxRows)) {
      return false;
    }
  }
  addRows(accReady, run.accWritten, 0, run.accRows, run.accRowCount, 4);
  for (unsigned r = 0; r < 16; ++r) run.viAt[r] = static_cast<uint8_t>(viReady[r]);

  // Entered again at `end` (the cycles below count from the last entry): a
  // lane the run wrote is ready at its own cycle (0: not written here; what
  // was not written stood ready at the last entry, by the same tests).
  auto vfLateFor = [&](uint8_t reg, uint8_t mask, unsigned by) {
    for (unsigned f = 0; f < 4; ++f) {
      if ((mask & (8u >> f)) != 0 && vfReady[reg & 31][f] > end + by) return true;
    }
    return false;
  };
  auto accLateFor = [&](uint8_t mask, unsigned by) {
    for (unsigned f = 0; f < 4; ++f) {
      if ((mask & (8u >> f)) != 0 && accReady[f] > end + by) return true;
    }
    return false;
  };
  auto viLateFor = [&](uint16_t regs, unsigned by) {
    for (uint32_t bits = regs; bits != 0; bits &= bits - 1) {
      if (viReady[std::countr_zero(bits)] > end + by) return true;
    }
    return false;
  };
  const VuPairPlan& p0 = pairs[0].plan;
  bool again = p0.ready != P::Units;
  for (unsigned r = 0; r < p0.vfReadCount; ++r) again = again && !vfLateFor(p0.vfReads[r].reg, p0.vfReads[r].mask, 0);
  again = again && !accLateFor(p0.accReads, 0) && !viLateFor(p0.viReads, 0);
  for (unsigned t = 0; t < run.tailCount; ++t) again = again && run.tails[t].lands <= end + run.firstVfWrite;
  for (unsigned x = 0; x < run.readCount; ++x) {
    again = again && !vfLateFor(run.reads[x].reg, run.reads[x].mask, run.reads[x].by);
  }
  again = again && !viLateFor(run.viOutside, run.viBy) && !accLateFor(run.accOutside, run.accBy);
  run.again = again;
  return true;
}
