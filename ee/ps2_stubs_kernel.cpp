// Library replacements bound at the guest addresses of the game's kernel-call
// wrappers: each returns to the wrapper's caller (pc = ra) and then does what
// the kernel call does.

#include "ee/ee_context.h"
#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"

namespace ps2_stubs {

namespace {
// Only the low 32 bits of ra count, since guest addresses are 32 bits wide. A jal at 0x100000
// leaves ra = 0x100008, past its delay slot, and the guest resumes there.
inline void returnToCaller(R5900Context* ctx) { ctx->pc = ctx->r[31].u32[0]; }
}  // namespace

void setThreadPriority(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // This has to come first: the normal form of a kernel call may switch threads, and the context
  // left behind must already hold the resume address, not the wrapper's.
  returnToCaller(ctx);
  ps2_syscalls::setThreadPriority(rdram, ctx, runtime, false);
}
void rotateReadyQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::rotateReadyQueue(rdram, ctx, runtime, false);
}
void rotateReadyQueueInInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  // True selects the interrupt form, which leaves a switch pending instead of making it inside the
  // handler.
  ps2_syscalls::rotateReadyQueue(rdram, ctx, runtime, true);
}
void wakeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::wakeThread(rdram, ctx, runtime, false);
}
void wakeThreadInInterrupt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::wakeThread(rdram, ctx, runtime, true);
}
void flushCache(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  // Games flush the cache after loading code, so overlays are refreshed here. No argument is read,
  // so each kind of flush does the same; without a runtime only v0 is set.
  if (runtime) runtime->refreshOverlays();
  ee_context::setResult(*ctx, 0);
}
void deleteSemaphore(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::deleteSemaphore(rdram, ctx, runtime, false);
}
void addInterruptControllerHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::addInterruptHandler(rdram, ctx, runtime, ps2_syscalls::InterruptController::Intc);
}
void AddDmacHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::addInterruptHandler(rdram, ctx, runtime, ps2_syscalls::InterruptController::Dmac);
}
void removeInterruptControllerHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  // The controller is fixed here, not read from a guest register, and must match the one the add
  // stub passes.
  ps2_syscalls::removeInterruptHandler(rdram, ctx, runtime, ps2_syscalls::InterruptController::Intc);
}
void removeDmaControllerHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  ps2_syscalls::removeInterruptHandler(rdram, ctx, runtime, ps2_syscalls::InterruptController::Dmac);
}
void GsSetCrt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  returnToCaller(ctx);
  // The qualifier matters: this stub has the same signature, so an unqualified call would recurse.
  ps2_syscalls::GsSetCrt(rdram, ctx, runtime);
}

}  // namespace ps2_stubs
