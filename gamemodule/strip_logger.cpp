/*
 * Prints strips the game draws to stderr, one line per distinct strip. Two guest functions are
 * replaced by handlers that read a call's arguments from the registers, pass them to logStrip and
 * then run the kept guest function. A shared table of seen keys drops repeats. The kept pointers
 * must be set before a handler runs.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "gamemodule/game_attach.h"
#include "gamemodule/test_tools.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"

namespace skorvanhel2 {
namespace {

constinit GuestFunction keptOpaque = nullptr;
constinit GuestFunction keptBlended = nullptr;

// {ra, blended, count, TEX0, ALPHA, the first element's four words}.
using StripKey = std::array<uint64_t, 9>;
std::map<StripKey, uint32_t>& seenStrips() {
  static std::map<StripKey, uint32_t> m;
  return m;
}

void readElement(const uint8_t* rdram, uint32_t address, uint64_t words[4]) {
  for (uint32_t i = 0; i < 4; ++i) words[i] = ps2_runtime::readGuest64(rdram, address + i * 8);
}

// Reads 16 bits as unsigned fixed point with 4 fraction bits: 0x0148 is 328, which gives 20.5. A
// half of 1 takes bits 16 to 31.
double coord(uint64_t word, int half) { return static_cast<double>((word >> (half * 16)) & 0xFFFF) / 16.0; }

void appendf(std::string& out, const char* format, auto... args) {
  char buffer[320];
  // snprintf returns the uncut length, so the append is capped at the 319 characters the buffer
  // can hold.
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

void logStripElement(std::string& line, const char* label, const uint64_t w[4]) {
  appendf(line, " | %s uv (%g, %g)-(%g, %g) xy (%g, %g)-(%g, %g) words %llx %llx %llx %llx", label, coord(w[0], 0),
          coord(w[0], 1), coord(w[2], 0), coord(w[2], 1), coord(w[1], 0), coord(w[1], 1), coord(w[3], 0),
          coord(w[3], 1), static_cast<unsigned long long>(w[0]), static_cast<unsigned long long>(w[1]),
          static_cast<unsigned long long>(w[2]), static_cast<unsigned long long>(w[3]));
}

void logStrip(const uint8_t* rdram, const PS2Runtime* runtime, bool blended, uint32_t ra, uint32_t elements,
              uint32_t count, uint64_t tex0, uint64_t alpha, uint32_t colour) {
  if (count < 1 || count > 64) return;
  uint64_t first[4], last[4];
  readElement(rdram, elements & PS2Runtime::kRdramMask, first);
  // An element is 32 bytes, so with a count of 4 the last starts 96 bytes on. A count of 0 would
  // point before the first.
  readElement(rdram, (elements + count * 32 - 32) & PS2Runtime::kRdramMask, last);
  const StripKey key{ra, blended ? 1u : 0u, count, tex0, alpha, first[0], first[1], first[2], first[3]};
  // A new key starts at 0 and goes on to print. Colour and the last element are not in the key, so
  // a strip that differs just there counts as a repeat.
  if (seenStrips()[key]++ != 0) return;
  const double t = runtime != nullptr ? static_cast<double>(toolFrameCount(*runtime)) / 59.94 : 0.0;
  std::string line;
  // Width and height are exponents: a field of 8 prints 256.
  appendf(line, "[strips] t=%.2fs %s x%u from %08x tex0=%016llx (tbp=0x%x tbw=%u psm=0x%x %ux%u) alpha=%016llx rgbaq=%08x",
          t, blended ? "blended" : "opaque", count, ra, static_cast<unsigned long long>(tex0),
          static_cast<unsigned>(tex0 & 0x3FFF), static_cast<unsigned>((tex0 >> 14) & 0x3F),
          static_cast<unsigned>((tex0 >> 20) & 0x3F), 1u << ((tex0 >> 26) & 0xF), 1u << ((tex0 >> 30) & 0xF),
          static_cast<unsigned long long>(alpha), colour);
  logStripElement(line, "first", first);
  if (count > 1) logStripElement(line, "last", last);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

void onStripOpaque(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The registers are read as arguments only at the function's entry; a call with another pc is
  // passed on unlogged.
  if (ctx->pc == kOpaqueStripFunction)
    logStrip(rdram, runtime, false, ctx->r[31].u32[0], ctx->r[8].u32[0], ctx->r[9].u32[0], ctx->r[7].u64[0], 0,
             ctx->r[6].u32[0]);
  keptOpaque(rdram, ctx, runtime);
}

void onStripBlended(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // Alpha takes r7 here, so TEX0, the elements and the count sit one register higher than in the
  // opaque call.
  if (ctx->pc == kBlendedStripFunction)
    logStrip(rdram, runtime, true, ctx->r[31].u32[0], ctx->r[9].u32[0], ctx->r[10].u32[0], ctx->r[8].u64[0],
             ctx->r[7].u64[0], ctx->r[6].u32[0]);
  keptBlended(rdram, ctx, runtime);
}

void installStripLogger(PS2Runtime& runtime) {
  const char* on = std::getenv("SKORVANHEL2_STRIPS");
  // Setting the variable to anything, even 0, turns the log on. If either function is missing,
  // neither is hooked.
  if (on == nullptr || !PS2Runtime::hasFunction(kOpaqueStripFunction) ||
      !PS2Runtime::hasFunction(kBlendedStripFunction))
    return;
  if (GuestFunction kept = hookIfPresent(runtime, kOpaqueStripFunction, &onStripOpaque)) keptOpaque = kept;
  if (GuestFunction kept = hookIfPresent(runtime, kBlendedStripFunction, &onStripBlended)) keptBlended = kept;
}

namespace detail {
// Lets strips print again. The kept pointers stay, because handlers already hooked still call
// them.
void resetStripLogger() { seenStrips().clear(); }
}  // namespace detail

}  // namespace skorvanhel2
