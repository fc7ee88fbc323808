// One animation channel sampled at a time: the translation (guest 0x1a5340)
// and the rotation (guest 0x1a5468), each with its three subroutines: the
// channel's cursor, the key search (the kept index, the index by proportion,
// the binary search) and the tail that decodes the keys and interpolates
// them (linearly; a rotation along the shorter way, then normalised). A plan
// carries out the search on a copy of the registers and may decline; the
// commit then writes what the guest writes, in its order, with its
// checkpoints.

#include <bit>
#include <cstring>

#include "native/body_memory.h"
#include "native/guest_float.h"
#include "native/native_bodies.h"
#include "native/vu0_macro.h"

namespace zant::native {

namespace {

constexpr uint32_t kMostRounds = 40;

// What tells the two functions apart.
struct ChannelKind {
  bool rotation;
  uint32_t cursor, binarySearch, keySearch;
  uint32_t keptOffset, thresholdOffset;  // below gp
  uint32_t tableOffset;                  // in the animation
  uint32_t keySize;
  uint32_t firstSlot, secondSlot;        // in the function's frame
  uint32_t cursorReturn, cursorBranch, searchReturn, searchBranch, binaryReturn, binaryBranch;
  uint32_t returnBranch;
};
constexpr ChannelKind kTranslation{false, 0x1bc1a0, 0x1bc1d0, 0x1bc230, 6344, 26200, 20, 6, 0, 4,
                                   0x1a5394, 0x1a538c, 0x1a53a8, 0x1a53a0, 0x1bc4a0, 0x1bc498, 0x1a5460};
constexpr ChannelKind kRotation{true, 0x1bc520, 0x1bc550, 0x1bc5b0, 6340, 26196, 12, 8, 16, 20,
                                0x1a54bc, 0x1a54b4, 0x1a54d0, 0x1a54c8, 0x1bc804, 0x1bc7fc, 0x1a55ec};

enum Gpr { kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11,
           kT5 = 13, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kGp = 28, kSp = 29, kRa = 31 };

uint64_t sx(uint32_t v) { return sext32(v); }
uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
bool lessSigned(uint64_t a, uint64_t b) { return static_cast<int64_t>(a) < static_cast<int64_t>(b); }

// CVT.W.S: truncation toward zero; exponent 158 or more saturates by sign.
uint32_t floatToWord(uint32_t b) {
  if ((b & 0x7f800000u) >= 0x4f000000u) return (b & 0x80000000u) != 0 ? 0x80000000u : 0x7fffffffu;
  return static_cast<uint32_t>(static_cast<int32_t>(std::bit_cast<float>(b)));
}
uint32_t wordToFloat(uint32_t w) { return std::bit_cast<uint32_t>(static_cast<float>(static_cast<int32_t>(w))); }

// The registers the subroutines use.
struct Registers {
  uint64_t v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, hi, lo;
  uint32_t f0, f1;
  bool condition;
};

// The registers at the binary search's entry that differ from those the
// key search leaves (a1, hi, lo and the condition no longer change), in an
// order of their own: copied word by word, never as quadwords of words just
// written.
struct SearchEntry {
  uint64_t a2, t0, v0, a3, v1, a0;
  uint32_t f0, f1;
};

// One round of the binary search that went on: its registers and branch.
struct Round {
  uint64_t v0, v1, a2, a3, t0, t1, t2, t3;
  uint32_t branch;
};

struct Plan {
  const ChannelKind* kind;
  uint8_t* frames;  // 160 bytes below sp
  uint8_t* vector;
  uint8_t* kept;
  uint32_t table, channel, n, times, keys;
  SearchEntry search;
  Registers out;     // at the key search's entry, then as it leaves them
  bool searched;
  Round rounds[kMostRounds];
  uint32_t roundCount;
  uint32_t first, second;  // key addresses (0: no key)
  bool writeKept;
  uint32_t keptValue;
  uint64_t firstImage, secondImage;
  uint32_t threshold;
  bool interpolate;
};

class Planner {
 public:
  Planner(const NativeCall& call, Plan& plan) : call_(call), plan_(plan) {}

  // A readable guest range apart from the frames and the kept index.
  const uint8_t* guarded(uint32_t address, uint32_t size) const {
    const uint8_t* p = NativeCall::guestPointer(call_, address, size);
    if (p == nullptr || rangesMeet(p, size, plan_.frames, 160) || rangesMeet(p, size, plan_.kept, 4)) return nullptr;
    return p;
  }
  // The channel's count and times as one range when it lies below
  // 0x10000000 (where nothing is special) apart from the frames and the
  // kept index: a time inside it is read without its own checks, which
  // would accept it all the same.
  void keepTimes(uint32_t channel, uint32_t n) {
    const uint32_t size = 2 + 2 * n;
    if (channel >= 0x10000000u || channel + size > 0x10000000u) return;
    timesBase_ = guarded(channel, size);
    timesFrom_ = channel;
    timesSize_ = size;
  }
  // A key time: false when refused.
  [[gnu::always_inline]] bool time(uint64_t address, uint64_t& out) {
    const uint32_t offset = lo32(address) - timesFrom_;
    if (timesBase_ != nullptr && offset <= timesSize_ - 2) {
      out = readAt<uint16_t>(timesBase_ + offset);
      return true;
    }
    const uint8_t* p = guarded(lo32(address), 2);
    if (p == nullptr) return false;
    out = readAt<uint16_t>(p);
    return true;
  }

  const char* keySearch(uint32_t timeBits);
  const char* binarySearch(Registers& r);

 private:
  // The pair (i, i + 1) at the keys: the two key addresses.
  void pair(uint32_t i) {
    plan_.first = plan_.keys + plan_.kind->keySize * i;
    plan_.second = plan_.first + plan_.kind->keySize;
  }
  void factor(Registers& r, uint32_t timeBits) {
    r.v0 = sx(lo32(r.v0) - lo32(r.v1));
    r.f1 = wordToFloat(lo32(r.v0));
    r.f0 = guestfp::fpuDivide(guestfp::sub(timeBits, wordToFloat(lo32(r.v1))), r.f1);
  }

  const NativeCall& call_;
  Plan& plan_;
  const uint8_t* timesBase_ = nullptr;
  uint32_t timesFrom_ = 0, timesSize_ = 0;
};

constexpr const char* kTimes = "the channel's times are not in memory";

const char* Planner::binarySearch(Registers& r) {
  plan_.roundCount = 0;
  for (;;) {
    r.v0 = sx(lo32(r.a2) + lo32(r.a3));
    r.t1 = sx(static_cast<uint32_t>(static_cast<int32_t>(lo32(r.v0)) >> 1));
    r.v0 = r.t1;
    r.t2 = sx(lo32(r.t1) << 1);
    r.t0 = sx(plan_.times + lo32(r.t2));
    r.t3 = sx(lo32(r.t1) - 1);
    if (!time(r.t0, r.v1)) return kTimes;
    r.t2 = lessSigned(r.v1, r.a1) ? 1 : 0;
    if (r.v1 == r.a1) return nullptr;
    uint32_t branch;
    if (r.t2 == 0) {
      r.v0 = r.t3;
      if (!time(r.t0 - 2, r.v1)) return kTimes;
      r.v1 = lessSigned(r.v1, r.a1) ? 1 : 0;
      r.a3 = r.t3;
      if (r.v1 != 0) return nullptr;
      branch = plan_.kind->binarySearch + 0x50;
    } else {
      if (!time(r.t0 + 2, r.v1)) return kTimes;
      r.v1 = lessSigned(r.a1, r.v1) ? 1 : 0;
      if (r.v1 != 0) return nullptr;
      r.a2 = sx(lo32(r.t1) + 1);
      branch = plan_.kind->binarySearch + 0x40;
    }
    if (plan_.roundCount == kMostRounds) return "the binary search goes round more than 40 times";
    plan_.rounds[plan_.roundCount++] = Round{r.v0, r.v1, r.a2, r.a3, r.t0, r.t1, r.t2, r.t3, branch};
  }
}

const char* Planner::keySearch(uint32_t timeBits) {
  Registers& r = plan_.out;
  plan_.searched = false;
  plan_.writeKept = false;
  const uint32_t t = floatToWord(timeBits);
  r.f0 = t;
  r.t0 = sx(t);
  const uint32_t n = plan_.n;
  r.v1 = n;
  if (n == 0) {
    r.f0 = 0;
    plan_.first = plan_.second = 0;
    r.v0 = 0;
    return nullptr;
  }
  r.v0 = 2;
  if (n == 2) {
    pair(0);
    if (!time(plan_.times + 2, r.v0) || !time(plan_.times, r.v1)) return kTimes;
    factor(r, timeBits);
    return nullptr;
  }
  const bool rotation = plan_.kind->rotation;
  const uint32_t k = readAt<uint32_t>(plan_.kept);
  if (rotation) {
    // n in a3 and k in v1; a0 and a2 only when k < n.
    r.a3 = r.v1;
    r.v1 = sx(k);
    r.v0 = lessSigned(r.v1, r.a3) ? 1 : 0;
    if (r.v0 != 0) r.a2 = r.v1;
  } else {
    r.a2 = sx(k);
    r.a0 = r.a2;
    r.v0 = lessSigned(r.a2, r.v1) ? 1 : 0;
  }
  if (r.v0 != 0) {
    r.a0 = sx(k << 1);
    if (!time(plan_.times + lo32(r.a0), r.v0)) return kTimes;
    if (r.v0 == r.t0) {
      pair(k);
      const uint32_t at = plan_.times + lo32(r.a0);
      if (!time(at + 2, r.v0) || !time(at, r.v1)) return kTimes;
      factor(r, timeBits);
      return nullptr;
    }
  }
  r.a1 = sx(plan_.times);
  if (!rotation) r.a2 = sx(n << 1);
  if (!time(plan_.times, r.v0)) return kTimes;
  r.f0 = wordToFloat(lo32(r.v0));
  r.condition = guestfp::lessEqual(timeBits, r.f0);
  r.v0 = rotation ? sx(n << 1) : sx(plan_.keys);
  if (r.condition) {
    r.v0 = sx(plan_.keys);
    plan_.first = plan_.second = plan_.keys;
    r.f0 = 0;
    return nullptr;
  }
  if (!rotation) r.a3 = sx(n - 1);
  if (!time(plan_.keys - 2, r.v0)) return kTimes;
  r.f0 = wordToFloat(lo32(r.v0));
  r.condition = guestfp::lessEqual(r.f0, timeBits);
  if (r.condition) {
    const uint32_t last = plan_.keys + plan_.kind->keySize * (n - 1);
    if (rotation) {
      r.v1 = sx(8 * n);
      r.v0 = sx(last);
    } else {
      r.a0 = r.v1;
      r.v0 = sx(6 * n);
      r.v1 = sx(last);
    }
    plan_.first = plan_.second = last;
    r.f0 = 0;
    return nullptr;
  }
  if (rotation) r.a3 = sx(n - 1);
  // The index by proportion.
  const uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(n - 1)) *
                                                 static_cast<int64_t>(static_cast<int32_t>(t)));
  r.hi = sx(static_cast<uint32_t>(product >> 32));
  r.lo = sx(static_cast<uint32_t>(product));
  r.a0 = r.lo;
  const int32_t divisor = static_cast<int32_t>(lo32(r.v0));
  if (divisor == 0) return "the index by proportion would divide by zero";
  const int32_t dividend = static_cast<int32_t>(lo32(r.a0));
  r.lo = sx(static_cast<uint32_t>(dividend / divisor));
  r.hi = sx(static_cast<uint32_t>(dividend % divisor));
  const uint32_t g = lo32(r.lo);
  r.a2 = r.lo;
  r.a0 = sx(g << 1);
  r.a1 = sx(plan_.times + lo32(r.a0));
  const uint32_t at = lo32(r.a1);
  if (!time(at, r.v1)) return kTimes;
  r.v0 = lessSigned(r.v1, r.t0) ? 1 : 0;
  bool up = false, down = false;
  if (r.v1 != r.t0) {
    if (r.v0 == 0) {
      if (!time(at - 2, r.v1)) return kTimes;
      r.v0 = lessSigned(r.v1, r.t0) ? 1 : 0;
      r.a3 = sx(g - 1);
      if (r.v0 == 0) {
        down = true;
      } else {
        plan_.writeKept = true;
        plan_.keptValue = g;
        pair(g - 1);
        if (!time(at, r.v0) || !time(at - 2, r.v1)) return kTimes;
        factor(r, timeBits);
        return nullptr;
      }
    } else {
      if (!time(at + 2, r.v0)) return kTimes;
      r.v0 = lessSigned(r.t0, r.v0) ? 1 : 0;
      up = r.v0 == 0;
    }
  }
  if (!up && !down) {
    plan_.writeKept = true;
    plan_.keptValue = g;
    pair(g);
    if (!time(at + 2, r.v0) || !time(at, r.v1)) return kTimes;
    factor(r, timeBits);
    return nullptr;
  }
  r.a2 = up ? sx(g + 1) : 0;
  r.a1 = r.t0;
  plan_.search = SearchEntry{r.a2, r.t0, r.v0, r.a3, r.v1, r.a0, r.f0, r.f1};
  plan_.searched = true;
  if (const char* reason = binarySearch(r)) return reason;
  r.a2 = r.v0;
  const uint32_t i = lo32(r.a2);
  plan_.writeKept = true;
  plan_.keptValue = i;
  r.a0 = sx(plan_.times + (i << 1));
  pair(i);
  if (!time(r.a0 + 2, r.v0) || !time(r.a0, r.v1)) return kTimes;
  factor(r, timeBits);
  return nullptr;
}

// The unaligned doubleword at `address`: null when refused.
const uint8_t* keyBytes(const Planner& planner, uint32_t address) {
  return planner.guarded(address & ~7u, (address & 7) != 0 ? 16 : 8);
}

const char* plan(const NativeCall& call, const R5900Context* ctx, const ChannelKind& kind, Plan& p) {
  p.kind = &kind;
  const uint32_t sp = gpr32(ctx, kSp), a1 = gpr32(ctx, kA1), gp = gpr32(ctx, kGp);
  if (kind.rotation && ((sp | a1) & 15) != 0) return "the stack or the vector is not on a 16-byte boundary";
  p.frames = NativeCall::guestPointer(call, sp - 160, 160);
  p.vector = NativeCall::guestPointer(call, a1, 16);
  p.kept = NativeCall::guestPointer(call, gp - kind.keptOffset, 4);
  if (p.frames == nullptr || p.vector == nullptr || p.kept == nullptr)
    return "the stack, the vector or the kept index is not in memory";
  if (rangesMeet(p.frames, 160, p.vector, 16) || rangesMeet(p.frames, 160, p.kept, 4) ||
      rangesMeet(p.vector, 16, p.kept, 4))
    return "the frames, the vector and the kept index are not apart";

  Planner planner(call, p);
  constexpr const char* kChannel = "the animation's channel is not in memory";
  const uint8_t* tableWord = planner.guarded(gpr32(ctx, kA0) + kind.tableOffset, 4);
  if (tableWord == nullptr) return kChannel;
  p.table = readAt<uint32_t>(tableWord);
  const uint8_t* offsetWord = planner.guarded(p.table + 4 * gpr32(ctx, kA2), 4);
  if (offsetWord == nullptr) return kChannel;
  p.channel = p.table + readAt<uint32_t>(offsetWord);
  const uint8_t* count = planner.guarded(p.channel, 2);
  if (count == nullptr) return kChannel;
  p.n = readAt<uint16_t>(count);
  p.times = p.channel + 2;
  p.keys = p.times + 2 * p.n;

  const uint32_t sp1 = sp - 112;
  planner.keepTimes(p.channel, p.n);
  p.out = Registers{sx(2 * p.n), sx(p.times), sx(sp1 + 32), sx(sp1 + kind.firstSlot), sx(sp1 + kind.secondSlot),
                    gpr64(ctx, kA3), gpr64(ctx, kT0), gpr64(ctx, kT1), gpr64(ctx, kT2), gpr64(ctx, kT3), ctx->hi,
                    ctx->lo, std::bit_cast<uint32_t>(ctx->f[0]), std::bit_cast<uint32_t>(ctx->f[1]),
                    (ctx->fcr31 & guestfp::kCompareBit) != 0};
  const uint32_t timeBits = std::bit_cast<uint32_t>(ctx->f[12]);
  if (const char* reason = planner.keySearch(timeBits)) return reason;
  if (p.first == 0) return nullptr;

  const uint8_t* first = keyBytes(planner, p.first);
  const uint8_t* threshold = planner.guarded(gp - kind.thresholdOffset, 4);
  if (first == nullptr || threshold == nullptr) return "the first key or the least factor is not in memory";
  if (rangesMeet(threshold, 4, p.vector, 16)) return "the least factor is in the vector";
  std::memcpy(&p.firstImage, first + (p.first & 7), 8);
  p.threshold = readAt<uint32_t>(threshold);
  p.interpolate = guestfp::less(p.threshold, p.out.f0);
  if (!p.interpolate) return nullptr;
  const uint8_t* second = keyBytes(planner, p.second);
  if (second == nullptr) return "the second key is not in memory";
  if (rangesMeet(NativeCall::guestPointer(call, p.second & ~7u, 16), 16, p.vector, 16))
    return "the second key is in the vector";
  std::memcpy(&p.secondImage, second + (p.second & 7), 8);
  return nullptr;
}

void setRegisters(R5900Context* ctx, const Registers& r, bool temporaries) {
  setGpr64(ctx, kV0, r.v0);
  setGpr64(ctx, kV1, r.v1);
  setGpr64(ctx, kA0, r.a0);
  setGpr64(ctx, kA1, r.a1);
  setGpr64(ctx, kA2, r.a2);
  setGpr64(ctx, kA3, r.a3);
  setGpr64(ctx, kT0, r.t0);
  if (temporaries) {
    setGpr64(ctx, kT1, r.t1);
    setGpr64(ctx, kT2, r.t2);
    setGpr64(ctx, kT3, r.t3);
  }
  ctx->hi = r.hi;
  ctx->lo = r.lo;
  ctx->f[0] = std::bit_cast<float>(r.f0);
  ctx->f[1] = std::bit_cast<float>(r.f1);
  ctx->fcr31 = guestfp::withCompare(ctx->fcr31, r.condition);
}

// A key's 8 bytes as four sign-extended words (a2, all 128 bits) and as
// floats: a translation's w lane is w - w (+0, with its flags on w), a
// rotation's lanes are scaled by 2^-15 (VITOF15, exact for 16-bit values).
vu0::Lanes decodeKey(R5900Context* ctx, uint64_t image, vu0::Flags& flags, bool rotation) {
  const __m128i halves = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&image));
  const __m128i words = _mm_srai_epi32(_mm_unpacklo_epi16(halves, halves), 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&ctx->r[kA2]), words);
  __m128 floats = _mm_cvtepi32_ps(words);
  vu0::Lanes v;
  if (rotation) {
    v = _mm_castps_si128(_mm_mul_ps(floats, _mm_set1_ps(1.0f / 32768.0f)));
  } else {
    v = _mm_and_si128(_mm_castps_si128(floats), _mm_set_epi32(0, -1, -1, -1));
    flags.note(v, 1);
  }
  vu0::setVf(ctx, 15, v);
  return v;
}

// Products and sums of the tails. Their operands are decoded keys (16-bit
// integers, scaled or not), the factor and 1 - factor (clamped by the FPU
// rules), Q (clamped and flushed) and results of these (clamped): none is
// an infinity or a NaN, so clamping them is the identity and only the
// result is clamped.
vu0::Lanes mulFinite(vu0::Lanes a, vu0::Lanes b) {
  return vu0::clamp(_mm_castps_si128(_mm_mul_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b))));
}
vu0::Lanes addFinite(vu0::Lanes a, vu0::Lanes b) {
  return vu0::clamp(_mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b))));
}

// MFC1 of the factor f into t0, QMTC2 of t0's 128 bits into vf6 and
// VSUBx.w vf6, vf0, vf6: vf6 = (f, its sign extension, t0's upper half)
// with w = 1.0 - f, made from the words rather than through the register.
vu0::Lanes factorVector(R5900Context* ctx, uint32_t f) {
  setGpr64(ctx, kT0, sx(f));
  const uint32_t extension = (f & guestfp::kSign) != 0 ? 0xffffffffu : 0u;
  return vu0::lanes(f, extension, ctx->r[kT0].u32[2], guestfp::sub(ctx->vf[0].u32[3], f));
}

// The translation's tail: the first key, and the second blended in when the
// factor is above the threshold.
void translationTail(R5900Context* ctx, const Plan& p, uint8_t* frame) {
  vu0::Flags flags{ctx->vu0_mac_flags, 0, 0};
  const vu0::Lanes first = decodeKey(ctx, p.firstImage, flags, false);
  vu0::store(p.vector, first);
  ctx->f[1] = ctx->f[0];
  ctx->f[0] = std::bit_cast<float>(p.threshold);
  ctx->fcr31 = guestfp::withCompare(ctx->fcr31, p.interpolate);
  if (p.interpolate) {
    setGpr64(ctx, kV0, sx(p.second));
    const vu0::Lanes second = decodeKey(ctx, p.secondImage, flags, false);
    vu0::store(frame + 16, second);
    vu0::setVf(ctx, 4, first);
    vu0::setVf(ctx, 5, second);
    const vu0::Lanes vf6 = factorVector(ctx, std::bit_cast<uint32_t>(ctx->f[1]));
    flags.note(vf6, 1);
    vu0::setVf(ctx, 6, vf6);
    const vu0::Lanes acc = mulFinite(second, vu0::broadcast(vf6, 0));
    flags.note(acc);
    vu0::setAcc(ctx, acc);
    const vu0::Lanes out = addFinite(acc, mulFinite(first, vu0::broadcast(vf6, 3)));
    flags.note(out);
    vu0::setVf(ctx, 7, out);
    vu0::store(p.vector, out);
  }
  flags.writeTo(ctx);
}

// a - b lane by lane.
vu0::Lanes subLanes(vu0::Lanes a, vu0::Lanes b) {
  uint32_t x[4], y[4];
  vu0::store(x, a);
  vu0::store(y, b);
  for (int i = 0; i < 4; ++i) x[i] = guestfp::sub(x[i], y[i]);
  return vu0::load(x);
}

// x + y, then + z, then + w, on the x lane alone with its flags: three
// x-only operations, so MAC is the last sum's zero and sign bits of x and
// the sticky bits gather all three. Worked in scalars; the lanes go back
// into a vector once.
vu0::Lanes rotationSum(vu0::Lanes v, vu0::Flags& flags) {
  alignas(16) uint32_t lanes[4];
  vu0::store(lanes, v);
  const uint32_t s1 = guestfp::add(lanes[0], lanes[1]);
  const uint32_t s2 = guestfp::add(s1, lanes[2]);
  const uint32_t s3 = guestfp::add(s2, lanes[3]);
  auto macX = [](uint32_t x) { return (x >> 31 << 7) | ((x & guestfp::kExponent) == 0 ? 8u : 0u); };
  const uint32_t m1 = macX(s1), m2 = macX(s2), m3 = macX(s3);
  auto current = [](uint32_t m) { return ((m & 0xf0) != 0 ? 2u : 0u) | ((m & 0x0f) != 0 ? 1u : 0u); };
  flags.sticky |= current(m1) | current(m2);
  flags.note(m3);
  return vu0::lanes(s3, lanes[1], lanes[2], lanes[3]);
}

// The rotation's tail: the first key as a quaternion, and when the factor is
// above the threshold the second turned to the shorter way, blended in and
// the result normalised.
void rotationTail(R5900Context* ctx, const Plan& p, uint8_t* frame) {
  vu0::Flags flags{ctx->vu0_mac_flags, 0, 0};
  const vu0::Lanes q1 = decodeKey(ctx, p.firstImage, flags, true);
  vu0::store(p.vector, q1);
  ctx->f[0] = std::bit_cast<float>(p.threshold);
  ctx->fcr31 = guestfp::withCompare(ctx->fcr31, p.interpolate);
  if (!p.interpolate) return;
  setGpr64(ctx, kV0, sx(p.second));
  vu0::Lanes q2 = decodeKey(ctx, p.secondImage, flags, true);
  vu0::setVf(ctx, 8, q1);
  vu0::Lanes sum = mulFinite(q1, q2);
  flags.note(sum);
  sum = rotationSum(sum, flags);
  vu0::store(&ctx->r[kT5], sum);
  ctx->f[1] = std::bit_cast<float>(vu0::lane(sum, 0));
  ctx->f[0] = 0.0f;
  const bool notNegative = guestfp::lessEqual(0, vu0::lane(sum, 0));
  ctx->fcr31 = guestfp::withCompare(ctx->fcr31, notNegative);
  if (!notNegative) {
    const vu0::Lanes zero = subLanes(sum, sum);
    flags.note(zero);
    sum = zero;
    q2 = subLanes(zero, q2);
    flags.note(q2);
  }
  vu0::setVf(ctx, 15, q2);
  vu0::store(frame, q2);
  const vu0::Lanes vf6 = factorVector(ctx, std::bit_cast<uint32_t>(ctx->f[2]));
  flags.note(vf6, 1);
  vu0::setVf(ctx, 6, vf6);
  const vu0::Lanes acc = mulFinite(q2, vu0::broadcast(vf6, 0));
  flags.note(acc);
  vu0::setAcc(ctx, acc);
  const vu0::Lanes blend = addFinite(acc, mulFinite(q1, vu0::broadcast(vf6, 3)));
  flags.note(blend);
  vu0::setVf(ctx, 4, blend);
  vu0::Lanes square = mulFinite(blend, blend);
  flags.note(square);
  square = rotationSum(square, flags);
  vu0::setVf(ctx, 5, square);
  const uint32_t q = guestfp::reciprocalRootQ(ctx->vf[0].u32[3], vu0::lane(square, 0));
  ctx->vu0_q = std::bit_cast<float>(q);
  const vu0::Lanes out = mulFinite(blend, vu0::lanes(q, q, q, q));
  flags.note(out);
  vu0::setVf(ctx, 7, out);
  vu0::store(p.vector, out);
  flags.writeTo(ctx);
}

// Where the commit can leave: at the entry of the cursor, of the key search
// and of the binary search, and at the binary search's loop head after a
// round that goes on.
enum class Stop { kCursor, kKeySearch, kBinarySearch, kRound };

// The registers the guest code has set when it reaches `stop` (after
// `rounds` rounds at kRound), written over the entry's in the guest's
// order. The commit writes them only when a charge asks it to leave: on
// the way to the end each of them is overwritten or restored by the
// epilogue, and the charges read nothing of the context.
bool leaveAt(R5900Context* ctx, const Plan& p, const ChannelKind& kind, Stop stop, uint32_t rounds = 0) {
  const uint32_t sp1 = gpr32(ctx, kSp) - 112;
  const uint64_t result = gpr64(ctx, kA1);
  setGpr64(ctx, kSp, sx(sp1));
  setGpr64(ctx, kS0, sx(sp1 + 32));
  if (kind.rotation) {
    setGpr64(ctx, kS1, sx(sp1 + 16));
    setGpr64(ctx, kS2, sx(sp1 + 20));
    setGpr64(ctx, kS3, result);
  } else {
    setGpr64(ctx, kS1, sx(sp1 + 4));
    setGpr64(ctx, kS2, result);
    setGpr64(ctx, kS3, sx(sp1 + 16));
  }
  ctx->f[20] = ctx->f[12];
  setGpr64(ctx, kV0, sx(p.table));
  setGpr64(ctx, kA2, sx(p.table + (gpr32(ctx, kA2) << 2)));
  setGpr64(ctx, kA0, sx(sp1 + 32));
  setGpr64(ctx, kA1, sx(p.channel));
  setGpr64(ctx, kRa, kind.cursorReturn);
  ctx->branch_pc = kind.cursorBranch;
  ctx->in_delay_slot = false;
  ctx->pc = kind.cursor;
  if (stop == Stop::kCursor) return true;

  // The key search's arguments: 2 n, the times, the two key slots.
  setGpr64(ctx, kV0, sx(2 * p.n));
  setGpr64(ctx, kV1, sx(p.times));
  setGpr64(ctx, kA1, sx(sp1 + kind.firstSlot));
  setGpr64(ctx, kA2, sx(sp1 + kind.secondSlot));
  setGpr64(ctx, kRa, kind.searchReturn);
  ctx->branch_pc = kind.searchBranch;
  ctx->pc = kind.keySearch;
  if (stop == Stop::kKeySearch) return true;

  setGpr64(ctx, kSp, sx(sp1 - 48));
  setGpr64(ctx, kS1, sx(sp1 + kind.firstSlot));
  setGpr64(ctx, kS2, sx(sp1 + kind.secondSlot));
  Registers entry = p.out;
  entry.v0 = p.search.v0;
  entry.v1 = p.search.v1;
  entry.a0 = p.search.a0;
  entry.a2 = p.search.a2;
  entry.a3 = p.search.a3;
  entry.t0 = p.search.t0;
  entry.f0 = p.search.f0;
  entry.f1 = p.search.f1;
  setRegisters(ctx, entry, false);
  setGpr64(ctx, kRa, kind.binaryReturn);
  ctx->branch_pc = kind.binaryBranch;
  ctx->pc = kind.binarySearch;
  if (stop == Stop::kBinarySearch) return true;

  // Every round writes the same registers: the last one's stand.
  const Round& r = p.rounds[rounds - 1];
  setGpr64(ctx, kV0, r.v0);
  setGpr64(ctx, kV1, r.v1);
  setGpr64(ctx, kA2, r.a2);
  setGpr64(ctx, kA3, r.a3);
  setGpr64(ctx, kT0, r.t0);
  setGpr64(ctx, kT1, r.t1);
  setGpr64(ctx, kT2, r.t2);
  setGpr64(ctx, kT3, r.t3);
  ctx->branch_pc = r.branch;
  return true;
}

bool channelBody(R5900Context* ctx, NativeCall* call, const ChannelKind& kind) {
  Plan p;
  if (const char* reason = plan(*call, ctx, kind, p)) {
    if (call->decline != nullptr) call->decline(call, reason);
    return false;
  }
  const uint32_t sp = gpr32(ctx, kSp), sp1 = sp - 112;
  uint8_t* frame = p.frames + 48;  // sp1
  uint8_t* searchFrame = p.frames;
  const uint32_t timeBits = std::bit_cast<uint32_t>(ctx->f[12]);

  // The prologue's stores and the cursor's call.
  for (int i = 0; i < 4; ++i) writeAt<uint64_t>(frame, 64 + 8 * i, gpr64(ctx, kS0 + i));
  writeAt<uint64_t>(frame, 96, gpr64(ctx, kRa));
  writeAt<uint32_t>(frame, 104, std::bit_cast<uint32_t>(ctx->f[20]));
  writeAt<uint64_t>(frame, 32, 0);
  if (charge(*call, 8)) return leaveAt(ctx, p, kind, Stop::kCursor);

  // The cursor, and the key search's call.
  writeAt<uint32_t>(frame, 32, p.channel);
  writeAt<uint32_t>(frame, 36, p.channel);
  writeAt<uint16_t>(frame, 40, static_cast<uint16_t>(p.n));
  writeAt<uint32_t>(frame, 44, p.times);
  writeAt<uint32_t>(frame, 48, p.keys);
  if (charge(*call, 8)) return leaveAt(ctx, p, kind, Stop::kKeySearch);

  // The key search's frame: s0 to s2 and ra as the prologue and the call
  // set them.
  writeAt<uint64_t>(searchFrame, 0, sx(sp1 + 32));
  writeAt<uint64_t>(searchFrame, 8, sx(sp1 + (kind.rotation ? 16 : 4)));
  writeAt<uint64_t>(searchFrame, 16, kind.rotation ? sx(sp1 + 20) : gpr64(ctx, kA1));
  writeAt<uint64_t>(searchFrame, 24, kind.searchReturn);
  writeAt<uint32_t>(searchFrame, 32, timeBits);
  if (p.searched) {
    if (charge(*call, 8)) return leaveAt(ctx, p, kind, Stop::kBinarySearch);
    for (uint32_t i = 0; i < p.roundCount; ++i)
      if (charge(*call, 32)) return leaveAt(ctx, p, kind, Stop::kRound, i + 1);
  }

  // The key search's results and its return; s1, s2 and sp as it leaves
  // them are restored by the epilogue below, like everything the calls set.
  writeAt<uint32_t>(frame, kind.firstSlot, p.first);
  writeAt<uint32_t>(frame, kind.secondSlot, p.second);
  if (p.writeKept) writeAt<uint32_t>(p.kept, 0, p.keptValue);
  setRegisters(ctx, p.out, p.searched);

  // The tail.
  if (kind.rotation) {
    setGpr64(ctx, kAt, 0x3f800000);
    ctx->f[1] = 1.0f;
    ctx->f[2] = ctx->f[0];
    ctx->f[0] = 0.0f;
    ctx->fcr31 = guestfp::withCompare(ctx->fcr31, false);
  }
  setGpr64(ctx, kV0, sx(p.first));
  if (p.first == 0) {
    std::memset(p.vector, 0, 12);
    writeAt<uint32_t>(p.vector, 12, kind.rotation ? 0x3f800000u : std::bit_cast<uint32_t>(ctx->f[0]));
    setGpr64(ctx, kV0, 0);
  } else if (kind.rotation) {
    rotationTail(ctx, p, frame);
  } else {
    translationTail(ctx, p, frame);
  }

  // The epilogue.
  for (int i = 0; i < 4; ++i) setGpr64(ctx, kS0 + i, readAt<uint64_t>(frame, 64 + 8 * i));
  const uint64_t ra = readAt<uint64_t>(frame, 96);
  setGpr64(ctx, kRa, ra);
  ctx->f[20] = std::bit_cast<float>(readAt<uint32_t>(frame, 104));
  setGpr64(ctx, kSp, sx(sp));
  ctx->pc = static_cast<uint32_t>(ra);
  ctx->branch_pc = kind.returnBranch;
  ctx->in_delay_slot = false;
  return true;
}

void channelFootprint(R5900Context* ctx, Footprint* footprint, const ChannelKind& kind) {
  addRange(*footprint, gpr32(ctx, kSp) - 160, 160);
  addRange(*footprint, gpr32(ctx, kA1), 16);
  addRange(*footprint, gpr32(ctx, kGp) - kind.keptOffset, 4);
}

}  // namespace

bool nativeAnimationTranslation(uint8_t*, R5900Context* ctx, NativeCall* call) {
  return channelBody(ctx, call, kTranslation);
}
bool nativeAnimationRotation(uint8_t*, R5900Context* ctx, NativeCall* call) {
  return channelBody(ctx, call, kRotation);
}
void footprintAnimationTranslation(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  channelFootprint(ctx, footprint, kTranslation);
}
void footprintAnimationRotation(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  channelFootprint(ctx, footprint, kRotation);
}

}  // namespace zant::native
