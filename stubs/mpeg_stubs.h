#pragma once

// The movie library's set-up entries: the IPU reset, the library's
// initialisation, decoder-record creation and deletion, callback
// registration, the decoder reset and the reference-word clear. The handle
// (a0) is the guest address of the game's decoder record.

#include <cstddef>
#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Memory;
class PS2Runtime;

namespace zant::mpeg {

inline constexpr uint32_t kIpuCtrl = 0x10002010;
inline constexpr uint32_t kIpuCmd = 0x10002000;
inline constexpr uint32_t kIpuInFifo = 0x10007010;
inline constexpr uint32_t kIpuResetBit = 0x40000000;
inline constexpr uint32_t kIpuSetupFunction = 0x126428;
inline constexpr uint32_t kIpuSetupData = 0x1721E0;  // seven 128-bit words

inline constexpr uint32_t kWorkRecordBytes = 0x118;
inline constexpr uint32_t kWorkBlockBytes = 0x600;
inline constexpr uint32_t kHandleWord = 0x1717BC;
inline constexpr uint32_t kRecordTable = 0x171800;  // nine words
inline constexpr uint32_t kResetWord = 0x171904;
inline constexpr int32_t kDeletedHandle = -425;
inline constexpr size_t kHeldPictures = 8;
inline constexpr uint32_t kPictureWaitKey = 1;

// Where the IPU reset sequence writes: the memory map's write32/write128
// unless a recorder is bound (tests; null restores them). A 32-bit write
// has `quad` null; a FIFO write passes its 16 bytes.
using IpuWriter = void (*)(PS2Memory& memory, uint32_t address, uint32_t value, const uint8_t* quad);
void setIpuWriter(IpuWriter writer);

// 90 kHz ticks as vertical blanks at 60000/1001 a second, 32.32 (3003 ticks
// are 2 blanks), rounded to nearest.
inline uint64_t ticksToVblanks(uint64_t t) { return (((t % 3003) << 33) + 1501) / 3003 + ((t / 3003) << 33); }

// Writes an RGBA picture (rows top to bottom, or null for black) of w x h as
// strips at the guest address: block (c, r) at address + (c x R + r) x 64
// holds pixels 16c to 16c + 15 of row r, A = 0x80; padding pixels 0, 0, 0, 0x80.
void writePictureStrips(uint8_t* rdram, uint32_t address, const uint8_t* rgba, int32_t w, int32_t h);

}  // namespace zant::mpeg

namespace ps2_stubs {

// v0 0 after the IPU reset (through the game's set-up function when it is
// present); -1 when the core subsystems cannot be brought up.
void sceIpuInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Every handle and callback forgotten; the stream record kept. v0 0.
void sceMpegInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 handle, a1 work area, a2 its size: v0 the work record + 0x118, or 0
// when the area is too small.
void sceMpegCreate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The handle's state and callbacks gone; its waiters woken with -425. v0 0.
void mpegDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 handle, a1 type, a2 function, a3 data: v0 the callback id.
void sceMpegAddCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 handle, a1 stream type, a2 channel, a3 function, t0 data (from the
// stack when t0 is 0): v0 0.
void sceMpegAddStrCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// A fresh decoder state keeping the picture size; the record's counters
// cleared. v0 unchanged.
void mpegReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 handle, a1 data, a2 bytes, a3 ring base, t0 ring size (from the stack
// when t0 is 0): v0 the bytes taken; nothing while 8 pictures wait.
void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 handle, a1 RGBA buffer, a2 macroblock count: the next picture at its
// vertical blank, written as strips of 16 pixels per 64-byte block (a black
// picture before the first). May wait for its time or for a picture and run
// again when the thread resumes. v0 0, or the wake result when negative.
void sceMpegGetPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// v0 1 once the stream has ended, no picture waits and the last one's time is over.
void sceMpegIsEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Drains the handle's decoder; wakes its waiters when pictures came or the stream ended. v0 0.
void mpegFlushDecoder(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The two picture entries this game never uses: reported.
void sceMpegGetPictureRAW8(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegGetPictureRAW8xy(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Clears the word at +0x28 of six of the game's records. v0 1.
void mpegClearRefWords(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs
