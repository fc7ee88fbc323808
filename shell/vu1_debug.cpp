/*
 * Does the slow part of the VU1 debugging aids: reading the environment once, printing traced
 * kicks and writing images of micro memory. The header's inline functions look at atomics and call
 * in here while these are unread, or once a trace is armed and due; the decisions made here are
 * stored back into them. The remaining trace state is shared by all callers behind one mutex. A
 * kick reported as traced raises the XGKICK trace level, and traceVu1Done lowers it again after
 * the run.
 */
#include "shell/vu1_debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gs/gs_front_end.h"
#include "shell/frame_dump_settings.h"
#include "vu/vu_core.h"
#include "vu/vu_host.h"

namespace zant::debug {

namespace {

constexpr uint32_t kVu1MemorySize = 0x4000;

using detail::kArmed;
using detail::kOff;
using detail::kUnread;
constexpr std::atomic<int>& keepRuns = detail::keepVu1Runs;
constexpr std::atomic<int>& traceMode = detail::vu1TraceMode;
constexpr std::atomic<uint64_t>& traceArmedFrom = detail::vu1TraceArmedFrom;

struct Vu1DebugState {
  std::mutex mutex;

  bool traceRead = false;
  uint64_t traceStart = 0;  // vertical-blank number; 0 = off
  int64_t traceCount = 0;
  // Kicks still to pass over once the start has come, before the first is printed.
  int64_t traceSkip = 0;
  bool kicksOnly = false;
  std::string codePrefix;  // ZANT_VU1_DUMP_CODE; empty = no images
  bool dumpCode = false;

  int traceState = 0;  // 0 none, 1 print the end, 2 kick only
  uint64_t lastImageHash = 0;
  bool haveImage = false;
  uint32_t nextImage = 0;
};

Vu1DebugState& state() {
  static Vu1DebugState s;
  return s;
}

// Only the first character is tested: "0" and "0x1" are off, while "no" is on.
bool switchOn(const char* value) { return value && value[0] != '\0' && value[0] != '0'; }

void readTraceSettings(Vu1DebugState& s) {
  if (s.traceRead) return;
  s.traceRead = true;
  if (const char* text = std::getenv("ZANT_VU1_TRACE")) {
    s.traceStart = secondsToFrame(text);
    s.traceCount = 4;
    // "12:2:5" means: start at second 12, pass over 5 kicks, then trace 2. With no colon the count
    // stays 4 and nothing is skipped.
    if (const char* colon = std::strchr(text, ':')) {
      s.traceCount = std::atoi(colon + 1);
      if (const char* second = std::strchr(colon + 1, ':')) s.traceSkip = std::atoi(second + 1);
    }
  }
  s.kicksOnly = switchOn(std::getenv("ZANT_VU1_TRACE_KICKS"));
  if (const char* prefix = std::getenv("ZANT_VU1_DUMP_CODE")) {
    s.dumpCode = true;
    s.codePrefix = prefix;
  }
  // The start is stored before the mode. The release store below pairs with the acquire load in
  // the header, so a thread that sees kArmed also sees this start.
  traceArmedFrom.store(s.traceStart, std::memory_order_relaxed);
  traceMode.store(s.traceCount > 0 && s.traceStart != 0 ? kArmed : kOff, std::memory_order_release);
}

uint64_t imageHash(const uint8_t* bytes) {
  uint64_t hash = 0x14650fb0739d0383ull;
  for (uint32_t i = 0; i < kVu1MemorySize; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void writeCodeImage(Vu1DebugState& s, const uint8_t* micro) {
  const uint64_t hash = imageHash(micro);
  // Compared with the latest image only, so code that changes from A to B and back to A gives
  // three files. The hash is noted before the file is opened; if that fails, the same code is not
  // tried again and the number stays free.
  if (s.haveImage && hash == s.lastImageHash) return;
  s.haveImage = true;
  s.lastImageHash = hash;
  const std::string file = s.codePrefix + "." + std::to_string(s.nextImage) + ".bin";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return;
  std::fwrite(micro, 1, kVu1MemorySize, out);
  std::fclose(out);
  std::fprintf(stderr, "[vu1] code image %u -> %s\n", s.nextImage, file.c_str());
  ++s.nextImage;
}

float asFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void printDataMemory(const uint8_t* data) {
  bool skipped = false;
  for (uint32_t q = 0; q < kVu1MemorySize / 16; ++q) {
    uint32_t w[4];
    std::memcpy(w, data + 16 * q, 16);
    // Quadwords of zeros are left out. Their "..." is printed when a later non-zero one follows,
    // so zeros at the end of memory print nothing.
    if ((w[0] | w[1] | w[2] | w[3]) == 0) {
      skipped = true;
      continue;
    }
    if (skipped) std::fputs("[vu1]   ...\n", stderr);
    skipped = false;
    std::fprintf(stderr, "[vu1]   in %4u: %08x %08x %08x %08x  % .5g % .5g % .5g % .5g\n", q, w[0], w[1], w[2], w[3],
                 double(asFloat(w[0])), double(asFloat(w[1])), double(asFloat(w[2])), double(asFloat(w[3])));
  }
}

}  // namespace

bool keepVu1RunsFrom(const char* value) { return switchOn(value); }

bool detail::skipVu1RunSlow(GsFrontEnd& gs, int keep) {
  if (keep == kUnread) {
    keep = keepVu1RunsFrom(std::getenv("ZANT_FF_KEEP_VU1")) ? kArmed : kOff;
    keepRuns.store(keep, std::memory_order_release);
  }
  // The front end is asked only when runs may be left out at all.
  return keep == kOff && gs.skipDraw();
}

bool detail::traceVu1KickSlow(uint64_t tick, const char* name, uint32_t pc, uint32_t top, uint32_t itop,
                              const uint8_t* data, const uint8_t* micro) {
  Vu1DebugState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  readTraceSettings(s);
  // Repeats the header's test under the lock: on the first call the settings were still unread
  // there, and another thread may have used up the count since.
  if (s.traceCount <= 0 || s.traceStart == 0 || tick < s.traceStart) return false;
  // Comes before the skip count, so code images are also written for kicks that are passed over.
  if (s.dumpCode && micro) writeCodeImage(s, micro);
  if (s.traceSkip > 0) {
    --s.traceSkip;
    return false;
  }
  if (--s.traceCount <= 0) traceMode.store(kOff, std::memory_order_release);  // spent: nothing more, images neither
  // The time is the blank count at 59.94 per second: tick 5994 prints as t=100.00s.
  std::fprintf(stderr, "[vu1] %s t=%.2fs tick=%llu pc=0x%x top=%u itop=%u\n", name ? name : "",
               double(tick) / 59.94, static_cast<unsigned long long>(tick), pc, top, itop);
  if (s.kicksOnly) {
    // State 2 tells traceVu1Done to lower the trace level without printing registers.
    s.traceState = 2;
    setVuXgkickTraceLevel(2);
  } else {
    if (data) printDataMemory(data);
    s.traceState = 1;
    setVuXgkickTraceLevel(1);
  }
  return true;
}

void traceVu1Done(const VuCore& vu1) {
  Vu1DebugState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const int traced = s.traceState;
  s.traceState = 0;
  // Lowered ahead of the early return, so both kinds of trace end here. The trace mode is not
  // consulted, because the last traced kick has already turned it off.
  setVuXgkickTraceLevel(0);
  if (traced == 2) return;
  std::fprintf(stderr, "[vu1] done pc=0x%x cycles=%llu ebit=%d q=%g p=%g\n", vu1.pc,
               static_cast<unsigned long long>(vu1.cycle), vu1.endPending ? 1 : 0, double(asFloat(vu1.q)),
               double(asFloat(vu1.p)));
  for (unsigned r = 0; r < 32; ++r)
    std::fprintf(stderr, "[vu1]   vf%02u % .6g % .6g % .6g % .6g\n", r, double(asFloat(vu1.vf[r][0])),
                 double(asFloat(vu1.vf[r][1])), double(asFloat(vu1.vf[r][2])), double(asFloat(vu1.vf[r][3])));
  std::string line = "[vu1]   vi";
  for (unsigned r = 0; r < 16; ++r) {
    line += ' ';
    line += std::to_string(static_cast<int32_t>(vu1.vi[r]));
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

namespace testing {
void resetVu1Debug() {
  Vu1DebugState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Back to unread, which sends the next inline check into the slow path and so to the environment
  // again.
  keepRuns.store(kUnread);
  traceMode.store(kUnread);
  traceArmedFrom.store(0);
  s.traceRead = false;
  s.traceStart = 0;
  s.traceCount = 0;
  s.traceSkip = 0;
  s.kicksOnly = false;
  s.codePrefix.clear();
  s.dumpCode = false;
  s.traceState = 0;
  s.lastImageHash = 0;
  s.haveImage = false;
  s.nextImage = 0;
}
}  // namespace testing

}  // namespace zant::debug
