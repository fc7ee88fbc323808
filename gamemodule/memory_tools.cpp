/*
 * Saves copies of guest memory to files at given times and overwrites guest words from a given
 * time on, both asked for through environment variables. startTestMemoryTools hands each
 * variable's text to a callback for the first frame, which parses it and starts the tool threads:
 * one for all dumps, one for each poke. The threads wait on the tool frame count and reach guest
 * words through relaxed atomics, so a word is moved in one piece but no order between different
 * words is promised.
 */
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "gamemodule/test_tools.h"
#include "runtime/ps2_runtime.h"
#include "shell/frame_dump_settings.h"

namespace skorvanhel2 {
namespace {

constexpr uint32_t kRdramBytes = PS2Runtime::kRdramSize;

// A number at `p` in the "C" locale's form, advancing `p` past it; 0 and `p`
// unmoved when none is there (as the C library's conversions read).
double readSeconds(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  double value = 0;
  const char* from = p;
  // from_chars refuses a leading plus, which the C library's conversions accept, so it is stepped
  // over here.
  if (from < end && *from == '+') ++from;
  auto [next, ec] = std::from_chars(from, end, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when the number is out of range, so the sign has to come
    // from the text.
    value = (from < end && *from == '-') ? -HUGE_VAL : HUGE_VAL;
  } else if (ec != std::errc()) {
    return 0;
  }
  p = next;
  return value;
}

uint32_t readHex(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  const char* from = p;
  // from_chars takes no 0x prefix even in base 16. The prefix is skipped only when something
  // follows it.
  if (end - from > 2 && from[0] == '0' && (from[1] == 'x' || from[1] == 'X')) from += 2;
  unsigned long long value = 0;
  auto [next, ec] = std::from_chars(from, end, value, 16);
  if (ec == std::errc::invalid_argument) return 0;
  p = next;
  // Too large a number is clamped, not cut to its low bits: 1FFFFFFFF gives FFFFFFFF, which as an
  // address then fails the range check in parsePokes.
  return ec == std::errc::result_out_of_range ? 0xFFFFFFFFu : static_cast<uint32_t>(std::min(value, 0xFFFFFFFFull));
}

// The address must be a multiple of 4 and lie inside guest memory, as atomic_ref needs an aligned
// word; parsePokes drops entries that break this.
std::atomic_ref<uint32_t> guestWord(uint8_t* rdram, uint32_t address) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(rdram + address));
}

// Sleeps in steps of `step` until the count reaches `frame`; false when the
// tools are told to stop first.
bool waitForFrame(const PS2Runtime& runtime, uint64_t frame, std::chrono::microseconds step) {
  // Steps are added to a fixed schedule, not to the current time, so the time spent checking does
  // not add up.
  auto next = std::chrono::steady_clock::now();
  while (toolFrameCount(runtime) < frame) {
    if (toolThreadsStopping()) return false;
    next += step;
    std::this_thread::sleep_until(next);
  }
  return true;
}

// Waits for the times one after another, so they must come in ascending order. The runtime must
// outlive the thread.
void dumpThread(PS2Runtime* runtime, std::vector<double> times) {
  std::unique_ptr<uint8_t[]> copy;
  for (double t : times) {
    if (!waitForFrame(*runtime, zant::debug::secondsToFrame(t), std::chrono::milliseconds(2))) return;
    char name[64];
    // 12.5 gives work/ram_12.5.bin. Times that print alike with %g share a file, and the later
    // dump replaces the earlier. The folder must exist, since fopen does not make it.
    std::snprintf(name, sizeof name, "work/ram_%g.bin", t);
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) continue;
    if (!copy) copy = std::make_unique<uint8_t[]>(kRdramBytes);
    // The copy is taken before the slow disk write, which shortens the span over which the words
    // are gathered while the game may be running.
    copyGuestMemory(runtime->memory.rdram, copy.get());
    const bool whole = std::fwrite(copy.get(), 1, kRdramBytes, file) == kRdramBytes;
    // fclose comes first in the test so that the file is closed after a short write too; it can
    // also report a write that failed late.
    if (std::fclose(file) == 0 && whole) std::fprintf(stderr, "[ramdump] %s\n", name);
  }
}

void pokeThread(PS2Runtime* runtime, PokeEntry poke) {
  const uint64_t fromFrame = zant::debug::secondsToFrame(poke.from);
  const uint64_t untilFrame = zant::debug::secondsToFrame(poke.until);
  if (!waitForFrame(*runtime, fromFrame, std::chrono::milliseconds(1))) return;
  std::atomic_ref<uint32_t> word = guestWord(runtime->memory.rdram, poke.address);
  // This first write happens even when the end time is not after the start; the loop below then
  // holds nothing.
  const uint32_t old = word.exchange(poke.value, std::memory_order_relaxed);
  std::fprintf(stderr, "\n[poke] %08x: %08x -> %08x at %g s\n", poke.address, old, poke.value, poke.from);
  unsigned writtenBack = 0;
  while (toolFrameCount(*runtime) < untilFrame && !toolThreadsStopping()) {
    uint32_t found = word.load(std::memory_order_relaxed);
    // The exchange succeeds only while the word still holds what was just read. If it changed in
    // between, nothing is written and the next turn looks again.
    if (found != poke.value && word.compare_exchange_strong(found, poke.value, std::memory_order_relaxed)) {
      if (writtenBack < 8)
        std::fprintf(stderr, "\n[poke] %08x: the game wrote %08x, back to %08x\n", poke.address, found, poke.value);
      ++writtenBack;
    }
    // Yields instead of sleeping, so a value the game writes is replaced soon, at the cost of a
    // busy thread.
    std::this_thread::yield();
  }
  if (untilFrame > fromFrame)
    std::fprintf(stderr, "\n[poke] %08x: held to %g s, written back %u times\n", poke.address, poke.until,
                 writtenBack);
}

}  // namespace

void copyGuestMemory(const uint8_t* rdram, uint8_t* out) {
  // The const is cast away because atomic_ref takes a mutable object; the words are only loaded.
  auto* words = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(rdram));
  for (uint32_t i = 0; i < kRdramBytes / 4; ++i) {
    const uint32_t w = std::atomic_ref<uint32_t>(words[i]).load(std::memory_order_relaxed);
    std::memcpy(out + i * 4, &w, 4);
  }
}

// "5,2.5" gives 2.5 and 5, sorted for dumpThread. An empty item reads as 0, so "3," also asks for
// a dump at 0.
std::vector<double> parseRamDumpTimes(const char* text) {
  std::vector<double> times;
  if (text == nullptr) return times;
  const std::string s(text);
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const char* p = item.c_str();
    times.push_back(readSeconds(p, item.c_str() + item.size()));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::sort(times.begin(), times.end());
  return times;
}

std::vector<PokeEntry> parsePokes(const char* text) {
  std::vector<PokeEntry> pokes;
  if (text == nullptr) return pokes;
  const std::string s(text);
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const char* p = item.c_str();
    const char* end = p + item.size();
    PokeEntry poke;
    poke.address = readHex(p, end);
    if (p < end && *p == '=') poke.value = readHex(++p, end);
    if (p < end && *p == '@') poke.from = readSeconds(++p, end);
    if (p < end && *p == '-') poke.until = readSeconds(++p, end);
    // The sum is made in 64 bits: FFFFFFFF + 4 would wrap to 3 in 32 bits and pass.
    if (uint64_t{poke.address} + 4 <= kRdramBytes) {
      if (poke.address % 4 == 0)
        pokes.push_back(poke);
      else
        std::fprintf(stderr, "[poke] %08x: not a multiple of 4, left out\n", poke.address);
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return pokes;
}

void startRamDumps(PS2Runtime& runtime, const char* text) {
  std::vector<double> times = parseRamDumpTimes(text);
  PS2Runtime* r = &runtime;
  startToolThread("ramdump", [r, times = std::move(times)]() mutable { dumpThread(r, std::move(times)); });
}

void startPokes(PS2Runtime& runtime, const char* text) {
  PS2Runtime* r = &runtime;
  // A thread for each poke lets their holding times overlap. The entry is captured by value
  // because the parsed list is gone once the loop ends.
  for (const PokeEntry& poke : parsePokes(text)) startToolThread("poke", [r, poke] { pokeThread(r, poke); });
}

void startTestMemoryTools(PS2Runtime& runtime) {
  if (const char* dumps = std::getenv("SKORVANHEL2_RAMDUMP")) {
    // Copied because the callback runs later, when the pointer from getenv may no longer be good.
    std::string text(dumps);
    startAtFirstFrame(runtime, [text](PS2Runtime& r) { startRamDumps(r, text.c_str()); });
  }
  if (const char* pokes = std::getenv("SKORVANHEL2_POKE")) {
    std::string text(pokes);
    startAtFirstFrame(runtime, [text](PS2Runtime& r) { startPokes(r, text.c_str()); });
  }
}

}  // namespace skorvanhel2
