// The collision queries, segment and sphere, against their references, the
// functions written in guest assembly from their steps and translated:
// scenes of objects, trees and triangles in guest memory, each run by the
// body and by the reference from the same start and through check mode with
// its leave tests.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "guest/collision_queries_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/collision_calls.h"
#include "native/native_bodies.h"
#include "native/tree_walk.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Builds small collision scenes in guest memory and runs the native segment and sphere queries on
// them, holding the whole end state against the translated reference and selected result words
// against numbers worked out by hand. scene() lays out objects, matrices, one-node trees,
// triangles, the query and the registers, so it comes first and a test then overwrites the word it
// wants to be different. Further tests cover check mode, walks handed to the guest's walk
// function, and triangles whose addresses stop the body partway.
constexpr uint32_t kFunction = 0x1d7b30;
constexpr uint32_t kSphereFunction = 0x1d8310;
constexpr uint32_t kEdgeTable = 0x4721a0;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kCount = kGp - 5708;
constexpr uint32_t kQuery = 0x200000;
constexpr uint32_t kList = 0x210000;
constexpr uint32_t kObjects = 0x220000;  // 0x100 apart
constexpr uint32_t kRoots = 0x230000;    // 0x100 apart
constexpr uint32_t kTriangles = 0x240000;  // 0x1000 per object

// Floats go into guest memory as their bit patterns, and value() turns a result word back; neither
// converts the number.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float value(uint32_t b) { return std::bit_cast<float>(b); }

struct Vec {
  float x, y, z;
};
// The winding sets the side the normal points to: it follows (b - a) x (c - a), so corners running
// counterclockwise seen from above give a normal with z up.
struct Triangle {
  Vec a, b, c;
};
// Object-to-world: row vectors, v' = v R + t; R a rotation about z by a
// multiple of 90 degrees (`quarter` turns).
struct Placement {
  int quarter;
  Vec t;
};
struct Object {
  Placement place;
  bool enabled;
  std::vector<Triangle> triangles;
};

// Fixture for both queries. The two differ in scene() only by the w of the query's first vector
// and by the meaning of the length, which the sphere takes as its radius.
class CollisionQueryTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_collision_queries_reference::installFunctionTable();
    // The depth is a global that outlives a test, so it is cleared both here and in TearDown(); a
    // value left at the limit would send later walks to the guest function.
    treeWalkDepth = 0;
  }
  void TearDown() override {
    treeWalkDepth = 0;
    BodyTest::TearDown();
  }

  void putFloats(uint32_t address, std::initializer_list<float> values) {
    for (float v : values) {
      putWord(address, bits(v));
      address += 4;
    }
  }
  void putMatrix(uint32_t address, const float m[16]) {
    for (int i = 0; i < 16; ++i) putWord(address + 4 * i, bits(m[i]));
  }

  // Call this before any single change to the scene, as it rewrites the memory and registers it
  // covers. Matrices go at 0 and 64 of an object, the root pointer at 128 and the enabled word at
  // 136.
  void scene(const std::vector<Object>& objects, Vec p0, Vec direction, float length, uint32_t query = kQuery,
             bool sphereCentre = false) {
    // A table instead of sin and cos keeps quarter turns exact, so the matrices hold no rounding
    // error.
    static const float kCos[4] = {1, 0, -1, 0};
    static const float kSin[4] = {0, 1, 0, -1};
    for (uint32_t i = 0; i < objects.size(); ++i) {
      const Object& o = objects[i];
      const uint32_t at = kObjects + 0x100 * i;
      const float c = kCos[o.place.quarter & 3], s = kSin[o.place.quarter & 3];
      const Vec t = o.place.t;
      // Rows R = [[c, s, 0], [-s, c, 0], [0, 0, 1]]; the inverse [R^T; -t R^T].
      const float toWorld[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, t.x, t.y, t.z, 1};
      // With quarter = 1 and t = (10, 0, 0), c is 0 and s is 1, and the last row becomes (0, 10,
      // 0). The world point (9, 1, 5) then maps to (1, 1, 5), the same start over the floor as in
      // the unrotated scene.
      const float toObject[16] = {c, -s, 0, 0, s, c, 0, 0, 0, 0, 1, 0,
                                  -(t.x * c + t.y * s), -(-t.x * s + t.y * c), -t.z, 1};
      putMatrix(at, toWorld);
      putMatrix(at + 64, toObject);
      const uint32_t root = kRoots + 0x100 * i;
      putWord(at + 128, root);
      putWord(at + 136, o.enabled ? 1 : 0);
      putWord(kList + 4 * i, at);
      // One node holding every triangle, its sphere wide enough for all.
      const uint32_t first = kTriangles + 0x1000 * i;
      putFloats(root, {0, 0, 0, 1000});
      // The triangles are 80 bytes each in a space of 0x1000 per object, so at most 51 fit before
      // they run into the next object's.
      putWord(root + 16, static_cast<uint32_t>(o.triangles.size()));
      putWord(root + 20, first);
      putWord(root + 24, 0);
      for (uint32_t k = 0; k < o.triangles.size(); ++k) {
        const Triangle& tr = o.triangles[k];
        const Vec e2{tr.b.x - tr.a.x, tr.b.y - tr.a.y, tr.b.z - tr.a.z};
        const Vec e1{tr.c.x - tr.a.x, tr.c.y - tr.a.y, tr.c.z - tr.a.z};
        Vec n{e2.y * e1.z - e2.z * e1.y, e2.z * e1.x - e2.x * e1.z, e2.x * e1.y - e2.y * e1.x};
        // A triangle without area would divide by zero here, so scenes need three corners that are
        // not in line. For kFloor the product is (0, 0, 16), its size 16 and the normal (0, 0, 1).
        const float size = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        n = {n.x / size, n.y / size, n.z / size};
        // Chosen so that n . p + w is zero on the plane, positive on the side the normal points
        // to. A floor raised to z = 0.75 gets w = -0.75.
        const float w = -(n.x * tr.a.x + n.y * tr.a.y + n.z * tr.a.z);
        const uint32_t T = first + 80 * k;
        putFloats(T, {7, 7, 7, 7});
        putFloats(T + 16, {n.x, n.y, n.z, w});
        putFloats(T + 32, {tr.a.x, tr.a.y, tr.a.z, 1});
        putFloats(T + 48, {tr.b.x, tr.b.y, tr.b.z, 1});
        putFloats(T + 64, {tr.c.x, tr.c.y, tr.c.z, 1});
      }
    }
    // The segment's copy replaces w by 1.0; the sphere's centre keeps it.
    putFloats(query, {p0.x, p0.y, p0.z, sphereCentre ? 1.0f : 5.0f});
    putFloats(query + 16, {direction.x, direction.y, direction.z, 3});
    putFloats(query + 56, {length});
    // A recognisable fill over the results, bytes 64 to 131, lets a test tell a word that was
    // never written from one written as zero.
    for (uint32_t i = 64; i < 132; i += 4) putWord(query + i, 0xdddddddd);
    putWord(kCount, 0x55);
    setGpr(4, query);
    setGpr(5, static_cast<uint32_t>(objects.size()));
    setGpr(6, kList);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    ctx->cop0_status |= R5900Context::kStatusEie;
    // On the hardware vf0 is the constant (0, 0, 0, 1). Here it is an ordinary field of the
    // context, so it has to be filled in before vector code reads it.
    ctx->vf[0].u32[0] = ctx->vf[0].u32[1] = ctx->vf[0].u32[2] = 0;
    ctx->vf[0].u32[3] = bits(1);
    ctx->pc = kFunction;
    // The edges A to B, B to C, C to A as word offsets from the vertex A.
    const uint32_t edges[6] = {0, 4, 4, 8, 8, 0};
    // An offset of 4 words is 16 bytes, one vertex, so 0, 4 and 8 reach A at 32, B at 48 and C at
    // 64 in the triangle. Tests that need another order write it after scene().
    for (uint32_t i = 0; i < 6; ++i) putWord(kEdgeTable + 4 * i, edges[i]);
  }
  // Result offsets used below: 64 the hit point, 80 the normal or contact direction, 112 the kind
  // of hit, 116 the distance, 124 the triangle's address and 128 the object's. A query placed
  // elsewhere needs the same address passed here as to scene().
  uint32_t queryWord(uint32_t offset, uint32_t query = kQuery) {
    return readAt<uint32_t>(NativeCall::guestPointer(call, query + offset, 4));
  }
};

// Lies in z = 0 facing up, with legs of 4 along x and y; a point is inside while x and y are not
// negative and x + y is at most 4.
const Triangle kFloor{{0, 0, 0}, {4, 0, 0}, {0, 4, 0}};

TEST_F(CollisionQueryTest, ScenesEndAsTheReference) {
  struct Case {
    const char* what;
    std::vector<Object> objects;
    Vec p0, direction;
    float length;
    uint32_t hit;
    int triangle;  // index in the hit object's list
    uint32_t object;
    float distance;
  };
  // Distances are in world units, not multiples of the direction: (0, 0, -2) from z = 5 still
  // gives 5. In the slanting case the second object's floor lies at z = 2, three below the start,
  // where the segment reaches (1.75, 1.75, 2); the distance is 3 * sqrt(1.125) = 3.18198. Points
  // on a corner or side count as hits, while a start on the plane does not.
  const Case cases[] = {
      {"identity: straight down onto the floor", {{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 5}, {0, 0, -2}, 10, 1,
       0, 0, 5},
      {"rotated and moved: the hit found in object space",
       {{{1, {10, 0, 0}}, true, {kFloor}}}, {9, 1, 5}, {0, 0, -1}, 10, 1, 0, 0, 5},
      {"a slanting segment, the second object nearer",
       {{{0, {0, 0, 0}}, true, {kFloor}}, {{2, {3, 3, 2}}, true, {kFloor}}}, {1, 1, 5}, {0.25f, 0.25f, -1}, 20,
       1, 0, 1, 3.1819806f},
      {"the segment too short", {{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 5}, {0, 0, -1}, 4.5f, 0, -1, 0, 0},
      {"starting behind the plane", {{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, -1}, {0, 0, 1}, 10, 0, -1, 0, 0},
      {"starting on the plane", {{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 0}, {0, 0, -1}, 10, 0, -1, 0, 0},
      {"crossing the plane outside the triangle", {{{0, {0, 0, 0}}, true, {kFloor}}}, {3, 3, 5}, {0, 0, -1}, 10, 0,
       -1, 0, 0},
      {"two triangles at the same distance: the later one",
       {{{0, {0, 0, 0}}, true, {kFloor, {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}}}}, {1, 0.5f, 5}, {0, 0, -1}, 10, 1, 1, 0,
       5},
      {"through vertex A (s = 0, r = 0)", {{{0, {0, 0, 0}}, true, {kFloor}}}, {0, 0, 5}, {0, 0, -1}, 10, 1, 0, 0, 5},
      {"through vertex B (s = det)", {{{0, {0, 0, 0}}, true, {kFloor}}}, {4, 0, 5}, {0, 0, -1}, 10, 1, 0, 0, 5},
      {"through vertex C (s + r = det)", {{{0, {0, 0, 0}}, true, {kFloor}}}, {0, 4, 5}, {0, 0, -1}, 10, 1, 0, 0, 5},
      {"a zero direction: the end is the start", {{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 5}, {0, 0, 0}, 10, 0,
       -1, 0, 0},
      {"a disabled object is not walked", {{{0, {0, 0, 0}}, false, {kFloor}}}, {1, 1, 5}, {0, 0, -1}, 10, 0, -1, 0,
       0},
      {"no objects", {}, {1, 1, 5}, {0, 0, -1}, 10, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene(c.objects, c.p0, c.direction, c.length);
    GuestEnd mine;
    EXPECT_EQ(bodyAgainstReference(&nativeCollisionSegment, kFunction, &mine), "");
    // Makes the body's end state current again, so the checks below read what the body left and
    // not the reference.
    restore(mine);
    EXPECT_EQ(ctx->pc, kTestReturn);
    EXPECT_EQ(gpr(29), kSp);
    EXPECT_EQ(queryWord(112), c.hit);
    if (c.hit != 0) {
      EXPECT_EQ(queryWord(124), kTriangles + 0x1000 * c.object + 80 * static_cast<uint32_t>(c.triangle));
      EXPECT_EQ(queryWord(128), kObjects + 0x100 * c.object);
      EXPECT_FLOAT_EQ(value(queryWord(116)), c.distance);
      EXPECT_EQ(queryWord(92), bits(1));
    } else {
      // The fill from scene() still stands in the triangle word.
      EXPECT_EQ(queryWord(124), 0xddddddddu) << "no result written without a hit";
    }
    if (c.objects.empty()) {
      EXPECT_EQ(gpr(2), 0u);
      EXPECT_EQ(gpr(4), 0xffffffffu);
      EXPECT_EQ(readAt<uint32_t>(NativeCall::guestPointer(call, kCount, 4)), 0x55u) << "the count untouched";
    }
  }
}

TEST_F(CollisionQueryTest, TheHitPointAndNormalInWorldSpace) {
  // In object space the hit is (1, 1, 0). The quarter turn takes that to (-1, 1, 0), and adding 10
  // to x gives the (9, 1, 0) expected below.
  scene({{{1, {10, 0, 0}}, true, {kFloor}}}, {9, 1, 5}, {0, 0, -1}, 10);
  ASSERT_TRUE(runBody(&nativeCollisionSegment));
  EXPECT_FLOAT_EQ(value(queryWord(64)), 9);
  EXPECT_FLOAT_EQ(value(queryWord(68)), 1);
  EXPECT_FLOAT_EQ(value(queryWord(72)), 0);
  EXPECT_FLOAT_EQ(value(queryWord(88)), 1) << "the plane's normal turned back, z up";
}

TEST_F(CollisionQueryTest, AQueryNotOnA16ByteBoundaryIsReadWhereItIs) {
  // The offset of 4 leaves the query aligned to a word but not to the 16 bytes of a vector load,
  // which ignores the low address bits.
  scene({{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 5}, {0, 0, -1}, 10, kQuery + 4);
  EXPECT_EQ(bodyAgainstReference(&nativeCollisionSegment, kFunction), "");
  EXPECT_EQ(queryWord(112, kQuery + 4), 1u);
}

TEST_F(CollisionQueryTest, LeavingAtEachLoopHeadAndCallTheReferenceFinishes) {
  // Two triangles in the first object and a second object make the loops go round more than once.
  scene({{{0, {0, 0, 0}}, true, {kFloor, kFloor}}, {{2, {3, 3, 2}}, true, {kFloor}}}, {1, 1, 5},
        {0.25f, 0.25f, -1}, 20);
  const Checked c = throughCheckMode(kFunction, &nativeCollisionSegment, &footprintCollisionSegment);
  EXPECT_EQ(c.printed, "");
  EXPECT_GE(c.slot.checksDone, 1u);
  EXPECT_EQ(c.slot.mismatches, 0u);
  EXPECT_GE(c.slot.leaveTests, 1u);
}

TEST_F(CollisionQueryTest, WalksThatFailTheirChecksRunThroughTheGuest) {
  // Eight walks already running on this thread: each query's walk goes to
  // the guest walk function, and the query still ends as the reference.
  struct Case {
    const char* what;
    NativeBody body;
    uint32_t function;
    Vec p0, direction;
    float length;
  };
  const Case cases[] = {{"segment", &nativeCollisionSegment, kFunction, {1, 1, 5}, {0, 0, -1}, 10},
                        {"sphere", &nativeCollisionSphere, kSphereFunction, {1, 1, 0.5f}, {0, 0, 0}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene({{{0, {0, 0, 0}}, true, {kFloor}}}, c.p0, c.direction, c.length, kQuery, c.body == &nativeCollisionSphere);
    // Set after scene() and kept through both runs, then cleared before the results are read.
    treeWalkDepth = kTreeMaxNestedWalks;
    GuestEnd mine;
    EXPECT_EQ(bodyAgainstReference(c.body, c.function, &mine), "");
    treeWalkDepth = 0;
    restore(mine);
    // One expectation serves both queries because a segment's hit and a sphere's face contact are
    // both kind 1.
    EXPECT_EQ(queryWord(112), 1u) << "a hit, and a face contact";
    EXPECT_EQ(slot.declineReasons[0].text, nullptr) << "the walk is not declined";
  }
}

TEST_F(CollisionQueryTest, ATriangleThatCannotBeViewedStopsAtTheLoopHead) {
  scene({{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 5}, {0, 0, -1}, 10);
  putWord(kRoots + 20, 0x10003000);  // the triangle among the device registers
  // True, since the triangle's address is only met once the entry checks have passed. The body can
  // no longer decline, so it stops with pc at the loop head, 644 bytes into the function.
  ASSERT_TRUE(runBody(&nativeCollisionSegment));
  EXPECT_EQ(ctx->pc, kFunction + 644);
  EXPECT_EQ(gpr(5), 0x70000000u);
}

TEST_F(CollisionQueryTest, SphereContactsEndAsTheReference) {
  struct Case {
    const char* what;
    Placement place;
    Vec centre;
    float radius;
    uint32_t kind;
    float distance;
    int vi1;  // the edge's end point kind, -1 when not an edge contact
    uint32_t edges[6];
  };
  // Kind 1 is a face contact and 3 an edge contact. For the edge's middle, (2, -0.5, 0.25) is
  // sqrt(0.25 + 0.0625) = 0.559017 from A to B. The last two cases share a centre nearest to
  // corner B, at sqrt(3 * 0.0625) = 0.4330127; only the table's order differs, so B is the end of
  // the first edge in one and the start in the other.
  const Case cases[] = {
      {"a face contact", {0, {0, 0, 0}}, {1, 1, 0.5f}, 1, 1, 0.5f, -1, {0, 4, 4, 8, 8, 0}},
      {"a face contact, rotated and moved", {1, {10, 0, 0}}, {9, 1, 0.5f}, 1, 1, 0.5f, -1, {0, 4, 4, 8, 8, 0}},
      {"behind the plane, the edges too far", {0, {0, 0, 0}}, {1, 1, -0.5f}, 1, 0, 0, -1, {0, 4, 4, 8, 8, 0}},
      {"more than a radius in front", {0, {0, 0, 0}}, {1, 1, 1.5f}, 1, 0, 0, -1, {0, 4, 4, 8, 8, 0}},
      {"an edge touched in its middle", {0, {0, 0, 0}}, {2, -0.5f, 0.25f}, 1, 3, 0.5590170f, 0, {0, 4, 4, 8, 8, 0}},
      {"an edge touched at its start", {0, {0, 0, 0}}, {-0.5f, -0.5f, 0.25f}, 1, 3, 0.75f, 1, {0, 4, 4, 8, 8, 0}},
      {"an edge touched at its end", {0, {0, 0, 0}}, {4.5f, -0.5f, 0.25f}, 1, 3, 0.75f, 2, {0, 4, 4, 8, 8, 0}},
      {"an edge exactly one radius away", {0, {0, 0, 0}}, {2, 0, 1}, 1, 3, 1, 0, {0, 4, 4, 8, 8, 0}},
      {"two edges touched: the first in table order (A to B, at B's end)", {0, {0, 0, 0}}, {4.25f, 0.25f, 0.25f}, 1,
       3, 0.4330127f, 2, {0, 4, 4, 8, 8, 0}},
      {"two edges touched: the first in table order (B to C, at its start)", {0, {0, 0, 0}}, {4.25f, 0.25f, 0.25f},
       1, 3, 0.4330127f, 1, {4, 8, 8, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene({{c.place, true, {kFloor}}}, c.centre, {0, 0, 0}, c.radius, kQuery, true);
    // Has to follow scene(), which writes the usual order into the table.
    for (uint32_t i = 0; i < 6; ++i) putWord(kEdgeTable + 4 * i, c.edges[i]);
    GuestEnd mine;
    EXPECT_EQ(bodyAgainstReference(&nativeCollisionSphere, kSphereFunction, &mine), "");
    restore(mine);
    EXPECT_EQ(ctx->pc, kTestReturn);
    EXPECT_EQ(gpr(29), kSp);
    EXPECT_EQ(queryWord(112), c.kind);
    if (c.kind != 0) {
      EXPECT_NEAR(value(queryWord(116)), c.distance, 1e-6);
      EXPECT_EQ(queryWord(124), kTriangles);
      EXPECT_EQ(queryWord(128), kObjects);
      const float dx = value(queryWord(80)), dy = value(queryWord(84)), dz = value(queryWord(88));
      // Given a tolerance because the components come from rounded arithmetic; the fourth word
      // after them must be exactly 1.0.
      EXPECT_NEAR(dx * dx + dy * dy + dz * dz, 1, 1e-5) << "a unit direction";
      EXPECT_EQ(queryWord(92), bits(1));
    }
    if (c.vi1 >= 0) {
      // The register left behind tells where on the edge the contact fell: 0 between the ends, 1
      // at the start, 2 at the end.
      EXPECT_EQ(ctx->vi[1], c.vi1);
    }
  }
}

TEST_F(CollisionQueryTest, SphereOverObjectsAndThroughCheckMode) {
  // The nearer contact in the second object; a disabled object between.
  const std::vector<Object> objects = {{{0, {0, 0, 0}}, true, {kFloor, {{0, 0, 0.75f}, {4, 0, 0.75f}, {0, 4, 0.75f}}}},
                                       {{0, {0, 0, 5}}, false, {kFloor}},
                                       {{2, {3, 3, 0.5f}}, true, {kFloor}}};
  // The centre at z = 0.6 is 0.6 above the first floor, behind the raised triangle at 0.75, and
  // 0.1 above the last object's floor at 0.5. The last object is entry 2 of the list, hence the
  // address kObjects + 0x200.
  scene(objects, {1, 1, 0.6f}, {0, 0, 0}, 1, kQuery, true);
  GuestEnd mine;
  EXPECT_EQ(bodyAgainstReference(&nativeCollisionSphere, kSphereFunction, &mine), "");
  restore(mine);
  EXPECT_EQ(queryWord(112), 1u);
  EXPECT_EQ(queryWord(128), kObjects + 0x200);
  // Built again because the first run wrote its results into the query.
  scene(objects, {1, 1, 0.6f}, {0, 0, 0}, 1, kQuery, true);
  const Checked c = throughCheckMode(kSphereFunction, &nativeCollisionSphere, &footprintCollisionSphere);
  EXPECT_EQ(c.printed, "");
  EXPECT_EQ(c.slot.mismatches, 0u);
  EXPECT_GE(c.slot.leaveTests, 1u);
  // No objects: the prologue, the result test and the return.
  scene({}, {1, 1, 0.6f}, {0, 0, 0}, 1, kQuery, true);
  EXPECT_EQ(bodyAgainstReference(&nativeCollisionSphere, kSphereFunction), "");
}

TEST_F(CollisionQueryTest, ASphereTriangleWhoseEdgeVertexCannotBeViewedStops) {
  scene({{{0, {0, 0, 0}}, true, {kFloor}}}, {1, 1, 0.5f}, {0, 0, 0}, 1, kQuery, true);
  // C to A's word naming a vertex among the device registers (0x10000000).
  putWord(kEdgeTable + 20, (0x10000000u - kTriangles - 32) / 4);
  ASSERT_TRUE(runBody(&nativeCollisionSphere));
  // This centre gives a face contact when the table is intact, so a bad edge vertex stops the body
  // even where no edge decides the contact.
  EXPECT_EQ(ctx->pc, kSphereFunction + 324);
}

}  // namespace
}  // namespace zant::test
