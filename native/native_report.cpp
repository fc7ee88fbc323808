// The native layer's statistics report: per configured function its calls,
// the bodies' and the recompiled functions' timings, declines and their
// reasons, how calls ended, what check mode found and what was recorded.
// Printed "so far" every SKORVANHEL2_NATIVE_REPORT, once shortly before a
// planned end of the run, and at normal process exit. The due marks live in
// the layer's settings; game thread only, except the report at exit.

#include <cstdio>
#include <string>

#include "native/machine_state.h"
#include "native/native_registry.h"

namespace zant::native {

namespace {

// The end-of-run report comes this many vertical blanks before the end.
constexpr uint64_t kEndReportLead = 30;

using ull = unsigned long long;

void append(std::string& line, const char* format, auto... values) {
  char piece[512];
  std::snprintf(piece, sizeof piece, format, values...);
  line += piece;
}

// " | <what> %llu calls %.1f ms %.0f ns/call", or the untimed form.
void timing(std::string& line, const char* what, uint64_t calls, uint64_t timed, uint64_t ticks, double nsPerTick) {
  if (timed != 0) {
    const double totalMs = double(calls) / double(timed) * double(ticks) * nsPerTick / 1e6;
    append(line, " | %s %llu calls %.1f ms %.0f ns/call", what, ull(calls), totalMs, double(ticks) * nsPerTick / double(timed));
  } else if (calls != 0) {
    append(line, " | %s %llu calls, none timed", what, ull(calls));
  }
}

std::string slotLine(const NativeSlot& s, double nsPerTick) {
  std::string line;
  append(line, "[native] %08x %-28s calls %llu", s.callee.address, s.callee.role, ull(s.calls));
  timing(line, "body", s.bodyCalls, s.bodyTimed, s.bodyTicks, nsPerTick);
  timing(line, "original", s.recompiledCalls, s.recompiledTimed, s.recompiledTicks, nsPerTick);
  if (dispatchSettings.mode == kModeCheck) {
    if (s.forced) {
      line += " | run as with on, not checked";
    } else if (s.enabled) {
      append(line,
             " | checked %llu, where the original left %llu (not comparable %llu), leave tests %llu (dropped %llu), "
             "deep %llu, MISMATCHES %llu",
             ull(s.checksDone), ull(s.recompiledLeft), ull(s.notComparable), ull(s.leaveTests),
             ull(s.leaveTestsDropped), ull(s.deep), ull(s.mismatches));
    }
  }
  if (s.declined != 0 || s.leftAtCheckpoint != 0)
    append(line, " | declined %llu, left at a checkpoint %llu", ull(s.declined), ull(s.leftAtCheckpoint));
  if (s.endedThroughScheduler != 0) append(line, " | ended through the scheduler %llu", ull(s.endedThroughScheduler));
  if (s.handedBetweenEntries != 0)
    append(line, " | handed to the scheduler between entries %llu", ull(s.handedBetweenEntries));
  if (s.recorded != 0) append(line, " | recorded %llu", ull(s.recorded));
  line += "\n";
  if (s.leaveTestsDropped != 0)
    append(line,
           "[native]     leave tests dropped: the body did not leave %llu, the rest from where it left did not end "
           "%llu, the original made to leave did not leave or end %llu\n",
           ull(s.droppedBodyStayed), ull(s.droppedRestUnfinished), ull(s.droppedRecompiledStayed));
  for (const DeclineReason& reason : s.declineReasons) {
    if (reason.text == nullptr) break;
    append(line, "[native]     declined %llu: %s\n", ull(reason.count), reason.text);
  }
  return line;
}

}  // namespace

void reportStatistics(const char* heading) {
  if (slotsFilled == 0) return;
  const NativeSettings& settings = nativeSettings();
  const double nsPerTick = nanosecondsPerTick();
  std::string block;
  append(block, "[native] %s, %s=%s, emu=%.1fs\n", heading, settings.prefix.c_str(), modeName(dispatchSettings.mode),
         emulatedSeconds());
  for (uint32_t i = 0; i < slotsFilled; ++i) block += slotLine(slots[i], nsPerTick);
  std::fputs(block.c_str(), stderr);
  std::fflush(stderr);
}

void reportTick(uint64_t v) {
  if (slotsFilled == 0) return;
  NativeSettings& settings = nativeSettings();
  if (settings.reportEvery != 0 && v >= settings.nextReport) {
    reportStatistics("so far");
    while (settings.nextReport <= v) settings.nextReport += settings.reportEvery;
  }
  if (settings.exitAt != 0 && !settings.endReportPrinted && v + kEndReportLead >= settings.exitAt) {
    settings.endReportPrinted = true;
    reportStatistics("at the end of the run");
  }
}

void reportAtExit() {
  if (!nativeSettings().endReportPrinted) reportStatistics("at exit");
}

}  // namespace zant::native
