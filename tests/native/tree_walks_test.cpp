// The two tree walk bodies against their reference walks (the recursion in
// guest code, each child a call of the walk itself), and the engine's checks,
// hand-on, nesting depth and leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <thread>

#include "guest/tree_walks_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/tree_walk.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kCount = kGp - 5708;
constexpr uint32_t kQuery = 0x200000;
constexpr uint32_t kNodes = 0x210000;  // node i at kNodes + 0x100 i
constexpr uint32_t kTriangles = 0x400000;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint32_t nodeAt(int i) { return kNodes + 0x100 * static_cast<uint32_t>(i); }

struct Walk {
  const char* name;
  const TreeWalkConfig* config;
  NativeBody body;
};
const Walk kWalks[] = {{"segment", &kSegmentWalk, &nativeTreeSegment}, {"sphere", &kSphereWalk, &nativeTreeSphere}};

class TreeWalkTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_tree_walks_reference::installFunctionTable();
    treeWalkDepth = 0;
  }
  void TearDown() override {
    treeWalkDepth = 0;
    BodyTest::TearDown();
  }

  // A node with its sphere, n triangles from `first` and its children.
  void putNode(uint32_t at, float x, float y, float z, float r, int32_t n, uint32_t first,
               std::initializer_list<uint32_t> children) {
    putWord(at, bits(x));
    putWord(at + 4, bits(y));
    putWord(at + 8, bits(z));
    putWord(at + 12, bits(r));
    putWord(at + 16, static_cast<uint32_t>(n));
    putWord(at + 20, first);
    putWord(at + 24, static_cast<uint32_t>(children.size()));
    uint32_t k = 0;
    for (uint32_t child : children) putWord(at + 28 + 4 * k++, child);
  }
  // The query: for the segment walk p0 (0, 0, 0) to p1 (10, 0, 0); for the
  // sphere walk the centre (0, 0, 0) and radius 1 (its +32 word, 10.0, also
  // serves as the segment's p1.x).
  void putQuery(float p1x = 10.0f, float p1y = 0.0f, float p1z = 0.0f) {
    for (uint32_t i = 0; i < 48; i += 4) putWord(kQuery + i, 0);
    putWord(kQuery + 32, bits(p1x));
    putWord(kQuery + 36, bits(p1y));
    putWord(kQuery + 40, bits(p1z));
  }
  void callWith(uint32_t root, uint32_t count = 0) {
    putWord(kCount, count);
    setGpr(4, root);
    setGpr(5, kQuery);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    for (int i : {16, 17, 18, 19}) ctx->r[i].u64[0] = 0x5555000000000000ull | static_cast<uint32_t>(i);
    ctx->r[16].u64[1] = 0x1234;  // the high halves are kept
    ctx->vu0_status = 0x0ac0;
    ctx->fcr31 = 0x01000001;
  }
  uint32_t word(uint32_t address) { return readAt<uint32_t>(NativeCall::guestPointer(call, address, 4)); }

  // The body and the reference from the same state: the differences of the
  // ends, with the cycle charges compared as totals (the walk charges the 8
  // cycles of a nested call after its return, the reference before it).
  std::string againstReference(const Walk& w, GuestEnd* bodyEnd = nullptr) {
    GuestEnd start, mine, theirs;
    capture(start);
    if (!runBody(w.body)) return "the body declined: " + declined;
    capture(mine);
    std::vector<uint32_t> bodyCharges = scheduler->charges;
    restore(start);
    scheduler->charges.clear();
    runReference(w.config->walk);
    capture(theirs);
    if (bodyEnd != nullptr) *bodyEnd = mine;
    std::string out = differences(mine, theirs);
    std::vector<uint32_t> referenceCharges = scheduler->charges;
    std::sort(bodyCharges.begin(), bodyCharges.end());
    std::sort(referenceCharges.begin(), referenceCharges.end());
    if (bodyCharges != referenceCharges) out += "\n  the cycle charges differ";
    return out;
  }
};

TEST_F(TreeWalkTest, MissedRootWritesOnlyItsFrameAndRegisters) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.name);
    putQuery();
    putNode(nodeAt(0), 0, 50, 0, 1, 3, kTriangles, {nodeAt(1)});
    putNode(nodeAt(1), 0, 0, 0, 5, 3, kTriangles, {});
    callWith(nodeAt(0), 7);
    GuestEnd start, end;
    capture(start);
    EXPECT_EQ(againstReference(w, &end), "");
    const uint32_t u = w.config->walk + w.config->commonPart;
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(end.ctx.r[29].u64[0], kSp);
    EXPECT_EQ(end.ctx.branch_pc, u + 160);
    EXPECT_EQ(end.ctx.r[2].u64[0], 1u) << "the node test's result";
    EXPECT_EQ(end.ctx.r[16].u64[1], 0x1234u);
    for (int i : {16, 17, 18, 19}) EXPECT_EQ(end.ctx.r[i].u64[0], start.ctx.r[i].u64[0]);
    EXPECT_EQ(word(kCount), 7u);
    // Main memory differs from the start in the 48-byte frame's first 40 bytes only.
    for (uint32_t a = 0; a < ps2_runtime::kGuestRdramSize; a += 4) {
      if (a >= kSp - 48 && a < kSp - 8) continue;
      uint32_t x, y;
      std::memcpy(&x, end.rdram.data() + a, 4);
      std::memcpy(&y, start.rdram.data() + a, 4);
      ASSERT_EQ(x, y) << std::hex << a;
    }
    EXPECT_EQ(std::memcmp(end.scratchpad.data(), start.scratchpad.data(), 0x4000), 0);
  }
}

TEST_F(TreeWalkTest, HitRootWithoutTrianglesOrChildrenLeavesTheList) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.name);
    putQuery();
    putNode(nodeAt(0), 1, 0, 0, 2, 0, kTriangles, {});
    callWith(nodeAt(0), 5);
    setGpr(5, kQuery);
    GuestEnd end;
    EXPECT_EQ(againstReference(w, &end), "");
    EXPECT_EQ(end.ctx.r[2].u64[0], 0u) << "v0 is the child count";
    EXPECT_EQ(end.ctx.r[5].u64[0], 0u) << "a1";
    EXPECT_EQ(end.ctx.branch_pc, w.config->walk + w.config->commonPart + 160);
    EXPECT_EQ(end.ctx.r[31].u64[0], kTestReturn);
    EXPECT_EQ(word(kCount), 5u);
  }
}

TEST_F(TreeWalkTest, TrianglesOfEveryHitNodeAreListedInWalkOrder) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.name);
    putQuery();
    // Root (hit, 2 triangles) -> child 1 (hit, 3, with a grandchild hit with
    // 1) and child 2 (missed, 4).
    putNode(nodeAt(0), 0.5f, 0, 0, 3, 2, kTriangles, {nodeAt(1), nodeAt(2)});
    putNode(nodeAt(1), 0.5f, 0.5f, 0, 1, 3, kTriangles + 0x1000, {nodeAt(3)});
    putNode(nodeAt(2), 0, 30, 0, 1, 4, kTriangles + 0x2000, {});
    putNode(nodeAt(3), 0, 0.25f, 0, 1, 1, kTriangles + 0x3000, {});
    callWith(nodeAt(0), 10);
    GuestEnd end;
    EXPECT_EQ(againstReference(w, &end), "");
    EXPECT_EQ(word(kCount), 16u);
    const uint32_t expected[] = {kTriangles,          kTriangles + 80,     kTriangles + 0x1000,
                                 kTriangles + 0x1050, kTriangles + 0x10a0, kTriangles + 0x3000};
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(word(0x70000000 + 4 * (10 + k)), expected[k]) << k;
    EXPECT_EQ(end.ctx.pc, kTestReturn);
  }
}

TEST_F(TreeWalkTest, SegmentNodeTestCases) {
  // The query is p0 = (0, 0, 0), p1 given; the node's sphere is tested.
  struct Case {
    const char* what;
    float p1x, cx, cy, r;
    uint32_t missed, vi1;
  };
  const Case cases[] = {
      {"the closest point in the middle, within", 10, 5, 1, 1.5f, 0, 0},
      {"the closest point in the middle, outside", 10, 5, 2, 1.5f, 1, 0},
      {"behind p0 with p0 within (t negative)", 10, -1, 0, 1.5f, 0, 1},
      {"behind p0, outside", 10, -3, 0, 1.5f, 1, 1},
      {"t exactly 1 takes the end tests, p1 within", 2, 2, 1, 1.5f, 0, 2},
      {"t exactly 1, outside", 2, 2, 3, 1.5f, 1, 1},
      {"p0 = p1 within (Q the largest single)", 0, 1, 0, 1.5f, 0, 1},
      {"p0 = p1 outside", 0, -4, 0, 1.5f, 1, 1},
      {"the centre on the segment", 1, 0.5f, 0, 1.5f, 0, 0},
      {"a radius exactly reaching the middle", 10, 5, 2, 2, 0, 0},
  };
  const Walk& w = kWalks[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    putQuery(c.p1x);
    putNode(nodeAt(0), c.cx, c.cy, 0, c.r, 1, kTriangles, {});
    callWith(nodeAt(0));
    ctx->vf[11].u64[0] = 0x1111111122222222ull;
    GuestEnd end;
    EXPECT_EQ(againstReference(w, &end), "");
    EXPECT_EQ(word(kCount), c.missed ? 0u : 1u);
    EXPECT_EQ(end.ctx.vi[1], c.vi1);
    if (c.vi1 != 0) {
      EXPECT_EQ(end.ctx.vf[11].u64[0], 0x1111111122222222ull) << "the middle test did not run";
    }
  }
}

TEST_F(TreeWalkTest, SphereNodeTestCases) {
  struct Case {
    const char* what;
    float cx, rn, rq;
    uint32_t missed;
  };
  const Case cases[] = {
      {"apart", 5, 1, 1, 1},
      {"touching exactly", 2, 1, 1, 0},
      {"overlapping", 1, 0.5f, 1, 0},
      {"an infinite radius counts as the largest single", 1e30f, std::bit_cast<float>(0x7f800000u), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    putQuery(c.rq);
    putNode(nodeAt(0), c.cx, 0, 0, c.rn, 2, kTriangles, {});
    callWith(nodeAt(0));
    GuestEnd end;
    EXPECT_EQ(againstReference(kWalks[1], &end), "");
    EXPECT_EQ(word(kCount), c.missed ? 0u : 2u);
    EXPECT_EQ(end.ctx.r[3].u64[0], c.missed ? 1u : 4u) << "v1: the result, or the last entry's offset";
  }
}

TEST_F(TreeWalkTest, ChildrenTheEngineDoesNotTakeAreHandedOnToTheWalk) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.name);
    // A child pointer of 0, a child whose triangles would pass the list's
    // end, and a child not 16-aligned, each run by the guest walk.
    putQuery();
    putNode(nodeAt(0), 0, 0, 0, 5, 1, kTriangles, {0, nodeAt(1), nodeAt(2) + 4, nodeAt(3)});
    putNode(nodeAt(1), 0, 0, 0, 5, 40, kTriangles + 0x1000, {});
    putNode(nodeAt(2) + 4, 0, 0, 0, 5, 1, kTriangles + 0x2000, {});
    putNode(nodeAt(3), 0, 0, 0, 5, 2, kTriangles + 0x3000, {});
    callWith(nodeAt(0), 4060);
    GuestEnd end;
    EXPECT_EQ(againstReference(w, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(word(kCount), 4060u + 1 + 40 + 1 + 2) << "the guest walk took what the engine handed on";
  }
}

TEST_F(TreeWalkTest, TheSixtyFifthLevelIsHandedOnBelowTheStackArea) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.name);
    putQuery();
    for (int i = 0; i < 66; ++i) putNode(nodeAt(i), 0, 0, 0, 5, 1, kTriangles + 0x100 * i, {nodeAt(i + 1)});
    putNode(nodeAt(66), 0, 0, 0, 5, 1, kTriangles + 0x100 * 66, {});
    callWith(nodeAt(0));
    GuestEnd end;
    EXPECT_EQ(againstReference(w, &end), "");
    EXPECT_EQ(word(kCount), 67u);
    // The 65th frame holds ra = u+124 at +32, below [sp - 3072, sp).
    uint32_t ra;
    std::memcpy(&ra, end.rdram.data() + kSp - 65 * 48 + 32, 4);
    EXPECT_EQ(ra, w.config->walk + w.config->commonPart + 124);
  }
}

TEST_F(TreeWalkTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  const char* kOutside = "the stack, the query or the count outside main memory, or not aligned";
  const char* kApart = "the stack, the query and the count are not apart";
  const char* kNode = "the node outside main memory, not aligned, or where the walk writes";
  const char* kList = "the list of triangles would leave the scratchpad";
  struct Case {
    const char* reason;
    uint32_t root, query, sp, gp, count;
    int32_t n;
    uint32_t depth;
  };
  const uint32_t r = nodeAt(0);
  const Case cases[] = {
      {"walks handed on inside walks, eight deep", r, kQuery, kSp, kGp, 0, 1, 8},
      {kOutside, r, kQuery, kSp + 4, kGp, 0, 1, 0},
      {kOutside, r, kQuery, 0x70004000, kGp, 0, 1, 0},
      {kOutside, r, kQuery + 8, kSp, kGp, 0, 1, 0},
      {kOutside, r, 0x10000000, kSp, kGp, 0, 1, 0},
      {kOutside, r, kQuery, kSp, kGp + 2, 0, 1, 0},
      {kOutside, r, kQuery, kSp, 0x70001000 + 5708, 0, 1, 0},
      {kApart, r, kSp - 32, kSp, kGp, 0, 1, 0},
      {kApart, r, kQuery, kSp, kSp + 5708 - 4, 0, 1, 0},
      {kApart, r, kCount & ~15u, kSp, kGp, 0, 1, 0},
      {kNode, r + 4, kQuery, kSp, kGp, 0, 1, 0},
      {kNode, 0x70000000, kQuery, kSp, kGp, 0, 1, 0},
      {kNode, kSp - 0x100, kQuery, kSp, kGp, 0, 1, 0},
      {kNode, 0x1fffff0, kQuery, kSp, kGp, 0, 1, 0},
      {kList, r, kQuery, kSp, kGp, 4000, 97, 0},
      {kList, r, kQuery, kSp, kGp, 0xffffffff, 1, 0},
      {kList, r, kQuery, kSp, kGp, 0, 4097, 0},
  };
  for (const Walk& w : kWalks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.reason);
      putQuery();
      putNode(r, 0, 0, 0, 5, c.n, kTriangles, {});
      putNode(kSp - 0x100, 0, 0, 0, 5, 0, kTriangles, {});
      putNode(0x1fffff0, 0, 0, 0, 5, 0, kTriangles, {});  // its head runs past RDRAM's end
      putWord(0x1fffff0 + 24, 0);
      callWith(c.root, 0);
      putWord(c.gp - 5708 < 0x2000000 ? c.gp - 5708 : kCount, c.count);
      setGpr(5, c.query);
      setGpr(28, c.gp);
      setGpr(29, c.sp);
      treeWalkDepth = c.depth;
      GuestEnd before, after;
      capture(before);
      EXPECT_FALSE(runBody(w.body));
      EXPECT_EQ(declined, c.reason);
      EXPECT_EQ(treeWalkDepth, c.depth);
      capture(after);
      EXPECT_EQ(differences(after, before), "");
    }
  }
}

TEST_F(TreeWalkTest, TheDepthIsPerThreadAndGivenBackOnEveryWayOut) {
  putQuery();
  putNode(nodeAt(0), 0, 0, 0, 5, 1, kTriangles, {0});
  callWith(nodeAt(0));
  GuestEnd start;
  capture(start);
  treeWalkDepth = 8;
  EXPECT_FALSE(runBody(&nativeTreeSphere));
  EXPECT_EQ(declined, "walks handed on inside walks, eight deep");
  // Another thread starts at 0 and walks.
  bool walked = false;
  uint32_t otherDepth = 99;
  std::thread other([&] {
    otherDepth = treeWalkDepth;
    walked = runBody(&nativeTreeSphere);
  });
  other.join();
  EXPECT_EQ(otherDepth, 0u);
  EXPECT_TRUE(walked);
  EXPECT_EQ(treeWalkDepth, 8u);

  // The hand-on runs with the depth one higher; an exception thrown there
  // passes through the walk and the depth is back.
  restore(start);
  treeWalkDepth = 2;
  static uint32_t seenDepth;
  seenDepth = 0;
  call.callGuest = [](NativeCall*, uint32_t, uint32_t) -> bool {
    seenDepth = treeWalkDepth;
    throw std::runtime_error("guest stopped");
  };
  EXPECT_THROW(runBody(&nativeTreeSphere), std::runtime_error);
  EXPECT_EQ(seenDepth, 3u);
  EXPECT_EQ(treeWalkDepth, 2u);

  // Without guest calls the hand-on leaves at W with the call set up.
  restore(start);
  call.callGuest = nullptr;
  ASSERT_TRUE(runBody(&nativeTreeSphere));
  EXPECT_EQ(ctx->pc, kSphereWalk.walk);
  EXPECT_EQ(gpr(31), kSphereWalk.walk + kSphereWalk.commonPart + 124);
  EXPECT_EQ(gpr(4), 0u);
  EXPECT_EQ(ctx->branch_pc, kSphereWalk.walk + kSphereWalk.commonPart + 116);
}

// The walk's guest function as the game's table holds it with the body
// registered: the body, and the translated walk when the body declines.
NativeCall* slotCall = nullptr;
GuestFunction slotReference = nullptr;
uint32_t slotDeepest = 0;
uint32_t slotDeclines = 0;
std::string slotReason;
void walkSlot(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  slotDeepest = std::max(slotDeepest, treeWalkDepth + 1);
  slotCall->context->slot->declineReasons[0].text = nullptr;
  if (nativeTreeSphere(rdram, ctx, slotCall)) return;
  ++slotDeclines;
  slotReason = slotCall->context->slot->declineReasons[0].text;
  slotReference(rdram, ctx, runtime);
}

TEST_F(TreeWalkTest, WalksHandedOnInsideWalksNestEightDeep) {
  // A chain of 600 hit nodes: each walk takes 64 levels and hands the 65th
  // on, through the table, to a walk nested in it; the ninth on the thread
  // declines and the translated walk goes on from there.
  constexpr int kChain = 600;
  putQuery();
  for (int i = 0; i < kChain; ++i)
    putNode(nodeAt(i), 0, 0, 0, 5, 1, kTriangles + 0x100 * static_cast<uint32_t>(i),
            {i + 1 < kChain ? nodeAt(i + 1) : 0});
  putWord(nodeAt(kChain - 1) + 24, 0);
  callWith(nodeAt(0));
  GuestEnd start, nested, reference;
  capture(start);
  slotCall = &call;
  slotReference = runtime->lookupFunction(kSphereWalk.walk);
  slotDeepest = 0;
  slotDeclines = 0;
  PS2Runtime::setFunction(kSphereWalk.walk, &walkSlot);
  ctx->pc = kSphereWalk.walk;
  walkSlot(rdram, ctx, runtime.get());
  PS2Runtime::setFunction(kSphereWalk.walk, slotReference);
  capture(nested);
  EXPECT_EQ(slotDeepest, 9u);
  EXPECT_EQ(slotDeclines, static_cast<uint32_t>(kChain - 8 * 64));
  EXPECT_EQ(slotReason, "walks handed on inside walks, eight deep");
  EXPECT_EQ(treeWalkDepth, 0u);
  EXPECT_EQ(word(kCount), static_cast<uint32_t>(kChain));
  restore(start);
  runReference(kSphereWalk.walk);
  capture(reference);
  EXPECT_EQ(differences(nested, reference), "");
}

TEST_F(TreeWalkTest, LeavesAtEachResumePointAndTheReferenceFinishes) {
  struct Case {
    const char* what;
    uint32_t leaveAt;  // the charge that says leave (1-based)
    uint32_t pc;       // offset from u
    bool referenceLeavesThere;
  };
  // Root: 2 triangles, children 1 and 2 (no triangles, no children).
  // Charges: 32 (triangle loop), 8 (after child 1), 32 (child loop), 8.
  const Case cases[] = {
      {"the triangle loop", 1, 24, true},
      {"after a child returned", 2, 124, false},
      {"the child loop", 3, 104, true},
  };
  for (const Walk& w : kWalks) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.what);
      const uint32_t u = w.config->walk + w.config->commonPart;
      putQuery();
      putNode(nodeAt(0), 0, 0, 0, 5, 2, kTriangles, {nodeAt(1), nodeAt(2)});
      putNode(nodeAt(1), 0, 0, 0, 5, 0, kTriangles, {});
      putNode(nodeAt(2), 0, 0, 0, 5, 0, kTriangles, {});
      callWith(nodeAt(0));
      GuestEnd start, whole, left, referenceLeft, finished;
      capture(start);
      ASSERT_TRUE(runBody(w.body));
      capture(whole);
      EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{32, 8, 32, 8}));
      restore(start);
      for (uint32_t i = 1; i < c.leaveAt; ++i) scheduler->answers.push_back(false);
      scheduler->answers.push_back(true);
      ASSERT_TRUE(runBody(w.body));
      scheduler->answers.clear();
      EXPECT_EQ(ctx->pc, u + c.pc);
      capture(left);
      if (c.referenceLeavesThere) {
        restore(start);
        for (uint32_t i = 1; i < c.leaveAt; ++i) scheduler->answers.push_back(false);
        scheduler->answers.push_back(true);
        runReference(w.config->walk);
        scheduler->answers.clear();
        capture(referenceLeft);
        EXPECT_EQ(differences(left, referenceLeft), "");
      }
      restore(left);
      guestThreadState.unwinding = false;
      resumeReference(kTestReturn, kSp);
      capture(finished);
      EXPECT_EQ(differences(finished, whole), "");
    }
  }
}

TEST_F(TreeWalkTest, CheckModeFindsNoMismatch) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.name);
    putQuery();
    putNode(nodeAt(0), 0, 0, 0, 5, 2, kTriangles, {nodeAt(1), 0, nodeAt(2)});
    putNode(nodeAt(1), 0, 0, 0, 5, 0, kTriangles, {});
    putNode(nodeAt(2), 0, 40, 0, 1, 3, kTriangles, {});
    callWith(nodeAt(0));
    const Checked c = throughCheckMode(w.config->walk, w.body, &footprintTree);
    EXPECT_EQ(c.printed, "");
    // The null child handed on reaches the walk's slot again and is checked
    // on its own.
    EXPECT_GE(c.slot.checksDone, 2u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    EXPECT_GE(c.slot.leaveTests, 1u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
  }
}

}  // namespace
}  // namespace zant::test
