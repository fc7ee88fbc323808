#pragma once

// The game's graphics library: output reset with its display set-up packet,
// the vertical-blank wait, the GIF path wait and the vertical-blank callback.
// The graphics parameters (interlace, output mode, field mode and a constant
// byte) are one process-wide word that only sceGsResetGraph with mode 0
// changes; the callback itself lives in the EE scheduler.

#include <array>
#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// The parameters as the scratchpad word at 0x100 holds them: byte 0
// interlace, byte 1 output mode, byte 2 field mode, byte 3 the constant 3.
inline constexpr uint32_t kInitialGraphicsParameters = 0x03010201;
inline constexpr uint32_t kGraphicsParametersOffset = 0x100;  // in the scratchpad
uint32_t graphicsParameters();
// Back to the initial parameters (tests).
void resetGraphicsParameters();

// The display set-up packet for an SMODE2 value: a GIF tag and seven A+D
// entries, 16 doublewords.
std::array<uint64_t, 16> displaySetupPacket(uint64_t smode2);

// Busy reads sceGsSyncPath's wait allows before it gives -1.
inline constexpr uint32_t kSyncPathPollLimit = 0x1000000;

void sceGsResetGraph(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
[[noreturn]] void sceGsSyncV(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSyncPath(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void gsSetVSyncCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs
