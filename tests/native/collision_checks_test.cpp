// The collision queries' checks: each check broken alone declines with its
// own text and leaves the guest state as it was; calls that pass the checks
// get past them; the footprints name the areas the calls write.

#include <gtest/gtest.h>

#include "native/body_memory.h"
#include "native/collision_calls.h"
#include "native/native_bodies.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Puts the shared argument checks of the segment and sphere queries through tables of calls, each
// row altering one valid call laid out by validCall(). The first test expects a decline and
// compares the guest state around the body's run, the second expects the checks to return null,
// and the third reads the ranges that the two footprint functions fill in. The addresses keep the
// stack, query, list and objects apart, so a row's own change decides the outcome. Fixture state
// carries over from row to row, which is why validCall() runs before each change.
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
// The count word lies at a fixed distance below gp, so a row moves it through register 28: gp = X
// + 5708 puts the word at X.
constexpr uint32_t kCount = kGp - 5708;
constexpr uint32_t kQuery = 0x200000;
constexpr uint32_t kList = 0x210000;
constexpr uint32_t kObjects = 0x220000;
constexpr uint32_t kEdgeTable = 0x4721a0;
// Bytes used below sp. The segment's area reaches 32 bytes lower than the sphere's, and an object
// ending inside that gap fails for the segment yet passes for the sphere.
constexpr uint32_t kSegmentStack = 3472;
constexpr uint32_t kSphereStack = 3440;

// These are compared by content with what the checks return, so rewording a check's text means
// changing it here too.
constexpr const char* kStackText = "the stack outside main memory, or not aligned";
constexpr const char* kQueryText = "the query or the count outside main memory and the scratchpad";
constexpr const char* kInterruptsText = "interrupts are off already (the matrix routine's other way)";
constexpr const char* kTableText = "the table of edges outside main memory, or where the call writes";
constexpr const char* kListText = "the list of objects outside main memory, or where the call writes";
constexpr const char* kObjectText = "an object outside main memory, or where the call writes";

// The rows of kBreakages change only what validCall() writes: argument registers, gp, sp, the two
// list words and the interrupt bit. A row that alters anything else would leak into the rows after
// it unless validCall() resets that too.
class CollisionCheckTest : public BodyTest {
 public:
  // Two objects in a list, a query in main memory, interrupts on.
  void validCall() {
    setGpr(4, kQuery);
    setGpr(5, 2);
    setGpr(6, kList);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    putWord(kList, kObjects);
    putWord(kList + 4, kObjects + 0x100);
    ctx->cop0_status |= R5900Context::kStatusEie;
  }
};

// The rows' numbers follow from the sizes: a query takes 132 bytes with its results from 64 on, an
// object 140, the edge table 24. A query at 0x2000000 - 128 thus has its last word past main
// memory's end, and an object at kCount - 136 has its last word on the count. The lambdas capture
// nothing, so they convert to plain function pointers.
struct Breakage {
  const char* what;
  void (*breakIt)(CollisionCheckTest&);
  const char* segmentText;  // null: the segment query passes its checks
  const char* sphereText;
};

// Each row breaks exactly one check of a valid call.
const Breakage kBreakages[] = {
    {"sp 8 past a multiple of 16", [](CollisionCheckTest& t) { t.setGpr(29, kSp + 8); }, kStackText, kStackText},
    {"the stack area below main memory", [](CollisionCheckTest& t) { t.setGpr(29, 0xd00); }, kStackText, kStackText},
    {"the stack in the scratchpad", [](CollisionCheckTest& t) { t.setGpr(29, 0x70003ff0); }, kStackText, kStackText},
    {"the stack's top word special",
     [](CollisionCheckTest& t) { t.setGpr(29, 0x10000010); }, kStackText, kStackText},
    {"the stack's bottom word special",
     [](CollisionCheckTest& t) { t.setGpr(29, 0x10010010); }, kStackText, kStackText},
    {"the query past main memory's end",
     [](CollisionCheckTest& t) { t.setGpr(4, 0x2000000 - 128); }, kQueryText, kQueryText},
    {"the query in a device's registers", [](CollisionCheckTest& t) { t.setGpr(4, 0x10003000); }, kQueryText, kQueryText},
    {"the count word past the scratchpad's end",
     [](CollisionCheckTest& t) { t.setGpr(28, 0x70004000 + 5708 - 2); }, kQueryText, kQueryText},
    {"interrupts off",
     [](CollisionCheckTest& t) { t.ctx->cop0_status &= ~R5900Context::kStatusEie; }, kInterruptsText, kInterruptsText},
    {"the edge table in the stack area: the sphere's alone",
     [](CollisionCheckTest& t) { t.setGpr(29, kEdgeTable + 0x100); }, nullptr, kTableText},
    {"the edge table meeting the count word",
     [](CollisionCheckTest& t) { t.setGpr(28, kEdgeTable + 20 + 5708); }, nullptr, kTableText},
    {"the edge table meeting the query's results",
     [](CollisionCheckTest& t) { t.setGpr(4, kEdgeTable - 64 - 64); }, nullptr, kTableText},
    {"more than 0x10000 objects", [](CollisionCheckTest& t) { t.setGpr(5, 0x10001); }, kListText, kListText},
    {"the list in the scratchpad", [](CollisionCheckTest& t) { t.setGpr(6, 0x70000000); }, kListText, kListText},
    {"the list over the query's results",
     [](CollisionCheckTest& t) { t.setGpr(6, kQuery + 128); }, kListText, kListText},
    {"the list's last word in the stack area",
     [](CollisionCheckTest& t) { t.setGpr(6, kSp - kSphereStack - 4); }, kListText, kListText},
    {"the second object meeting the count word",
     [](CollisionCheckTest& t) { t.putWord(kList + 4, kCount - 136); }, kObjectText, kObjectText},
    {"an object past main memory's end",
     [](CollisionCheckTest& t) { t.putWord(kList, 0x2000000 - 136); }, kObjectText, kObjectText},
    {"an object overlapping the query's results",
     [](CollisionCheckTest& t) { t.putWord(kList + 4, kQuery - 8); }, kObjectText, kObjectText},
    {"an object in the segment's stack area below the sphere's",
     [](CollisionCheckTest& t) { t.putWord(kList, kSp - kSphereStack - 140); }, kObjectText, nullptr},
};

TEST_F(CollisionCheckTest, EachBrokenCheckDeclinesWithItsTextAndWritesNothing) {
  struct Query {
    const char* name;
    NativeBody body;
    uint32_t stack;
    // Zero stands for a query that uses no edge table; the three table rows then pass for the
    // segment.
    uint32_t table;
    // A pointer to member picks the column of expected texts, so one loop serves both queries.
    const char* Breakage::*text;
  };
  const Query queries[] = {{"segment", &nativeCollisionSegment, kSegmentStack, 0, &Breakage::segmentText},
                           {"sphere", &nativeCollisionSphere, kSphereStack, kEdgeTable, &Breakage::sphereText}};
  for (const Query& q : queries) {
    for (const Breakage& b : kBreakages) {
      SCOPED_TRACE(std::string(q.name) + ": " + b.what);
      validCall();
      // Shows that the row's change, and nothing left from an earlier row, causes the decline that
      // follows.
      ASSERT_EQ(checkCollisionCall(call, ctx, q.stack, q.table), nullptr) << "the valid call";
      b.breakIt(*this);
      const char* expected = b.*(q.text);
      const char* got = checkCollisionCall(call, ctx, q.stack, q.table);
      EXPECT_STREQ(got == nullptr ? "(passes)" : got, expected == nullptr ? "(passes)" : expected);
      // The body is not run on a call that passes, since the objects in the list have no trees set
      // up here.
      if (expected == nullptr) continue;
      // Captured after the breakage, so the comparison covers only what the declining body itself
      // did.
      GuestEnd before, after;
      capture(before);
      EXPECT_FALSE(runBody(q.body));
      EXPECT_EQ(declined, expected);
      capture(after);
      EXPECT_EQ(differences(after, before), "");
    }
  }
}

TEST_F(CollisionCheckTest, CallsThatPassTheChecks) {
  struct Case {
    const char* what;
    void (*setUp)(CollisionCheckTest&);
  };
  // Several cases touch a forbidden area without entering it: an object at kSp - kSegmentStack -
  // 140 ends where the stack area starts, and one at kQuery + 64 - 140 ends where the results
  // start. The list of 0x10000 words runs from 0x210000 to 0x250000, over the object at 0x220000,
  // and still passes: lists and objects are held against what the call writes, not against each
  // other.
  const Case cases[] = {
      {"two objects in main memory", [](CollisionCheckTest&) {}},
      {"no objects: the list and the objects are not looked at",
       [](CollisionCheckTest& t) {
         t.setGpr(5, 0);
         // A device register address would fail the list check if the count were not zero.
         t.setGpr(6, 0x10003000);
       }},
      {"a negative count of objects", [](CollisionCheckTest& t) { t.setGpr(5, 0xffffffff80000000ull); }},
      {"the query and the count word in the scratchpad",
       [](CollisionCheckTest& t) {
         t.setGpr(4, 0x70000100);
         t.setGpr(28, 0x70003000 + 5708);
       }},
      {"the query at the scratchpad's alias with bit 31 set", [](CollisionCheckTest& t) { t.setGpr(4, 0xf0000100); }},
      {"a query not a multiple of 16", [](CollisionCheckTest& t) { t.setGpr(4, kQuery + 4); }},
      {"0x10000 objects, all the same one",
       [](CollisionCheckTest& t) {
         t.setGpr(5, 0x10000);
         for (uint32_t i = 0; i < 0x10000; ++i) t.putWord(kList + 4 * i, kObjects);
       }},
      {"an object just above the stack",
       [](CollisionCheckTest& t) { t.putWord(kList, kSp); }},
      {"an object just below the segment's stack area",
       [](CollisionCheckTest& t) { t.putWord(kList, kSp - kSegmentStack - 140); }},
      {"an object over the query's unwritten part",
       [](CollisionCheckTest& t) { t.putWord(kList, kQuery + 64 - 140); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    validCall();
    c.setUp(*this);
    EXPECT_EQ(checkCollisionCall(call, ctx, kSegmentStack, 0), nullptr);
    EXPECT_EQ(checkCollisionCall(call, ctx, kSphereStack, kEdgeTable), nullptr);
  }
}

TEST_F(CollisionCheckTest, FootprintsNameTheStackTheResultsAndTheCount) {
  validCall();
  struct Case {
    const char* what;
    FootprintFunction footprint;
    uint32_t stack;
  };
  const Case cases[] = {{"segment", &footprintCollisionSegment, kSegmentStack},
                        {"sphere", &footprintCollisionSphere, kSphereStack}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Footprint footprint{};
    c.footprint(ctx, &call, &footprint);
    ASSERT_EQ(footprint.count, 3u);
    EXPECT_EQ(footprint.ranges[0].address, kSp - c.stack);
    EXPECT_EQ(footprint.ranges[0].size, c.stack);
    // The query's first 64 bytes are input. The results run from 64 through the word at 128, which
    // makes 68 bytes.
    EXPECT_EQ(footprint.ranges[1].address, kQuery + 64);
    EXPECT_EQ(footprint.ranges[1].size, 68u);
    EXPECT_EQ(footprint.ranges[2].address, kCount);
    EXPECT_EQ(footprint.ranges[2].size, 4u);
  }
}

}  // namespace
}  // namespace zant::test
