#pragma once

// Skin: position, colour, map (guest 0x1aea74): what its tests and the
// program's start-up reach besides the body and its footprint.

#include <cstdint>

#include "runtime/r5900_context.h"

namespace zant::native {

// The packet these 816 bytes make becomes the known one: their digest is
// handed over as `setKnownSkinPackets` hands the game's (null: none known,
// and the body declines).
void setKnownSkinPositionColourMapPacket(const uint8_t* bytes);

// The routine's microprogram over n vertices of VU0 data memory, with the
// state it leaves in the context: the full form tests for underflow, the
// short form (for a status whose sticky US bit is set) does not.
void skinPositionColourMapFull(R5900Context* ctx, uint8_t* vu0Data, uint32_t n);
void skinPositionColourMapShort(R5900Context* ctx, uint8_t* vu0Data, uint32_t n);

// The registers the recompiled routine holds at its loop heads.
void skinPositionColourMapResume(R5900Context* ctx, uint32_t n, uint32_t remaining, uint32_t groupsLeft,
                                 uint32_t outOffset, uint32_t g, uint32_t h, uint32_t d, bool lastBatch,
                                 uint64_t entryA1, uint64_t entryA2, uint32_t frame, bool squaredLight);

}  // namespace zant::native
