#pragma once

// Skin: position, colour (guest 0x1af040): what its tests and the
// program's start-up reach besides the body and its footprint.

#include <cstdint>

#include "runtime/r5900_context.h"

namespace zant::native {

// The packet these 768 bytes make becomes the known one: their digest is
// handed over as `setKnownSkinPackets` hands the game's (null: none known,
// and the body declines).
void setKnownSkinPositionColourPacket(const uint8_t* bytes);

// The routine's microprogram over h vertices of VU0 data memory, with the
// state it leaves in the context: the full form tests for underflow, the
// short form (for a status whose sticky US bit is set) does not.
void skinPositionColourFull(R5900Context* ctx, uint8_t* vu0Data, uint32_t h);
void skinPositionColourShort(R5900Context* ctx, uint8_t* vu0Data, uint32_t h);

// The registers the recompiled routine holds at its loop heads.
void skinPositionColourResume(R5900Context* ctx, uint32_t h, uint32_t remaining, uint32_t groupsLeft,
                              uint32_t written, uint32_t p, uint32_t q, uint32_t r, bool lastBatch,
                              uint64_t entryA1, uint64_t entryA2, uint32_t frame, bool squaredLight);

}  // namespace zant::native
