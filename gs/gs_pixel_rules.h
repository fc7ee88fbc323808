#pragma once

// The per-pixel rules that the rasteriser's pixel stage and the reference
// rasteriser share: 16-bit colour expansion and packing, fog, the alpha test
// and one blended channel. Pixel words hold R in bits 0-7, G 8-15, B 16-23,
// alpha 24-31. Also the texel rules both samplers share: the TEXA alpha
// expansion and the texture function.

#include <algorithm>
#include <cstdint>

#include "gs/gs_types.h"

// A 16-bit colour in the 32-bit layout: each channel c5 << 3, the A bit as
// alpha 0x80.
inline std::uint32_t gsExpand16(std::uint32_t p) {
  return ((p & 0x1F) << 3) | (((p >> 5) & 0x1F) << 11) | (((p >> 10) & 0x1F) << 19) | ((p & 0x8000) ? 0x80000000u : 0);
}

// A 32-bit pixel word stored in 16 bits (truncating).
inline std::uint32_t gsPack16(std::uint32_t v) {
  return ((v >> 31) << 15) | (((v >> 19) & 0x1F) << 10) | (((v >> 11) & 0x1F) << 5) | ((v >> 3) & 0x1F);
}

// One channel mixed with the fog colour by F: two products, each shifted.
inline std::uint32_t gsFogChannel(std::uint32_t fogColour, std::uint32_t channel, std::uint32_t f) {
  return ((fogColour * (255 - f)) >> 8) + ((channel * f) >> 8);
}

// ATST 0..7 of alpha a against AREF.
inline bool gsAlphaTestPasses(std::uint32_t atst, std::uint32_t a, std::uint32_t aref) {
  switch (atst & 7) {
    case 0: return false;
    case 1: return true;
    case 2: return a < aref;
    case 3: return a <= aref;
    case 4: return a == aref;
    case 5: return a >= aref;
    case 6: return a > aref;
    default: return a != aref;
  }
}

// ((A - B) * C >> 7) + D, the shift arithmetic (towards minus infinity),
// clamped to 0..255.
inline std::uint32_t gsBlendChannel(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return static_cast<std::uint32_t>(std::clamp(((a - b) * c >> 7) + d, 0, 255));
}

// TEXA applied to a 16- or 24-bit texel (or CLUT colour) already widened to
// 32 bits, chosen by its PSM: CT16/CT16S with the A bit set take TA1, else
// they follow CT24, whose alpha is TA0 unless AEM is on and the colour is
// black (alpha 0). Every other format is returned unchanged.
inline std::uint32_t applyTexa(const GsTexaState& texa, std::uint8_t psm, std::uint32_t value) {
  if (psm == GsPsm::CT16 || psm == GsPsm::CT16S) {
    if (value & 0x80000000u) return (value & 0x00FFFFFFu) | (std::uint32_t{texa.ta1} << 24);
    psm = GsPsm::CT24;
  }
  if (psm == GsPsm::CT24) {
    const std::uint32_t rgb = value & 0x00FFFFFFu;
    const std::uint32_t alpha = (texa.aem && rgb == 0) ? 0u : texa.ta0;
    return rgb | (alpha << 24);
  }
  return value;
}

// TFX and TCC applied to a texel and the vertex colour (RGBA words).
inline std::uint32_t gsTextureFunction(std::uint8_t tfx, std::uint8_t tcc, std::uint32_t texel, std::uint32_t colour) {
  const std::uint32_t at = texel >> 24, af = colour >> 24;
  std::uint32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t ct = (texel >> (8 * i)) & 0xFF, cf = (colour >> (8 * i)) & 0xFF;
    std::uint32_t c;
    switch (tfx & 3) {
      case 0: c = std::min(255u, ct * cf >> 7); break;
      case 1: c = ct; break;
      default: c = std::min(255u, (ct * cf >> 7) + af); break;
    }
    out |= c << (8 * i);
  }
  std::uint32_t alpha;
  switch (tfx & 3) {
    case 0: alpha = tcc ? std::min(255u, at * af >> 7) : af; break;
    case 2: alpha = tcc ? std::min(255u, af + at) : af; break;
    default: alpha = tcc ? at : af; break;
  }
  return out | (alpha << 24);
}
