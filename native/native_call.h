#pragma once

// What a native body is given in place of the recompiled function it
// replaces: memory pointers, the operations through which it charges guest
// time, touches I/O registers, leaves at checkpoints, calls other guest
// functions and declines.

#include <cstdint>
#include <vector>

#include "runtime/function_table.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_scheduler.h"
#include "runtime/r5900_context.h"

struct VifRegisters;

namespace zant::native {

struct NativeCall;
struct NativeSlot;

// Every guest range a body may read or write (check mode's view of it).
struct Footprint {
  static constexpr uint32_t kMaxRanges = 16;
  struct Range {
    uint32_t address;
    uint32_t size;
  };
  Range ranges[kMaxRanges];
  uint32_t count;

  // The current bytes of the ranges the call translates, in range order
  // (the list is emptied first), and a list written back over them.
  static void gather(const Footprint& footprint, const NativeCall& call, std::vector<uint8_t>& bytes);
  static void scatter(const Footprint& footprint, const NativeCall& call, const std::vector<uint8_t>& bytes);
};

// A native body: true when it did the call (or left at a checkpoint), false
// after `decline`, with guest state untouched.
using NativeBody = bool (*)(uint8_t* rdram, R5900Context* ctx, NativeCall* call);
// Fills the footprint of the call about to run; changes no guest state.
using FootprintFunction = void (*)(R5900Context* ctx, NativeCall* call, Footprint* footprint);

// The harness's side of one call; bodies do not look into it.
struct NativeCallContext {
  PS2Runtime* runtime = nullptr;
  NativeSlot* slot = nullptr;  // null only while a footprint function runs in a check
  R5900Context* guest = nullptr;
  NativeCycleBudget* budget = nullptr;  // a dry run's, or null for a live call
  uint32_t dmaStarts = 0;
  uint32_t vu0CodeWrites = 0;
};

// The kinds of NativeCall::callGuest.
enum GuestCallKind : uint32_t {
  kCallPlain = 0,     // 8 cycles, then the call
  kCallUncharged = 1, // the call without a charge
  kCallThenYield = 2, // 8 cycles, the call, then a checkpoint
  kCallCheckpoint = 3 // a checkpoint only; pc untouched
};

struct NativeCall {
  uint8_t* rdram;        // main memory, 32 MiB
  uint8_t* scratchpad;   // 16 KiB
  uint8_t* vu0Data;      // 4 KiB
  uint8_t* vu0Code;      // 4 KiB
  VifRegisters* vif0State;
  bool yieldRequested;   // this call must end through the scheduler
  NativeCallContext* context;

  uint32_t* (*ioRegister)(NativeCall* call, uint32_t address);
  bool (*findIoRegister)(NativeCall* call, uint32_t address, uint32_t* value);
  bool (*addCycles)(NativeCall* call, uint32_t cycles);  // true: leave now
  void (*countDmaStart)(NativeCall* call);
  void (*raiseDmaInterrupt)(NativeCall* call, uint32_t channel);
  void (*countVu0CodeWrite)(NativeCall* call);
  void (*noteCodeWrite)(NativeCall* call, uint32_t address, uint32_t length);
  void (*decline)(NativeCall* call, const char* reason);
  bool (*callGuest)(NativeCall* call, uint32_t address, uint32_t kind);

  // Host pointer for `size` bytes at a guest address in main memory (any
  // mirror) or the scratchpad; null for every other area and for a range
  // that runs past the end of its memory.
  static uint8_t* guestPointer(const NativeCall& call, uint32_t address, uint32_t size);
  // A checkpoint: true = leave now.
  static bool yield(NativeCall& call);
};

// Inline: the bodies translate every pointer they touch.
inline uint8_t* NativeCall::guestPointer(const NativeCall& call, uint32_t address, uint32_t size) {
  // Below 0x10000000 nothing is special (the usual case, tested first).
  if (address < 0x10000000u || !ps2_runtime::isSpecialAddress(address)) {
    const uint64_t offset = address & 0x1FFFFFFu;
    return offset + size <= 0x2000000u ? call.rdram + offset : nullptr;
  }
  uint64_t offset;
  if (address - 0x70000000u <= 0x3FFFu) {
    offset = address - 0x70000000u;
  } else if ((address & 0x80000000u) != 0 && (address & 0x7FFFFFFFu) - 0x70000000u <= 0x3FFFu) {
    offset = (address & 0x7FFFFFFFu) - 0x70000000u;
  } else {
    return nullptr;
  }
  return offset + size <= 0x4000u ? call.scratchpad + offset : nullptr;
}

// Calls another guest function from a body: `function` runs for `address`,
// or the function table's entry when it is null. Kinds 0 to 2: true when the
// callee returned to the body, false when the body must leave now. Kind 3:
// a checkpoint (true = leave now).
bool callGuest(NativeCall& call, uint32_t address, uint32_t kind, GuestFunction function);

// Fills the memory pointers and the nine operations of `call` for `context`
// (yieldRequested cleared).
void prepareCall(NativeCall& call, NativeCallContext& context);

// Forgets the cached I/O register pointers (after registers were erased).
void clearIoRegisterCache();

// The `addCycles` operation of the call.
inline bool charge(NativeCall& call, uint32_t cycles) { return call.addCycles(&call, cycles); }

// Low bits of general register i, and a write of its low 64 bits that keeps
// the upper 64.
inline uint32_t gpr32(const R5900Context* ctx, int i) { return static_cast<uint32_t>(ctx->r[i].u64[0]); }
inline uint64_t gpr64(const R5900Context* ctx, int i) { return ctx->r[i].u64[0]; }
inline void setGpr64(R5900Context* ctx, int i, uint64_t value) { ctx->r[i].u64[0] = value; }

}  // namespace zant::native
