#pragma once

// Switches of the GS side that more than one part reads, each taken from the
// environment once per process at first use.

// ZANT_GS_STATS set, not empty and not starting with "0": the transfer, raster
// pool, draw dispatch and worker statistics are counted and printed.
bool gsStatsEnabled();

// ZANT_GS_REFERENCE set and not starting with "0": every primitive is drawn by
// the reference rasteriser.
bool gsReferenceRasteriserForced();

// ZANT_GS_BLOCK_COPIES not starting with "0" (unset or empty: on): palettes
// and textures may be read from copies of uploaded blocks.
bool gsBlockCopiesEnabled();
