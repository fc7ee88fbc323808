// The draw dispatch of the software back end: for every triangle, sprite or
// line it sets the raster job up, chooses where the CPU rasteriser takes its
// texels from (a remembered source, a decoded copy of a whole upload, a copy
// of uploaded blocks, or local memory) and the palette of indexed textures,
// stamps the pages the draw writes and queues the job in the raster pool,
// naming each hand-over. Everything runs under the back end's lock on the
// thread that draws for it; the texture statistics are process-wide atomics.

#include <algorithm>
#include <cstdio>
#include <string>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_dispatch.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "gs/gs_texture_copies.h"

namespace {

constinit GsTextureCounters gTextureCounters;
constinit std::atomic<bool> gUploadCopies{true};

constexpr std::uint64_t kTexturesLineEvery = 2000000;
constexpr std::int32_t kStripColumns = 32;

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool isIndexed(const RasterJob& job) { return job.texelClass >= 3 && job.texelClass <= 7; }

// (((TBP0 << 8 | TBW) << 8 | PSM) << 12 | width) << 12 | height.
std::uint64_t textureKeyOf(const RasterJob& job) {
  std::uint64_t key = std::uint64_t{job.tbp0} << 8 | job.tbw;
  key = key << 8 | job.texturePsm;
  key = key << 12 | (static_cast<std::uint32_t>(job.texWidth) & 0xFFF);
  return key << 12 | (static_cast<std::uint32_t>(job.texHeight) & 0xFFF);
}

bool ringEntryServes(const GsTextureSource& e, const RasterJob& job, std::uint64_t textureKey,
                     std::uint64_t paletteHash, std::uint64_t flagGeneration, std::uint64_t copyGeneration) {
  return e.copy && e.textureKey == textureKey && e.paletteHash == paletteHash &&
         e.textureFlagGeneration == flagGeneration && e.copyGeneration == copyGeneration && e.u0 <= job.texelU0 &&
         job.texelU1 <= e.u1 && e.v0 <= job.texelV0 && job.texelV1 <= e.v1;
}

void useCopy(RasterJob& job, const GsDecodedCopy& copy, std::uint32_t originU, std::uint32_t originV) {
  job.decodedCopy = copy.texels.data();
  job.decodedStride = copy.width;
  job.decodedOwner = &copy;
  job.decodedOriginU = originU;
  job.decodedOriginV = originV;
}

// Whether every pixel row (column) of a sprite reads only the texel row
// (column) of the same number, with the taps the sampler takes.
bool rowsReadOwnRows(const RasterJob& job) {
  const float dv = (job.vBottom - job.vTop) / job.spriteRows;
  for (std::int32_t y = job.y0; y <= job.y1; ++y) {
    const GsBilinearTap tap = job.bilinearV(spriteCoordinate(job, y, job.spriteRow, dv, job.vTop));
    if (tap.lower != static_cast<std::uint32_t>(y) || (tap.weight != 0 && tap.upper != tap.lower)) return false;
  }
  return true;
}

bool columnsReadOwnColumns(const RasterJob& job) {
  const float du = (job.uRight - job.uLeft) / job.spriteColumns;
  for (std::int32_t x = job.x0; x <= job.x1; ++x) {
    const GsBilinearTap tap = job.bilinearU(spriteCoordinate(job, x, job.spriteColumn, du, job.uLeft));
    if (tap.lower != static_cast<std::uint32_t>(x) || (tap.weight != 0 && tap.upper != tap.lower)) return false;
  }
  return true;
}

// A sprite that samples its own frame buffer the way a full-screen filter
// does: same layout, base and width, CT32 both, linear MODULATE, blended
// without PABE, depth not written and tested GEQUAL or GREATER, nothing that
// reads or keeps destination bits another way.
bool samplesOwnFrame(const RasterJob& job) {
  const GsPrimitive& p = *job.context;
  return job.sprite && job.framePsm == GsPsm::CT32 && job.texturePsm == GsPsm::CT32 &&
         job.tbp0 == p.context.frame.fbp * 32 && job.tbw == p.context.frame.fbw && job.linear && job.tfx == 0 &&
         job.abe && !job.pabe && job.zmsk && (job.ztst == 2 || job.ztst == 3) && !job.ate && !job.date &&
         !job.fge && job.fbmsk == 0 && !job.regionRepeat;
}

void printTexturesLineEvery(std::uint64_t lookups, const GsDecodedCopyCache& cache) {
  if (lookups % kTexturesLineEvery != 0 || !gsStatsEnabled()) return;
  const std::string line = formatTexturesLine(gsTextureFigures(), cache.copies.size(), cache.totalBytes);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

GsTextureCounters& gsTextureCounters() { return gTextureCounters; }

GsTextureFigures gsTextureFigures() {
  const GsTextureCounters& c = gTextureCounters;
  auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {v(c.lookups),     v(c.fromUpload),  v(c.uploadsDecoded), v(c.fromBlocks), v(c.blocksDecoded),
          v(c.notUploaded), v(c.beyondImage), v(c.overwritten),    v(c.ringHits)};
}

std::string formatTexturesLine(const GsTextureFigures& f, std::size_t copies, std::uint64_t copyBytes) {
  char line[512];
  std::snprintf(line, sizeof line,
                "[gs-textures] %llu lookups: %llu from a copy of the uploaded image (%llu decoded), %llu from a copy "
                "of uploaded blocks (%llu decoded); from VRAM: %llu not uploaded as such, %llu reach beyond the "
                "image, %llu overwritten since; %zu copies, %llu MB; %llu of the copies were the texture of one of "
                "the last few primitives\n",
                ull(f.lookups), ull(f.fromUpload), ull(f.uploadsDecoded), ull(f.fromBlocks), ull(f.blocksDecoded),
                ull(f.notUploaded), ull(f.beyondImage), ull(f.overwritten), copies, ull(copyBytes >> 20),
                ull(f.ringHits));
  return line;
}

void gs_dispatch::testing::setUploadCopies(bool enabled) { gUploadCopies.store(enabled, std::memory_order_relaxed); }

void gs_dispatch::testing::resetTextureCounters() {
  GsTextureCounters& c = gTextureCounters;
  for (std::atomic<std::uint64_t>* a : {&c.lookups, &c.fromUpload, &c.uploadsDecoded, &c.fromBlocks, &c.blocksDecoded,
                                        &c.notUploaded, &c.beyondImage, &c.overwritten, &c.ringHits})
    a->store(0, std::memory_order_relaxed);
}

std::int32_t GSCpuBackend::resolutionScaleRead() {
  if (resolutionScale == 0)
    resolutionScale = localMemory && localMemory == gsPublishedLocalMemory()
                          ? static_cast<std::int32_t>(gsResolutionScaleSetting())
                          : 1;
  return resolutionScale;
}

std::uint64_t GSCpuBackend::scaleKeyOf(const GsPrimitive& primitive) {
  const std::uint32_t horizontal = static_cast<std::uint32_t>(resolutionScaleRead());
  const GsFrameReg& frame = primitive.context.frame;
  const bool displayed = static_cast<std::int64_t>(frame.fbp) == displayedFrameBase &&
                         static_cast<std::int64_t>(frame.fbw) == displayedFrameWidth;
  const std::uint32_t vertical = displayed ? horizontal * 2 : horizontal;
  return std::uint64_t{vertical} << 32 | horizontal;
}

bool GSCpuBackend::offerToChannelShuffle(const GsPrimitive& primitive, const RasterJob& job) {
  ++dispatched.shuffleOffers;
  return tryChannelShuffle(primitive, job);
}


const GsDecodedCopy* GSCpuBackend::uploadCopy(RasterJob& job, std::uint64_t paletteHash,
                                              std::atomic<std::uint64_t>*& missCounter) {
  GsTextureCounters& counters = gTextureCounters;
  const std::uint64_t formatKey = gsUploadFormatKey(job.tbp0, job.tbw, job.texturePsm);
  GsUploadCheck& check = uploadChecks.slotFor(formatKey);
  UploadRecord* record = nullptr;
  if (check.record && check.formatKey == formatKey && check.recordsCleared == originUploadsCleared) {
    record = check.record;
  } else if (const auto found = originUploads.find(formatKey); found != originUploads.end()) {
    record = &found->second;
  }
  if (!record || !gUploadCopies.load(std::memory_order_relaxed)) {
    missCounter = &counters.notUploaded;
    return nullptr;
  }
  UploadRecord& upload = *record;
  const std::uint32_t uploadWidth = static_cast<std::uint32_t>(upload.geometry >> 16) & 0xFFFF;
  const std::uint32_t uploadRows = static_cast<std::uint32_t>(upload.geometry) & 0xFFFF;
  const std::int32_t width = std::min(job.texWidth, static_cast<std::int32_t>(uploadWidth));
  const std::int32_t rows = std::min(job.texHeight, static_cast<std::int32_t>(uploadRows));
  if (job.texelU0 < 0 || job.texelV0 < 0 || job.texelU1 >= width || job.texelV1 >= rows) {
    missCounter = &counters.beyondImage;
    return nullptr;
  }
  const bool unchanged = check.record == record && check.recordsCleared == originUploadsCleared &&
                         check.formatKey == formatKey && check.textureFlagGeneration == changes.textureFlagGeneration &&
                         check.contentHash == upload.contentHash && check.geometry == upload.geometry &&
                         check.stamp == upload.stamp && check.tbw == job.tbw && check.width == width &&
                         check.rows == rows;
  if (!unchanged && changes.pagesChangedSince(job.texture, 0, 0, width - 1, rows - 1, upload.stamp)) {
    missCounter = &counters.overwritten;
    return nullptr;
  }
  if (changes.lastUploadStamp != upload.uploadStamp) {
    if (!unchanged && changes.blocksUploadedSince(job.texture, 0, 0, width - 1, rows - 1, upload.stamp)) {
      missCounter = &counters.overwritten;
      return nullptr;
    }
    upload.uploadStamp = changes.lastUploadStamp;
  }
  if (!unchanged) {
    changes.markTexturePages(job.texture, 0, 0, width - 1, rows - 1);
    // Pages without an arrangement are never marked, so nothing would tell
    // of their writes.
    if (job.texture.table)
      check = {record, originUploadsCleared, formatKey, upload.contentHash, upload.geometry, upload.stamp,
               changes.textureFlagGeneration, job.tbw, width, rows};
  }
  // The copy's texels follow from the uploaded bytes laid out in the
  // upload's rows, the format, the palette and TEXA, and the copied size.
  std::uint64_t key = gsMix29(paletteHash ^ upload.contentHash, std::uint64_t{job.texturePsm} << 32 |
                                                                    static_cast<std::uint32_t>(job.texWidth));
  key = gsMix29(key, std::uint64_t{uploadWidth} << 48 | std::uint64_t(width) << 24 | static_cast<std::uint32_t>(rows));
  key = gsHashMix(key);
  // The copy this upload's check last led to, while no trim or reset let go
  // of copies.
  const bool checkIsThisUpload = check.record == record && check.formatKey == formatKey;
  if (checkIsThisUpload && check.copy && check.copyKey == key && check.copyGeneration == decodedCopies.generation) {
    count(counters.fromUpload);
    check.copy->lastUse = ++decodedCopies.uses;
    return check.copy;
  }
  std::unique_ptr<GsDecodedCopy>& slot = decodedCopies.copies[key];
  count(counters.fromUpload);
  if (!slot) {
    count(counters.uploadsDecoded);
    // Raster work still writing these pages lands first.
    settleRect(*this, job.texture, 0, 0, width - 1, rows - 1, false, "texture");
    auto copy = std::make_unique<GsDecodedCopy>();
    copy->width = static_cast<std::uint32_t>(width);
    copy->rows = static_cast<std::uint32_t>(rows);
    copy->texels.resize(std::size_t(width) * std::size_t(rows));
    const RasterJob decoder = [&] {
      RasterJob d = job;
      d.decodedPalette = nullptr;
      return d;
    }();
    std::uint32_t* out = copy->texels.data();
    for (std::int32_t v = 0; v < rows; ++v)
      for (std::int32_t u = 0; u < width; ++u)
        *out++ = decoder.fetchTexel(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
    copy->bytes = copy->texels.size() * sizeof(std::uint32_t);
    decodedCopies.totalBytes += copy->bytes;
    slot = std::move(copy);
    GsDecodedCopy* made = slot.get();
    made->lastUse = ++decodedCopies.uses;
    trimDecodedCopies(*this);
    if (checkIsThisUpload) check.rememberCopy(key, made, decodedCopies.generation);
    return made;
  }
  slot->lastUse = ++decodedCopies.uses;
  if (checkIsThisUpload) check.rememberCopy(key, slot.get(), decodedCopies.generation);
  return slot.get();
}

void GSCpuBackend::chooseTextureSource(RasterJob& job) {
  GsTextureCounters& counters = gTextureCounters;
  const std::uint64_t lookups = counters.lookups.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t textureKey = textureKeyOf(job);
  const std::uint64_t paletteHash = textureDecodeKey(*this, job);
  const std::uint64_t flagGeneration = changes.textureFlagGeneration;
  for (const GsTextureSource& entry : textureSources.entries) {
    if (!ringEntryServes(entry, job, textureKey, paletteHash, flagGeneration, decodedCopies.generation)) continue;
    count(counters.ringHits);
    count(entry.fromBlocks ? counters.fromBlocks : counters.fromUpload);
    useCopy(job, *entry.copy, entry.originU, entry.originV);
    printTexturesLineEvery(lookups, decodedCopies);
    return;
  }
  std::atomic<std::uint64_t>* missCounter = nullptr;
  if (const GsDecodedCopy* copy = uploadCopy(job, paletteHash, missCounter)) {
    useCopy(job, *copy, 0, 0);
    GsTextureSource& entry = textureSources.entries[textureSources.next];
    textureSources.next = (textureSources.next + 1) % 8;
    entry = {textureKey,
             paletteHash,
             changes.textureFlagGeneration,
             decodedCopies.generation,
             copy,
             0,
             0,
             static_cast<std::int32_t>(copy->width) - 1,
             static_cast<std::int32_t>(copy->rows) - 1,
             0,
             0,
             0};
  } else if (const GsDecodedCopy* blocks = findBlockCopy(*this, job, textureKey, paletteHash, *missCounter)) {
    useCopy(job, *blocks, job.decodedOriginU, job.decodedOriginV);
  }
  printTexturesLineEvery(lookups, decodedCopies);
}

void GSCpuBackend::drawFeedback(const GsPrimitive& primitive, RasterJob& job, bool indexed, bool shadowPath,
                                bool gpu, std::uint64_t scaleKey, std::uint64_t frameKey, std::uint64_t depthKey) {
  GsRasterPool& pool = *rasterPool;
  job.textureOverlapsTarget = 1;
  if (gpu && gpuOnly) {
    pool.handOver("direct", 0);
    drawOnGpu(primitive, job, scaleKey, frameKey, depthKey);
    return;
  }
  if (indexed || gpu) {
    // Drawn here and now, so everything queued before must be in memory.
    pool.flush("direct");
    if (gpu) drawOnGpu(primitive, job, scaleKey, frameKey, depthKey);
    ++dispatched.drawnAtOnce;
    job.drawBand(job.y0, job.y1);
  } else {
    pool.handOver("direct", 0);
    queueFeedbackJob(job);
  }
  if (shadowPath) {
    // The scaled job reads the 1:1 frame this one draws: with the 1:1 job's
    // page sets its batch starts once that job's is drawn.
    GsPageSet writes, reads;
    markJobWrites(writes, job);
    markJobTexture(reads, job);
    queueShadowJob(job, scaleKey, writes, reads, true);
  }
}

void GSCpuBackend::queueFeedbackJob(const RasterJob& job) {
  GsRasterPool& pool = *rasterPool;
  if (samplesOwnFrame(job)) {
    if (rowsReadOwnRows(job)) {
      pool.addJob(job, false);
      pool.handOver("direct", 0);
      return;
    }
    if (columnsReadOwnColumns(job)) {
      // Strips keep the sprite's own column origin, so every column samples
      // where the whole sprite would.
      for (std::int32_t x = job.x0; x <= job.x1; x += kStripColumns) {
        RasterJob strip = job;
        strip.x0 = x;
        strip.x1 = std::min(job.x1, x + kStripColumns - 1);
        pool.addJob(strip, false);
      }
      pool.handOver("direct", 2);
      return;
    }
  }
  pool.addJob(job, false);
  pool.handOver("direct", 1);
}

bool GSCpuBackend::dispatchPrimitive(const GsPrimitive& primitive, int primitiveClass) {
  GsRasterPool& pool = rasterPoolMade();
  // 1. The job by class; lines are never textured.
  RasterJob job;
  const bool accepted = primitiveClass == 2   ? RasterJob::setupLine(*this, primitive, job)
                        : primitiveClass == 1 ? RasterJob::setupSprite(*this, primitive, job, adjustedIsSprite != 0)
                                              : RasterJob::setupTriangle(*this, primitive, job);
  if (!accepted) return false;
  if (job.empty()) return true;
  // 2. A sprite on a 16-bit frame may be a channel shuffle.
  if (primitiveClass == 1 && (job.framePsm == GsPsm::CT16 || job.framePsm == GsPsm::CT16S) && shuffleMode == 0 &&
      offerToChannelShuffle(primitive, job))
    return true;
  // 3. Another target.
  if (pool.currentJobs() != 0 && pool.targetDiffers(job)) pool.handOver("target", 0);
  // 4. Queued writes this texture reads; feedback detection.
  // The page sets are the ones the pool takes with the job.
  GsPageSet texturePages, targetPages;
  bool feedback = false;
  if (job.tme) {
    markJobTexture(texturePages, job);
    if (pool.currentJobs() != 0 && pool.currentWrites(texturePages)) pool.handOver("texture", 0);
  }
  markJobWrites(targetPages, job);
  if (job.tme) feedback = pagesIntersect(texturePages, targetPages);
  // 7. GPU or shadow. Both need buffers that start on a page boundary; the
  // GPU cannot draw into a 16-bit frame.
  const bool pageAligned = !job.frame.spansTwoPages && !job.depth.spansTwoPages;
  const bool sixteenBit = job.framePsm == GsPsm::CT16 || job.framePsm == GsPsm::CT16S;
  const bool gpu = ensureGpuRenderer() && !sixteenBit && pageAligned;
  const bool gpuAlone = gpu && gpuOnly;
  const bool bridge = hasGpuBridge();
  // The CPU draws while a bridge exists: the texture's pages whose newest
  // content is on the GPU come back before the texture source is chosen,
  // so no copy of an earlier upload stands in for what the GPU drew since.
  if (!gpu && bridge && job.tme && gpuNewerCount != 0)
    bringPagesBack(job.texture, std::max(job.texelU0, 0), std::max(job.texelV0, 0),
                   std::min(job.texelU1, job.texWidth - 1), std::min(job.texelV1, job.texHeight - 1), kReadBackSoftware,
                   0, false);
  // 5. The CPU texture source; 6. the palette of an indexed texture read
  // from local memory.
  const bool indexed = job.tme && isIndexed(job);
  if (job.tme && !feedback) chooseTextureSource(job);
  if (indexed && !job.decodedCopy) job.decodedPalette = findOrBuildPalette(*this, job);
  const std::uint64_t scales = scaleKeyOf(primitive);
  const bool shadowPath = !gpu && !bridge && pageAligned && ((scales & 0xFFFFFFFFu) > 1 || (scales >> 32) > 1);
  // 8. The GPU's surfaces, or on the CPU with a bridge the GPU's newer
  // pages back first; the shadow pages.
  const bool depthUsed = !(job.zmsk && (job.ztst == 0 || job.ztst == 1));
  std::uint64_t frameKey = 0, depthKey = 0;
  if (gpu) {
    frameKey = GsGpuBridge::surfaceKey(job.frame, scales, -1);
    if (depthUsed) depthKey = GsGpuBridge::surfaceKey(job.depth, scales, job.depthClass);
    const bool alphaKeepsAll = !job.ate || job.atst == 1 || (job.atst == 0 && job.afail == 1 && job.zmsk);
    const bool wholeSprite = primitiveClass == 1 && job.ztst == 1 && !job.date && alphaKeepsAll;
    const bool blendReadsFrame = job.abe && (job.pabe || job.blendA == 1 || job.blendB == 1 || job.blendC == 1 ||
                                             job.blendD == 1);
    const bool takeFrame =
        wholeSprite && job.framePsm == GsPsm::CT32 && job.fbmsk == 0 && shuffleMode == 0 && !blendReadsFrame;
    const bool takeDepth = wholeSprite && !job.zmsk && (!job.ate || job.atst == 1);
    prepareGpuTarget(job.frame, frameKey, scales, -1, takeFrame, job.x0, job.y0, job.x1, job.y1);
    if (depthUsed)
      prepareGpuTarget(job.depth, depthKey, scales, job.depthClass, takeDepth, job.x0, job.y0, job.x1, job.y1);
  } else if (bridge && gpuNewerCount != 0) {
    bringPagesBack(job.frame, job.x0, job.y0, job.x1, job.y1, kReadBackSoftware, 0, false);
    if (depthUsed) bringPagesBack(job.depth, job.x0, job.y0, job.x1, job.y1, kReadBackSoftware, 0, false);
  }
  if (shadowPath) prepareShadowPages(job, scales);
  // 9. Stamps; the GPU's surfaces hold these pages now, newer than local
  // memory when the GPU draws alone.
  changes.markPagesWritten(job.frame, job.x0, job.y0, job.x1, job.y1, !gpuAlone);
  if (!job.zmsk) changes.markPagesWritten(job.depth, job.x0, job.y0, job.x1, job.y1, !gpuAlone);
  if (gpu) {
    markPagesCurrent(job.frame, frameKey, job.x0, job.y0, job.x1, job.y1);
    if (depthUsed) markPagesCurrent(job.depth, depthKey, job.x0, job.y0, job.x1, job.y1);
    if (gpuAlone) {
      markGpuNewer(job.frame, job.x0, job.y0, job.x1, job.y1);
      if (!job.zmsk) markGpuNewer(job.depth, job.x0, job.y0, job.x1, job.y1);
    }
  }
  // 10. Drawing.
  if (feedback) {
    drawFeedback(primitive, job, indexed, shadowPath, gpu, scales, frameKey, depthKey);
    return true;
  }
  if (gpu) drawOnGpu(primitive, job, scales, frameKey, depthKey);
  if (gpuAlone) return true;
  if (job.decodedCopy) texturePages.clear();
  pool.addJob(job, targetPages, texturePages);
  if (shadowPath) queueShadowJob(job, scales, targetPages, texturePages, false);
  return true;
}
