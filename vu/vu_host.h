#pragma once

// What the vector units reach outside themselves: the GIF path-1 hand-over of
// an XGKICK packet, the GS front end's packet parser for a unit that runs
// without a memory system, the runtime log, and the owner's micro memory and
// its write counter. The runtime binds these once, before any unit runs; an
// unbound entry does nothing.

#include <atomic>
#include <cstdint>

class PS2Memory;
class GsFrontEnd;

// What a unit needs of its owner's memory system to trust its decode cache:
// the owner's micro memory of that unit and the count of writes into it.
struct VuOwnerUnit {
  const uint8_t* microMemory = nullptr;
  const std::atomic<uint64_t>* microcodeWrites = nullptr;
};

struct VuHostBindings {
  // Hands a finished XGKICK packet to the owner's GIF submission on path 1
  // (flush set, DIRECTHL clear). The packet is taken before the call returns.
  void (*submitPath1)(PS2Memory* owner, const uint8_t* packet, uint32_t size) = nullptr;
  // Parses a packet at once on the calling thread (units without an owner).
  void (*processGifPacket)(GsFrontEnd* gs, const uint8_t* packet, uint32_t size) = nullptr;
  // Appends one line (with its newline) to the runtime log unless it is closed.
  void (*appendLog)(const char* text) = nullptr;
  // The owner's micro memory and microcode write counter of unit 0 or 1.
  VuOwnerUnit (*ownerUnit)(PS2Memory* owner, uint8_t unitIndex) = nullptr;
};

void bindVuHost(const VuHostBindings& bindings);
const VuHostBindings& vuHost();

// The XGKICK trace level that the VU1 trace sets around a traced call: 0
// outside traced calls, 1 for the short packet listing, 2 for every qword.
void setVuXgkickTraceLevel(int level);
int vuXgkickTraceLevel();
