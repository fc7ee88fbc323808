#pragma once

// The reference rasteriser's texel road, shared with the fast sampler where
// it decodes CLUT entries: texel fetch with wrapping, CLUT decoding, the TEXA
// alpha expansion and the texture function.

#include <cstdint>

#include "gs/gs_pixel_rules.h"
#include "gs/gs_types.h"

class GSCpuBackend;

// What a texel fetch reads from: the back end (memory, CLUT) and the
// primitive's drawing state.
struct GsReferenceSampler {
  GSCpuBackend* backend = nullptr;
  const GsPrimitive* context = nullptr;
};

// Bits per pixel of a storage format: 16, 8, 4, else 32.
std::uint32_t gsBitsPerPixel(std::uint8_t psm);

// Alpha of a texel or CLUT colour by its format and TEXA.
std::uint32_t gsTexaExpand(std::uint8_t psm, std::uint32_t value, const GsTexaState& texa);

// The texel at integer coordinates, wrapped by CLAMP and decoded to RGBA.
std::uint32_t referenceTexel(const GsReferenceSampler& sampler, std::int32_t u, std::int32_t v);

// The colour of CLUT entry `index` of a texture of format texturePsm.
std::uint32_t referenceClutLookup(GSCpuBackend& backend, const GsPrimitive& context, std::uint32_t index,
                                  std::uint8_t cpsm, std::uint8_t csm, std::uint8_t csa, std::uint8_t texturePsm);

// TFX and TCC applied to a texel and the vertex colour (RGBA words).
std::uint32_t gsTextureFunction(std::uint8_t tfx, std::uint8_t tcc, std::uint32_t texel, std::uint32_t colour);
