#pragma once

// The game's memory-card library: one stub per entry point. Each operation
// does its host work inside the call, writes v0 = 0 and leaves its command
// number and result for sceMcSync (the pending flag); sceMcSync hands the
// pair over once. The IOP's card service reaches the same operations by
// number through runMemoryCardOperation.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "ee/guest_entry.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Command numbers left for sceMcSync.
enum MemoryCardCommand : int32_t {
  kMcCmdReset = 0,
  kMcCmdGetInfo = 1,
  kMcCmdOpen = 2,
  kMcCmdClose = 3,
  kMcCmdSeek = 4,
  kMcCmdRead = 5,
  kMcCmdWrite = 6,
  kMcCmdFlush = 10,
  kMcCmdMkdir = 11,
  kMcCmdChdir = 12,
  kMcCmdGetDir = 13,
  kMcCmdSetFileInfo = 14,
  kMcCmdDelete = 15,
  kMcCmdFormat = 16,
  kMcCmdUnformat = 17,
  kMcCmdGetEntSpace = 18,
  kMcCmdRename = 19,
};

// Open mode flags (a3 of memoryCardOpen).
inline constexpr uint32_t kMcAccessMask = 3;
inline constexpr uint32_t kMcAppend = 0x0100;
inline constexpr uint32_t kMcCreate = 0x0200;
inline constexpr uint32_t kMcTruncate = 0x0400;

inline constexpr uint32_t kMcFreeClusters = 8192;
inline constexpr int32_t kMcEntSpace = 1024;
inline constexpr uint32_t kMcDirEntryBytes = 64;

void memoryCardInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcGetInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardSeek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardFlush(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardGetDir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardSetFileInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardFormat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardUnformat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardGetEntSpace(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memoryCardRename(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- The numbered path of the IOP's card service ---

inline constexpr uint32_t kMcOperationCount = 15;  // 0 init .. 14 make directory

// The stub of operation 0..14 (init, get info, open, close, seek, read,
// write, flush, change directory, list directory, set file information,
// delete, format, unformat, make directory); null for any other number.
GuestFunction memoryCardOperationStub(uint32_t number);

// Runs operation `number` as the game's own call would: a fresh context in
// its reset state with the five arguments in a0..a3 and t0, the stub on
// `rdram`, then the result of the card state's snapshot. -1, and nothing
// run, for a number above 14. Game thread.
int32_t runMemoryCardOperation(uint8_t* rdram, PS2Runtime* runtime, uint32_t number, const uint32_t (&args)[5]);

// --- What the listing is made of ---

// "?" any one byte, "*" any run of bytes; everything else only itself.
bool matchCardPattern(const std::string& pattern, const std::string& name);
// Names with A-Z lower-cased, compared as unsigned bytes; a prefix first.
bool cardEntryNameLess(const std::string& a, const std::string& b);
// The 8-byte card time of a time in seconds since 1970 UTC, in the host's
// local time; all zero when it cannot be converted.
void fillCardDateTime(std::time_t time, uint8_t* out);

}  // namespace ps2_stubs
