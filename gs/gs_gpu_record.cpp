// GPU draw recording: one primitive the draw dispatch sent to the GPU becomes
// a draw record, its vertices and a Draw command in the renderer's current
// batch, merged into the last Draw when the records are the same. The
// texture comes from a colour surface already on the GPU, a GPU copy of a
// decoded CPU texture, or the GPU texture cache of textures decoded from
// local memory.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "gs/gs_texture_copies.h"

namespace {

// Primitives between two automatic statistics lines on stderr; drawOnGpu counts every primitive
// but prints only when gsStatsEnabled() holds.
constexpr std::uint64_t kPrimitivesLineEvery = 2000000;

// Saturates instead of wrapping, so a coordinate of 40000 becomes 32767 in the record rather than
// a negative number.
std::int16_t clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// The vertex z as a depth in [0, 1) of the depth format, 0 without depth.
float depthOf(double z, bool depthUsed, std::uint8_t depthClass) {
  if (!depthUsed) return 0.0f;
  // Clamping comes first, so a z outside the format lands on its nearest end. The divisor zmax + 1
  // is a power of two: a Z16 depth of 32768 becomes exactly 0.5, and the largest, 65535, becomes
  // 65535/65536.
  const double zmax = depthClass == 0 ? 4294967295.0 : depthClass == 1 ? 16777215.0 : 65535.0;
  return static_cast<float>(std::min(std::max(z, 0.0), zmax) / (zmax + 1.0));
}

// One axis of the texels a GS-memory texture must hold: the job's range
// under the wrap mode, inside the texture, widened to 32-texel edges, or the
// narrower range of the job's repeat set-up.
void neededAxis(std::int32_t lower, std::int32_t upper, std::int32_t size, std::uint8_t mode, std::uint32_t minimum,
                std::uint32_t maximum, std::int32_t repeatLower, std::int32_t repeatUpper, std::int32_t& lo,
                std::int32_t& hi) {
  // Mode 2 holds coordinates between minimum and maximum. Mode 3 uses minimum as a bit mask and
  // maximum as bits always set, so the whole span from maximum to minimum | maximum may be read:
  // minimum 31 with maximum 64 gives 64 to 95, whatever the job's range was.
  if (mode == 2) {
    lower = std::clamp<std::int32_t>(lower, static_cast<std::int32_t>(minimum), static_cast<std::int32_t>(maximum));
    upper = std::clamp<std::int32_t>(upper, static_cast<std::int32_t>(minimum), static_cast<std::int32_t>(maximum));
  } else if (mode == 3) {
    lower = static_cast<std::int32_t>(maximum);
    upper = static_cast<std::int32_t>(minimum | maximum);
  }
  // The ends may arrive in either order. The low end rounds down and the high end rounds up to
  // 32-texel edges, then stops at the last texel: 40 to 70 in a 128-texel axis becomes 32 to 95.
  lo = std::clamp(std::min(lower, upper), 0, size - 1) & ~31;
  hi = std::min(std::clamp(std::max(lower, upper), 0, size - 1) | 31, size - 1);
  // The repeat range replaces the result only when it is not empty, lies inside the texture and is
  // strictly shorter; it is not widened. With 32 to 95 above, a repeat range of 10 to 50 wins, as
  // 40 is less than 63.
  if (repeatUpper >= repeatLower && repeatLower >= 0 && repeatUpper < size && repeatUpper - repeatLower < hi - lo) {
    lo = repeatLower;
    hi = repeatUpper;
  }
}

// Mixes base, buffer width, format, decode key and texture size into one cache key. The texel
// rectangle is not part of it, so draws reading different parts of one texture share an entry, and
// drawOnGpu must check and grow that entry's rectangle itself.
std::uint64_t gpuTextureKey(const RasterJob& job, std::uint64_t decodeKey) {
  std::uint64_t k = ((std::uint64_t{job.tbp0} << 24 | job.tbw) << 8 | job.texturePsm) ^ decodeKey;
  k *= kGsHashGolden;
  const std::uint64_t size =
      std::uint64_t(static_cast<std::uint32_t>(job.texWidth)) << 16 | static_cast<std::uint32_t>(job.texHeight);
  k = (k ^ size ^ (k >> 32)) * kGsHashGolden;
  return k ^ (k >> 32);
}

// Blending by source alpha where that alpha may exceed 128.
bool alphaOver128(const RasterJob& job, std::uint32_t vertexAlpha, std::int32_t textureAlpha) {
  // Blend selector 3 is treated like 0, source alpha. Both alphas passed in are the largest that
  // may occur, so true means some pixel could exceed 128, not that one does.
  if (!job.abe || (job.blendC != 0 && job.blendC != 3)) return false;
  if (job.tme && job.tcc) {
    switch (job.tfx) {
      // Modulation multiplies the alphas and shifts right by 7, so the result passes 128 from a
      // product of 129 * 128 = 16512 upward; 128 * 128 = 16384 gives exactly 128 and does not
      // count.
      case 0: return vertexAlpha * static_cast<std::uint32_t>(textureAlpha) > 16511;
      case 2: return vertexAlpha + static_cast<std::uint32_t>(textureAlpha) > 128;
      default: return textureAlpha > 128;
    }
  }
  return vertexAlpha > 128;
}

}  // namespace

// Turns one primitive into commands of the current batch. The order of steps matters: the texture
// step sets maxTextureAlpha and the vertex step finds the largest vertex alpha, both needed for
// alphaOver128, and the record must be complete before it is compared with the last Draw. Surface
// definitions and uploads are queued ahead of the Draw that uses them.
void GSCpuBackend::drawOnGpu(const GsPrimitive& primitive, RasterJob& job, std::uint64_t scaleKey,
                             std::uint64_t frameKey, std::uint64_t depthKey) {
  GsGpuBridge& bridge = *gpuBridge;
  GSGpu::Renderer& renderer = bridge.gpu();
  GSGpu::RendererState& st = renderer.state();
  GsGpuCounters& stats = bridge.stats;
  ++stats.primitives;
  if (stats.primitives % kPrimitivesLineEvery == 0 && gsStatsEnabled()) {
    const std::string line = bridge.statsLine();
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // 1-2. The surfaces; the scissor inside the target.
  const bool depthUsed = !(job.zmsk && (job.ztst == 0 || job.ztst == 1));
  // The scissor's share is capped at 512 rows so that a wide-open scissor does not demand a tall
  // surface, while the primitive's own last row still counts. With scissorY1 1023 and y1 223 the
  // request is 512 rows; with y1 599 it is 600.
  const std::int32_t rows = std::max(std::min<std::int32_t>(job.scissorY1 + 1, 512), job.y1 + 1);
  const std::uint32_t target = bridge.findOrCreateSurface(frameKey, job.frame, scaleKey, -1, rows);
  // Read before the depth lookup, because bridge.current is shared state that another lookup may
  // move to a different surface.
  const std::int32_t targetWidth = bridge.current->width, targetHeight = bridge.current->height;
  // Depth tests 0 (never) and 1 (always) do not look at the stored depth, so with z writes masked
  // as well no depth surface is needed and the id stays 0.
  const std::uint32_t depth =
      depthUsed ? bridge.findOrCreateSurface(depthKey, job.depth, scaleKey, job.depthClass, rows) : 0;

  // 3. The record.
  GSGpu::DrawRecord rec{};
  rec.target = target;
  rec.depth = depth;
  rec.scissorX0 = clamp16(job.scissorX0);
  rec.scissorY0 = clamp16(job.scissorY0);
  // Scissor ends are inclusive, hence the last column and row of the target as limits.
  rec.scissorX1 = clamp16(std::min(job.scissorX1, targetWidth - 1));
  rec.scissorY1 = clamp16(std::min(job.scissorY1, targetHeight - 1));
  rec.ate = job.ate;
  rec.atst = job.atst;
  rec.aref = job.aref;
  rec.afail = job.afail;
  rec.date = job.date;
  rec.datm = job.datm;
  rec.ztst = job.ztst;
  rec.zmsk = job.zmsk;
  rec.abe = job.abe;
  rec.pabe = job.pabe;
  rec.blendA = job.blendA;
  rec.blendB = job.blendB;
  rec.blendC = job.blendC;
  rec.blendD = job.blendD;
  rec.fix = job.blendFix;
  rec.fba = job.fba;
  rec.fge = job.fge;
  rec.fogR = job.fogR;
  rec.fogG = job.fogG;
  rec.fogB = job.fogB;
  const bool frame24 = job.framePsm == GsPsm::CT24;
  rec.frame24 = frame24 ? 1 : 0;
  // A set bit in fbmsk protects that bit of the frame. Colour counts as written unless all 24
  // colour bits are protected: fbmsk 0xFF000000 gives writeRgb 1 and writeAlpha 0. A 24-bit frame
  // has no alpha to write.
  rec.writeRgb = (job.fbmsk & 0xFFFFFFu) != 0xFFFFFFu ? 1 : 0;
  rec.writeAlpha = (job.fbmsk >> 24) != 0xFFu && !frame24 ? 1 : 0;
  rec.shuffle = shuffleMode;
  // Without texturing these fields keep their zeros, so leftover texture registers cannot make two
  // otherwise equal records differ and block a merge.
  if (job.tme) {
    rec.texWidth = clamp16(std::min(job.texWidth, 1024));
    rec.texHeight = clamp16(std::min(job.texHeight, 1024));
    rec.minU = clamp16(job.minU);
    rec.maxU = clamp16(job.maxU);
    rec.minV = clamp16(job.minV);
    rec.maxV = clamp16(job.maxV);
    rec.linearFilter = job.linear;
    rec.tfx = job.tfx;
    rec.tcc = job.tcc;
    rec.wms = job.wms;
    rec.wmt = job.wmt;
  }

  // 4. The texture source.
  bool textureIsTarget = false;
  // The three sources are tried in order and the first that fits wins. textureSource is 2 for a
  // colour surface and 1 for a texture surface holding decoded texels.
  if (job.tme) {
    bool found = false;
    // a. A colour surface holding the texture's pages.
    if ((job.texturePsm == GsPsm::CT32 || job.texturePsm == GsPsm::CT24) && job.tbp0 % 32 == 0) {
      const std::uint32_t p = static_cast<std::uint32_t>(resolutionScaleRead());
      const bool displayed = static_cast<std::int64_t>(job.tbp0 / 32) == displayedFrameBase &&
                             static_cast<std::int64_t>(job.tbw) == displayedFrameWidth;
      // Builds the scale half of the surface key, vertical in the high word. The displayed frame
      // buffer has twice the vertical scale: at p = 2 its key asks for 2 across and 4 down.
      const std::uint64_t textureScale = std::uint64_t{displayed ? 2 * p : p} << 32 | p;
      // Tells whether surface s holds current content for the texels the job reads, with texture
      // row 0 at surface row b. The range is cut at the surface's right and bottom edges and
      // refused if nothing is left. The check starts two rows early, which also covers the upward
      // shift of less than two rows that the sprite path may apply to V.
      auto serves = [&](std::uint64_t key, const GsGpuSurface& s, std::int32_t b) {
        const std::int32_t columnLimit = std::min(job.texelU1, s.width - 1);
        const std::int32_t rowLimit = std::min(job.texelV1, s.height - b - 1);
        if (job.texelU0 > columnLimit || job.texelV0 > rowLimit) return false;
        return !anyPageStale(s.layout, key, job.texelU0, b + std::max(job.texelV0 - 2, 0), columnLimit,
                             b + rowLimit);
      };
      const std::uint64_t ownKey = GsGpuBridge::surfaceKey(job.texture, textureScale, -1);
      const GsGpuSurface* chosen = nullptr;
      std::int32_t offset = 0;
      if (const GsGpuSurface* own = bridge.surfaceOf(ownKey); own && own->id != 0 && serves(ownKey, *own, 0)) {
        chosen = own;
      } else {
        // No surface of its own serves, so look for a texture that starts some rows down inside
        // another colour surface, as when a game reads the lower part of a larger buffer. Pixel
        // size, page shape and width in pages must agree, or the same page would sit at another
        // place.
        const GsSwizzle& t = job.texture;
        for (const auto& [key, s] : bridge.surfaces) {
          const GsSwizzle& l = s.layout;
          if (s.id == 0 || s.depthClass >= 0 || l.bitsPerPixel != t.bitsPerPixel || l.widthInPages != t.widthInPages ||
              l.pageWidthLog2 != t.pageWidthLog2 || l.pageHeightLog2 != t.pageHeightLog2 || l.widthInPages == 0)
            continue;
          // Adding kGsPageCount first keeps the unsigned difference from going below zero, and the
          // remainder lets a buffer wrap at the end of memory. Only whole page rows qualify: 20
          // pages apart at 10 pages per row is 2 rows, which with 32-row pages gives b = 64.
          const std::uint32_t apart = (t.basePage + kGsPageCount - l.basePage) % kGsPageCount;
          if (apart == 0 || apart % l.widthInPages != 0) continue;
          const std::int32_t b = static_cast<std::int32_t>(apart / l.widthInPages) << l.pageHeightLog2;
          if (b >= s.height || !serves(key, s, b)) continue;
          chosen = &s;
          offset = b;
          break;
        }
      }
      if (chosen) {
        found = true;
        ++stats.fromSurface;
        rec.texture = chosen->id;
        rec.textureSource = 2;
        rec.regionY = static_cast<std::uint16_t>(offset);
        rec.texture24 = job.texturePsm == GsPsm::CT24 ? 1 : 0;
        rec.ta0 = job.ta0;
        rec.aem = job.aem ? 1 : 0;
        if (job.sprite) {
          // Limits the region to the rows the sprite reads, at least one: V from 0 to 223.5 gives
          // 224. The finite test and the cap at 32767 come before the conversion to an integer,
          // which would be undefined for infinite or huge values.
          const float larger = std::max(job.vTop, job.vBottom);
          const float rowsRead = std::isfinite(larger) ? std::max(1.0f, std::ceil(larger)) : 1.0f;
          rec.regionHeight = clamp16(std::min<std::int64_t>(job.texHeight, static_cast<std::int64_t>(
                                                                                std::min(rowsRead, 32767.0f))));
        }
        // A 24-bit texture takes its alpha from ta0. For 32 bits the alpha lives on the GPU and is
        // not known here, so the largest possible value is assumed.
        bridge.maxTextureAlpha = job.texturePsm == GsPsm::CT24 ? job.ta0 : 255;
        textureIsTarget = chosen->id == target;
      }
    }
    // b. The decoded CPU copy the dispatch chose.
    if (!found && job.decodedOwner) {
      GsDecodedCopy& copy = *const_cast<GsDecodedCopy*>(static_cast<const GsDecodedCopy*>(job.decodedOwner));
      // The copy itself remembers its surface id and largest alpha, so its texels are uploaded on
      // first use only; 0 means not yet uploaded.
      if (copy.gpuSurface == 0) {
        copy.gpuSurface = st.nextSurfaceId++;
        GSGpu::Command& c = renderer.appendCommand(GSGpu::Op::DefineSurface);
        c.kind = GSGpu::kTexture;
        c.surface = copy.gpuSurface;
        c.width = static_cast<std::int32_t>(copy.width);
        c.height = static_cast<std::int32_t>(copy.rows);
        renderer.uploadSurface(copy.gpuSurface, c.width, c.height,
                               reinterpret_cast<const std::uint8_t*>(copy.texels.data()));
        copy.gpuMaxAlpha = gsLargestAlpha(copy.texels.data(), copy.texels.size());
      }
      found = true;
      ++stats.fromCopy;
      rec.texture = copy.gpuSurface;
      rec.textureSource = 1;
      rec.regionX = clamp16(job.decodedOriginU);
      rec.regionY = static_cast<std::uint16_t>(job.decodedOriginV);
      rec.regionWidth = clamp16(copy.width);
      rec.regionHeight = clamp16(copy.rows);
      bridge.maxTextureAlpha = copy.gpuMaxAlpha;
    }
    // c. Local memory through the GPU texture cache.
    if (!found) {
      ++stats.fromMemory;
      std::int32_t u0, u1, v0, v1;
      neededAxis(job.texelU0, job.texelU1, job.texWidth, job.wms, job.minU, job.maxU, job.repeatU0, job.repeatU1, u0,
                 u1);
      neededAxis(job.texelV0, job.texelV1, job.texHeight, job.wmt, job.minV, job.maxV, job.repeatV0, job.repeatV1, v0,
                 v1);
      const std::uint64_t key = gpuTextureKey(job, textureDecodeKey(*this, job));
      // Creates an empty entry with id 0 when the key is new. The reference stays valid through
      // later insertions, since unordered_map does not move its elements.
      GsGpuTexture& e = bridge.textures[key];
      // Pages the GPU drew since (no content stamp tells of them).
      const bool gpuNewer = anyPageGpuNewer(job.texture, u0, v0, u1, v1);
      const bool covers = e.id != 0 && e.x0 <= u0 && u1 <= e.x1 && e.y0 <= v0 && v1 <= e.y1;
      // Reuse needs the rectangle covered, no newer GPU content and no change recorded since the
      // entry's stamp. Equal upload stamps skip the test block by block.
      const bool unchanged = covers && !gpuNewer && !changes.pagesChangedSince(job.texture, u0, v0, u1, v1, e.stamp) &&
                             (changes.lastUploadStamp == e.uploadStamp ||
                              !changes.blocksUploadedSince(job.texture, u0, v0, u1, v1, e.stamp));
      if (!unchanged) {
        // The entry grows to the union of old and new rectangles, so draws that alternate between
        // two parts do not keep replacing each other: 0 to 31 held and 64 to 95 needed gives 0 to
        // 95.
        if (e.id != 0) {
          u0 = std::min(u0, e.x0);
          v0 = std::min(v0, e.y0);
          u1 = std::max(u1, e.x1);
          v1 = std::max(v1, e.y1);
        }
        // Both calls must precede the decode and use the grown rectangle, because fetchTexel below
        // reads local memory and would otherwise see old pages.
        settleRect(*this, job.texture, u0, v0, u1, v1, false, "texture");
        bringPagesBack(job.texture, u0, v0, u1, v1, kReadBackTexture, 0, false);
        const std::int32_t w = u1 - u0 + 1, h = v1 - v0 + 1;
        std::vector<std::uint32_t>& texels = bridge.texels;
        texels.resize(std::size_t(w) * std::size_t(h));
        // Decodes through a copy of the job with its decoded copy removed, so the texels come from
        // local memory and the caller's job stays untouched.
        RasterJob decoder = job;
        decoder.decodedCopy = nullptr;
        decoder.decodedOwner = nullptr;
        std::uint32_t* out = texels.data();
        for (std::int32_t v = v0; v <= v1; ++v)
          for (std::int32_t u = u0; u <= u1; ++u)
            *out++ = decoder.fetchTexel(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
        ++stats.decoded;
        const std::uint64_t hash = gsGpuTexelHash(texels.data(), texels.size());
        // The stamps say that memory was touched, not that texels differ. If the same rectangle
        // hashes the same, the upload is skipped, yet the stamp still advances so the next draw
        // need not decode again.
        const bool sameTexels = e.id != 0 && e.hash == hash && e.x0 == u0 && e.y0 == v0 && e.x1 == u1 && e.y1 == v1;
        if (e.id == 0) {
          e.id = st.nextSurfaceId++;
          GSGpu::Command& c = renderer.appendCommand(GSGpu::Op::DefineSurface);
          c.kind = GSGpu::kTexture;
          c.surface = e.id;
          c.width = w;
          c.height = h;
        }
        if (!sameTexels) {
          renderer.uploadSurface(e.id, w, h, reinterpret_cast<const std::uint8_t*>(texels.data()));
          e.maxAlpha = gsLargestAlpha(texels.data(), texels.size());
          ++stats.sent;
        }
        e.x0 = u0;
        e.y0 = v0;
        e.x1 = u1;
        e.y1 = v1;
        e.hash = hash;
        e.stamp = changes.changeStamp;
      }
      e.uploadStamp = changes.lastUploadStamp;
      e.useSerial = ++bridge.textureUses;
      rec.texture = e.id;
      rec.textureSource = 1;
      // The texture surface starts at texel (x0, y0) of the entry, not at the texture's origin, so
      // the record carries that origin along with the size.
      rec.regionX = clamp16(e.x0);
      rec.regionY = static_cast<std::uint16_t>(e.y0);
      rec.regionWidth = clamp16(e.x1 - e.x0 + 1);
      rec.regionHeight = clamp16(e.y1 - e.y0 + 1);
      bridge.maxTextureAlpha = e.maxAlpha;
      if (bridge.textures.size() > kGsGpuTextureLimit) {
        const std::uint64_t now = bridge.textureUses;
        for (auto it = bridge.textures.begin(); it != bridge.textures.end();) {
          // Age is counted in cache uses, not time. The entry just used has age 0 and so survives,
          // and if no entry is old enough the cache stays above its limit.
          if (now - it->second.useSerial > kGsGpuTextureAge) {
            bridge.destroySurface(it->second.id);
            it = bridge.textures.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
  }

  // 5. Vertices in target pixels.
  const std::int32_t ox = primitive.context.xyoffset.ofx >> 4, oy = primitive.context.xyoffset.ofy >> 4;
  GSGpu::Vertex v[6];
  std::size_t count = 0;
  std::uint32_t largestAlpha = 0;
  auto colourOf = [](GSGpu::Vertex& out, const GsVertex& in) {
    out.r = in.r;
    out.g = in.g;
    out.b = in.b;
    out.a = in.a;
  };
  if (job.sprite) {
    float left = static_cast<float>(job.spriteColumn), top = static_cast<float>(job.spriteRow);
    float right = left + job.spriteColumns, bottom = top + job.spriteRows;
    if (job.floatEdge) {
      left = job.floatEdgeMin;
      right = job.floatEdgeMax;
    }
    float vTop = job.vTop, vBottom = job.vBottom;
    // Applies when the vertical scale exceeds the horizontal and the sprite reads at least 1.5
    // texture rows per drawn row. Both V ends move up by the remainder of the smaller one modulo
    // 2, keeping their distance: 1 to 449 over 224 rows becomes 0 to 448.
    if ((scaleKey >> 32) > (scaleKey & 0xFFFFFFFFu) && std::fabs(vBottom - vTop) >= 1.5f * job.spriteRows) {
      // The field buffer shown at twice the vertical scale: sample its
      // own field's rows.
      const float smaller = std::min(vTop, vBottom);
      const float odd = smaller - 2.0f * std::floor(smaller / 2.0f);
      vTop -= odd;
      vBottom -= odd;
    }
    // A sprite is flat: depth, colour and fog all come from its second vertex.
    const GsVertex& second = job.vertices[1];
    const float z = depthOf(second.z, depthUsed, job.depthClass);
    // Two triangles, top left, top right, bottom left and then top right, bottom right, bottom
    // left. The comparisons with left and top below are exact because these arrays hold copies of
    // those values.
    const float xs[6] = {left, right, left, right, right, left};
    const float ys[6] = {top, top, bottom, top, bottom, bottom};
    for (int i = 0; i < 6; ++i) {
      GSGpu::Vertex& out = v[i];
      out = {};
      out.x = xs[i];
      out.y = ys[i];
      out.z = z;
      out.s = job.tme ? (xs[i] == left ? job.uLeft : job.uRight) : 0.0f;
      out.t = job.tme ? (ys[i] == top ? vTop : vBottom) : 0.0f;
      out.q = 1.0f;
      colourOf(out, second);
      out.fog = second.f;
    }
    count = 6;
    largestAlpha = second.a;
  } else if (job.line) {
    const GsVertex& a = job.vertices[0];
    const GsVertex& b = job.vertices[1];
    const float x0 = static_cast<float>(job.lineX0) + 0.5f, y0 = static_cast<float>(job.lineY0) + 0.5f;
    const float x1 = static_cast<float>(job.lineX1) + 0.5f, y1 = static_cast<float>(job.lineY1) + 0.5f;
    const float dx = x1 - x0, dy = y1 - y0;
    const float length = std::sqrt(dx * dx + dy * dy);
    // (u, w) is half a pixel along the line and (-w, u) half a pixel across it, so the line
    // becomes a rectangle one pixel wide, lengthened by half a pixel at each end. From (10, 5) to
    // (20, 5) it spans x 10 to 21 and y 5 to 6. A line of length 0 becomes one whole pixel instead
    // of dividing by zero.
    const float w = length == 0.0f ? 0.0f : 0.5f * dy / length;
    const float u = length == 0.0f ? 0.5f : 0.5f * dx / length;
    const float px[6] = {x0 - u - w, x0 - u + w, x1 + u - w, x0 - u + w, x1 + u + w, x1 + u - w};
    const float py[6] = {y0 - w + u, y0 - w - u, y1 + w + u, y0 - w - u, y1 + w - u, y1 + w + u};
    const bool firstEnd[6] = {true, true, false, true, false, false};
    for (int i = 0; i < 6; ++i) {
      GSGpu::Vertex& out = v[i];
      out = {};
      const GsVertex& end = firstEnd[i] ? a : b;
      out.x = px[i];
      out.y = py[i];
      out.z = depthOf(end.z, depthUsed, job.depthClass);
      out.q = 1.0f;
      // Without Gouraud shading both ends take the second vertex's colour, while depth and fog
      // still vary along the line.
      colourOf(out, job.gouraud && firstEnd[i] ? a : b);
      out.fog = end.f;
      largestAlpha = std::max<std::uint32_t>(largestAlpha, out.a);
    }
    count = 6;
  } else {
    bool allZero = true;
    for (int i = 0; i < 3; ++i) {
      const GsVertex& in = job.vertices[i];
      GSGpu::Vertex& out = v[i];
      out = {};
      // Vertex positions include the drawing offset; taking off its whole pixels gives target
      // pixels.
      out.x = in.x - static_cast<float>(ox);
      out.y = in.y - static_cast<float>(oy);
      out.z = depthOf(in.z, depthUsed, job.depthClass);
      out.q = 1.0f;
      if (job.tme) {
        if (job.fst) {
          // Fixed coordinates carry four fraction bits, so 24 means texel 1.5. The other branch
          // scales s and t to texels but keeps q, leaving the perspective division for later.
          out.s = static_cast<float>(in.u) / 16.0f;
          out.t = static_cast<float>(in.v) / 16.0f;
        } else {
          out.s = in.s * static_cast<float>(job.texWidth);
          out.t = in.t * static_cast<float>(job.texHeight);
          out.q = in.q;
          allZero = allZero && std::fabs(in.q) <= 1e-12f;
        }
      }
      colourOf(out, job.gouraud ? in : job.vertices[2]);
      out.fog = in.f;
      largestAlpha = std::max<std::uint32_t>(largestAlpha, out.a);
    }
    // With q near zero at all three corners the division by q would have no usable result, so the
    // triangle is drawn as if without perspective.
    if (job.tme && !job.fst && allZero)
      for (int i = 0; i < 3; ++i) v[i].q = 1.0f;
    count = 3;
  }

  // 6. Source alpha above 128.
  rec.alphaOver128 = alphaOver128(job, largestAlpha, bridge.maxTextureAlpha) ? 1 : 0;

  // 7. A new Draw, or the last one extended.
  const bool destinationAlpha = job.abe && job.blendC == 1 && !frame24 &&
                                !(job.blendA == 0 && job.blendB == 2 && job.blendD == 1);
  // The destination colour enters the blend formula twice, as A and as D; with B also the
  // destination, A - B would cancel.
  const bool doubleDestination = job.abe && job.blendA == 1 && job.blendD == 1 && job.blendB != 1;
  // These draws depend on pixels already in the target, so each gets its own command. All four
  // conditions follow from fields of the record, so a later primitive with an equal record is
  // barred from merging too.
  const bool ownCommand = rec.date || textureIsTarget || destinationAlpha || doubleDestination;
  std::vector<GSGpu::Command>& commands = st.batch.commands;
  std::vector<GSGpu::DrawRecord>& draws = st.batch.draws;
  // The byte comparison works because rec starts zeroed and equal states fill it equally. Any
  // command queued since, such as a texture upload, is then the last one and prevents the merge,
  // which keeps that upload ahead of the draw needing it.
  const bool merge = !ownCommand && st.drawOpen && !commands.empty() &&
                     commands.back().op == static_cast<std::uint8_t>(GSGpu::Op::Draw) &&
                     commands.back().drawIndex < draws.size() &&
                     std::memcmp(&draws[commands.back().drawIndex], &rec, sizeof rec) == 0;
  if (merge) {
    // Lengthening is enough, since step 8 appends the new vertices directly behind those of the
    // last Draw.
    commands.back().length += count;
  } else {
    draws.push_back(rec);
    GSGpu::Command& c = renderer.appendCommand(GSGpu::Op::Draw);
    c.drawIndex = static_cast<std::uint32_t>(draws.size() - 1);
    // Taken before step 8 appends, so it is the index of this primitive's first vertex.
    c.offset = st.batch.vertices.size();
    c.length = count;
    if (rec.date || destinationAlpha) {
      float minX = v[0].x, maxX = v[0].x, minY = v[0].y, maxY = v[0].y;
      for (std::size_t i = 1; i < count; ++i) {
        minX = std::min(minX, v[i].x);
        maxX = std::max(maxX, v[i].x);
        minY = std::min(minY, v[i].y);
        maxY = std::max(maxY, v[i].y);
      }
      // The box of pixels the draw may touch, cut to the scissor. Negating around the floor rounds
      // up, and the right and bottom ends are exclusive: x from 3.5 to 10.25 gives bx0 3, bx1 11
      // and width 8. A box outside the scissor gets size 0.
      const std::int32_t bx0 = std::max<std::int32_t>(gsFloorToInt(minX), rec.scissorX0);
      const std::int32_t by0 = std::max<std::int32_t>(gsFloorToInt(minY), rec.scissorY0);
      const std::int32_t bx1 = std::min<std::int32_t>(-gsFloorToInt(-maxX), rec.scissorX1 + 1);
      const std::int32_t by1 = std::min<std::int32_t>(-gsFloorToInt(-maxY), rec.scissorY1 + 1);
      c.x = bx0;
      c.y = by0;
      c.width = std::max(0, bx1 - bx0);
      c.height = std::max(0, by1 - by0);
    }
    if (textureIsTarget) {
      for (std::size_t i = 0; i < count; ++i) {
        // The texels read from the target itself, as a range in surface coordinates after the
        // division by q. If a coordinate is not a number the range becomes unlimited, and the
        // minimum and maximum of later vertices cannot narrow it again.
        const float q = v[i].q == 0.0f ? 1.0f : v[i].q;
        const float s = v[i].s / q + static_cast<float>(rec.regionX);
        const float t = v[i].t / q + static_cast<float>(rec.regionY);
        if (std::isnan(s) || std::isnan(t)) {
          c.bounds[0] = c.bounds[1] = -std::numeric_limits<float>::infinity();
          c.bounds[2] = c.bounds[3] = std::numeric_limits<float>::infinity();
          continue;
        }
        c.bounds[0] = std::min(c.bounds[0], s);
        c.bounds[1] = std::min(c.bounds[1], t);
        c.bounds[2] = std::max(c.bounds[2], s);
        c.bounds[3] = std::max(c.bounds[3], t);
      }
    }
    st.drawOpen = true;
  }
  // 8. The vertices; a full batch goes to the worker.
  renderer.appendVertices(v, count);
  // Checked only after the whole primitive is appended, so its vertices are not split between
  // batches; a batch can pass the limit by up to five, as 95999 + 6 = 96005.
  if (st.batch.vertices.size() >= kGsGpuSubmitVertices) renderer.submitBatch();
}
