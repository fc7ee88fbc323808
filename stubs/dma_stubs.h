#pragma once

// The game's DMA library: channel lookup, controller reset and environment,
// sends and waits. The stubs move no data themselves: they program the
// memory map's DMA controller, which performs a transfer when a channel's
// CHCR is written with STR set, and then deliver the DMA-end interrupts the
// transfer raised. The pending-sync table (one busy answer for the first
// poll after a send) and the send-trace count are process-wide, guarded by
// the library's sync mutex; nothing but the test hook clears them.

#include <array>
#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Memory;
class PS2Runtime;

namespace ps2_stubs {

// The ten channels' register bases, in index order (VIF0, VIF1, GIF, from
// IPU, to IPU, SIF0, SIF1, SIF2, from scratchpad, to scratchpad).
inline constexpr std::array<uint32_t, 10> kDmaChannelBases = {0x10008000, 0x10009000, 0x1000A000, 0x1000B000,
                                                              0x1000B400, 0x1000C000, 0x1000C400, 0x1000C800,
                                                              0x1000D000, 0x1000D400};

// Controller registers the library writes.
inline constexpr uint32_t kDmaCtrl = 0x1000E000;
inline constexpr uint32_t kDmaPcr = 0x1000E020;
inline constexpr uint32_t kDmaSqwc = 0x1000E030;
inline constexpr uint32_t kDmaRbsr = 0x1000E040;
inline constexpr uint32_t kDmaRbor = 0x1000E050;
inline constexpr uint32_t kDmaStadr = 0x1000E060;

// A channel designator (a base, an index below 10, a register address in a
// channel's first 256 bytes, or the guest address of a record whose first or
// second word is a base) to the channel's base; 0 when none fits.
uint32_t resolveDmaChannel(uint8_t* rdram, uint32_t designator);

// A guest address as MADR and TADR take it: the scratchpad window
// (0x70000000-0x70003FFF, also with bit 31 set) as 0x7000xxxx, any other
// address with its top three bits cleared.
uint32_t dmaAddressForm(uint32_t address);

// Where the library's register writes go: the memory map's
// writeIORegister unless a recorder is bound (tests; null restores it).
using DmaRegisterWriter = void (*)(PS2Memory& memory, uint32_t address, uint32_t value);
void setDmaRegisterWriter(DmaRegisterWriter writer);
void writeDmaRegister(PS2Memory& memory, uint32_t address, uint32_t value);

// The sends traced on standard output and in the runtime log.
inline constexpr uint32_t kDmaSendTraceLimit = 64;

void dmaGetChannel(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void dmaReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void dmaPutEnvironment(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void dmaSendImmediate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void dmaSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Entries the game links but this library only reports.
void sceDmaRecv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaRecvN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaRecvI(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaWatch(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaPause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Empties the pending-sync table and sets the send-trace count back to 0
// (tests).
void resetDmaLibraryState();
// The pending count of a channel base (0 when it has no entry).
uint32_t dmaPendingSyncs(uint32_t channelBase);

}  // namespace ps2_stubs
