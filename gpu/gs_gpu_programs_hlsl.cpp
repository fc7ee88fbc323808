/*
 * Builds the Direct3D 12 shader text by putting a constant buffer declaration in front of a vertex
 * or pixel body. Both stages of a pair get the same buffer text, so they read each constant at the
 * same offset, and the vertex outputs reach the pixel inputs through matching semantics. The
 * arithmetic follows the GLSL strings step by step, so a change to a formula here has to be made
 * there too if the back ends are to draw alike.
 */
#include "gpu/gs_gpu_programs.h"

// The draw and fill programs in HLSL for Direct3D 12, written from the same
// programs as the GLSL text with the explicit interfaces' blocks: constants at
// b0, the texture at t1 through s1, the frame's earlier contents at t2 through
// s2. Direct3D's clip depth runs from 0 to 1, as Vulkan's.
namespace GSGpu {

namespace {

// HLSL doesn't let a vector straddle a 16-byte register, and this order needs no filler: uTa0 sits
// at byte 28 behind the three floats of uFogColour, the integers start at 112 and uFrameBlend lies
// at 176. These are the offsets of the std140 block, so the same bytes can fill either.
constexpr const char* kDrawUniforms = R"(cbuffer DrawUniforms : register(b0) {
  float4 uToClip; float3 uFogColour; float uTa0; int4 uRegion; int2 uWrap; int2 uTexSize;
  int2 uTexOrigin; int2 uTexExtent; float2 uSurfaceTexel; float2 uBlendSource; float2 uBlendDest;
  float uAref; float uFix; int uTextureMode; int uLinear; int uTfx; int uTcc;
  int uTexAlphaFixed; int uShuffle; int uAem; int uFog; int uAlphaTest; int uAtst;
  int uOutput; int uBlendAlpha; int uPabe; int uFba; int uAlphaSplit; int uDate;
  int uFrameBlend;
};
)";

// z goes through unchanged because it already lies in Direct3D's clip range. The precise qualifier
// stops the compiler from rearranging the position maths, so the same vertex lands on the same
// depth in each pipeline. SV_Position comes last here and in the pixel input, which keeps the
// other values in matching registers.
constexpr const char* kDrawVertex = R"(struct VertexIn {
  float3 position : TEXCOORD0;
  float3 tex : TEXCOORD1;
  float4 colour : TEXCOORD2;
  float fog : TEXCOORD3;
};
struct VertexOut {
  noperspective float3 tex : TEXCOORD0;
  noperspective float4 colour : TEXCOORD1;
  noperspective float fog : TEXCOORD2;
  precise float4 position : SV_Position;
};
VertexOut main(VertexIn v) {
  VertexOut o;
  o.position = float4(v.position.x * uToClip.x + uToClip.z, v.position.y * uToClip.y + uToClip.w, v.position.z, 1.0);
  o.tex = v.tex;
  o.colour = v.colour;
  o.fog = v.fog;
  return o;
}
)";

// glslMod floors where HLSL's fmod truncates: for -3 and 64 it gives 61, not -3, so repeating
// works left of zero. Wrap mode 0 masks with size - 1 and so needs a power of two. It masks again
// after the origin is taken off: with size 64 and origin 48, coordinate 10 becomes -38 and then
// 26. Modes 1 and 2 clamp, and the remaining mode treats lo as a mask and hi as bits to set.
// SV_Target1 carries the destination factor as the second blend source.
constexpr const char* kDrawPixel = R"(Texture2D uTexture : register(t1);
Texture2D uFrame : register(t2);
SamplerState uTextureSampler : register(s1);
SamplerState uFrameSampler : register(s2);
struct PixelIn {
  noperspective float3 tex : TEXCOORD0;
  noperspective float4 colour : TEXCOORD1;
  noperspective float fog : TEXCOORD2;
  float4 position : SV_Position;
};
struct PixelOut {
  float4 colour : SV_Target0;
  float4 factor : SV_Target1;
};

float4 bytes(float4 v) { return floor(v * 255.0 + 0.5); }
float glslMod(float x, float y) { return x - y * floor(x / y); }

int wrapAxis(int c, int mode, int size, int lo, int hi) {
  if (mode == 0) return c & (size - 1);
  if (mode == 1) return clamp(c, 0, size - 1);
  if (mode == 2) return clamp(c, lo, hi);
  return (c & lo) | hi;
}

float4 fetchTexel(int2 c) {
  int u = wrapAxis(c.x, uWrap.x, uTexSize.x, uRegion.x, uRegion.y) - uTexOrigin.x;
  int v = wrapAxis(c.y, uWrap.y, uTexSize.y, uRegion.z, uRegion.w) - uTexOrigin.y;
  if (uWrap.x == 0) u &= uTexSize.x - 1;
  if (uWrap.y == 0) v &= uTexSize.y - 1;
  uint w, h;
  uTexture.GetDimensions(w, h);
  int2 extent = int2(int(w), int(h));
  if (uTexExtent.x > 0) extent.x = uTexExtent.x;
  if (uTexExtent.y > 0) extent.y = uTexExtent.y;
  return bytes(uTexture.Load(int3(clamp(u, 0, extent.x - 1), clamp(v, 0, extent.y - 1), 0)));
}

float surfaceAxis(float c, int mode, float size, float lo, float hi, float extent, float edge) {
  if (mode == 1) c = clamp(c, edge, size - edge);
  else if (mode == 2) c = clamp(c, lo + edge, hi + 1.0 - edge);
  else c = glslMod(c, size);
  if (extent > 0.0) c = min(c, extent - edge);
  return c;
}

float4 sampleTexture(float2 uv) {
  if (uTextureMode == 1) {
    if (uLinear == 0) return fetchTexel(int2(floor(uv)));
    float2 st = uv - 0.5;
    int2 i = int2(floor(st));
    float2 f = floor(frac(st) * 256.0 + 0.5) / 256.0;
    float4 top = floor(lerp(fetchTexel(i), fetchTexel(i + int2(1, 0)), f.x) + 0.5);
    float4 bottom = floor(lerp(fetchTexel(i + int2(0, 1)), fetchTexel(i + int2(1, 1)), f.x) + 0.5);
    return floor(lerp(top, bottom, f.y) + 0.5);
  }
  float edge = uLinear != 0 ? 0.5 : 0.001;
  float2 c = float2(surfaceAxis(uv.x, uWrap.x, float(uTexSize.x), float(uRegion.x), float(uRegion.y),
                                float(uTexExtent.x), edge),
                    surfaceAxis(uv.y, uWrap.y, float(uTexSize.y), float(uRegion.z), float(uRegion.w),
                                float(uTexExtent.y), edge));
  return bytes(uTexture.SampleLevel(uTextureSampler, (c + float2(uTexOrigin)) * uSurfaceTexel, 0.0));
}

float3 pick(int which, float3 colour, float3 held) {
  if (which == 0) return colour;
  if (which == 1) return held;
  return float3(0.0, 0.0, 0.0);
}

PixelOut main(PixelIn p) {
  float4 colour = floor(p.colour * 255.0 + 0.02);
  float3 rgb = colour.rgb;
  float a = colour.a;
  if (uTextureMode != 0) {
    float4 t = sampleTexture(p.tex.xy / p.tex.z);
    if (uTexAlphaFixed != 0) t.a = (uAem != 0 && t.r + t.g + t.b == 0.0) ? 0.0 : uTa0;
    if (uShuffle == 1) t = t.rgrg;
    else if (uShuffle == 2) t = t.baba;
    if (uTfx == 0) {
      rgb = min(floor(t.rgb * rgb / 128.0), 255.0);
      a = uTcc != 0 ? min(floor(t.a * a / 128.0), 255.0) : a;
    } else if (uTfx == 1) {
      rgb = t.rgb;
      a = uTcc != 0 ? t.a : a;
    } else {
      rgb = min(floor(t.rgb * rgb / 128.0) + a, 255.0);
      a = uTcc != 0 ? (uTfx == 2 ? min(t.a + a, 255.0) : t.a) : a;
    }
  }
  if (uFog != 0) {
    float f = floor(p.fog + 0.02);
    rgb = floor(f * rgb / 256.0) + floor((255.0 - f) * uFogColour / 256.0);
  }
  if (uDate != 0) {
    bool marked = uFrame.Load(int3(int2(p.position.xy), 0)).a >= 0.5;
    if (marked != (uDate == 2)) discard;
  }
  if (uAlphaTest != 0) {
    bool passes;
    if (uAtst == 2) passes = a < uAref;
    else if (uAtst == 3) passes = a <= uAref;
    else if (uAtst == 4) passes = a == uAref;
    else if (uAtst == 5) passes = a >= uAref;
    else if (uAtst == 6) passes = a > uAref;
    else passes = a != uAref;
    if (passes != (uAlphaTest == 1)) discard;
  }
#ifdef ZANT_FRAME_BLEND
  if (!(uPabe != 0 && a < 128.0)) {
    float4 held = bytes(uFrame.Load(int3(int2(p.position.xy), 0)));
    int sel = uFrameBlend - 1;
    int by = sel / 27;
    float blendBy = by == 0 ? held.a : (by == 1 ? a : uFix);
    rgb = clamp(floor((pick(sel % 3, rgb, held.rgb) - pick((sel / 3) % 3, rgb, held.rgb)) * blendBy / 128.0) +
                    pick((sel / 9) % 3, rgb, held.rgb), 0.0, 255.0);
  }
#endif
  float blendAlpha = (uBlendAlpha == 0 ? a : uFix) / 128.0;
  if (uAlphaSplit == 1 && blendAlpha > 1.0) discard;
  if (uAlphaSplit == 2 && blendAlpha <= 1.0) discard;
  float source = max(uBlendSource.x + uBlendSource.y * blendAlpha, 0.0);
  float dest = clamp(uBlendDest.x + uBlendDest.y * blendAlpha, 0.0, 1.0);
  if (uPabe != 0 && a < 128.0) {
    source = 1.0;
    dest = 0.0;
  }
  float stored = (uFba != 0 && a < 128.0) ? a + 128.0 : a;
  PixelOut o;
  o.colour = uOutput == 1 ? float4(1.0, 1.0, 1.0, stored / 255.0) : float4(rgb * source / 255.0, stored / 255.0);
  o.factor = float4(dest, dest, dest, dest);
  return o;
}
)";

// The members keep the order of the GLSL fill block, which puts uTexel at byte 40 and uMode at 48.
constexpr const char* kFillUniforms = R"(cbuffer FillUniforms : register(b0) {
  float4 uRect; float2 uSize; float2 uStep; float2 uOrigin; float2 uTexel; int uMode;
};
)";

// The corners come from the vertex index alone: index 2 gives corner (0,1), so the position is
// (uRect.x, uRect.w) and the texel (0, uSize.y).
constexpr const char* kFillVertex = R"(struct VertexOut {
  noperspective float2 texel : TEXCOORD0;
  float4 position : SV_Position;
};
VertexOut main(uint index : SV_VertexID) {
  float2 corner = float2(float(index & 1u), float((index >> 1u) & 1u));
  VertexOut o;
  o.position = float4(lerp(uRect.xy, uRect.zw, corner), 0.0, 1.0);
  o.texel = corner * uSize;
  return o;
}
)";

// Mode 2 samples through normalised coordinates, the other modes load a single texel. With step 2
// and origin 0, pixel centre 1.5 maps to 3.0, the border between texels 2 and 3, so a linear
// sampler averages the two. Mode 1 also sends red out as depth; the others write depth 0, since a
// declared SV_Depth output needs a value on each path.
constexpr const char* kFillPixel = R"(Texture2D uSource : register(t1);
SamplerState uSourceSampler : register(s1);
struct PixelIn {
  noperspective float2 texel : TEXCOORD0;
  float4 position : SV_Position;
};
struct PixelOut {
  float4 colour : SV_Target0;
  float depth : SV_Depth;
};
PixelOut main(PixelIn p) {
  float4 t = uMode == 2 ? uSource.SampleLevel(uSourceSampler, (p.texel * uStep + uOrigin) * uTexel, 0.0)
                        : uSource.Load(int3(int2(floor(p.texel) * uStep + uOrigin), 0));
  PixelOut o;
  o.colour = t;
  o.depth = uMode == 1 ? t.r : 0.0;
  return o;
}
)";

}  // namespace

std::string buildDrawVertexHlsl() { return std::string(kDrawUniforms) + kDrawVertex; }

// The define has to come ahead of the body whose #ifdef tests it. In both variants uAlphaSplit can
// divide a draw into two passes that share no pixel: with the pixel's own alpha as blend alpha,
// 128 gives exactly 1.0 and is kept by split 1, while 129 is kept by split 2.
std::string buildDrawPixelHlsl(bool frameBlend) {
  return std::string(frameBlend ? "#define ZANT_FRAME_BLEND 1\n" : "") + kDrawUniforms + kDrawPixel;
}

std::string buildFillVertexHlsl() { return std::string(kFillUniforms) + kFillVertex; }

std::string buildFillPixelHlsl() { return std::string(kFillUniforms) + kFillPixel; }

}  // namespace GSGpu
