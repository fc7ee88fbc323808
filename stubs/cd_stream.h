#pragma once

// Disc streaming: the library's stream functions without a ring buffer. The
// stream is a clock: sectors become available at the drive's rate, counted
// in vertical blanks, and a stream read copies the sectors it may take from
// their source straight into the guest's destination. A blocking read that
// finds too few parks the calling thread until the vertical blank at which
// enough will have arrived, and goes on when the thread resumes. Each start
// begins a new MPEG stream generation; each read adds the bytes it
// delivered to the MPEG stream record. The state is guarded by cdvdMutex(),
// which is never held across a wait.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace zant::disc {

inline constexpr uint32_t kStreamDefaultBufferSectors = 64;
inline constexpr uint32_t kStreamDefaultBankSectors = 16;
inline constexpr uint32_t kStreamDefaultRate = 2700;  // sectors per second
inline constexpr uint64_t kStreamClockUnits = 60000;  // 1/60000 sector
inline constexpr uint32_t kStreamReadLines = 32;

struct CdStreamState {
  bool started = false;
  bool paused = false;
  uint32_t bufferSectors = kStreamDefaultBufferSectors;
  uint32_t bankSize = kStreamDefaultBankSectors;
  uint32_t rate = kStreamDefaultRate;
  uint64_t produced = 0;
  uint64_t consumed = 0;
  uint64_t remainder = 0;  // in 1/60000 sector
  uint64_t lastFrame = 0;
  uint32_t readLines = 0;  // stream-read lines since the last start
};
// Hold cdvdMutex() while using it.
CdStreamState& cdStreamState();

// One stream read in progress.
struct CdStReadContinuation {
  uint32_t requested = 0;
  uint32_t buffer = 0;
  uint32_t errorWord = 0;
  uint32_t done = 0;
};

// The clock brought up to the scheduler's vertical-blank count.
void advanceCdStream(PS2Runtime* runtime);
// Produced minus consumed (0xFFFFFFFF when that does not fit in 32 bits).
uint32_t cdStreamBuffered(PS2Runtime* runtime);
// What a read may take now: the buffered sectors in whole banks, or all of
// them when they reach the stream's end.
uint32_t cdStreamAvailable(PS2Runtime* runtime);
// The vertical blank by which n more sectors will have been produced.
uint64_t cdStreamReadyFrame(PS2Runtime* runtime, uint32_t n);
// Position to lbn, the stream end to the end of the file holding it, the
// buffer emptied and the clock restarted.
void seekCdStream(uint32_t lbn, PS2Runtime* runtime);

// The sector rate a read-mode record's spindle value selects.
uint32_t cdStreamRateForSpindle(uint8_t spindle);

// Back to the state at process start (tests).
void resetCdStream();

}  // namespace zant::disc

namespace ps2_stubs {

// v0 1: the stream state to its defaults, the drive initialised, no error.
void discInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 buffer sectors, a1 banks, a2 guest buffer: v0 1, or 0 when refused.
void sceCdStInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 LBN, a1 guest read-mode record: v0 1.
void sceCdStStart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 LBN: v0 1.
void sceCdStSeekF(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 sectors, a1 guest destination, a2 mode (1 blocks), a3 guest error word:
// v0 the sectors delivered. A blocking read may park the thread and finish
// when it resumes.
void sceCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// v0 the buffered sectors in whole banks.
void sceCdStStat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void discStreamPause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void discStreamResume(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Stops the stream and ends the MPEG stream.
void discStreamStop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs
