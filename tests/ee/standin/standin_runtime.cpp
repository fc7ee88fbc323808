// Test-local stand-in of the runtime object and of the contract's globals.

#include <cstring>

#include "runtime/ps2_runtime.h"

constinit NativeCycleBudget* nativeCycleBudget = nullptr;
constinit uint64_t schedulerYieldCount = 0;
thread_local constinit GuestThreadState guestThreadState{};

// The clearing comes first because it wipes the whole object; the registers that do not start at
// zero are set after it. vf[0] is the vector units' constant (0, 0, 0, 1).
void R5900Context::reset() {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  vu0_q = 1.0f;
  vf[0].f[3] = 1.0f;
  cop0_random = 47;
  cop0_status = kStatusIe | kStatusEie;
  cop0_prid = kPrid;
}

PS2Runtime::PS2Runtime() { memory.initialize(); }
// Without the explicit reset the scheduler would outlive stackMutex and the vectors, which are
// declared after it and so destroyed before it.
PS2Runtime::~PS2Runtime() { scheduler_.reset(); }

bool PS2Runtime::setFunction(uint32_t pc, GuestFunction fn) {
  GuestFunction* slot = ps2_runtime::guestTableSlot(pc);
  if (!slot) return false;
  *slot = fn;
  return true;
}

bool PS2Runtime::hasFunction(uint32_t pc) { return ps2_runtime::guestTableEntry(pc) != nullptr; }

GuestFunction PS2Runtime::lookupFunction(uint32_t pc) {
  ps2_runtime::pushCallTarget(pc);
  // checkYield raises this flag on the same thread; a new call must not begin as if it were still
  // unwinding.
  guestThreadState.unwinding = false;
  return ps2_runtime::guestTableEntry(pc);
}

void PS2Runtime::reportMissingTarget(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t target,
                                     uint32_t source, GuestBranchKind kind, const char* op) {
  runtime->missingTargets.push_back({target, source, kind, op ? op : ""});
  ctx->pc = target;
}

void PS2Runtime::requestStop() {
  stopRequested.store(true);
  if (scheduler_) scheduler_->requestShutdown();
}

void PS2Runtime::guestFree(uint32_t address) { freedBlocks.push_back(address); }

uint32_t PS2Runtime::allocateStackTop(uint32_t size, uint32_t alignment) {
  if (size == 0) return 0;
  // An alignment of 24 is no power of two and falls back to 16; 64 is kept.
  const uint32_t align = (alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment > 16) ? alignment : 16;
  // From 0xFFFFFFF1 on, size + 15 would wrap and round to a need of 0.
  if (size > 0xFFFFFFF0u) return 0;
  // Rounds up to whole 16-byte units: 100 becomes 112.
  const uint32_t need = (size + 15) & ~15u;
  std::lock_guard<std::mutex> lock(stackMutex);
  guest_stack::Carve carve;
  if (!guest_stack::carve(stackTop, stackFloor, recordedStacks, need, align, carve)) return 0;
  return carve.sp;
}

namespace ps2_runtime {
bool checkYield(PS2Runtime* runtime, uint32_t cycles) {
  if (runtime->scheduler() && runtime->scheduler()->shouldYield(cycles)) {
    guestThreadState.unwinding = true;
    return true;
  }
  return false;
}
}  // namespace ps2_runtime
