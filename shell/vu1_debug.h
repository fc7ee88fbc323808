#pragma once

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

// True when the VU1 run is to be left out: ZANT_FF_KEEP_VU1 (read at the
// first call) is off and the GS front end skips drawing.
bool skipVu1Run(GsFrontEnd& gs);

// Called before a VU1 microprogram runs, with the EE scheduler's vertical-
// blank count (`tick`), "MSCAL" or "MSCNT", the start pc (MSCAL) or the
// unit's pc (MSCNT), TOP, ITOP, and VU1's data and micro memory (16 KiB
// each; either may be null). The trace settings are read at the first call:
// ZANT_VU1_TRACE "seconds[:count[:skip]]" (count 4 by default),
// ZANT_VU1_TRACE_KICKS (the call lines only) and ZANT_VU1_DUMP_CODE (file
// prefix of micro-memory images, one per change). True when the kick is
// traced: traceVu1Done must follow the run.
bool traceVu1Kick(uint64_t tick, const char* name, uint32_t pc, uint32_t top, uint32_t itop, const uint8_t* data,
                  const uint8_t* micro);

// The end of a traced run: the unit's pc, cycles, E bit, Q, P and registers,
// unless only the calls are traced.
void traceVu1Done(const VuCore& vu1);

namespace testing {
// Forgets the settings read and the trace state.
void resetVu1Debug();
}  // namespace testing

}  // namespace zant::debug
