/*
 * Turns a 32-bit instruction word into an Op, and an Op back into the spelling objdump prints.
 * decode() lets primary() choose by the top six bits; the values that stand for a whole group go
 * on to special, regimm, mmi, cop0, cop1 or cop2, and cop2 splits once more into vuSpecial1 and
 * vuSpecial2. A word that matches no case comes back as Op::Invalid instead of raising an error,
 * so callers have to test the op. The remaining functions classify an Op or a register number.
 * Nothing here keeps state between calls, so they can be used in any order.
 */
#include "tests/toolchain/translator/mips_decoder.h"

namespace zant::xlate {
namespace {

// Expanded from the same list as enum Op, so an op's enum value is also the index of its name. An
// entry added to ZANT_XLATE_OPS lands in both at the same position; Op::Count has no name here.
constexpr const char* kNames[] = {
#define ZANT_XLATE_NAME(id, text) text,
    ZANT_XLATE_OPS(ZANT_XLATE_NAME)
#undef ZANT_XLATE_NAME
};

// Looks the op up by the low six bits. The table has eight entries to a row, so 0x21 (33) is row
// 4, column 1: ADDU. A hole must stay as Op::Invalid, or every later entry would shift.
Op special(uint32_t w) {
  static constexpr Op t[64] = {
      Op::SLL,     Op::Invalid, Op::SRL,     Op::SRA,     Op::SLLV,    Op::Invalid, Op::SRLV,    Op::SRAV,
      Op::JR,      Op::JALR,    Op::MOVZ,    Op::MOVN,    Op::SYSCALL, Op::BREAK,   Op::Invalid, Op::SYNC,
      Op::MFHI,    Op::MTHI,    Op::MFLO,    Op::MTLO,    Op::DSLLV,   Op::Invalid, Op::DSRLV,   Op::DSRAV,
      Op::MULT,    Op::MULTU,   Op::DIV,     Op::DIVU,    Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
      Op::ADD,     Op::ADDU,    Op::SUB,     Op::SUBU,    Op::AND,     Op::OR,      Op::XOR,     Op::NOR,
      Op::MFSA,    Op::MTSA,    Op::SLT,     Op::SLTU,    Op::DADD,    Op::DADDU,   Op::DSUB,    Op::DSUBU,
      Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
      Op::DSLL,    Op::Invalid, Op::DSRL,    Op::DSRA,    Op::DSLL32,  Op::Invalid, Op::DSRL32,  Op::DSRA32,
  };
  // The mask keeps the index within the 64 entries. The other fields are not examined, so the
  // all-zero word, a nop, decodes as SLL.
  return t[w & 63];
}

// In this group the rt field is not a register but selects the operation, which is why the caller
// passes bits 16 to 20.
Op regimm(uint32_t rt) {
  switch (rt) {
    case 0x00: return Op::BLTZ;
    case 0x01: return Op::BGEZ;
    case 0x02: return Op::BLTZL;
    case 0x03: return Op::BGEZL;
    case 0x10: return Op::BLTZAL;
    case 0x11: return Op::BGEZAL;
    case 0x12: return Op::BLTZALL;
    case 0x13: return Op::BGEZALL;
    case 0x18: return Op::MTSAB;
    case 0x19: return Op::MTSAH;
    default: return Op::Invalid;
  }
}

// Chooses by the low six bits. Four of those values (0x08, 0x09, 0x28 and 0x29) are subgroups that
// choose again by bits 6 to 10. For 0x70641008 the low bits are 0x08 and the subfield is 0, which
// gives PADDW.
Op mmi(uint32_t w) {
  const uint32_t sub = (w >> 6) & 31;
  switch (w & 63) {
    case 0x00: return Op::MADD;
    case 0x01: return Op::MADDU;
    case 0x04: return Op::PLZCW;
    case 0x08:  // MMI0
      switch (sub) {
        case 0x00: return Op::PADDW;
        case 0x01: return Op::PSUBW;
        case 0x02: return Op::PCGTW;
        case 0x03: return Op::PMAXW;
        case 0x04: return Op::PADDH;
        case 0x05: return Op::PSUBH;
        case 0x08: return Op::PADDB;
        case 0x09: return Op::PSUBB;
        case 0x12: return Op::PEXTLW;
        case 0x13: return Op::PPACW;
        case 0x16: return Op::PEXTLH;
        case 0x1A: return Op::PEXTLB;
        default: return Op::Invalid;
      }
    case 0x09:  // MMI2
      switch (sub) {
        case 0x08: return Op::PMFHI;
        case 0x09: return Op::PMFLO;
        case 0x0E: return Op::PCPYLD;
        case 0x12: return Op::PAND;
        case 0x13: return Op::PXOR;
        case 0x1F: return Op::PROT3W;
        default: return Op::Invalid;
      }
    case 0x10: return Op::MFHI1;
    case 0x11: return Op::MTHI1;
    case 0x12: return Op::MFLO1;
    case 0x13: return Op::MTLO1;
    case 0x18: return Op::MULT1;
    case 0x19: return Op::MULTU1;
    case 0x1A: return Op::DIV1;
    case 0x1B: return Op::DIVU1;
    case 0x20: return Op::MADD1;
    case 0x21: return Op::MADDU1;
    case 0x28:  // MMI1
      switch (sub) {
        case 0x02: return Op::PCEQW;
        case 0x03: return Op::PMINW;
        case 0x12: return Op::PEXTUW;
        case 0x16: return Op::PEXTUH;
        case 0x1A: return Op::PEXTUB;
        case 0x1B: return Op::QFSRV;
        default: return Op::Invalid;
      }
    case 0x29:  // MMI3
      switch (sub) {
        case 0x08: return Op::PMTHI;
        case 0x09: return Op::PMTLO;
        case 0x0E: return Op::PCPYUD;
        case 0x12: return Op::POR;
        case 0x13: return Op::PNOR;
        case 0x1B: return Op::PCPYH;
        case 0x1E: return Op::PEXCW;
        default: return Op::Invalid;
      }
    // For these shifts bits 6 to 10 hold the shift amount, so the subfield must not take part in
    // the choice.
    case 0x34: return Op::PSLLH;
    case 0x36: return Op::PSRLH;
    case 0x37: return Op::PSRAH;
    case 0x3C: return Op::PSLLW;
    case 0x3E: return Op::PSRLW;
    case 0x3F: return Op::PSRAW;
    default: return Op::Invalid;
  }
}

// Chooses by bits 21 to 25; the value 0x10 leads to the operations told apart by the low six bits.
Op cop0(uint32_t w) {
  switch ((w >> 21) & 31) {
    // The low eleven bits must be zero, because other moves share this rs value and differ only
    // there; without the test they would pass as MFC0.
    case 0x00: return (w & 0x7FF) == 0 ? Op::MFC0 : Op::Invalid;
    case 0x04: return (w & 0x7FF) == 0 ? Op::MTC0 : Op::Invalid;
    case 0x10:
      // The mask covers bits 6 to 24, everything between the function field and the bit already
      // fixed by rs = 0x10. A TLB instruction such as 0x42000002 passes this test and is turned
      // away by the switch below.
      if ((w & 0x1FFFFC0) != 0) return Op::Invalid;
      switch (w & 63) {
        case 0x18: return Op::ERET;
        case 0x38: return Op::EI;
        case 0x39: return Op::DI;
        default: return Op::Invalid;
      }
    default: return Op::Invalid;
  }
}

// Bits 21 to 25 select a register move, a branch, or the operand format of an arithmetic
// operation: 0x10 for single precision, 0x14 for a 32-bit integer.
Op cop1(uint32_t w) {
  const uint32_t fmt = (w >> 21) & 31;
  switch (fmt) {
    case 0x00: return (w & 0x7FF) == 0 ? Op::MFC1 : Op::Invalid;
    // Only FPU control register 31 is accepted here and for CTC1; a move naming another one is
    // Invalid.
    case 0x02: return (w & 0x7FF) == 0 && ((w >> 11) & 31) == 31 ? Op::CFC1 : Op::Invalid;
    case 0x04: return (w & 0x7FF) == 0 ? Op::MTC1 : Op::Invalid;
    case 0x06: return (w & 0x7FF) == 0 && ((w >> 11) & 31) == 31 ? Op::CTC1 : Op::Invalid;
    case 0x08:
      // The rt field selects the branch: bit 0 set means branch on true, bit 1 set means the
      // likely form, so 3 is BC1TL.
      switch ((w >> 16) & 31) {
        case 0: return Op::BC1F;
        case 1: return Op::BC1T;
        case 2: return Op::BC1FL;
        case 3: return Op::BC1TL;
        default: return Op::Invalid;
      }
    case 0x10:
      switch (w & 63) {
        case 0x00: return Op::ADD_S;
        case 0x01: return Op::SUB_S;
        case 0x02: return Op::MUL_S;
        case 0x03: return Op::DIV_S;
        case 0x04: return Op::SQRT_S;
        case 0x05: return Op::ABS_S;
        case 0x06: return Op::MOV_S;
        case 0x07: return Op::NEG_S;
        case 0x18: return Op::ADDA_S;
        case 0x19: return Op::SUBA_S;
        case 0x1A: return Op::MULA_S;
        case 0x1C: return Op::MADD_S;
        case 0x1D: return Op::MSUB_S;
        case 0x1E: return Op::MADDA_S;
        case 0x1F: return Op::MSUBA_S;
        case 0x24: return Op::CVT_W_S;
        case 0x32: return Op::C_EQ_S;
        case 0x34: return Op::C_LT_S;
        case 0x36: return Op::C_LE_S;
        default: return Op::Invalid;
      }
    case 0x14: return (w & 63) == 0x20 ? Op::CVT_S_W : Op::Invalid;
    default: return Op::Invalid;
  }
}

// Below 0x1C the low two bits are the broadcast lane and the rest select the operation: 0x19 gives
// index 6, VMULbc, with lane 1 (y). The lane is not returned; Insn::bc() reads it from the word.
// The largest such value, 0x1B, also gives index 6, the last entry of the table.
Op vuSpecial1(uint32_t f) {
  static constexpr Op bc[7] = {Op::VADDbc, Op::VSUBbc, Op::VMADDbc, Op::VMSUBbc,
                               Op::VMAXbc, Op::VMINIbc, Op::VMULbc};
  if (f < 0x1C) return bc[f >> 2];
  switch (f) {
    case 0x1C: return Op::VMULq;
    case 0x1D: return Op::VMAXi;
    case 0x1E: return Op::VMULi;
    case 0x1F: return Op::VMINIi;
    case 0x20: return Op::VADDq;
    case 0x21: return Op::VMADDq;
    case 0x22: return Op::VADDi;
    case 0x23: return Op::VMADDi;
    case 0x24: return Op::VSUBq;
    case 0x25: return Op::VMSUBq;
    case 0x26: return Op::VSUBi;
    case 0x27: return Op::VMSUBi;
    case 0x28: return Op::VADD;
    case 0x29: return Op::VMADD;
    case 0x2A: return Op::VMUL;
    case 0x2B: return Op::VMAX;
    case 0x2C: return Op::VSUB;
    case 0x2D: return Op::VMSUB;
    case 0x2E: return Op::VOPMSUB;
    case 0x2F: return Op::VMINI;
    case 0x30: return Op::VIADD;
    case 0x31: return Op::VISUB;
    case 0x32: return Op::VIADDI;
    case 0x34: return Op::VIAND;
    case 0x35: return Op::VIOR;
    case 0x38: return Op::VCALLMS;
    case 0x39: return Op::VCALLMSR;
    default: return Op::Invalid;
  }
}

// Takes the seven-bit code that cop2() assembles. Below 0x10 it splits like the broadcast forms of
// vuSpecial1: 0x06 gives index 1, VSUBAbc, with lane 2 (z).
Op vuSpecial2(uint32_t code) {
  static constexpr Op bcA[4] = {Op::VADDAbc, Op::VSUBAbc, Op::VMADDAbc, Op::VMSUBAbc};
  if (code < 0x10) return bcA[code >> 2];
  // This broadcast group is tested apart from the table because the conversions at 0x10 to 0x17
  // lie between it and the first four.
  if (code >= 0x18 && code < 0x1C) return Op::VMULAbc;
  switch (code) {
    case 0x10: return Op::VITOF0;
    case 0x11: return Op::VITOF4;
    case 0x12: return Op::VITOF12;
    case 0x13: return Op::VITOF15;
    case 0x14: return Op::VFTOI0;
    case 0x15: return Op::VFTOI4;
    case 0x16: return Op::VFTOI12;
    case 0x17: return Op::VFTOI15;
    case 0x1C: return Op::VMULAq;
    case 0x1D: return Op::VABS;
    case 0x1E: return Op::VMULAi;
    case 0x20: return Op::VADDAq;
    case 0x21: return Op::VMADDAq;
    case 0x22: return Op::VADDAi;
    case 0x23: return Op::VMADDAi;
    case 0x24: return Op::VSUBAq;
    case 0x25: return Op::VMSUBAq;
    case 0x26: return Op::VSUBAi;
    case 0x27: return Op::VMSUBAi;
    case 0x28: return Op::VADDA;
    case 0x29: return Op::VMADDA;
    case 0x2A: return Op::VMULA;
    case 0x2C: return Op::VSUBA;
    case 0x2D: return Op::VMSUBA;
    case 0x2E: return Op::VOPMULA;
    case 0x2F: return Op::VNOP;
    case 0x30: return Op::VMOVE;
    case 0x31: return Op::VMR32;
    case 0x38: return Op::VDIV;
    case 0x39: return Op::VSQRT;
    case 0x3A: return Op::VRSQRT;
    case 0x3B: return Op::VWAITQ;
    case 0x3C: return Op::VMTIR;
    case 0x3D: return Op::VMFIR;
    case 0x40: return Op::VRNEXT;
    case 0x41: return Op::VRGET;
    case 0x42: return Op::VRINIT;
    case 0x43: return Op::VRXOR;
    default: return Op::Invalid;
  }
}

Op cop2(uint32_t w) {
  // Bit 25 separates the VU0 operations from the register moves. It is also the top bit of the
  // field switched on below, so that switch only sees values under 0x10.
  if (w & (1u << 25)) {
    const uint32_t f = w & 63;
    // Function values 0x3C to 0x3F are an escape to a second table: bits 6 to 10 become the upper
    // part of the code and bits 0 and 1 the lower. For vsqrt, 0x4b2303bd, bits 6 to 10 are 14 and
    // the low two bits are 1, so the code is 14 * 4 + 1 = 0x39.
    if (f >= 0x3C) return vuSpecial2((((w >> 6) & 31) << 2) | (f & 3));
    return vuSpecial1(f);
  }
  const bool plain = (w & 0x7FE) == 0;  // interlock bit 0 allowed
  switch ((w >> 21) & 31) {
    case 0x01: return plain ? Op::QMFC2 : Op::Invalid;
    case 0x02: return plain ? Op::CFC2 : Op::Invalid;
    case 0x05: return plain ? Op::QMTC2 : Op::Invalid;
    case 0x06: return plain ? Op::CTC2 : Op::Invalid;
    default: return Op::Invalid;
  }
}

// Entry point of the decoding chain. Values without a case, such as 0x13 or 0x30, are outside the
// subset and give Op::Invalid.
Op primary(uint32_t w) {
  switch (w >> 26) {
    case 0x00: return special(w);
    case 0x01: return regimm((w >> 16) & 31);
    case 0x02: return Op::J;
    case 0x03: return Op::JAL;
    case 0x04: return Op::BEQ;
    case 0x05: return Op::BNE;
    case 0x06: return Op::BLEZ;
    case 0x07: return Op::BGTZ;
    case 0x08: return Op::ADDI;
    case 0x09: return Op::ADDIU;
    case 0x0A: return Op::SLTI;
    case 0x0B: return Op::SLTIU;
    case 0x0C: return Op::ANDI;
    case 0x0D: return Op::ORI;
    case 0x0E: return Op::XORI;
    case 0x0F: return Op::LUI;
    case 0x10: return cop0(w);
    case 0x11: return cop1(w);
    case 0x12: return cop2(w);
    case 0x14: return Op::BEQL;
    case 0x15: return Op::BNEL;
    case 0x16: return Op::BLEZL;
    case 0x17: return Op::BGTZL;
    case 0x18: return Op::DADDI;
    case 0x19: return Op::DADDIU;
    case 0x1A: return Op::LDL;
    case 0x1B: return Op::LDR;
    case 0x1C: return mmi(w);
    case 0x1E: return Op::LQ;
    case 0x1F: return Op::SQ;
    case 0x20: return Op::LB;
    case 0x21: return Op::LH;
    case 0x22: return Op::LWL;
    case 0x23: return Op::LW;
    case 0x24: return Op::LBU;
    case 0x25: return Op::LHU;
    case 0x26: return Op::LWR;
    case 0x27: return Op::LWU;
    case 0x28: return Op::SB;
    case 0x29: return Op::SH;
    case 0x2A: return Op::SWL;
    case 0x2B: return Op::SW;
    case 0x2C: return Op::SDL;
    case 0x2D: return Op::SDR;
    case 0x2E: return Op::SWR;
    case 0x2F: return Op::CACHE;
    case 0x31: return Op::LWC1;
    case 0x33: return Op::PREF;
    case 0x36: return Op::LQC2;
    case 0x37: return Op::LD;
    case 0x39: return Op::SWC1;
    case 0x3E: return Op::SQC2;
    case 0x3F: return Op::SD;
    default: return Op::Invalid;
  }
}

bool isVuBroadcast(Op op) {
  switch (op) {
    case Op::VADDbc: case Op::VSUBbc: case Op::VMADDbc: case Op::VMSUBbc: case Op::VMAXbc:
    case Op::VMINIbc: case Op::VMULbc: case Op::VADDAbc: case Op::VSUBAbc: case Op::VMADDAbc:
    case Op::VMSUBAbc: case Op::VMULAbc:
      return true;
    default:
      return false;
  }
}

// Tells whether bits 21 to 24 are a destination mask. The comparison relies on the order of
// ZANT_XLATE_OPS: VADDbc must stay the first VU0 operation, with nothing but VU0 operations after
// it. An operation added there counts as having a mask unless it is listed below; VDIV, for one,
// uses the same bits for its lane selectors.
bool vuHasDest(Op op) {
  if (op < Op::VADDbc) return false;
  switch (op) {
    case Op::VIADD: case Op::VISUB: case Op::VIADDI: case Op::VIAND: case Op::VIOR: case Op::VCALLMS:
    case Op::VCALLMSR: case Op::VNOP: case Op::VDIV: case Op::VSQRT: case Op::VRSQRT: case Op::VWAITQ: case Op::VMTIR:
    case Op::VRINIT: case Op::VRXOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Never fails. The word is stored even when the op is Invalid, so a caller can still report it.
Insn decode(uint32_t word) {
  Insn insn;
  insn.word = word;
  insn.op = primary(word);
  return insn;
}

// Adds the parts that depend on the word to the base name, the broadcast lane before the mask, as
// objdump does: 0x4a231040 is "vadd", lane x, mask w, hence "vaddx.w". For Op::Invalid the name is
// empty.
std::string mnemonic(const Insn& insn) {
  std::string name = kNames[size_t(insn.op)];
  if (insn.op == Op::SYNC && insn.sa() == 0x10) name += ".p";
  const bool cop2Move = insn.op == Op::QMFC2 || insn.op == Op::QMTC2 || insn.op == Op::CFC2 || insn.op == Op::CTC2;
  if (cop2Move && (insn.word & 1)) name += ".i";  // the interlock form
  if (isVuBroadcast(insn.op)) name += "xyzw"[insn.bc()];
  if (vuHasDest(insn.op)) {
    name += '.';
    const uint32_t d = insn.dest();
    if (d & 8) name += 'x';
    if (d & 4) name += 'y';
    if (d & 2) name += 'z';
    if (d & 1) name += 'w';
  }
  return name;
}

// The three branch predicates are chained: this one asks isConditionalBranch, which asks isLikely.
// A new likely branch therefore needs listing only in isLikely. SYSCALL, BREAK and ERET also leave
// the straight path but have no delay slot.
bool hasDelaySlot(Op op) {
  switch (op) {
    case Op::J: case Op::JAL: case Op::JR: case Op::JALR:
      return true;
    default:
      return isConditionalBranch(op);
  }
}

bool isLikely(Op op) {
  switch (op) {
    case Op::BEQL: case Op::BNEL: case Op::BLEZL: case Op::BGTZL: case Op::BLTZL: case Op::BGEZL:
    case Op::BLTZALL: case Op::BGEZALL: case Op::BC1FL: case Op::BC1TL:
      return true;
    default:
      return false;
  }
}

bool isConditionalBranch(Op op) {
  switch (op) {
    case Op::BEQ: case Op::BNE: case Op::BLEZ: case Op::BGTZ: case Op::BLTZ: case Op::BGEZ:
    case Op::BLTZAL: case Op::BGEZAL: case Op::BC1F: case Op::BC1T:
      return true;
    default:
      return isLikely(op);
  }
}

// decode() does not consult these two tests, so a CFC2 or CTC2 naming a refused register still
// decodes, and its user has to ask. Registers 17, 26 and 29 can be read but not written; 19 and 31
// can be neither.
bool cop2ControlReadable(uint32_t reg) {
  return reg < 19 || reg == 20 || reg == 21 || reg == 22 || reg == 26 || reg == 27 || reg == 28 || reg == 29;
}

bool cop2ControlWritable(uint32_t reg) {
  return reg < 17 || reg == 18 || reg == 20 || reg == 21 || reg == 22 || reg == 27 || reg == 28;
}

}  // namespace zant::xlate
