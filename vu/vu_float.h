#pragma once

// The vector units' floating-point model: no infinities, NaNs or denormals in
// arithmetic (operands are clamped), host single precision rounded toward
// zero, and per-field Z/S/U/O classification of results for the MAC and
// status flags. The sources of this model are built with -frounding-math and
// never with fast-math: the unit runs with the host rounding mode set to
// round toward zero (VuRunRounding).

#include <bit>
#include <cmath>
#include <cstdint>

class VuCore;

// The conditions of one result field.
using VuFieldFlags = uint8_t;
inline constexpr VuFieldFlags kVuFlagZ = 1;
inline constexpr VuFieldFlags kVuFlagS = 2;
inline constexpr VuFieldFlags kVuFlagU = 4;
inline constexpr VuFieldFlags kVuFlagO = 8;

inline constexpr uint32_t kVuMinNormalBits = 0x00800000u;  // 2^-126
inline constexpr uint32_t kVuMaxFloatBits = 0x7F7FFFFFu;   // largest finite single
inline constexpr double kVuMinNormal = 1.1754943508222875e-38;
inline constexpr double kVuMaxFloat = 3.4028234663852886e38;

// Operand clamp on raw bits: exponent 0 gives the signed zero, exponent 255
// gives the sign with 0x7F7FFFFF; anything else is unchanged.
constexpr uint32_t clampVuBits(uint32_t bits) {
  const uint32_t exponent = (bits >> 23) & 0xFF;
  if (exponent == 0) return bits & 0x80000000u;
  if (exponent == 0xFF) return (bits & 0x80000000u) | kVuMaxFloatBits;
  return bits;
}

constexpr float clampVuFloat(uint32_t bits) { return std::bit_cast<float>(clampVuBits(bits)); }
constexpr double clampVuFloatToDouble(uint32_t bits) { return static_cast<double>(clampVuFloat(bits)); }

// Default classification of a finished value (no recomputation): the value is
// clamped and its flags returned.
VuFieldFlags classifyVuFloat(float& value);

// Classification through an exact (double) value d: the signed zero, the
// saturated maximum or the flushed zero replace `result` where d calls for it.
VuFieldFlags classifyVuExact(double d, float& result);

// MAX and MINI on raw bits; the selected bits are copied unchanged.
constexpr uint32_t vuMaxBits(uint32_t a, uint32_t b) {
  const int32_t sa = static_cast<int32_t>(a);
  const int32_t sb = static_cast<int32_t>(b);
  if (sa < 0 && sb < 0) return sa < sb ? a : b;
  return sa > sb ? a : b;
}

constexpr uint32_t vuMiniBits(uint32_t a, uint32_t b) {
  const int32_t sa = static_cast<int32_t>(a);
  const int32_t sb = static_cast<int32_t>(b);
  if (sa < 0 && sb < 0) return sa > sb ? a : b;
  return sa < sb ? a : b;
}

// CLIP's limit from the raw bits of ft.w.
constexpr uint32_t vuClipLimit(uint32_t wBits) {
  return ((wBits >> 23) & 0xFF) == 0 ? 0x007FFFFFu : (wBits & 0x7FFFFFFFu);
}

// True when the tested raw field, XOR the sign flip (0: above +w,
// 0x80000000: below -w), exceeds the limit as signed 32-bit integers.
constexpr bool exceedsClipLimit(uint32_t limit, uint32_t tested, uint32_t signFlip) {
  return static_cast<int32_t>(tested ^ signFlip) > static_cast<int32_t>(limit);
}

// FTOI: value (already clamped) times scale in double, saturated by sign,
// truncated toward zero.
int32_t vuFloatToFixed(float value, float scale);

// MAC value of one instruction from its four field flags (x first) and its
// destination mask; disabled fields give zero bits.
constexpr uint32_t packVuMac(const VuFieldFlags flags[4], uint8_t mask) {
  uint32_t mac = 0;
  for (unsigned f = 0; f < 4; ++f) {
    if (!(mask & (1u << (3 - f)))) continue;
    const unsigned p = 3 - f;
    if (flags[f] & kVuFlagZ) mac |= 1u << p;
    if (flags[f] & kVuFlagS) mac |= 1u << (p + 4);
    if (flags[f] & kVuFlagU) mac |= 1u << (p + 8);
    if (flags[f] & kVuFlagO) mac |= 1u << (p + 12);
  }
  return mac;
}

// The field flag bits (Z S U O) a MAC value holds in any of its fields: the
// status bits 0-3 it stands for.
constexpr uint32_t vuMacFieldFlags(uint32_t mac) {
  return ((mac & 0x000Fu) != 0 ? kVuFlagZ : 0u) | ((mac & 0x00F0u) != 0 ? kVuFlagS : 0u) |
         ((mac & 0x0F00u) != 0 ? kVuFlagU : 0u) | ((mac & 0xF000u) != 0 ? kVuFlagO : 0u);
}

// The status bits an arithmetic instruction's flag entry sets when it lands,
// from its status bits (Z S U O) and product bits: bits 0-3 are replaced by
// the former, and the sticky bits 6-9 gain both.
constexpr uint32_t vuLandedStatus(uint32_t statusBits, uint32_t productBits) {
  const uint32_t s = statusBits & 0xF;
  return ((s | (productBits & 0xF)) << 6) | s;
}

// Status bits 0-3 of one instruction: the OR of the enabled fields' flags.
constexpr uint32_t packVuStatus(const VuFieldFlags flags[4], uint8_t mask) {
  uint32_t status = 0;
  for (unsigned f = 0; f < 4; ++f) {
    if (mask & (1u << (3 - f))) status |= flags[f];
  }
  return status;
}

// Small helpers.
inline bool vuSignBit(double d) { return std::signbit(d); }
inline float vuFma(float a, float b, float c) { return std::fmaf(a, b, c); }
inline double vuAbs(double d) { return std::fabs(d); }
constexpr uint32_t vuFsField(uint32_t word) { return (word >> 11) & 0x1F; }
constexpr uint32_t vuFtField(uint32_t word) { return (word >> 16) & 0x1F; }
constexpr uint32_t vuLowestSetBit(uint32_t mask) {
  return mask == 0 ? 32u : static_cast<uint32_t>(std::countr_zero(mask));
}
constexpr bool vuSingleBit(uint32_t mask) { return mask != 0 && (mask & (mask - 1)) == 0; }

// What an arithmetic upper instruction computes, by its word.
enum class VuArithKind : uint8_t { None, Add, Sub, Mul, Madd, Msub, OpMsub, OpMula };
enum class VuSecondOperand : uint8_t { Field, Broadcast, Q, I };

struct VuUpperArith {
  VuArithKind kind;
  VuSecondOperand second;
  bool toAcc;  // the accumulator forms write ACC instead of VF[fd]
};

// The arithmetic of row n (0-47) of either upper table: the opcode below 48,
// or the second table's index. The tables agree except at 16-23 (MAX/MINI,
// ITOF/FTOI: both without flags) and 46 (OPMSUB, OPMULA).
constexpr VuUpperArith vuArithRow(uint32_t n, bool secondTable) {
  using K = VuArithKind;
  using S = VuSecondOperand;
  K kind = K::None;
  S second = S::Field;
  if (n <= 3) {
    kind = K::Add, second = S::Broadcast;
  } else if (n <= 7) {
    kind = K::Sub, second = S::Broadcast;
  } else if (n <= 11) {
    kind = K::Madd, second = S::Broadcast;
  } else if (n <= 15) {
    kind = K::Msub, second = S::Broadcast;
  } else if (n <= 23) {
    kind = K::None;
  } else if (n <= 27) {
    kind = K::Mul, second = S::Broadcast;
  } else {
    switch (n) {
      case 28: kind = K::Mul, second = S::Q; break;
      case 30: kind = K::Mul, second = S::I; break;
      case 32: kind = K::Add, second = S::Q; break;
      case 33: kind = K::Madd, second = S::Q; break;
      case 34: kind = K::Add, second = S::I; break;
      case 35: kind = K::Madd, second = S::I; break;
      case 36: kind = K::Sub, second = S::Q; break;
      case 37: kind = K::Msub, second = S::Q; break;
      case 38: kind = K::Sub, second = S::I; break;
      case 39: kind = K::Msub, second = S::I; break;
      case 40: kind = K::Add; break;
      case 41: kind = K::Madd; break;
      case 42: kind = K::Mul; break;
      case 44: kind = K::Sub; break;
      case 45: kind = K::Msub; break;
      case 46: kind = secondTable ? K::OpMula : K::OpMsub; break;
      default: break;
    }
  }
  return {kind, second, secondTable && kind != K::None};
}

// None for every word that is not an arithmetic (flag-setting) upper
// instruction: MAX, MINI, ITOF, FTOI, ABS, CLIP, NOP and reserved words.
constexpr VuUpperArith vuUpperArith(uint32_t word) {
  const uint32_t op = word & 0x3F;
  if (op < 0x30) return vuArithRow(op, false);
  if (op < 0x3C) return {VuArithKind::None, VuSecondOperand::Field, false};
  const uint32_t index = ((word >> 6) & 0x1F) * 4 + (word & 3);
  if (index > 47) return {VuArithKind::None, VuSecondOperand::Field, false};
  return vuArithRow(index, true);
}

// True for the families with product flag bits (multiply-add forms, OPMSUB).
constexpr bool vuHasProductBits(VuArithKind kind) {
  return kind == VuArithKind::Madd || kind == VuArithKind::Msub || kind == VuArithKind::OpMsub;
}

// One field of host arithmetic on clamped operands a (fs side), t (second
// operand) and c (ACC): one operation for add, subtract and multiply, one
// fused multiply-add for the multiply-add forms (-a * t + c for the subtract
// forms). Under the unit's rounding mode.
float vuHostArith(VuArithKind kind, float a, float t, float c);

// Sets round toward zero for a vector-unit run and puts the caller's mode back
// at the end, when it could be set. The caller's mode is kept in the unit so
// that work handed out of the unit (the XGKICK hand-over to the GS side) runs
// under it.
class VuRunRounding {
 public:
  explicit VuRunRounding(VuCore& core);
  ~VuRunRounding();
  VuRunRounding(const VuRunRounding&) = delete;
  VuRunRounding& operator=(const VuRunRounding&) = delete;

 private:
  VuCore& core_;
  int saved_;
  bool set_;
  int previousCallerMode_;
};
