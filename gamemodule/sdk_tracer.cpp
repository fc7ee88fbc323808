/*
 * Prints calls to a fixed table of PS2 SDK functions on stderr, with their arguments and, for
 * most, the result. Each row has its own wrapper, which forwards to the function it replaced. The
 * wrappers stay quiet until a start time, measured from the first traced call, and then print
 * until the row's limit is used up; a timed reset can start the limits afresh once. DMA sends are
 * also followed through their tag chain in guest memory, under a separate timer and budget. The
 * state is shared without locks and belongs to the game thread.
 */
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gamemodule/game_attach.h"
#include "gamemodule/test_tools.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

namespace skorvanhel2 {
namespace {

struct Traced {
  uint32_t address;
  const char* name;
  uint32_t limit;   // calls printed before the function falls silent
  bool resultLine;
};

// A row's position is also its index into kept, counters and kWrappers, so the arrays follow the
// table by themselves.
constexpr Traced kTraced[] = {
    {kDmaSendFunction, "sceDmaSend", 64, false},
    {0x381670, "sceGsResetGraph", 4000, true},
    {0x381810, "sceGsSyncV", 4000, true},
    {0x383630, "sceMpegDemuxPssRing", 4000, true},
    {0x383940, "sceMpegDemuxPss", 4000, true},
    {0x383960, "sceMpegAddStrCallback", 4000, true},
    {0x3841C8, "sceMpegInit", 4000, true},
    {0x384278, "sceMpegCreate", 4000, true},
    {0x384490, "sceMpegAddBs", 4000, true},
    {0x3844D0, "sceMpegGetPicture", 4000, true},
    {0x3845F8, "sceMpegIsEnd", 4000, true},
    {0x3846D0, "sceMpegAddCallback", 4000, true},
    {0x38C2C8, "sceCdSearchFile", 4000, true},
    {0x38C4F0, "sceCdSync", 4000, true},
    {0x38CF00, "sceCdRead", 4000, true},
    {0x38D3F8, "sceCdStInit", 4000, true},
    {0x38D428, "sceCdStStart", 4000, true},
    {0x38D460, "sceCdStSeekF", 4000, true},
    {0x38D4F8, "sceCdStRead", 4000, true},
    {0x38D728, "sceCdStStat", 4000, true},
    {0x38EB58, "sceMcSync", 4000, true},
    {0x38EC78, "sceMcGetInfo", 4000, true},
    {0x3ABAF0, "AddDmacHandler", 64, false},
    {0x3ABB40, "EnableDmac", 64, false},
    {0x3ABB50, "DisableDmac", 64, false},
    {0x3AEDA0, "sceSifBindRpc", 4000, true},
    {0x3AEF70, "sceSifCallRpc", 4000, true},
    {0x3AF168, "sceSifCheckStatRpc", 4000, true},
    {0x3B2E38, "sceSifAllocIopHeap", 4000, true},
    {0x3B2EA8, "sceSifAllocSysMemory", 4000, true},
    {0x3B2F28, "sceSifFreeIopHeap", 4000, true},
};
constexpr size_t kTracedCount = std::size(kTraced);
static_assert(kTracedCount == 31);

// Indexed by the tag's three id bits, so the order is that of the DMA controller's encoding and
// eight names cover each possible value.
constexpr const char* kTagNames[] = {"REFE", "CNT", "NEXT", "REF", "REFS", "CALL", "RET", "END"};
// Ends the walk through a chain that links back to itself.
constexpr int kChainTagLimit = 48;
constexpr int kDmaSendDumps = 24;
// Calls between two looks at the clock while tracing waits for its start.
constexpr uint32_t kClockPollCalls = 64;

using Clock = std::chrono::steady_clock;

// Game thread only (the wrappers); the kept slots are written at the load.
constinit std::array<GuestFunction, kTracedCount> kept{};
constinit std::array<uint32_t, kTracedCount> counters{};
constinit bool active = false;
constinit bool settingsRead = false;
// Starts at 1 so that the very first traced call reads the settings and sets the clock's zero
// point.
constinit uint32_t pollCountdown = 1;
constinit Clock::time_point firstCall{};
constinit double traceFrom = -1;     // seconds; < 0: unset
constinit double capsResetAt = -1;   // seconds; < 0: unset or done
constinit double dmaDumpAfter = -1;  // seconds; < 0: unset
constinit int dmaDumpsLeft = kDmaSendDumps;

// Gives -1 only for an unset variable. Negative numbers and text without a number become 0,
// meaning at once, so they cannot be mistaken for unset.
double envSeconds(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return -1;
  const double s = std::strtod(value, nullptr);
  return s > 0 ? s : 0;
}

// Meaningful only after pollStart has set firstCall. The steady clock keeps changes of the system
// time out of the intervals.
double sinceFirstCall() { return std::chrono::duration<double>(Clock::now() - firstCall).count(); }

// Reads the settings at the first traced call; afterwards checks whether the
// start of tracing has come.
void pollStart() {
  if (!settingsRead) {
    settingsRead = true;
    firstCall = Clock::now();
    traceFrom = envSeconds("SKORVANHEL2_TRACE_FROM");
    capsResetAt = envSeconds("SKORVANHEL2_TRACE_AFTER");
    dmaDumpAfter = envSeconds("SKORVANHEL2_DMADUMP_AFTER");
    // Without a start time tracing begins with this same call, and no marker line is printed.
    if (traceFrom < 0) {
      active = true;
      return;
    }
  }
  if (sinceFirstCall() >= traceFrom) {
    active = true;
    std::fputs("[trace] ---- tracing from now ----\n", stderr);
  }
}

void checkCapsReset() {
  if (capsResetAt < 0 || sinceFirstCall() < capsResetAt) return;
  // Back to unset, so the reset happens once.
  capsResetAt = -1;
  resetTraceCaps();
  std::fputs("[trace] ---- trace caps reset ----\n", stderr);
}

template <size_t I>
void tracerWrapper(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (!active) [[likely]] {
    // While waiting, one call in 64, counted over the wrappers together, looks at the clock.
    // Tracing can thus start up to 63 calls late, but a waiting call costs little more than a
    // decrement.
    if (--pollCountdown == 0) {
      pollCountdown = kClockPollCalls;
      pollStart();
    }
    if (!active) return kept[I](rdram, ctx, runtime);
  }
  constexpr Traced t = kTraced[I];
  checkCapsReset();
  // Stands before the limit check, so the timed dumps still work once this row's 64 printed calls
  // are used up.
  if constexpr (t.address == kDmaSendFunction) dumpDmaSendChain(rdram, ctx);
  const uint32_t c = counters[I]++;
  if (c < t.limit) {
    std::fprintf(stderr, "[trace] %s a0=0x%x a1=0x%x a2=0x%x a3=0x%x t0=0x%x t1=0x%x ra=0x%x\n", t.name,
                 ctx->r[4].u32[0], ctx->r[5].u32[0], ctx->r[6].u32[0], ctx->r[7].u32[0], ctx->r[8].u32[0],
                 ctx->r[9].u32[0], ctx->r[31].u32[0]);
    // The counter is already raised here, so the chains of the first 39 sends are printed,
    // although 64 sends get their argument line.
    if constexpr (t.address == kDmaSendFunction)
      if (counters[I] < 40) dumpDmaChain(rdram, ctx->r[5].u32[0]);
  }
  kept[I](rdram, ctx, runtime);
  // Runs after the kept function, when v0 holds the result. The bound 4000 equals the limit of the
  // rows that have a result line; the counter is read again, so nested calls count too.
  if constexpr (t.resultLine)
    if (counters[I] <= 4000)
      std::fprintf(stderr, "[trace]   %s -> v0=%d\n", t.name, static_cast<int32_t>(ctx->r[2].u32[0]));
}

template <size_t... I>
constexpr std::array<GuestFunction, kTracedCount> wrappers(std::index_sequence<I...>) {
  return {&tracerWrapper<I>...};
}
constexpr std::array<GuestFunction, kTracedCount> kWrappers = wrappers(std::make_index_sequence<kTracedCount>());

}  // namespace

bool traceActive() { return active; }

void resetTraceCaps() { counters.fill(0); }

void dumpDmaSendChain(const uint8_t* rdram, const R5900Context* ctx) {
  // Nothing is printed before the set time or after 24 dumps; an unset time turns this dump off
  // altogether.
  if (dmaDumpAfter < 0 || dmaDumpsLeft <= 0 || sinceFirstCall() < dmaDumpAfter) return;
  --dmaDumpsLeft;
  std::fprintf(stderr, "[dma] send ch=0x%x tadr=0x%x\n", ctx->r[4].u32[0], ctx->r[5].u32[0]);
  dumpDmaChain(rdram, ctx->r[5].u32[0]);
}

void dumpDmaChain(const uint8_t* rdram, uint32_t address) {
  uint32_t returns[2];
  int held = 0;
  for (int n = 0; n < kChainTagLimit; ++n) {
    // Keeps the address inside 32 MB of main memory and on a 16 byte boundary, whatever a tag
    // contained: 0x2100008 becomes 0x100000.
    address &= 0x1FFFFF0u;
    const uint64_t tag = ps2_runtime::readGuest64(rdram, address);
    // Tag layout: bits 0 to 15 count the 16 byte units of data, 28 to 30 are the id, 31 is the
    // interrupt flag, and the address starts at bit 32.
    const uint32_t qwc = static_cast<uint32_t>(tag & 0xFFFF);
    const uint32_t id = static_cast<uint32_t>((tag >> 28) & 7);
    const bool irq = ((tag >> 31) & 1) != 0;
    const uint32_t addr = static_cast<uint32_t>((tag >> 32) & 0x7FFFFFF0u);
    std::fprintf(stderr, "    tag@0x%x %s qwc=0x%x addr=0x%x%s\n", address, kTagNames[id], qwc, addr,
                 irq ? " IRQ" : "");
    if (irq) return;
    // The tag itself takes 16 bytes and its data follows: a tag at 0x100000 with qwc 3 ends at
    // 0x100040.
    const uint32_t afterData = address + qwc * 16 + 16;
    switch (id) {
      case 0:  // REFE
      case 7:  // END
        return;
      case 1:  // CNT
        address = afterData;
        break;
      case 2:  // NEXT
        address = addr;
        break;
      case 5:  // CALL
        // CALL keeps the place after its data for the matching RET; the test keeps the index
        // inside the two entries.
        if (held < 2) returns[held++] = afterData;
        address = addr;
        break;
      case 6:  // RET
        // A RET without a kept address ends the chain.
        if (held == 0) return;
        address = returns[--held];
        break;
      // The data of these tags lies elsewhere, at addr, so the next tag follows directly after
      // this one.
      default:  // REF, REFS
        address += 16;
        break;
    }
  }
}

size_t tracedFunctionCount() { return kTracedCount; }
// index must be below tracedFunctionCount(); it is not checked.
uint32_t tracedFunctionAddress(size_t index) { return kTraced[index].address; }

void installSdkTracer(PS2Runtime& runtime) {
  const char* trace = std::getenv("SKORVANHEL2_TRACE");
  // The dump time alone is enough to hook the whole table, even without SKORVANHEL2_TRACE; that
  // variable counts as on if it begins with 1.
  if (!(trace != nullptr && trace[0] == '1') && std::getenv("SKORVANHEL2_DMADUMP_AFTER") == nullptr) return;
  for (size_t i = 0; i < kTracedCount; ++i)
    if (GuestFunction k = hookIfPresent(runtime, kTraced[i].address, kWrappers[i])) kept[i] = k;
  std::fprintf(stderr, "[skorvanhel2] tracing %zu guest functions\n", kTracedCount);
}

namespace detail {
void resetSdkTracer() {
  // Restores an entry only while it still holds this wrapper, so that a hook placed over it later
  // is not thrown out. This has to come before kept is cleared.
  for (size_t i = 0; i < kTracedCount; ++i)
    if (kept[i] != nullptr && ps2_runtime::guestTableEntry(kTraced[i].address) == kWrappers[i])
      PS2Runtime::setFunction(kTraced[i].address, kept[i]);
  kept.fill(nullptr);
  counters.fill(0);
  active = false;
  // firstCall needs no reset: with settingsRead false the next poll sets it again.
  settingsRead = false;
  pollCountdown = 1;
  traceFrom = capsResetAt = dmaDumpAfter = -1;
  dmaDumpsLeft = kDmaSendDumps;
}
}  // namespace detail

}  // namespace skorvanhel2
