#pragma once

// The reference rasteriser's texel road, shared with the fast sampler where
// it decodes CLUT entries: texel fetch with wrapping and CLUT decoding (the
// TEXA expansion and the texture function are in gs/gs_pixel_rules.h).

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

// The texel at integer coordinates, wrapped by CLAMP and decoded to RGBA.
std::uint32_t referenceTexel(const GsReferenceSampler& sampler, std::int32_t u, std::int32_t v);

// The colour of CLUT entry `index` of a texture of format texturePsm.
std::uint32_t referenceClutLookup(GSCpuBackend& backend, const GsPrimitive& context, std::uint32_t index,
                                  std::uint8_t cpsm, std::uint8_t csm, std::uint8_t csa, std::uint8_t texturePsm);
