/*
 * Draws points, lines, sprites and triangles one pixel at a time in scalar code.
 * rasterisePrimitive first offers all but points to dispatchPrimitive, and when that declines, or
 * the reference road is forced, a walker for the shape works out pixels, depth, colour and fog.
 * Textured sprites and triangles get their colour through referenceSample, referenceTexel and, for
 * indexed formats, referenceClutLookup. Every pixel ends in referencePixel, which tests, blends
 * and writes it. Texels come through the page cache while pixels go straight to localMemory, so
 * the cache has to be invalidated around a draw.
 */
#include "gs/gs_reference.h"

#include <algorithm>
#include <cmath>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_pixel_rules.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_settings.h"

namespace {

// Stands in for the colour of a texture or CLUT format that has no decoding here.
constexpr std::uint32_t kMagenta = 0xFFFF00FFu;

bool is16(std::uint8_t psm) {
  return psm == GsPsm::CT16 || psm == GsPsm::CT16S || psm == GsPsm::Z16 || psm == GsPsm::Z16S;
}
bool isIndexed(std::uint8_t psm) {
  return psm == GsPsm::T8 || psm == GsPsm::T8H || psm == GsPsm::T4 || psm == GsPsm::T4HL || psm == GsPsm::T4HH;
}

std::uint32_t clampByte(std::int32_t v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); }
// Drops the fraction before clamping: 254.9 gives 254, and -3.0 gives 0.
std::uint32_t byteOf(double v) { return clampByte(gsTruncToInt(v)); }

// The range is tested before the cast because converting an out-of-range double to an unsigned
// integer is undefined. The negated comparison also sends NaN to 0.
std::uint32_t depthOf(double z) {
  if (!(z > 0.0)) return 0;
  if (z >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(z);
}

// Mode 0 masks with size - 1, so size must be a power of two: -1 in a width of 64 gives 63. Mode 2
// avoids std::clamp, which is undefined when minimum exceeds maximum; here maximum wins. In the
// last mode the two bounds are bit masks, not limits: c = 37 with minimum 15 and maximum 64 gives
// (37 & 15) | 64 = 69.
std::uint32_t wrap(std::int32_t c, std::uint32_t mode, std::int32_t size, std::int32_t minimum, std::int32_t maximum) {
  switch (mode) {
    case 0: return static_cast<std::uint32_t>(c) & static_cast<std::uint32_t>(size - 1);
    case 1: return static_cast<std::uint32_t>(std::clamp(c, 0, size - 1));
    case 2: return static_cast<std::uint32_t>(std::min(std::max(c, minimum), maximum));
    default: return (static_cast<std::uint32_t>(c) & static_cast<std::uint32_t>(minimum)) | static_cast<std::uint32_t>(maximum);
  }
}

// A non-zero texWidth overrides the size in TEX0. Otherwise the exponent is capped at 10, so the
// result is at most 1024.
std::uint32_t textureWidth(const GsPrimitive& p) {
  if (p.texWidth) return p.texWidth;
  return 1u << std::min<std::uint32_t>(p.context.tex0.tw, 10);
}
std::uint32_t textureHeight(const GsPrimitive& p) {
  if (p.texHeight) return p.texHeight;
  return 1u << std::min<std::uint32_t>(p.context.tex0.th, 10);
}

// Red goes in the low byte and alpha in the top one, the order in which referencePixel and the
// texture function's callers unpack colours.
std::uint32_t rgbaOf(const GsVertex& v) {
  return v.r | (std::uint32_t{v.g} << 8) | (std::uint32_t{v.b} << 16) | (std::uint32_t{v.a} << 24);
}

}  // namespace

// T8H, T4HL and T4HH count by the size of their index, not by the 32-bit word that holds it.
std::uint32_t gsBitsPerPixel(std::uint8_t psm) {
  if (is16(psm)) return 16;
  if (psm == GsPsm::T8 || psm == GsPsm::T8H) return 8;
  if (psm == GsPsm::T4 || psm == GsPsm::T4HL || psm == GsPsm::T4HH) return 4;
  return 32;
}

// Finds the entry first, then decodes it by the CLUT's own format. TEXA is applied with cpsm
// rather than the texture's format, since the colour comes from the CLUT.
std::uint32_t referenceClutLookup(GSCpuBackend& backend, const GsPrimitive& context, std::uint32_t index,
                                  std::uint8_t cpsm, std::uint8_t csm, std::uint8_t csa, std::uint8_t texturePsm) {
  const bool fourBit = texturePsm == GsPsm::T4 || texturePsm == GsPsm::T4HL || texturePsm == GsPsm::T4HH;
  index &= fourBit ? 0x0Fu : 0xFFu;
  const bool clut16 = cpsm == GsPsm::CT16 || cpsm == GsPsm::CT16S;
  std::uint32_t entry;
  if (clut16) {
    // 16-bit entries use all 512 slots and wrap at the end: csa 31 with index 32 gives 528, which
    // becomes 16.
    entry = ((csa & 31u) * 16 + index) & 511u;
  } else {
    const std::uint32_t base = (csa & 15u) * 16;
    entry = (base + index) & 255u;
    // For 8-bit indexes with csm 0 the row of 16 saturates at the last one instead of wrapping.
    // With csa 8 and index 0x95, 128 + 144 is held at 240 and the low digit added, giving 245; the
    // plain wrap would give 21.
    if (csm == 0 && (texturePsm == GsPsm::T8 || texturePsm == GsPsm::T8H))
      entry = std::min(base + (index & 0xF0u), 240u) | (index & 0x0Fu);
  }
  const std::uint16_t* clut = backend.clutEntries();
  std::uint32_t colour;
  // A 32-bit colour is stored as two halves 256 entries apart, the low half first. This is why
  // entry must stay below 256 for these formats.
  if (cpsm == GsPsm::CT32)
    colour = clut[entry] | (std::uint32_t{clut[entry + 256]} << 16);
  else if (cpsm == GsPsm::CT24)
    colour = (clut[entry] | (std::uint32_t{clut[entry + 256]} << 16)) & 0x00FFFFFFu;
  else if (clut16)
    colour = gsExpand16(clut[entry]);
  else
    return kMagenta;
  return applyTexa(context.texa, cpsm, colour);
}

std::uint32_t referenceTexel(const GsReferenceSampler& sampler, std::int32_t u, std::int32_t v) {
  const GsPrimitive& p = *sampler.context;
  const GsTex0State& t = p.context.tex0;
  const std::uint64_t clamp = p.context.clamp;
  const auto w = static_cast<std::int32_t>(textureWidth(p));
  const auto h = static_cast<std::int32_t>(textureHeight(p));
  // CLAMP holds the two modes in bits 0-3, then four 10-bit fields: minimum and maximum U, then
  // minimum and maximum V. The V fields reach past bit 31, so the register has to stay 64 bits
  // wide.
  const std::uint32_t x = wrap(u, clamp & 3, w, (clamp >> 4) & 0x3FF, (clamp >> 14) & 0x3FF);
  const std::uint32_t y = wrap(v, (clamp >> 2) & 3, h, (clamp >> 24) & 0x3FF, (clamp >> 34) & 0x3FF);
  const std::uint32_t raw = sampler.backend->readPixelCached(t.psm, t.tbp0, t.tbw, x, y);
  std::uint32_t value;
  switch (t.psm) {
    case GsPsm::CT32:
    case GsPsm::CT24:
    case GsPsm::Z32:
    case GsPsm::Z24: value = raw; break;
    case GsPsm::CT16:
    case GsPsm::CT16S:
    case GsPsm::Z16:
    case GsPsm::Z16S: value = gsExpand16(raw); break;
    default:
      // Returns directly because the lookup has already applied TEXA to the CLUT colour.
      if (isIndexed(t.psm)) return referenceClutLookup(*sampler.backend, p, raw, t.cpsm, t.csm, t.csa, t.psm);
      return kMagenta;
  }
  return applyTexa(p.texa, t.psm, value);
}

// Brings both kinds of coordinate to texel units, then takes one texel or blends four. Fixed
// coordinates have four fraction bits, so 24 means 1.5 texels.
std::uint32_t GSCpuBackend::referenceSample(const GsPrimitive& context, float u, float v, float q,
                                            std::uint32_t uFixed, std::uint32_t vFixed) {
  const GsReferenceSampler sampler{this, &context};
  float tu, tv;
  if (context.prim.fst) {
    tu = static_cast<float>(uFixed) / 16.0f;
    tv = static_cast<float>(vFixed) / 16.0f;
  } else {
    // A q too close to zero is replaced by 1, which keeps the division finite for finite s and t.
    const float qq = std::fabs(q) <= 1e-8f ? 1.0f : q;
    tu = u / qq * static_cast<float>(textureWidth(context));
    tv = v / qq * static_cast<float>(textureHeight(context));
  }
  if (!context.linearFilter) return referenceTexel(sampler, gsTruncToInt(tu), gsTruncToInt(tv));
  // Texel centres lie at half units, hence the shift. A tu of 10.0 gives iu = 9 and fu = 0.5, an
  // even mix of texels 9 and 10; 10.5 gives texel 10 alone.
  const float su = tu - 0.5f, sv = tv - 0.5f;
  const std::int32_t iu = gsFloorToInt(su), iv = gsFloorToInt(sv);
  const float fu = gsBilinearFraction(su, iu), fv = gsBilinearFraction(sv, iv);
  // iu + 1 wraps like the instruction's integer add.
  const auto next = [](std::int32_t i) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u);
  };
  // Each tap is wrapped separately, so a pair that straddles the texture's edge can blend its last
  // and first texels.
  const std::uint32_t t00 = referenceTexel(sampler, iu, iv), t10 = referenceTexel(sampler, next(iu), iv);
  const std::uint32_t t01 = referenceTexel(sampler, iu, next(iv)), t11 = referenceTexel(sampler, next(iu), next(iv));
  std::uint32_t out = 0;
  // All four channels, alpha included, are filtered in float and rounded only at the end: 10 and
  // 20 at fu = 0.25 in both rows give 12.5, stored as 13.
  for (int i = 0; i < 4; ++i) {
    const auto c = [i](std::uint32_t t) { return static_cast<float>((t >> (8 * i)) & 0xFF); };
    const float top = c(t00) + (c(t10) - c(t00)) * fu;
    const float bottom = c(t01) + (c(t11) - c(t01)) * fu;
    const float value = top + (bottom - top) * fv;
    out |= clampByte(static_cast<std::int32_t>(std::lround(value))) << (8 * i);
  }
  return out;
}

// The order of the steps matters: each test can drop the pixel before anything is written, and the
// frame and depth writes come last, each under its own flag.
void GSCpuBackend::referencePixel(const GsPrimitive& context, std::int32_t x, std::int32_t y, std::uint32_t z,
                                  std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a,
                                  std::uint32_t fog) {
  const GsContextRegs& c = context.context;
  // Both scissor ends are inclusive. The test must precede the unsigned casts of x and y below.
  if (x < c.scissor.scax0 || x > c.scissor.scax1 || y < c.scissor.scay0 || y > c.scissor.scay1) return;
  const std::uint64_t test = c.test;
  const std::uint32_t ztst = (test >> 17) & 3;
  // Depth mode 0 rejects every pixel. Mode 1 accepts every pixel and never reads the depth buffer.
  if (ztst == 0) return;
  // Fog.
  if (context.prim.fge) {
    // Fog changes colour only; alpha goes on unchanged to the alpha test and blending.
    r = gsFogChannel(context.fogColour.r, r, fog);
    g = gsFogChannel(context.fogColour.g, g, fog);
    b = gsFogChannel(context.fogColour.b, b, fog);
  }
  const std::uint8_t fpsm = c.frame.psm, zpsm = c.zbuf.psm;
  // Alpha test.
  bool writeFrame = true, writeDepth = true, keepAlpha = false;
  if (test & 1) {
    if (!gsAlphaTestPasses((test >> 1) & 7, a, (test >> 4) & 0xFF)) {
      // A failed alpha test need not drop the pixel: mode 0 does, 1 writes the frame only, 2 the
      // depth only, and 3 the frame's colour while keeping its stored alpha. That last part
      // applies to CT32 alone. Pixels that survive still face the destination alpha and depth
      // tests.
      switch ((test >> 12) & 3) {
        case 0: return;
        case 1: writeDepth = false; break;
        case 2: writeFrame = false; break;
        default:
          writeDepth = false;
          keepAlpha = fpsm == GsPsm::CT32;
          break;
      }
    }
  }
  // Destination, expanded by the frame format.
  const std::uint32_t width = c.frame.fbw == 0 ? 1 : c.frame.fbw;
  // Both base pointers are scaled by 32 for the pixel readers and writers. The depth buffer shares
  // the frame's width.
  const std::uint32_t fbp = c.frame.fbp * 32, zbp = c.zbuf.zbp * 32;
  const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
  const std::uint32_t raw = pixelReaders[fpsm & 63](localMemory, fbp, width, ux, uy);
  // The destination is widened to 8 bits a channel so blending and masking work alike for all
  // formats. CT24 stores no alpha, so it reads as 0x80.
  std::uint32_t dest;
  if (gsBitsPerPixel(fpsm) == 16)
    dest = gsExpand16(raw);
  else if (fpsm == GsPsm::CT24)
    dest = (raw & 0x00FFFFFFu) | 0x80000000u;
  else
    dest = raw;
  // Destination alpha test.
  const bool dateFrame = fpsm == GsPsm::CT32 || fpsm == GsPsm::CT16 || fpsm == GsPsm::CT16S;
  // Compares the top bit of the stored alpha with the wanted bit; formats outside dateFrame skip
  // the test.
  if (((test >> 14) & 1) && dateFrame && (dest >> 31) != ((test >> 15) & 1)) return;
  // Depth test.
  if (ztst >= 2) {
    const std::uint32_t stored = pixelReaders[zpsm & 63](localMemory, zbp, width, ux, uy);
    // On equal depth, mode 2 lets the pixel through and mode 3 drops it.
    if (ztst == 2 ? z < stored : z <= stored) return;
  }
  // Blending.
  std::uint32_t value = r | (g << 8) | (b << 16) | (a << 24);
  // With PABE set, only pixels whose alpha is at least 128 blend; the others keep their source
  // colour.
  if (writeFrame && context.prim.abe && (!context.pabe || a >= 128)) {
    const std::uint64_t alpha = c.alpha;
    // Selectors A, B and D pick source, destination or zero, while C picks source alpha,
    // destination alpha or the fixed value in bits 32-39. A low byte of 0x44 passes source,
    // destination, source alpha and destination to gsBlendChannel.
    const std::uint32_t selA = alpha & 3, selB = (alpha >> 2) & 3, selC = (alpha >> 4) & 3, selD = (alpha >> 6) & 3;
    const std::int32_t cv = selC == 0   ? static_cast<std::int32_t>(a)
                            : selC == 1 ? static_cast<std::int32_t>(dest >> 24)
                                        : static_cast<std::int32_t>((alpha >> 32) & 0xFF);
    std::uint32_t out = 0;
    for (int i = 0; i < 3; ++i) {
      const auto cs = static_cast<std::int32_t>((value >> (8 * i)) & 0xFF);
      const auto cd = static_cast<std::int32_t>((dest >> (8 * i)) & 0xFF);
      const auto pick = [cs, cd](std::uint32_t sel) { return sel == 0 ? cs : sel == 1 ? cd : 0; };
      out |= gsBlendChannel(pick(selA), pick(selB), cv, pick(selD)) << (8 * i);
    }
    // Alpha is not blended; the source alpha goes through.
    value = out | (a << 24);
  }
  // Forces the alpha's top bit before the mask is applied, so masked bits still keep the stored
  // value.
  if ((c.fba & 1) && fpsm != GsPsm::CT24 && !keepAlpha) value |= 0x80000000u;
  // Set mask bits keep the destination. This works on the 8-bit channels, so it has to come before
  // packing to 16 bits.
  if (c.frame.fbmsk != 0) value = (value & ~c.frame.fbmsk) | (dest & c.frame.fbmsk);
  if (keepAlpha) value = (value & 0x00FFFFFFu) | (dest & 0xFF000000u);
  if (writeFrame) {
    if (gsBitsPerPixel(fpsm) == 16)
      value = gsPack16(value);
    pixelWriters[fpsm & 63](localMemory, fbp, width, ux, uy, value);
  }
  if (writeDepth && !c.zbuf.zmsk) pixelWriters[zpsm & 63](localMemory, zbp, width, ux, uy, z);
}

// Types are 0 for points, 1 and 2 for lines, 3 to 5 for triangles and 6 for sprites. A type of 7
// or more is counted but draws nothing.
void GSCpuBackend::rasterisePrimitive(const GsPrimitive& primitive) {
  ++counters.primitivesDrawn;
  const std::uint8_t type = primitive.prim.type;
  if (type >= 7) return;
  if (type != 0 && !gsReferenceRasteriserForced()) {
    // The class is 2 for lines, 1 for sprites and 0 for triangles. A false result from
    // dispatchPrimitive falls through to the reference road.
    const int primitiveClass = type <= 2 ? 2 : type == 6 ? 1 : 0;
    if (dispatchPrimitive(primitive, primitiveClass)) return;
  }
  // Comes first because the code below reads and writes localMemory directly.
  flushGpuPagesToVram("reference");
  // Texture reads see what earlier draws and uploads wrote.
  pageCache.invalidate();
  if (type == 0) {
    // The walkers don't report which pages they touch, so all of them are stamped.
    changes.stampAllPages();
    referencePoint(primitive);
    return;
  }
  if (type <= 2)
    referenceLine(primitive);
  else if (type == 6)
    referenceSprite(primitive);
  else
    referenceTriangle(primitive);
  changes.stampAllPages();
  // The draw wrote to localMemory behind the cache, so texels cached during it may be stale.
  pageCache.invalidate();
}

// Vertex and offset are each cut to whole pixels before subtracting: x = 1800.7 with an ofx of
// 28672 (1792 pixels) lands on pixel 8. The point takes its vertex colour and is not textured.
void GSCpuBackend::referencePoint(const GsPrimitive& p) {
  const GsVertex& v = p.vertices[0];
  const std::int32_t x = gsTruncToInt(v.x) - (p.context.xyoffset.ofx >> 4);
  const std::int32_t y = gsTruncToInt(v.y) - (p.context.xyoffset.ofy >> 4);
  referencePixel(p, x, y, depthOf(v.z), v.r, v.g, v.b, v.a, v.f);
}

// Walks from the first vertex to the second with Bresenham's integer error term, both ends
// included. Without IIP the second vertex gives the colour, but depth and fog are still
// interpolated.
void GSCpuBackend::referenceLine(const GsPrimitive& p) {
  const GsVertex& v0 = p.vertices[0];
  const GsVertex& v1 = p.vertices[1];
  const std::int32_t ox = p.context.xyoffset.ofx >> 4, oy = p.context.xyoffset.ofy >> 4;
  std::int32_t x = gsTruncToInt(v0.x) - ox, y = gsTruncToInt(v0.y) - oy;
  const std::int32_t xEnd = gsTruncToInt(v1.x) - ox, yEnd = gsTruncToInt(v1.y) - oy;
  const std::int32_t dx = std::abs(xEnd - x), dy = std::abs(yEnd - y);
  const std::int32_t sx = x < xEnd ? 1 : -1, sy = y < yEnd ? 1 : -1;
  std::int32_t err = dx - dy;
  // At least 1, so a line of zero length doesn't divide by zero.
  const std::int32_t steps = std::max({dx, dy, 1});
  for (std::int32_t n = 0;; ++n) {
    const double t = static_cast<double>(n) / steps;
    std::uint32_t r = v1.r, g = v1.g, b = v1.b, a = v1.a;
    if (p.prim.iip) {
      r = byteOf(v0.r + (v1.r - v0.r) * t);
      g = byteOf(v0.g + (v1.g - v0.g) * t);
      b = byteOf(v0.b + (v1.b - v0.b) * t);
      a = byteOf(v0.a + (v1.a - v0.a) * t);
    }
    const std::uint32_t z = depthOf(v0.z + (v1.z - v0.z) * t);
    const std::uint32_t fog = byteOf(v0.f + (v1.f - v0.f) * t);
    referencePixel(p, x, y, z, r, g, b, a, fog);
    // Tested after drawing, so a zero-length line still yields one pixel. The count of dx + dy is
    // an upper bound on the moves needed.
    if ((x == xEnd && y == yEnd) || n >= dx + dy) break;
    // Both tests use the error from before this step, so one step can move on both axes. With dx =
    // 4 and dy = 2 the pixels are (0,0), (1,1), (2,1), (3,2) and (4,2).
    const std::int32_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Fills an axis-aligned rectangle, with depth, colour and fog constant and taken from the second
// vertex.
void GSCpuBackend::referenceSprite(const GsPrimitive& p) {
  const GsContextRegs& c = p.context;
  const GsVertex& v0 = p.vertices[0];
  const GsVertex& v1 = p.vertices[1];
  // Rounds the coordinate to sixteenths, then takes the next whole pixel at or above it: with no
  // offset, 10.0 gives 10 and 10.25 gives 11. The far edge is exclusive, so 10.0 to 12.0 covers
  // pixels 10 and 11.
  const auto edge = [](float coordinate, std::int32_t offset) {
    return (gsTruncToInt(16.0f * coordinate + 0.5f) - offset + 15) >> 4;
  };
  const std::int32_t ex0 = edge(v0.x, c.xyoffset.ofx), ex1 = edge(v1.x, c.xyoffset.ofx);
  const std::int32_t ey0 = edge(v0.y, c.xyoffset.ofy), ey1 = edge(v1.y, c.xyoffset.ofy);
  // A sprite whose edges coincide still covers one pixel, which also keeps the divisions by width
  // and height below valid.
  const std::int32_t left = std::min(ex0, ex1), width = std::max(1, std::abs(ex1 - ex0));
  const std::int32_t top = std::min(ey0, ey1), height = std::max(1, std::abs(ey1 - ey0));
  const std::int32_t right = left + width - 1, bottom = top + height - 1;
  if (right < c.scissor.scax0 || left > c.scissor.scax1 || bottom < c.scissor.scay0 || top > c.scissor.scay1) return;
  // Clipping narrows only the loops; left and top stay as they were, so the texture doesn't shift
  // when part of the sprite is cut off.
  const std::int32_t xs = std::max<std::int32_t>(left, c.scissor.scax0);
  const std::int32_t xe = std::min<std::int32_t>(right, c.scissor.scax1);
  const std::int32_t ys = std::max<std::int32_t>(top, c.scissor.scay0);
  const std::int32_t ye = std::min<std::int32_t>(bottom, c.scissor.scay1);
  const std::uint32_t z = depthOf(v1.z);
  const std::uint32_t colour = rgbaOf(v1);
  if (!p.prim.tme) {
    for (std::int32_t y = ys; y <= ye; ++y)
      for (std::int32_t x = xs; x <= xe; ++x) referencePixel(p, x, y, z, v1.r, v1.g, v1.b, v1.a, v1.f);
    return;
  }
  const float tw = static_cast<float>(textureWidth(p)), th = static_cast<float>(textureHeight(p));
  float u0, t0, u1, t1;
  if (p.prim.fst) {
    u0 = static_cast<float>(v0.u >> 4);
    t0 = static_cast<float>(v0.v >> 4);
    u1 = static_cast<float>(v1.u >> 4);
    t1 = static_cast<float>(v1.v >> 4);
  } else {
    const float q0 = std::fabs(v0.q) <= 1e-8f ? 1.0f : v0.q, q1 = std::fabs(v1.q) <= 1e-8f ? 1.0f : v1.q;
    u0 = v0.s / q0 * tw;
    t0 = v0.t / q0 * th;
    u1 = v1.s / q1 * tw;
    t1 = v1.t / q1 * th;
  }
  const GsTex0State& tex0 = c.tex0;
  for (std::int32_t y = ys; y <= ye; ++y) {
    // Samples at pixel centres: over a height of 4 with t from 0 to 4, the rows read 0.5, 1.5, 2.5
    // and 3.5.
    const float v = t0 + (static_cast<float>(y - top) + 0.5f) / static_cast<float>(height) * (t1 - t0);
    for (std::int32_t x = xs; x <= xe; ++x) {
      const float u = u0 + (static_cast<float>(x - left) + 0.5f) / static_cast<float>(width) * (u1 - u0);
      std::uint32_t texel;
      if (p.prim.fst) {
        // Back to sixteenths for referenceSample, rounded and held to 16 bits: 3.5 becomes 56.
        const auto fu = static_cast<std::uint32_t>(std::clamp(gsTruncToInt(16.0f * u + 0.5f), 0, 65535));
        const auto fv = static_cast<std::uint32_t>(std::clamp(gsTruncToInt(16.0f * v + 0.5f), 0, 65535));
        texel = referenceSample(p, 0.0f, 0.0f, 1.0f, fu, fv);
      } else {
        // Undoes the scaling that referenceSample repeats. q is 1 because the division was already
        // done at the vertices.
        texel = referenceSample(p, u / tw, v / th, 1.0f, 0, 0);
      }
      const std::uint32_t out = gsTextureFunction(tex0.tfx, tex0.tcc, texel, colour);
      referencePixel(p, x, y, z, out & 0xFF, (out >> 8) & 0xFF, (out >> 16) & 0xFF, out >> 24, v1.f);
    }
  }
}

// Tests the centre of each pixel in the clipped bounding box against three barycentric weights,
// then uses the same weights to interpolate. The window offset is cut to whole pixels, but the
// vertices keep their fractions.
void GSCpuBackend::referenceTriangle(const GsPrimitive& p) {
  const GsContextRegs& c = p.context;
  const GsVertex* v = p.vertices;
  const double ox = c.xyoffset.ofx >> 4, oy = c.xyoffset.ofy >> 4;
  const double x0 = v[0].x - ox, y0 = v[0].y - oy, x1 = v[1].x - ox, y1 = v[1].y - oy;
  const double x2 = v[2].x - ox, y2 = v[2].y - oy;
  const auto floorOf = [](double d) { return gsTruncToInt(std::floor(d)); };
  const auto ceilOf = [](double d) { return gsTruncToInt(std::ceil(d)); };
  const std::int32_t sx0 = c.scissor.scax0, sx1 = c.scissor.scax1, sy0 = c.scissor.scay0, sy1 = c.scissor.scay1;
  const std::int32_t bx0 = std::clamp(floorOf(std::min({x0, x1, x2})), sx0, std::max(sx0, sx1));
  const std::int32_t bx1 = std::max(std::min(ceilOf(std::max({x0, x1, x2})), sx1), sx0);
  const std::int32_t by0 = std::clamp(floorOf(std::min({y0, y1, y2})), sy0, std::max(sy0, sy1));
  const std::int32_t by1 = std::max(std::min(ceilOf(std::max({y0, y1, y2})), sy1), sy0);
  const double area = (y0 - y2) * (x2 - x1) + (x0 - x2) * (y1 - y2);
  // The negated comparison rejects a NaN area along with slivers, before the weights divide by it.
  if (!(std::fabs(area) >= 0.001) || bx0 > bx1 || by0 > by1) return;
  // The sign makes the weights positive inside for either winding, so no triangle is culled by its
  // direction.
  const double s = area > 0 ? 1.0 : -1.0, magnitude = std::fabs(area);
  const GsTex0State& tex0 = c.tex0;
  for (std::int32_t y = by0; y <= by1; ++y) {
    const double py = y + 0.5;
    for (std::int32_t x = bx0; x <= bx1; ++x) {
      const double px = x + 0.5;
      // For vertices (0,0), (4,0) and (0,4) the area is 16, and pixel (0,0), with its centre at
      // 0.5, gets weights 0.75, 0.125 and 0.125.
      const double w0 = ((px - x2) * (y1 - y2) + (py - y2) * (x2 - x1)) * s / magnitude;
      const double w1 = ((y2 - y0) * (px - x2) + (py - y2) * (x0 - x2)) * s / magnitude;
      const double w2 = 1.0 - w0 - w1;
      // The small tolerance keeps centres that lie on an edge, so two triangles sharing that edge
      // both draw them.
      if (w0 < -0.0001 || w1 < -0.0001 || w2 < -0.0001) continue;
      const auto mix = [&](double a0, double a1, double a2) { return w1 * a1 + w0 * a0 + w2 * a2; };
      // Depth is rounded to nearest, whereas colour and fog are truncated.
      const std::uint32_t z = depthOf(mix(v[0].z, v[1].z, v[2].z) + 0.5);
      std::uint32_t r = v[2].r, g = v[2].g, b = v[2].b, a = v[2].a;
      if (p.prim.iip) {
        r = byteOf(mix(v[0].r, v[1].r, v[2].r));
        g = byteOf(mix(v[0].g, v[1].g, v[2].g));
        b = byteOf(mix(v[0].b, v[1].b, v[2].b));
        a = byteOf(mix(v[0].a, v[1].a, v[2].a));
      }
      const std::uint32_t fog = byteOf(mix(v[0].f, v[1].f, v[2].f));
      if (p.prim.tme) {
        std::uint32_t texel;
        if (p.prim.fst) {
          // U and V are interpolated in their stored sixteenths, so they go to referenceSample
          // unscaled.
          const std::int32_t fu = gsTruncToInt(mix(v[0].u, v[1].u, v[2].u));
          const std::int32_t fv = gsTruncToInt(mix(v[0].v, v[1].v, v[2].v));
          texel = referenceSample(p, 0.0f, 0.0f, 1.0f, static_cast<std::uint32_t>(fu), static_cast<std::uint32_t>(fv));
        } else {
          // s, t and q are interpolated separately and divided per pixel in referenceSample, which
          // gives perspective-correct texturing.
          texel = referenceSample(p, static_cast<float>(mix(v[0].s, v[1].s, v[2].s)),
                                  static_cast<float>(mix(v[0].t, v[1].t, v[2].t)),
                                  static_cast<float>(mix(v[0].q, v[1].q, v[2].q)), 0, 0);
        }
        const std::uint32_t colour = r | (g << 8) | (b << 16) | (a << 24);
        const std::uint32_t out = gsTextureFunction(tex0.tfx, tex0.tcc, texel, colour);
        r = out & 0xFF;
        g = (out >> 8) & 0xFF;
        b = (out >> 16) & 0xFF;
        a = out >> 24;
      }
      referencePixel(p, x, y, z, r, g, b, a, fog);
    }
  }
}
