// Collision: sphere (guest 0x1d8310), the first triangle of a list of
// collision objects that a sphere touches, by its face or by an edge, step
// for step as the recompiled function: the same register and memory
// writes, cycle charges and resume points. The edge table is the game's,
// read from guest memory at run time.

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

// Finds the contact point nearest to a sphere's centre over a list of objects, working on the
// guest's registers, frame and query. run() sets up the sphere, objectLoop takes its centre into
// each enabled object's space and calls the tree walk, and triangleLoop tests the triangles then
// listed. Each triangle gets faceTest first and edgeTests if the face is not hit; bookkeeping
// turns either contact into a point and keeps the nearest. These methods pass values on in vf, vi
// and general registers, so their order is fixed. results() writes the best contact to the query
// and returns to the caller.
constexpr uint32_t kFunction = 0x1d8310;
constexpr uint32_t kFrameSize = 368;
// The function's frame and the 64 levels of the walk below it.
constexpr uint32_t kSphereStackArea = kFrameSize + kTreeStackArea;
// Stored in front of both copies of the sphere, at sp'+16 and sp'+64; the walk gets the address of
// the second.
constexpr uint32_t kSphereTag = 0x590c30;
// Six words, a pair for each of a triangle's three edges.
constexpr uint32_t kEdgeTable = 0x4721a0;

constexpr uint32_t at(uint32_t n) { return kFunction + n; }


// Frame layout in bytes from sp': 0 best point, 32 and 48 centre and radius as queried, 80 and 96
// the same for the current object, 112 the contact just found, 144 and 160 the face test's
// segment, 176 matrix rows or an edge's two vertices, 240 vector, 256 list, 260 kind of the best
// contact, 272 to 351 saved registers, 352 saved f20. The best object's index and triangle are in
// s6 and s5 instead.
struct Sphere {
  R5900Context* ctx;
  NativeCall& call;
  uint8_t* frame;  // sp'
  uint8_t* query;
  uint8_t* count;
  const uint8_t* edges;
  uint32_t sp;     // sp' as a guest address

  uint32_t word(uint32_t n) const { return readAt<uint32_t>(frame, n); }
  void setWord(uint32_t n, uint32_t v) { writeAt<uint32_t>(frame, n, v); }
  uint32_t countWord() const { return readAt<uint32_t>(count); }
  const uint8_t* mainAt(uint32_t address, uint32_t size) const {
    return inMainMemory(address, size) ? call.rdram + mainOffset(address) : nullptr;
  }
  // Overwrites a2, a3, t0 and t1 with the rows, so argument registers are set after it.
  void copyRows(uint32_t object, uint32_t rows) {
    const uint8_t* o = mainAt(object + rows, 64);
    set128(ctx, kA2, load128(o, 0));
    set128(ctx, kA3, load128(o, 16));
    set128(ctx, kT0, load128(o, 32));
    set128(ctx, kT1, load128(o, 48));
    store128(frame, 176, get128(ctx, kA2));
    store128(frame, 192, get128(ctx, kA3));
    store128(frame, 208, get128(ctx, kT0));
    store128(frame, 224, get128(ctx, kT1));
  }
  // The vertex an edge-table word names; null when it cannot be viewed.
  const uint8_t* vertex(uint32_t triangle, uint32_t n) const {
    // A table word counts in steps of four bytes from the first vertex at triangle+32, so a word
    // of 4 means triangle+48.
    return NativeCall::guestPointer(call, triangle + 32 + 4 * readAt<uint32_t>(edges, 4 * n), 16);
  }

  bool run();
  bool objectLoop();
  bool triangleLoop();
  // The face test on the plane and vertices from T+16 (outcome in v0: 0 contact, 1 outside, 2 no crossing).
  void faceTest(const uint8_t* plane);
  // From the edge loop's head; false = the body stops.
  bool edgeTests(uint32_t t);
  void bookkeeping(const uint8_t* entry);
  void results();
};

// Returns true on every path; after an early stop pc tells where the guest goes on.
bool Sphere::run() {
  set32(ctx, kA3, 0x590000);
  set32(ctx, kSp, sp);
  set32(ctx, kA3, kSphereTag);
  writeAt<uint64_t>(frame, 288, get64(ctx, kS2));
  writeAt<uint64_t>(frame, 336, get64(ctx, kFp));
  // fp serves as the object count and s2 as the query's address until the end, each after its old
  // value went to the frame.
  set64(ctx, kFp, get64(ctx, kA1));
  writeAt<uint64_t>(frame, 272, get64(ctx, kS0));
  set64(ctx, kS2, get64(ctx, kA0));
  writeAt<uint64_t>(frame, 280, get64(ctx, kS1));
  set32(ctx, kV1, sp + 32);
  static constexpr struct {
    int reg;
    uint32_t offset;
  } kSaved[] = {{kS3, 296}, {kS4, 304}, {kS5, 312}, {kS6, 320}, {kS7, 328}, {kRa, 344}};
  for (const auto& s : kSaved) writeAt<uint64_t>(frame, s.offset, get64(ctx, s.reg));
  setWord(352, fpr(ctx, 20));
  setWord(256, get32(ctx, kA2));
  setWord(16, kSphereTag);
  store128(frame, 32, vf(ctx, 0));
  set32(ctx, kAt, kOne);
  setFpr(ctx, 0, kOne);
  set32(ctx, kV0, sp + 80);
  setWord(64, kSphereTag);
  setWord(48, kOne);
  store128(frame, 80, vf(ctx, 0));
  // -1 in s6 means no contact yet; results() tests its sign.
  set32(ctx, kS6, 0xffffffffu);
  setWord(96, kOne);
  set64(ctx, kS7, get64(ctx, kV1));
  set64(ctx, kS5, 0);
  // A miss leaves this word 0; a contact replaces it with its kind at the very end.
  writeAt<uint32_t>(query, 112, 0);
  setWord(260, 0xffffffffu);
  set128(ctx, kT6, load128(query, 0));
  store128(frame, 32, get128(ctx, kT6));
  setFpr(ctx, 0, readAt<uint32_t>(query, 56));
  set64(ctx, kV0, 0 < static_cast<int64_t>(get64(ctx, kFp)) ? 1 : 0);
  set64(ctx, kS4, 0);
  setWord(48, fpr(ctx, 0));
  // The squared radius is the first limit, so a contact farther away than the radius is not kept:
  // radius 2 starts at 4.
  setFpr(ctx, 20, guestfp::mul(fpr(ctx, 0), fpr(ctx, 0)));
  ctx->in_delay_slot = false;
  ctx->branch_pc = at(156);
  // The object's copy gets the radius unchanged, and objectLoop transforms the centre alone.
  setWord(96, fpr(ctx, 0));
  if (get64(ctx, kV0) != 0) {
    set32(ctx, kS3, word(256));
    if (!objectLoop()) return true;
  }
  results();
  return true;
}

bool Sphere::objectLoop() {
  // s3 is the address of the current list entry and s4 its index; both live in registers and
  // survive from pass to pass.
  for (;;) {
    const uint32_t object = readAt<uint32_t>(mainAt(get32(ctx, kS3), 4));
    set32(ctx, kV1, object);
    const uint8_t* o = mainAt(object, kCollisionObjectSize);
    set32(ctx, kV0, readAt<uint32_t>(o, 136));
    ctx->branch_pc = at(176);
    // Read before v0 becomes object + 64, which happens for disabled objects as well.
    const bool enabled = get32(ctx, kV0) != 0;
    set32(ctx, kV0, object + 64);
    if (enabled) {
      set32(ctx, kS0, sp + 80);
      set32(ctx, kA1, sp + 176);
      copyRows(object, 64);
      set64(ctx, kV1, readAt<uint64_t>(frame, 32));
      set32(ctx, kA2, sp + 160);
      set64(ctx, kV0, readAt<uint64_t>(frame, 40));
      // a2 is lent out to give a0 the result's address and then gets its real value, the vector's
      // address.
      set64(ctx, kA0, get64(ctx, kA2));
      set32(ctx, kA2, sp + 240);
      writeAt<uint64_t>(frame, 240, get64(ctx, kV1));
      set32(ctx, kRa, at(256));
      ctx->branch_pc = at(248);
      writeAt<uint64_t>(frame, 248, get64(ctx, kV0));
      if (!callMatrixRoutine(ctx, call, at(256))) return false;
      set64(ctx, kV1, readAt<uint64_t>(frame, 160));
      set32(ctx, kS1, sp + 144);
      set64(ctx, kV0, readAt<uint64_t>(frame, 168));
      writeAt<uint64_t>(frame, 144, get64(ctx, kV1));
      writeAt<uint64_t>(frame, 152, get64(ctx, kV0));
      set128(ctx, kT6, load128(frame, 144));
      store128(frame, 80, get128(ctx, kT6));
      // The count starts at 0 for each object, so triangleLoop sees this object's triangles alone.
      writeAt<uint32_t>(count, 0, 0);
      set32(ctx, kV0, sp + 64);
      set64(ctx, kA1, get64(ctx, kV0));
      set32(ctx, kV0, object);
      set32(ctx, kRa, at(308));
      ctx->branch_pc = at(300);
      set32(ctx, kA0, readAt<uint32_t>(o, 128));
      if (!callTreeWalk(kSphereWalk, &sphereNodeTest, at(308), ctx, call)) return false;
      set32(ctx, kV0, countWord());
      ctx->branch_pc = at(312);
      // t3 counts triangles and t2 is the matching byte offset into the list, four per triangle.
      set64(ctx, kT3, 0);
      if (static_cast<int32_t>(get32(ctx, kV0)) > 0) {
        set64(ctx, kT2, 0);
        if (!triangleLoop()) return false;
      }
    }
    // 5. The tail of an object.
    set32(ctx, kS4, get32(ctx, kS4) + 1);
    set64(ctx, kV0, static_cast<int64_t>(get64(ctx, kS4)) < static_cast<int64_t>(get64(ctx, kFp)) ? 1 : 0);
    ctx->branch_pc = at(1532);
    set32(ctx, kS3, get32(ctx, kS3) + 4);
    if (get64(ctx, kV0) == 0) return true;
    // s3 and s4 have moved on already, so a resume at the loop head takes the next object.
    if (charge(call, 32)) {
      ctx->pc = at(168);
      return false;
    }
  }
}

bool Sphere::triangleLoop() {
  for (;;) {
    // 3a. Everything the triangle's tests read.
    const uint8_t* entry = NativeCall::guestPointer(call, 0x70000000u + get32(ctx, kT2), 4);
    const uint32_t t = entry != nullptr ? readAt<uint32_t>(entry) : 0;
    // The plane and the vertices: the 64 bytes from T+16.
    const uint8_t* plane = entry != nullptr ? NativeCall::guestPointer(call, t + 16, 64) : nullptr;
    // Checks the ends of all three edges, two words each, so that edgeTests can load them without
    // a null test. Setting plane to null doubles as the failure mark and ends the loop.
    for (uint32_t n = 0; n < 6 && plane != nullptr; ++n)
      if (vertex(t, n) == nullptr) plane = nullptr;
    if (plane == nullptr) {
      ctx->pc = at(324);
      return false;
    }
    // 3b.
    set32(ctx, kV0, 0x70000000u);
    set32(ctx, kV0, 0x70000000u + get32(ctx, kT2));
    set32(ctx, kV0, t);
    set32(ctx, kT1, sp + 80);
    // f7 keeps the radius, and a3 the address of the vertices, for edgeTests.
    setFpr(ctx, 7, word(96));
    set32(ctx, kA1, t + 16);
    set32(ctx, kA3, t + 32);
    set32(ctx, kV1, 1);
    // 3c.
    if (waitLoop(ctx, call, at(384))) return false;
    // 3d. The face test's segment: from the centre to one radius behind it.
    set128(ctx, kT6, load128(frame, 80));
    store128(frame, 144, get128(ctx, kT6));
    // Flipping the sign bit gives minus the radius, so the segment runs from the centre against
    // the plane's normal.
    setFpr(ctx, 1, fpr(ctx, 7) ^ guestfp::kSign);
    const uint32_t f1 = fpr(ctx, 1);
    setFpr(ctx, 0, readAt<uint32_t>(plane, 0));
    set32(ctx, kV1, sp + 160);
    set32(ctx, kT0, sp + 192);
    set64(ctx, kA0, get64(ctx, kV1));
    set32(ctx, kV1, sp + 208);
    // Normal times -radius, a lane at a time. With normal (0, 0, 1), centre (1, 1, 1) and radius 2
    // the offset is (0, 0, -2) and the segment ends at (1, 1, -1).
    setFpr(ctx, 0, guestfp::mul(f1, fpr(ctx, 0)));
    setWord(208, fpr(ctx, 0));
    setFpr(ctx, 0, readAt<uint32_t>(plane, 4));
    setFpr(ctx, 0, guestfp::mul(f1, fpr(ctx, 0)));
    setWord(212, fpr(ctx, 0));
    setFpr(ctx, 0, readAt<uint32_t>(plane, 8));
    // Reads x and y as one doubleword, so it has to come after both words were stored.
    set64(ctx, kV0, readAt<uint64_t>(frame, 208));
    setFpr(ctx, 0, guestfp::mul(f1, fpr(ctx, 0)));
    setWord(216, fpr(ctx, 0));
    setFpr(ctx, 0, readAt<uint32_t>(plane, 12));
    writeAt<uint64_t>(frame, 192, get64(ctx, kV0));
    // The plane's w goes along unscaled. It ends up as the w of the segment's end, where faceTest
    // does not use it.
    setWord(220, fpr(ctx, 0));
    set64(ctx, kV0, readAt<uint64_t>(frame, 216));
    writeAt<uint64_t>(frame, 200, get64(ctx, kV0));
    move(ctx, 4, load128(frame, 192));
    move(ctx, 5, load128(frame, 144));
    op(ctx, 4, vu0::add(vf(ctx, 5), vf(ctx, 4)), kXyz);
    store128(frame, 208, vf(ctx, 4));
    set64(ctx, kV1, readAt<uint64_t>(frame, 208));
    set32(ctx, kA2, sp + 176);
    set64(ctx, kV0, readAt<uint64_t>(frame, 216));
    writeAt<uint64_t>(frame, 176, get64(ctx, kV1));
    writeAt<uint64_t>(frame, 184, get64(ctx, kV0));
    // The end point reaches its place at sp'+160 by way of 208 and 176; faceTest reads it there
    // and the centre at 144.
    set128(ctx, kT6, load128(frame, 176));
    store128(frame, 160, get128(ctx, kT6));
    // 3e.
    faceTest(plane);
    // 3f.
    ctx->branch_pc = at(840);
    set32(ctx, kV1, 1);
    // Both other outcomes go to the edges: a centre behind the plane, or a crossing outside the
    // triangle, can still have an edge within the radius.
    if (get64(ctx, kV0) == 0) {
      // vi15 tells bookkeeping which contact it gets: 0 for the face, 1 for an edge.
      ctx->vi[15] = 0;
      ctx->branch_pc = at(852);
      set64(ctx, kV0, 0);
    } else if (!edgeTests(t)) {
      return false;
    }
    bookkeeping(entry);
    // 3j.
    set32(ctx, kT3, get32(ctx, kT3) + 1);
    // v0 is the count here, because bookkeeping leaves it there on each of its paths.
    set64(ctx, kV0, static_cast<int64_t>(get64(ctx, kT3)) < static_cast<int64_t>(get64(ctx, kV0)) ? 1 : 0);
    ctx->branch_pc = at(1516);
    set32(ctx, kT2, get32(ctx, kT2) + 4);
    if (get64(ctx, kV0) == 0) return true;
    if (charge(call, 32)) {
      ctx->pc = at(324);
      return false;
    }
  }
}

// Crosses the segment from sp'+144 to sp'+160 with the triangle. On contact it leaves the first
// vertex in vf6, the edges in vf31 and vf30 and their weights in vf29.x and vf28.x, from which
// bookkeeping builds the point.
void Sphere::faceTest(const uint8_t* plane) {
  using namespace guestfp;
  move(ctx, 4, load128(frame, 144));
  move(ctx, 9, load128(plane, 0));
  op(ctx, 10, vu0::mul(vf(ctx, 9), vf(ctx, 4)), kXyz);
  move(ctx, 5, load128(frame, 160));
  op(ctx, 11, vu0::mul(vf(ctx, 9), vf(ctx, 5)), kXyz);
  move(ctx, 6, load128(plane, 16));
  op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 10), 1)), kX);
  op(ctx, 11, vu0::add(vf(ctx, 11), bc(vf(ctx, 11), 1)), kX);
  move(ctx, 8, load128(plane, 48));
  // Set ahead of the plane tests, so that returning from them reports no crossing.
  set32(ctx, kV0, 2);
  op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 10), 2)), kX);
  op(ctx, 11, vu0::add(vf(ctx, 11), bc(vf(ctx, 11), 2)), kX);
  set64(ctx, kAt, 0);
  setFpr(ctx, 1, 0);
  op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 9), 3)), kX);
  op(ctx, 11, vu0::add(vf(ctx, 11), bc(vf(ctx, 9), 3)), kX);
  op(ctx, 12, sub(vf(ctx, 5), vf(ctx, 4)), kXyz);
  op(ctx, 30, sub(vf(ctx, 8), vf(ctx, 6)), kXyz);
  const uint32_t d0 = vfToFpr(ctx, 10, 3);
  // A centre on the plane or behind it is no face contact.
  compare(ctx, lessEqual(d0, 0));
  ctx->branch_pc = at(608);
  set128(ctx, kT4, vf(ctx, 11));
  if (condition(ctx)) return;
  setFpr(ctx, 4, lane(ctx, 11, 0));
  setFpr(ctx, 3, mul(fpr(ctx, 3), fpr(ctx, 4)));
  // With a unit normal the end's distance is the centre's minus the radius. At distance 3 and
  // radius 4 the product is 3 * -1 and the test goes on; at distance 5 it is 5 * 1 and the test
  // ends. A sphere that just reaches the plane gives 0 and is rejected too.
  compare(ctx, lessEqual(0, fpr(ctx, 3)));
  ctx->branch_pc = at(628);
  op(ctx, kAcc, vu0::mul(yzx(vf(ctx, 12)), zxy(vf(ctx, 30))), kXyz);
  if (condition(ctx)) return;
  op(ctx, 13, msub(vf(ctx, kAcc), yzx(vf(ctx, 30)), zxy(vf(ctx, 12))), kXyz);
  op(ctx, 15, sub(vf(ctx, 4), vf(ctx, 6)), kXyz);
  move(ctx, 7, load128(plane, 32));
  op(ctx, 31, sub(vf(ctx, 7), vf(ctx, 6)), kXyz);
  // From here on a return means the plane is crossed outside the triangle.
  set32(ctx, kV0, 1);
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
  ctx->branch_pc = at(716);
  set128(ctx, kT4, vf(ctx, 14));
  if (condition(ctx)) return;
  // The bounds are tested in units of det, ahead of the one division. For the triangle (0,0,0),
  // (4,0,0), (0,4,0), centre (1, 1, 1) and radius 2, det = 32, s = 8 and r = 8; 16 is within 32,
  // so the crossing is inside.
  const uint32_t det = lane(ctx, 14, 0);
  setFpr(ctx, 3, det);
  compare(ctx, less(det, s));
  ctx->branch_pc = at(732);
  op(ctx, 28, vu0::add(vf(ctx, 28), bc(vf(ctx, 28), 1)), kX);
  if (condition(ctx)) return;
  op(ctx, 17, vu0::add(vf(ctx, 17), bc(vf(ctx, 17), 1)), kX);
  op(ctx, 28, vu0::add(vf(ctx, 28), bc(vf(ctx, 28), 2)), kX);
  op(ctx, 17, vu0::add(vf(ctx, 17), bc(vf(ctx, 17), 2)), kX);
  const uint32_t r = vfToFpr(ctx, 28, 6);
  compare(ctx, less(r, 0));
  ctx->branch_pc = at(764);
  setFpr(ctx, 4, add(s, r));
  if (condition(ctx)) return;
  compare(ctx, less(det, fpr(ctx, 4)));
  ctx->branch_pc = at(776);
  set128(ctx, kT4, vf(ctx, 17));
  if (condition(ctx)) return;
  setFpr(ctx, 4, lane(ctx, 17, 0));
  setFpr(ctx, 3, fpuDivide(kOne, det));
  // Position along the segment, 16 / 32 = 0.5 in the example; values below 0 or above 1 are
  // rejected.
  const uint32_t tt = mul(fpr(ctx, 4), fpr(ctx, 3));
  setFpr(ctx, 4, tt);
  compare(ctx, less(tt, 0));
  ctx->branch_pc = at(800);
  // Kept because the next compare overwrites the condition before the first branch is acted on.
  const bool negative = condition(ctx);
  compare(ctx, less(kOne, tt));
  if (negative) return;
  ctx->branch_pc = at(808);
  // The weights s / det and r / det, both 0.25 in the example, giving the contact (1, 1, 0).
  setFpr(ctx, 5, mul(s, fpr(ctx, 3)));
  if (condition(ctx)) return;
  setFpr(ctx, 6, mul(r, fpr(ctx, 3)));
  set32(ctx, kT4, fpr(ctx, 5));
  move(ctx, 29, get128(ctx, kT4));
  set32(ctx, kT4, fpr(ctx, 6));
  move(ctx, 28, get128(ctx, kT4));
  set64(ctx, kV0, 0);
}

bool Sphere::edgeTests(uint32_t t) {
  using namespace guestfp;
  if (waitLoop(ctx, call, at(900))) return false;
  set64(ctx, kA1, 0);
  set32(ctx, kV1, 0x470000);
  for (;;) {
    // 1 and 2: the edge's two vertices from the table.
    const uint32_t edge = get32(ctx, kA1);
    set32(ctx, kA0, edge << 3);
    // 0x470000 + 0x21a0 is the table's address. The sum is made anew on each pass, which is why v1
    // goes back to 0x470000 before the loop repeats.
    set32(ctx, kV1, get32(ctx, kV1) + 0x21a0);
    set32(ctx, kV0, get32(ctx, kA0) + get32(ctx, kV1));
    // Edge e uses the words at 8 * e and 8 * e + 4; for the last edge these are bytes 16 and 20 of
    // the table's 24.
    set32(ctx, kV0, readAt<uint32_t>(edges, 8 * edge));
    set32(ctx, kV0, get32(ctx, kV0) << 2);
    set32(ctx, kV0, get32(ctx, kV0) + get32(ctx, kA3));
    // v0 has been brought to the vertex's guest address for the register state, while the load
    // itself goes through vertex().
    set128(ctx, kT6, load128(vertex(t, 2 * edge)));
    store128(frame, 176, get128(ctx, kT6));
    set32(ctx, kA0, get32(ctx, kA0) + get32(ctx, kV1));
    set32(ctx, kV0, readAt<uint32_t>(edges, 8 * edge + 4));
    set32(ctx, kV0, get32(ctx, kV0) << 2);
    set32(ctx, kV0, get32(ctx, kV0) + get32(ctx, kA3));
    set128(ctx, kT6, load128(vertex(t, 2 * edge + 1)));
    store128(frame, 192, get128(ctx, kT6));
    // 3. The edge against the sphere.
    const uint32_t f0 = mul(fpr(ctx, 7), fpr(ctx, 7));
    setFpr(ctx, 0, f0);
    move(ctx, 5, load128(frame, 176));
    move(ctx, 6, load128(frame, 192));
    // vf8 is the edge, vf7 and vf13 lead from its two ends to the centre. Their squared lengths
    // and the product of vf7 with the edge follow, interleaved as in the guest.
    op(ctx, 8, sub(vf(ctx, 6), vf(ctx, 5)), kXyz);
    move(ctx, 4, load128(frame, 80));
    op(ctx, 7, sub(vf(ctx, 4), vf(ctx, 5)), kXyz);
    op(ctx, 13, sub(vf(ctx, 4), vf(ctx, 6)), kXyz);
    op(ctx, 10, vu0::mul(vf(ctx, 8), vf(ctx, 8)), kXyz);
    op(ctx, 1, sub(vf(ctx, 5), vf(ctx, 4)), kXyz);
    op(ctx, 9, vu0::mul(vf(ctx, 7), vf(ctx, 8)), kXyz);
    op(ctx, 12, vu0::mul(vf(ctx, 7), vf(ctx, 7)), kXyz);
    op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 10), 1)), kX);
    op(ctx, 13, vu0::mul(vf(ctx, 13), vf(ctx, 13)), kXyz);
    op(ctx, 9, vu0::add(vf(ctx, 9), bc(vf(ctx, 9), 1)), kX);
    op(ctx, 12, vu0::add(vf(ctx, 12), bc(vf(ctx, 12), 1)), kX);
    op(ctx, 10, vu0::add(vf(ctx, 10), bc(vf(ctx, 10), 2)), kX);
    op(ctx, 13, vu0::add(vf(ctx, 13), bc(vf(ctx, 13), 1)), kX);
    op(ctx, 9, vu0::add(vf(ctx, 9), bc(vf(ctx, 9), 2)), kX);
    op(ctx, 12, vu0::add(vf(ctx, 12), bc(vf(ctx, 12), 2)), kX);
    set64(ctx, kT4, 0);
    op(ctx, 13, vu0::add(vf(ctx, 13), bc(vf(ctx, 13), 2)), kX);
    // Where the centre projects onto the edge, as a fraction of it. For an edge from (0,0,0) to
    // (4,0,0) and a centre (1, 2, 0) this is 4 / 16 = 0.25.
    ctx->vu0_q = value(divideQ(lane(ctx, 9, 0), lane(ctx, 10, 0)));
    setFpr(ctx, 1, 0);
    set32(ctx, kT4, kOne);
    setFpr(ctx, 2, kOne);
    set32(ctx, kV0, 1);
    const uint32_t f3 = vfToFpr(ctx, 12, 3, kT5);
    op(ctx, 31, vu0::add(vf(ctx, 0), _mm_set1_epi32(static_cast<int>(bits(ctx->vu0_q)))), kX);
    const uint32_t f4 = vfToFpr(ctx, 13, 4, kT5);
    // vi1 records the nearest part for bookkeeping: 0 inside the edge, 1 its first vertex, 2 its
    // second. It is reset for each edge.
    ctx->vi[1] = 0;
    const uint32_t tt = vfToFpr(ctx, 31, 5);
    ctx->branch_pc = at(1116);
    bool contact = false;
    // A fraction of 0 or less, or of 1 or more, falls outside the edge, and the ends are tested
    // instead.
    bool endTests = lessEqual(tt, 0);
    compare(ctx, lessEqual(kOne, tt));
    if (!endTests) {
      ctx->branch_pc = at(1124);
      op(ctx, kAcc, vu0::add(vf(ctx, 1), vf(ctx, 0)), kXyz);
      endTests = condition(ctx);
      if (!endTests) {
        // Vector from the centre to the projected point. In the example it is (0, -2, 0), whose
        // square 4 is a contact for radius 3, since 4 <= 9.
        op(ctx, 11, madd(vf(ctx, kAcc), vf(ctx, 8), bc(vf(ctx, 31), 0)), kXyz);
        op(ctx, 11, vu0::mul(vf(ctx, 11), vf(ctx, 11)), kXyz);
        op(ctx, 1, vu0::add(vf(ctx, 0), bc(vf(ctx, 0), 3)), kX);
        op(ctx, kAcc, vu0::add(vf(ctx, 11), bc(vf(ctx, 11), 1)), kX);
        op(ctx, 1, madd(vf(ctx, kAcc), vf(ctx, 1), bc(vf(ctx, 11), 2)), kX);
        const uint32_t f5 = vfToFpr(ctx, 1, 5);
        compare(ctx, lessEqual(f5, f0));
        contact = condition(ctx);
        // No end needs testing in this case: both are farther from the centre than the projected
        // point.
        if (!contact) {
          ctx->branch_pc = at(1172);
          compare(ctx, lessEqual(f3, f0));
        }
      }
    }
    if (endTests) {
      ctx->branch_pc = at(1172);
      // Held in a variable because the compare for the second end runs before this result is used.
      // When both ends are within the radius, the first is taken.
      const bool startWithin = lessEqual(f3, f0);
      compare(ctx, startWithin);
      ctx->branch_pc = at(1180);
      compare(ctx, lessEqual(f4, f0));
      if (startWithin) {
        ctx->vi[1] = static_cast<uint16_t>(ctx->vi[1] + 1);
        contact = true;
      } else {
        ctx->branch_pc = at(1188);
        ctx->vi[1] = static_cast<uint16_t>(ctx->vi[1] + 1);
        if (condition(ctx)) {
          ctx->vi[1] = static_cast<uint16_t>(ctx->vi[1] + 1);
          contact = true;
        }
      }
    }
    if (contact) set64(ctx, kV0, 0);
    // 4.
    ctx->branch_pc = at(1204);
    // Counted up before both exits, so a1 matches the guest's whichever way the loop goes.
    set32(ctx, kA1, get32(ctx, kA1) + 1);
    if (contact) {
      // The first edge in contact ends the search over the edges. A stop at this point leaves vi15
      // unset, and pc at the step that still has to set it.
      if (charge(call, 32)) {
        ctx->pc = at(860);
        return false;
      }
      ctx->vi[15] = 1;
      ctx->branch_pc = at(864);
      set64(ctx, kV0, 0);
      return true;
    }
    set64(ctx, kV0, static_cast<int32_t>(get32(ctx, kA1)) < 3 ? 1 : 0);
    ctx->branch_pc = at(1216);
    set32(ctx, kV1, 0x470000);
    if (get64(ctx, kV0) == 0) {
      // No edge is near enough: a nonzero v0 makes bookkeeping skip this triangle.
      set32(ctx, kV0, 1);
      return true;
    }
    if (charge(call, 32)) {
      ctx->pc = at(916);
      return false;
    }
  }
}

// 3h and 3i.
void Sphere::bookkeeping(const uint8_t* entry) {
  using namespace guestfp;
  // The outcome is read before v0 is replaced by the count, which triangleLoop needs also when
  // there was no contact.
  const uint64_t outcome = get64(ctx, kV0);
  ctx->branch_pc = at(1228);
  set32(ctx, kV0, countWord());
  if (outcome != 0) return;
  set32(ctx, kA0, sp + 112);
  set32(ctx, kV1, sp + 128);
  set64(ctx, kV0, ctx->vi[15]);
  if (ctx->vi[15] != 0) {
    move(ctx, 1, vf(ctx, 0), kW);
    const uint32_t vi1 = ctx->vi[1];
    set64(ctx, kT4, vi1);
    ctx->branch_pc = at(1328);
    set32(ctx, kT4, vi1 - 1);
    // An end of the edge is the contact itself: vf6 for 2, vf5 for 1. For 0 the point is first
    // vertex + edge * fraction. All of these are still in the registers edgeTests left.
    if (vi1 != 0) {
      ctx->branch_pc = at(1336);
      move(ctx, 1, vf(ctx, 6), kXyz);
      if (vi1 == 1) move(ctx, 1, vf(ctx, 5), kXyz);
    } else {
      op(ctx, kAcc, vu0::add(vf(ctx, 0), vf(ctx, 5)), kXyz);
      op(ctx, 1, madd(vf(ctx, kAcc), vf(ctx, 8), bc(vf(ctx, 31), 0)), kXyz);
    }
    store128(frame, 112, vf(ctx, 1));
    // Unit vector from the contact to the centre: contact (1, 0, 0) and centre (1, 2, 0) give (0,
    // 2, 0), Q = 0.5 and (0, 1, 0).
    op(ctx, 1, sub(vf(ctx, 4), vf(ctx, 1)), kXyz);
    op(ctx, 1, vu0::mul(vf(ctx, 1), vf(ctx, 1)), kXyz);
    op(ctx, 2, vu0::add(vf(ctx, 0), bc(vf(ctx, 0), 3)), kX);
    op(ctx, kAcc, vu0::add(vf(ctx, 1), bc(vf(ctx, 1), 1)), kX);
    op(ctx, 2, madd(vf(ctx, kAcc), vf(ctx, 2), bc(vf(ctx, 1), 2)), kX);
    ctx->vu0_q = value(reciprocalRootQ(lane(ctx, 0, 3), lane(ctx, 2, 0)));
    move(ctx, 3, vf(ctx, 0), kW);
    op(ctx, 3, vu0::mul(vf(ctx, 1), _mm_set1_epi32(static_cast<int>(bits(ctx->vu0_q)))), kXyz);
    store128(frame, 128, vf(ctx, 3));
    // The kind of contact, 3 for an edge and 1 for the face. It reaches the query's word at 112 if
    // this contact stays the best.
    set32(ctx, kV0, 3);
  } else {
    // Needs the edges unscaled, so it comes before the weights are applied to vf31 and vf30.
    cross(ctx, 2, 30, 31);
    op(ctx, 2, vu0::mul(vf(ctx, 2), vf(ctx, 2)), kXyz);
    op(ctx, 1, vu0::add(vf(ctx, 0), bc(vf(ctx, 0), 3)), kX);
    op(ctx, kAcc, vu0::add(vf(ctx, 2), bc(vf(ctx, 2), 1)), kX);
    op(ctx, 1, madd(vf(ctx, kAcc), vf(ctx, 1), bc(vf(ctx, 2), 2)), kX);
    move(ctx, 1, vf(ctx, 0), kW);
    store128(frame, 128, vf(ctx, 1));
    op(ctx, 31, vu0::mul(vf(ctx, 31), bc(vf(ctx, 29), 0)), kXyz);
    op(ctx, 30, vu0::mul(vf(ctx, 30), bc(vf(ctx, 28), 0)), kXyz);
    op(ctx, 1, vu0::add(vf(ctx, 31), vf(ctx, 30)), kXyz);
    op(ctx, 1, vu0::add(vf(ctx, 1), vf(ctx, 6)), kXyz);
    move(ctx, 1, vf(ctx, 0), kW);
    store128(frame, 112, vf(ctx, 1));
    ctx->branch_pc = at(1312);
    set32(ctx, kV0, 1);
  }
  // 3i.
  set128(ctx, kT4, load128(frame, 112));
  set128(ctx, kT5, load128(frame, 80));
  move(ctx, 3, get128(ctx, kT4));
  move(ctx, 4, get128(ctx, kT5));
  op(ctx, 3, sub(vf(ctx, 4), vf(ctx, 3)), kXyz);
  op(ctx, 3, vu0::mul(vf(ctx, 3), vf(ctx, 3)), kXyz);
  sumInX(ctx, 3);
  const uint32_t f0 = vfToFpr(ctx, 3, 0);
  // Squared distance from the centre to the contact. Equality passes, so the later of two equal
  // contacts is kept.
  compare(ctx, lessEqual(f0, fpr(ctx, 20)));
  if (condition(ctx)) {
    // v0 still holds the kind here; the count replaces it at the end of the method.
    setWord(260, get32(ctx, kV0));
    setFpr(ctx, 20, f0);
    // The object's index and the triangle's address stay in s6 and s5 across objects, until
    // results() reads them.
    set64(ctx, kS6, get64(ctx, kS4));
    set128(ctx, kT6, load128(frame, 112));
    store128(frame, 0, get128(ctx, kT6));
    set32(ctx, kS5, 0x70000000u);
    set32(ctx, kS5, 0x70000000u + get32(ctx, kT2));
    set32(ctx, kS5, readAt<uint32_t>(entry));
  } else {
    ctx->branch_pc = at(1464);
  }
  set32(ctx, kV0, countWord());
}

// 6 and 7.
void Sphere::results() {
  ctx->branch_pc = at(1540);
  set32(ctx, kV0, get32(ctx, kS6) << 2);
  // A negative index skips to the restore below, so a miss returns normally with the query's word
  // at 112 still 0.
  if (static_cast<int64_t>(get64(ctx, kS6)) >= 0) {
    writeAt<uint32_t>(query, 124, get32(ctx, kS5));
    set32(ctx, kS0, get32(ctx, kS2) + 64);
    set32(ctx, kA1, sp + 176);
    set32(ctx, kA2, word(256));
    // The object loop is over, so s4 is free to hold the address of the list entry: index 3 is 12
    // bytes into the list.
    set32(ctx, kS4, get32(ctx, kA2) + get32(ctx, kV0));
    const uint32_t object = readAt<uint32_t>(mainAt(get32(ctx, kS4), 4));
    set32(ctx, kV0, object);
    copyRows(object, 0);
    set64(ctx, kV1, readAt<uint64_t>(frame, 0));
    set32(ctx, kS3, sp + 160);
    set64(ctx, kV0, readAt<uint64_t>(frame, 8));
    set64(ctx, kA0, get64(ctx, kS3));
    set32(ctx, kA2, sp + 240);
    writeAt<uint64_t>(frame, 240, get64(ctx, kV1));
    set32(ctx, kRa, at(1636));
    ctx->branch_pc = at(1628);
    writeAt<uint64_t>(frame, 248, get64(ctx, kV0));
    // On a stop the saved registers stay in the frame; the guest finishes the function from pc.
    if (!callMatrixRoutine(ctx, call, at(1636))) return;
    set64(ctx, kV1, readAt<uint64_t>(frame, 160));
    set32(ctx, kS1, sp + 144);
    set64(ctx, kV0, readAt<uint64_t>(frame, 168));
    writeAt<uint64_t>(frame, 144, get64(ctx, kV1));
    writeAt<uint64_t>(frame, 152, get64(ctx, kV0));
    set128(ctx, kT6, load128(frame, 144));
    store128(query, 64, get128(ctx, kT6));
    setFpr(ctx, 0, guestfp::fpuSqrt(fpr(ctx, 20)));
    compare(ctx, true);
    ctx->branch_pc = at(1680);
    // The distance from centre to contact, not the depth of the overlap.
    writeAt<uint32_t>(query, 116, fpr(ctx, 0));
    set32(ctx, kV1, get32(ctx, kS2) + 80);
    set32(ctx, kV0, sp + 32);
    // The direction is worked out anew from the queried centre and the contact just stored at
    // query+64, so that store has to come first. Centre (1, 1, 1) and contact (1, 1, 0) give (0,
    // 0, 1).
    move(ctx, 4, load128(frame, 32));
    move(ctx, 5, load128(query, 64));
    op(ctx, 4, sub(vf(ctx, 4), vf(ctx, 5)), kXyz);
    store128(frame, 160, vf(ctx, 4));
    set64(ctx, kV0, readAt<uint64_t>(frame, 160));
    set64(ctx, kA0, readAt<uint64_t>(frame, 168));
    writeAt<uint64_t>(frame, 144, get64(ctx, kV0));
    writeAt<uint64_t>(frame, 152, get64(ctx, kA0));
    set128(ctx, kT6, load128(frame, 144));
    store128(query, 80, get128(ctx, kT6));
    set32(ctx, kAt, kOne);
    setFpr(ctx, 0, kOne);
    // Written before the reload below, because the normalisation passes w through and the final
    // store then keeps it at 1.
    writeAt<uint32_t>(query, 92, kOne);
    move(ctx, 4, load128(query, 80));
    op(ctx, 5, vu0::mul(vf(ctx, 4), vf(ctx, 4)), kXyz);
    sumInX(ctx, 5);
    ctx->vu0_q = guestfp::value(guestfp::reciprocalRootQ(lane(ctx, 0, 3), lane(ctx, 5, 0)));
    op(ctx, 7, sub(vf(ctx, 0), vf(ctx, 0)), kXyzw);
    op(ctx, 7, vu0::add(vf(ctx, 7), bc(vf(ctx, 4), 3)), kXyzw);
    op(ctx, 7, vu0::mul(vf(ctx, 4), _mm_set1_epi32(static_cast<int>(guestfp::bits(ctx->vu0_q)))), kXyz);
    store128(query, 80, vf(ctx, 7));
    set32(ctx, kV0, object);
    set32(ctx, kV1, word(260));
    writeAt<uint32_t>(query, 128, object);
    writeAt<uint32_t>(query, 112, get32(ctx, kV1));
  }
  static constexpr struct {
    int reg;
    uint32_t offset;
  } kSaved[] = {{kS0, 272}, {kS1, 280}, {kS2, 288}, {kS3, 296}, {kS4, 304}, {kS5, 312},
                {kS6, 320}, {kS7, 328}, {kFp, 336}, {kRa, 344}};
  // Reached with and without a contact. ra is among the restored registers and supplies pc
  // afterwards.
  for (const auto& s : kSaved) set64(ctx, s.reg, readAt<uint64_t>(frame, s.offset));
  setFpr(ctx, 20, word(352));
  ctx->branch_pc = at(1860);
  set32(ctx, kSp, sp + kFrameSize);
  ctx->pc = get32(ctx, kRa);
}

}  // namespace

bool nativeCollisionSphere(uint8_t*, R5900Context* ctx, NativeCall* call) {
  // Unlike the segment query this one reads a table in guest memory, so the table too has to lie
  // in main memory and apart from the written areas.
  if (const char* reason = checkCollisionCall(*call, ctx, kSphereStackArea, kEdgeTable)) {
    call->decline(call, reason);
    return false;
  }
  // sp' lies 368 bytes below the caller's sp, inside the stack area just checked.
  const uint32_t sp = get32(ctx, kSp) - kFrameSize;
  Sphere sphere{ctx,
                *call,
                call->rdram + mainOffset(sp),
                NativeCall::guestPointer(*call, get32(ctx, kA0), kCollisionQuerySize),
                NativeCall::guestPointer(*call, get32(ctx, kGp) + static_cast<uint32_t>(kCollisionCountOffset), 4),
                call->rdram + mainOffset(kEdgeTable),
                sp};
  return sphere.run();
}

// Lists what the call writes, computed from the entry registers; the edge table and the objects
// are read and so left out.
void footprintCollisionSphere(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  addRange(*footprint, gpr32(ctx, 29) - kSphereStackArea, kSphereStackArea);
  addRange(*footprint, gpr32(ctx, 4) + kCollisionResultOffset, kCollisionResultSize);
  addRange(*footprint, gpr32(ctx, 28) + static_cast<uint32_t>(kCollisionCountOffset), 4);
}

}  // namespace zant::native
