/*
 * Logs calls to chosen guest functions on stderr, with two arguments, the return address and the
 * result. Hexadecimal address ranges select functions from config/functions.csv, and the table
 * entry of each is replaced by one shared wrapper, which finds the original by the pc, runs it and
 * then decides whether to print. Printing thins out as a function's count grows, unless a budget
 * from the environment asks for full detail. The map of originals must be filled before wrapped
 * calls arrive, and the reset uses it to put them back.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gamemodule/game_attach.h"
#include "gamemodule/test_tools.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "shell/frame_dump_settings.h"

namespace skorvanhel2 {
namespace {

// Written only while the logger is installed (the load), read by the wrapper.
std::map<uint32_t, GuestFunction>& watched() {
  static std::map<uint32_t, GuestFunction> m;
  return m;
}
// Game thread.
std::map<uint32_t, uint32_t>& callCounts() {
  static std::map<uint32_t, uint32_t> m;
  return m;
}
constinit bool settingsRead = false;
// Calls still to be printed without thinning, shared by the watched functions together and spent
// only from frame fullDetailFrom on.
constinit long long fullDetailBudget = 0;
constinit uint64_t fullDetailFrom = 0;

// Both bounds are hexadecimal: "381670-381810,3aef70" gives one range and one single address,
// stored with equal ends. Items that do not parse are dropped, and null gives an empty list.
std::vector<std::pair<uint32_t, uint32_t>> parseRanges(const char* text) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const std::string s(text != nullptr ? text : "");
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    unsigned first = 0, last = 0;
    const int got = std::sscanf(item.c_str(), "%x-%x", &first, &last);
    if (got == 2) ranges.emplace_back(first, last);
    if (got == 1) ranges.emplace_back(first, first);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return ranges;
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4.
bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

void installScriptLogger(PS2Runtime& runtime, const char* ranges) {
  const auto list = parseRanges(ranges);
  std::FILE* file = std::fopen("config/functions.csv", "r");
  if (file == nullptr) return;
  char line[512];
  char name[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned address = 0;
    // The width 255 leaves room for the terminator in name; lines without a name and a hexadecimal
    // address are skipped.
    if (std::sscanf(line, "%255[^,],%x", name, &address) != 2) continue;
    if (std::strncmp(name, "entry_", 6) == 0) continue;
    bool inside = false;
    for (const auto& [first, last] : list) inside = inside || (address >= first && address <= last);
    // An address already watched must be skipped: a second pass would store onScriptedCall as its
    // own original, and the wrapper would call itself without end.
    if (!inside || !PS2Runtime::hasFunction(address) || watched().count(address) != 0) continue;
    // The original has to be looked up before the next line overwrites its table entry.
    watched()[address] = runtime.lookupFunction(address);
    PS2Runtime::registerFunction(address, &onScriptedCall);
  }
  std::fclose(file);
  std::fprintf(stderr, "[script] watching %zu functions (%s)\n", watched().size(), ranges != nullptr ? ranges : "");
}

void onScriptedCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // Copied now, because the original moves the pc on and the count and the log line still need the
  // entry address.
  const uint32_t pc = ctx->pc;
  const auto it = watched().find(pc);
  if (it == watched().end()) return;
  if (!settingsRead) {
    settingsRead = true;
    const char* all = std::getenv("SKORVANHEL2_SCRIPT_ALL");
    fullDetailBudget = all != nullptr ? std::atoll(all) : 0;
    fullDetailFrom = zant::debug::envSecondsToFrame("SKORVANHEL2_SCRIPT_FROM");
  }
  // Read before the call, since the original may overwrite these registers; v0 is read after it.
  const uint32_t a0 = ctx->r[4].u32[0], a1 = ctx->r[5].u32[0], ra = ctx->r[31].u32[0];
  it->second(rdram, ctx, runtime);
  // Counted after the original returns, so a nested call to the same function gets the lower
  // number and is printed first.
  const uint32_t n = ++callCounts()[pc];
  const uint64_t frame = runtime != nullptr ? toolFrameCount(*runtime) : 0;
  bool log;
  if (fullDetailBudget > 0 && frame >= fullDetailFrom) {
    --fullDetailBudget;
    log = true;
  } else {
    // Prints calls 1 to 4, then 8, 16, 32 and so on, so a function called constantly adds few
    // lines.
    log = n <= 4 || isPowerOfTwo(n);
  }
  if (log)
    std::fprintf(stderr, "[script] t=%.2fs %08x(a0=%08x a1=%08x) from %08x -> v0=%08x (call %u)\n",
                 static_cast<double>(frame) / 59.94, pc, a0, a1, ra, ctx->r[2].u32[0], n);
}

namespace detail {
void resetScriptLogger() {
  // The originals go back before the map is cleared, as it holds the only copy of them here.
  for (const auto& [address, kept] : watched())
    if (PS2Runtime::hasFunction(address)) PS2Runtime::registerFunction(address, kept);
  watched().clear();
  callCounts().clear();
  settingsRead = false;
  fullDetailBudget = 0;
  fullDetailFrom = 0;
}
}  // namespace detail

}  // namespace skorvanhel2
