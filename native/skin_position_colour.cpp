// Skin: position, colour (guest 0x1af040). The vertices of a model part
// skinned by up to four bones, lit and projected with fog: two quadwords a
// vertex, the colour and the position. The routine's VU0 microprogram is
// done here by its host form; the batches around it, with the same DMA,
// VIF0 and VU0 effects, are the shared routine's (skin_machinery.h).

#include <bit>
#include <cstring>

#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "native/skin_machinery.h"
#include "native/skin_position_colour.h"
#include "native/skin_program_steps.h"

namespace zant::native {

namespace {

// Does a guest skinning routine natively: each vertex is blended from up to four bones, lit,
// projected, fogged and stored as a colour and a position quadword. The entry point checks the
// guest state and, if that passes, hands the shared routine a table of sizes, guest addresses and
// function pointers for the two program forms and the resume state. The vertex code works directly
// in the context's VU registers, so what the last vertex leaves there belongs to the result. The
// footprint function applies the same check before it reports the results' range.
enum Gpr { kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11,
           kT4 = 12, kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kT8 = 24, kT9 = 25,
           kSp = 29 };

constexpr uint32_t kRoutine = 0x1af040, kChain = 0x615980, kPacket = 0x419400, kPacketLength = 768;
constexpr uint32_t kBatch = 48, kPerVertex = 2, kFrameBytes = 96, kBytesPerVertex = 32;
// The areas start 48 quadwords apart, one batch each; the one at 158 has room for 2 x 48 = 96
// quadwords, up to 253. A larger batch would make them overlap.
constexpr SkinBases kBases{14, 62, 110, 158};
constexpr uint32_t kMicroBytes = 736, kEndTag = 752, kStopPc = 0x2E0;
constexpr uint32_t kHeadA = 0x1af278, kBranchA = 0x1af4b8, kHeadB = 0x1af144, kBranchB = 0x1af4ec,
                   kFinalJump = 0x1af5dc;

SkinProgramDescriptor descriptor() {
  return SkinProgramDescriptor{kRoutine, kChain, kPacket, kPacketLength, &knownSkinPositionColourPacket(), 0};
}

// ---------------------------------------------------------------------------
// The program's host form, from the shared steps.

struct Run : SkinProgramRun {
  uint32_t macFlags = 0, statusBits = 0;

  // Registers change their meaning midway: vf01 to vf04 hold the bones' normals, then matrix
  // columns, and vf29 holds the weights until projectAndColour loads quadword 12 there. No load
  // may move above the blend that still reads its register.
  [[gnu::always_inline]] void vertex(uint32_t i) {
    uint32_t* acc = ctx->vu0_acc.u32;
    uint32_t(&nm)[4] = vf(31);
    uint32_t(&w)[4] = vf(29);
    loadVertex(i, kBases);
    bones(ctx);
    // Blended normal, x, y, z.
    {
      const uint32_t* cols[4] = {vf(1), vf(2), vf(3), vf(4)};
      chain(cols, w, 4, 0xE, nm, acc);
    }
    load(5, 4);
    load(6, 5);
    // Blended position, x, y, z.
    {
      const uint32_t* cols[4] = {vf(9), vf(10), vf(11), vf(12)};
      uint32_t blended[4];
      std::memcpy(blended, vf(9), 16);
      chain(cols, w, 4, 0xE, blended, acc);
      // Twelve bytes, so w is not blended: it stays as the first bone left it, or 1.0 from
      // loadVertex if that bone was skipped. The projection scales its fourth column by this w.
      std::memcpy(vf(9), blended, 12);
    }
    load(1, 0);
    load(2, 1);
    load(7, 6);
    load(3, 2);
    // Light from the blended normal, into the normal's register.
    {
      const uint32_t* cols[3] = {vf(5), vf(6), vf(7)};
      uint32_t blended[4];
      std::memcpy(blended, nm, 16);
      chain(cols, blended, 3, 0xF, nm, acc);
    }
    const uint32_t q = projectAndColour(nm, acc);
    std::memset(vf(11), 0, 16);
    // Clamps and the perspective divide.
    vf(1)[0] = vuMin(vf(1)[0], vf(29)[3]);
    store(vf(9), mul4Tested(vf(9), q, 0x7), 0x7);
    minWith(nm, vf(29)[3]);
    vf(1)[0] = vuMax(vf(1)[0], 0);
    // Window test (flags only); the second subtraction's flags are the
    // run's last.
    uint32_t firstBits = 0;
    const __m128 position = operands(vf(9));
    // 0 - position is negative where the position is above 0, and position - vf29 where it is
    // below the bound. The signs of x, y, z are bits 0x80, 0x40, 0x20, so a vertex inside on all
    // three gives 0xE0 in both. With a bound of 4096, y = 5000 clears 0x40 in the second and
    // leaves 0xA0.
    const uint32_t mac1 = subtractFlags(vf(11), vf(9), sub4(operands(vf(11)), position, 0x7), firstBits);
    macFlags = subtractFlags(vf(9), vf(29), sub4(position, operands(vf(29)), 0x7), statusBits);
    if ((macFlags & 0xF000) != 0) overflow = true;
    ctx->vi[15] = 0xE0;
    vf(1)[0] = vuFloatToInt4(vf(1)[0]);
    toInt(nm, false);
    toInt(vf(9), true);
    ctx->vi[12] = static_cast<uint16_t>(mac1 & 0xE0 & macFlags);
    ctx->vi[14] = static_cast<uint16_t>(vf(1)[0]);
    nm[3] = sext16(ctx->vi[5]);
    // Outside the window the fog's 16 bits are offset: fog 255.0 is 0x0FF0 with four fraction bits
    // and becomes 0xEFF0, which the sign extension below turns into 0xFFFFEFF0.
    if (ctx->vi[12] != 0xE0) ctx->vi[14] = static_cast<uint16_t>(ctx->vi[14] + 0xE000);
    vf(9)[3] = sext16(ctx->vi[14]);
    uint8_t* q0 = out + 16 * kPerVertex * i;
    std::memcpy(q0, nm, 16);
    std::memcpy(q0 + 16, vf(9), 16);
  }
};

// One run over h vertices: the full form while US is clear.
void runColourProgram(R5900Context* ctx, uint8_t* vu0Data, uint32_t h, bool full) {
  const uint32_t old = ctx->vu0_status;
  Run run{{{full}, ctx, vu0Data, vu0Data + 16 * kBases.out, h}};
  runFormInVuFloatMode(run, full);
  // The vertices ran on a copy that was written back at the end, so these are the last vertex's
  // flags, or 0 when h is 0.
  ctx->vu0_mac_flags = run.macFlags;
  ctx->vu0_status =
      vuStatusAfterRun(old, run.overflow, run.underflow, run.runFlags, run.lastFlags, run.statusBits);
  finishSkinRun(ctx, kBases, kPerVertex, h, kStopPc);
}

}  // namespace

void skinPositionColourResume(R5900Context* ctx, uint32_t h, uint32_t remaining, uint32_t groupsLeft,
                              uint32_t written, uint32_t p, uint32_t q, uint32_t r, bool lastBatch,
                              uint64_t entryA1, uint64_t entryA2, uint32_t frame, bool squaredLight) {
  // Copies the whole register, and has to come before t3 receives `remaining` below. Since t2 is
  // set to h next, only bits above the low 64 can outlast this copy.
  if (lastBatch) ctx->r[kT2] = ctx->r[kT3];
  setGpr64(ctx, kT2, h);
  setGpr64(ctx, kV1, sext32(4 * h));
  setGpr64(ctx, kA0, sext32(p));
  setGpr64(ctx, kA1, sext32(r));
  setGpr64(ctx, kA2, sext32(q));
  setGpr64(ctx, kA3, sext32(2 * h));
  setGpr64(ctx, kT0, 0);
  setGpr64(ctx, kT1, kChain);
  setGpr64(ctx, kT3, sext32(remaining));
  setGpr64(ctx, kT4, 2 * h);
  setGpr64(ctx, kT5, (kChain | 0x20000000u) + 32);
  setGpr64(ctx, kT6, entryA2);
  setGpr64(ctx, kT7, sext32(groupsLeft));
  setGpr64(ctx, kT8, sext32(written));
  setGpr64(ctx, kT9, squaredLight ? 1 : 0);
  setGpr64(ctx, kS0, entryA1);
  setGpr64(ctx, kS1, sext32(frame + 16));
  setGpr64(ctx, kS2, sext32(frame + 32));
  setGpr64(ctx, kS3, kChain & 0xFFFF0000u);
  setGpr64(ctx, kSp, sext32(frame));
  ctx->in_delay_slot = false;
}

void setKnownSkinPositionColourPacket(const uint8_t* bytes) {
  knownSkinPositionColourPacket().setDigestOf(bytes, kPacketLength);
}

// Both forms store the same results: `full` only switches the underflow tests on, and these record
// a flag without changing a value.
void skinPositionColourFull(R5900Context* ctx, uint8_t* vu0Data, uint32_t h) {
  runColourProgram(ctx, vu0Data, h, true);
}
void skinPositionColourShort(R5900Context* ctx, uint8_t* vu0Data, uint32_t h) {
  runColourProgram(ctx, vu0Data, h, false);
}

namespace {

SkinRoutine routine() {
  return SkinRoutine{.descriptor = descriptor(),
                     .bases = kBases,
                     .batch = kBatch,
                     .perVertex = kPerVertex,
                     .microBytes = kMicroBytes,
                     .endTag = kEndTag,
                     .resultsOutBeforeRun = false,
                     .v0PerVertexAtA = 6,
                     .headA = kHeadA,
                     .branchA = kBranchA,
                     .headB = kHeadB,
                     .branchB = kBranchB,
                     .finalJump = kFinalJump,
                     .full = &skinPositionColourFull,
                     .plain = &skinPositionColourShort,
                     .resume = &skinPositionColourResume};
}

}  // namespace

bool nativeSkinPositionColour(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  const SkinRoutine r = routine();
  SkinCheckResult check{};
  if (!checkSkinState(r.descriptor, ctx, call, check, kFrameBytes, kBytesPerVertex)) return false;
  return runSkinRoutine(r, check, rdram, ctx, call);
}

void footprintSkinPositionColour(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, kSp) - kFrameBytes, kFrameBytes);
  addRange(*footprint, kChain, 48);
  SkinCheckResult check{};
  if (!checkSkinState(descriptor(), ctx, call, check, kFrameBytes, kBytesPerVertex)) return;
  // The start is rounded down to a quadword, 0x1238 to 0x1230 for example, and 100 vertices make
  // 3200 bytes. With no vertices no range is added.
  if (check.total != 0) addRange(*footprint, check.results & ~15u, check.total * kBytesPerVertex);
}

}  // namespace zant::native
