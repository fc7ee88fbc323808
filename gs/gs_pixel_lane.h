#pragma once

// The per-pixel stage of the software rasteriser split into its three parts:
// reading the destination and the stored depth, the arithmetic (fog, the
// tests, blending, FBA and the masks) and the writes. The one-pixel stage runs
// them in turn for one pixel; the eight-lane stage reads all its lanes first,
// computes, then writes lane by lane, so both give the same pixels.

#include <cstdint>

#include "gs/gs_pixel_rules.h"
#include "gs/gs_raster_job.h"
#include "platform/bytes.h"

// The destination pixel in the 32-bit layout: a 24-bit frame with alpha 0x80,
// a 16-bit one expanded.
inline std::uint32_t gsReadDestination(const RasterJob& job, std::uint32_t at) {
  if (job.frameClass == 0) return zant::bytes::load32(job.frameMemory + at);
  if (job.frameClass == 1) return (zant::bytes::load32(job.frameMemory + at) & 0x00FFFFFFu) | 0x80000000u;
  return gsExpand16(zant::bytes::load16(job.frameMemory + at));
}

// The stored depth by depth format, zero-extended.
inline std::uint32_t gsReadDepth(const RasterJob& job, std::uint32_t at) {
  if (job.depthClass == 0) return zant::bytes::load32(job.frameMemory + at);
  if (job.depthClass == 1) return zant::bytes::load32(job.frameMemory + at) & 0x00FFFFFFu;
  return zant::bytes::load16(job.frameMemory + at);
}

// Whether the job reads the destination at all (DATE, FBMSK, blending, or an
// alpha test whose failing pixels keep their destination alpha).
inline bool gsJobReadsDestination(const RasterJob& job) {
  return job.date || job.fbmsk != 0 || job.abe || (job.ate && job.afail == 3 && job.framePsm == GsPsm::CT32);
}

// What the arithmetic decided for one pixel.
struct GsLaneOutcome {
  std::uint32_t value = 0;
  bool writeFrame = false, writeDepth = false;
};

// Fog, the alpha test, the destination alpha and depth tests, blending, FBA
// and the masks for one pixel, given its destination (as gsReadDestination
// gives it) and stored depth. Nothing is written when both flags are clear.
inline GsLaneOutcome gsShadeLane(const RasterJob& job, std::uint32_t z, std::uint32_t r, std::uint32_t g,
                                 std::uint32_t b, std::uint32_t a, std::uint32_t fog, std::uint32_t dest,
                                 std::uint32_t stored) {
  GsLaneOutcome out;
  if (job.ztst == 0) return out;
  // 1. Fog.
  if (job.fge) {
    r = gsFogChannel(job.fogR, r, fog);
    g = gsFogChannel(job.fogG, g, fog);
    b = gsFogChannel(job.fogB, b, fog);
  }
  // 2. Alpha test.
  bool writeFrame = true, writeDepth = true, keepAlpha = false;
  if (job.ate && !gsAlphaTestPasses(job.atst, a, job.aref)) {
    switch (job.afail) {
      case 0: return out;
      case 1: writeDepth = false; break;
      case 2: writeFrame = false; break;
      default:
        writeDepth = false;
        keepAlpha = job.framePsm == GsPsm::CT32;
        break;
    }
  }
  // 4. Destination alpha test.
  if (job.date && (dest >> 31) != job.datm) return out;
  // 5. Depth test.
  if (job.ztst >= 2 && (job.ztst == 2 ? z < stored : z <= stored)) return out;
  // 6. Blending.
  std::uint32_t value = r | (g << 8) | (b << 16) | (a << 24);
  if (writeFrame && job.abe && (!job.pabe || a >= 128)) {
    const std::int32_t cs[3] = {static_cast<std::int32_t>(r), static_cast<std::int32_t>(g),
                                static_cast<std::int32_t>(b)};
    const std::int32_t cd[3] = {static_cast<std::int32_t>(dest & 0xFF), static_cast<std::int32_t>((dest >> 8) & 0xFF),
                                static_cast<std::int32_t>((dest >> 16) & 0xFF)};
    const std::int32_t cv = job.blendC == 0   ? static_cast<std::int32_t>(a)
                            : job.blendC == 1 ? static_cast<std::int32_t>(dest >> 24)
                                              : static_cast<std::int32_t>(job.blendFix);
    std::uint32_t blended = 0;
    for (int i = 0; i < 3; ++i) {
      const std::int32_t av = job.blendA == 0 ? cs[i] : job.blendA == 1 ? cd[i] : 0;
      const std::int32_t bv = job.blendB == 0 ? cs[i] : job.blendB == 1 ? cd[i] : 0;
      const std::int32_t dv = job.blendD == 0 ? cs[i] : job.blendD == 1 ? cd[i] : 0;
      blended |= gsBlendChannel(av, bv, cv, dv) << (8 * i);
    }
    value = blended | (a << 24);
  }
  // 7. FBA.
  if (job.fba && job.frameClass != 1 && !keepAlpha) value |= 0x80000000u;
  // 8. Frame mask.
  if (job.fbmsk != 0) value = (value & ~job.fbmsk) | (dest & job.fbmsk);
  // 9. Preserved alpha.
  if (keepAlpha) value = (value & 0x00FFFFFFu) | (dest & 0xFF000000u);
  out.value = value;
  out.writeFrame = writeFrame;
  out.writeDepth = writeDepth && !job.zmsk;
  return out;
}

// 10. The frame write by frame format class (a 24-bit frame keeps the
// word's top byte as it is at the time of the write).
template <int FrameClass>
inline void gsStoreFrame(std::uint8_t* p, std::uint32_t value) {
  if constexpr (FrameClass == 0)
    zant::bytes::store32(p, value);
  else if constexpr (FrameClass == 1)
    zant::bytes::store32(p, (zant::bytes::load32(p) & 0xFF000000u) | (value & 0x00FFFFFFu));
  else
    zant::bytes::store<std::uint16_t>(p, static_cast<std::uint16_t>(gsPack16(value)));
}

// 11. The depth write by depth format class.
template <int DepthClass>
inline void gsStoreDepth(std::uint8_t* p, std::uint32_t z) {
  if constexpr (DepthClass == 0)
    zant::bytes::store32(p, z);
  else if constexpr (DepthClass == 1)
    zant::bytes::store32(p, (zant::bytes::load32(p) & 0xFF000000u) | (z & 0x00FFFFFFu));
  else
    zant::bytes::store<std::uint16_t>(p, static_cast<std::uint16_t>(z));
}

inline void gsWriteFrame(const RasterJob& job, std::uint32_t at, std::uint32_t value) {
  std::uint8_t* p = job.frameMemory + at;
  if (job.frameClass == 0)
    gsStoreFrame<0>(p, value);
  else if (job.frameClass == 1)
    gsStoreFrame<1>(p, value);
  else
    gsStoreFrame<2>(p, value);
}

inline void gsWriteDepth(const RasterJob& job, std::uint32_t at, std::uint32_t z) {
  std::uint8_t* p = job.frameMemory + at;
  if (job.depthClass == 0)
    gsStoreDepth<0>(p, z);
  else if (job.depthClass == 1)
    gsStoreDepth<1>(p, z);
  else
    gsStoreDepth<2>(p, z);
}

// The eight-lane pixel stage of the plain class (32-bit frame and depth, no
// fog, alpha or destination alpha test or frame mask; any depth test but
// none-pass, blended or not): what RasterJob::shadePixels8 stores, with less work
// a group. gsPlainPixelStage tells whether a job is of that class.
bool gsPlainPixelStage(const RasterJob& job);
void gsShadePlain8(const RasterJob& job, const GsSpan8& group, std::int32_t x, std::int32_t count,
                   const GsRowAddress& frameRow, const GsRowAddress& depthRow);
