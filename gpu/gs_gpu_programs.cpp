/*
 * Builds GLSL source by joining string pieces: version line, defines, macro prefix, uniforms and a
 * shader body. The order matters, because the prefix tests the defines and the uniforms and bodies
 * use the prefix's macros. One set of bodies serves both dialects, and the macros absorb the
 * differences in bindings, vertex index and clip depth. The two stages of a program get the same
 * uniform text, so their declarations agree.
 */
#include "gpu/gs_gpu_programs.h"

namespace GSGpu {

namespace {

// GLSL lets only white space and comments stand before #version, so the builders begin with this
// line.
constexpr const char* kVersion = "#version 330 core\n";

// Without blocks BEGIN_UNIFORMS and END_UNIFORMS vanish and each U() becomes a uniform of its own.
// CLIP_Z stretches depth for OpenGL's clip range of -1 to 1, so z 0.25 becomes -0.5, while the
// block dialect keeps 0 to 1.
constexpr const char* kPrefix = R"(#ifdef ZANT_BLOCKS
#extension GL_ARB_separate_shader_objects : require
#extension GL_ARB_shading_language_420pack : require
#define BEGIN_UNIFORMS(block) layout(std140, set = 0, binding = 0) uniform block {
#define U(type, name) type name;
#define END_UNIFORMS };
#define TEXTURE(slot, name) layout(set = slot, binding = slot) uniform sampler2D name;
#define VARYING(n) layout(location = n)
#define VERTEX_INDEX gl_VertexIndex
#define CLIP_Z(z) (z)
#define SURFACE_TEXEL(t, uv) textureLod(t, uv, 0.0)
#else
#define BEGIN_UNIFORMS(block)
#define U(type, name) uniform type name;
#define END_UNIFORMS
#define TEXTURE(slot, name) uniform sampler2D name;
#define VARYING(n)
#define VERTEX_INDEX gl_VertexID
#define CLIP_Z(z) ((z) * 2.0 - 1.0)
#define SURFACE_TEXEL(t, uv) texture(t, uv)
#endif
)";

// In the block dialect this order fixes the std140 offsets. uFogColour starts at byte 16 and takes
// 12 bytes, uTa0 fills the gap at 28, and uRegion follows at 32. Moving a member shifts those
// after it, for whatever fills the block and for the HLSL buffer that mirrors it.
constexpr const char* kDrawUniforms = R"(BEGIN_UNIFORMS(DrawUniforms)
U(vec4, uToClip) U(vec3, uFogColour) U(float, uTa0) U(ivec4, uRegion) U(ivec2, uWrap) U(ivec2, uTexSize)
U(ivec2, uTexOrigin) U(ivec2, uTexExtent) U(vec2, uSurfaceTexel) U(vec2, uBlendSource) U(vec2, uBlendDest)
U(float, uAref) U(float, uFix) U(int, uTextureMode) U(int, uLinear) U(int, uTfx) U(int, uTcc)
U(int, uTexAlphaFixed) U(int, uShuffle) U(int, uAem) U(int, uFog) U(int, uAlphaTest) U(int, uAtst)
U(int, uOutput) U(int, uBlendAlpha) U(int, uPabe) U(int, uFba) U(int, uAlphaSplit) U(int, uDate)
U(int, uFrameBlend)
END_UNIFORMS
)";

// uToClip holds the scale in xy and the offset in zw: with scale 1/320 and offset -1, x 320 lands
// at clip 0. w stays 1, so the texture's q travels in vTexture.z and the fragment stage divides by
// it. The invariant qualifier makes the same vertex give the same position in both draw programs,
// which equal-depth tests between them rely on.
constexpr const char* kDrawVertexBody = R"(layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aTexture;
layout(location = 2) in vec4 aColour;
layout(location = 3) in float aFog;
VARYING(0) noperspective out vec3 vTexture;
VARYING(1) noperspective out vec4 vColour;
VARYING(2) noperspective out float vFog;
invariant gl_Position;
void main() {
  gl_Position = vec4(aPosition.x * uToClip.x + uToClip.z, aPosition.y * uToClip.y + uToClip.w,
                     CLIP_Z(aPosition.z), 1.0);
  vTexture = aTexture;
  vColour = aColour;
  vFog = aFog;
}
)";

// Colours are whole numbers from 0 to 255 and products divide by 128: texel 200 times colour 64
// gives 100. The 0.02 added before flooring keeps an interpolated value just under a whole number
// from losing one. Texture mode 1 wraps coordinates by hand and blends four texels with weights
// rounded to 1/256; other nonzero modes use the sampler, with coordinates held half a texel inside
// clamped edges when linear, so that it doesn't blend in texels beyond them. The destination
// factor leaves through index 1, for dual-source blending.
constexpr const char* kDrawFragmentBody = R"(TEXTURE(1, uTexture)
TEXTURE(2, uFrame)
VARYING(0) noperspective in vec3 vTexture;
VARYING(1) noperspective in vec4 vColour;
VARYING(2) noperspective in float vFog;
layout(location = 0, index = 0) out vec4 oColour;
layout(location = 0, index = 1) out vec4 oFactor;

vec4 bytes(vec4 v) { return floor(v * 255.0 + 0.5); }

int wrapAxis(int c, int mode, int size, int lo, int hi) {
  if (mode == 0) return c & (size - 1);
  if (mode == 1) return clamp(c, 0, size - 1);
  if (mode == 2) return clamp(c, lo, hi);
  return (c & lo) | hi;
}

vec4 texel(ivec2 c) {
  int u = wrapAxis(c.x, uWrap.x, uTexSize.x, uRegion.x, uRegion.y) - uTexOrigin.x;
  int v = wrapAxis(c.y, uWrap.y, uTexSize.y, uRegion.z, uRegion.w) - uTexOrigin.y;
  if (uWrap.x == 0) u &= uTexSize.x - 1;
  if (uWrap.y == 0) v &= uTexSize.y - 1;
  ivec2 extent = textureSize(uTexture, 0);
  if (uTexExtent.x > 0) extent.x = uTexExtent.x;
  if (uTexExtent.y > 0) extent.y = uTexExtent.y;
  return bytes(texelFetch(uTexture, ivec2(clamp(u, 0, extent.x - 1), clamp(v, 0, extent.y - 1)), 0));
}

float surfaceAxis(float c, int mode, float size, float lo, float hi, float extent, float edge) {
  if (mode == 1) c = clamp(c, edge, size - edge);
  else if (mode == 2) c = clamp(c, lo + edge, hi + 1.0 - edge);
  else c = mod(c, size);
  if (extent > 0.0) c = min(c, extent - edge);
  return c;
}

vec4 sampleTexture(vec2 uv) {
  if (uTextureMode == 1) {
    if (uLinear == 0) return texel(ivec2(floor(uv)));
    vec2 st = uv - 0.5;
    ivec2 i = ivec2(floor(st));
    vec2 f = floor(fract(st) * 256.0 + 0.5) / 256.0;
    vec4 top = floor(mix(texel(i), texel(i + ivec2(1, 0)), f.x) + 0.5);
    vec4 bottom = floor(mix(texel(i + ivec2(0, 1)), texel(i + ivec2(1, 1)), f.x) + 0.5);
    return floor(mix(top, bottom, f.y) + 0.5);
  }
  float edge = uLinear != 0 ? 0.5 : 0.001;
  vec2 c = vec2(surfaceAxis(uv.x, uWrap.x, float(uTexSize.x), float(uRegion.x), float(uRegion.y),
                            float(uTexExtent.x), edge),
                surfaceAxis(uv.y, uWrap.y, float(uTexSize.y), float(uRegion.z), float(uRegion.w),
                            float(uTexExtent.y), edge));
  return bytes(SURFACE_TEXEL(uTexture, (c + vec2(uTexOrigin)) * uSurfaceTexel));
}

vec3 pick(int which, vec3 colour, vec3 held) {
  if (which == 0) return colour;
  if (which == 1) return held;
  return vec3(0.0);
}

void main() {
  vec4 colour = floor(vColour * 255.0 + 0.02);
  vec3 rgb = colour.rgb;
  float a = colour.a;
  if (uTextureMode != 0) {
    vec4 t = sampleTexture(vTexture.xy / vTexture.z);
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
    float f = floor(vFog + 0.02);
    rgb = floor(f * rgb / 256.0) + floor((255.0 - f) * uFogColour / 256.0);
  }
  if (uDate != 0) {
    bool set = texelFetch(uFrame, ivec2(gl_FragCoord.xy), 0).a >= 0.5;
    if (set != (uDate == 2)) discard;
  }
  if (uAlphaTest != 0) {
    bool pass;
    if (uAtst == 2) pass = a < uAref;
    else if (uAtst == 3) pass = a <= uAref;
    else if (uAtst == 4) pass = a == uAref;
    else if (uAtst == 5) pass = a >= uAref;
    else if (uAtst == 6) pass = a > uAref;
    else pass = a != uAref;
    if (pass != (uAlphaTest == 1)) discard;
  }
#ifdef ZANT_FRAME_BLEND
  if (!(uPabe != 0 && a < 128.0)) {
    vec4 held = bytes(texelFetch(uFrame, ivec2(gl_FragCoord.xy), 0));
    int sel = uFrameBlend - 1;
    int by = sel / 27;
    float blendBy = by == 0 ? held.a : by == 1 ? a : uFix;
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
  oColour = uOutput == 1 ? vec4(1.0, 1.0, 1.0, stored / 255.0) : vec4(rgb * source / 255.0, stored / 255.0);
  oFactor = vec4(dest);
}
)";

// The two dialects differ in more than syntax: the plain one has no step, origin or filtered mode,
// so its source is read one texel per pixel from texel 0.
constexpr const char* kFillUniforms = R"(#ifdef ZANT_BLOCKS
BEGIN_UNIFORMS(FillUniforms)
U(vec4, uRect) U(vec2, uSize) U(vec2, uStep) U(vec2, uOrigin) U(vec2, uTexel) U(int, uMode)
END_UNIFORMS
TEXTURE(1, uSource)
#else
uniform vec4 uRect;
uniform vec2 uSize;
uniform int uDepth;
uniform sampler2D uSource;
#endif
)";

// Needs no vertex buffer. Indices 0 to 3 give the corners (0,0), (1,0), (0,1) and (1,1), the order
// of a triangle strip, and vTexel grows from 0 to uSize across the rectangle.
constexpr const char* kFillVertexBody = R"(VARYING(0) out vec2 vTexel;
void main() {
  vec2 corner = vec2(float(VERTEX_INDEX & 1), float((VERTEX_INDEX >> 1) & 1));
  gl_Position = vec4(mix(uRect.xy, uRect.zw, corner), 0.0, 1.0);
  vTexel = corner * uSize;
}
)";

// vTexel is floored before it is multiplied, so pixel centre 3.5 with step 2 and origin 1 reads
// texel 3 * 2 + 1 = 7, not 8. gl_FragDepth is written on each path because GLSL leaves it
// undefined for a fragment that skips the write.
constexpr const char* kFillFragmentBody = R"(VARYING(0) in vec2 vTexel;
layout(location = 0) out vec4 oColour;
void main() {
#ifdef ZANT_BLOCKS
  vec4 t = uMode == 2 ? textureLod(uSource, (vTexel * uStep + uOrigin) * uTexel, 0.0)
                      : texelFetch(uSource, ivec2(floor(vTexel) * uStep + uOrigin), 0);
  oColour = t;
  gl_FragDepth = uMode == 1 ? t.r : 0.0;
#else
  vec4 t = texelFetch(uSource, ivec2(vTexel), 0);
  oColour = t;
  gl_FragDepth = uDepth != 0 ? t.r : 0.0;
#endif
}
)";

std::string head(bool blocks) {
  std::string s = kVersion;
  if (blocks) s += "#define ZANT_BLOCKS 1\n";
  return s;
}

}  // namespace

// The vertex text doesn't depend on frame blending, so one vertex source pairs with both fragment
// variants.
std::string buildDrawVertexSource(bool blocks) { return head(blocks) + kPrefix + kDrawUniforms + kDrawVertexBody; }

// With frame blending, uFrameBlend - 1 is read as base-3 digits with the factor on top. For 35 the
// selector is 34: 34 % 3 = 1 picks the held colour, 11 % 3 = 2 picks zero, 3 % 3 = 0 picks the new
// colour and 34 / 27 = 1 picks its alpha, giving (held - 0) * a / 128 + rgb. The result still
// passes through the source factor, so it goes out unchanged only when that factor is 1.
std::string buildDrawFragmentSource(bool frameBlend, bool blocks) {
  std::string s = kVersion;
  if (frameBlend) s += "#define ZANT_FRAME_BLEND 1\n";
  if (blocks) s += "#define ZANT_BLOCKS 1\n";
  return s + kPrefix + kDrawUniforms + kDrawFragmentBody;
}

std::string buildFillVertexSource(bool blocks) { return head(blocks) + kPrefix + kFillUniforms + kFillVertexBody; }

std::string buildFillFragmentSource(bool blocks) {
  return head(blocks) + kPrefix + kFillUniforms + kFillFragmentBody;
}

}  // namespace GSGpu
