#pragma once

#include <cstdint>

// Switches of the GS side that more than one part reads, each taken from the
// environment once per process at first use.

#include <cstdint>

// ZANT_GS_STATS set, not empty and not starting with "0": the transfer, raster
// pool, draw dispatch and worker statistics are counted and printed.
bool gsStatsEnabled();

// ZANT_GS_REFERENCE set and not starting with "0": every primitive is drawn by
// the reference rasteriser.
bool gsReferenceRasteriserForced();

// ZANT_GS_BLOCK_COPIES not starting with "0" (unset or empty: on): palettes
// and textures may be read from copies of uploaded blocks.
bool gsBlockCopiesEnabled();

// display.renderer (ZANT_GS_RENDERER) exactly "gpu" or exactly "hybrid",
// read once per process at first use: "GPU" and "gpu " stay with the software renderer.
bool isGpuRendererSelected();
// display.renderer exactly "gpu" (the GPU draws alone unless a comparison
// asks for the CPU's picture too).
bool isGpuRendererAlone();

// The resolution scale a display.resolution text asks for: a size such as
// "1920x1080" (also with X or *) gives the larger of ceil(width / 640) and
// ceil(height / 360); otherwise the leading decimal number (0 without one);
// clamped to 1..8. Null gives 1.
std::uint32_t gsResolutionScaleFromText(const char* text);

// display.resolution (ZANT_GS_SCALE) through gsResolutionScaleFromText, read
// once per process: the scale of the back end over the runtime's GS memory.
std::uint32_t gsResolutionScaleSetting();

namespace gs_settings::testing {
// Forgets the renderer choice and the resolution scale read so far, for tests
// that change the settings between cases.
void reset();
}  // namespace gs_settings::testing
