#pragma once

// The guest file library (open, close, read, write and seek on device paths
// such as "host0:", "cdrom0:" or "rom0:") served on host files and the rom0
// files in memory, through the runtime's open-file table. Guest paths are
// resolved inside their device's folder; the disc is read-only.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Open flags (fioOpen's a1).
inline constexpr uint32_t kFioRead = 0x0001;
inline constexpr uint32_t kFioWrite = 0x0002;
inline constexpr uint32_t kFioAppend = 0x0100;
inline constexpr uint32_t kFioCreate = 0x0200;
inline constexpr uint32_t kFioTruncate = 0x0400;
inline constexpr uint32_t kFioExclusive = 0x0800;

// The host stream mode for the open flags.
const char* fioHostMode(uint32_t flags);

// a0 path address, a1 flags: v0 = a new descriptor (3 or more, never reused) or -1.
void fioOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 descriptor: v0 = 0 or -1.
void fioClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 descriptor, a1 buffer, a2 count (cut at the end of the buffer's region): v0 = bytes or -1.
void fioRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fioWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 descriptor, a1 signed offset, a2 whence (0 start, 1 current, 2 end):
// v0 = the new position or -1; a position of 2 GiB or more is refused with
// the file left where it was.
void fioLseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Bound at the guest file library's entry points; each forwards its frame.
void fioOpenEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fioCloseEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fioReadEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fioWriteEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fioLseekEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs
