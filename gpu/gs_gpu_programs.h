#pragma once

#include <string>

// The draw programs, written once in GLSL for every graphics interface: the
// draw program, the same built with ZANT_FRAME_BLEND (blending by the frame's
// alpha from a copy), and the fill program that writes rows into surfaces.
// With ZANT_BLOCKS defined the uniforms are a std140 block and the samplers
// and varyings carry explicit bindings (the explicit interfaces).
namespace GSGpu {

std::string buildDrawVertexSource(bool blocks);
std::string buildDrawFragmentSource(bool frameBlend, bool blocks);
std::string buildFillVertexSource(bool blocks);
std::string buildFillFragmentSource(bool blocks);

// The same programs in HLSL for Direct3D 12 (entry point "main").
std::string buildDrawVertexHlsl();
std::string buildDrawPixelHlsl(bool frameBlend);
std::string buildFillVertexHlsl();
std::string buildFillPixelHlsl();

// The uniforms of both draw programs, in the block's order.
inline constexpr const char* kDrawUniformNames[] = {
    "uToClip",      "uFogColour", "uTa0",     "uRegion",     "uWrap",        "uTexSize",    "uTexOrigin",
    "uTexExtent",   "uSurfaceTexel", "uBlendSource", "uBlendDest", "uAref",     "uFix",        "uTextureMode",
    "uLinear",      "uTfx",       "uTcc",     "uTexAlphaFixed", "uShuffle", "uAem",        "uFog",
    "uAlphaTest",   "uAtst",      "uOutput",  "uBlendAlpha", "uPabe",        "uFba",        "uAlphaSplit",
    "uDate",        "uFrameBlend", "uTexture", "uFrame",
};
static_assert(sizeof(kDrawUniformNames) / sizeof(kDrawUniformNames[0]) == 32);

}  // namespace GSGpu
