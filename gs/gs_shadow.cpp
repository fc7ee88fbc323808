// The scaled shadow of local memory: at a resolution scale above 1 every
// primitive is drawn once at 1:1 into local memory and once, scaled, into a
// larger copy of it, from which a scaled picture can be shown. A shadow page
// is trusted while its 1:1 page has not been changed by anything else since
// the shadow was brought up to date; a stale page is refreshed by enlarging
// the 1:1 page, each pixel repeated.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"

namespace {

// Calls f(page, pageRow, pageColumn) for every page of the rectangle's page
// grid (without the page after for buffers starting inside a page).
template <typename F>
void forEachGridPage(const GsSwizzle& l, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, F&& f) {
  if (!l.table || x1 < x0 || y1 < y0) return;
  const std::uint32_t r0 = static_cast<std::uint32_t>(std::max(y0, 0)) >> l.pageHeightLog2;
  const std::uint32_t r1 = static_cast<std::uint32_t>(std::max(y1, 0)) >> l.pageHeightLog2;
  const std::uint32_t c0 = static_cast<std::uint32_t>(std::max(x0, 0)) >> l.pageWidthLog2;
  const std::uint32_t c1 = static_cast<std::uint32_t>(std::max(x1, 0)) >> l.pageWidthLog2;
  for (std::uint32_t row = r0; row <= r1; ++row)
    for (std::uint32_t col = c0; col <= c1; ++col)
      f((l.basePage + row * l.widthInPages + col) % kGsPageCount, row, col);
}

}  // namespace

GsShadowScale gsShadowScaleOf(std::uint64_t scaleKey) {
  return {std::max<std::uint32_t>(static_cast<std::uint32_t>(scaleKey), 1),
          std::max<std::uint32_t>(static_cast<std::uint32_t>(scaleKey >> 32), 1)};
}

GsSwizzle GSCpuBackend::shadowLayoutOf(const GsSwizzle& layout, GsShadowScale scale) const {
  const std::uint32_t n = static_cast<std::uint32_t>(std::max(resolutionScale, 1));
  GsSwizzle s = layout;
  s.basePage = 2 * n * n * layout.basePage;
  s.widthInPages = scale.x * layout.widthInPages;
  return s;
}

std::uint64_t GSCpuBackend::shadowLayoutKey(const GsSwizzle& layout, GsShadowScale scale) {
  std::uint64_t k = std::uint64_t{scale.x} << 8 | scale.y;
  k = (k << 10) ^ layout.basePage;
  k = (k << 8) ^ layout.widthInPages;
  k = (k << 6) ^ layout.bitsPerPixel;
  k = (k << 14) ^ (layout.table ? layout.table[1] : 0u);
  k = (k << 14) ^ (layout.table ? layout.table[std::size_t{1} << layout.pageWidthLog2] : 0u);
  return k | 1;  // never 0, the key of no layout
}

bool GSCpuBackend::ensureShadow() {
  if (!shadowMemory.empty()) return true;
  const std::uint64_t n = static_cast<std::uint64_t>(std::max(resolutionScaleRead(), 1));
  std::uint64_t size = kGsLocalMemorySize;
  while (size < n * n * 8 * 1024 * 1024) size *= 2;
  shadowMemory.assign(static_cast<std::size_t>(size), 0);
  std::fill(std::begin(shadowGeneration), std::end(shadowGeneration), std::uint64_t{0});
  std::fill(std::begin(shadowLayout), std::end(shadowLayout), std::uint64_t{0});
  return true;
}

bool GSCpuBackend::shadowPagesStale(const GsSwizzle& layout, GsShadowScale scale, std::int32_t x0, std::int32_t y0,
                                    std::int32_t x1, std::int32_t y1) {
  const std::uint64_t key = shadowLayoutKey(layout, scale);
  bool stale = false;
  forEachGridPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t) {
    stale = stale || shadowGeneration[page] != changes.pageWriteStamp[page] || shadowLayout[page] != key;
  });
  return stale;
}

void GSCpuBackend::markShadowPagesCurrent(const GsSwizzle& layout, GsShadowScale scale, std::int32_t x0,
                                          std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  const std::uint64_t key = shadowLayoutKey(layout, scale);
  forEachGridPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t, std::uint32_t) {
    shadowGeneration[page] = changes.pageWriteStamp[page];
    shadowLayout[page] = key;
  });
}

void GSCpuBackend::copyPagesToShadow(const GsSwizzle& layout, std::uint8_t psm, GsShadowScale scale,
                                     std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
  // 16- and 32-bit storage only: a 24-bit buffer keeps bytes the shadow
  // would not know.
  const bool copyable = psm == GsPsm::CT32 || psm == GsPsm::CT16 || psm == GsPsm::CT16S || psm == GsPsm::Z32 ||
                        psm == GsPsm::Z16 || psm == GsPsm::Z16S;
  if (shadowMemory.empty() || !layout.table || !localMemory || !copyable) return;
  const std::uint64_t key = shadowLayoutKey(layout, scale);
  const GsSwizzle shadow = shadowLayoutOf(layout, scale);
  const std::uint32_t mask = static_cast<std::uint32_t>(shadowMemory.size() - 1);
  const bool sixteen = layout.bitsPerPixel == 16;
  const std::uint32_t pw = 1u << layout.pageWidthLog2, ph = 1u << layout.pageHeightLog2;
  forEachGridPage(layout, x0, y0, x1, y1, [&](std::uint32_t page, std::uint32_t row, std::uint32_t col) {
    if (shadowGeneration[page] == changes.pageWriteStamp[page] && shadowLayout[page] == key) return;
    ++dispatched.shadowRefreshed;
    // Row by row through the rows' table slices: each 1:1 pixel repeated
    // Sx times on each of its Sy shadow rows.
    const std::uint32_t pwMask = pw - 1;
    for (std::uint32_t y = row * ph; y < row * ph + ph; ++y) {
      const GsRowAddress from = GsRowAddress::of(layout, static_cast<std::int32_t>(y));
      std::uint32_t values[64];
      for (std::uint32_t i = 0; i < pw && i < 64; ++i) {
        const std::uint32_t x = col * pw + i;
        const std::uint32_t unit =
            (((x >> layout.pageWidthLog2) + from.rowBase) << layout.unitsPerPageLog2) + from.slice[x & pwMask];
        values[i] = 0;
        if (sixteen)
          std::memcpy(&values[i], localMemory + ((unit * 2) & (kGsLocalMemorySize - 2)), 2);
        else
          std::memcpy(&values[i], localMemory + ((unit * 4) & (kGsLocalMemorySize - 4)), 4);
      }
      // Locals only below: the byte stores may alias anything in memory.
      std::uint8_t* const out = shadowMemory.data();
      const std::uint32_t sx = scale.x, sy = scale.y, count = std::min(pw, 64u), first = col * pw * sx;
      const std::uint32_t widthShift = shadow.pageWidthLog2, unitShift = shadow.unitsPerPageLog2;
      const std::uint32_t storeMask = sixteen ? mask & ~1u : mask & ~3u;
      for (std::uint32_t n = 0; n < sy; ++n) {
        const GsRowAddress to = GsRowAddress::of(shadow, static_cast<std::int32_t>(y * sy + n));
        const std::uint16_t* const slice = to.slice;
        const std::uint32_t rowBase = to.rowBase;
        for (std::uint32_t X = first, i = 0; i < count; ++i)
          for (std::uint32_t m = 0; m < sx; ++m, ++X) {
            const std::uint32_t unit = (((X >> widthShift) + rowBase) << unitShift) + slice[X & pwMask];
            if (sixteen)
              std::memcpy(out + ((unit * 2) & storeMask), &values[i], 2);
            else
              std::memcpy(out + ((unit * 4) & storeMask), &values[i], 4);
          }
      }
    }
    shadowGeneration[page] = changes.pageWriteStamp[page];
    shadowLayout[page] = key;
  });
}

RasterJob GSCpuBackend::scaleJobForShadow(const RasterJob& job, GsShadowScale scale) {
  RasterJob s = job;
  const std::int32_t sx = static_cast<std::int32_t>(scale.x), sy = static_cast<std::int32_t>(scale.y);
  const float fx = static_cast<float>(sx), fy = static_cast<float>(sy);
  // 1. Frame and depth in the shadow.
  s.frameMemory = shadowMemory.data();
  s.frameMemoryMask = static_cast<std::uint32_t>(shadowMemory.size() - 1);
  s.frame = shadowLayoutOf(job.frame, scale);
  s.depth = shadowLayoutOf(job.depth, scale);
  // 2. Scissor and drawn rectangle.
  auto low = [](std::int32_t v, std::int32_t f) { return v * f; };
  auto high = [](std::int32_t v, std::int32_t f) { return (v + 1) * f - 1; };
  s.scissorX0 = low(job.scissorX0, sx);
  s.scissorX1 = high(job.scissorX1, sx);
  s.scissorY0 = low(job.scissorY0, sy);
  s.scissorY1 = high(job.scissorY1, sy);
  if (!job.empty()) {
    s.x0 = low(job.x0, sx);
    s.x1 = high(job.x1, sx);
    s.y0 = low(job.y0, sy);
    s.y1 = high(job.y1, sy);
  }
  if (job.line) {
    // 3. End points at the centres of their scaled pixels.
    s.lineX0 = job.lineX0 * sx + sx / 2;
    s.lineY0 = job.lineY0 * sy + sy / 2;
    s.lineX1 = job.lineX1 * sx + sx / 2;
    s.lineY1 = job.lineY1 * sy + sy / 2;
  } else if (job.sprite) {
    // 4. The same texel edges over more pixels.
    s.spriteColumn = job.spriteColumn * sx;
    s.spriteRow = job.spriteRow * sy;
    s.spriteColumns = job.spriteColumns * fx;
    s.spriteRows = job.spriteRows * fy;
    s.floatEdgeMin = job.floatEdgeMin * fx;
    s.floatEdgeMax = job.floatEdgeMax * fx;
    if (sx < sy && job.tme && std::fabs(job.vBottom - job.vTop) >= 1.5f * job.spriteRows) {
      const float m = std::min(job.vTop, job.vBottom);
      const float odd = m - 2.0f * std::floor(m / 2.0f);
      s.vTop -= odd;
      s.vBottom -= odd;
    }
  } else {
    // 5. Triangles: every edge value Sx x Sy times the 1:1 one at the
    // corresponding point, every plane the same at it.
    s.refX = job.refX * fx;
    s.refY = job.refY * fy;
    s.refXFixed = job.refXFixed * sx;
    s.refYFixed = job.refYFixed * sy;
    s.dl0dx = job.dl0dx / fx;
    s.dl1dx = job.dl1dx / fx;
    s.dl2dx = job.dl2dx / fx;
    s.dl0dy = job.dl0dy / fy;
    s.dl1dy = job.dl1dy / fy;
    s.dl2dy = job.dl2dy / fy;
    s.invDl0dx = job.invDl0dx * fx;
    s.invDl1dx = job.invDl1dx * fx;
    s.invDl2dx = job.invDl2dx * fx;
    s.edgeA0 = job.edgeA0 * sy;
    s.edgeA1 = job.edgeA1 * sy;
    s.edgeA2 = job.edgeA2 * sy;
    s.edgeB0 = job.edgeB0 * sx;
    s.edgeB1 = job.edgeB1 * sx;
    s.edgeB2 = job.edgeB2 * sx;
    s.edgeC0 = job.edgeC0 * sx * sy;
    s.edgeC1 = job.edgeC1 * sx * sy;
    s.edgeC2 = job.edgeC2 * sx * sy;
    for (RasterJob::Plane* p : {&s.planeR, &s.planeG, &s.planeB, &s.planeA, &s.planeFog, &s.planeU, &s.planeV,
                                &s.planeQ}) {
      p->dx /= fx;
      p->dy /= fy;
    }
    s.zDx = job.zDx / static_cast<double>(sx);
    s.zDy = job.zDy / static_cast<double>(sy);
  }
  // 6. The texture stays in local memory at 1:1.
  return s;
}

bool GSCpuBackend::setupShadowSample(RasterJob& job) {
  const bool qualifies = job.sprite && job.tme && job.fst && job.texelClass == 0 && !job.decodedCopy &&
                         !job.regionRepeat && job.tfx == 1 && !job.fge && !job.ate && !job.date && job.zmsk &&
                         job.ztst == 1 && job.frameClass == 0 && job.fbmsk == 0 && !(job.abe && job.pabe) &&
                         job.tbp0 % 32 == 0 && job.texture.table && !job.texture.spansTwoPages;
  if (!qualifies) return false;
  const std::uint32_t n = static_cast<std::uint32_t>(std::max(resolutionScaleRead(), 1));
  const bool field = static_cast<std::int64_t>(job.tbp0 / 32) == displayedFrameBase &&
                     static_cast<std::int64_t>(job.tbw) == displayedFrameWidth;
  const GsShadowScale scale{n, field ? 2 * n : n};
  const std::int32_t vLow = std::max(job.texelV0 - 2, 0);
  const bool fromShadow = !(n < 2 && scale.y < 2) && !shadowMemory.empty() &&
                          !shadowPagesStale(job.texture, scale, job.texelU0, vLow, job.texelU1, job.texelV1);
  if (fromShadow) {
    job.sampleMemory = shadowMemory.data();
    job.sampleMask = static_cast<std::uint32_t>(shadowMemory.size() - 1);
    job.sampleSwizzle = shadowLayoutOf(job.texture, scale);
    job.sampleScaleX = static_cast<float>(scale.x);
    job.sampleScaleY = static_cast<float>(scale.y);
  } else {
    job.sampleMemory = localMemory;
    job.sampleMask = kGsLocalMemorySize - 1;
    job.sampleSwizzle = job.texture;
    job.sampleScaleX = job.sampleScaleY = 1.0f;
  }
  const float larger = std::max(job.vTop, job.vBottom);
  const std::int32_t rows =
      std::min(std::max(std::isfinite(larger) ? static_cast<std::int32_t>(std::ceil(std::min(larger, 4096.0f))) : 1, 1),
               job.texHeight);
  job.sampleLastColumn = static_cast<std::int32_t>(job.sampleScaleX) * job.texWidth - 1;
  job.sampleLastRow = static_cast<std::int32_t>(job.sampleScaleY) * rows - 1;
  job.shadowSample = 1;
  return true;
}

void GSCpuBackend::prepareShadowPages(const RasterJob& job, std::uint64_t scaleKey) {
  ++dispatched.shadowPrepared;
  ensureShadow();
  const GsShadowScale scale = gsShadowScaleOf(scaleKey);
  const std::uint8_t framePsm = job.framePsm;
  const std::uint8_t depthPsm = job.depthClass == 0 ? GsPsm::Z32 : job.depthClass == 1 ? GsPsm::Z24 : GsPsm::Z16;
  const bool depthUsed = job.ztst >= 2 || !job.zmsk;
  const bool frameStale = shadowPagesStale(job.frame, scale, job.x0, job.y0, job.x1, job.y1);
  const bool depthStale = depthUsed && shadowPagesStale(job.depth, scale, job.x0, job.y0, job.x1, job.y1);
  if (!frameStale && !depthStale) return;
  // The 1:1 content is final before it is enlarged.
  if (frameStale) {
    settleRect(*this, job.frame, job.x0, job.y0, job.x1, job.y1, false, "shadow");
    copyPagesToShadow(job.frame, framePsm, scale, job.x0, job.y0, job.x1, job.y1);
  }
  if (depthStale) {
    settleRect(*this, job.depth, job.x0, job.y0, job.x1, job.y1, false, "shadow");
    copyPagesToShadow(job.depth, depthPsm, scale, job.x0, job.y0, job.x1, job.y1);
  }
}

void GSCpuBackend::queueShadowJob(const RasterJob& job, std::uint64_t scaleKey, const GsPageSet& writes,
                                  const GsPageSet& reads, bool atOnce) {
  ++dispatched.shadowQueued;
  if (shadowMemory.empty() || job.empty()) return;
  const GsShadowScale scale = gsShadowScaleOf(scaleKey);
  RasterJob scaled = scaleJobForShadow(job, scale);
  if (scaled.sprite) setupShadowSample(scaled);
  // A feedback job's texture is in 1:1 memory, apart from the shadow it
  // draws into, unless it samples the shadow: no pixel reads what another
  // one writes, and the eight-lane road may draw it.
  if (scaled.sampleMemory != shadowMemory.data()) scaled.textureOverlapsTarget = 0;
  // Reading only 1:1 memory, the scaled job's rows are independent of
  // each other; one sampling the shadow may read rows it draws.
  if (atOnce && scaled.shadowSample && scaled.sampleMemory == shadowMemory.data()) {
    // Here and now, after everything queued before.
    rasterPool->flush("direct");
    scaled.drawBand(scaled.y0, scaled.y1);
  } else {
    // With the 1:1 job's page sets: both jobs are ordered by the 1:1 pages.
    rasterPool->addJob(scaled, writes, reads, false);
    if (atOnce) rasterPool->handOver("direct", 0);
  }
  markShadowPagesCurrent(job.frame, scale, job.x0, job.y0, job.x1, job.y1);
  if (!job.zmsk) markShadowPagesCurrent(job.depth, scale, job.x0, job.y0, job.x1, job.y1);
}
