// Skin: position, colour, map (guest 0x1aea74). The vertices of a model part
// skinned by up to four bones, lit, projected with fog, and given texture
// coordinates of an environment map from the skinned normal: three
// quadwords a vertex. The routine's VU0 microprogram is done here by its
// host form; the batches around it, with the same DMA, VIF0 and VU0
// effects, are the shared routine's (skin_machinery.h).

#include <bit>
#include <cmath>
#include <cstring>

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/skin_machinery.h"
#include "native/skin_position_colour_map.h"
#include "native/skin_program_steps.h"
#include "vu/vif_services.h"
#include "vu/vu_float.h"

namespace zant::native {

namespace {

// Does a guest skinning routine natively that adds environment map coordinates to the blended, lit
// and projected vertex. The entry point finds a scale in guest memory, checks the state, places
// three constants in quadword 255 of VU0 data memory and then starts the shared routine, which is
// given the program forms and the resume function as pointers. For each vertex the scale over the
// normal's length turns the blended normal into coordinates, while light and position go the usual
// way through projectAndColour. The constants must be in place before a program form runs, since
// each vertex reads them again.
enum Gpr { kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11,
           kT4 = 12, kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kT8 = 24, kT9 = 25,
           kGp = 28, kSp = 29, kRa = 31 };

constexpr uint32_t kRoutine = 0x1aea74, kChain = 0x615580, kPacket = 0x419b00, kPacketLength = 816;
// An offset from $gp, not the scale itself. Cast to unsigned it is 0xFFFF99DC, and the 32-bit
// addition wraps round to $gp - 26148.
constexpr int32_t kMapScale = -26148;
constexpr uint32_t kBatch = 40, kPerVertex = 3, kFrameBytes = 96, kBytesPerVertex = 48;
// With three result quadwords a vertex, a batch of 40 takes 120 from 134 on, up to 253. That keeps
// quadword 255 free for the map's constants.
constexpr SkinBases kBases{14, 54, 94, 134};
constexpr uint32_t kMicroBytes = 776, kEndTag = 800, kStopPc = 0x308;
constexpr uint32_t kHeadA = 0x1aecd4, kBranchA = 0x1aef14, kHeadB = 0x1aeba0, kBranchB = 0x1aef48,
                   kFinalJump = 0x1af038;
constexpr uint32_t kOne = 0x3F800000, kHalf = 0x3F000000;

SkinProgramDescriptor descriptor() {
  return SkinProgramDescriptor{kRoutine, kChain, kPacket, kPacketLength, &knownSkinPositionColourMapPacket(),
                               kMapScale};
}

// ---------------------------------------------------------------------------
// The program's host form, from the shared steps.

struct Run : SkinProgramRun {
  // Unlike the colour program, this one needs the blended normal to the end, so the light goes
  // into vf30, whose position the bones have already used.
  [[gnu::always_inline]] void vertex(uint32_t i) {
    uint32_t* acc = ctx->vu0_acc.u32;
    uint32_t(&p)[4] = vf(30);
    uint32_t(&nm)[4] = vf(31);
    uint32_t(&w)[4] = vf(29);
    loadVertex(i, kBases);
    // Bones (the map's factors read first: the bones leave vf07 alone).
    vf(7)[0] = readAt<uint32_t>(data, 16 * 255);
    vf(7)[1] = readAt<uint32_t>(data, 16 * 255 + 4);
    bones(ctx);
    // Squares of the unblended normal.
    {
      // Has to precede the blend, which overwrites the normal in place.
      const __m128 normal = operands(nm);
      store(vf(8), mul4(normal, normal, 0x7), 0x7);
    }
    // Blended normal, x, y, z.
    {
      const uint32_t* cols[4] = {vf(1), vf(2), vf(3), vf(4)};
      // A bone of weight zero was skipped and its register holds old bits, but these add nothing:
      // clamped operands are finite, and zero times a finite value is zero. In chain x is bit 3,
      // so 0xE means x, y, z; in store and mul4 x is bit 0 and the same lanes are 0x7.
      chain(cols, w, 4, 0xE, nm, acc);
    }
    load(5, 4);
    load(6, 5);
    // Squared length of the unblended normal.
    acc[0] = add(vf(8)[0], vf(8)[2]);
    // vf07.x is 1.0, so this adds y squared: a normal of (0, 3, 4) gives 16, then 25.
    vf(8)[0] = madd(acc[0], vf(7)[0], vf(8)[1]);
    // Blended position, x, y, z.
    {
      const uint32_t* cols[4] = {vf(9), vf(10), vf(11), vf(12)};
      uint32_t blended[4];
      std::memcpy(blended, vf(9), 16);
      chain(cols, w, 4, 0xE, blended, acc);
      std::memcpy(vf(9), blended, 12);
    }
    load(1, 0);
    load(2, 1);
    // Must come before the next load, which replaces the scale in vf07.y. Its flags join runFlags
    // only, as lastFlags is kept for the perspective divide.
    const uint32_t qMap = vuReciprocalRoot(vf(7)[1], vf(8)[0], runFlags);
    load(7, 6);
    load(3, 2);
    // Light from the blended normal.
    {
      const uint32_t* cols[3] = {vf(5), vf(6), vf(7)};
      chain(cols, nm, 3, 0xF, p, acc);
    }
    const uint32_t q = projectAndColour(p, acc);
    vf(10)[2] = readAt<uint32_t>(data, 16 * 255 + 8);
    std::memset(vf(11), 0, 16);
    // Clamps, the map's scale and the perspective divide.
    vf(1)[0] = vuMin(vf(1)[0], vf(29)[3]);
    store(nm, mul4Tested(nm, qMap, 0x3), 0x3);
    store(vf(9), mul4Tested(vf(9), q, 0x7), 0x7);
    ctx->vi[14] = 0;
    minWith(p, vf(29)[3]);
    vf(1)[0] = vuMax(vf(1)[0], 0);
    // Moves the scaled normal's origin to 0.5: a blended normal with x = 0 gets the coordinate
    // 0.5.
    store(nm, add4Tested(nm, vf(10)[2], 0x3), 0x3);
    // Window test (flags only).
    uint32_t zsuo = 0;
    const __m128 position = operands(vf(9));
    const uint32_t mac1 = subtractFlags(vf(11), vf(9), sub4(operands(vf(11)), position, 0x7), zsuo);
    const uint32_t mac2 = subtractFlags(vf(9), vf(29), sub4(position, operands(vf(29)), 0x7), zsuo);
    // Bits 12 to 15 can only come from the exact road of subtractFlags, as its quick road sets
    // nothing above bit 11. The first subtraction needs no such test: zero minus a clamped value
    // cannot overflow.
    if ((mac2 & 0xF000) != 0) overflow = true;
    ctx->vi[15] = 0xE0;
    vf(1)[0] = vuFloatToInt4(vf(1)[0]);
    toInt(p, false);
    toInt(vf(9), true);
    // The third coordinate is 1.0. The w beside it is still the one loaded with the normal, since
    // no step writes that lane.
    nm[2] = add(0, kOne);
    ctx->vi[12] = static_cast<uint16_t>(mac1 & 0xE0 & mac2);
    ctx->vi[14] = static_cast<uint16_t>(vf(1)[0]);
    p[3] = sext16(ctx->vi[5]);
    if (ctx->vi[12] != 0xE0) ctx->vi[14] = static_cast<uint16_t>(ctx->vi[14] + 0xE000);
    vf(9)[3] = sext16(ctx->vi[14]);
    // Vertex i starts at quadword 134 + 3i, so vertex 39 fills 251 to 253.
    uint8_t* q0 = out + 16 * kPerVertex * i;
    std::memcpy(q0, nm, 16);
    std::memcpy(q0 + 16, p, 16);
    std::memcpy(q0 + 32, vf(9), 16);
  }
};

// One run over n vertices: the full form while US is clear.
void runMapProgram(R5900Context* ctx, uint8_t* vu0Data, uint32_t n, bool full) {
  const uint32_t old = ctx->vu0_status;
  Run run{{{full}, ctx, vu0Data, vu0Data + 16 * kBases.out, n}};
  runFormInVuFloatMode(run, full);
  // The last flags are those of the addition that makes 1.0, which is neither zero nor negative,
  // so the window test's flags do not survive here as they do in the colour program.
  ctx->vu0_mac_flags = 0;
  ctx->vu0_status = vuStatusAfterRun(old, run.overflow, run.underflow, run.runFlags, run.lastFlags, 0);
  finishSkinRun(ctx, kBases, kPerVertex, n, kStopPc);
}

}  // namespace

void skinPositionColourMapResume(R5900Context* ctx, uint32_t n, uint32_t remaining, uint32_t groupsLeft,
                                 uint32_t outOffset, uint32_t g, uint32_t h, uint32_t d, bool lastBatch,
                                 uint64_t entryA1, uint64_t entryA2, uint32_t frame, bool squaredLight) {
  if (lastBatch) ctx->r[kT2] = ctx->r[kT3];
  setGpr64(ctx, kT2, n);
  setGpr64(ctx, kV1, sext32(h));
  setGpr64(ctx, kA0, sext32(d));
  setGpr64(ctx, kA1, sext32(6 * n));
  setGpr64(ctx, kA2, sext32(g));
  setGpr64(ctx, kA3, sext32(4 * n));
  setGpr64(ctx, kT0, 0);
  setGpr64(ctx, kT1, kChain);
  setGpr64(ctx, kT3, sext32(remaining));
  setGpr64(ctx, kT4, 3 * n);
  setGpr64(ctx, kT5, sext32(groupsLeft));
  // The third quadword of the chain through the uncached mirror of memory: 0x206155A0.
  setGpr64(ctx, kT6, (kChain | 0x20000000u) + 32);
  setGpr64(ctx, kT7, entryA2);
  setGpr64(ctx, kT8, sext32(outOffset));
  setGpr64(ctx, kT9, squaredLight ? 1 : 0);
  setGpr64(ctx, kS0, entryA1);
  setGpr64(ctx, kS1, kChain & 0xFFFF0000u);
  setGpr64(ctx, kS2, sext32(frame + 16));
  setGpr64(ctx, kS3, sext32(frame + 32));
  setGpr64(ctx, kSp, sext32(frame));
  ctx->in_delay_slot = false;
}

void setKnownSkinPositionColourMapPacket(const uint8_t* bytes) {
  knownSkinPositionColourMapPacket().setDigestOf(bytes, kPacketLength);
}

void skinPositionColourMapFull(R5900Context* ctx, uint8_t* vu0Data, uint32_t n) { runMapProgram(ctx, vu0Data, n, true); }
void skinPositionColourMapShort(R5900Context* ctx, uint8_t* vu0Data, uint32_t n) {
  runMapProgram(ctx, vu0Data, n, false);
}

namespace {

SkinRoutine routine() {
  return SkinRoutine{.descriptor = descriptor(),
                     .bases = kBases,
                     .batch = kBatch,
                     .perVertex = kPerVertex,
                     .microBytes = kMicroBytes,
                     .endTag = kEndTag,
                     .resultsOutBeforeRun = true,
                     .v0PerVertexAtA = 3,
                     .headA = kHeadA,
                     .branchA = kBranchA,
                     .headB = kHeadB,
                     .branchB = kBranchB,
                     .finalJump = kFinalJump,
                     .full = &skinPositionColourMapFull,
                     .plain = &skinPositionColourMapShort,
                     .resume = &skinPositionColourMapResume};
}

}  // namespace

bool nativeSkinPositionColourMap(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  // Looked up before anything is changed, so that a decline leaves the guest's state as it was.
  const uint8_t* scale = NativeCall::guestPointer(*call, gpr32(ctx, kGp) + static_cast<uint32_t>(kMapScale), 4);
  if (scale == nullptr) {
    call->decline(call, "the float at $gp is not in memory");
    return false;
  }
  const SkinRoutine r = routine();
  SkinCheckResult check{};
  if (!checkSkinState(r.descriptor, ctx, call, check, kFrameBytes, kBytesPerVertex)) return false;
  const uint32_t scaleBits = readAt<uint32_t>(scale);
  uint8_t* data = call->vu0Data;

  // The map's constants.
  setGpr64(ctx, kAt, kHalf);
  ctx->f[0] = std::bit_cast<float>(kHalf);
  ctx->f[1] = std::bit_cast<float>(kOne);
  ctx->f[2] = std::bit_cast<float>(scaleBits);
  writeAt<uint32_t>(data, 16 * 255, kOne);
  writeAt<uint32_t>(data, 16 * 255 + 4, scaleBits);
  writeAt<uint32_t>(data, 16 * 255 + 8, kHalf);
  return runSkinRoutine(r, check, rdram, ctx, call);
}

void footprintSkinPositionColourMap(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, kSp) - kFrameBytes, kFrameBytes);
  addRange(*footprint, kChain, 48);
  // Declines on the same condition as the body. The two ranges above have already been added by
  // then.
  if (NativeCall::guestPointer(*call, gpr32(ctx, kGp) + static_cast<uint32_t>(kMapScale), 4) == nullptr) {
    call->decline(call, "the float at $gp is not in memory");
    return;
  }
  SkinCheckResult check{};
  if (!checkSkinState(descriptor(), ctx, call, check, kFrameBytes, kBytesPerVertex)) return;
  if (check.total != 0) addRange(*footprint, check.results & ~15u, check.total * kBytesPerVertex);
}

}  // namespace zant::native
