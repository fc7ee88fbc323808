#pragma once

// The CD/DVD library's sector read and drive queries, with the stub frame.
// The disc answers at once: a read has copied its sectors into guest memory
// when the stub returns. The disc state is guarded by cdvdMutex(), which the
// stubs hold while they use it (never across a wait of the guest thread).

#include <cstdint>
#include <ctime>
#include <mutex>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace zant::disc {

std::mutex& cdvdMutex();

// Where the clock stub takes the time from (tests; null restores time()).
using CdClock = std::time_t (*)();
void setCdClock(CdClock clock);

// Message counters of the stubs back to 0 (tests).
void resetCdStubCounters();

inline constexpr uint32_t kCdReadRecoveryLines = 16;
inline constexpr uint32_t kCdReadUnresolvedLines = 32;
inline constexpr uint32_t kCdReadMaxAlternateSectors = 0x4000;

}  // namespace zant::disc

namespace ps2_stubs {

// a0 LBN, a1 sectors, a2 guest buffer: v0 1 when read, 0 when not (the
// buffer then zeroed). Arguments recognised only in another order are read
// there, with a line.
void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// v0 2; mode a0 = 0 waits one IOP round trip first.
void discReady(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// v0 = the last error.
void discGetError(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Keeps a0 as the media mode; v0 1.
void discMediaMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// v0 2.
void cdStatusStub(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Writes the local time as 8 BCD bytes at a0; v0 1, or 0 when a0 does not
// translate.
void discReadClock(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs
