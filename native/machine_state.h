#pragma once

// Snapshots of the machine state a replaced function's call can change, the
// per-nesting-level work areas that hold them, and their comparison in text.
// The checker and the recorder own every snapshot; all of it runs on the
// game thread inside a dispatched call.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "native/native_call.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"
#include "vu/vif_services.h"

namespace zant::native {

inline constexpr uint32_t kMainMemorySize = 0x2000000;
inline constexpr uint32_t kScratchpadBytes = 0x4000;
inline constexpr uint32_t kVu0MemoryBytes = 0x1000;

// One snapshot of everything but main memory outside a footprint.
struct MachineState {
  R5900Context context;
  alignas(64) uint8_t scratchpad[kScratchpadBytes];
  uint8_t vu0Data[kVu0MemoryBytes];
  uint8_t vu0Code[kVu0MemoryBytes];
  VifRegisters vif0;
  std::vector<PS2Memory::StoredRegister> ioRegisters;  // ascending address
  std::vector<uint8_t> footprintBytes;                 // filled by Footprint::gather
  uint64_t vu0CodeWrites = 0;
  uint64_t dmaStarts = 0;

  // Everything but the footprint bytes.
  void capture(const R5900Context& ctx, PS2Memory& memory);
  // Context, scratchpad, VU0 memories and VIF0 block back; every listed
  // register set, the ones the list lacks erased (with the register pointer
  // cache). The counters are not put back.
  void restore(R5900Context& ctx, PS2Memory& memory) const;
  // The record's form: context, scratchpad, VU0 data and code, VIF0 block,
  // the register count and pairs. False when a write failed.
  bool write(std::FILE* file) const;
};

// The ranges of a footprint that guestPointer translates, in their order:
// every other range is ignored wherever footprints are used.
Footprint translatedRanges(const Footprint& footprint, const NativeCall& call);

// One nesting level's snapshots: S0 before the call, S1 after the body, S2
// after the recompiled function, S3 a replay; and two main-memory images.
struct NativeScratch {
  MachineState before;
  MachineState afterBody;
  MachineState afterRecompiled;
  MachineState replay;
  uint8_t* mainBefore = nullptr;     // 32 MiB
  uint8_t* mainAfterBody = nullptr;  // 32 MiB

  NativeScratch();
  ~NativeScratch();
  NativeScratch(const NativeScratch&) = delete;
  NativeScratch& operator=(const NativeScratch&) = delete;
};

// The level at the current depth (created zeroed on first use), and the
// depth given back.
NativeScratch& acquireScratch();
void releaseScratch();
// A level held for the life of the object, given back however the frame ends.
struct ScratchGuard {
  ScratchGuard() : scratch(acquireScratch()) {}
  ~ScratchGuard() { releaseScratch(); }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  NativeScratch& scratch;
};

// The name of the context word at byte offset `offset` ("r[4]+4", "vu0_q+0").
std::string contextWordName(size_t offset);

// Appends one line per differing 32-bit word (the first six) and a count;
// true when the blocks differ. `named`: the blocks are context images.
bool compareBlock(const char* label, const uint8_t* body, const uint8_t* recompiled, size_t length,
                  std::string& text, bool named, uint32_t base);
// Every difference between the body's and the recompiled function's states,
// `reference` being the state before the call; empty when equal.
std::string compareStates(const MachineState& body, const MachineState& recompiled, const MachineState& reference,
                          const Footprint& footprint);

// Emulated seconds of the configured runtime (0 without one).
double emulatedSeconds();

}  // namespace zant::native
