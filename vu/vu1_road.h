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

#include <functional>

class GsFrontEnd;
class PS2Memory;
class VuCore;
struct R5900Context;

// The EE context in use (the running guest thread's, else the main one). It
// is called only on EE-side threads: where VIF1 data is handed over, where
// VU1 runs without a worker, and after a wait for the worker.
using Vu1RoadContext = std::function<R5900Context*()>;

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
//             run nothing (unless ZANT_FF_KEEP_VU1 is set, not empty and not
//             beginning with "0").
//  eeContext  the EE context in use (may be empty, or return null: no stop is
//             enabled and nothing is reported). Its COP2 FBRST bits 0x400
//             (DE1) and 0x800 (TE1) enable VU1's D-bit and T-bit stops; its
//             VPU-STAT bits 0x200 and 0x400 are replaced by the unit's
//             stopped-by-D and stopped-by-T after every call that ran VU1,
//             its other bits are kept.
// Calling it again replaces every part of the previous binding (nothing is
// added twice); it first waits until the VU1 worker is idle. Call it from the
// EE side, before guest code runs.
void bindVu1Road(PS2Memory& memory, VuCore& vu1, GsFrontEnd* gs, Vu1RoadContext eeContext);

// Undoes the binding: the memory map's VU1 callbacks are emptied, the vector
// units' host bindings and the worker's hooks cleared.
void unbindVu1Road(PS2Memory& memory);
