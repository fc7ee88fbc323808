#include "gs/gs_raster_job.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_pixel_lane.h"
#include "gs/gs_pixel_rules.h"

namespace {

constexpr std::int32_t kNoRect = -1;

// Frame format class of a FRAME PSM; -1 refuses it.
int frameClassOf(std::uint8_t psm) {
  switch (psm) {
    case GsPsm::CT32: return 0;
    case GsPsm::CT24: return 1;
    case GsPsm::CT16:
    case GsPsm::CT16S: return 2;
    default: return -1;
  }
}

int depthClassOf(std::uint8_t psm) {
  switch (psm) {
    case GsPsm::Z32: return 0;
    case GsPsm::Z24: return 1;
    case GsPsm::Z16:
    case GsPsm::Z16S: return 2;
    default: return -1;
  }
}

int texelClassOf(std::uint8_t psm) {
  switch (psm) {
    case GsPsm::CT32:
    case GsPsm::Z32: return 0;
    case GsPsm::CT24:
    case GsPsm::Z24: return 1;
    case GsPsm::CT16:
    case GsPsm::CT16S:
    case GsPsm::Z16:
    case GsPsm::Z16S: return 2;
    case GsPsm::T8: return 3;
    case GsPsm::T8H: return 4;
    case GsPsm::T4: return 5;
    case GsPsm::T4HL: return 6;
    case GsPsm::T4HH: return 7;
    default: return -1;
  }
}

// Nearest integer, halves away from zero (lround), for coordinates in 1/16
// pixel; the float is exact in double, so adding 0.5 there is exact too.
inline std::int64_t roundToFixed(float x) {
  const double d = x;
  return d >= 0.0 ? gsTruncToInt(d + 0.5) : -static_cast<std::int64_t>(gsTruncToInt(-d + 0.5));
}

std::uint32_t allOnesIf(bool b) { return b ? 0xFFFFFFFFu : 0u; }

// Lanes of the setup arithmetic; each lane computes what the scalar
// expression computes.
using Float4 = float __attribute__((vector_size(16)));
using Double2 = double __attribute__((vector_size(16)));

// The texel coordinates of a vertex (U / 16 with FST, else S / Q and T / Q
// scaled by the texture size).
// U / 16 is exact, so it keeps the order of the U values.
inline float fstTexel(std::uint16_t raw) { return static_cast<float>(raw) / 16.0f; }
inline void vertexTexel(const RasterJob& job, const GsVertex& v, float& u, float& t) {
  if (job.fst) {
    u = fstTexel(v.u);
    t = fstTexel(v.v);
    return;
  }
  const float q = std::fabs(v.q) <= 1e-8f ? 1.0f : v.q;
  u = v.s / q * static_cast<float>(job.texWidth);
  t = v.t / q * static_cast<float>(job.texHeight);
}

// Decodes the drawing state other than the texture into the job's fields up
// to the texture switch, which it sets; false when a format is refused (the
// fields decoded so far stay written).
bool decodeFields(RasterJob& job, GSCpuBackend& backend, const GsPrimitive& snapshot, bool textured) {
  const GsContextRegs& c = snapshot.context;
  // 1. Memory.
  job.textureMemory = backend.memory();
  job.backend = &backend;
  job.frameMemory = backend.memory();
  job.frameMemoryMask = kGsLocalMemorySize - 1;
  // 2. Format classes.
  const int fc = frameClassOf(c.frame.psm);
  const int dc = depthClassOf(c.zbuf.psm);
  if (fc < 0 || dc < 0) return false;
  job.frameClass = static_cast<std::uint8_t>(fc);
  job.depthClass = static_cast<std::uint8_t>(dc);
  job.framePsm = c.frame.psm;
  // 3. Addressing.
  const std::uint32_t width = c.frame.fbw == 0 ? 1 : c.frame.fbw;
  job.frame = backend.jobSwizzle(0).get(c.frame.psm, c.frame.fbp * 32, width);
  job.depth = backend.jobSwizzle(1).get(c.zbuf.psm, c.zbuf.zbp * 32, width);
  if (!job.frame.table || !job.depth.table) return false;
  // 4. Masks, scissor, tests, blending, fog.
  job.fbmsk = c.frame.fbmsk;
  job.zmsk = c.zbuf.zmsk ? 1 : 0;
  job.scissorX0 = c.scissor.scax0;
  job.scissorX1 = c.scissor.scax1;
  job.scissorY0 = c.scissor.scay0;
  job.scissorY1 = c.scissor.scay1;
  const std::uint64_t test = c.test;
  job.ate = test & 1;
  job.atst = (test >> 1) & 7;
  job.aref = (test >> 4) & 0xFF;
  job.afail = (test >> 12) & 3;
  job.date = job.frameClass == 1 ? 0 : (test >> 14) & 1;
  job.datm = (test >> 15) & 1;
  job.ztst = (test >> 17) & 3;
  job.abe = snapshot.prim.abe ? 1 : 0;
  job.pabe = snapshot.pabe ? 1 : 0;
  job.blendA = c.alpha & 3;
  job.blendB = (c.alpha >> 2) & 3;
  job.blendC = (c.alpha >> 4) & 3;
  job.blendD = (c.alpha >> 6) & 3;
  job.blendFix = (c.alpha >> 32) & 0xFF;
  job.maskA0 = allOnesIf(job.blendA == 0);
  job.maskA1 = allOnesIf(job.blendA == 1);
  job.maskB0 = allOnesIf(job.blendB == 0);
  job.maskB1 = allOnesIf(job.blendB == 1);
  job.maskD0 = allOnesIf(job.blendD == 0);
  job.maskD1 = allOnesIf(job.blendD == 1);
  job.fba = c.fba & 1;
  job.fge = snapshot.prim.fge ? 1 : 0;
  job.fogR = snapshot.fogColour.r;
  job.fogG = snapshot.fogColour.g;
  job.fogB = snapshot.fogColour.b;
  job.tme = textured ? 1 : 0;
  return true;
}

// Decodes the texture state into the job's fields after the texture switch
// (which decodeFields set); false when a format is refused (the fields
// decoded so far stay written). Reads only the registers kTextureKeyMask
// keeps.
bool decodeTextureFields(RasterJob& job, GSCpuBackend& backend, const GsPrimitive& snapshot) {
  const GsContextRegs& c = snapshot.context;
  // 5. Texture.
  const GsTex0State& t = c.tex0;
  const int tc = texelClassOf(t.psm);
  if (tc < 0) return false;
  job.texelClass = static_cast<std::uint8_t>(tc);
  // 6. Texture addressing and the decoded registers.
  job.texture = backend.jobSwizzle(2).get(t.psm, t.tbp0, t.tbw);
  if (!job.texture.table) return false;
  job.fst = snapshot.prim.fst ? 1 : 0;
  job.linear = snapshot.linearFilter ? 1 : 0;
  job.tfx = t.tfx;
  job.tcc = t.tcc;
  job.texturePsm = t.psm;
  job.ta0 = snapshot.texa.ta0;
  job.aem = snapshot.texa.aem;
  job.ta1 = snapshot.texa.ta1;
  job.texWidth = snapshot.texWidth;
  job.texHeight = snapshot.texHeight;
  job.wms = c.clamp & 3;
  job.wmt = (c.clamp >> 2) & 3;
  job.minU = (c.clamp >> 4) & 0x3FF;
  job.maxU = (c.clamp >> 14) & 0x3FF;
  job.minV = (c.clamp >> 24) & 0x3FF;
  job.maxV = (c.clamp >> 34) & 0x3FF;
  job.cpsm = t.cpsm;
  job.csm = t.csm;
  job.csa = t.csa;
  job.tbp0 = t.tbp0;
  job.tbw = t.tbw;
  // 7. Wrap fields.
  job.regionRepeat = (job.wms == 3 || job.wmt == 3) ? 1 : 0;
  job.uMask = job.wms != 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(job.texWidth - 1);
  job.uLower = job.wms == 2 ? job.minU : 0;
  job.uUpper = job.wms == 2 ? job.maxU : static_cast<std::uint32_t>(job.texWidth - 1);
  job.vMask = job.wmt != 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(job.texHeight - 1);
  job.vLower = job.wmt == 2 ? job.minV : 0;
  job.vUpper = job.wmt == 2 ? job.maxV : static_cast<std::uint32_t>(job.texHeight - 1);
  return true;
}

// The CLUT colour cache follows the settings and the CLUT buffer.
void followClutSettings(const RasterJob& job, GSCpuBackend& backend) {
  const std::uint64_t key =
      ((((((((job.aem ? 0x100ull : 0ull) | job.ta1) << 8 | job.ta0) << 8 | job.texturePsm) << 8 | job.csa) << 8 |
         job.csm)
        << 8) |
       job.cpsm);
  GsClutColourCache& cache = backend.clutColourCache();
  if (key != cache.key || backend.clutBufferGeneration() != cache.decodedForGeneration) {
    const std::uint32_t old = cache.generation;
    cache.generation = old + 1;
    cache.key = key;
    cache.decodedForGeneration = backend.clutBufferGeneration();
    if (old == 0xFFFFFFFFu) {
      std::fill(std::begin(cache.stamps), std::end(cache.stamps), 0u);
      cache.generation = 1;
    }
  }
}

// How many leading bytes of the job the decoding writes: decodeFields up to
// TME, decodeTextureFields the rest up to the wrap fields.
constexpr std::size_t kUntexturedFieldBytes = offsetof(RasterJob, tme) + 1;
constexpr std::size_t kTexturedFieldBytes = offsetof(RasterJob, decodedCopy);
static_assert(kTexturedFieldBytes <= sizeof(GsJobStateSlot::fields));
static_assert(kTexturedFieldBytes - kUntexturedFieldBytes >= 32);

// Copies the first N bytes (a constant of at least 32) in 32-byte pieces,
// the last piece ending at N, each through one 32-byte vector (a plain
// 32-byte copy goes in 16-byte halves). A string move instead costs more
// than the whole copy at these sizes.
using Bytes32 = std::uint64_t __attribute__((vector_size(32)));
// copyBytes<B, E> copies bytes B to E the same way, the last piece ending
// at E.
template <std::size_t B, std::size_t E>
inline void copyBytes(void* to, const void* from) {
  static_assert(E - B >= 32);
  auto* d = static_cast<std::uint8_t*>(to);
  const auto* s = static_cast<const std::uint8_t*>(from);
  auto piece = [&](std::size_t at) {
    Bytes32 v;
    __builtin_memcpy(&v, s + at, sizeof v);
    __builtin_memcpy(d + at, &v, sizeof v);
  };
#pragma GCC unroll 8
  for (std::size_t i = B; i + 32 <= E; i += 32) piece(i);
  if constexpr ((E - B) % 32 != 0) piece(E - 32);
}
template <std::size_t N>
inline void copyLeadingBytes(void* to, const void* from) {
  copyBytes<0, N>(to, from);
}

// The key of a drawing state: the last bytes of the primitive, from its
// context registers on, each byte kept by kStateKeyMask when the decoding
// reads it (padding and registers it ignores are masked out, so they never
// make two equal states differ). kTextureKeyMask keeps those of them that
// only decodeTextureFields reads; decodeFields reads the others.
constexpr std::size_t kStateKeyBytes = sizeof(GsJobStateSlot::registers);
constexpr std::size_t kStateKeyStart = sizeof(GsPrimitive) - kStateKeyBytes;
static_assert(kStateKeyBytes % 32 == 0 && sizeof(GsPrimitive) >= kStateKeyBytes);
static_assert(kStateKeyStart <= offsetof(GsPrimitive, context));

struct StateKeyMask {
  alignas(32) std::uint8_t bytes[kStateKeyBytes] = {};
  constexpr void keep(std::size_t offset, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes[offset - kStateKeyStart + i] = 0xFF;
  }
};

constexpr std::size_t kContext = offsetof(GsPrimitive, context);
constexpr std::size_t kPrim = offsetof(GsPrimitive, prim);

// The registers decodeFields reads.
constexpr void keepDrawingRegisters(StateKeyMask& m) {
  constexpr std::size_t c = kContext;
  constexpr std::size_t f = c + offsetof(GsContextRegs, frame), z = c + offsetof(GsContextRegs, zbuf);
  m.keep(f + offsetof(GsFrameReg, fbp), sizeof(GsFrameReg::fbp));
  m.keep(f + offsetof(GsFrameReg, fbw), sizeof(GsFrameReg::fbw));
  m.keep(f + offsetof(GsFrameReg, psm), sizeof(GsFrameReg::psm));
  m.keep(f + offsetof(GsFrameReg, fbmsk), sizeof(GsFrameReg::fbmsk));
  m.keep(z + offsetof(GsZbufReg, zbp), sizeof(GsZbufReg::zbp));
  m.keep(z + offsetof(GsZbufReg, psm), sizeof(GsZbufReg::psm));
  m.keep(z + offsetof(GsZbufReg, zmsk), sizeof(GsZbufReg::zmsk));
  m.keep(c + offsetof(GsContextRegs, scissor), sizeof(GsScissor));
  m.keep(c + offsetof(GsContextRegs, test), sizeof(GsContextRegs::test));
  m.keep(c + offsetof(GsContextRegs, alpha), sizeof(GsContextRegs::alpha));
  m.keep(c + offsetof(GsContextRegs, fba), sizeof(GsContextRegs::fba));
  m.keep(kPrim + offsetof(GsPrimAttributes, abe), 1);
  m.keep(kPrim + offsetof(GsPrimAttributes, fge), 1);
  m.keep(offsetof(GsPrimitive, pabe), 1);
  m.keep(offsetof(GsPrimitive, fogColour), sizeof(GsRgb));
}

// The registers decodeTextureFields reads.
constexpr void keepTextureRegisters(StateKeyMask& m) {
  constexpr std::size_t t = kContext + offsetof(GsContextRegs, tex0);
  m.keep(kContext + offsetof(GsContextRegs, clamp), sizeof(GsContextRegs::clamp));
  m.keep(t + offsetof(GsTex0State, tbp0), sizeof(GsTex0State::tbp0));
  m.keep(t + offsetof(GsTex0State, tbw), 1);
  m.keep(t + offsetof(GsTex0State, psm), 1);
  m.keep(t + offsetof(GsTex0State, tcc), 1);
  m.keep(t + offsetof(GsTex0State, tfx), 1);
  m.keep(t + offsetof(GsTex0State, cpsm), 1);
  m.keep(t + offsetof(GsTex0State, csm), 1);
  m.keep(t + offsetof(GsTex0State, csa), 1);
  m.keep(kPrim + offsetof(GsPrimAttributes, fst), 1);
  m.keep(offsetof(GsPrimitive, texa), sizeof(GsTexaState));
  m.keep(offsetof(GsPrimitive, texWidth), sizeof(GsPrimitive::texWidth));
  m.keep(offsetof(GsPrimitive, texHeight), sizeof(GsPrimitive::texHeight));
  m.keep(offsetof(GsPrimitive, linearFilter), 1);
}

constexpr StateKeyMask makeStateKeyMask(bool drawing, bool texture) {
  StateKeyMask m;
  if (drawing) keepDrawingRegisters(m);
  if (texture) keepTextureRegisters(m);
  return m;
}
constexpr StateKeyMask kStateKeyMask = makeStateKeyMask(true, true);
constexpr StateKeyMask kTextureKeyMask = makeStateKeyMask(false, true);

constexpr bool masksAreDisjoint() {
  const StateKeyMask drawing = makeStateKeyMask(true, false);
  for (std::size_t i = 0; i < kStateKeyBytes; ++i)
    if ((drawing.bytes[i] & kTextureKeyMask.bytes[i]) != 0) return false;
  return true;
}
static_assert(masksAreDisjoint());

// The masked chunk of the registers at byte i of the key (by reference: a
// 32-byte vector passed by value has another ABI without AVX).
inline void maskedChunk(Bytes32& v, const std::uint8_t* registers, std::size_t i) {
  Bytes32 mask;
  __builtin_memcpy(&v, registers + i, sizeof v);
  __builtin_memcpy(&mask, kStateKeyMask.bytes + i, sizeof mask);
  v &= mask;
}

inline bool allZero(const Bytes32& v) { return ((v[0] | v[1]) | (v[2] | v[3])) == 0; }

// Which parts of the kept state match the registers now.
struct KeptStateMatch {
  bool drawing = false;  // the fields up to the texture switch
  bool texture = false;  // the texture fields after it
};

// Decodes the parts of the leading fields that the kept state does not
// match, copies the others from it, and keeps what was decoded with its key
// when no format is refused.
[[gnu::noinline]] bool decodeAndKeepFields(RasterJob& job, GSCpuBackend& backend, const GsPrimitive& snapshot,
                                           bool textured, KeptStateMatch match) {
  GsJobStateSlot& slot = backend.jobState();
  if (match.drawing) {
    copyLeadingBytes<kUntexturedFieldBytes>(&job, slot.fields);
    job.tme = textured ? 1 : 0;
  } else if (!decodeFields(job, backend, snapshot, textured)) {
    return false;
  }
  const bool decodeTexture = textured && !match.texture;
  if (decodeTexture) {
    if (!decodeTextureFields(job, backend, snapshot)) return false;
  } else if (textured) {
    copyBytes<kUntexturedFieldBytes, kTexturedFieldBytes>(&job, slot.fields);
  }
  // The key bytes of each part decoded now replace the kept ones. Kept bytes
  // that matched equal the new ones, so only an untextured job decoded anew
  // leaves kept texture bytes that may differ.
  const auto* registers = reinterpret_cast<const std::uint8_t*>(&snapshot) + kStateKeyStart;
  const bool keepTextureBytes = !match.drawing && !textured;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kStateKeyBytes; i += 32) {
    Bytes32 now;
    maskedChunk(now, registers, i);
    if (keepTextureBytes) {
      Bytes32 kept, texture;
      __builtin_memcpy(&kept, slot.registers + i, sizeof kept);
      __builtin_memcpy(&texture, kTextureKeyMask.bytes + i, sizeof texture);
      now = (now & ~texture) | (kept & texture);
    }
    __builtin_memcpy(slot.registers + i, &now, sizeof now);
  }
  if (!match.drawing) {
    slot.memory = backend.memory();
    copyLeadingBytes<kUntexturedFieldBytes>(slot.fields, &job);
    slot.filled = true;
  }
  if (decodeTexture) {
    copyBytes<kUntexturedFieldBytes, kTexturedFieldBytes>(slot.fields, &job);
    slot.textureFilled = true;
  }
  return true;
}

// The leading fields: copied from the back end's kept state where the
// registers are those it was decoded from, else decoded (and kept when no
// format is refused).
inline bool setupFields(RasterJob& job, GSCpuBackend& backend, const GsPrimitive& snapshot, bool textured) {
  GsJobStateSlot& slot = backend.jobState();
  const auto* registers = reinterpret_cast<const std::uint8_t*>(&snapshot) + kStateKeyStart;
  Bytes32 drawingDiffers = {}, textureDiffers = {};
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kStateKeyBytes; i += 32) {
    Bytes32 now, kept, texture;
    maskedChunk(now, registers, i);
    __builtin_memcpy(&kept, slot.registers + i, sizeof kept);
    __builtin_memcpy(&texture, kTextureKeyMask.bytes + i, sizeof texture);
    const Bytes32 differs = now ^ kept;
    drawingDiffers |= differs & ~texture;
    textureDiffers |= differs & texture;
  }
  KeptStateMatch match;
  match.drawing = slot.filled && slot.memory == backend.memory() && allZero(drawingDiffers);
  match.texture = slot.textureFilled && allZero(textureDiffers);
  if (match.drawing && (match.texture || !textured)) [[likely]] {
    if (textured)
      copyLeadingBytes<kTexturedFieldBytes>(&job, slot.fields);
    else
      copyLeadingBytes<kUntexturedFieldBytes>(&job, slot.fields);
    job.tme = textured ? 1 : 0;
  } else if (!decodeAndKeepFields(job, backend, snapshot, textured, match)) {
    return false;
  }
  if (textured && job.texelClass >= 3) followClutSettings(job, backend);
  return true;
}

}  // namespace

constinit const RasterJob RasterJob::blank{BlankTag{}};

// The compiler makes the copy of the constant a loop of 32-byte zero stores
// and the few non-zero fields; this file's compile options keep that loop
// from being a string store.
RasterJob::RasterJob() : RasterJob(blank) {}

bool RasterJob::setup(RasterJob& job, GSCpuBackend& backend, const GsPrimitive& snapshot) {
  job.context = &snapshot;
  return setupFields(job, backend, snapshot, snapshot.prim.tme != 0);
}

GsTexelRange texelRangeForAxis(float low, float high, std::int32_t size, std::uint8_t mode, std::int32_t minimum,
                               std::int32_t maximum, bool linear, float margin) {
  GsTexelRange r;
  r.lower = 0;
  r.upper = size - 1;
  if (mode == 3) {
    r.lower = maximum;
    r.upper = minimum | maximum;
    return r;
  }
  // NaN compares false everywhere; it reads as far outside.
  if (!(low > -32768.0f) || !(high < 32768.0f)) {
    if (mode == 2) {
      r.lower = std::min(minimum, maximum);
      r.upper = std::max(minimum, maximum);
    }
    return r;
  }
  low -= margin;
  high += margin;
  std::int32_t lo, hi;
  if (linear) {
    lo = gsFloorToInt(low - 0.5f);
    hi = gsFloorToInt(high - 0.5f) + 1;
  } else {
    lo = gsFloorToInt(low);
    hi = gsTruncToInt(high);
  }
  if (mode == 2) {
    if (maximum < minimum) {
      r.lower = maximum;
      r.upper = minimum;
    } else {
      r.lower = std::clamp(lo, minimum, maximum);
      r.upper = std::clamp(hi, minimum, maximum);
    }
    return r;
  }
  if (lo >= 0 && hi <= size - 1) {
    r.lower = lo;
    r.upper = hi;
    return r;
  }
  if (mode == 0) {
    if (static_cast<std::int64_t>(hi) - lo + 1 < size) {
      r.wrapLower = lo;
      r.wrapUpper = hi;
    }
    return r;
  }
  r.lower = std::clamp(lo, 0, size - 1);
  r.upper = std::clamp(hi, 0, size - 1);
  return r;
}

// Flattened: both axes' ranges inlined rather than called cost a third less.
[[gnu::flatten]] void RasterJob::computeTexelRect(RasterJob& job, float uFirst, float vFirst, float uLast, float vLast,
                                                  float margin) {
  if (!job.tme) {
    job.texelU0 = 0;
    job.texelU1 = job.texWidth - 1;
    job.texelV0 = 0;
    job.texelV1 = job.texHeight - 1;
    job.repeatU0 = job.repeatV0 = 0;
    job.repeatU1 = job.repeatV1 = -1;
    return;
  }
  const GsTexelRange u =
      texelRangeForAxis(std::min(uFirst, uLast), std::max(uFirst, uLast), job.texWidth, job.wms,
                        static_cast<std::int32_t>(job.minU), static_cast<std::int32_t>(job.maxU), job.linear, margin);
  const GsTexelRange v =
      texelRangeForAxis(std::min(vFirst, vLast), std::max(vFirst, vLast), job.texHeight, job.wmt,
                        static_cast<std::int32_t>(job.minV), static_cast<std::int32_t>(job.maxV), job.linear, margin);
  job.texelU0 = u.lower;
  job.texelU1 = u.upper;
  job.texelV0 = v.lower;
  job.texelV1 = v.upper;
  job.repeatU0 = u.wrapLower;
  job.repeatU1 = u.wrapUpper;
  job.repeatV0 = v.wrapLower;
  job.repeatV1 = v.wrapUpper;
}

namespace {

// The R, G, B and A planes in four lanes, each lane computing what the one
// plane's expression computes, interleaved into the four Plane fields.
using Lanes4 = std::int32_t __attribute__((vector_size(16)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));
static_assert(offsetof(GsVertex, a) == offsetof(GsVertex, r) + 3);
static_assert(offsetof(RasterJob, planeA) == offsetof(RasterJob, planeR) + 3 * sizeof(RasterJob::Plane) &&
              sizeof(RasterJob::Plane) == 3 * sizeof(float));
inline void colourPlanes(RasterJob& job, const GsVertex* v) {
  Float4 c[3];
  for (int i = 0; i < 3; ++i) {
    std::int32_t rgba;
    __builtin_memcpy(&rgba, &v[i].r, sizeof rgba);
    // The four bytes widened to four lanes (16 is a zero byte).
    const Bytes16 widened = __builtin_shuffle(reinterpret_cast<Bytes16>(Lanes4{rgba, 0, 0, 0}), Bytes16{},
                                              Bytes16{0, 16, 16, 16, 1, 16, 16, 16, 2, 16, 16, 16, 3, 16, 16, 16});
    c[i] = __builtin_convertvector(reinterpret_cast<Lanes4>(widened), Float4);
  }
  const Float4 d0 = c[0] - c[2], d1 = c[1] - c[2];
  const Float4 dx = d0 * job.dl0dx + d1 * job.dl1dx;
  const Float4 dy = d0 * job.dl0dy + d1 * job.dl1dy;
  // value, dx, dy of R, then of G, B and A.
  const Float4 out[3] = {
      __builtin_shuffle(__builtin_shuffle(c[2], dx, Lanes4{0, 4, 1, 5}), dy, Lanes4{0, 1, 4, 2}),
      __builtin_shuffle(__builtin_shuffle(dx, dy, Lanes4{1, 5, 2, 6}), c[2], Lanes4{0, 1, 6, 2}),
      __builtin_shuffle(dy, __builtin_shuffle(c[2], dx, Lanes4{3, 7, 3, 7}), Lanes4{2, 4, 5, 3}),
  };
  __builtin_memcpy(&job.planeR, out, sizeof out);
}

}  // namespace

bool RasterJob::setupTriangle(GSCpuBackend& backend, const GsPrimitive& primitive, RasterJob& job) {
  if (!setup(job, backend, primitive)) return false;
  const GsContextRegs& c = primitive.context;
  const float ox = static_cast<float>(c.xyoffset.ofx >> 4);
  const float oy = static_cast<float>(c.xyoffset.ofy >> 4);
  float x[3], y[3];
  for (int i = 0; i < 3; ++i) {
    x[i] = primitive.vertices[i].x - ox;
    y[i] = primitive.vertices[i].y - oy;
  }
  copyLeadingBytes<sizeof job.vertices>(job.vertices, primitive.vertices);
  job.sprite = 0;
  job.line = 0;
  job.gouraud = primitive.prim.iip ? 1 : 0;
  job.x0 = 0;
  job.x1 = kNoRect;
  job.y0 = 0;
  job.y1 = kNoRect;
  const float area = (y[0] - y[2]) * (x[2] - x[1]) + (y[1] - y[2]) * (x[0] - x[2]);
  if (!(std::fabs(area) >= 0.001f)) return true;

  const float minX = std::min({x[0], x[1], x[2]}), maxX = std::max({x[0], x[1], x[2]});
  const float minY = std::min({y[0], y[1], y[2]}), maxY = std::max({y[0], y[1], y[2]});
  job.x0 = std::clamp(gsFloorToInt(minX), job.scissorX0, job.scissorX1);
  job.x1 = std::clamp(-gsFloorToInt(-maxX), job.scissorX0, job.scissorX1);
  job.y0 = std::clamp(gsFloorToInt(minY), job.scissorY0, job.scissorY1);
  job.y1 = std::clamp(-gsFloorToInt(-maxY), job.scissorY0, job.scissorY1);

  // Barycentric planes relative to the third vertex.
  const float inv = 1.0f / area;
  job.refX = x[2];
  job.refY = y[2];
  job.dl0dx = inv * (y[1] - y[2]);
  job.dl1dx = inv * (y[2] - y[0]);
  job.dl2dx = -job.dl0dx - job.dl1dx;
  job.dl0dy = inv * (x[2] - x[1]);
  job.dl1dy = inv * (x[0] - x[2]);
  job.dl2dy = -job.dl0dy - job.dl1dy;
  job.l0 = 0.0f;
  job.l1 = 0.0f;
  job.l2 = 1.0f;
  // 1 / d, 0 where d is 0, for the three x steps in one division.
  const Float4 steps = {job.dl0dx, job.dl1dx, job.dl2dx, 1.0f};
  const Float4 inverses = steps != 0.0f ? 1.0f / steps : Float4{};
  job.invDl0dx = inverses[0];
  job.invDl1dx = inverses[1];
  job.invDl2dx = inverses[2];

  // Edges in 1/16 pixel.
  std::int64_t X[3], Y[3];
  for (int i = 0; i < 3; ++i) {
    X[i] = roundToFixed(x[i] * 16.0f);
    Y[i] = roundToFixed(y[i] * 16.0f);
  }
  job.refXFixed = static_cast<std::int32_t>(X[2]);
  job.refYFixed = static_cast<std::int32_t>(Y[2]);
  const std::int64_t k = (Y[0] - Y[2]) * (X[2] - X[1]) + (X[0] - X[2]) * (Y[1] - Y[2]);
  if (k != 0) {
    const std::int64_t m = k > 0 ? 1 : -1;
    job.edgeA0 = m * (Y[1] - Y[2]);
    job.edgeB0 = m * (X[2] - X[1]);
    job.edgeC0 = 0;
    job.edgeA1 = m * (Y[2] - Y[0]);
    job.edgeB1 = m * (X[0] - X[2]);
    job.edgeC1 = 0;
    job.edgeA2 = m * (Y[0] - Y[1]);
    job.edgeB2 = m * (X[1] - X[0]);
    job.edgeC2 = k > 0 ? k : -k;
    job.tie0 = (job.edgeA0 > 0 || (job.edgeA0 == 0 && job.edgeB0 > 0)) ? 1 : 0;
    job.tie1 = (job.edgeA1 > 0 || (job.edgeA1 == 0 && job.edgeB1 > 0)) ? 1 : 0;
    job.tie2 = (job.edgeA2 > 0 || (job.edgeA2 == 0 && job.edgeB2 > 0)) ? 1 : 0;
  }

  // Attribute planes.
  const GsVertex* v = primitive.vertices;
  auto plane = [&](float p0, float p1, float p2) {
    Plane p;
    p.value = p2;
    p.dx = (p0 - p2) * job.dl0dx + (p1 - p2) * job.dl1dx;
    p.dy = (p0 - p2) * job.dl0dy + (p1 - p2) * job.dl1dy;
    return p;
  };
  // Planes the drawing never reads stay at their defaults: colour without
  // Gouraud shading (the third vertex's is drawn), fog when it is off.
  if (job.gouraud) colourPlanes(job, v);
  if (job.fge) job.planeFog = plane(v[0].f, v[1].f, v[2].f);
  job.zValue = v[2].z;
  // Both Z steps at once, in double.
  const Double2 zSteps = (v[0].z - v[2].z) * Double2{job.dl0dx, job.dl0dy} +
                         (v[1].z - v[2].z) * Double2{job.dl1dx, job.dl1dy};
  job.zDx = zSteps[0];
  job.zDy = zSteps[1];
  if (job.tme) {
    float uMin, uMax, vMin, vMax;
    if (job.fst) {
      job.planeU = plane(v[0].u, v[1].u, v[2].u);
      job.planeV = plane(v[0].v, v[1].v, v[2].v);
      uMin = fstTexel(std::min({v[0].u, v[1].u, v[2].u}));
      uMax = fstTexel(std::max({v[0].u, v[1].u, v[2].u}));
      vMin = fstTexel(std::min({v[0].v, v[1].v, v[2].v}));
      vMax = fstTexel(std::max({v[0].v, v[1].v, v[2].v}));
    } else {
      job.planeU = plane(v[0].s, v[1].s, v[2].s);
      job.planeV = plane(v[0].t, v[1].t, v[2].t);
      job.planeQ = plane(v[0].q, v[1].q, v[2].q);
      float u[3], t[3];
      for (int i = 0; i < 3; ++i) vertexTexel(job, v[i], u[i], t[i]);
      uMin = std::min({u[0], u[1], u[2]});
      uMax = std::max({u[0], u[1], u[2]});
      vMin = std::min({t[0], t[1], t[2]});
      vMax = std::max({t[0], t[1], t[2]});
    }
    const float margin =
        std::max({std::fabs(uMin), std::fabs(uMax), std::fabs(vMin), std::fabs(vMax)}) * 0.00001f + 0.05f;
    computeTexelRect(job, uMin, vMin, uMax, vMax, margin);
  }
  return true;
}

void spriteAxisSetup(const RasterJob& job, GsSpriteAxis& result, float a, float b, std::int32_t offset,
                     std::uint16_t ta, std::uint16_t tb, bool snapToTop) {
  std::int64_t h = roundToFixed(16.0f * a) - offset;
  std::int64_t l = roundToFixed(16.0f * b) - offset;
  result.swapped = l < h;
  std::int64_t o = std::min(h, l), m = std::max(h, l);
  result.tTop = result.swapped ? tb : ta;
  result.tBottom = result.swapped ? ta : tb;
  if (snapToTop && !result.swapped && o >= 1 && o <= 15) {
    m -= o;
    o = 0;
  }
  result.first = static_cast<std::int32_t>((o + 15) >> 4);
  result.count = o == m ? 1 : static_cast<std::int32_t>(((m + 15) >> 4) - result.first);
  result.exactStep = false;
  result.size = 0.0f;
  result.startOffset = 0.0f;
  if (result.count <= 0 || !job.tme) return;
  result.size = static_cast<float>(m - o) / 16.0f;
  result.startOffset = static_cast<float>(std::int64_t{result.first} * 16 - o) / 16.0f;
  const bool fraction = ((m - o) & 15) != 0;
  // As for u: no exact step over a zero height (one row, sampled half way
  // between the two ends' whole texels).
  if (o == m) return;
  if (!job.fst) {
    result.exactStep = fraction;
  } else if (fraction) {
    result.exactStep = true;
  } else {
    const bool bothHalf = (result.tTop & 15) == 8 && (result.tBottom & 15) == 8;
    result.exactStep = (std::int64_t{result.tBottom} - result.tTop != m - o) && !bothHalf;
  }
}

bool RasterJob::setupSprite(GSCpuBackend& backend, const GsPrimitive& primitive, RasterJob& job, bool floatEdges) {
  if (!setup(job, backend, primitive)) return false;
  const GsContextRegs& c = primitive.context;
  const GsVertex& v0 = primitive.vertices[0];
  const GsVertex& v1 = primitive.vertices[1];
  copyLeadingBytes<2 * sizeof(GsVertex)>(job.vertices, primitive.vertices);
  job.sprite = 1;
  job.line = 0;
  job.gouraud = primitive.prim.iip ? 1 : 0;
  job.x0 = 0;
  job.x1 = kNoRect;
  job.y0 = 0;
  job.y1 = kNoRect;

  // 1. Horizontal extent in 12.4.
  std::int64_t d = roundToFixed(16.0f * v0.x) - c.xyoffset.ofx;
  std::int64_t e = roundToFixed(16.0f * v1.x) - c.xyoffset.ofx;
  std::uint16_t uLeftRaw = v0.u, uRightRaw = v1.u;
  const bool swappedX = e < d;
  if (swappedX) {
    std::swap(d, e);
    std::swap(uLeftRaw, uRightRaw);
  }
  std::int32_t first = static_cast<std::int32_t>((d + 15) >> 4);
  std::int32_t count = d == e ? 1 : static_cast<std::int32_t>(((e + 15) >> 4) - first);
  // 2. Exact u step.
  bool exactU = false;
  float width = 0.0f, leftOffset = 0.0f;
  if (d != e && count > 0 && job.tme) {
    width = static_cast<float>(e - d) / 16.0f;
    leftOffset = static_cast<float>(((d + 15) & ~std::int64_t{15}) - d) / 16.0f;
    const bool fraction = ((e - d) & 15) != 0;
    if (job.fst) {
      const std::int64_t span = std::int64_t{uRightRaw} - uLeftRaw;
      if (fraction || span != e - d)
        exactU = !(!fraction && (uLeftRaw & 15) == 8 && (uRightRaw & 15) == 8);
      else
        exactU = job.linear && (d & 15) != 0;
    } else {
      exactU = fraction;
    }
  }
  // 3. Vertical extent.
  const bool snapToTop = backend.displayedFrameBase >= 0 &&
                         static_cast<std::int64_t>(c.frame.fbp) == backend.displayedFrameBase &&
                         static_cast<std::int64_t>(c.frame.fbw) == backend.displayedFrameWidth;
  GsSpriteAxis rows;
  spriteAxisSetup(job, rows, v0.y, v1.y, c.xyoffset.ofy, v0.v, v1.v, snapToTop);
  // 4. Float edges.
  float edgeMin = 0.0f, edgeMax = 0.0f;
  if (floatEdges) {
    const float ox = static_cast<float>(c.xyoffset.ofx) / 16.0f;
    edgeMin = std::min(v0.x - ox, v1.x - ox);
    edgeMax = std::max(v0.x - ox, v1.x - ox);
    first = -gsFloorToInt(-(edgeMin - 0.5f));
    count = std::max(1, -gsFloorToInt(-(edgeMax - 0.5f)) - first);
    exactU = false;
  }
  // 5. The drawn rectangle.
  const std::int32_t last = static_cast<std::int32_t>(std::int64_t{first} + count - 1);
  const std::int32_t lastRow = static_cast<std::int32_t>(std::int64_t{rows.first} + rows.count - 1);
  if (count < 1 || rows.count < 1 || last < job.scissorX0 || first > job.scissorX1 || lastRow < job.scissorY0 ||
      rows.first > job.scissorY1)
    return true;
  job.x0 = std::max(first, job.scissorX0);
  job.x1 = std::min(last, job.scissorX1);
  job.y0 = std::max(rows.first, job.scissorY0);
  job.y1 = std::min(lastRow, job.scissorY1);
  job.spriteColumn = first;
  job.spriteRow = rows.first;
  job.spriteColumns = static_cast<float>(count);
  job.spriteRows = static_cast<float>(rows.count);
  job.floatEdge = floatEdges ? 1 : 0;
  job.floatEdgeMin = edgeMin;
  job.floatEdgeMax = edgeMax;
  if (!job.tme) return true;

  // 6. Texture edges.
  float uL, uR, vT, vB;
  if (job.fst) {
    auto texel = [](std::uint16_t raw, bool exact) {
      return exact ? static_cast<float>(raw) / 16.0f : static_cast<float>(raw >> 4);
    };
    uL = texel(uLeftRaw, exactU);
    uR = texel(uRightRaw, exactU);
    vT = texel(rows.tTop, rows.exactStep);
    vB = texel(rows.tBottom, rows.exactStep);
  } else {
    float u0, t0, u1, t1;
    vertexTexel(job, v0, u0, t0);
    vertexTexel(job, v1, u1, t1);
    uL = swappedX ? u1 : u0;
    uR = swappedX ? u0 : u1;
    vT = rows.swapped ? t1 : t0;
    vB = rows.swapped ? t0 : t1;
  }
  // 7. Exact steps.
  if (exactU) {
    const float du = (uR - uL) / width;
    uL += (leftOffset - 0.5f) * du;
    uR = uL + static_cast<float>(count) * du;
  }
  if (rows.exactStep) {
    const float dv = (vB - vT) / rows.size;
    vT += (rows.startOffset - 0.5f) * dv;
    vB = vT + static_cast<float>(rows.count) * dv;
  }
  // 8. Float edges.
  if (floatEdges) {
    if (job.linear && std::fabs(uR - uL) > 1.0f) {
      const float half = uR > uL ? 0.5f : -0.5f;
      uL += half;
      uR -= half;
    }
    job.floatEdgeULeft = uL;
    job.floatEdgeURight = uR;
    const float r = (uR - uL) / std::max(edgeMax - edgeMin, 1.0f / 16.0f);
    uL += (static_cast<float>(first) - edgeMin) * r;
    uR = uL + static_cast<float>(count) * r;
  }
  // 9. The stored edges.
  job.uLeft = uL;
  job.uRight = uR;
  job.vTop = vT;
  job.vBottom = vB;
  // 10. Texel rectangle.
  auto at = [](std::int32_t p, std::int32_t start, float n, float lo, float hi) {
    return (static_cast<float>(p - start) + 0.5f) * (hi - lo) / n + lo;
  };
  float uFirst = at(job.x0, first, job.spriteColumns, uL, uR);
  float uLast = at(job.x1, first, job.spriteColumns, uL, uR);
  float vFirst = at(job.y0, rows.first, job.spriteRows, vT, vB);
  float vLast = at(job.y1, rows.first, job.spriteRows, vT, vB);
  if (job.fst) {
    uFirst = gsQuantiseFst(uFirst);
    uLast = gsQuantiseFst(uLast);
    vFirst = gsQuantiseFst(vFirst);
    vLast = gsQuantiseFst(vLast);
  }
  if (floatEdges) {
    uFirst = job.floatEdgeULeft;
    uLast = job.floatEdgeURight;
  }
  computeTexelRect(job, uFirst, vFirst, uLast, vLast, job.fst ? 0.0f : 1.0f / 64.0f);
  return true;
}

bool RasterJob::setupLine(GSCpuBackend& backend, const GsPrimitive& primitive, RasterJob& job) {
  job.context = &primitive;
  if (!setupFields(job, backend, primitive, false)) return false;
  const GsContextRegs& c = primitive.context;
  const std::int32_t ox = c.xyoffset.ofx / 16, oy = c.xyoffset.ofy / 16;
  job.lineX0 = gsTruncToInt(primitive.vertices[0].x) - ox;
  job.lineY0 = gsTruncToInt(primitive.vertices[0].y) - oy;
  job.lineX1 = gsTruncToInt(primitive.vertices[1].x) - ox;
  job.lineY1 = gsTruncToInt(primitive.vertices[1].y) - oy;
  job.line = 1;
  job.sprite = 0;
  job.gouraud = primitive.prim.iip ? 1 : 0;
  copyLeadingBytes<2 * sizeof(GsVertex)>(job.vertices, primitive.vertices);
  const std::int32_t bx0 = std::min(job.lineX0, job.lineX1), bx1 = std::max(job.lineX0, job.lineX1);
  const std::int32_t by0 = std::min(job.lineY0, job.lineY1), by1 = std::max(job.lineY0, job.lineY1);
  job.x0 = 0;
  job.x1 = kNoRect;
  job.y0 = 0;
  job.y1 = kNoRect;
  if (bx1 < job.scissorX0 || bx0 > job.scissorX1 || by1 < job.scissorY0 || by0 > job.scissorY1) return true;
  job.x0 = std::max(bx0, job.scissorX0);
  job.x1 = std::min(bx1, job.scissorX1);
  job.y0 = std::max(by0, job.scissorY0);
  job.y1 = std::min(by1, job.scissorY1);
  return true;
}

void RasterJob::shadePixel(std::int32_t x, const GsRowAddress& frameRow, const GsRowAddress& depthRow, std::uint32_t z,
                           std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a,
                           std::uint32_t fog) const {
  if (ztst == 0) return;
  const std::uint32_t frameAt = frameRow.byteAddress(frame, x, frameClass == 2, frameMemoryMask);
  const std::uint32_t depthAt = depthRow.byteAddress(depth, x, depthClass == 2, frameMemoryMask);
  const std::uint32_t dest = gsJobReadsDestination(*this) ? gsReadDestination(*this, frameAt) : 0;
  const std::uint32_t stored = ztst >= 2 ? gsReadDepth(*this, depthAt) : 0;
  const GsLaneOutcome out = gsShadeLane(*this, z, r, g, b, a, fog, dest, stored);
  if (out.writeFrame) gsWriteFrame(*this, frameAt, out.value);
  if (out.writeDepth) gsWriteDepth(*this, depthAt, z);
}
