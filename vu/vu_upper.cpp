// Upper (FMAC) instructions: the destination forms (opcodes 0-47) and the
// second table (opcodes 60-63: accumulator forms, conversions, ABS, CLIP,
// NOP). Built with -frounding-math: the arithmetic runs under the unit's
// round-toward-zero mode.
//
// Every instruction computes its four fields into a temporary and writes the
// enabled ones at the end, so a destination may equal a source. The four-lane
// path does the add, subtract, multiply and multiply-add families in one pass
// (one vector pass with AVX2, a plain pass over the fields without) when every
// enabled field is plainly in range, and gives way to the per-field path
// otherwise; both give the same bits, flags and entries.
// A decoded pair keeps the handler of its upper word (vuUpperHandler): for
// those families one per table row, with the broadcast field and an xyzw
// mask known at compile time. FTOI and CLIP have handlers of their own
// (working on vectors with AVX2), and with AVX2 so have ITOF, ABS, MAX and
// MINI, beside executeUpper's field-by-field road, which every other word
// takes.
// Precompiled programs run both through their frame's own executor, which
// takes them as the unit does, leaves the unit as it is and keeps the result
// in the frame.

#include <array>
#include <bit>
#include <cstring>
#include <utility>

// The four-lane passes run on vectors where AVX2 and FMA are there, lane by
// lane otherwise; both follow the same acceptance rules and give the same bits.
#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define ZANT_VU_LANES_AVX 1
#else
#define ZANT_VU_LANES_AVX 0
#endif

#include "vu/vu_bits.h"
#include "vu/vu_core.h"
#include "vu/vu_hot.h"
#include "vu/vu_program_frame.h"

namespace {

using namespace vubits;


// The VF register named by the five bits of `word` from bit `shift` on, found
// by its byte offset (one shift and one mask).
template <unsigned shift>
ZANT_VU_HOT const uint32_t* vfNamed(const VuRegisterBlock& regs, uint32_t word) {
  static_assert(sizeof regs.vf[0] == 16);
  return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(regs.vf) + ((word >> (shift - 4)) & 0x1F0u));
}
template <unsigned shift>
ZANT_VU_HOT uint32_t* vfNamed(VuRegisterBlock& regs, uint32_t word) {
  return const_cast<uint32_t*>(vfNamed<shift>(static_cast<const VuRegisterBlock&>(regs), word));
}

// What executeUpper does with a word: one entry per first-table opcode
// (0-63) and per second-table index (64 + index).
enum class UpperRow : uint8_t { Nop, Arith, FourLane, Max, Mini, Second, Reserved };

struct UpperOp {
  UpperRow row;
  VuArithKind kind;
  VuSecondOperand second;
  bool toAcc;
};

constexpr UpperOp upperOpOf(uint32_t n, bool secondTable) {
  using R = UpperRow;
  using S = VuSecondOperand;
  constexpr VuArithKind none = VuArithKind::None;
  if (!secondTable && n >= 0x30) return {R::Reserved, none, S::Field, false};
  if (secondTable) {
    if (n == 0x2F || n == 0x30) return {R::Nop, none, S::Field, false};
    if (n == 0x2B || n > 0x30) return {R::Reserved, none, S::Field, false};
    if ((n >= 0x10 && n <= 0x17) || n == 0x1D || n == 0x1F) return {R::Second, none, S::Field, false};
  } else {
    if (n >= 0x10 && n <= 0x13) return {R::Max, none, S::Broadcast, false};
    if (n >= 0x14 && n <= 0x17) return {R::Mini, none, S::Broadcast, false};
    if (n == 0x1D) return {R::Max, none, S::I, false};
    if (n == 0x1F) return {R::Mini, none, S::I, false};
    if (n == 0x2B) return {R::Max, none, S::Field, false};
    if (n == 0x2F) return {R::Mini, none, S::Field, false};
  }
  const VuUpperArith a = vuArithRow(n, secondTable);
  const bool outer = a.kind == VuArithKind::OpMsub || a.kind == VuArithKind::OpMula;
  return {outer ? R::Arith : R::FourLane, a.kind, a.second, a.toAcc};
}

struct UpperTable {
  UpperOp ops[192];
};

constexpr UpperTable makeUpperTable() {
  UpperTable t{};
  for (uint32_t n = 0; n < 64; ++n) t.ops[n] = upperOpOf(n, false);
  for (uint32_t n = 0; n < 128; ++n) t.ops[64 + n] = upperOpOf(n, true);
  return t;
}

constexpr UpperTable kUpperTable = makeUpperTable();

// The table row of an upper word.
constexpr uint32_t upperRowOf(uint32_t word) {
  const uint32_t low = word & 0x3F;
  return low < 0x3C ? low : 64 + ((word >> 6) & 0x1F) * 4 + (word & 3);
}

// ITOF multiplies by these, FTOI by their inverses.
constexpr float kItofScale[4] = {1.0f, 0.0625f, 1.0f / 4096.0f, 1.0f / 32768.0f};
constexpr float kFtoiScale[4] = {1.0f, 16.0f, 4096.0f, 32768.0f};

// The computations of the per-field path, shared by the unit's executor and
// the executor of precompiled programs, which keeps its results to itself.

// The four unclassified fields of an arithmetic instruction (w is +0 for the
// outer products).
ZANT_VU_HOT void arithmeticFields(const VuRegisterBlock& r, uint32_t word, VuArithKind kind, VuSecondOperand second,
                                  float result[4]) {
  const unsigned fs = vuFsField(word);
  const unsigned ft = vuFtField(word);
  const bool outer = kind == VuArithKind::OpMsub || kind == VuArithKind::OpMula;
  for (unsigned f = 0; f < 4; ++f) {
    const float a = clampVuFloat(r.vf[fs][outer ? kOuterFs[f] : f]);
    float t = 0.0f;
    switch (second) {
      case VuSecondOperand::Field: t = clampVuFloat(r.vf[ft][outer ? kOuterFt[f] : f]); break;
      case VuSecondOperand::Broadcast: t = clampVuFloat(r.vf[ft][word & 3]); break;
      case VuSecondOperand::Q: t = clampVuFloat(r.q); break;
      case VuSecondOperand::I: t = clampVuFloat(r.i); break;
    }
    result[f] = vuHostArith(kind, a, t, clampVuFloat(r.acc[f]));
  }
  if (outer) result[3] = 0.0f;
}

// Classifies the enabled fields of `word`'s result (replacing them where the
// rules say so); the product flag bits.
inline uint32_t classifyArithmetic(const VuCore& u, uint32_t word, VuArithKind kind, uint8_t dest, float result[4],
                                   VuFieldFlags flags[4]) {
  uint32_t productBits = 0;
  const bool products = vuHasProductBits(kind);
  for (unsigned f = 0; f < 4; ++f) {
    if (!fieldOn(dest, f)) continue;
    flags[f] = u.classifyField(word, f, result[f]);
    if (products) productBits |= u.productFlags(word, f);
  }
  return productBits;
}

inline void minMaxFields(const VuRegisterBlock& r, uint32_t word, VuSecondOperand second, bool max,
                         uint32_t result[4]) {
  const unsigned fs = vuFsField(word);
  const unsigned ft = vuFtField(word);
  uint32_t single = 0;
  if (second == VuSecondOperand::Broadcast) single = r.vf[ft][word & 3];
  if (second == VuSecondOperand::I) single = r.i;
  for (unsigned f = 0; f < 4; ++f) {
    const uint32_t a = r.vf[fs][f];
    const uint32_t b = second == VuSecondOperand::Field ? r.vf[ft][f] : single;
    result[f] = max ? vuMaxBits(a, b) : vuMiniBits(a, b);
  }
}

// CLIP's six judgement bits: x above +w, x below -w, then y and z.
inline uint32_t clipJudgement(const VuRegisterBlock& r, uint32_t word) {
  const unsigned fs = vuFsField(word);
  const uint32_t limit = vuClipLimit(r.vf[vuFtField(word)][3]);
  uint32_t judgement = 0;
  for (unsigned f = 0; f < 3; ++f) {
    const uint32_t v = r.vf[fs][f];
    if (exceedsClipLimit(limit, v, 0)) judgement |= 1u << (2 * f);
    if (exceedsClipLimit(limit, v, kSign)) judgement |= 2u << (2 * f);
  }
  return judgement;
}

}  // namespace

namespace {

// The specialised four-lane forms of the add, subtract, multiply and
// multiply-add families, indexed by kind (Add..Msub), second operand and the
// accumulator form.
using FourLaneFn = bool (VuCore::*)(uint32_t);

constexpr unsigned fourLaneIndex(VuArithKind kind, VuSecondOperand second, bool toAcc) {
  return (static_cast<unsigned>(kind) - 1) * 8 + static_cast<unsigned>(second) * 2 + (toAcc ? 1 : 0);
}

template <unsigned n>
constexpr FourLaneFn fourLaneEntry() {
  return &VuCore::fourLaneForm<static_cast<VuArithKind>(n / 8 + 1), static_cast<VuSecondOperand>((n / 2) % 4),
                               (n & 1) != 0>;
}

template <unsigned... n>
constexpr std::array<FourLaneFn, sizeof...(n)> makeFourLaneTable(std::integer_sequence<unsigned, n...>) {
  return {fourLaneEntry<n>()...};
}

constexpr std::array<FourLaneFn, 40> kFourLane = makeFourLaneTable(std::make_integer_sequence<unsigned, 40>{});

}  // namespace


namespace {

// A table over the 192 first- and second-table rows with Pick's function for
// each row of the four-lane families and null for every other row.
template <class Fn, class Pick, unsigned n>
constexpr Fn fourLaneEntry() {
  constexpr UpperOp op = kUpperTable.ops[n];
  if constexpr (op.row == UpperRow::FourLane) {
    // The broadcast field of a bc row is its low two bits (of the opcode or
    // of the second table's index alike).
    return Pick::template of<op.kind, op.second, op.toAcc, op.second == VuSecondOperand::Broadcast ? int{n & 3} : -1>();
  } else {
    return nullptr;
  }
}

template <class Fn, class Pick, unsigned... n>
constexpr std::array<Fn, sizeof...(n)> fourLaneTable(std::integer_sequence<unsigned, n...>) {
  return {fourLaneEntry<Fn, Pick, n>()...};
}

// The row's own executor, for a partial mask and for xyzw: the four-lane
// form and, where it gives way, the per-field path.
using FourLaneRowFn = void (*)(VuCore&, uint32_t);
template <bool full>
struct PickFourLaneRow {
  template <VuArithKind kind, VuSecondOperand second, bool toAcc, int lane>
  static constexpr FourLaneRowFn of() {
    return &VuCore::fourLaneRow<kind, second, toAcc, lane, full>;
  }
};

constexpr std::array<FourLaneRowFn, 192> kFourLaneRows[2] = {
    fourLaneTable<FourLaneRowFn, PickFourLaneRow<false>>(std::make_integer_sequence<unsigned, 192>{}),
    fourLaneTable<FourLaneRowFn, PickFourLaneRow<true>>(std::make_integer_sequence<unsigned, 192>{})};

// The executor of a word of the four-lane families (null for any other).
FourLaneRowFn fourLaneRowOf(uint32_t word) {
  return kFourLaneRows[((word >> 21) & 0xF) == 0xF ? 1 : 0][upperRowOf(word)];
}

}  // namespace


void VuCore::executeUpper(uint32_t word) {
  currentUpperWord = word;
  const uint32_t row = upperRowOf(word);
  if (const FourLaneRowFn fn = fourLaneRowOf(word); fn != nullptr) {
    fn(*this, word);
    return;
  }
  const UpperOp& op = kUpperTable.ops[row];
  switch (op.row) {
    case UpperRow::Nop: return;
    case UpperRow::FourLane:
    case UpperRow::Arith: upperArithmetic(word, op.kind, op.second, op.toAcc); return;
    case UpperRow::Max: upperMinMax(word, op.second, true); return;
    case UpperRow::Mini: upperMinMax(word, op.second, false); return;
    case UpperRow::Second: upperSecondTable(word, ((word >> 6) & 0x1F) * 4 + (word & 3)); return;
    case UpperRow::Reserved: reportError(true, word); return;
  }
}

namespace {
void runUpperWord(VuCore& unit, uint32_t word) { unit.executeUpper(word); }
}  // namespace


void VuCore::upperArithmetic(uint32_t word, VuArithKind kind, VuSecondOperand second, bool toAcc) {
  const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
  float result[4];
  arithmeticFields(*this, word, kind, second, result);
  if (dest == 0) return;

  VuFieldFlags flags[4] = {};
  const uint32_t productBits = classifyArithmetic(*this, word, kind, dest, result, flags);
  postUpperFlags(dest, flags, productBits);

  uint32_t* target = toAcc ? acc : vf[(word >> 6) & 0x1F];
  for (unsigned f = 0; f < 4; ++f) {
    if (fieldOn(dest, f)) target[f] = toBits(result[f]);
  }
}

void VuCore::upperMinMax(uint32_t word, VuSecondOperand second, bool max) {
  const unsigned fd = (word >> 6) & 0x1F;
  const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
  uint32_t result[4];
  minMaxFields(*this, word, second, max, result);
  for (unsigned f = 0; f < 4; ++f) {
    if (fieldOn(dest, f)) vf[fd][f] = result[f];
  }
}

#if ZANT_VU_LANES_AVX
namespace {
// FTOI of the four fields at once (the same results as vuFloatToFixed of
// each clamped field).
void ftoiLanes(const uint32_t value[4], float scale, uint32_t result[4]);
// CLIP's six judgement bits (the same as clipJudgement's).
uint32_t clipLanes(const VuRegisterBlock& r, uint32_t word);
// The handler of a MAX or MINI word (one per row and xyzw or not); null for
// any other word.
VuUpperHandler minMaxRowOf(uint32_t word);
// The handler of an ITOF or ABS word (one per form and xyzw or not); null for
// any other word.
VuUpperHandler conversionRowOf(uint32_t word);
}  // namespace
#endif

namespace {

// FTOI of the four fields of `source` at `scale`.
inline void ftoiFields(const uint32_t source[4], float scale, uint32_t result[4]) {
#if ZANT_VU_LANES_AVX
  ftoiLanes(source, scale, result);
#else
  for (unsigned f = 0; f < 4; ++f) result[f] = static_cast<uint32_t>(vuFloatToFixed(clampVuFloat(source[f]), scale));
#endif
}

// The pair's own executor of FTOI at one scale, for a partial mask or xyzw:
// what executeUpper does with the word, without finding its row again. All
// four fields are read before any is written (ft may be fs).
template <unsigned form, bool full>
void runFtoi(VuCore& u, uint32_t word) {
  u.currentUpperWord = word;
  uint32_t* target = vfNamed<16>(u, word);
  if constexpr (full) {
    ftoiFields(vfNamed<11>(u, word), kFtoiScale[form], target);
  } else {
    uint32_t result[4];
    ftoiFields(vfNamed<11>(u, word), kFtoiScale[form], result);
    const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
    for (unsigned f = 0; f < 4; ++f) {
      if (fieldOn(dest, f)) target[f] = result[f];
    }
  }
}

constexpr VuUpperHandler kFtoiRows[2][4] = {{&runFtoi<0, false>, &runFtoi<1, false>, &runFtoi<2, false>, &runFtoi<3, false>},
                                            {&runFtoi<0, true>, &runFtoi<1, true>, &runFtoi<2, true>, &runFtoi<3, true>}};


// ITOF, FTOI and ABS (second-table indices 0x10-0x17 and 0x1D): the four
// fields; false for every other index.
inline bool conversionFields(const VuRegisterBlock& r, uint32_t word, uint32_t index, uint32_t result[4]) {
  const uint32_t* source = r.vf[vuFsField(word)];
  if (index >= 0x10 && index <= 0x13) {  // ITOF0, ITOF4, ITOF12, ITOF15
    const float scale = kItofScale[index - 0x10];
    for (unsigned f = 0; f < 4; ++f) {
      const float converted = static_cast<float>(static_cast<int32_t>(source[f]));
      result[f] = toBits(converted * scale);
    }
    return true;
  }
  if (index >= 0x14 && index <= 0x17) {  // FTOI0, FTOI4, FTOI12, FTOI15
    ftoiFields(source, kFtoiScale[index - 0x14], result);
    return true;
  }
  if (index == 0x1D) {  // ABS
    for (unsigned f = 0; f < 4; ++f) result[f] = clampVuBits(source[f]) & ~kSign;
    return true;
  }
  return false;
}

}  // namespace

// The pair's own executor of CLIP.
void VuCore::clipRow(VuCore& u, uint32_t word) {
  u.currentUpperWord = word;
#if ZANT_VU_LANES_AVX
  u.queueClip(clipLanes(u, word));
#else
  u.queueClip(clipJudgement(u, word));
#endif
}

VuUpperHandler vuUpperHandler(uint32_t word) {
  if (vuUpperEmpty(word)) return nullptr;
  const uint32_t row = upperRowOf(word);
  if (const FourLaneRowFn fn = fourLaneRowOf(word); fn != nullptr) return fn;
  if (row >= 64 + 0x14 && row <= 64 + 0x17) return kFtoiRows[((word >> 21) & 0xF) == 0xF ? 1 : 0][row - (64 + 0x14)];
  if (row == 64 + 0x1F) return &VuCore::clipRow;
#if ZANT_VU_LANES_AVX
  if (const VuUpperHandler fn = minMaxRowOf(word); fn != nullptr) return fn;
  if (const VuUpperHandler fn = conversionRowOf(word); fn != nullptr) return fn;
#endif
  return &runUpperWord;
}

void VuCore::upperSecondTable(uint32_t word, uint32_t index) {
  const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
  uint32_t result[4];
  if (index == 0x1F) {  // CLIP
    pushClipFlag(clipJudgement(*this, word));
    return;
  }
  if (!conversionFields(*this, word, index, result)) {
    reportError(true, word);  // index 0x2B and 0x31 up
    return;
  }
  const unsigned ft = vuFtField(word);
  for (unsigned f = 0; f < 4; ++f) {
    if (fieldOn(dest, f)) vf[ft][f] = result[f];
  }
}

void VuProgramFrame::executeUpper(uint32_t word) {
  VuFallbackResult& out = fallbackResult;
  out = VuFallbackResult{};
  const uint32_t row = upperRowOf(word);
  const UpperOp& op = kUpperTable.ops[row];
  const VuRegisterBlock& r = *registers;
  const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
  uint32_t result[4];
  switch (op.row) {
    case UpperRow::Nop:
    case UpperRow::Reserved: return;
    case UpperRow::FourLane:
    case UpperRow::Arith: {
      if (dest == 0) return;
      if (op.row == UpperRow::FourLane && fourLaneUpper(word, op.kind, op.second)) return;
      float fields[4];
      arithmeticFields(r, word, op.kind, op.second, fields);
      VuFieldFlags flags[4] = {};
      out.productBits = classifyArithmetic(*unit, word, op.kind, dest, fields, flags);
      out.mac = packVuMac(flags, dest);
      out.statusBits = packVuStatus(flags, dest);
      out.writesFlags = true;
      for (unsigned f = 0; f < 4; ++f) result[f] = toBits(fields[f]);
      break;
    }
    case UpperRow::Max: minMaxFields(r, word, op.second, true, result); break;
    case UpperRow::Mini: minMaxFields(r, word, op.second, false, result); break;
    case UpperRow::Second: {
      const uint32_t index = ((word >> 6) & 0x1F) * 4 + (word & 3);
      if (index == 0x1F) {
        out.clip = clipJudgement(r, word);
        out.writesClip = true;
        return;
      }
      conversionFields(r, word, index, result);
      break;
    }
  }
  for (unsigned f = 0; f < 4; ++f) {
    if (fieldOn(dest, f)) out.value[f] = fromBits(result[f]);
  }
}


namespace {

#if ZANT_VU_LANES_AVX
// Lane i of a vector is field i (x first); masks from movemask have x in bit
// 0, while the MAC flag and the destination field keep x in bit 3.
constexpr uint8_t kReverse4[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};

// The status bits (Z, S) of a MAC value's low byte: one look-up for an
// instruction whose fields are zeros or normal numbers. The same for a byte
// of a product's tiny lanes (Z) and lanes of differing signs (S). Beside
// them, the status bits each sets when the entry lands.
struct NibbleFlags {
  uint8_t flags[256];
  uint16_t landedByMac[256];
  uint16_t landedByProduct[256];
};
constexpr NibbleFlags kNibbleFlags = [] {
  NibbleFlags t{};
  for (uint32_t b = 0; b < 256; ++b) {
    t.flags[b] = static_cast<uint8_t>(vuMacFieldFlags(b));
    t.landedByMac[b] = static_cast<uint16_t>(vuLandedStatus(t.flags[b], 0));
    t.landedByProduct[b] = static_cast<uint16_t>(vuLandedStatus(0, t.flags[b]));
  }
  return t;
}();

// All-ones 32-bit lanes for the fields of a destination mask, x first.
struct alignas(16) LaneSelect32 {
  int32_t lane[16][4];
};
constexpr LaneSelect32 kLaneSelect32 = [] {
  LaneSelect32 t{};
  for (unsigned m = 0; m < 16; ++m) {
    for (unsigned f = 0; f < 4; ++f) t.lane[m][f] = (m & (8u >> f)) ? -1 : 0;
  }
  return t;
}();

inline __m128i laneConstant(VuLaneConstant k) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kVuLaneConstants.lanes[k]));
}

inline __m128i loadLanes(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The operand clamp of four lanes: a zero or denormal gives the zero of its
// sign, an infinity or NaN the largest finite magnitude with its sign.
// `magnitude` gets the clamped lanes without their signs.
ZANT_VU_HOT __m128i clampLanes(__m128i bits, __m128i& magnitude) {
  const __m128i m = _mm_and_si128(bits, laneConstant(kLaneMagnitude));
  const __m128i normal = _mm_cmpgt_epi32(m, laneConstant(kLaneMantissa));
  magnitude = _mm_and_si128(_mm_min_epi32(m, laneConstant(kLaneMaxFloat)), normal);
  return _mm_or_si128(magnitude, _mm_xor_si128(bits, m));
}

// FTOI of four raw fields. The product in single precision is exact below
// 2^31 (the scales are powers of two, and a denormal or zero stays below 1),
// so only the saturation needs care: at or above 2^31 the result is
// 0x7FFFFFFF, at or below -2^31 the truncating conversion gives 0x80000000
// itself. An infinity or NaN acts by its sign as the clamp's largest
// magnitude would: the positive ones are the unordered or large products.
ZANT_VU_HOT __m128i ftoiLanes(__m128i value, float scale) {
  const __m128 product = _mm_mul_ps(_mm_castsi128_ps(value), _mm_set1_ps(scale));
  const __m128i truncated = _mm_cvttps_epi32(product);
  const __m128 high = _mm_cmp_ps(product, _mm_castsi128_ps(laneConstant(kLaneTwo31)), _CMP_NLT_UQ);
  const __m128i positiveHigh = _mm_andnot_si128(_mm_srai_epi32(value, 31), _mm_castps_si128(high));
  return _mm_xor_si128(truncated, positiveHigh);
}

void ftoiLanes(const uint32_t value[4], float scale, uint32_t result[4]) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(result), ftoiLanes(loadLanes(value), scale));
}

// The limit is ft.w's magnitude, or 0x007FFFFF where that is below the
// smallest normal: the larger of the two. The above and below lanes, packed
// to 16 bits, give the judgement bits by one byte shuffle (w's are dropped).
ZANT_VU_HOT uint32_t clipLanes(const VuRegisterBlock& r, uint32_t word) {
  const __m128i w = _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float*>(vfNamed<16>(r, word) + 3)));
  const __m128i limit = _mm_max_epi32(_mm_and_si128(w, laneConstant(kLaneMagnitude)), laneConstant(kLaneMantissa));
  const __m128i v = loadLanes(vfNamed<11>(r, word));
  const __m128i above = _mm_cmpgt_epi32(v, limit);
  const __m128i below = _mm_cmpgt_epi32(_mm_xor_si128(v, laneConstant(kLaneSign)), limit);
  const __m128i bytes = _mm_shuffle_epi8(_mm_packs_epi32(above, below), laneConstant(kLaneClipBytes));
  return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
}

inline int laneBits(__m128i m) { return _mm_movemask_ps(_mm_castsi128_ps(m)); }

// The lanes of a destination mask as all-ones lanes (x first).
ZANT_VU_HOT __m128i laneSelect(uint32_t dest) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kLaneSelect32.lane[dest & 0xF]));
}

// The four result lanes of a pass.
using LaneValue = __m128i;

// `target` with the fields of `dest` taken from `value`, into `out` (which
// may be `target`).
inline void mergeLanes(uint32_t out[4], const uint32_t target[4], LaneValue value, uint8_t dest) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_blendv_epi8(loadLanes(target), value, laneSelect(dest)));
}

inline void storeLanes(uint32_t out[4], LaneValue value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), value); }

// MAX and MINI of a row on the raw bits, all four fields at once: a signed
// comparison, reversed where both signs are set; equal bits give the second
// operand.
template <bool max, VuSecondOperand second, int lane, bool full>
void minMaxRow(VuCore& u, uint32_t word) {
  const __m128i a = loadLanes(vfNamed<11>(u, word));
  __m128i b;
  if constexpr (second == VuSecondOperand::Field) {
    b = loadLanes(vfNamed<16>(u, word));
  } else {
    const uint32_t* single = second == VuSecondOperand::I ? &u.i : vfNamed<16>(u, word) + lane;
    b = _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float*>(single)));
  }
  const __m128i above = _mm_cmpgt_epi32(a, b);
  const __m128i below = _mm_cmpgt_epi32(b, a);
  const __m128i bothNegative = _mm_srai_epi32(_mm_and_si128(a, b), 31);
  const __m128i takeA = max ? _mm_blendv_epi8(above, below, bothNegative) : _mm_blendv_epi8(below, above, bothNegative);
  const __m128i result = _mm_blendv_epi8(b, a, takeA);
  uint32_t* target = vfNamed<6>(u, word);
  if constexpr (full) {
    storeLanes(target, result);
  } else {
    mergeLanes(target, target, result, static_cast<uint8_t>((word >> 21) & 0xF));
  }
}

template <bool full>
constexpr VuUpperHandler kMinMaxRows[12] = {
    &minMaxRow<true, VuSecondOperand::Broadcast, 0, full>,  &minMaxRow<true, VuSecondOperand::Broadcast, 1, full>,
    &minMaxRow<true, VuSecondOperand::Broadcast, 2, full>,  &minMaxRow<true, VuSecondOperand::Broadcast, 3, full>,
    &minMaxRow<false, VuSecondOperand::Broadcast, 0, full>, &minMaxRow<false, VuSecondOperand::Broadcast, 1, full>,
    &minMaxRow<false, VuSecondOperand::Broadcast, 2, full>, &minMaxRow<false, VuSecondOperand::Broadcast, 3, full>,
    &minMaxRow<true, VuSecondOperand::I, 0, full>,          &minMaxRow<false, VuSecondOperand::I, 0, full>,
    &minMaxRow<true, VuSecondOperand::Field, 0, full>,      &minMaxRow<false, VuSecondOperand::Field, 0, full>};

// ITOF (form 0-3) and ABS (form 4) of all four fields at once: the integer
// conversion rounds by the unit's mode and the scale is exact; ABS is the
// clamped magnitude.
template <unsigned form, bool full>
void conversionRow(VuCore& u, uint32_t word) {
  u.currentUpperWord = word;
  const __m128i source = loadLanes(vfNamed<11>(u, word));
  __m128i result;
  if constexpr (form < 4) {
    result = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(source), _mm_set1_ps(kItofScale[form])));
  } else {
    clampLanes(source, result);
  }
  uint32_t* target = vfNamed<16>(u, word);
  if constexpr (full) {
    storeLanes(target, result);
  } else {
    mergeLanes(target, target, result, static_cast<uint8_t>((word >> 21) & 0xF));
  }
}

template <bool full>
constexpr VuUpperHandler kConversionRows[5] = {&conversionRow<0, full>, &conversionRow<1, full>,
                                               &conversionRow<2, full>, &conversionRow<3, full>,
                                               &conversionRow<4, full>};

VuUpperHandler conversionRowOf(uint32_t word) {
  const uint32_t row = upperRowOf(word);
  unsigned form;
  if (row >= 64 + 0x10 && row <= 64 + 0x13) {
    form = row - (64 + 0x10);
  } else if (row == 64 + 0x1D) {
    form = 4;
  } else {
    return nullptr;
  }
  return ((word >> 21) & 0xF) == 0xF ? kConversionRows<true>[form] : kConversionRows<false>[form];
}

VuUpperHandler minMaxRowOf(uint32_t word) {
  const UpperOp& op = kUpperTable.ops[upperRowOf(word)];
  if (op.row != UpperRow::Max && op.row != UpperRow::Mini) return nullptr;
  const bool max = op.row == UpperRow::Max;
  unsigned k;
  switch (op.second) {
    case VuSecondOperand::Broadcast: k = (max ? 0 : 4) + (word & 3); break;
    case VuSecondOperand::I: k = max ? 8 : 9; break;
    default: k = max ? 10 : 11; break;
  }
  return ((word >> 21) & 0xF) == 0xF ? kMinMaxRows<true>[k] : kMinMaxRows<false>[k];
}
#else
struct LaneValue {
  uint32_t lane[4];
};

inline void mergeLanes(uint32_t out[4], const uint32_t target[4], const LaneValue& value, uint8_t dest) {
  for (unsigned f = 0; f < 4; ++f) out[f] = fieldOn(dest, f) ? value.lane[f] : target[f];
}

inline void storeLanes(uint32_t out[4], const LaneValue& value) { std::memcpy(out, value.lane, 16); }
#endif

}  // namespace

namespace {

// What the four-lane pass gives: the four result lanes and the flags, with
// the status bits they set when they land (vuLandedStatus).
struct FourLaneOut {
  LaneValue value;
  uint32_t mac;
  uint32_t statusBits;
  uint32_t productBits;
  uint32_t landed;
};

// The four-lane pass of an arithmetic instruction on the registers: false
// when an enabled field is not plainly in range (the per-field path then
// gives the result).
//
// A multiply-add that comes out zero with both factors non-zero is taken when
// ACC's (clamped) exponent is above 63: the product is then within a factor
// of two of ACC or the sum is not small, so a sum that is not exactly zero is
// at least 2^-111 and does not round to zero. The zero is therefore exact,
// the product is exact in double and far from the limits, and the per-field
// path's exact sum is the same +0 (-0 only when rounding down), with Z and
// the product's sign as its only flags.
//
// `lane` is the broadcast field when the form is known to have one (else -1:
// from the word), `full` says the destination mask is known to be xyzw;
// handlers made for one word at decode fold both away.
#if ZANT_VU_LANES_AVX
template <VuArithKind kind, VuSecondOperand second, int lane = -1, bool full = false>
ZANT_VU_HOT bool fourLanePass(const VuRegisterBlock& regs, uint32_t word, FourLaneOut& out) {
  constexpr bool multiplyAdd = kind == VuArithKind::Madd || kind == VuArithKind::Msub;
  const uint32_t* ftRow = vfNamed<16>(regs, word);
  const uint32_t dest = full ? 0xFu : (word >> 21) & 0xFu;

  __m128i aMagnitude;
  __m128i tMagnitude;
  const __m128i a = clampLanes(loadLanes(vfNamed<11>(regs, word)), aMagnitude);
  auto broadcast = [](const uint32_t* field) {
    return _mm_castps_si128(_mm_broadcast_ss(reinterpret_cast<const float*>(field)));
  };
  __m128i tBits;
  switch (second) {  // resolved at compile time
    case VuSecondOperand::Field: tBits = loadLanes(ftRow); break;
    case VuSecondOperand::Broadcast: tBits = broadcast(ftRow + (lane >= 0 ? static_cast<unsigned>(lane) : word & 3)); break;
    case VuSecondOperand::Q: tBits = broadcast(&regs.q); break;
    default: tBits = broadcast(&regs.i); break;
  }
  const __m128i t = clampLanes(tBits, tMagnitude);
  const __m128 af = _mm_castsi128_ps(a);
  const __m128 tf = _mm_castsi128_ps(t);
  const __m128i zero = _mm_setzero_si128();

  __m128i cMagnitude = zero;
  __m128i c = zero;
  if constexpr (multiplyAdd) c = clampLanes(loadLanes(regs.acc), cMagnitude);
  __m128 rf;
  switch (kind) {
    case VuArithKind::Add: rf = _mm_add_ps(af, tf); break;
    case VuArithKind::Sub: rf = _mm_sub_ps(af, tf); break;
    case VuArithKind::Mul: rf = _mm_mul_ps(af, tf); break;
    case VuArithKind::Madd: rf = _mm_fmadd_ps(af, tf, _mm_castsi128_ps(c)); break;
    default: rf = _mm_fnmadd_ps(af, tf, _mm_castsi128_ps(c)); break;
  }
  const __m128i r = _mm_castps_si128(rf);
  const __m128i rMagnitude = _mm_and_si128(r, laneConstant(kLaneMagnitude));
  const __m128i rZero = _mm_cmpeq_epi32(rMagnitude, zero);
  // Every operand is finite here, so each exact zero below is the result's
  // own: for add a and t both zero or a = -t bit for bit, for subtract both
  // zero or a = t, for multiply a zero factor.
  const __m128i factorZero = _mm_cmpeq_epi32(_mm_min_epu32(aMagnitude, tMagnitude), zero);

  __m128i accepted;
  __m128i product = zero;
  if constexpr (!multiplyAdd) {
    accepted = _mm_and_si128(_mm_cmpgt_epi32(rMagnitude, laneConstant(kLaneMinNormal)),
                             _mm_cmpgt_epi32(laneConstant(kLaneMaxFloat), rMagnitude));
    if constexpr (kind == VuArithKind::Mul) {
      accepted = _mm_or_si128(accepted, factorZero);
    } else {
      const __m128i bothZero = _mm_cmpeq_epi32(_mm_or_si128(aMagnitude, tMagnitude), zero);
      const __m128i same = _mm_cmpeq_epi32(a, kind == VuArithKind::Add ? _mm_xor_si128(t, laneConstant(kLaneSign)) : t);
      accepted = _mm_or_si128(accepted, _mm_or_si128(bothZero, same));
    }
  } else {
    // The result's exponent within 2..253, and the single-precision
    // product's exponent at most 252 and at most 19 above the result's (a
    // zero or tiny product always passes): then the product cannot overflow
    // and the exponent sum of the factors stays below 380 and below the
    // result's + 147.
    product = _mm_and_si128(_mm_castps_si128(_mm_mul_ps(af, tf)), laneConstant(kLaneMagnitude));
    const __m128i resultInRange = _mm_and_si128(_mm_cmpgt_epi32(rMagnitude, laneConstant(kLaneBelowExponent2)),
                                                _mm_cmpgt_epi32(laneConstant(kLaneExponent254), rMagnitude));
    const __m128i productBound = _mm_min_epu32(_mm_add_epi32(rMagnitude, laneConstant(kLaneExponents19)),
                                               laneConstant(kLaneExponent253));
    accepted = _mm_or_si128(_mm_and_si128(resultInRange, _mm_cmpgt_epi32(productBound, product)),
                            _mm_and_si128(rZero, factorZero));
  }
  // Every enabled lane accepted (a disabled lane always passes).
  const __m128i enabledLanes = full ? _mm_cmpeq_epi32(zero, zero) : laneSelect(dest);
  if (!_mm_testc_si128(accepted, enabledLanes)) {
    if constexpr (!multiplyAdd) return false;
    // A zero with ACC's exponent above 63 is an exact cancellation (above).
    const __m128i cancels = _mm_and_si128(rZero, _mm_cmpgt_epi32(cMagnitude, laneConstant(kLaneBelowExponent64)));
    if (!_mm_testc_si128(_mm_or_si128(accepted, cancels), enabledLanes)) return false;
  }

  // Flags: an accepted field is a zero (Z) or a normal number, S by its sign.
  // The zero and sign lanes are packed to bytes and gathered in MAC order
  // (x in bit 3 of each group of four) by one movemask; for the
  // multiply-adds the product's tiny lanes (Z, and U unless a factor is zero)
  // and the lanes whose factors' signs differ (S) come along in bits 8-15.
  out.value = r;
  const __m128i zeroAndSign = _mm_packs_epi32(rZero, r);
  uint32_t bits;
  if constexpr (multiplyAdd) {
    const __m128i tiny = _mm_cmpgt_epi32(laneConstant(kLaneMinNormal), product);
    const __m128i productBytes = _mm_packs_epi16(zeroAndSign, _mm_packs_epi32(tiny, _mm_xor_si128(a, t)));
    bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_shuffle_epi8(productBytes, laneConstant(kLaneFlagBytes))));
    if (!full) bits &= dest * 0x1111u;
    const uint32_t productLanes = bits >> 8;
    out.productBits = kNibbleFlags.flags[productLanes];
    out.landed = kNibbleFlags.landedByProduct[productLanes];
    if ((bits & 0x0F00u) != 0 && !_mm_testz_si128(_mm_andnot_si128(factorZero, tiny), enabledLanes)) {
      out.productBits |= kVuFlagU;
      out.landed |= vuLandedStatus(0, kVuFlagU);
    }
    bits &= 0xFFu;
  } else {
    bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_shuffle_epi8(zeroAndSign, laneConstant(kLaneMacBytes))));
    if (!full) bits &= dest * 0x11u;
    out.productBits = 0;
    out.landed = 0;
  }
  out.mac = bits;
  out.statusBits = kNibbleFlags.flags[bits];
  out.landed |= kNibbleFlags.landedByMac[bits];
  return true;
}
#else
// The same pass field by field, on the enabled fields only (the others are
// left 0 and never used). Every test is the vector one's on one lane.
template <VuArithKind kind, VuSecondOperand second, int lane = -1, bool full = false>
ZANT_VU_HOT bool fourLanePass(const VuRegisterBlock& regs, uint32_t word, FourLaneOut& out) {
  const unsigned fs = vuFsField(word);
  const unsigned ft = vuFtField(word);
  const uint8_t dest = full ? 0xF : static_cast<uint8_t>((word >> 21) & 0xF);
  constexpr bool multiplyAdd = kind == VuArithKind::Madd || kind == VuArithKind::Msub;
  constexpr uint32_t kMagnitude = 0x7FFFFFFFu;
  constexpr uint32_t kMinNormal = 0x00800000u;
  uint32_t single = 0;
  switch (second) {  // resolved at compile time
    case VuSecondOperand::Field: break;
    case VuSecondOperand::Broadcast:
      single = clampVuBits(regs.vf[ft][lane >= 0 ? static_cast<unsigned>(lane) : word & 3]);
      break;
    case VuSecondOperand::Q: single = clampVuBits(regs.q); break;
    default: single = clampVuBits(regs.i); break;
  }
  auto exponentOf = [](uint32_t bits) { return (bits >> 23) & 0xFFu; };

  out.value = LaneValue{};
  uint32_t zeroLanes = 0;  // x in bit 3, as the MAC flag
  uint32_t signLanes = 0;
  uint32_t signsDiffer = 0;
  uint32_t tinyLanes = 0;
  uint32_t underflowLanes = 0;
  for (unsigned f = 0; f < 4; ++f) {
    if (!fieldOn(dest, f)) continue;
    const uint32_t a = clampVuBits(regs.vf[fs][f]);
    const uint32_t t = second == VuSecondOperand::Field ? clampVuBits(regs.vf[ft][f]) : single;
    const float af = fromBits(a);
    const float tf = fromBits(t);
    const uint32_t c = multiplyAdd ? clampVuBits(regs.acc[f]) : 0u;
    float rf;
    switch (kind) {
      case VuArithKind::Add: rf = af + tf; break;
      case VuArithKind::Sub: rf = af - tf; break;
      case VuArithKind::Mul: rf = af * tf; break;
      case VuArithKind::Madd: rf = vuFma(af, tf, fromBits(c)); break;
      default: rf = vuFma(-af, tf, fromBits(c)); break;
    }
    const uint32_t r = toBits(rf);
    const uint32_t rMagnitude = r & kMagnitude;
    const bool rZero = rMagnitude == 0;
    const bool aZero = (a & kMagnitude) == 0;
    const bool tZero = (t & kMagnitude) == 0;
    const bool factorZero = aZero || tZero;
    bool accepted;
    if constexpr (!multiplyAdd) {
      const bool inRange = rMagnitude > kMinNormal && rMagnitude < 0x7F7FFFFFu;
      bool exactZero;
      if constexpr (kind == VuArithKind::Add) {
        exactZero = (aZero && tZero) || a == (t ^ kSign);
      } else if constexpr (kind == VuArithKind::Sub) {
        exactZero = (aZero && tZero) || a == t;
      } else {
        exactZero = factorZero;
      }
      accepted = inRange || (rZero && exactZero);
    } else {
      const uint32_t er = exponentOf(r);
      const uint32_t sum = exponentOf(a) + exponentOf(t);
      const bool erInRange = er > 1 && er < 254;
      const bool productFits = sum < 380 && sum < er + 147;
      accepted = (rZero && (factorZero || exponentOf(c) > 63)) || (erInRange && (factorZero || productFits));
    }
    if (!accepted) return false;
    out.value.lane[f] = r;
    const uint32_t bit = 8u >> f;
    if (rZero) zeroLanes |= bit;
    if (r & kSign) signLanes |= bit;
    if constexpr (multiplyAdd) {
      if ((a ^ t) & kSign) signsDiffer |= bit;
      if ((toBits(af * tf) & kMagnitude) < kMinNormal) {
        tinyLanes |= bit;
        if (!factorZero) underflowLanes |= bit;
      }
    }
  }
  out.mac = zeroLanes | signLanes << 4;
  out.statusBits = (zeroLanes != 0 ? kVuFlagZ : 0u) | (signLanes != 0 ? kVuFlagS : 0u);
  out.productBits = (signsDiffer != 0 ? kVuFlagS : 0u) | (tinyLanes != 0 ? kVuFlagZ : 0u) |
                    (underflowLanes != 0 ? kVuFlagU : 0u);
  out.landed = vuLandedStatus(out.statusBits, out.productBits);
  return true;
}
#endif

// The passes by kind (Add..Msub) and second operand, for the frame's executor.
using FourLanePassFn = bool (*)(const VuRegisterBlock&, uint32_t, FourLaneOut&);

template <unsigned... n>
constexpr std::array<FourLanePassFn, sizeof...(n)> makeFourLanePasses(std::integer_sequence<unsigned, n...>) {
  return {&fourLanePass<static_cast<VuArithKind>(n / 4 + 1), static_cast<VuSecondOperand>(n % 4)>...};
}

constexpr std::array<FourLanePassFn, 20> kFourLanePasses =
    makeFourLanePasses(std::make_integer_sequence<unsigned, 20>{});

}  // namespace

// Inlined into its row executor (the interpreter's path); the table of
// tryFourLane takes its own copy.
template <VuArithKind kind, VuSecondOperand second, bool toAcc, int lane, bool full>
bool VuCore::fourLaneForm(uint32_t word) {
  FourLaneOut out;
  if (!fourLanePass<kind, second, lane, full>(*this, word, out)) return false;
  const uint8_t dest = full ? 0xF : static_cast<uint8_t>((word >> 21) & 0xF);
  if (dest != 0) {
    if (flagsAtOnce) {
      landUpperStatus(out.mac, out.landed);
    } else {
      postFlags(out.mac, out.statusBits, out.productBits);
    }
  }
  uint32_t* target = toAcc ? acc : vfNamed<6>(*this, word);
  if constexpr (full) {
    storeLanes(target, out.value);
  } else {
    mergeLanes(target, target, out.value, dest);
  }
  return true;
}

template <VuArithKind kind, VuSecondOperand second, bool toAcc, int lane, bool full>
void VuCore::fourLaneRow(VuCore& u, uint32_t word) {
  if (u.nativeEnabled && u.fourLaneForm<kind, second, toAcc, lane, full>(word)) return;
  u.upperArithmetic(word, kind, second, toAcc);
}

template <VuArithKind kind, VuSecondOperand second, bool toAcc>
VuPairOutcome VuCore::fourLanePair(VuCore& u, const VuDecodedPair& e, uint64_t limit, uint32_t microSize) {
  using P = VuPairPlan;
  const VuPairPlan& p = e.plan;
  // 2-3. Stall until the operands are ready (no unit to wait for), count.
  if (p.ready == P::Operands) {
    if (u.planOperandsLate(p)) {
      const uint64_t reads = u.planReadsReady(p);
      if (reads >= limit) {
        u.interpretedAdvance(limit);
        return VuPairOutcome::NotIssued;
      }
      u.stallTo(reads);
    }
  }
  if (u.cycle >= limit) return VuPairOutcome::NotIssued;
  const uint32_t word = e.upperWord;
  FourLaneOut out;
  if (!u.nativeEnabled || !fourLanePass<kind, second>(u, word, out)) return u.runPlanOutOfLine(e, limit, microSize);
  ++u.fallbackPairs;

  // 4-5. The upper result goes to its write-back, not to the register: the
  // lower half reads neither the upper destination nor ACC.
  const bool vi = (p.writeBacks & P::kVi) != 0;
  const uint32_t oldVi = u.vi[p.viReg];
  u.currentUpperWord = word;
  const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
  // A VF result lands with its flags (both four cycles on): with a slot free
  // in both pools, one mark of the ring stands for the two.
  const uint64_t ready = u.cycle + 4;
  int vfSlot = -1;
  int flagSlot = -1;
  if constexpr (!toAcc) {
    vfSlot = vuhot::freeInGroup(u.vfSlotsInUse, static_cast<unsigned>(ready & 7));
    flagSlot = vuhot::freeInGroup(u.flagSlotsInUse, static_cast<unsigned>(ready & 3));
  }
  const bool together = (vfSlot | flagSlot) >= 0 && p.upperLatency == 4;
  if (together) {
    u.flagSlotsInUse |= 1u << flagSlot;
    u.vfSlotsInUse |= 1u << vfSlot;
    u.markDue(ready, kDueFlags | kDueVf);
    u.fillUpperFlags(flagSlot, out.mac, out.statusBits, out.productBits);
  } else {
    u.postFlags(out.mac, out.statusBits, out.productBits);
  }
  const uint32_t* target = toAcc ? u.acc : u.vf[p.upperDest];
  alignas(16) uint32_t fresh[4];
  mergeLanes(fresh, target, out.value, dest);
  if (p.lower != nullptr) p.lower(u, e.lowerWord);

  // 6-11.
  u.viBackupValid = false;
  if constexpr (toAcc) {
    u.queueAcc(p.accMask, fresh);
    vuhot::setLanes(u.accReadyCycle, p.accMask, u.cycle + 1);
  } else if (together) {
    u.fillVfWrite(vfSlot, ready, p.upperDest, p.upperMask, fresh);
    vuhot::setLanes(u.vfReadyCycle[p.upperDest], p.upperMask, ready);
  } else {
    u.queueVf(p.upperDest, p.upperMask, fresh, p.upperLatency);
  }
  // The ready cycles (notePlanIssued; the upper lanes' are set above for
  // ACC, and for a VF result that went in with its flags).
  if (vi) {
    const uint32_t freshVi = u.vi[p.viReg];
    u.vi[p.viReg] = oldVi;
    u.queueVi(p.viReg, freshVi, p.viLatency);
  }
  if (toAcc || together) {
    u.notePlanViIssued(p);
  } else {
    u.notePlanIssued(p);
  }
  if (vi && p.keepsViBackup) u.saveViBackup(p.viReg, oldVi);

  // 12-16.
  return u.closePair(p.endBits, p.branch, microSize);
}

namespace {

// Per table row, the pair runner of the four-lane families.
struct PickFourLanePair {
  template <VuArithKind kind, VuSecondOperand second, bool toAcc, int>
  static constexpr VuPairRunner of() {
    return &VuCore::fourLanePair<kind, second, toAcc>;
  }
};

constexpr std::array<VuPairRunner, 192> kFourLanePairs =
    fourLaneTable<VuPairRunner, PickFourLanePair>(std::make_integer_sequence<unsigned, 192>{});

}  // namespace

VuPairRunner vuPairRunner(const VuDecodedPair& e) {
  using P = VuPairPlan;
  const VuPairPlan& p = e.plan;
  if (p.form != P::Plain || p.ready == P::Units || p.upper == nullptr) return nullptr;
  const VuPairRunner run = kFourLanePairs[upperRowOf(e.upperWord)];
  if (run == nullptr) return nullptr;
  // The upper result is the pair's only VF or ACC write-back, with lanes.
  const bool toAcc = kUpperTable.ops[upperRowOf(e.upperWord)].toAcc;
  const uint8_t results = p.writeBacks & (P::kUpperVf | P::kLowerVf | P::kAcc);
  if (toAcc ? results != P::kAcc || p.accMask == 0 : results != P::kUpperVf || p.upperMask == 0) return nullptr;
  if (p.lowerReadyDest != 0) return nullptr;
  return run;
}

bool VuProgramFrame::fourLaneUpper(uint32_t word, VuArithKind kind, VuSecondOperand second) {
  if (!unit->nativeEnabled || kind < VuArithKind::Add || kind > VuArithKind::Msub) return false;
  FourLaneOut pass;
  const unsigned index = (static_cast<unsigned>(kind) - 1) * 4 + static_cast<unsigned>(second);
  if (!kFourLanePasses[index](*registers, word, pass)) return false;
  const uint8_t dest = static_cast<uint8_t>((word >> 21) & 0xF);
  uint32_t bits[4];
  storeLanes(bits, pass.value);
  VuFallbackResult& out = fallbackResult;
  for (unsigned f = 0; f < 4; ++f) out.value[f] = fieldOn(dest, f) ? std::bit_cast<float>(bits[f]) : 0.0f;
  out.mac = pass.mac;
  out.statusBits = pass.statusBits;
  out.productBits = pass.productBits;
  out.writesFlags = true;
  return true;
}

bool VuCore::tryFourLane(uint32_t word, VuArithKind kind, VuSecondOperand second, bool toAcc) {
  if (kind < VuArithKind::Add || kind > VuArithKind::Msub) return false;
  return (this->*kFourLane[fourLaneIndex(kind, second, toAcc)])(word);
}

