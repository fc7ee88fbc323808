/*
 * Keeps guest memory, the main context, the stack region and the scheduler in one object that a
 * test can build and inspect. Guest code goes in through setFunction and is found again with
 * lookupFunction, while allocateStackTop carves stacks out of the range from stackFloor to
 * stackTop under stackMutex. Missing targets and freed addresses are appended to public vectors in
 * the order they arrive. A stop sets the atomic flag first and then goes on to the scheduler, if
 * one is set.
 */
#pragma once

// Test-local stand-in of the runtime object, reduced to what the scheduler
// uses, with the same names. It records what the scheduler asks of it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/function_table.h"
#include "runtime/guest_scheduler.h"
#include "runtime/guest_stack_carving.h"
#include "runtime/guest_thread_state.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"

enum class GuestBranchKind : int32_t {
  DirectJump = 0,
  DirectCall = 1,
  IndirectJump = 2,
  IndirectCall = 3,
  Return = 4,
};

class PS2Runtime {
 public:
  PS2Runtime();
  ~PS2Runtime();
  PS2Runtime(const PS2Runtime&) = delete;
  PS2Runtime& operator=(const PS2Runtime&) = delete;

  static bool setFunction(uint32_t pc, GuestFunction fn);
  static bool hasFunction(uint32_t pc);
  GuestFunction lookupFunction(uint32_t pc);
  static void reportMissingTarget(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                  uint32_t source, GuestBranchKind kind, const char* op);
  void requestStop();
  // Relaxed is enough for a flag that is polled on its own and orders no other data.
  bool isStopRequested() const { return stopRequested.load(std::memory_order_relaxed); }
  GuestScheduler* scheduler() const { return scheduler_.get(); }
  void setScheduler(std::unique_ptr<GuestScheduler> scheduler) { scheduler_ = std::move(scheduler); }
  void guestFree(uint32_t address);
  uint32_t allocateStackTop(uint32_t size, uint32_t alignment);

  PS2Memory memory;
  R5900Context mainContext;

 private:
  std::unique_ptr<GuestScheduler> scheduler_;

 public:
  std::mutex stackMutex;
  uint32_t stackFloor = 0x1F00000;
  uint32_t stackTop = 0x2000000;
  std::vector<GuestStackRange> recordedStacks;
  std::atomic<bool> stopRequested{false};
  std::atomic<uint32_t> guestPc{0}, guestRa{0}, guestSp{0}, guestGp{0};

  // What the stand-in saw.
  struct MissingTarget {
    uint32_t target, source;
    GuestBranchKind kind;
    std::string op;
  };
  std::vector<MissingTarget> missingTargets;
  // Each address as it was passed, so one freed twice is listed twice.
  std::vector<uint32_t> freedBlocks;
};

namespace ps2_runtime {
bool checkYield(PS2Runtime* runtime, uint32_t cycles);
}  // namespace ps2_runtime
