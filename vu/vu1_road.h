#pragma once

// The road of VIF1 work through VU1 to the GIF, bound in one call: the memory
// map's VU1 callbacks (MSCAL/MSCALF start, MSCNT continue, and the finish of
// an open microprogram that VIF1 asks for before the codes that wait for
// VU1), the vector units' host bindings (the owner's micro memory and write
// counter, XGKICK packets into the memory map's GIF submission on path 1, the
// runtime log), and the VU1 worker's hooks that carry the EE's D/T stop
// enables with every queued VIF1 packet and bring the unit's D/T stop back to
// the EE's VPU-STAT the next time the EE waits for the worker.
//
// VU1 runs wherever VIF1 runs: on the calling thread, or on the "VU1" worker
// while it has a thread of its own. Either way a call reads the stop enables
// the EE had when the VIF1 data was handed over, and the EE sees the stop
// result: at once on its own thread, after its next wait for the worker
// otherwise.

#include <atomic>
#include <cstdint>
#include <functional>

#include "vu/vu_calls.h"

class GsFrontEnd;
class PS2Memory;
class VuCore;
struct R5900Context;

namespace ps2_runtime {

// How the road runs VU1 for MSCAL and MSCALF (start) and MSCNT (run on), with
// a budget of 65,536 cycles a call: the vector units' own interpreter unless
// something else is bound in its place; null runs no microprogram. Read at
// every call.
extern constinit std::atomic<VuMicroprogramStart> vu1MicroprogramStart;
extern constinit std::atomic<VuMicroprogramExecute> vu1MicroprogramExecute;

}  // namespace ps2_runtime

// The EE context in use (the running guest thread's, else the main one). It
// is called only on EE-side threads: where VIF1 data is handed over, where
// VU1 runs without a worker, and after a wait for the worker.
using Vu1RoadContext = std::function<R5900Context*()>;

// The EE's vertical-blank count that the VU1 trace shows; called where VU1
// runs.
using Vu1RoadTick = std::function<uint64_t()>;

// Binds the road. Arguments:
//  memory     the memory map whose VIF1 feeds VU1. Its VU1 micro and data
//             memories (16 KiB each) are read at every call, so they may be
//             allocated or reallocated after the binding; while either is
//             null no microprogram runs. XGKICK packets go to its
//             `submitGif` on path 1 with the flush flag set, and so through
//             its GIF batcher when one is set.
//  vu1        the unit VIF1 runs (unit index 1); it must outlive the binding.
//  gs         the GS front end (may be null): handed to every run, it parses
//             the packets of units that run without an owner, and while its
//             draw-skip test skips the frame's draws MSCAL, MSCALF and MSCNT
//             run nothing (zant::debug::skipVu1Run: unless ZANT_FF_KEEP_VU1
//             is set, not empty and not beginning with "0").
//  eeContext  the EE context in use (may be empty, or return null: no stop is
//             enabled and nothing is reported). Its COP2 FBRST bits 0x400
//             (DE1) and 0x800 (TE1) enable VU1's D-bit and T-bit stops; its
//             VPU-STAT bits 0x200 and 0x400 are replaced by the unit's
//             stopped-by-D and stopped-by-T after every call that ran VU1,
//             its other bits are kept.
//  tick       the count for the VU1 trace (may be empty: 0).
// MSCAL, MSCALF and MSCNT ask the VU1 trace (zant::debug::traceVu1Kick, then
// traceVu1Done) around their run; MSCNT writes a capture through the vector
// units' capture seam when PS2_VU_CAPTURE_DIR is set and the unit is at rest.
// Calling it again replaces every part of the previous binding (nothing is
// added twice); it first waits until the VU1 worker is idle. Call it from the
// EE side, before guest code runs.
void bindVu1Road(PS2Memory& memory, VuCore& vu1, GsFrontEnd* gs, Vu1RoadContext eeContext, Vu1RoadTick tick = {});

// Undoes the binding of this memory map after waiting until the VU1 worker is
// idle: its VU1 callbacks are emptied and, while the road is bound to it, the
// vector units' host bindings and the worker's hooks cleared.
void unbindVu1Road(PS2Memory& memory);

// Binds only the vector units' host bindings of the road, which hold no
// state of a binding: what a unit reaches before the road is bound (VU0 run
// through VCALLMS, its reports into the runtime log).
void bindVu1RoadHost();
