#pragma once

// Decoder of the Emotion Engine (R5900) instructions the test toolchain
// translates: the MIPS III integer set with the R5900's three-operand
// multiplies, the multimedia (MMI) instructions, COP0, the single-precision
// FPU and VU0 macro mode. Anything else decodes as Op::Invalid.

#include <cstdint>
#include <string>

namespace zant::xlate {

// id, objdump spelling (for the VU0 operations: the base name without the
// broadcast lane and the destination mask).
#define ZANT_XLATE_OPS(X)                                                                                 \
  X(Invalid, "")                                                                                          \
  /* SPECIAL */                                                                                           \
  X(SLL, "sll") X(SRL, "srl") X(SRA, "sra") X(SLLV, "sllv") X(SRLV, "srlv") X(SRAV, "srav")              \
  X(JR, "jr") X(JALR, "jalr") X(MOVZ, "movz") X(MOVN, "movn") X(SYSCALL, "syscall") X(BREAK, "break")    \
  X(SYNC, "sync") X(MFHI, "mfhi") X(MTHI, "mthi") X(MFLO, "mflo") X(MTLO, "mtlo") X(DSLLV, "dsllv")      \
  X(DSRLV, "dsrlv") X(DSRAV, "dsrav") X(MULT, "mult") X(MULTU, "multu") X(DIV, "div") X(DIVU, "divu")    \
  X(ADD, "add") X(ADDU, "addu") X(SUB, "sub") X(SUBU, "subu") X(AND, "and") X(OR, "or") X(XOR, "xor")    \
  X(NOR, "nor") X(MFSA, "mfsa") X(MTSA, "mtsa") X(SLT, "slt") X(SLTU, "sltu") X(DADD, "dadd")            \
  X(DADDU, "daddu") X(DSUB, "dsub") X(DSUBU, "dsubu") X(DSLL, "dsll") X(DSRL, "dsrl") X(DSRA, "dsra")    \
  X(DSLL32, "dsll32") X(DSRL32, "dsrl32") X(DSRA32, "dsra32")                                             \
  /* REGIMM */                                                                                            \
  X(BLTZ, "bltz") X(BGEZ, "bgez") X(BLTZL, "bltzl") X(BGEZL, "bgezl") X(BLTZAL, "bltzal")                \
  X(BGEZAL, "bgezal") X(BLTZALL, "bltzall") X(BGEZALL, "bgezall") X(MTSAB, "mtsab") X(MTSAH, "mtsah")    \
  /* primary */                                                                                           \
  X(J, "j") X(JAL, "jal") X(BEQ, "beq") X(BNE, "bne") X(BLEZ, "blez") X(BGTZ, "bgtz") X(ADDI, "addi")    \
  X(ADDIU, "addiu") X(SLTI, "slti") X(SLTIU, "sltiu") X(ANDI, "andi") X(ORI, "ori") X(XORI, "xori")      \
  X(LUI, "lui") X(BEQL, "beql") X(BNEL, "bnel") X(BLEZL, "blezl") X(BGTZL, "bgtzl") X(DADDI, "daddi")    \
  X(DADDIU, "daddiu") X(LDL, "ldl") X(LDR, "ldr") X(LQ, "lq") X(SQ, "sq") X(LB, "lb") X(LH, "lh")        \
  X(LWL, "lwl") X(LW, "lw") X(LBU, "lbu") X(LHU, "lhu") X(LWR, "lwr") X(LWU, "lwu") X(SB, "sb")          \
  X(SH, "sh") X(SWL, "swl") X(SW, "sw") X(SDL, "sdl") X(SDR, "sdr") X(SWR, "swr") X(CACHE, "cache")      \
  X(LWC1, "lwc1") X(PREF, "pref") X(LQC2, "lqc2") X(LD, "ld") X(SWC1, "swc1") X(SQC2, "sqc2")            \
  X(SD, "sd")                                                                                             \
  /* MMI */                                                                                               \
  X(MADD, "madd") X(MADDU, "maddu") X(PLZCW, "plzcw") X(MFHI1, "mfhi1") X(MTHI1, "mthi1")                \
  X(MFLO1, "mflo1") X(MTLO1, "mtlo1") X(MULT1, "mult1") X(MULTU1, "multu1") X(DIV1, "div1")              \
  X(DIVU1, "divu1") X(MADD1, "madd1") X(MADDU1, "maddu1") X(PSLLH, "psllh") X(PSRLH, "psrlh")            \
  X(PSRAH, "psrah") X(PSLLW, "psllw") X(PSRLW, "psrlw") X(PSRAW, "psraw")                                \
  X(PADDW, "paddw") X(PSUBW, "psubw") X(PCGTW, "pcgtw") X(PMAXW, "pmaxw") X(PADDH, "paddh")              \
  X(PSUBH, "psubh") X(PADDB, "paddb") X(PSUBB, "psubb") X(PEXTLW, "pextlw") X(PPACW, "ppacw")            \
  X(PEXTLH, "pextlh") X(PEXTLB, "pextlb")                                                                 \
  X(PCEQW, "pceqw") X(PMINW, "pminw") X(PEXTUW, "pextuw") X(PEXTUH, "pextuh") X(PEXTUB, "pextub")        \
  X(QFSRV, "qfsrv")                                                                                       \
  X(PMFHI, "pmfhi") X(PMFLO, "pmflo") X(PCPYLD, "pcpyld") X(PAND, "pand") X(PXOR, "pxor")                \
  X(PROT3W, "prot3w")                                                                                     \
  X(PMTHI, "pmthi") X(PMTLO, "pmtlo") X(PCPYUD, "pcpyud") X(POR, "por") X(PNOR, "pnor")                  \
  X(PCPYH, "pcpyh") X(PEXCW, "pexcw")                                                                     \
  /* COP0 */                                                                                              \
  X(MFC0, "mfc0") X(MTC0, "mtc0") X(ERET, "eret") X(EI, "ei") X(DI, "di")                                 \
  /* COP1 */                                                                                              \
  X(MFC1, "mfc1") X(CFC1, "cfc1") X(MTC1, "mtc1") X(CTC1, "ctc1") X(BC1F, "bc1f") X(BC1T, "bc1t")        \
  X(BC1FL, "bc1fl") X(BC1TL, "bc1tl") X(ADD_S, "add.s") X(SUB_S, "sub.s") X(MUL_S, "mul.s")              \
  X(DIV_S, "div.s") X(SQRT_S, "sqrt.s") X(ABS_S, "abs.s") X(MOV_S, "mov.s") X(NEG_S, "neg.s") X(ADDA_S, "adda.s")            \
  X(SUBA_S, "suba.s") X(MULA_S, "mula.s") X(MADD_S, "madd.s") X(MSUB_S, "msub.s")                        \
  X(MADDA_S, "madda.s") X(MSUBA_S, "msuba.s") X(CVT_W_S, "trunc.w.s") X(C_EQ_S, "c.eq.s")                \
  X(C_LT_S, "c.lt.s") X(C_LE_S, "c.le.s") X(CVT_S_W, "cvt.s.w")                                          \
  /* COP2 moves */                                                                                        \
  X(QMFC2, "qmfc2") X(CFC2, "cfc2") X(QMTC2, "qmtc2") X(CTC2, "ctc2")                                     \
  /* VU0 macro mode, broadcast forms (lane in the low two bits of the function) */                        \
  X(VADDbc, "vadd") X(VSUBbc, "vsub") X(VMADDbc, "vmadd") X(VMSUBbc, "vmsub") X(VMAXbc, "vmax")          \
  X(VMINIbc, "vmini") X(VMULbc, "vmul") X(VADDAbc, "vadda") X(VSUBAbc, "vsuba") X(VMADDAbc, "vmadda")    \
  X(VMSUBAbc, "vmsuba") X(VMULAbc, "vmula")                                                               \
  /* VU0 macro mode, Q and I forms */                                                                     \
  X(VMULq, "vmulq") X(VMAXi, "vmaxi") X(VMULi, "vmuli") X(VMINIi, "vminii") X(VADDq, "vaddq")            \
  X(VMADDq, "vmaddq") X(VADDi, "vaddi") X(VMADDi, "vmaddi") X(VSUBq, "vsubq") X(VMSUBq, "vmsubq")        \
  X(VSUBi, "vsubi") X(VMSUBi, "vmsubi") X(VMULAq, "vmulaq") X(VMULAi, "vmulai") X(VADDAq, "vaddaq")      \
  X(VMADDAq, "vmaddaq") X(VADDAi, "vaddai") X(VMADDAi, "vmaddai") X(VSUBAq, "vsubaq")                    \
  X(VMSUBAq, "vmsubaq") X(VSUBAi, "vsubai") X(VMSUBAi, "vmsubai")                                         \
  /* VU0 macro mode, vector forms */                                                                      \
  X(VADD, "vadd") X(VMADD, "vmadd") X(VMUL, "vmul") X(VMAX, "vmax") X(VSUB, "vsub") X(VMSUB, "vmsub")    \
  X(VOPMSUB, "vopmsub") X(VMINI, "vmini") X(VADDA, "vadda") X(VMADDA, "vmadda") X(VMULA, "vmula")        \
  X(VSUBA, "vsuba") X(VMSUBA, "vmsuba") X(VOPMULA, "vopmula")                                             \
  /* VU0 macro mode, the rest */                                                                          \
  X(VIADD, "viadd") X(VISUB, "visub") X(VIADDI, "viaddi") X(VIAND, "viand") X(VIOR, "vior")              \
  X(VCALLMS, "vcallms") X(VCALLMSR, "vcallmsr") X(VITOF0, "vitof0") X(VITOF4, "vitof4")                  \
  X(VITOF12, "vitof12") X(VITOF15, "vitof15") X(VFTOI0, "vftoi0") X(VFTOI4, "vftoi4")                    \
  X(VFTOI12, "vftoi12") X(VFTOI15, "vftoi15") X(VABS, "vabs") X(VNOP, "vnop") X(VMOVE, "vmove")          \
  X(VMR32, "vmr32") X(VDIV, "vdiv") X(VSQRT, "vsqrt") X(VRSQRT, "vrsqrt") X(VWAITQ, "vwaitq") X(VMTIR, "vmtir")          \
  X(VMFIR, "vmfir") X(VRNEXT, "vrnext") X(VRGET, "vrget") X(VRINIT, "vrinit") X(VRXOR, "vrxor")

enum class Op : uint16_t {
#define ZANT_XLATE_ENUM(id, text) id,
  ZANT_XLATE_OPS(ZANT_XLATE_ENUM)
#undef ZANT_XLATE_ENUM
      Count
};

struct Insn {
  Op op = Op::Invalid;
  uint32_t word = 0;

  uint32_t rs() const { return (word >> 21) & 31; }
  uint32_t rt() const { return (word >> 16) & 31; }
  uint32_t rd() const { return (word >> 11) & 31; }
  uint32_t sa() const { return (word >> 6) & 31; }
  uint32_t funct() const { return word & 63; }
  int32_t simm() const { return int16_t(word & 0xFFFF); }
  uint32_t uimm() const { return word & 0xFFFF; }
  uint32_t jumpIndex() const { return word & 0x3FFFFFF; }
  // COP1 register fields.
  uint32_t ft() const { return rt(); }
  uint32_t fs() const { return rd(); }
  uint32_t fd() const { return sa(); }
  // VU0 fields: destination mask (x = 8, y = 4, z = 2, w = 1), broadcast lane
  // (0 x .. 3 w), the lane selectors of the division unit and the immediates.
  uint32_t dest() const { return (word >> 21) & 15; }
  uint32_t bc() const { return word & 3; }
  uint32_t fsf() const { return (word >> 21) & 3; }
  uint32_t ftf() const { return (word >> 23) & 3; }
  uint32_t imm15() const { return (word >> 6) & 0x7FFF; }
  int32_t imm5() const { return int32_t(sa() << 27) >> 27; }
};

Insn decode(uint32_t word);

// The instruction's name as binutils' objdump prints it without aliases.
std::string mnemonic(const Insn& insn);

// Control transfers with a delay slot.
bool hasDelaySlot(Op op);
// Branch-likely forms: the delay slot runs only when the branch is taken.
bool isLikely(Op op);
// Conditional branches (PC-relative, with or without link).
bool isConditionalBranch(Op op);

// The VU0 control registers that CFC2 reads and CTC2 writes in the
// translated subset (the integer registers 0 to 15 and the control registers
// without side effects on the vector units).
bool cop2ControlReadable(uint32_t reg);
bool cop2ControlWritable(uint32_t reg);

}  // namespace zant::xlate
