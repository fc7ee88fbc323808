#pragma once

// The game module's test and trace tools: RAM dumps and timed pokes, the
// script call logger, the strip draw logger, the periodic state dump, the SDK
// call tracer with its DMA chain dump, and the test bot. Each is switched on
// by its own environment variable, read at the ELF load.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/function_table.h"

class PS2Runtime;

namespace skorvanhel2 {

// --- Tool threads -------------------------------------------------------------
// The dump, poke and state-dump threads are detached and touch guest memory
// without a lock. They are asked for at the load but started only at the first
// vertical blank the per-frame hook handles, once the load has succeeded: a
// load that fails after asking starts none.

// Queues `start` (it starts its thread) for the first vertical blank.
void startAtFirstFrame(PS2Runtime& runtime, std::function<void(PS2Runtime&)> start);
// Forgets what an earlier load queued (the start of every load).
void discardWaitingToolThreads();
// Runs the queued starts for `runtime` (the per-frame hook, every new frame;
// nothing once the queue is empty). Others' queued starts are dropped.
void startWaitingToolThreads(PS2Runtime& runtime);
// Starts a detached thread running `body`; on failure one line with `tag`.
void startToolThread(const char* tag, std::function<void()> body);
// True once the tools are told to end (tests only; never in the product).
bool toolThreadsStopping();
// The scheduler's vertical-blank count (0 without a scheduler), any thread.
uint64_t toolFrameCount(const PS2Runtime& runtime);

// --- RAM dumps and timed pokes ------------------------------------------------
struct PokeEntry {
  uint32_t address = 0;
  uint32_t value = 0;
  double from = 0;   // seconds
  double until = 0;  // seconds
};
// SKORVANHEL2_RAMDUMP's times, sorted.
std::vector<double> parseRamDumpTimes(const char* text);
// SKORVANHEL2_POKE's entries; an address past the end of RDRAM is dropped,
// an address that is not a multiple of 4 refused with a line.
std::vector<PokeEntry> parsePokes(const char* text);
void startTestMemoryTools(PS2Runtime& runtime);
void startRamDumps(PS2Runtime& runtime, const char* text);
void startPokes(PS2Runtime& runtime, const char* text);
// Copies RDRAM word by word (the game thread may be writing it).
void copyGuestMemory(const uint8_t* rdram, uint8_t* out);

// --- Script call logger -------------------------------------------------------
void installScriptLogger(PS2Runtime& runtime, const char* ranges);
void onScriptedCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- Strip draw logger --------------------------------------------------------
inline constexpr uint32_t kOpaqueStripFunction = 0x101C10;
inline constexpr uint32_t kBlendedStripFunction = 0x101CCC;
void installStripLogger(PS2Runtime& runtime);
void onStripOpaque(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void onStripBlended(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void logStrip(const uint8_t* rdram, const PS2Runtime* runtime, bool blended, uint32_t ra, uint32_t elements,
              uint32_t count, uint64_t tex0, uint64_t alpha, uint32_t colour);
void logStripElement(std::string& line, const char* label, const uint64_t words[4]);

// --- Periodic state dump ------------------------------------------------------
void startStateDump(PS2Runtime& runtime);
// Sleeps in 20 ms steps until `seconds` of emulated time have passed; returns
// the emulated time then (or earlier when the tools are told to stop).
double waitForEmulatedSeconds(const PS2Runtime& runtime, double seconds);
// One dump at emulated time `now` (the numbered parts in order).
void printStateDump(PS2Runtime& runtime, double now);
struct PeekEntry {
  uint32_t address = 0;
  uint32_t count = 4;
};
std::vector<PeekEntry> parsePeeks(const char* text);
// The peek lines of one entry; words other than RDRAM and the scratchpad's
// give one line and end the entry.
std::string peekLines(const PS2Runtime& runtime, const PeekEntry& peek);

// --- SDK call tracer ----------------------------------------------------------
inline constexpr uint32_t kDmaSendFunction = 0x37F968;
void installSdkTracer(PS2Runtime& runtime);
bool traceActive();
void resetTraceCaps();
void dumpDmaSendChain(const uint8_t* rdram, const R5900Context* ctx);
void dumpDmaChain(const uint8_t* rdram, uint32_t address);
// The number of traced functions and the wrapper of the i-th.
size_t tracedFunctionCount();
uint32_t tracedFunctionAddress(size_t index);

// --- Test bot -----------------------------------------------------------------
void stepBot(uint8_t* rdram, PS2Runtime* runtime, uint64_t frame, bool sceneSetUp);
struct BotPress {
  uint64_t frame = 0;  // vertical blanks after the scene's end
  uint16_t mask = 0;
};
std::vector<std::vector<BotPress>> parseBotThen(const char* text);
struct StickBytes {
  uint8_t x = 128, y = 128;
};
StickBytes stickToward(const uint8_t* rdram, float dx, float dz);
// The bot's object scan: every object of a known class, with its row of the
// class table.
struct BotTarget {
  uint32_t offset;
  int row;
};
void rescanBotObjects(const uint8_t* rdram, std::vector<BotTarget>& out);

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
// The tool threads still running.
int toolThreadsRunning();
// The dumps the state-dump thread has printed.
int stateDumpsPrinted();
// Tells every tool thread to end at its next check and waits for them.
void stopToolThreads();
// Forgets the script logger's, the strip logger's, the tracer's and the
// bot's state (settings are read again at the next use).
void resetTestTools();
}  // namespace skorvanhel2::testing
