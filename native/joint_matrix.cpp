// The joint matrix of a posed model (guest 0x1b5964): the pose's matrix of
// the joint scaled, moved by the joint's offset (the joint-offset routine,
// called half-way), scaled again and put into the frame matrix, in VU0
// macro-mode arithmetic with its flags and accumulator.

#include <bit>

#include "native/body_memory.h"
#include "native/joint_offset.h"
#include "native/native_bodies.h"
#include "native/vu0_macro.h"

namespace zant::native {

namespace {

// Computes one joint's matrix in two halves around the joint-offset routine, leaving registers and
// stack as the guest code would at each boundary. The function's own writes to guest memory and
// registers start only after the last check, so a declined call finds its state unchanged.
// Intermediate matrices pass through the 192-byte frame, and the flags and accumulator run on
// through all four chained products. The result is copied out last.
constexpr uint32_t kFrameMatrix = 0x4572c0;
constexpr uint32_t kReturnFromOffset = 0x1b5ab8;
constexpr uint32_t kCallBranch = 0x1b5ab0;
constexpr uint32_t kReturnBranch = 0x1b5cd0;
constexpr uint32_t kFrameSize = 192;
constexpr uint32_t kStackSize = 224;  // the frame and the called routine's 32 bytes

enum Gpr { kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10,
           kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kS4 = 20, kSp = 29, kRa = 31 };

void loadRows(const uint8_t* p, vu0::Lanes rows[4]) {
  for (int i = 0; i < 4; ++i) rows[i] = vu0::load(p + 16 * i);
}
void storeRows(uint8_t* p, const vu0::Lanes rows[4]) {
  for (int i = 0; i < 4; ++i) vu0::store(p + 16 * i, rows[i]);
}
void setVfRows(R5900Context* ctx, int first, const vu0::Lanes rows[4]) {
  for (int i = 0; i < 4; ++i) vu0::setVf(ctx, first + i, rows[i]);
}

}  // namespace

// False comes only from a decline. True means the context was advanced, either to the joint-offset
// routine's entry or to the caller's return address.
bool nativeJointMatrix(uint8_t*, R5900Context* ctx, NativeCall* call) {
  auto decline = [call](const char* reason) {
    call->decline(call, reason);
    return false;
  };
  if (gpr64(ctx, kT0) == 0) return decline("the pose is to be worked out first: a call to another function");
  if (!vu0::vf0Valid(ctx)) return decline("VF0 is not (0, 0, 0, 1)");

  const uint32_t sp = gpr32(ctx, kSp);
  uint8_t* stack = NativeCall::guestPointer(*call, sp - kStackSize, kStackSize);
  if (stack == nullptr) return decline("the stack is not in memory");

  const uint32_t a0 = gpr32(ctx, kA0), a1 = gpr32(ctx, kA1), j = gpr32(ctx, kA2);
  // Matrices are 64 bytes apart, so joint 3 is read at the pose address plus 192.
  const uint32_t poseMatrix = gpr32(ctx, kT0) + 64 * j;
  uint8_t* result = NativeCall::guestPointer(*call, a0, 64);
  const uint8_t* firstScale = NativeCall::guestPointer(*call, a1 + 120, 4);
  const uint8_t* secondScale = NativeCall::guestPointer(*call, a1 + 116, 4);
  const uint8_t* pose = NativeCall::guestPointer(*call, poseMatrix, 64);
  const uint8_t* frameMatrix = NativeCall::guestPointer(*call, kFrameMatrix, 64);
  if (result == nullptr || firstScale == nullptr || secondScale == nullptr || pose == nullptr ||
      frameMatrix == nullptr)
    return decline("the object, the pose, the frame matrix or the result is not in memory");
  // The frame is written before the second scale and the frame matrix are read, so an overlap
  // would change the inputs. The result may overlap an input, since it is stored after the last
  // read.
  if (rangesMeet(result, 64, stack, kStackSize) || rangesMeet(firstScale, 4, stack, kStackSize) ||
      rangesMeet(secondScale, 4, stack, kStackSize) || rangesMeet(pose, 64, stack, kStackSize) ||
      rangesMeet(frameMatrix, 64, stack, kStackSize))
    return decline("the object, the pose, the frame matrix or the result is in the routine's frame");

  // With sp = 0x2000, f is 0x1f40 and the checked stack begins at 0x1f20, hence the 32 below. The
  // frame holds a matrix at 0, another at 64, the offset vector at 128 and six saved registers at
  // 144, ending exactly at sp.
  const uint32_t f = sp - kFrameSize;
  uint8_t* frame = stack + 32;
  JointOffsetRead offset;
  // The called routine's inputs are checked here, while declining is still possible; past this
  // point the first half has changed guest state.
  if (const char* reason = readJointOffset(*call, f + 128, a1 + 212, j, f, frame, kFrameSize, offset))
    return decline(reason);

  // First half, up to the call.
  const uint64_t callerA0 = gpr64(ctx, kA0), callerA1 = gpr64(ctx, kA1), callerA2 = gpr64(ctx, kA2);
  const uint64_t saved[6] = {gpr64(ctx, kS0), gpr64(ctx, kS1), gpr64(ctx, kS2),
                             gpr64(ctx, kS3), gpr64(ctx, kS4), gpr64(ctx, kRa)};
  const uint32_t s = readAt<uint32_t>(firstScale);

  vu0::Flags flags{ctx->vu0_mac_flags, 0, 0};
  vu0::Lanes identity[4], scale[4], g[4], m1[4], acc;
  vu0::identityMatrix(identity);
  flags.noteIdentityBuild();
  vu0::scaleMatrix(s, scale);
  loadRows(pose, g);
  vu0::chain(scale, g, m1, flags, acc);
  // The identity's lanes are unchanged and are reused below; only the flags of a second build are
  // noted.
  flags.noteIdentityBuild();

  storeRows(frame, m1);
  storeRows(frame + 64, identity);
  std::memcpy(frame + 144, saved, sizeof saved);

  setGpr64(ctx, kSp, sext32(f));
  setGpr64(ctx, kS0, sext32(f + 64));
  setGpr64(ctx, kS1, sext32(f + 128));
  setGpr64(ctx, kS2, callerA0);
  setGpr64(ctx, kS3, callerA1);
  setGpr64(ctx, kS4, callerA2);
  setGpr64(ctx, kA0, sext32(f + 128));
  setGpr64(ctx, kV0, sext32(poseMatrix));
  setGpr64(ctx, kA1, sext32(a1 + 212));
  setGpr64(ctx, kRa, kReturnFromOffset);
  ctx->f[0] = std::bit_cast<float>(s);
  // The rows go in backwards: VF4 takes row 3 and VF7 takes row 0.
  for (int i = 0; i < 4; ++i) vu0::setVf(ctx, 4 + i, identity[3 - i]);
  setVfRows(ctx, 8, g);
  setVfRows(ctx, 12, m1);
  vu0::setAcc(ctx, acc);
  flags.writeTo(ctx);
  // The first half's sticky bits were just handed to the context, so the second half gathers its
  // own from zero.
  flags.sticky = 0;
  ctx->in_delay_slot = false;
  ctx->branch_pc = kCallBranch;
  ctx->pc = kJointOffsetAddress;
  // A true answer leaves here with pc at the joint-offset routine and ra at its return point, so
  // memory, registers and flags must all be complete before this line.
  if (charge(*call, 8)) return true;

  // The call.
  performJointOffset(ctx, offset);

  // Second half.
  std::memcpy(&ctx->r[kA3], frame + 128, 16);
  // A translation matrix: identity rows with the vector left at frame + 128 as the fourth.
  vu0::Lanes moveRows[4] = {identity[0], identity[1], identity[2], vu0::load(frame + 128)};
  vu0::Lanes m2[4], m3[4], m4[4], h[4];
  loadRows(frame, m1);
  vu0::chain(m1, moveRows, m2, flags, acc);
  flags.noteIdentityBuild();
  const uint32_t t = readAt<uint32_t>(secondScale);
  vu0::scaleMatrix(t, scale);
  // Replaces the identity stored in the first half, so the frame ends with the second scale matrix
  // here.
  storeRows(frame + 64, scale);
  vu0::chain(m2, scale, m3, flags, acc);
  loadRows(frameMatrix, h);
  vu0::chain(m3, h, m4, flags, acc);
  storeRows(frame, m4);
  std::memcpy(result, frame, 64);

  uint64_t words[8];
  std::memcpy(words, frame, 64);
  // The result's eight doublewords stay in these registers, in this order, and V0 returns the
  // result's address.
  setGpr64(ctx, kT2, words[0]);
  setGpr64(ctx, kV1, words[1]);
  setGpr64(ctx, kA0, words[2]);
  setGpr64(ctx, kA1, words[3]);
  setGpr64(ctx, kA2, words[4]);
  setGpr64(ctx, kA3, words[5]);
  setGpr64(ctx, kT0, words[6]);
  setGpr64(ctx, kT1, words[7]);
  setGpr64(ctx, kV0, callerA0);
  setGpr64(ctx, kS0, saved[0]);
  setGpr64(ctx, kS1, saved[1]);
  setGpr64(ctx, kS2, saved[2]);
  setGpr64(ctx, kS3, saved[3]);
  setGpr64(ctx, kS4, saved[4]);
  setGpr64(ctx, kRa, saved[5]);
  setGpr64(ctx, kSp, sext32(sp));
  ctx->f[0] = std::bit_cast<float>(t);
  setVfRows(ctx, 4, m3);
  setVfRows(ctx, 8, h);
  setVfRows(ctx, 12, m4);
  vu0::setAcc(ctx, acc);
  flags.writeTo(ctx);
  ctx->pc = static_cast<uint32_t>(saved[5]);
  ctx->in_delay_slot = false;
  ctx->branch_pc = kReturnBranch;
  return true;
}

// Lists the written ranges only: the stack and the result. It needs the registers as they are on
// entry, because the body overwrites A0.
void footprintJointMatrix(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, kSp) - kStackSize, kStackSize);
  addRange(*footprint, gpr32(ctx, kA0), 64);
}

}  // namespace zant::native
