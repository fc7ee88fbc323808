// Lower instructions: loads and stores, integer and flag instructions,
// branches, DIV/SQRT/RSQRT, the EFU, the random-number register, the moves
// between the register files, XTOP/XITOP and XGKICK. Built with
// -frounding-math: the float operations run under round toward zero.
//
// Results go straight into the registers; the execution loop puts the old
// value back and queues the new one with the pair's decoded latency. Q and P
// results and the FSSET/FCSET flag writes are scheduled here.

#include <bit>
#include <cmath>
#include <cstring>

#include "vu/vu_bits.h"
#include "platform/bytes.h"
#include "vu/vu_core.h"
#include "vu/vu_efu.h"
#include "vu/vu_hot.h"
#include "vu/vu_seams.h"

namespace {

using namespace vubits;

// This word decodes as MOVE (opcode 0x40, index 0x30) with an empty destination field, so it
// writes no lane and executeLower can return at once.
constexpr uint32_t kLowerNop = 0x8000033Cu;

// Shifting left by 21 brings bit 10 to the sign position, so the arithmetic shift back
// sign-extends: 0x7FF becomes -1. The range is -1024 to 1023.
constexpr int32_t imm11(uint32_t w) { return static_cast<int32_t>(w << 21) >> 21; }
// The field is bits 6-10. Bit 10 is its sign, so the range is -16 to 15 and a field of 0x1F gives
// -1.
constexpr int32_t imm5(uint32_t w) { return static_cast<int32_t>(w << 21) >> 27; }
// Unsigned and split: bits 21-24 become bits 11-14 above the low 11 bits. Those four bits are the
// destination field of other instructions.
constexpr uint32_t imm15(uint32_t w) { return ((w >> 10) & 0x7800u) | (w & 0x7FFu); }
// Bit 21 moves down to bit 11, above the low 11 bits, which gives an unsigned value up to 0xFFF.
constexpr uint32_t imm12(uint32_t w) { return ((w >> 10) & 0x800u) | (w & 0x7FFu); }
constexpr uint32_t imm24(uint32_t w) { return w & 0xFFFFFFu; }

constexpr float kFloatMax = std::bit_cast<float>(0x7F7FFFFFu);

// Byte address of a quadword access: ((base + offset) * 16) AND (size - 1).
inline uint32_t quadwordAddress(uint32_t base, int32_t offset, uint32_t size) {
  // The mask acts as a wrap only if size is a power of two. A negative offset wraps as unsigned:
  // base 0, offset -1 and size 0x4000 give 0xFFFFFFF0, masked to 0x3FF0. The result is a multiple
  // of 16. A size of 0 makes the mask all ones, so callers check quadwordFits before touching
  // memory.
  return ((base & 0xFFFFu) + static_cast<uint32_t>(offset)) * 16u & (size - 1u);
}

// The size test has to come before the subtraction, because size - 16 would wrap to a huge limit
// for a smaller memory.
inline bool quadwordFits(const uint8_t* data, uint32_t address, uint32_t size) {
  return data != nullptr && size >= 16 && address <= size - 16;
}

using zant::bytes::load32;
using zant::bytes::store32;


// The one-field lane fsf (bits 21-22) and ftf (bits 23-24).
constexpr unsigned fsfOf(uint32_t w) { return (w >> 21) & 3; }
constexpr unsigned ftfOf(uint32_t w) { return (w >> 23) & 3; }

// The next value of the random-number register.
constexpr uint32_t nextRandom(uint32_t r) {
  // A 23-bit shift register: bits 4 and 22 are XORed into the new bit 0 while the rest moves up by
  // one and the old bit 22 drops out. Low bits of 0x10 give 0x20 | 1 = 0x21. Low bits of zero feed
  // back zero, so the sequence then stays at kOne's own bits.
  const uint32_t m = r & 0x7FFFFFu;
  const uint32_t feedback = ((r >> 4) ^ (r >> 22)) & 1u;
  return kOne | ((m << 1) & 0x7FFFFEu) | feedback;
}

}  // namespace

// Evaluates t * (c0 + c1*t^2 + ... + c7*t^14) + pi/4, from the highest coefficient down. An input
// of 0 therefore returns pi/4. Each step rounds toward zero, so regrouping the terms can change
// the last bits of the result.
float efuAtanSeries(float t) {
  constexpr float c[8] = {std::bit_cast<float>(0x3F7FFFF5u), std::bit_cast<float>(0xBEAAA61Cu),
                          std::bit_cast<float>(0x3E4C40A6u), std::bit_cast<float>(0xBE05FE6Du),
                          std::bit_cast<float>(0x3DC577DFu), std::bit_cast<float>(0xBD6501C4u),
                          std::bit_cast<float>(0x3CB31652u), std::bit_cast<float>(0xBB84D7E7u)};
  constexpr float quarterPi = std::bit_cast<float>(0x3F490FDBu);
  const float a = t * t;
  float s = c[7];
  for (int k = 6; k >= 0; --k) s = s * a + c[k];
  return t * s + quarterPi;
}

// Odd polynomial t * (1 + s1*t^2 + s2*t^4 + s3*t^6 + s4*t^8). The argument is not reduced to a
// range first, so a large t goes straight into the powers.
float efuSinSeries(float t) {
  constexpr float s1 = std::bit_cast<float>(0xBE2AAAA4u);
  constexpr float s2 = std::bit_cast<float>(0x3C08873Eu);
  constexpr float s3 = std::bit_cast<float>(0xB94FB21Fu);
  constexpr float s4 = std::bit_cast<float>(0x362E9C14u);
  const float a = t * t;
  float s = s4;
  s = s * a + s3;
  s = s * a + s2;
  s = s * a + s1;
  s = s * a + 1.0f;
  return t * s;
}

// Builds y = 1 + e0*t + ... + e5*t^6 and returns 1 / y^4. As e0 is about 0.25, y follows exp(t/4)
// near zero and the result follows exp(-t). For t = 0, y and q are 1 and the result is 1.
float efuExpSeries(float t) {
  constexpr float e[6] = {std::bit_cast<float>(0x3E7FFFA8u), std::bit_cast<float>(0x3D0007F4u),
                          std::bit_cast<float>(0x3B29D3FFu), std::bit_cast<float>(0x3933E553u),
                          std::bit_cast<float>(0x36B63510u), std::bit_cast<float>(0x353961ACu)};
  float y = e[5];
  for (int k = 4; k >= 0; --k) y = y * t + e[k];
  y = y * t + 1.0f;
  const float q = (y * y) * (y * y);
  // The fourth power can underflow to zero when y is tiny. The largest finite float is returned
  // then, where the division would give infinity.
  if (q == 0.0f) return kFloatMax;
  return 1.0f / q;
}


// The bodies of the instructions that also run from a handler of their own
// (vuLowerHandler): the lower executor's cases call the same ones.
namespace {
namespace vulower {

// Writes to VI 0 are dropped here, which matters because most bodies read u.vi[0] like any other
// register. The value is stored uncut, so arithmetic callers bring it back to 16 bits first.
inline void setVi(VuCore& u, unsigned reg, uint32_t value) {
  if (reg != 0) u.vi[reg] = value;
}
constexpr unsigned itOf(uint32_t w) { return (w >> 16) & 0xF; }
constexpr unsigned isOf(uint32_t w) { return (w >> 11) & 0xF; }
constexpr unsigned idOf(uint32_t w) { return (w >> 6) & 0xF; }
// The vector register fields start at the same bits as the integer ones but are five bits wide, so
// using itOf for a VF number would lose its top bit.
constexpr unsigned ftOf(uint32_t w) { return (w >> 16) & 0x1F; }
constexpr unsigned fsOf(uint32_t w) { return (w >> 11) & 0x1F; }
// These four bits also hold fsf and ftf in DIV, SQRT and RSQRT, and the upper part of imm15, so
// the value means a lane mask only for instructions that have one.
constexpr uint32_t destOf(uint32_t w) { return (w >> 21) & 0xF; }

// The quadword at `address` into the lanes of the destination field of VF reg
// (`full`: the word is known to name all four).
template <bool full = false>
inline void loadQuadword(VuCore& u, uint32_t w, unsigned reg, uint32_t address, const uint8_t* data,
                         uint32_t dataSize) {
  // An access that does not fit leaves the register unchanged and reports nothing.
  if (!quadwordFits(data, address, dataSize)) return;
  const uint32_t dest = destOf(w);
  // With `full` set the mask is not looked at, so that instantiation may run only for words whose
  // destination field is 0xF; otherwise it would overwrite lanes the word does not name.
  if (full || dest == 0xF) {
    std::memcpy(u.vf[reg], data + address, 16);
    return;
  }
  for (unsigned f = 0; f < 4; ++f) {
    if (fieldOn(dest, f)) u.vf[reg][f] = load32(data + address + 4 * f);
  }
}

template <bool full = false>
inline void storeQuadword(const VuCore& u, uint32_t w, unsigned reg, uint32_t address, uint8_t* data,
                          uint32_t dataSize) {
  if (!quadwordFits(data, address, dataSize)) return;
  const uint32_t dest = destOf(w);
  if (full || dest == 0xF) {
    std::memcpy(data + address, u.vf[reg], 16);
    return;
  }
  // Lanes that are not named keep their old contents in memory, so a partial store must not be
  // widened to the full 16 bytes.
  for (unsigned f = 0; f < 4; ++f) {
    if (fieldOn(dest, f)) store32(data + address + 4 * f, u.vf[reg][f]);
  }
}

template <bool full = false>
inline void lq(VuCore& u, uint32_t w, uint8_t* data, uint32_t dataSize) {
  loadQuadword<full>(u, w, ftOf(w), quadwordAddress(u.vi[isOf(w)], imm11(w), dataSize), data, dataSize);
}
// The register roles swap against LQ: the base comes from the it field and the data from fs, while
// LQ takes its base from is and writes ft.
template <bool full = false>
inline void sq(VuCore& u, uint32_t w, uint8_t* data, uint32_t dataSize) {
  storeQuadword<full>(u, w, fsOf(w), quadwordAddress(u.vi[itOf(w)], imm11(w), dataSize), data, dataSize);
}
template <bool full = false>
inline void lqi(VuCore& u, uint32_t w, uint8_t* data, uint32_t dataSize) {
  const unsigned is = isOf(w);
  // The address uses the register before the increment. The increment follows even when the load
  // was rejected as out of bounds, and for VI 0 setVi drops it.
  loadQuadword<full>(u, w, ftOf(w), quadwordAddress(u.vi[is], 0, dataSize), data, dataSize);
  setVi(u, is, signExtend16(u.vi[is] + 1));
}
template <bool full = false>
inline void sqi(VuCore& u, uint32_t w, uint8_t* data, uint32_t dataSize) {
  const unsigned it = itOf(w);
  // Post-increment as in LQI, but the base register is it. The store has to come first, or the
  // data would land one quadword too far.
  storeQuadword<full>(u, w, fsOf(w), quadwordAddress(u.vi[it], 0, dataSize), data, dataSize);
  setVi(u, it, signExtend16(u.vi[it] + 1));
}
// The immediate is unsigned, up to 32767, which is why subtraction needs an instruction of its
// own. Sums wrap at 16 bits: 0x7FFF + 1 ends as the 16-bit value 0x8000.
inline void iaddiu(VuCore& u, uint32_t w) { setVi(u, itOf(w), signExtend16(u.vi[isOf(w)] + imm15(w))); }
inline void isubiu(VuCore& u, uint32_t w) { setVi(u, itOf(w), signExtend16(u.vi[isOf(w)] - imm15(w))); }
inline void iadd(VuCore& u, uint32_t w) { setVi(u, idOf(w), signExtend16(u.vi[isOf(w)] + u.vi[itOf(w)])); }
inline void isub(VuCore& u, uint32_t w) { setVi(u, idOf(w), signExtend16(u.vi[isOf(w)] - u.vi[itOf(w)])); }
inline void iaddi(VuCore& u, uint32_t w) {
  setVi(u, itOf(w), signExtend16(u.vi[isOf(w)] + static_cast<uint32_t>(imm5(w))));
}
inline void iand(VuCore& u, uint32_t w) { setVi(u, idOf(w), u.vi[isOf(w)] & u.vi[itOf(w)]); }
inline void ior(VuCore& u, uint32_t w) { setVi(u, idOf(w), u.vi[isOf(w)] | u.vi[itOf(w)]); }
// The 24-bit immediate covers the register fields, so the result goes to the fixed register VI 1.
inline void fcand(VuCore& u, uint32_t w) { u.vi[1] = (u.clip & imm24(w)) != 0 ? 1 : 0; }
// Gives 1 when each of the 24 bits is set in the clip flags, the immediate or both. An immediate
// of 0xFFFFFF thus gives 1 whatever the flags hold.
inline void fcor(VuCore& u, uint32_t w) { u.vi[1] = ((u.clip | imm24(w)) & 0xFFFFFFu) == 0xFFFFFFu ? 1 : 0; }

// A conditional branch sees a VI register as it was before an integer
// instruction of the previous pair wrote it.
inline uint32_t branchOperand(const VuCore& u, unsigned reg) {
  // Register 0 is settled before the backup is consulted, so a saved value can never stand in for
  // the constant zero.
  if (reg == 0) return 0;
  if (u.viBackupValid && u.viBackupRegister == reg) return u.viBackupValue;
  return u.vi[reg];
}
// Nothing jumps here: the target, wrapped by pcMask, is only recorded. The delay of 1 lets the
// pair after the branch run first, which matches the return address BAL and JALR store.
inline void branchTo(VuCore& u, uint32_t target) {
  u.branchTarget = target & u.pcMask();
  u.branchPending = true;
  u.branchDelay = 1;
}
// Offsets count 8-byte pairs from the pair after the branch. With pc 0x100, an offset of -1 gives
// 0x100, the branch itself, and -2 gives 0xF8. Wrapping at the ends is left to branchTo.
inline uint32_t relativeTarget(const VuCore& u, uint32_t w) { return u.pc + 8 + static_cast<uint32_t>(imm11(w) * 8); }
// Both sides are cut to 16 bits because registers can hold different upper halves: ISUBIU stores a
// sign-extended result, while FMOR stores one that is not. Without the masks, equal 16-bit values
// could compare as different.
inline void ibeq(VuCore& u, uint32_t w) {
  if ((branchOperand(u, isOf(w)) & 0xFFFFu) == (branchOperand(u, itOf(w)) & 0xFFFFu)) branchTo(u, relativeTarget(u, w));
}
inline void ibne(VuCore& u, uint32_t w) {
  if ((branchOperand(u, isOf(w)) & 0xFFFFu) != (branchOperand(u, itOf(w)) & 0xFFFFu)) branchTo(u, relativeTarget(u, w));
}

// DIV, SQRT and RSQRT on the operands' bits through the clamp; the quotient's
// normalisation is the clamp too (a zero exponent gives a signed zero, 255
// the saturated maximum), so Q is queued as it comes out of it.
constexpr uint32_t kMagnitude = 0x7FFFFFFFu;
inline void div(VuCore& u, uint32_t w) {
  const uint32_t n = clampVuBits(u.vf[fsOf(w)][fsfOf(w)]);
  const uint32_t d = clampVuBits(u.vf[ftOf(w)][ftfOf(w)]);
  // The sign is masked off so that a divisor of -0 also takes the zero branch.
  if ((d & kMagnitude) != 0) {
    u.scheduleClampedQ(clampVuBits(toBits(fromBits(n) / fromBits(d))), 7, 0);
  } else {
    // A zero divisor gives the largest magnitude with the sign of the quotient. The flag is 0x10
    // for 0/0 and 0x20 for anything else over zero: -1 / +0 gives the negative maximum with 0x20.
    u.scheduleClampedQ(((n ^ d) & kSign) | kVuMaxFloatBits, 7, (n & kMagnitude) == 0 ? 0x10u : 0x20u);
  }
}
inline void sqrt(VuCore& u, uint32_t w) {
  const uint32_t t = clampVuBits(u.vf[ftOf(w)][ftfOf(w)]);
  // Below 0 is the sign with a magnitude (-0 is not below 0).
  const bool negative = (t & kSign) != 0 && (t & kMagnitude) != 0;
  // The root is taken of the magnitude, so a negative operand still gives a number and is marked
  // by the flag: -4 queues 2 with 0x10.
  u.scheduleClampedQ(clampVuBits(toBits(std::sqrt(fromBits(t & kMagnitude)))), 7, negative ? 0x10u : 0u);
}
inline void rsqrt(VuCore& u, uint32_t w) {
  const uint32_t n = clampVuBits(u.vf[fsOf(w)][fsfOf(w)]);
  const uint32_t t = clampVuBits(u.vf[ftOf(w)][ftfOf(w)]);
  const float s = std::sqrt(fromBits(t & kMagnitude));
  if (s == 0.0f) {
    // The sign comes from the numerator alone, unlike DIV, because a root carries no sign of its
    // own. As in DIV, 0x10 marks a zero numerator and 0x20 a nonzero one.
    u.scheduleClampedQ((n & kSign) | kVuMaxFloatBits, 13, (n & kMagnitude) == 0 ? 0x10u : 0x20u);
  } else {
    // The divisor is the root of the magnitude, so 1 over the root of -4 queues 0.5 with flag
    // 0x10.
    const bool negative = (t & kSign) != 0 && (t & kMagnitude) != 0;
    u.scheduleClampedQ(clampVuBits(toBits(fromBits(n) / s)), 13, negative ? 0x10u : 0u);
  }
}

// A handler: a body on the run's data memory, or one that takes none.
template <void (*body)(VuCore&, uint32_t, uint8_t*, uint32_t)>
void onRunMemory(VuCore& u, uint32_t w) {
  // The memory pointer and size are read from the core at each call, so a handler chosen earlier
  // follows the core if these fields change.
  body(u, w, u.dataMemory, u.dataMemorySize);
}
template <void (*body)(VuCore&, uint32_t)>
void plain(VuCore& u, uint32_t w) {
  body(u, w);
}
void nothing(VuCore&, uint32_t) {}
// Fallback for words without a handler of their own: it runs the complete decode, including its
// error reports, with the arguments taken from the core's fields.
void executor(VuCore& u, uint32_t w) {
  u.executeLower(w, u.dataMemory, u.dataMemorySize, u.gifSink, u.owner, u.currentUpperWord);
}

}  // namespace vulower
}  // namespace

// Chooses a handler from the instruction word alone, so the choice can be kept and reused for that
// word. The handler must be called with the same word, since it decodes the registers again and
// the `full` variants rely on the mask seen here. Cases must stay in step with executeLower and
// lowerSpecial.
VuLowerHandler vuLowerHandler(uint32_t w) {
  using namespace vulower;
  // For words without a lane mask this value is meaningless; it is used only in the load and store
  // cases.
  const bool full = destOf(w) == 0xF;
  switch (w >> 25) {
    case 0x00: return full ? &onRunMemory<lq<true>> : &onRunMemory<lq<false>>;
    case 0x01: return full ? &onRunMemory<sq<true>> : &onRunMemory<sq<false>>;
    case 0x08: return &plain<iaddiu>;
    case 0x09: return &plain<isubiu>;
    case 0x12: return &plain<fcand>;
    case 0x13: return &plain<fcor>;
    case 0x28: return &plain<ibeq>;
    case 0x29: return &plain<ibne>;
    case 0x40: break;
    default: return &executor;
  }
  switch (w & 0x3F) {
    case 0x30: return &plain<iadd>;
    case 0x31: return &plain<isub>;
    case 0x32: return &plain<iaddi>;
    case 0x34: return &plain<iand>;
    case 0x35: return &plain<ior>;
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F: break;
    default: return &executor;
  }
  // The last decode level joins bits 6-10 with the low two bits. LQI has 0xD and 0 there: 0xD * 4
  // + 0 = 0x34.
  switch (((w >> 6) & 0x1F) * 4 + (w & 3)) {
    case 0x34: return full ? &onRunMemory<lqi<true>> : &onRunMemory<lqi<false>>;
    case 0x35: return full ? &onRunMemory<sqi<true>> : &onRunMemory<sqi<false>>;
    case 0x38: return &plain<div>;
    case 0x39: return &plain<sqrt>;
    case 0x3A: return &plain<rsqrt>;
    case 0x3B: return &nothing;  // WAITQ: the wait comes before the pair issues
    default: return &executor;
  }
}

void VuCore::executeLower(uint32_t w, uint8_t* data, uint32_t dataSize, GsFrontEnd*, PS2Memory* runOwner,
                          uint32_t) {
  // A zero word would otherwise decode as LQ with no lane named.
  if (w == 0 || w == kLowerNop) return;
  const uint32_t op = w >> 25;
  const uint32_t dest = (w >> 21) & 0xF;
  const unsigned it = (w >> 16) & 0xF;
  const unsigned is = (w >> 11) & 0xF;

  auto branchOperand = [&](unsigned reg) { return vulower::branchOperand(*this, reg); };
  auto branchTo = [&](uint32_t target) { vulower::branchTo(*this, target); };
  const uint32_t relativeTarget = vulower::relativeTarget(*this, w);
  auto setVi = [&](unsigned reg, uint32_t value) {
    if (reg != 0) vi[reg] = value;
  };

  switch (op) {
    case 0x00: vulower::lq(*this, w, data, dataSize); return;  // LQ
    case 0x01: vulower::sq(*this, w, data, dataSize); return;  // SQ
    case 0x04: {  // ILW
      const uint32_t address = quadwordAddress(vi[is], imm11(w), dataSize);
      if (!quadwordFits(data, address, dataSize)) return;
      // If several lanes are named, the first in the order 0 to 3 is loaded; if none is, lane 3
      // is. Naming lanes 1 and 2 loads lane 1.
      unsigned lane = 3;
      for (unsigned f = 0; f < 4; ++f) {
        if (fieldOn(dest, f)) {
          lane = f;
          break;
        }
      }
      setVi(it, signExtend16(load32(data + address + 4 * lane)));
      return;
    }
    case 0x05: {  // ISW
      const uint32_t address = quadwordAddress(vi[is], imm11(w), dataSize);
      if (!quadwordFits(data, address, dataSize)) return;
      for (unsigned f = 0; f < 4; ++f) {
        // The whole 32-bit lane is written, so its upper half becomes zero even for a negative
        // register value.
        if (fieldOn(dest, f)) store32(data + address + 4 * f, vi[it] & 0xFFFFu);
      }
      return;
    }
    case 0x08: vulower::iaddiu(*this, w); return;  // IADDIU
    case 0x09: vulower::isubiu(*this, w); return;  // ISUBIU
    case 0x10: vi[1] = ((clip ^ imm24(w)) & 0xFFFFFFu) == 0 ? 1 : 0; return;         // FCEQ
    // The new flags go through setClipFlag and not straight into clip, because the write is
    // scheduled.
    case 0x11: setClipFlag(imm24(w)); return;                                          // FCSET
    case 0x12: vulower::fcand(*this, w); return;                                       // FCAND
    case 0x13: vulower::fcor(*this, w); return;                                        // FCOR
    case 0x14: setVi(it, (status & 0xFFFu) == imm12(w) ? 1 : 0); return;               // FSEQ
    case 0x15: setStatusFlag(static_cast<uint16_t>(imm12(w))); return;                 // FSSET
    case 0x16: setVi(it, status & imm12(w)); return;                                   // FSAND
    case 0x17: setVi(it, (status | imm12(w)) & 0xFFFu); return;                        // FSOR
    // The register may be sign-extended, so both sides are cut to 16 bits before the comparison.
    case 0x18: setVi(it, (mac & 0xFFFFu) == (vi[is] & 0xFFFFu) ? 1 : 0); return;       // FMEQ
    case 0x1A: setVi(it, (vi[is] & 0xFFFFu) & mac); return;                            // FMAND
    case 0x1B: setVi(it, (vi[is] & 0xFFFFu) | mac); return;                            // FMOR
    // Returns only the low 12 of the 24 clip bits that FCEQ, FCAND and FCOR test.
    case 0x1C: setVi(it, clip & 0xFFFu); return;                                       // FCGET
    case 0x20: branchTo(relativeTarget); return;                                       // B
    case 0x21:                                                                         // BAL
      // The link is counted in 8-byte pairs and skips the delay pair: pc 0x100 gives 0x110 / 8 =
      // 0x22. JR multiplies by 8 to get the byte address back.
      setVi(it, (pc + 16) / 8);
      branchTo(relativeTarget);
      return;
    case 0x24:    // JR
    case 0x25: {  // JALR
      // The target is read before the link is written, since JALR may name the same register for
      // both. It reads vi directly, not through branchOperand, which serves the conditional
      // branches.
      const uint32_t target = ((vi[is] & 0xFFFFu) * 8) & pcMask();
#if ZANT_VU_DIAGNOSTICS
      if (unitIndex == 1) {
        if (const auto mark = vuSeams().markPairExecuted) mark(runOwner, target);
      }
#endif
      branchTo(target);
      if (op == 0x25) setVi(it, (pc + 16) / 8);
      return;
    }
    case 0x28: vulower::ibeq(*this, w); return;  // IBEQ
    case 0x29: vulower::ibne(*this, w); return;  // IBNE
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x2F: {
      // The cast to a signed 16-bit value makes the comparisons with zero work whatever the upper
      // half holds: 0xFFFF becomes -1.
      const int16_t v = static_cast<int16_t>(static_cast<uint16_t>(branchOperand(is) & 0xFFFFu));
      // In order the four opcodes test below, above, at most and at least zero, so a value of 0
      // takes only the last two.
      const bool taken = op == 0x2C ? v < 0 : op == 0x2D ? v > 0 : op == 0x2E ? v <= 0 : v >= 0;
      if (taken) branchTo(relativeTarget);
      return;
    }
    case 0x40: lowerSpecial(w, data, dataSize, runOwner); return;
    default: reportError(false, w); return;
  }
}

// Decodes opcode 0x40 in two steps, first by the low six bits and then, for 0x3C-0x3F, by a
// combined index. Instructions both units have come first; the unit check then guards the rest.
void VuCore::lowerSpecial(uint32_t w, uint8_t* data, uint32_t dataSize, PS2Memory*) {
  const uint32_t fn = w & 0x3F;
  const uint32_t dest = (w >> 21) & 0xF;
  const unsigned it = (w >> 16) & 0xF;
  const unsigned is = (w >> 11) & 0xF;
  const unsigned ft = (w >> 16) & 0x1F;
  const unsigned fs = (w >> 11) & 0x1F;
  auto setVi = [&](unsigned reg, uint32_t value) {
    if (reg != 0) vi[reg] = value;
  };
  auto writeLanes = [&](unsigned reg, const uint32_t value[4]) {
    for (unsigned f = 0; f < 4; ++f) {
      if (fieldOn(dest, f)) vf[reg][f] = value[f];
    }
  };
  // Despite the four equal values, lanes outside the destination field still keep their contents,
  // because writeLanes applies the mask.
  auto writeAllLanes = [&](unsigned reg, uint32_t value) {
    const uint32_t lanes[4] = {value, value, value, value};
    writeLanes(reg, lanes);
  };
  auto loadTo = [&](unsigned reg, uint32_t base) {
    vulower::loadQuadword(*this, w, reg, quadwordAddress(base, 0, dataSize), data, dataSize);
  };
  auto storeFrom = [&](unsigned reg, uint32_t base) {
    vulower::storeQuadword(*this, w, reg, quadwordAddress(base, 0, dataSize), data, dataSize);
  };

  switch (fn) {
    case 0x30: vulower::iadd(*this, w); return;   // IADD
    case 0x31: vulower::isub(*this, w); return;   // ISUB
    case 0x32: vulower::iaddi(*this, w); return;  // IADDI
    case 0x34: vulower::iand(*this, w); return;   // IAND
    case 0x35: vulower::ior(*this, w); return;    // IOR
    case 0x3C:
    case 0x3D:
    case 0x3E:
    case 0x3F: break;
    default: reportError(false, w); return;
  }

  const uint32_t index = ((w >> 6) & 0x1F) * 4 + (w & 3);
  const bool vu1 = unitIndex == 1;
  // The clamped fsf field of fs (a pure read; only some instructions use it).
  auto fsFieldOf = [&] { return clampedVf(fs, fsfOf(w)); };
  switch (index) {
    case 0x30: {  // MOVE
      const uint32_t value[4] = {vf[fs][0], vf[fs][1], vf[fs][2], vf[fs][3]};
      writeLanes(ft, value);
      return;
    }
    case 0x31: {  // MR32
      // The copy is needed when ft and fs are the same register. (1, 2, 3, 4) must become (2, 3,
      // 4, 1); rotating in place would put the new lane 0, a 2, into lane 3.
      const uint32_t value[4] = {vf[fs][1], vf[fs][2], vf[fs][3], vf[fs][0]};
      writeLanes(ft, value);
      return;
    }
    case 0x34: vulower::lqi(*this, w, data, dataSize); return;  // LQI
    case 0x35: vulower::sqi(*this, w, data, dataSize); return;  // SQI
    case 0x36:  // LQD
      // The decrement comes before the access, the reverse of LQI. A register of 0 becomes -1,
      // which quadwordAddress cuts to 0xFFFF and wraps to the last quadword of a power-of-two
      // memory up to 1 MiB.
      setVi(is, signExtend16(vi[is] - 1));
      loadTo(ft, is == 0 ? 0u : vi[is]);
      return;
    case 0x37:  // SQD
      // Same pre-decrement as LQD, with the base in it. Base register 0 is never decremented and
      // addresses quadword 0.
      setVi(it, signExtend16(vi[it] - 1));
      storeFrom(fs, it == 0 ? 0u : vi[it]);
      return;
    case 0x38: vulower::div(*this, w); return;    // DIV
    case 0x39: vulower::sqrt(*this, w); return;   // SQRT
    case 0x3A: vulower::rsqrt(*this, w); return;  // RSQRT
    case 0x3B: return;  // WAITQ: the wait comes before the pair issues
    // Takes the low 16 bits of the lane as they are, with no conversion from float and no clamp.
    case 0x3C: setVi(it, signExtend16(vf[fs][fsfOf(w)])); return;  // MTIR
    // The integer is stored as a bit pattern, not converted to a float.
    case 0x3D: writeAllLanes(ft, signExtend16(vi[is])); return;    // MFIR
    case 0x3E: {                                                   // ILWR
      const uint32_t address = quadwordAddress(vi[is], 0, dataSize);
      if (!quadwordFits(data, address, dataSize)) return;
      unsigned lane = 3;
      for (unsigned f = 0; f < 4; ++f) {
        if (fieldOn(dest, f)) {
          lane = f;
          break;
        }
      }
      setVi(it, signExtend16(load32(data + address + 4 * lane)));
      return;
    }
    case 0x3F: {  // ISWR
      const uint32_t address = quadwordAddress(vi[is], 0, dataSize);
      if (!quadwordFits(data, address, dataSize)) return;
      for (unsigned f = 0; f < 4; ++f) {
        if (fieldOn(dest, f)) store32(data + address + 4 * f, vi[it] & 0xFFFFu);
      }
      return;
    }
    case 0x40:  // RNEXT
      // The register advances first, so the lanes receive the new value; RGET reads it without
      // advancing.
      r = nextRandom(r);
      writeAllLanes(ft, r);
      return;
    case 0x41: writeAllLanes(ft, r); return;                                            // RGET
    // Only the low 23 bits of the lane seed the register, taken raw, so the sign and exponent of
    // the source do not matter.
    case 0x42: r = kOne | (vf[fs][fsfOf(w)] & 0x7FFFFFu); return;                       // RINIT
    case 0x43: r = kOne | ((vf[fs][fsfOf(w)] ^ r) & 0x7FFFFFu); return;                 // RXOR
    case 0x68: setVi(it, top & 0x3FFu); return;                                         // XTOP
    case 0x69: setVi(it, itop & 0x3FFu); return;                                        // XITOP
    default: break;
  }
  // This must stay after the switch above, which returns for the instructions both units run. On
  // the other unit, unknown indexes also end here.
  if (!vu1) {
    reportError(false, w);  // MFP, XGKICK, WAITP and the EFU belong to VU1
    return;
  }
  const float fsField = fsFieldOf();
  const float x = clampedVf(fs, 0);
  const float y = clampedVf(fs, 1);
  const float z = clampedVf(fs, 2);
  // The grouping is fixed: x and y squares first, then z. Under directed rounding another order
  // could change the last bits.
  auto squares = [&] { return (x * x + y * y) + z * z; };
  switch (index) {
    case 0x64: writeAllLanes(ft, p); return;                    // MFP
    case 0x6C: startXgkick(vi[is] & 0xFFFFu); return;           // XGKICK
    case 0x70: scheduleP(squares(), 11); return;                // ESADD
    case 0x71: {                                                // ERSADD
      const float sum = squares();
      // A zero sum gives 0 here, where DIV would give the saturated maximum. The other reciprocals
      // of the EFU treat zero the same way.
      scheduleP(sum == 0.0f ? 0.0f : 1.0f / sum, 18);
      return;
    }
    case 0x72: scheduleP(std::sqrt(squares()), 18); return;     // ELENG
    case 0x73: {                                                // ERLENG
      const float root = std::sqrt(squares());
      scheduleP(root == 0.0f ? 0.0f : 1.0f / root, 24);
      return;
    }
    // A zero x gives 0 whatever y is, which avoids the division and skips the series with its pi/4
    // term.
    case 0x74: scheduleP(x == 0.0f ? 0.0f : efuAtanSeries(y / x), 54); return;  // EATANxy
    case 0x75: scheduleP(x == 0.0f ? 0.0f : efuAtanSeries(z / x), 54); return;  // EATANxz
    // Adds strictly from left to right, starting at +0, so four lanes of -0 sum to +0 and not -0.
    case 0x76: scheduleP((((0.0f + x) + y) + z) + clampedVf(fs, 3), 12); return;  // ESUM
    // A negative operand is passed through unchanged: -4 gives -4, whereas SQRT would give 2 with
    // a flag.
    case 0x78: scheduleP(fsField < 0.0f ? fsField : std::sqrt(fsField), 12); return;  // ESQRT
    case 0x79: {                                                                       // ERSQRT
      // Negative operands are returned as they are, as in ESQRT, before the root is taken, so
      // std::sqrt never sees a value below zero here.
      if (fsField < 0.0f) {
        scheduleP(fsField, 18);
        return;
      }
      const float root = std::sqrt(fsField);
      scheduleP(root == 0.0f ? 0.0f : 1.0f / root, 18);
      return;
    }
    case 0x7A: scheduleP(fsField == 0.0f ? 0.0f : 1.0f / fsField, 12); return;  // ERCPR
    case 0x7B: return;                                                         // WAITP
    case 0x7C: scheduleP(efuSinSeries(fsField), 29); return;                   // ESIN
    case 0x7D: scheduleP(efuAtanSeries(fsField), 54); return;                  // EATAN
    case 0x7E: scheduleP(efuExpSeries(fsField), 44); return;                   // EEXP
    default: reportError(false, w); return;
  }
}
