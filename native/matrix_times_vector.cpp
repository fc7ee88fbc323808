// Matrix times vector (guest 0x381c60), with the game's interrupt-disable
// and interrupt-enable routines it calls performed in place.

#include "native/matrix_times_vector.h"

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/vu0_macro.h"

namespace zant::native {

namespace {

constexpr uint32_t kReturnFromOff = 0x381c84;
constexpr uint32_t kCallBranch = 0x381c7c;
constexpr uint32_t kOnReturnBranch = 0x3b43a8;
constexpr uint32_t kEie = R5900Context::kStatusEie;

enum Gpr { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kS0 = 16, kS1 = 17, kS2 = 18, kSp = 29, kRa = 31 };

struct Pointers {
  uint8_t* frame;
  uint8_t* result;
  const uint8_t* matrix;
  const uint8_t* vector;
};

const char* translate(const NativeCall& call, const R5900Context* ctx, Pointers& p) {
  // The frame needs 8-byte alignment for its 64-bit saves, the operands and the result 16 for
  // whole quadwords.
  p.frame = alignedGuestPointer(call, gpr32(ctx, kSp) - 64, 64, 8);
  p.result = alignedGuestPointer(call, gpr32(ctx, kA0), 16, 16);
  p.matrix = alignedGuestPointer(call, gpr32(ctx, kA1), 64, 16);
  p.vector = alignedGuestPointer(call, gpr32(ctx, kA2), 16, 16);
  if (p.frame == nullptr || p.result == nullptr || p.matrix == nullptr || p.vector == nullptr)
    return "a pointer outside main memory and the scratchpad, or not aligned";
  // The saves are written before the operands are read and loaded back after the result is stored,
  // so the frame must be apart from all three. The result may overlap the matrix or the vector,
  // since both are loaded before it is stored.
  if (rangesMeet(p.result, 16, p.frame, 64) || rangesMeet(p.matrix, 64, p.frame, 64) ||
      rangesMeet(p.vector, 16, p.frame, 64))
    return "the result, the matrix or the vector is in the frame";
  return nullptr;
}

}  // namespace

uint8_t* alignedGuestPointer(const NativeCall& call, uint32_t address, uint32_t size, uint32_t alignment) {
  // The mask works for powers of two: with alignment 16, address 0x1008 leaves 8 and is refused.
  if ((address & (alignment - 1)) != 0) return nullptr;
  return NativeCall::guestPointer(call, address, size);
}

const char* matrixTimesVectorPointerCheck(const NativeCall& call, const R5900Context* ctx) {
  Pointers p;
  return translate(call, ctx, p);
}

bool nativeMatrixTimesVector(uint8_t*, R5900Context* ctx, NativeCall* call) {
  Pointers p;
  const char* reason = translate(*call, ctx, p);
  // Tested after the pointers, so a pointer's reason comes first. The steps below end by setting
  // this bit, which fits just a call that began with it set.
  if (reason == nullptr && (ctx->cop0_status & kEie) == 0)
    reason = "interrupts are off already: a way through that no scene has shown, not proved";
  if (reason != nullptr) {
    call->decline(call, reason);
    return false;
  }

  // The frame, the saved registers and the call of the interrupt-disable
  // routine.
  const uint32_t sp = gpr32(ctx, kSp);
  const uint64_t ra = gpr64(ctx, kRa);
  // The saves come first because s0 to s2 then take over the three arguments.
  writeAt<uint64_t>(p.frame, 32, gpr64(ctx, kS2));
  writeAt<uint64_t>(p.frame, 16, gpr64(ctx, kS1));
  writeAt<uint64_t>(p.frame, 0, gpr64(ctx, kS0));
  writeAt<uint64_t>(p.frame, 48, ra);
  setGpr64(ctx, kSp, sext32(sp - 64));
  setGpr64(ctx, kS2, gpr64(ctx, kA0));
  setGpr64(ctx, kS1, gpr64(ctx, kA1));
  setGpr64(ctx, kS0, gpr64(ctx, kA2));
  setGpr64(ctx, kRa, kReturnFromOff);
  ctx->in_delay_slot = false;
  ctx->branch_pc = kCallBranch;
  ctx->pc = kInterruptsOffAddress;
  // When this returns true, the function stops with the context standing at the entry of the
  // interrupt-disable routine, so everything above must be in place before it.
  if (charge(*call, 8)) return true;

  // Interrupts off.
  setGpr64(ctx, kV1, kEie);
  setGpr64(ctx, kV0, 1);
  setGpr64(ctx, kA0, 1);
  ctx->cop0_status &= ~kEie;

  // The product.
  vu0::Lanes rows[4];
  // The rows stay behind in vf4 to vf7, the vector in vf8 and the product in vf9, as part of the
  // resulting state.
  for (int i = 0; i < 4; ++i) {
    rows[i] = vu0::load(p.matrix + 16 * i);
    vu0::setVf(ctx, 4 + i, rows[i]);
  }
  const vu0::Lanes vector = vu0::load(p.vector);
  vu0::setVf(ctx, 8, vector);
  vu0::Flags flags{0, 0, 0};
  vu0::Lanes acc;
  const vu0::Lanes product = vu0::chainRow(rows, vector, flags, acc);
  vu0::setVf(ctx, 9, product);
  vu0::setAcc(ctx, acc);
  flags.writeTo(ctx);
  vu0::store(p.result, product);

  // The saved registers back, and interrupts on.
  setGpr64(ctx, kRa, readAt<uint64_t>(p.frame, 48));
  setGpr64(ctx, kS2, readAt<uint64_t>(p.frame, 32));
  setGpr64(ctx, kS1, readAt<uint64_t>(p.frame, 16));
  setGpr64(ctx, kS0, readAt<uint64_t>(p.frame, 0));
  setGpr64(ctx, kSp, sext32(sp));
  setGpr64(ctx, kV1, kEie);
  setGpr64(ctx, kV0, 0);
  ctx->cop0_status |= kEie;
  ctx->branch_pc = kOnReturnBranch;
  // Must follow the restoring of ra, which until then holds kReturnFromOff.
  ctx->pc = gpr32(ctx, kRa);
  return true;
}

void footprintMatrixTimesVector(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  // Takes the registers as they are at entry: the body leaves 1 in a0, so afterwards the result's
  // address would be lost.
  addRange(*footprint, gpr32(ctx, kSp) - 64, 64);
  addRange(*footprint, gpr32(ctx, kA0), 16);
}

}  // namespace zant::native
