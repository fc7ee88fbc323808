#pragma once

// The CD/DVD library's sector read and drive queries, with the stub frame.
// The disc answers at once: a read has copied its sectors into guest memory
// when the stub returns. Each stub holds the disc layer's lock, cdvdMutex()
// (stubs/cd_files.h), over its body, never across a wait of the guest
// thread; the search lets go of it while it asks the disc overlay.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace zant::disc {

// Where the clock stub takes the time from (tests; null restores time()).
using CdClock = std::time_t (*)();
void setCdClock(CdClock clock);

// Message counters of the stubs back to 0 (tests).
void resetCdStubCounters();

// A copy of the disc layer's state for the debugger (any thread).
struct CdvdSnapshot {
  bool initialised = false;
  int32_t lastError = 0;
  uint32_t mediaMode = 0;
  uint32_t position = 0;
  uint32_t streamEnd = 0;
  uint32_t nextPseudoLbn = 0;
  int64_t imageBytes = -1;
  bool imageValid = false;
  std::filesystem::path cdRoot;      // resolveCdRoot at the time of the copy
  std::filesystem::path cdImage;     // the configured image
  std::filesystem::path sizedImage;  // the image the size belongs to
  std::filesystem::path looseRoot;
  bool looseBuilt = false;
  uint64_t leafFiles = 0;
  uint64_t looseFiles = 0;
  struct File {
    std::string key;
    std::filesystem::path hostPath;
    uint32_t size = 0;
    uint32_t firstLbn = 0;
    uint32_t sectors = 0;
  };
  std::vector<File> registered;  // by first LBN
};
CdvdSnapshot snapshotCdvdState();

// Bytes below 32 other than tab, line feed and carriage return, and bytes
// above 126, as '.'.
std::string printableCopy(std::string_view text);

inline constexpr uint32_t kCdSearchNameLimit = 260;
inline constexpr uint32_t kCdSearchRecordBytes = 32;

inline constexpr uint32_t kCdReadRecoveryLines = 16;
inline constexpr uint32_t kCdReadUnresolvedLines = 32;
inline constexpr uint32_t kCdReadMaxAlternateSectors = 0x4000;

}  // namespace zant::disc

namespace ps2_stubs {

// a0 LBN, a1 sectors, a2 guest buffer: v0 1 when read, 0 when not (the
// buffer then zeroed). Arguments recognised only in another order are read
// there, with a line.
void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 guest file record, a1 guest name: looks the name up in the disc overlay,
// the image's first layer, the registered files and the disc folder (direct,
// then letter case ignored, then by leaf and loose name); v0 1 with the
// 32-byte record written, 0 when not found. Then one IOP round trip.
void sceCdSearchFile(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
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
