#pragma once

#include <atomic>
#include <cstdint>

class GsFrontEnd;
class VuCore;

// Debugging aids around VU1 microprogram starts (MSCAL, MSCALF, MSCNT): leaving
// VU1 runs out while the GS skips drawing, and the VU1 trace with its dumps
// of data and micro memory. Off by default.
namespace zant::debug {

// The ZANT_FF_KEEP_VU1 decision from a value (null: unset): on when set, not
// empty and not beginning with "0". A value that is set but empty is off.
bool keepVu1RunsFrom(const char* value);

namespace detail {
// The off paths below read only these, without a lock or a call: a kick goes
// on to the lock only once the trace is armed and its start has come.
// Constant-initialised, so no first use passes a guard.
enum : int { kUnread = 0, kOff = 1, kArmed = 2 };
inline constinit std::atomic<int> keepVu1Runs{kUnread};  // kOff: leave runs out while the GS skips
inline constinit std::atomic<int> vu1TraceMode{kUnread};
inline constinit std::atomic<uint64_t> vu1TraceArmedFrom{0};  // the trace's start, for the unlocked look
bool skipVu1RunSlow(GsFrontEnd& gs, int keep);
bool traceVu1KickSlow(uint64_t tick, const char* name, uint32_t pc, uint32_t top, uint32_t itop, const uint8_t* data,
                      const uint8_t* micro);
}  // namespace detail

// True when the VU1 run is to be left out: ZANT_FF_KEEP_VU1 (read at the
// first call) is off and the GS front end skips drawing.
inline bool skipVu1Run(GsFrontEnd& gs) {
  const int keep = detail::keepVu1Runs.load(std::memory_order_acquire);
  return keep != detail::kArmed && detail::skipVu1RunSlow(gs, keep);
}

// Called before a VU1 microprogram runs, with the EE scheduler's vertical-
// blank count (`tick`), "MSCAL" or "MSCNT", the start pc (MSCAL) or the
// unit's pc (MSCNT), TOP, ITOP, and VU1's data and micro memory (16 KiB
// each; either may be null). The trace settings are read at the first call:
// ZANT_VU1_TRACE "seconds[:count[:skip]]" (count 4 by default),
// ZANT_VU1_TRACE_KICKS (the call lines only) and ZANT_VU1_DUMP_CODE (file
// prefix of micro-memory images, one per change). True when the kick is
// traced: traceVu1Done must follow the run.
inline bool traceVu1Kick(uint64_t tick, const char* name, uint32_t pc, uint32_t top, uint32_t itop,
                         const uint8_t* data, const uint8_t* micro) {
  const int trace = detail::vu1TraceMode.load(std::memory_order_acquire);
  if (trace == detail::kOff ||
      (trace == detail::kArmed && tick < detail::vu1TraceArmedFrom.load(std::memory_order_relaxed)))
    return false;
  return detail::traceVu1KickSlow(tick, name, pc, top, itop, data, micro);
}

// The end of a traced run: the unit's pc, cycles, E bit, Q, P and registers,
// unless only the calls are traced.
void traceVu1Done(const VuCore& vu1);

namespace testing {
// Forgets the settings read and the trace state.
void resetVu1Debug();
}  // namespace testing

}  // namespace zant::debug
