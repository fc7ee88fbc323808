// Draw replay: one GS draw record as the executor's draw, with the alpha
// test, the blend equation and the channel shuffle split into passes that
// fixed-function blending can do.
#include <algorithm>
#include <cmath>

#include "gpu/gs_gpu_renderer.h"

namespace GSGpu {

namespace {

enum : uint8_t { kAtstNever = 0, kAtstAlways = 1 };
enum : uint8_t { kKeep = 0, kFbOnly = 1, kZbOnly = 2, kRgbOnly = 3 };
enum : uint8_t { kZtstNever = 0, kZtstAlways = 1, kZtstGequal = 2, kZtstGreater = 3 };
enum : uint8_t { kCs = 0, kCd = 1, kZero = 2 };  // A, B and D
enum : uint8_t { kAs = 0, kAd = 1, kFixAlpha = 2 };  // C

// One outcome of the alpha test: the pixels it takes and what they write. replayDraw expands each
// into one or two blend passes.
struct AlphaPass {
  int alphaTest;  // 0 none, 1 keep what passes, 2 keep what fails
  bool rgb, alpha, depth;
};

// Fills at most two entries and returns their number; 0 means no pixel can write anything. Passing
// and failing pixels get separate entries only where their writes differ, so d must already be
// false when depth is masked. An entry may still write nothing, such as the second one of kZbOnly
// without depth; replayDraw skips it.
int alphaPasses(const DrawRecord& r, bool rgb, bool a, bool d, AlphaPass out[2]) {
  if (!r.ate || r.atst == kAtstAlways) {
    out[0] = {0, rgb, a, d};
    return 1;
  }
  if (r.atst == kAtstNever) {
    switch (r.afail) {
      case kFbOnly: out[0] = {0, rgb, a, false}; return 1;
      case kZbOnly: out[0] = {0, false, false, d}; return 1;
      case kRgbOnly: out[0] = {0, rgb, false, false}; return 1;
      default: return 0;
    }
  }
  switch (r.afail) {
    case kFbOnly:
      if (d) {
        out[0] = {1, rgb, a, true};
        out[1] = {2, rgb, a, false};
        return 2;
      }
      out[0] = {0, rgb, a, false};
      return 1;
    case kZbOnly:
      out[0] = {1, rgb, a, d};
      out[1] = {2, false, false, d};
      return 2;
    case kRgbOnly:
      if (d || a) {
        out[0] = {1, rgb, a, d};
        out[1] = {2, rgb, false, false};
        return 2;
      }
      out[0] = {0, rgb, false, false};
      return 1;
    default:
      out[0] = {1, rgb, a, d};
      return 1;
  }
}

// In modes 1 and 4 of replayDraw, (sx, sy) gives the Cs factor as sx + sy * C and (dx, dy) the Cd
// factor likewise, where C is the blend alpha with 128 as one. So (0, 1) is a plain multiply by C.
DrawCallPass pass(uint8_t blend, uint8_t equation, uint8_t srcColour, uint8_t dstColour, uint8_t srcAlpha,
                  uint8_t dstAlpha, uint8_t mask, bool depthWrite, int alphaTest, int output, int split,
                  float sx, float sy, float dx, float dy) {
  DrawCallPass p;
  p.blend = blend;
  p.equation = equation;
  p.srcColour = srcColour;
  p.dstColour = dstColour;
  p.srcAlpha = srcAlpha;
  p.dstAlpha = dstAlpha;
  p.colourMask = mask;
  p.depthWrite = depthWrite ? 1 : 0;
  p.uAlphaTest = alphaTest;
  p.uOutput = output;
  p.uAlphaSplit = split;
  p.uBlendSource[0] = sx;
  p.uBlendSource[1] = sy;
  p.uBlendDest[0] = dx;
  p.uBlendDest[1] = dy;
  return p;
}

// Scaled rectangle of GS pixels [x0, x1) x [y0, y1), clipped to the target.
ScratchCopy scaledCopy(const SurfaceDesc& t, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  // 64-bit products keep large coordinates from overflowing before the clamp. A rectangle wholly
  // outside collapses to an empty one: on a 640-wide target at scale 2, x from 700 to 800 gives
  // 1280 to 1280.
  const int64_t w = int64_t(t.width) * t.scaleX, h = int64_t(t.height) * t.scaleY;
  ScratchCopy c;
  c.x0 = int32_t(std::clamp<int64_t>(x0 * t.scaleX, 0, w));
  c.y0 = int32_t(std::clamp<int64_t>(y0 * t.scaleY, 0, h));
  c.x1 = int32_t(std::clamp<int64_t>(x1 * t.scaleX, 0, w));
  c.y1 = int32_t(std::clamp<int64_t>(y1 * t.scaleY, 0, h));
  return c;
}

// The texels a self-sampling draw reads on one axis, relative to the region
// origin.
void texelSpan(double low, double high, int size, int wrap, int minValue, int maxValue, int extent, double& outLow,
               double& outHigh) {
  double lo = 0, hi = size;
  if (wrap == 2) {
    lo = minValue;
    hi = maxValue + 1;
  }
  if (extent > 0) hi = std::min(hi, double(extent));
  // Wrap modes 1 and 2 clamp coordinates, so the span clamps too. Otherwise a span that leaves the
  // range may land anywhere in it, so the whole range is taken: with size 256, 250 to 260 becomes
  // 0 to 256.
  if (wrap == 1 || wrap == 2) {
    low = std::clamp(low, lo, hi);
    high = std::clamp(high, lo, hi);
  } else if (!(low >= lo && high <= hi)) {
    low = lo;
    high = hi;
  }
  outLow = low;
  outHigh = high;
}

}  // namespace

// Settles depth, alpha passes and blend mode first, as the pass list depends on all three;
// uniforms and copies follow. An early return leaves drawn false and the scratch size unchanged.
DrawReplay Renderer::replayDraw(const DrawRecord& r, uint64_t firstVertex, uint64_t vertexCount,
                                const Command& command, const SurfaceMap& surfaces, int32_t scratchWidth,
                                int32_t scratchHeight) {
  DrawReplay out;
  out.scratchWidth = scratchWidth;
  out.scratchHeight = scratchHeight;
  if (r.ztst == kZtstNever) return out;
  auto targetIt = surfaces.find(r.target);
  if (targetIt == surfaces.end() || targetIt->second.kind != kColourTarget) return out;
  const SurfaceDesc& target = targetIt->second;

  // Depth.
  auto depthIt = r.depth ? surfaces.find(r.depth) : surfaces.end();
  // Depth is left out when the test always passes and zmsk bars writing, since the surface could
  // then neither reject a pixel nor change.
  const bool depthTest = depthIt != surfaces.end() && depthIt->second.kind == kDepthTarget &&
                         !(r.ztst < kZtstGequal && r.zmsk);
  const bool depthWrite = depthTest && !r.zmsk;

  AlphaPass alpha[2];
  const int alphaCount = alphaPasses(r, r.writeRgb != 0, r.writeAlpha != 0, depthWrite, alpha);
  if (alphaCount == 0) return out;

  // Blend.
  int mode = 0, equation = 0;
  float source[2] = {1, 0}, dest[2] = {0, 0};
  int blendAlpha = 0;
  float fix = 0;
  bool negative = false, split = false;
  // Modes: 0 no blending, 1 fixed-function blending, 2 Cs * Ad + Cd, 3 blending in the shader from
  // a copy of the frame, 4 the two-pass destination form.
  if (r.abe) {
    if (r.blendC == kFixAlpha) {
      blendAlpha = 2;
      fix = r.fix;
    }
    // Regroups (A - B) * C + D as Cs * (R + Q * C) + Cd * (S + P * C). With A = Cs and B = D = Cd,
    // Q = 1, P = -1, R = 0 and S = 1, which gives Cs * C + Cd * (1 - C).
    const float Q = float(int(r.blendA == kCs) - int(r.blendB == kCs));
    const float P = float(int(r.blendA == kCd) - int(r.blendB == kCd));
    const float R = r.blendD == kCs ? 1.f : 0.f;
    const float S = r.blendD == kCd ? 1.f : 0.f;
    if (r.blendC == kAd && !r.frame24) {
      mode = (r.blendD == kCd && Q == 1 && P == 0) ? 2 : 3;
    } else {
      if (r.blendC == kAd) {  // a CT24 frame holds no alpha: 128
        blendAlpha = 2;
        fix = 128;
      }
      // Fixed-function blending saturates the colour output at one and
      // clamps the destination factor to [0, 1]; a blend whose Cs or Cd
      // coefficient leaves [-1, 1] over the alphas this draw can blend with
      // is done in the shader from a copy of the frame instead. The usual
      // blend (split at alpha one) and the two-pass destination form keep
      // their own roads.
      const float top = blendAlpha == 2 ? fix / 128.f : r.alphaOver128 ? 255.f / 128.f : 1.f;
      const float low = blendAlpha == 2 ? top : 0.f;
      const auto within = [](float v) { return v >= -1.f && v <= 1.f; };
      const bool usual = r.blendA == kCs && r.blendB == kCd && r.blendC != kFixAlpha && r.blendC != kAd &&
                         r.blendD == kCd;
      const bool destinationForm = r.blendD == kCd && P == 1 && top <= 1.f;
      // The coefficients are linear in alpha, so testing both ends of its range covers the values
      // between. Cs * C + Cs has the coefficient 1 + C, which reaches 2 at alpha one and so goes
      // to mode 3.
      const bool reaches = usual || destinationForm ||
                           (within(R + Q * low) && within(R + Q * top) && within(S + P * low) && within(S + P * top));
      mode = 1;
      if (!reaches) {
        mode = 3;  // the shader multiplies by the alpha itself (uFrameBlend)
      } else if (r.blendD == kCd && P == 1) {
        mode = 4;
        negative = Q < 0;
        source[0] = R, source[1] = Q, dest[0] = S, dest[1] = P;
      } else if ((r.blendD == kCd || r.blendD == kZero) && Q < 0) {
        // The minus sign moves from the factor into the equation: Cd - Cs * C uses equation 2,
        // destination minus source, with a positive Cs factor. The next branch mirrors this with
        // equation 1 for Cs - Cd * C.
        equation = 2;
        source[0] = R, source[1] = 1.f, dest[0] = S, dest[1] = P;
      } else if ((r.blendD == kCs || r.blendD == kZero) && P < 0) {
        equation = 1;
        source[0] = R, source[1] = Q, dest[0] = S, dest[1] = 1.f;
      } else {
        source[0] = R, source[1] = Q, dest[0] = S, dest[1] = P;
        // Above FIX 128 the factor 1 - C is negative, so equation 1 subtracts Cd * (C - 1): FIX
        // 192 makes C 1.5 and that factor 0.5. With A = Cs the Cs factor would be 1.5 too, and
        // mode 3 has already taken that blend.
        if (blendAlpha == 2 && fix > 128 && r.blendD == kCd && P == -1) {
          equation = 1;
          dest[0] = -1.f, dest[1] = 1.f;
        } else if (blendAlpha == 0 && r.alphaOver128 && dest[0] == 1.f && dest[1] == -1.f) {
          // Source alpha varies by pixel, so both signs can occur in one draw: the first pass uses
          // 1 - C, the second subtracts with C - 1, and uAlphaSplit tells them apart.
          split = true;
        }
      }
    }
  }

  // Passes.
  const uint8_t shuffleMask = r.shuffle ? (((r.shuffle - 1) & 2) == 0 ? 3 : 12) : 0;
  DrawCall& call = out.call;
  int n = 0;
  for (int i = 0; i < alphaCount; ++i) {
    const AlphaPass& a = alpha[i];
    if (!a.rgb && !a.alpha && !a.depth) continue;
    const uint8_t mask = r.shuffle ? shuffleMask : uint8_t((a.rgb ? 7 : 0) | (a.alpha ? 8 : 0));
    const uint8_t rgbMask = r.shuffle ? shuffleMask : 7;
    const int at = a.alphaTest;
    switch (mode) {
      case 1:
        call.passes[n++] = pass(1, uint8_t(equation), 1, 2, 1, 0, mask, a.depth, at, 0, split ? 1 : 0, source[0],
                                source[1], dest[0], dest[1]);
        if (split) call.passes[n++] = pass(1, 1, 1, 2, 1, 0, mask, a.depth, at, 0, 2, source[0], source[1], -1.f, 1.f);
        break;
      case 2:
        // The Cs term is added once in each pass. The first keeps the target's alpha, which the
        // second still blends with, and writes no depth, which could make the second fail a
        // greater-than test.
        if (a.rgb) call.passes[n++] = pass(1, 0, 4, 1, 0, 1, rgbMask, false, at, 0, 0, 1, 0, 0, 0);
        call.passes[n++] = pass(1, 0, 4, 1, 1, 0, mask, a.depth, at, 0, 0, 1, 0, 0, 0);
        break;
      case 4:
        // Leaves half the result, because 1 + C is too large for a factor: at C = 0.5 the Cd
        // factor is 0.75 instead of 1.5. The next pass works on that half, so the order matters;
        // it alone writes alpha and depth.
        if (a.rgb)
          call.passes[n++] = pass(1, 2, 1, 2, 0, 1, rgbMask, false, at, 0, 0, 0, negative ? 0.5f : 0.f, 0.5f, 0.5f);
        call.passes[n++] = pass(1, 0, 3, 1, 1, 0, mask, a.depth, at, 1, 0, 1, 0, 0, 0);
        break;
      default:  // 0 and 3
        call.passes[n++] = pass(0, 0, 1, 0, 1, 0, mask, a.depth, at, 0, 0, 1, 0, 0, 0);
        break;
    }
  }
  if (n == 0) return out;
  call.passCount = n;

  // The call.
  DrawUniforms& u = call.uniforms;
  call.target = r.target;
  call.depth = depthTest ? r.depth : 0;
  call.targetDesc = target;
  call.scissorX = r.scissorX0 * target.scaleX;
  call.scissorY = r.scissorY0 * target.scaleY;
  // Scissor ends are inclusive, hence the + 1: 0 to 639 at scale 2 gives 1280.
  call.scissorWidth = (r.scissorX1 - r.scissorX0 + 1) * target.scaleX;
  call.scissorHeight = (r.scissorY1 - r.scissorY0 + 1) * target.scaleY;
  call.frameBlend = mode == 3 ? 1 : 0;
  // Value 1 keeps depth in use for a test that always passes, so the draw can still write it.
  call.depthTest = !depthTest ? 0 : r.ztst == kZtstGequal ? 2 : r.ztst == kZtstGreater ? 3 : 1;
  u.uToClip[0] = 2.f / float(std::max(1, target.width));
  u.uToClip[1] = 2.f / float(std::max(1, target.height));
  u.uToClip[2] = -1.f;
  u.uToClip[3] = -1.f;
  call.firstVertex = firstVertex;
  call.vertexCount = vertexCount;

  // The size only grows. Both copies come from the same target, so the later raise cannot change
  // the size that uSurfaceTexel was worked out from.
  auto raiseScratch = [&] {
    out.scratchWidth = std::max(out.scratchWidth, target.width * target.scaleX);
    out.scratchHeight = std::max(out.scratchHeight, target.height * target.scaleY);
  };

  // Texture.
  auto textureIt = r.texture ? surfaces.find(r.texture) : surfaces.end();
  if (r.textureSource != 0 && textureIt != surfaces.end()) {
    const SurfaceDesc& texture = textureIt->second;
    call.textured = 1;
    call.texture = r.texture;
    call.linear = r.linearFilter;
    if (r.textureSource == 2 && r.texture == r.target) {
      call.sampleScratch = 1;
      double uLow, uHigh, vLow, vHigh;
      texelSpan(double(command.bounds[0]) - r.regionX, double(command.bounds[2]) - r.regionX, r.texWidth, r.wms,
                r.minU, r.maxU, r.regionWidth, uLow, uHigh);
      texelSpan(double(command.bounds[1]) - r.regionY, double(command.bounds[3]) - r.regionY, r.texHeight, r.wmt,
                r.minV, r.maxV, r.regionHeight, vLow, vHigh);
      raiseScratch();
      // Returns to target pixels, rounded outwards with a margin of two: regionX 64 and u from
      // 10.5 to 20.2 copy x from 72 to 87, before scaling and clipping.
      out.copies[out.copyCount++] =
          scaledCopy(target, int64_t(std::floor(uLow)) + r.regionX - 2, int64_t(std::floor(vLow)) + r.regionY - 2,
                     int64_t(std::ceil(uHigh)) + r.regionX + 2, int64_t(std::ceil(vHigh)) + r.regionY + 2);
    }
    u.uTextureMode = r.textureSource;
    u.uLinear = r.linearFilter;
    u.uTfx = r.tfx;
    u.uTcc = r.tcc;
    u.uWrap[0] = r.wms;
    u.uWrap[1] = r.wmt;
    u.uRegion[0] = r.minU;
    u.uRegion[1] = r.maxU;
    u.uRegion[2] = r.minV;
    u.uRegion[3] = r.maxV;
    u.uTexSize[0] = r.texWidth;
    u.uTexSize[1] = r.texHeight;
    u.uTexOrigin[0] = r.regionX;
    u.uTexOrigin[1] = r.regionY;
    u.uTexExtent[0] = r.regionWidth;
    u.uTexExtent[1] = r.regionHeight;
    u.uTexAlphaFixed = r.texture24;
    u.uTa0 = r.ta0;
    u.uAem = r.aem;
    u.uShuffle = r.shuffle == 0 ? 0 : (r.shuffle & 1) ? 1 : 2;
    if (call.sampleScratch) {
      // The scratch image can be larger than the target, so one GS pixel is the scale over the
      // scratch width: 2 / 2560, where a 640-wide target's own size would give 1 / 640.
      u.uSurfaceTexel[0] = float(target.scaleX) / float(std::max(1, out.scratchWidth));
      u.uSurfaceTexel[1] = float(target.scaleY) / float(std::max(1, out.scratchHeight));
    } else {
      u.uSurfaceTexel[0] = 1.f / float(std::max(1, texture.width));
      u.uSurfaceTexel[1] = 1.f / float(std::max(1, texture.height));
    }
  }

  // Other uniforms.
  u.uFog = r.fge;
  u.uFogColour[0] = r.fogR;
  u.uFogColour[1] = r.fogG;
  u.uFogColour[2] = r.fogB;
  u.uAtst = r.atst;
  u.uAref = r.aref;
  u.uBlendAlpha = blendAlpha;
  u.uFix = fix;
  u.uPabe = (r.pabe && r.abe && ((mode == 1 && equation == 0) || mode == 3)) ? 1 : 0;
  u.uFba = (r.fba && !r.frame24) ? 1 : 0;
  // 27 x the alpha the frame blend multiplies by: 0 the frame's, 1 the
  // source's, 2 FIX.
  if (mode == 3)
    u.uFrameBlend = 1 + r.blendA + 3 * r.blendB + 9 * r.blendD +
                    27 * (r.blendC == kAd && !r.frame24 ? 0 : blendAlpha == 2 ? 2 : 1);

  // Destination copy.
  const bool date = r.date && !r.frame24;
  // The destination alpha test and mode 3 both need the frame's earlier contents, so the command's
  // rectangle is copied. With the self-sampling copy that makes at most two, which is all
  // out.copies holds.
  if ((date || mode == 3) && command.width > 0 && command.height > 0) {
    raiseScratch();
    out.copies[out.copyCount++] = scaledCopy(target, command.x, command.y, int64_t(command.x) + command.width,
                                             int64_t(command.y) + command.height);
    call.frameCopy = 1;
    u.uDate = date ? 1 + r.datm : 0;
  }

  out.drawn = true;
  return out;
}

}  // namespace GSGpu
