// Built with -frounding-math: the arithmetic here runs under the unit's
// round-toward-zero mode and must not be folded or moved across mode changes.

#include "vu/vu_float.h"

#include <cfenv>

#include "vu/vu_bits.h"
#include "vu/vu_core.h"
#include "vu/vu_hot.h"

namespace {

using namespace vubits;


inline VuFieldFlags signFlag(bool negative) { return negative ? kVuFlagS : 0; }

// Quick form: a normal result below the largest finite value keeps its value
// and reports only its sign.
inline bool plainlyInRange(float r) {
  // Both limits are ambiguous under truncation: an overflow also lands on 0x7F7FFFFF, and zero may
  // be exact or an underflow, so those results need the double check.
  const uint32_t magnitude = toBits(r) & 0x7FFFFFFFu;
  return magnitude >= kVuMinNormalBits && magnitude < kVuMaxFloatBits;
}

struct FieldOperands {
  float a;  // fs side
  float t;  // second operand
  float c;  // ACC
};

FieldOperands operandsOf(const VuCore& core, uint32_t w, const VuUpperArith& op, unsigned field) {
  const unsigned fs = vuFsField(w);
  const unsigned ft = vuFtField(w);
  // The outer-product forms pair different fields of fs and ft through the tables, while ACC below
  // is still read from the plain field.
  const bool outer = op.kind == VuArithKind::OpMsub || op.kind == VuArithKind::OpMula;
  const unsigned fsField = outer ? kOuterFs[field] : field;
  const unsigned ftField = outer ? kOuterFt[field] : field;
  FieldOperands o{};
  o.a = core.clampedVf(fs, fsField);
  switch (op.second) {
    case VuSecondOperand::Field: o.t = core.clampedVf(ft, ftField); break;
    case VuSecondOperand::Broadcast: o.t = core.clampedVf(ft, w & 3); break;
    case VuSecondOperand::Q: o.t = core.clampedQ(); break;
    case VuSecondOperand::I: o.t = core.clampedI(); break;
  }
  o.c = core.clampedAcc(field);
  return o;
}

}  // namespace

VuFieldFlags classifyVuFloat(float& value) {
  const uint32_t bits = toBits(value);
  const bool negative = (bits & kSign) != 0;
  const uint32_t exponent = (bits >> 23) & 0xFF;
  // A true zero gives Z without U; 0x80000001 passes this test, becomes 0x80000000 and gives Z, U
  // and S.
  if ((bits & 0x7FFFFFFFu) == 0) return kVuFlagZ | signFlag(negative);
  if (exponent == 0) {
    value = fromBits(bits & kSign);
    return kVuFlagZ | kVuFlagU | signFlag(negative);
  }
  if (exponent == 0xFF) {
    value = fromBits((bits & kSign) | kVuMaxFloatBits);
    return kVuFlagO | signFlag(negative);
  }
  return signFlag(negative);
}

// Leaves `result` alone when d is in range, so the caller's single-precision value stands and only
// its sign is reported.
VuFieldFlags classifyVuExact(double d, float& result) {
  const bool negative = vuSignBit(d);
  const uint32_t sign = negative ? kSign : 0u;
  if (d == 0.0) {
    result = fromBits(sign);
    return kVuFlagZ | signFlag(negative);
  }
  const double magnitude = vuAbs(d);
  // Strictly greater, so a value of exactly the largest finite single is not an overflow.
  if (magnitude > kVuMaxFloat) {
    result = fromBits(sign | kVuMaxFloatBits);
    return kVuFlagO | signFlag(negative);
  }
  if (magnitude < kVuMinNormal) {
    result = fromBits(sign);
    return kVuFlagZ | kVuFlagU | signFlag(negative);
  }
  return signFlag(negative);
}

int32_t vuFloatToFixed(float value, float scale) {
  const double product = static_cast<double>(value) * static_cast<double>(scale);
  // Saturating first keeps the cast below defined, since converting an out-of-range double to
  // int32_t is undefined; 1.5 with scale 16 gives 24.
  if (product >= 2147483647.0) return 0x7FFFFFFF;
  if (product <= -2147483648.0) return static_cast<int32_t>(0x80000000u);
  return static_cast<int32_t>(product);  // truncation toward zero
}

float vuHostArith(VuArithKind kind, float a, float t, float c) {
  switch (kind) {
    case VuArithKind::Add: return a + t;
    case VuArithKind::Sub: return a - t;
    case VuArithKind::Mul:
    case VuArithKind::OpMula: return a * t;
    case VuArithKind::Madd: return vuFma(a, t, c);
    case VuArithKind::Msub:
    // Negating a gives c - a * t with a single rounding, as in the Madd case.
    case VuArithKind::OpMsub: return vuFma(-a, t, c);
    case VuArithKind::None: break;
  }
  return 0.0f;
}

VuFieldFlags VuCore::classifyField(uint32_t word, unsigned field, float& result) const {
  const VuUpperArith op = vuUpperArith(word);
  // Words without arithmetic have no operands to recompute from, so the finished value is judged
  // alone.
  if (op.kind == VuArithKind::None) return classifyVuFloat(result);
  if ((op.kind == VuArithKind::Add || op.kind == VuArithKind::Sub || op.kind == VuArithKind::Mul) &&
      plainlyInRange(result)) {
    return signFlag((toBits(result) & kSign) != 0);
  }
  const bool outer = op.kind == VuArithKind::OpMsub || op.kind == VuArithKind::OpMula;
  // Returns before operandsOf looks up the outer tables; the result becomes +0 with Z set.
  if (outer && field == 3) return classifyVuExact(0.0, result);  // w is +0
  const FieldOperands o = operandsOf(*this, word, op, field);
  // A product of two 24-bit significands fits a double's 53 bits, so underflow stays visible:
  // 2^-100 * 2^-100 is zero in single but 2^-200 here, giving Z and U.
  const double a = o.a;
  const double t = o.t;
  const double c = o.c;
  double d = 0.0;
  switch (op.kind) {
    case VuArithKind::Add: d = a + t; break;
    case VuArithKind::Sub: d = a - t; break;
    case VuArithKind::Mul:
    case VuArithKind::OpMula: d = a * t; break;
    case VuArithKind::Madd: d = a * t + c; break;
    case VuArithKind::Msub:
    case VuArithKind::OpMsub: d = c - a * t; break;
    case VuArithKind::None: break;
  }
  return classifyVuExact(d, result);
}

// Judges the multiplication alone, before ACC is added; the bits it yields reach only the sticky
// status bits when the entry lands.
VuFieldFlags VuCore::productFlags(uint32_t word, unsigned field) const {
  const VuUpperArith op = vuUpperArith(word);
  if (!vuHasProductBits(op.kind)) return 0;
  const FieldOperands o = operandsOf(*this, word, op, field);
  const float product = o.a * o.t;
  if (plainlyInRange(product)) return signFlag((toBits(product) & kSign) != 0);
  // classifyVuExact may write through its reference; only the flags are wanted, so it gets a
  // scratch copy.
  float ignored = product;
  return classifyVuExact(static_cast<double>(o.a) * static_cast<double>(o.t), ignored);
}

void VuCore::postUpperFlags(uint8_t destMask, const VuFieldFlags flags[4], uint32_t productBits) {
  // With no field enabled, MAC and status keep their earlier values.
  if ((destMask & 0xF) == 0) return;
  if (flagsAtOnce) {
    // With mask 8 and Z and S on x, MAC is 0x88 and the status bits are 3, which land as 0xC3 if
    // there are no product bits.
    landUpperFlags(packVuMac(flags, destMask), packVuStatus(flags, destMask), productBits);
    return;
  }
  VuFlagEntry* e = allocFlagEntry(cycle + 4);
  // Without an entry the flags are dropped and the fault stops the unit.
  if (e == nullptr) {
    reportError(true, static_cast<uint32_t>(kVuFaultUpperFlags));
    return;
  }
  // While the due ring is exact, interpretedTick visits only marked cycles, so an unmarked entry
  // would not land on time.
  markDue(cycle + 4, kDueFlags);
  e->readyCycle = cycle + 4;
  e->issueCycle = cycle;
  e->mac = packVuMac(flags, destMask);
  e->statusBits = packVuStatus(flags, destMask);
  e->productBits = productBits & 0xF;
  e->clip = 0;
  e->inUse = true;
  e->writesMac = true;
  e->writesStatus = true;
}

// Members initialise in declaration order, so saved_ reads the caller's mode before set_ changes
// it.
VuRunRounding::VuRunRounding(VuCore& core)
    : core_(core), saved_(std::fegetround()), set_(std::fesetround(FE_TOWARDZERO) == 0),
      previousCallerMode_(core.callerRoundingMode) {
  // -1 records that there is no caller mode to go back to, because it could not be read or
  // changed.
  core_.callerRoundingMode = (set_ && saved_ >= 0) ? saved_ : -1;
}

// Puts back both the host mode and the unit's previous record, so nested scopes on one core must
// end in reverse order.
VuRunRounding::~VuRunRounding() {
  if (set_ && saved_ >= 0) std::fesetround(saved_);
  core_.callerRoundingMode = previousCallerMode_;
}
