// Collision: segment (guest 0x1d7b30), the first triangle of a list of
// collision objects that a segment in world space meets, step for step as
// the recompiled function: the same register and memory writes, cycle
// charges and resume points. The matrix routine and the walk are called in
// place where their checks allow, else through the guest.

#include "native/body_memory.h"
#include "native/collision_calls.h"
#include "native/collision_steps.h"
#include "native/native_bodies.h"
#include "native/packet_builder.h"
#include "native/tree_walk.h"

namespace zant::native {

namespace {

using namespace steps;
using guestfp::kOne;

// Searches a list of objects for the triangle hit nearest to a segment's start, working directly
// on the guest's registers, stack frame and query. The entry point checks the call and builds a
// Segment; run() then prepares the two end points and goes through objectLoop, triangleLoop and
// results. For each enabled object both ends pass through the rows at object+64, the tree walk is
// called, and the triangles listed at 0x70000000 are tested. The best hit so far lives in the
// frame, with its squared distance in f20. A step that has to stop leaves pc at the place to go on
// from, and nothing may be written after that.
constexpr uint32_t kFunction = 0x1d7b30;
constexpr uint32_t kFrameSize = 400;
// The function's frame and the 64 levels of the walk below it.
constexpr uint32_t kSegmentStackArea = kFrameSize + kTreeStackArea;
// Stored in front of both copies of the segment, at sp'+32 and sp'+80; the walk gets the address
// of the second.
constexpr uint32_t kSegmentTag = 0x590bf0;

// Guest address of the instruction n bytes into the function: at(108) is 0x1d7b9c.
constexpr uint32_t at(uint32_t n) { return kFunction + n; }


// Frame layout in bytes from sp': 0 best point, 16 its plane, 48 and 64 the segment's ends as
// queried, 96 and 112 the ends for the current object, 128 the point just found, 160 and 176 the
// routine's result, 192 matrix rows, 256 vector, 272 object count, 276 list, 280 best object's
// index (-1 for none), 284 best triangle, 288 current index, 304 to 383 saved registers, 384 saved
// f20.
struct Segment {
  R5900Context* ctx;
  NativeCall& call;
  uint8_t* frame;       // sp'
  uint8_t* query;
  uint8_t* count;
  uint32_t sp;          // sp' as a guest address

  uint32_t word(uint32_t n) const { return readAt<uint32_t>(frame, n); }
  void setWord(uint32_t n, uint32_t v) { writeAt<uint32_t>(frame, n, v); }
  uint32_t countWord() const { return readAt<uint32_t>(count); }
  // Callers use the pointer without a null test, because checkCollisionCall has already covered
  // the list and each object's 140 bytes.
  const uint8_t* mainAt(uint32_t address, uint32_t size) const {
    return inMainMemory(address, size) ? call.rdram + mainOffset(address) : nullptr;
  }


  // The matrix argument (the four rows at `rows`) and the vector (from the
  // frame's `vector`) for a call of the matrix routine into sp'+176.
  void copyRows(uint32_t object, uint32_t rows) {
    // Rows at 0 or 64 end at byte 64 or 128, inside the object. The copy runs through a2, a3, t0
    // and t1, so a caller sets a2 to the vector's address after it, not before.
    const uint8_t* o = mainAt(object + rows, 64);
    set128(ctx, kA2, load128(o, 0));
    set128(ctx, kA3, load128(o, 16));
    set128(ctx, kT0, load128(o, 32));
    set128(ctx, kT1, load128(o, 48));
    store128(frame, 192, get128(ctx, kA2));
    store128(frame, 208, get128(ctx, kA3));
    store128(frame, 224, get128(ctx, kT0));
    store128(frame, 240, get128(ctx, kT1));
  }
  // The result at sp'+176 copied by doublewords to sp'+160, then to `to`.
  void takeResult(int first, int second, uint8_t* to, uint32_t offset) {
    // The two registers are parameters because they keep the halves afterwards, and the guest's
    // choice of register has to be matched.
    set64(ctx, first, readAt<uint64_t>(frame, 176));
    set64(ctx, second, readAt<uint64_t>(frame, 184));
    writeAt<uint64_t>(frame, 160, get64(ctx, first));
    writeAt<uint64_t>(frame, 168, get64(ctx, second));
    set128(ctx, kT6, load128(frame, 160));
    store128(to, offset, get128(ctx, kT6));
  }

  bool run();
  bool objectLoop();
  // The triangle loop from its head with a1 and a2 as they stand: false =
  // the body stops (pc set).
  bool triangleLoop();
  void results();
  bool epilogue();
};

// Returns true on every path, also when a step stopped early; the caller learns where to go on
// from pc alone.
bool Segment::run() {
  // 1. Prologue.
  set32(ctx, kSp, sp);
  // Later steps overwrite t0 and a3 before reading them, but a stop in the wait loop hands over
  // the registers as they stand, so they must be right here too.
  set32(ctx, kT0, 0x590000);
  set32(ctx, kA3, sp + 32);
  set32(ctx, kV0, kSegmentTag);
  writeAt<uint64_t>(frame, 344, get64(ctx, kS5));
  // s5 holds the query's address from here to the end, so its old value has to be in the frame
  // first.
  set64(ctx, kS5, get64(ctx, kA0));
  writeAt<uint64_t>(frame, 304, get64(ctx, kS0));
  set32(ctx, kV1, 1);
  static constexpr struct {
    int reg;
    uint32_t offset;
  } kSaved[] = {{kS1, 312}, {kS2, 320}, {kS3, 328}, {kS4, 336}, {kS6, 352}, {kS7, 360}, {kFp, 368}, {kRa, 376}};
  // With s0 and s5 stored above, these complete the ten slots that epilogue() reads back.
  for (const auto& s : kSaved) writeAt<uint64_t>(frame, s.offset, get64(ctx, s.reg));
  // f20 is saved because the search keeps its best squared distance there.
  setWord(384, fpr(ctx, 20));
  setWord(32, get32(ctx, kV0));
  setWord(272, get32(ctx, kA1));
  setWord(276, get32(ctx, kA2));
  ctx->in_delay_slot = false;
  // 2. First wait loop.
  if (waitLoop(ctx, call, at(108))) return true;
  set32(ctx, kV0, sp + 48);
  // vf0 is the constant (0, 0, 0, 1), so the point starts as the origin with w = 1.
  store128(frame, 48, vf(ctx, 0));
  set32(ctx, kV0, sp + 64);
  store128(frame, 64, vf(ctx, 0));
  set32(ctx, kV0, kSegmentTag);
  set32(ctx, kV1, 1);
  setWord(80, kSegmentTag);
  // 3. Second wait loop.
  if (waitLoop(ctx, call, at(172))) return true;
  set32(ctx, kV1, sp + 80);
  set32(ctx, kV0, sp + 96);
  store128(frame, 96, vf(ctx, 0));
  set64(ctx, kA0, get64(ctx, kV1));
  set32(ctx, kV0, sp + 112);
  store128(frame, 112, vf(ctx, 0));
  // 4. The query's copy (read at its address as it stands).
  writeAt<uint32_t>(query, 112, 0);
  set32(ctx, kV0, sp + 48);
  setWord(284, 0);
  set128(ctx, kT6, load128(query, 0));
  store128(frame, 48, get128(ctx, kT6));
  set32(ctx, kV0, sp + 64);
  set32(ctx, kV1, get32(ctx, kS5) + 16);
  set128(ctx, kT6, load128(query, 16));
  store128(frame, 64, get128(ctx, kT6));
  // 5. The direction normalised.
  move(ctx, 4, load128(frame, 64));
  // Squares, sum, then Q = 1 / sqrt(sum). A direction (3, 0, 4) gives 25, Q = 0.2 and (0.6, 0,
  // 0.8).
  op(ctx, 5, vu0::mul(vf(ctx, 4), vf(ctx, 4)), kXyz);
  sumInX(ctx, 5);
  ctx->vu0_q = guestfp::value(guestfp::reciprocalRootQ(lane(ctx, 0, 3), lane(ctx, 5, 0)));
  // vf7 is cleared and filled with the direction's w in every lane; the scaled x, y and z then
  // replace three of them, so w passes through unscaled.
  op(ctx, 7, sub(vf(ctx, 0), vf(ctx, 0)), kXyzw);
  op(ctx, 7, vu0::add(vf(ctx, 7), bc(vf(ctx, 4), 3)), kXyzw);
  op(ctx, 7, vu0::mul(vf(ctx, 4), _mm_set1_epi32(static_cast<int>(guestfp::bits(ctx->vu0_q)))), kXyz);
  store128(frame, 64, vf(ctx, 7));
  // 6. The end point.
  setFpr(ctx, 0, readAt<uint32_t>(query, 56));
  move(ctx, 4, load128(frame, 64));
  set32(ctx, kT0, fpr(ctx, 0));
  move(ctx, 5, get128(ctx, kT0));
  op(ctx, 4, vu0::mul(vf(ctx, 4), bc(vf(ctx, 5), 0)), kXyz);
  store128(frame, 64, vf(ctx, 4));
  set64(ctx, kFp, get64(ctx, kV0));
  move(ctx, 4, load128(frame, 64));
  move(ctx, 5, load128(query, 0));
  op(ctx, 4, vu0::add(vf(ctx, 4), vf(ctx, 5)), kXyz);
  store128(frame, 64, vf(ctx, 4));
  // 7. The start of the search.
  set32(ctx, kV1, word(284));
  set32(ctx, kA0, word(272));
  setFpr(ctx, 0, readAt<uint32_t>(query, 56));
  set32(ctx, kAt, kOne);
  setFpr(ctx, 1, kOne);
  set64(ctx, kV0, static_cast<int64_t>(get64(ctx, kV1)) < static_cast<int64_t>(get64(ctx, kA0)) ? 1 : 0);
  set32(ctx, kV1, 0xffffffffu);
  // The squared length is the first limit, so a hit has to lie within the segment's length to be
  // kept: length 10 starts the search at 100.
  setFpr(ctx, 20, guestfp::mul(fpr(ctx, 0), fpr(ctx, 0)));
  setWord(280, 0xffffffffu);
  setWord(288, 0);
  // Bytes 60 and 76 are the w lanes of the points at 48 and 64. They are set to 1 so that the
  // matrix's translation applies to both.
  setWord(60, kOne);
  ctx->branch_pc = at(368);
  setWord(76, kOne);
  if (get64(ctx, kV0) != 0) {
    set32(ctx, kS6, word(276));
    if (!objectLoop()) return true;
  }
  results();
  return true;
}

// 8 and 11: the objects from the loop head; false = the body stops.
bool Segment::objectLoop() {
  // Between passes the state is s6, the address of the current list entry, and the index at
  // sp'+288. Both are guest state, so the guest can take over at the loop head.
  for (;;) {
    const uint32_t object = readAt<uint32_t>(mainAt(get32(ctx, kS6), 4));
    set32(ctx, kV1, object);
    const uint8_t* o = mainAt(object, kCollisionObjectSize);
    set32(ctx, kV0, readAt<uint32_t>(o, 136));
    ctx->branch_pc = at(388);
    // The flag is taken before v0 is overwritten: the branch tests the old v0, while v0 becomes
    // object + 64 on both paths.
    const bool enabled = get32(ctx, kV0) != 0;
    set32(ctx, kV0, object + 64);
    if (enabled) {
      set32(ctx, kS7, sp + 96);
      set32(ctx, kS0, sp + 192);
      copyRows(object, 64);
      // The start point goes first, as sixteen bytes into the vector slot at sp'+256.
      set64(ctx, kV1, readAt<uint64_t>(frame, 48));
      set32(ctx, kS4, sp + 256);
      set64(ctx, kV0, readAt<uint64_t>(frame, 56));
      set32(ctx, kS3, sp + 176);
      set64(ctx, kA0, get64(ctx, kS3));
      set64(ctx, kA1, get64(ctx, kS0));
      set64(ctx, kA2, get64(ctx, kS4));
      writeAt<uint64_t>(frame, 256, get64(ctx, kV1));
      // ra has to equal the address passed to callMatrixRoutine, which compares pc with it to tell
      // a finished call from a stopped one.
      set32(ctx, kRa, at(476));
      ctx->branch_pc = at(468);
      writeAt<uint64_t>(frame, 264, get64(ctx, kV0));
      if (!callMatrixRoutine(ctx, call, at(476))) return false;
      // The same copy as takeResult, but with the low half in v1, the high half in v0, and s1 set
      // in between.
      set64(ctx, kV1, readAt<uint64_t>(frame, 176));
      set32(ctx, kS1, sp + 160);
      set64(ctx, kV0, readAt<uint64_t>(frame, 184));
      writeAt<uint64_t>(frame, 160, get64(ctx, kV1));
      writeAt<uint64_t>(frame, 168, get64(ctx, kV0));
      set128(ctx, kT6, load128(frame, 160));
      store128(frame, 96, get128(ctx, kT6));
      set32(ctx, kV0, object);
      set32(ctx, kS2, sp + 112);
      set32(ctx, kV0, object + 64);
      // The rows are copied again for the end point because a2 has since become the vector's
      // address, and the registers have to match the guest's at the second call too.
      copyRows(object, 64);
      set64(ctx, kV1, readAt<uint64_t>(frame, 64));
      set64(ctx, kA0, get64(ctx, kS3));
      set64(ctx, kV0, readAt<uint64_t>(frame, 72));
      set64(ctx, kA1, get64(ctx, kS0));
      set64(ctx, kA2, get64(ctx, kS4));
      writeAt<uint64_t>(frame, 256, get64(ctx, kV1));
      set32(ctx, kRa, at(580));
      ctx->branch_pc = at(572);
      writeAt<uint64_t>(frame, 264, get64(ctx, kV0));
      if (!callMatrixRoutine(ctx, call, at(580))) return false;
      takeResult(kV0, kV1, frame, 112);
      // Reset for each object, so the count read after the walk covers this object's triangles and
      // no earlier ones.
      writeAt<uint32_t>(count, 0, 0);
      set32(ctx, kA0, sp + 80);
      set64(ctx, kA1, get64(ctx, kA0));
      set32(ctx, kV0, object);
      set32(ctx, kRa, at(628));
      ctx->branch_pc = at(620);
      // a0 carried the segment's address into a1 just above, so it can take the object's tree word
      // only now.
      set32(ctx, kA0, readAt<uint32_t>(o, 128));
      if (!callTreeWalk(kSegmentWalk, &segmentNodeTest, at(628), ctx, call)) return false;
      set32(ctx, kV0, countWord());
      ctx->branch_pc = at(632);
      set64(ctx, kA2, 0);
      // The count is signed; zero or less goes straight to the object's tail.
      if (static_cast<int32_t>(get32(ctx, kV0)) > 0) {
        set32(ctx, kA1, 0x70000000);
        if (!triangleLoop()) return false;
      }
    }
    // 11. The tail of an object.
    set32(ctx, kV0, word(288));
    set32(ctx, kV1, word(272));
    set32(ctx, kV0, get32(ctx, kV0) + 1);
    setWord(288, get32(ctx, kV0));
    set64(ctx, kV0, static_cast<int64_t>(get64(ctx, kV0)) < static_cast<int64_t>(get64(ctx, kV1)) ? 1 : 0);
    ctx->branch_pc = at(1184);
    set32(ctx, kS6, get32(ctx, kS6) + 4);
    if (get64(ctx, kV0) == 0) return true;
    // Going round costs 32 cycles. The index and s6 have already moved on, so a stop at the loop
    // head resumes with the next object.
    if (charge(call, 32)) {
      ctx->pc = at(380);
      return false;
    }
  }
}

bool Segment::triangleLoop() {
  using namespace guestfp;
  for (;;) {
    // The list entry and the triangle's 80 bytes are looked up before anything is written for this
    // triangle. If either cannot be viewed, the guest takes the loop over from its head with
    // nothing half done.
    const uint8_t* entry = NativeCall::guestPointer(call, get32(ctx, kA1), 4);
    const uint32_t t = entry != nullptr ? readAt<uint32_t>(entry) : 0;
    const uint8_t* tri = entry != nullptr ? NativeCall::guestPointer(call, t, 80) : nullptr;
    if (tri == nullptr) {
      ctx->pc = at(644);
      return false;
    }
    // 9. The triangle test.
    set32(ctx, kV0, t);
    set32(ctx, kV1, t + 16);
    set32(ctx, kV0, t + 32);
    move(ctx, 4, load128(frame, 96));
    move(ctx, 9, load128(tri, 16));
    // vf10.x and vf11.x become the signed distances of start and end from the triangle's plane.
    // For the plane (0, 0, 1, -2), a start at z = 5 gives 3 and an end at z = 1 gives -1.
    op(ctx, 10, vu0::mul(vf(ctx, 9), vf(ctx, 4)), kXyz);
    move(ctx, 5, load128(frame, 112));
    op(ctx, 11, vu0::mul(vf(ctx, 9), vf(ctx, 5)), kXyz);
    move(ctx, 6, load128(tri, 32));
    op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 10), 1)), kX);
    op(ctx, 11, vu0::add(vf(ctx, 11), bc(vf(ctx, 11), 1)), kX);
    move(ctx, 8, load128(tri, 64));
    // a0 carries the outcome to the tail: 2 for no crossing, 1 for a crossing outside the
    // triangle, 0 for a hit.
    set32(ctx, kA0, 2);
    op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 10), 2)), kX);
    op(ctx, 11, vu0::add(vf(ctx, 11), bc(vf(ctx, 11), 2)), kX);
    set64(ctx, kAt, 0);
    setFpr(ctx, 1, 0);
    op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 9), 3)), kX);
    op(ctx, 11, vu0::add(vf(ctx, 11), bc(vf(ctx, 9), 3)), kX);
    op(ctx, 12, sub(vf(ctx, 5), vf(ctx, 4)), kXyz);
    op(ctx, 30, sub(vf(ctx, 8), vf(ctx, 6)), kXyz);
    const uint32_t d0 = vfToFpr(ctx, 10, 3);
    // A start on the plane or behind it is rejected, so triangles are hit from their front side
    // alone.
    compare(ctx, lessEqual(d0, 0));
    ctx->branch_pc = at(740);
    set128(ctx, kT4, vf(ctx, 11));
    // A return inside the lambda leaves just the test; the tail below still runs, with a0 as last
    // set.
    [&] {
      if (condition(ctx)) return;
      setFpr(ctx, 4, lane(ctx, 11, 0));
      setFpr(ctx, 3, mul(fpr(ctx, 3), fpr(ctx, 4)));
      // 3 * -1 is negative and goes on. A product of zero, where the end lies exactly on the
      // plane, is rejected.
      compare(ctx, lessEqual(0, fpr(ctx, 3)));
      ctx->branch_pc = at(760);
      op(ctx, kAcc, vu0::mul(yzx(vf(ctx, 12)), zxy(vf(ctx, 30))), kXyz);
      if (condition(ctx)) return;
      // vf13 is the segment's direction crossed with the edge from the first to the third vertex;
      // both s and det are dot products with it.
      op(ctx, 13, msub(vf(ctx, kAcc), yzx(vf(ctx, 30)), zxy(vf(ctx, 12))), kXyz);
      op(ctx, 15, sub(vf(ctx, 4), vf(ctx, 6)), kXyz);
      move(ctx, 7, load128(tri, 48));
      op(ctx, 31, sub(vf(ctx, 7), vf(ctx, 6)), kXyz);
      set32(ctx, kA0, 1);
      op(ctx, 29, vu0::mul(vf(ctx, 15), vf(ctx, 13)), kXyz);
      op(ctx, 14, vu0::mul(vf(ctx, 31), vf(ctx, 13)), kXyz);
      cross(ctx, 16, 15, 31);
      op(ctx, 29, vu0::add(vf(ctx, 29), bc(vf(ctx, 29), 1)), kX);
      op(ctx, 14, vu0::add(vf(ctx, 14), bc(vf(ctx, 14), 1)), kX);
      set32(ctx, kAt, kOne);
      setFpr(ctx, 2, kOne);
      op(ctx, 29, vu0::add(vf(ctx, 29), bc(vf(ctx, 29), 2)), kX);
      op(ctx, 14, vu0::add(vf(ctx, 14), bc(vf(ctx, 14), 2)), kX);
      op(ctx, 28, vu0::mul(vf(ctx, 12), vf(ctx, 16)), kXyz);
      op(ctx, 17, vu0::mul(vf(ctx, 30), vf(ctx, 16)), kXyz);
      const uint32_t s = vfToFpr(ctx, 29, 5);
      compare(ctx, less(s, 0));
      ctx->branch_pc = at(848);
      set128(ctx, kT4, vf(ctx, 14));
      if (condition(ctx)) return;
      // s and r are compared with det before any division. For the triangle (0,0,0), (1,0,0),
      // (0,1,0) and a segment from (0.25, 0.25, 1) to (0.25, 0.25, -1), det = 2, s = 0.5 and r =
      // 0.5; the sum 1 is within 2, so the point is inside.
      const uint32_t det = lane(ctx, 14, 0);
      setFpr(ctx, 3, det);
      compare(ctx, less(det, s));
      ctx->branch_pc = at(864);
      op(ctx, 28, vu0::add(vf(ctx, 28), bc(vf(ctx, 28), 1)), kX);
      if (condition(ctx)) return;
      op(ctx, 17, vu0::add(vf(ctx, 17), bc(vf(ctx, 17), 1)), kX);
      op(ctx, 28, vu0::add(vf(ctx, 28), bc(vf(ctx, 28), 2)), kX);
      op(ctx, 17, vu0::add(vf(ctx, 17), bc(vf(ctx, 17), 2)), kX);
      const uint32_t r = vfToFpr(ctx, 28, 6);
      compare(ctx, less(r, 0));
      ctx->branch_pc = at(896);
      setFpr(ctx, 4, add(s, r));
      if (condition(ctx)) return;
      compare(ctx, less(det, fpr(ctx, 4)));
      ctx->branch_pc = at(908);
      set128(ctx, kT4, vf(ctx, 17));
      if (condition(ctx)) return;
      setFpr(ctx, 4, lane(ctx, 17, 0));
      setFpr(ctx, 3, fpuDivide(kOne, det));
      // Position along the segment, which has to lie from 0 to 1: in the same example 1 * 0.5 =
      // 0.5, halfway.
      const uint32_t tt = mul(fpr(ctx, 4), fpr(ctx, 3));
      setFpr(ctx, 4, tt);
      compare(ctx, less(tt, 0));
      ctx->branch_pc = at(932);
      // Saved because the next compare replaces the condition on both paths, before the first
      // branch is acted on.
      const bool negative = condition(ctx);
      compare(ctx, less(kOne, tt));
      if (negative) return;
      ctx->branch_pc = at(940);
      setFpr(ctx, 5, mul(s, fpr(ctx, 3)));
      if (condition(ctx)) return;
      setFpr(ctx, 6, mul(r, fpr(ctx, 3)));
      // The weights of the two edges, 0.25 and 0.25 in the example, move through t4 into vf29.x
      // and vf28.x, where the tail picks them up.
      set32(ctx, kT4, fpr(ctx, 5));
      move(ctx, 29, get128(ctx, kT4));
      set32(ctx, kT4, fpr(ctx, 6));
      move(ctx, 28, get128(ctx, kT4));
      set64(ctx, kA0, 0);
    }();
    // 10. The tail of a triangle.
    set64(ctx, kV0, get64(ctx, kA0));
    set32(ctx, kA0, sp + 144);
    ctx->branch_pc = at(980);
    set32(ctx, kV1, sp + 128);
    if (get64(ctx, kV0) == 0) {
      // Taken before the edges are scaled below, because that scaling overwrites vf31 and vf30.
      cross(ctx, 2, 30, 31);
      op(ctx, 2, vu0::mul(vf(ctx, 2), vf(ctx, 2)), kXyz);
      // Puts 1 into vf1.x (0 + 1), so that the madd two lines down adds the plain z square to x +
      // y.
      op(ctx, 1, vu0::add(vf(ctx, 0), bc(vf(ctx, 0), 3)), kX);
      op(ctx, kAcc, vu0::add(vf(ctx, 2), bc(vf(ctx, 2), 1)), kX);
      op(ctx, 1, madd(vf(ctx, kAcc), vf(ctx, 1), bc(vf(ctx, 2), 2)), kX);
      move(ctx, 1, vf(ctx, 0), kW);
      store128(frame, 144, vf(ctx, 1));
      // The hit point is first vertex + edge * weight + edge * weight, (0.25, 0.25, 0) in the
      // example.
      op(ctx, 31, vu0::mul(vf(ctx, 31), bc(vf(ctx, 29), 0)), kXyz);
      op(ctx, 30, vu0::mul(vf(ctx, 30), bc(vf(ctx, 28), 0)), kXyz);
      op(ctx, 1, vu0::add(vf(ctx, 31), vf(ctx, 30)), kXyz);
      op(ctx, 1, vu0::add(vf(ctx, 1), vf(ctx, 6)), kXyz);
      move(ctx, 1, vf(ctx, 0), kW);
      store128(frame, 128, vf(ctx, 1));
      set128(ctx, kT4, vf(ctx, 1));
      set128(ctx, kT5, load128(frame, 96));
      move(ctx, 3, get128(ctx, kT4));
      move(ctx, 4, get128(ctx, kT5));
      op(ctx, 3, sub(vf(ctx, 4), vf(ctx, 3)), kXyz);
      op(ctx, 3, vu0::mul(vf(ctx, 3), vf(ctx, 3)), kXyz);
      sumInX(ctx, 3);
      const uint32_t f0 = vfToFpr(ctx, 3, 0);
      // Squared distance from the start against the best so far. Equality passes, so of two
      // equally near hits the later one is kept.
      compare(ctx, lessEqual(f0, fpr(ctx, 20)));
      ctx->branch_pc = at(1088);
      set32(ctx, kV0, countWord());
      if (condition(ctx)) {
        set32(ctx, kV0, word(288));
        setFpr(ctx, 20, f0);
        // Index, point, triangle and plane are replaced together, since results() reads them as
        // one hit.
        setWord(280, get32(ctx, kV0));
        set128(ctx, kT6, load128(frame, 128));
        store128(frame, 0, get128(ctx, kT6));
        set32(ctx, kV1, readAt<uint32_t>(entry));
        setWord(284, get32(ctx, kV1));
        set32(ctx, kV1, sp + 16);
        set32(ctx, kA0, word(284));
        set32(ctx, kV0, get32(ctx, kA0) + 16);
        const uint8_t* plane = NativeCall::guestPointer(call, get32(ctx, kV0), 16);
        set128(ctx, kT6, load128(plane));
        store128(frame, 16, get128(ctx, kT6));
        set32(ctx, kV0, countWord());
      }
    } else {
      set32(ctx, kV0, countWord());
    }
    // Both branches above leave the count in v0, which the comparison below needs.
    set32(ctx, kA2, get32(ctx, kA2) + 1);
    set64(ctx, kV0, static_cast<int64_t>(get64(ctx, kA2)) < static_cast<int64_t>(get64(ctx, kV0)) ? 1 : 0);
    ctx->branch_pc = at(1156);
    set32(ctx, kA1, get32(ctx, kA1) + 4);
    if (get64(ctx, kV0) == 0) return true;
    // a1 and a2 already name the next triangle, so a resume at the loop head does not test this
    // one twice.
    if (charge(call, 32)) {
      ctx->pc = at(644);
      return false;
    }
  }
}

// 12 and 13: the results and the return.
void Segment::results() {
  set32(ctx, kA0, word(280));
  ctx->branch_pc = at(1196);
  set32(ctx, kV0, word(284));
  // An index of -1 means no hit: the query keeps its cleared word at 112 and the rest of its
  // result area is untouched.
  if (static_cast<int64_t>(get64(ctx, kA0)) >= 0) {
    set32(ctx, kS0, get32(ctx, kS5) + 64);
    set32(ctx, kS1, sp + 192);
    writeAt<uint32_t>(query, 124, get32(ctx, kV0));
    set32(ctx, kV0, get32(ctx, kA0) << 2);
    set32(ctx, kV1, word(276));
    set32(ctx, kS3, get32(ctx, kV1) + get32(ctx, kV0));
    const uint32_t object = readAt<uint32_t>(mainAt(get32(ctx, kS3), 4));
    set32(ctx, kV0, object);
    // The rows at object+0, not those at 64, take the hit from the object's space back to the
    // query's.
    copyRows(object, 0);
    set64(ctx, kV1, readAt<uint64_t>(frame, 0));
    set32(ctx, kS6, sp + 256);
    set64(ctx, kV0, readAt<uint64_t>(frame, 8));
    set32(ctx, kS4, sp + 176);
    set64(ctx, kA0, get64(ctx, kS4));
    set64(ctx, kA1, get64(ctx, kS1));
    set64(ctx, kA2, get64(ctx, kS6));
    writeAt<uint64_t>(frame, 256, get64(ctx, kV1));
    set32(ctx, kRa, at(1304));
    ctx->branch_pc = at(1296);
    writeAt<uint64_t>(frame, 264, get64(ctx, kV0));
    // A stopped call returns without the epilogue: the frame is still in use and pc is already
    // set.
    if (!callMatrixRoutine(ctx, call, at(1304))) return;
    set64(ctx, kV1, readAt<uint64_t>(frame, 176));
    set32(ctx, kS2, sp + 160);
    set64(ctx, kV0, readAt<uint64_t>(frame, 184));
    writeAt<uint64_t>(frame, 160, get64(ctx, kV1));
    writeAt<uint64_t>(frame, 168, get64(ctx, kV0));
    set128(ctx, kT6, load128(frame, 160));
    store128(query, 64, get128(ctx, kT6));
    setFpr(ctx, 0, guestfp::fpuSqrt(fpr(ctx, 20)));
    compare(ctx, true);
    ctx->branch_pc = at(1348);
    writeAt<uint32_t>(query, 116, fpr(ctx, 0));
    set32(ctx, kS0, get32(ctx, kS5) + 80);
    // Byte 28 is the w of the plane saved at 16. With w = 0 the matrix turns the normal without
    // moving it, whereas the hit point kept its w of 1.
    setWord(28, 0);
    set32(ctx, kV1, sp + 16);
    set32(ctx, kV0, object);
    copyRows(object, 0);
    set64(ctx, kV1, readAt<uint64_t>(frame, 16));
    set64(ctx, kA0, get64(ctx, kS4));
    set64(ctx, kV0, readAt<uint64_t>(frame, 24));
    set64(ctx, kA1, get64(ctx, kS1));
    set64(ctx, kA2, get64(ctx, kS6));
    writeAt<uint64_t>(frame, 256, get64(ctx, kV1));
    set32(ctx, kRa, at(1448));
    ctx->branch_pc = at(1440);
    writeAt<uint64_t>(frame, 264, get64(ctx, kV0));
    if (!callMatrixRoutine(ctx, call, at(1448))) return;
    takeResult(kV0, kV1, query, 80);
    set32(ctx, kAt, kOne);
    setFpr(ctx, 0, kOne);
    set32(ctx, kV1, 1);
    // Byte 92 is the w of the normal just stored at 80.
    writeAt<uint32_t>(query, 92, kOne);
    set32(ctx, kV0, object);
    writeAt<uint32_t>(query, 112, 1);
    writeAt<uint32_t>(query, 128, object);
  }
  epilogue();
}

bool Segment::epilogue() {
  static constexpr struct {
    int reg;
    uint32_t offset;
  } kSaved[] = {{kS0, 304}, {kS1, 312}, {kS2, 320}, {kS3, 328}, {kS4, 336}, {kS5, 344},
                {kS6, 352}, {kS7, 360}, {kFp, 368}, {kRa, 376}};
  for (const auto& s : kSaved) set64(ctx, s.reg, readAt<uint64_t>(frame, s.offset));
  setFpr(ctx, 20, word(384));
  ctx->branch_pc = at(1544);
  set32(ctx, kSp, sp + kFrameSize);
  // ra is read after the loop has restored it, since the matrix and walk calls put their own
  // return addresses there.
  ctx->pc = get32(ctx, kRa);
  return true;
}

}  // namespace

bool nativeCollisionSegment(uint8_t*, R5900Context* ctx, NativeCall* call) {
  // A decline comes before any guest state is changed. The 0 says that this query reads no edge
  // table.
  if (const char* reason = checkCollisionCall(*call, ctx, kSegmentStackArea, 0)) {
    call->decline(call, reason);
    return false;
  }
  // The frame is the top 400 bytes of the checked stack area; the walk's levels lie below it.
  const uint32_t sp = get32(ctx, kSp) - kFrameSize;
  const uint32_t countAddress = get32(ctx, kGp) + static_cast<uint32_t>(kCollisionCountOffset);
  Segment segment{ctx,
                  *call,
                  call->rdram + mainOffset(sp),
                  NativeCall::guestPointer(*call, get32(ctx, kA0), kCollisionQuerySize),
                  NativeCall::guestPointer(*call, countAddress, 4),
                  sp};
  return segment.run();
}

// Runs on the entry registers and names the three ranges that checkCollisionCall treats as
// written.
void footprintCollisionSegment(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, 29) - kSegmentStackArea, kSegmentStackArea);
  addRange(*footprint, gpr32(ctx, 4) + kCollisionResultOffset, kCollisionResultSize);
  addRange(*footprint, gpr32(ctx, 28) + static_cast<uint32_t>(kCollisionCountOffset), 4);
}

}  // namespace zant::native
