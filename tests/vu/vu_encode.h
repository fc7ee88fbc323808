#pragma once

// Test-only encoders of vector-unit instruction words, so that tests read as
// instructions. Lane masks: x = 8, y = 4, z = 2, w = 1.

#include <cstdint>

namespace vuenc {

inline constexpr uint32_t kLowerNop = 0x8000033Cu;
inline constexpr uint32_t kUpperNop = 0x000002FFu;
inline constexpr uint32_t kIBit = 0x80000000u;
inline constexpr uint32_t kEBit = 0x40000000u;
inline constexpr uint32_t kDBit = 0x10000000u;
inline constexpr uint32_t kTBit = 0x08000000u;

inline constexpr uint32_t X = 8, Y = 4, Z = 2, W = 1, XYZ = 14, XYZW = 15;

// Upper opcodes of the destination forms (bits 0-5).
namespace up {
inline constexpr uint32_t ADDbc = 0x00, SUBbc = 0x04, MADDbc = 0x08, MSUBbc = 0x0C, MAXbc = 0x10, MINIbc = 0x14,
                          MULbc = 0x18, MULq = 0x1C, MAXi = 0x1D, MULi = 0x1E, MINIi = 0x1F, ADDq = 0x20,
                          MADDq = 0x21, ADDi = 0x22, MADDi = 0x23, SUBq = 0x24, MSUBq = 0x25, SUBi = 0x26,
                          MSUBi = 0x27, ADD = 0x28, MADD = 0x29, MUL = 0x2A, MAX = 0x2B, SUB = 0x2C, MSUB = 0x2D,
                          OPMSUB = 0x2E, MINI = 0x2F;
}  // namespace up

// Indices of the upper second table (opcodes 0x3C-0x3F).
namespace ux {
inline constexpr uint32_t ADDAbc = 0x00, SUBAbc = 0x04, MADDAbc = 0x08, MSUBAbc = 0x0C, ITOF0 = 0x10, FTOI0 = 0x14,
                          MULAbc = 0x18, MULAq = 0x1C, ABS = 0x1D, MULAi = 0x1E, CLIP = 0x1F, ADDAq = 0x20,
                          MADDAq = 0x21, ADDAi = 0x22, MADDAi = 0x23, SUBAq = 0x24, MSUBAq = 0x25, SUBAi = 0x26,
                          MSUBAi = 0x27, ADDA = 0x28, MADDA = 0x29, MULA = 0x2A, SUBA = 0x2C, MSUBA = 0x2D,
                          OPMULA = 0x2E, NOP = 0x2F;
}  // namespace ux

// Lower main-table opcodes (bits 25-31).
namespace lo {
inline constexpr uint32_t LQ = 0x00, SQ = 0x01, ILW = 0x04, ISW = 0x05, IADDIU = 0x08, ISUBIU = 0x09, FCEQ = 0x10,
                          FCSET = 0x11, FCAND = 0x12, FCOR = 0x13, FSEQ = 0x14, FSSET = 0x15, FSAND = 0x16,
                          FSOR = 0x17, FMEQ = 0x18, FMAND = 0x1A, FMOR = 0x1B, FCGET = 0x1C, B = 0x20, BAL = 0x21,
                          JR = 0x24, JALR = 0x25, IBEQ = 0x28, IBNE = 0x29, IBLTZ = 0x2C, IBGTZ = 0x2D, IBLEZ = 0x2E,
                          IBGEZ = 0x2F, SPECIAL = 0x40;
}  // namespace lo

// Lower opcode-0x40 functions (bits 0-5) and extended indices.
namespace lf {
inline constexpr uint32_t IADD = 0x30, ISUB = 0x31, IADDI = 0x32, IAND = 0x34, IOR = 0x35;
}
namespace lx {
inline constexpr uint32_t MOVE = 0x30, MR32 = 0x31, LQI = 0x34, SQI = 0x35, LQD = 0x36, SQD = 0x37, DIV = 0x38,
                          SQRT = 0x39, RSQRT = 0x3A, WAITQ = 0x3B, MTIR = 0x3C, MFIR = 0x3D, ILWR = 0x3E, ISWR = 0x3F,
                          RNEXT = 0x40, RGET = 0x41, RINIT = 0x42, RXOR = 0x43, MFP = 0x64, XTOP = 0x68, XITOP = 0x69,
                          XGKICK = 0x6C, ESADD = 0x70, ERSADD = 0x71, ELENG = 0x72, ERLENG = 0x73, EATANxy = 0x74,
                          EATANxz = 0x75, ESUM = 0x76, ESQRT = 0x78, ERSQRT = 0x79, ERCPR = 0x7A, WAITP = 0x7B,
                          ESIN = 0x7C, EATAN = 0x7D, EEXP = 0x7E;
}

// Upper destination form: opcode 0-47 (bc forms: add bc 0-3 to the opcode).
constexpr uint32_t upper(uint32_t opcode, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
  return (dest & 0xF) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | (fd & 31) << 6 | (opcode & 0x3F);
}

// Upper second table: index 0-127 (bc forms: add bc to the index).
constexpr uint32_t upperExt(uint32_t index, uint32_t dest, uint32_t fs, uint32_t ft) {
  return (dest & 0xF) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | ((index >> 2) & 0x1F) << 6 | 0x3C | (index & 3);
}

// Lower main table with a VF/VI field layout and an 11-bit immediate.
constexpr uint32_t lower(uint32_t opcode, uint32_t dest, uint32_t ft, uint32_t fs, uint32_t imm11 = 0) {
  return (opcode & 0x7F) << 25 | (dest & 0xF) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | (imm11 & 0x7FF);
}

// Lower integer register form (opcode 0x40, function 0x30-0x35).
constexpr uint32_t lowerFn(uint32_t fn, uint32_t id, uint32_t is, uint32_t it) {
  return lo::SPECIAL << 25 | (it & 31) << 16 | (is & 31) << 11 | (id & 31) << 6 | (fn & 0x3F);
}

// Lower extended table (opcode 0x40, functions 0x3C-0x3F).
constexpr uint32_t lowerExt(uint32_t index, uint32_t dest, uint32_t ft, uint32_t fs) {
  return lo::SPECIAL << 25 | (dest & 0xF) << 21 | (ft & 31) << 16 | (fs & 31) << 11 | ((index >> 2) & 0x1F) << 6 |
         0x3C | (index & 3);
}

// Extended forms that name one lane of fs (fsf) and of ft (ftf).
constexpr uint32_t lowerExtLanes(uint32_t index, uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
  return lowerExt(index, (ftf & 3) << 2 | (fsf & 3), ft, fs);
}

// Branches: offset in pairs from the pair after the branch.
constexpr uint32_t branch(uint32_t opcode, uint32_t it, uint32_t is, int32_t offset) {
  return lower(opcode, 0, it, is, static_cast<uint32_t>(offset) & 0x7FF);
}

// FSSET, FSEQ, FSAND, FSOR: 12-bit immediate (bit 11 in word bit 21).
constexpr uint32_t flag12(uint32_t opcode, uint32_t it, uint32_t imm12) {
  return (opcode & 0x7F) << 25 | ((imm12 >> 11) & 1) << 21 | (it & 31) << 16 | (imm12 & 0x7FF);
}

// FCSET, FCEQ, FCAND, FCOR: 24-bit immediate.
constexpr uint32_t flag24(uint32_t opcode, uint32_t imm24) { return (opcode & 0x7F) << 25 | (imm24 & 0xFFFFFF); }

static_assert(lowerExt(lx::MOVE, 0, 0, 0) == 0x8000033Cu, "the lower NOP is an empty MOVE word");
static_assert(lowerExt(lx::MOVE, 0, 0, 0) == kLowerNop);
static_assert(upperExt(ux::NOP, 0, 0, 0) == 0x000002FFu);
static_assert((kIBit | upperExt(ux::NOP, 0, 0, 0)) == 0x800002FFu);
static_assert(kIBit == 0x80000000u);

}  // namespace vuenc
