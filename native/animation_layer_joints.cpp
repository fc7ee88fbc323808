// A layer's joints (guest 0x1ba8e8): the animation cursor set up in the
// routine's frame, then for every joint from 1 up the identity written and,
// for a joint the animation moves, the translation and rotation samplers
// called on the joint's entry, with the optional mask of filled joints.

#include "native/animation_layer_joints.h"

#include <algorithm>
#include <bit>

#include "native/body_memory.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

// Runs one animation layer in native code while keeping the context the guest routine would show
// wherever the body can leave. planLayer first reads the guest structures and turns their
// addresses into host pointers, writing only to the plan, so a decline leaves the context and
// guest memory as they were. The body then fills the stack frame, which doubles as the cursor
// handed to both samplers, and walks the joints. Before each charge or guest call it sets the
// registers and pc, because it may have to return right there. The footprint function reuses the
// same plan to name the guest ranges involved.
constexpr uint32_t kFrameSize = 144;
constexpr uint32_t kReturnFromCursor = 0x1ba984;
constexpr uint32_t kCursorCallBranch = 0x1ba97c;
constexpr uint32_t kReturnBranch = 0x1bab58;
// With n at most 65536 the entries take at most 2 MiB, so the 32-bit sizes below cannot overflow.
constexpr int32_t kMostJoints = 65536;

enum Gpr { kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8,
           kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22, kS7 = 23,
           kGp = 28, kSp = 29, kRa = 31 };

// What the checks found.
struct LayerPlan {
  uint8_t* frame;
  const uint8_t* layer;
  bool on;
  // From here down the fields are set only when `on` is true; a layer that is off leaves them
  // unset.
  uint32_t owner, animations, table, skeleton, slot;
  int32_t joints;  // N
  uint32_t n;      // max(N, 1)
  uint32_t data;
  const uint8_t* dataAt;
  uint8_t* buffer;
  uint8_t* mask;  // null without one
};

// Returns null when the body can go ahead, which includes a layer that is off, and otherwise the
// text of the reason to decline.
const char* planLayer(const NativeCall& call, const R5900Context* ctx, LayerPlan& plan) {
  const uint32_t sp = gpr32(ctx, kSp), a0 = gpr32(ctx, kA0), a1 = gpr32(ctx, kA1), a2 = gpr32(ctx, kA2);
  plan.frame = NativeCall::guestPointer(call, sp - kFrameSize, kFrameSize);
  plan.layer = NativeCall::guestPointer(call, a0, 28);
  // The body fills the frame before it reads the layer's words again, so an overlap would change
  // the layer under it.
  if (plan.frame == nullptr || plan.layer == nullptr || rangesMeet(plan.frame, kFrameSize, plan.layer, 28))
    return "the stack or the layer is not in memory";
  plan.on = readAt<uint32_t>(plan.layer, 8) != 0 && readAt<uint32_t>(plan.layer, 12) != 0;
  if (!plan.on) return nullptr;

  const uint8_t* frame = plan.frame;
  // A word inside the frame is refused, since its value read now would no longer hold once the
  // body has filled the frame.
  auto word = [&call, frame](uint32_t address, uint32_t& value) {
    const uint8_t* p = NativeCall::guestPointer(call, address, 4);
    if (p == nullptr || rangesMeet(p, 4, frame, kFrameSize)) return false;
    value = readAt<uint32_t>(p);
    return true;
  };
  plan.owner = readAt<uint32_t>(plan.layer, 4);
  uint32_t count;
  // The order matters: the table and the joint count are read through the two pointers loaded just
  // before them.
  if (!word(plan.owner + 164, plan.animations) || !word(plan.owner + 212, plan.skeleton) ||
      !word(plan.animations + 20, plan.table) || !word(plan.skeleton + 36, count))
    return "the layer's owner, its animations or its skeleton is not in memory";
  // The table word is an offset from the animations' address. With animations 0x500000, table 0x40
  // and index 3, the slot is at 0x500070.
  plan.slot = plan.animations + plan.table + 16 * readAt<uint32_t>(plan.layer, 16);
  if (!word(plan.slot, plan.data)) return "the animation's slot is not in memory";
  plan.joints = static_cast<int32_t>(count);
  if (plan.joints > kMostJoints) return "more joints than a body vouches for";
  // A zero or negative count gives 1, so n - 1 below cannot wrap and no range is empty.
  plan.n = plan.joints > 1 ? static_cast<uint32_t>(plan.joints) : 1;

  // The cursor words end at byte 84, and the joint bitmap starts at byte 48 with one word per 32
  // joints. Up to 288 joints 84 bytes are enough; at 289 the tenth bitmap word makes it 88.
  const uint32_t dataSize = std::max<uint32_t>(84, (plan.n - 1) / 32 * 4 + 52);
  plan.dataAt = NativeCall::guestPointer(call, plan.data, dataSize);
  if (plan.dataAt == nullptr || rangesMeet(plan.dataAt, dataSize, frame, kFrameSize))
    return "the animation's data is not in memory";
  plan.buffer = NativeCall::guestPointer(call, a1, plan.n * 32);
  if (plan.buffer == nullptr) return "the buffer is not in memory";
  plan.mask = nullptr;
  if (a2 != 0) {
    plan.mask = NativeCall::guestPointer(call, a2, plan.n * 4);
    if (plan.mask == nullptr) return "the mask is not in memory";
  }
  const uint32_t bufferSize = plan.n * 32, maskSize = plan.n * 4;
  // The bitmap and the layer are read again on later passes, after entries have been written, and
  // the frame holds the cursor and the saved registers, so none may share bytes with the output.
  if (rangesMeet(plan.buffer, bufferSize, frame, kFrameSize) ||
      rangesMeet(plan.buffer, bufferSize, plan.dataAt, dataSize) || rangesMeet(plan.buffer, bufferSize, plan.layer, 28))
    return "the buffer, the mask, the data and the frame are not apart";
  if (plan.mask != nullptr &&
      (rangesMeet(plan.mask, maskSize, frame, kFrameSize) || rangesMeet(plan.mask, maskSize, plan.dataAt, dataSize) ||
       rangesMeet(plan.mask, maskSize, plan.layer, 28) || rangesMeet(plan.mask, maskSize, plan.buffer, bufferSize)))
    return "the buffer, the mask, the data and the frame are not apart";
  return nullptr;
}

// The return to the caller with result r: the saved registers from the frame.
bool finish(R5900Context* ctx, const uint8_t* frame, uint32_t f, uint32_t r) {
  setGpr64(ctx, kV0, r);
  // The values come from the frame, because the body has reused several of these registers for its
  // own state.
  for (int i = 0; i < 8; ++i) setGpr64(ctx, kS0 + i, readAt<uint64_t>(frame, 64 + 8 * i));
  const uint64_t ra = readAt<uint64_t>(frame, 128);
  setGpr64(ctx, kRa, ra);
  setGpr64(ctx, kSp, sext32(f + kFrameSize));
  ctx->pc = static_cast<uint32_t>(ra);
  ctx->in_delay_slot = false;
  ctx->branch_pc = kReturnBranch;
  return true;
}

// A call from the code offset `at`: the link, the branch pc and the callee.
void callFrom(R5900Context* ctx, uint32_t at, uint32_t callee) {
  // The link skips the call and its delay slot: offset 0xb4 gives a return at 0xbc.
  setGpr64(ctx, kRa, kLayerJointsAddress + at + 8);
  ctx->branch_pc = kLayerJointsAddress + at;
  ctx->in_delay_slot = false;
  ctx->pc = callee;
}

}  // namespace

// Returns false only for a decline; true covers both a finished run and one left midway with the
// context standing at its pc.
bool nativeAnimationLayerJoints(uint8_t*, R5900Context* ctx, NativeCall* call) {
  LayerPlan plan;
  if (const char* reason = planLayer(*call, ctx, plan)) {
    call->decline(call, reason);
    return false;
  }
  const uint32_t sp = gpr32(ctx, kSp), f = sp - kFrameSize;
  // Taken now because a0 to a2 are soon reused for call arguments.
  const uint64_t layerAddress = gpr64(ctx, kA0), buffer = gpr64(ctx, kA1), mask = gpr64(ctx, kA2);
  uint8_t* frame = plan.frame;
  const uint8_t* layer = plan.layer;

  for (int i = 0; i < 8; ++i) writeAt<uint64_t>(frame, 64 + 8 * i, gpr64(ctx, kS0 + i));
  writeAt<uint64_t>(frame, 128, gpr64(ctx, kRa));
  std::memset(frame + 4, 0, 24);
  setGpr64(ctx, kSp, sext32(f));
  setGpr64(ctx, kV1, 0);
  setGpr64(ctx, kS2, layerAddress);
  setGpr64(ctx, kS6, mask);
  setGpr64(ctx, kS7, buffer);
  setGpr64(ctx, kV0, sext32(readAt<uint32_t>(layer, 8)));
  if (readAt<uint32_t>(layer, 8) != 0) {
    setGpr64(ctx, kV0, sext32(readAt<uint32_t>(layer, 12)));
    setGpr64(ctx, kV1, readAt<uint32_t>(layer, 12) != 0 ? 1 : 0);
  }
  // The caller gets 0, and the buffer and the mask stay untouched.
  if (!plan.on) return finish(ctx, frame, f, 0);

  // The cursor set-up's call and its effects.
  const uint32_t d = plan.data;
  const uint8_t* data = plan.dataAt;
  setGpr64(ctx, kA2, sext32(plan.owner + 212));
  setGpr64(ctx, kA0, sext32(f));
  setGpr64(ctx, kS5, sext32(static_cast<uint32_t>(plan.joints)));
  setGpr64(ctx, kA3, sext32(plan.table));
  setGpr64(ctx, kV1, sext32(plan.slot));
  setGpr64(ctx, kV0, sext32(plan.animations + plan.table));
  setGpr64(ctx, kA1, sext32(d));
  setGpr64(ctx, kRa, kReturnFromCursor);
  ctx->branch_pc = kCursorCallBranch;
  ctx->in_delay_slot = false;
  ctx->pc = kCursorSetupAddress;
  // On leaving here, pc stands at the set-up function's entry with ra and the arguments in place,
  // and none of its effects have been applied yet.
  if (charge(*call, 8)) return true;

  // Both words are offsets from the data's own address.
  const uint32_t rotations = d + readAt<uint32_t>(data, 0x4c), translations = d + readAt<uint32_t>(data, 0x50);
  writeAt<uint32_t>(frame, 0, readAt<uint16_t>(data, 6));
  writeAt<uint32_t>(frame, 4, d);
  writeAt<uint32_t>(frame, 8, d);
  writeAt<uint32_t>(frame, 12, rotations);
  writeAt<uint32_t>(frame, 16, rotations);
  writeAt<uint32_t>(frame, 20, translations);
  writeAt<uint32_t>(frame, 24, translations);
  writeAt<uint32_t>(frame, 32, readAt<uint32_t>(data, 0x40));
  writeAt<uint32_t>(frame, 36, readAt<uint32_t>(data, 0x44));
  writeAt<uint32_t>(frame, 40, readAt<uint32_t>(data, 0x48));
  // This stores the address of the owner's skeleton field, not the skeleton pointer found there.
  writeAt<uint32_t>(frame, 48, plan.owner + 212);
  setGpr64(ctx, kA3, sext32(f + 4));
  setGpr64(ctx, kV1, sext32(readAt<uint32_t>(data, 0x50)));
  setGpr64(ctx, kT0, sext32(f + 20));
  setGpr64(ctx, kV0, sext32(d));
  setGpr64(ctx, kA1, sext32(rotations));
  ctx->f[0] = std::bit_cast<float>(readAt<uint32_t>(data, 0x48));

  const int32_t joints = plan.joints;
  setGpr64(ctx, kV0, joints > 1 ? 1 : 0);
  setGpr64(ctx, kS0, 1);
  // With fewer than two joints the result is still 1, though no entry is written; entry 0 is left
  // alone in longer runs too.
  if (joints < 2) return finish(ctx, frame, f, 1);

  const uint32_t* at = plan.mask != nullptr ? kLayerLoopMasked : kLayerLoopPlain;
  const uint32_t entries = static_cast<uint32_t>(buffer), maskWords = static_cast<uint32_t>(mask);
  setGpr64(ctx, kA1, 1);
  callFrom(ctx, at[0], kJointTestAddress);
  if (charge(*call, 8)) return true;

  for (uint32_t j = 1;; ++j) {
    // The joint test.
    const uint32_t bitmapWord = readAt<uint32_t>(data, 0x30 + j / 32 * 4);
    // Joint 37, for example, is bit 5 of the word at 0x34.
    const uint32_t bit = (bitmapWord >> (j & 31)) & 1;
    setGpr64(ctx, kV1, sext32(d + j / 32 * 4));
    setGpr64(ctx, kA0, 0);
    setGpr64(ctx, kA2, sext32(j + 31));
    setGpr64(ctx, kV0, bit);

    const uint32_t e = entries + 32 * j;
    ctx->f[0] = 0.0f;
    ctx->f[1] = 0.0f;
    setGpr64(ctx, kAt, 0x3f800000);
    ctx->f[2] = 1.0f;
    ctx->f[3] = 1.0f;
    setGpr64(ctx, kS1, sext32(e));
    setGpr64(ctx, kV1, sext32(e));
    setGpr64(ctx, kS3, sext32(j + 1));
    if (plan.mask != nullptr) setGpr64(ctx, kS4, sext32(4 * j));
    uint8_t* entry = plan.buffer + 32 * j;
    // Leaves rotation (0, 0, 0, 1) and a zero translation, which is the final value for a joint
    // whose bit is clear.
    std::memset(entry, 0, 32);
    writeAt<uint32_t>(entry, 12, 0x3f800000);

    if (bit == 0) {
      setGpr64(ctx, kV0, sext32(e + 16));
      if (plan.mask != nullptr) {
        setGpr64(ctx, kV0, sext32(maskWords + 4 * j));
        writeAt<uint32_t>(plan.mask, 4 * j, 0);
      }
    } else {
      // The translation half of the entry starts at byte 16 and the rotation half at byte 0.
      setGpr64(ctx, kA1, sext32(e + 16));
      ctx->f[12] = std::bit_cast<float>(readAt<uint32_t>(layer, 24));
      setGpr64(ctx, kA0, sext32(f));
      setGpr64(ctx, kA2, j);
      callFrom(ctx, at[2], kTranslationSamplerAddress);
      // If the call does not come back, the context already holds what the callee left, so nothing
      // more may be written to it.
      if (!call->callGuest(call, kTranslationSamplerAddress, kCallPlain)) return true;
      // The arguments are loaded afresh, as the first sampler may have changed these registers.
      setGpr64(ctx, kA1, sext32(e));
      ctx->f[12] = std::bit_cast<float>(readAt<uint32_t>(layer, 24));
      setGpr64(ctx, kA0, sext32(f));
      setGpr64(ctx, kA2, j);
      callFrom(ctx, at[4], kRotationSamplerAddress);
      if (!call->callGuest(call, kRotationSamplerAddress, kCallPlain)) return true;
      if (plan.mask != nullptr) {
        setGpr64(ctx, kV1, sext32(maskWords + 4 * j));
        setGpr64(ctx, kV0, 1);
        // Set only once both samplers have come back.
        writeAt<uint32_t>(plan.mask, 4 * j, 1);
      }
    }

    // With 3 joints, the passes run for joints 1 and 2.
    const bool more = static_cast<int32_t>(j + 1) < joints;
    setGpr64(ctx, kS0, j + 1);
    setGpr64(ctx, kV0, more ? 1 : 0);
    setGpr64(ctx, kA0, sext32(f));
    ctx->branch_pc = kLayerJointsAddress + at[6];
    if (!more) return finish(ctx, frame, f, 1);
    ctx->pc = kLayerJointsAddress + at[0];
    // Leaving here puts pc on the joint test's call with s0 already at the next joint, so the
    // finished one is not repeated.
    if (charge(*call, 32)) return true;
    setGpr64(ctx, kA1, j + 1);
    callFrom(ctx, at[0], kJointTestAddress);
    if (charge(*call, 8)) return true;
  }
}

void footprintAnimationLayerJoints(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  const uint32_t sp = gpr32(ctx, kSp);
  // Covers the 144-byte frame and 160 bytes of stack below it.
  addRange(*footprint, sp - 304, 304);
  addRange(*footprint, gpr32(ctx, kGp) - 0x18c8, 8);
  LayerPlan plan;
  // For a decline or a layer that is off, only the two ranges above are reported.
  if (planLayer(*call, ctx, plan) != nullptr || !plan.on) return;
  const uint32_t a1 = gpr32(ctx, kA1), a2 = gpr32(ctx, kA2);
  if (!ps2_runtime::isSpecialAddress(a1)) addRange(*footprint, a1, plan.n * 32);
  if (a2 != 0 && !ps2_runtime::isSpecialAddress(a2)) addRange(*footprint, a2, plan.n * 4);
}

}  // namespace zant::native
