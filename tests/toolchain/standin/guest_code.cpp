/*
 * Implements the runtime calls that translated guest code makes: calling and leaving functions,
 * yielding, exceptions, syscalls and slow memory accesses. callGuest finds the callee in the
 * function table, runs it, and then judges from ctx->pc and the thread-local unwinding flag
 * whether the caller may carry on or must return too. Slow accesses and syscalls are not emulated;
 * they are appended to vectors on the runtime. Every early exit leaves ctx->pc at the place where
 * execution goes on, so it must be set before a yield is checked.
 */
#include "tests/toolchain/standin/guest_code.h"

#include <cstdio>
#include <stdexcept>

namespace {

// Tells a callee that left midway from one that finished, since both simply return. Yields and
// non-return jumps set it; callGuest and lookupFunction clear it before guest code runs.
thread_local bool unwinding = false;

GuestFunction tableEntry(uint32_t pc) {
  using namespace ps2_runtime;
  // The range test comes before the subtraction, which would wrap for a lower pc. A pc of base + 8
  // selects slot 2; base + 6 is misaligned and gives nullptr.
  if ((pc & 3) != 0 || pc < kGuestTableBase || pc >= kGuestTableEnd) return nullptr;
  return guestFunctionTable[(pc - kGuestTableBase) / 4];
}

// Leaves ctx->pc unchanged, so calling it makes no progress.
void missing(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  std::fprintf(stderr, "[stand-in] no function for 0x%x\n", ctx->pc);
}

}  // namespace

void R5900Context::reset() {
  // Must come first, because it also wipes the fields set below. The cast to void* avoids the
  // compiler's warning about memset on a class with a constructor.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  vu0_q = 1.0f;
  // VF0 is the constant register (0, 0, 0, 1).
  vf[0].f[3] = 1.0f;
  cop0_random = 47;
  cop0_status = 0x10001;
  cop0_prid = 0x2E20;
}

void R5900Context::enterException(uint32_t code, bool refill) {
  // In a delay slot the saved address is the branch, so that resuming runs the branch again. A
  // fault at slot 0x100004 of a branch at 0x100000 saves 0x100000 and sets bit 31 of the cause.
  cop0_epc = in_delay_slot ? branch_pc : pc;
  // Replaces only bit 31 and the code in bits 2 to 6; code 9 becomes 0x24.
  cop0_cause = (cop0_cause & ~(0x80000000u | (0x1Fu << 2))) | ((code & 0x1F) << 2) |
               (in_delay_slot ? 0x80000000u : 0);
  cop0_status |= 2;
  in_delay_slot = false;
  pc = (cop0_status & 0x400000) ? 0xBFC00200u : refill ? 0x80000000u : 0x80000180u;
}

// True means the callee finished and the caller may continue at returnAddress. False means the
// caller must return at once, leaving ctx->pc as it is.
bool PS2Runtime::callGuest(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                           uint32_t source, uint32_t returnAddress, GuestBranchKind kind, const char* op) {
  ctx->pc = target;
  const bool call = kind == GuestBranchKind::DirectCall || kind == GuestBranchKind::IndirectCall;
  if (runtime->scheduler() && runtime->scheduler()->shouldYield(8)) {
    unwinding = true;
    return false;
  }
  if (!call) {
    // Makes callers further up the stack return as well, instead of taking the jump for a finished
    // call.
    if (kind != GuestBranchKind::Return) unwinding = true;
    return false;
  }
  GuestFunction fn = tableEntry(target);
  if (!fn) {
    std::fprintf(stderr, "[stand-in] missing call target 0x%x from 0x%x (%s)\n", target, source, op);
    return false;
  }
  unwinding = false;
  fn(rdram, ctx, runtime);
  // The flag is tested before pc is compared with target: a callee that yields on a loop back to
  // its own entry also leaves pc == target, but has not finished.
  if (runtime->stopRequested || ctx->pc == 0 || unwinding) return false;
  // A callee that never moved pc counts as having returned normally.
  if (ctx->pc == target) ctx->pc = returnAddress;
  return ctx->pc == returnAddress;
}

// Not a pure query: it clears the unwinding flag for the dispatch that follows.
GuestFunction PS2Runtime::lookupFunction(uint32_t pc) {
  unwinding = false;
  GuestFunction fn = tableEntry(pc);
  return fn ? fn : &missing;
}

bool PS2Runtime::handleSyscall(PS2Runtime* runtime, uint8_t*, R5900Context* ctx, uint32_t encoded) {
  if (ctx->in_delay_slot) throw std::runtime_error("syscall in a delay slot");
  // An encoded value of 0 means the number is taken from the low word of register 3.
  runtime->syscalls.push_back(encoded ? encoded : ctx->r[3].u32[0]);
  ctx->r[2] = Reg128{};
  return false;
}

void PS2Runtime::vu0CallMicroProgram(PS2Runtime*, uint8_t*, R5900Context*, uint32_t) {}
void PS2Runtime::vu0CallMicroProgramThunk(PS2Runtime* rt, uint8_t* rdram, R5900Context* ctx, uint32_t a) {
  vu0CallMicroProgram(rt, rdram, ctx, a);
}

// Each read logs its width in bytes (32 bits gives 4) and yields zero.
#define ZANT_STANDIN_READ(bits, type)                                                          \
  type PS2Runtime::guestRead##bits(PS2Runtime* rt, uint8_t*, R5900Context*, uint32_t address) { \
    rt->slowAccesses.push_back({false, bits / 8, address, 0});                                 \
    return type{};                                                                             \
  }
ZANT_STANDIN_READ(8, uint8_t)
ZANT_STANDIN_READ(16, uint16_t)
ZANT_STANDIN_READ(32, uint32_t)
ZANT_STANDIN_READ(64, uint64_t)
ZANT_STANDIN_READ(128, Reg128)
#define ZANT_STANDIN_WRITE(bits, type)                                                                   \
  void PS2Runtime::guestWrite##bits(PS2Runtime* rt, uint8_t*, R5900Context*, uint32_t address, type v) { \
    rt->slowAccesses.push_back({true, bits / 8, address, uint64_t(v)});                                 \
  }
ZANT_STANDIN_WRITE(8, uint8_t)
ZANT_STANDIN_WRITE(16, uint16_t)
ZANT_STANDIN_WRITE(32, uint32_t)
ZANT_STANDIN_WRITE(64, uint64_t)
void PS2Runtime::guestWrite128(PS2Runtime* rt, uint8_t*, R5900Context*, uint32_t address, const uint8_t* v) {
  // The log entry has room for 64 bits, so only the first 8 of the 16 bytes are kept. memcpy puts
  // no alignment demand on v.
  uint64_t low;
  std::memcpy(&low, v, 8);
  rt->slowAccesses.push_back({true, 16, address, low});
}

namespace ps2_runtime {

// The caller must store its resume address in ctx->pc first, because true makes it return at once.
bool checkYield(PS2Runtime* runtime, uint32_t cycles) {
  if (runtime->scheduler() && runtime->scheduler()->shouldYield(cycles)) {
    unwinding = true;
    return true;
  }
  return false;
}

void raiseGuestException(PS2Runtime*, R5900Context* ctx, uint32_t code) { ctx->enterException(code, code == 2); }
void raiseBreak(PS2Runtime*, uint8_t*, R5900Context* ctx) { ctx->enterException(9, false); }
void clearLinkState(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ctx->link_state[0] = 0;
  ctx->link_state[1] = 0;
}

}  // namespace ps2_runtime

namespace zant::debug {

// constinit rules out dynamic initialisation, so other static initialisers can already read these.
constinit std::atomic<uint32_t> watchStart{0};
constinit std::atomic<uint32_t> watchSize{0};

void reportWatchedWrite(uint32_t address, uint32_t size, uint64_t low, uint64_t high, const char* tag,
                        const R5900Context* ctx) {
  std::fprintf(stderr, "[watch] %s 0x%08x (%u bytes) = 0x%016llx%016llx  pc=0x%08x ra=0x%08x\n",
               tag ? tag : "write", address, size, static_cast<unsigned long long>(high),
               static_cast<unsigned long long>(low), ctx ? ctx->pc : 0u, ctx ? ctx->r[31].u32[0] : 0u);
}

}  // namespace zant::debug
