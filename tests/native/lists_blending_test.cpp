// The two blending bodies against their translated references: the packets,
// end tags, structure fields and registers of both, the cases the pointers
// can meet in, and a decline table.

#include <gtest/gtest.h>

#include "guest/lists_blending_reference/guest_code.h"
#include "native/lists_blending.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Runs two native blending bodies on a prepared guest state and compares the outcome with the
// reference functions and with hand-written values. setUpCall builds that state: a structure
// holding a packet cursor and two end-tag addresses, old packet tags, two argument values and
// marked registers. A test then alters the one thing its case is about, so any change has to come
// after setUpCall, which would overwrite it. The tests loop over kBodies and take the differences
// between the two bodies from their BlendingBody constants.
constexpr uint32_t kS = kDisplayLists;
constexpr uint32_t kP = 0x300000;
constexpr uint32_t kE1 = 0x310000;
constexpr uint32_t kE2 = 0x310100;
constexpr uint32_t kAlpha = 0x320000;
constexpr uint32_t kTest = 0x320010;
constexpr uint32_t kSp = 0x1f0000;
// What the guest left in the two packets' DMA tags: bits the write keeps
// (16-25 and the ADDR word) and bits it replaces.
constexpr uint64_t kOldTag = 0x89abcdefffffffffull;
// Worked out from kOldTag: the low word ffffffff keeps bits 16-25 (03ff0000), gets 1 in its top
// four bits (10000000) and 3 in its low 16 bits, which gives 13ff0003. The upper word 89abcdef
// stays as it was.
constexpr uint64_t kKeptTag = 0x89abcdef13ff0003ull;

// The function address, the return jump and the test flag are read through constants, so a row
// must pair a body with its own constants. The footprint is needed by the check mode test alone.
struct Body {
  const char* name;
  NativeBody body;
  FootprintFunction footprint;
  const BlendingBody* constants;
};
const Body kBodies[] = {{"lists: blending", &nativeListsBlending, &footprintListsBlending, &kListsBlending},
                        {"lists: blending, test", &nativeListsBlendingTest, &footprintListsBlendingTest,
                         &kListsBlendingTest}};

class BlendingTest : public BodyTest {
 public:
  // The base rig comes up first. The installed table is what lets the comparisons run the
  // reference by the address in constants->function.
  void SetUp() override {
    BodyTest::SetUp();
    zt_lists_blending_reference::installFunctionTable();
  }
  // A failed ASSERT here returns from put64 only; the calling test goes on with the word
  // unwritten.
  void put64(uint32_t address, uint64_t v) {
    uint8_t* p = NativeCall::guestPointer(call, address, 8);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, &v, 8);
  }
  // There is no null check, so the address must translate for 8 bytes.
  uint64_t get64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, NativeCall::guestPointer(call, address, 8), 8);
    return v;
  }
  // Reads 8 bytes and keeps the low four, which are the word at the address on a little-endian
  // host. The four bytes after it must be readable too.
  uint32_t get32(uint32_t address) const { return static_cast<uint32_t>(get64(address)); }

  // Starts from valid pointers even for decline cases, because put64 has to reach p and p + 80.
  // Those are the places of the two packets' tags, 80 bytes apart.
  void setUpCall(uint32_t p = kP, uint32_t e1 = kE1, uint32_t e2 = kE2, uint64_t a1 = kTest) {
    // Each word carries its own offset, so a field the body must leave alone can be recognised
    // later: offset 772 is 0x304 and holds 0x5a000304. The three pointers have to be poked after
    // this fill.
    for (uint32_t i = 0; i < lists::kSize; i += 4) poke32(kS + i, 0x5a000000 + i);
    poke32(kS + lists::kPacketCursor, p);
    poke32(kS + lists::kFirstEndTag, e1);
    poke32(kS + lists::kSecondEndTag, e2);
    put64(p, kOldTag);
    put64(p + 80, kOldTag);
    put64(kAlpha, 0x0123456789abcdefull);
    put64(kTest, 0x0000000000031234ull);
    // The upper 64 bits get a different mark per register, so a body that writes or copies a full
    // 128-bit register is noticed.
    for (int i = 0; i < 32; ++i) ctx->r[i].u64[1] = 0x6600000000000000ull | (uint64_t(i) << 40) | i;
    // Distinct low halves with a nonzero high word show a wrong source register or a lost high
    // word. Register 0 is left out, and the registers with a role in the call are set afterwards.
    for (int i = 1; i < 32; ++i) setGpr(i, 0xdead000000000000ull | (uint64_t(i) << 32) | 0x1000u * i);
    setGpr(4, kAlpha);
    setGpr(5, a1);
    // The body with the test flag stores this value in its frame word at sp - 16; the structure
    // test looks for it there.
    setGpr(16, 0x1122334455667788ull);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }
};

TEST_F(BlendingTest, AgreesWithItsReference) {
  struct Case {
    const char* name;
    uint32_t p, e1, e2;
    uint64_t a1;
    uint32_t sp;
  };
  // The pointers meet on purpose in some rows. The packets' last write ends at P + 144, so an end
  // tag there touches them without overlapping. With sp = E1 + 16 the frame word at sp - 16 is E1
  // itself, and the result then depends on the order of the two stores.
  const Case cases[] = {
      {"two lists apart", kP, kE1, kE2, kTest, kSp},
      {"the second TEST_1 by default (a1 = 0)", kP, kE1, kE2, 0, kSp},
      {"a1's high word is not part of the address", kP, kE1, kE2, 0xffffffff00000000ull | kTest, kSp},
      {"E1 equal to E2", kP, kE1, kE1, kTest, kSp},
      {"the end tags right after the packets", kP, kP + 144, kP + 160, kTest, kSp},
      {"the packets in the scratchpad", 0x70000100, kE1, kE2, kTest, kSp},
      {"a packet cursor with bit 31 set", 0x80300000, kE1, kE2, kTest, kSp},
      {"the frame word inside the first end tag", kP, kE1, kE2, kTest, kE1 + 16},
      {"the stack pointer's high word set", kP, kE1, kE2, kTest, kSp},
  };
  for (const Body& b : kBodies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + c.name);
      setUpCall(c.p, c.e1, c.e2, c.a1);
      setGpr(29, c.sp);
      // The case's name is the switch: only a name containing "high word set" gets the nonzero
      // upper half, so renaming that row would drop its condition without failing. The a1 row does
      // not contain the phrase.
      if (std::string(c.name).find("high word set") != std::string::npos) setGpr(29, 0x12345678ull << 32 | c.sp);
      GuestEnd end;
      EXPECT_EQ(bodyAgainstReference(b.body, b.constants->function, &end), "");
      EXPECT_EQ(end.ctx.pc, kTestReturn);
      EXPECT_EQ(end.ctx.branch_pc, b.constants->returnJump);
      EXPECT_TRUE(scheduler->charges.empty());
    }
  }
}

TEST_F(BlendingTest, PacketsEndTagsAndStructureFollowTheSteps) {
  for (const Body& b : kBodies) {
    SCOPED_TRACE(b.name);
    setUpCall();
    ASSERT_TRUE(runBody(b.body)) << declined;
    // With the test flag the value comes from memory at a1, where setUpCall put 0x31234; the other
    // body writes its constant 0x5150b.
    const uint64_t second = b.constants->test ? 0x31234u : 0x5150bu;
    // A packet is a 16-byte tag, three quadwords of data (P + 16 to P + 63) and room for the next
    // end tag at P + 64, 80 bytes in total. An end tag receives its packet's address in the upper
    // word.
    const struct {
      uint32_t at;
      uint64_t value;
    } words[] = {
        {kP, kKeptTag},           {kP + 8, 0x5000000300000000ull}, {kP + 16, 0x1000000000008002ull},
        {kP + 24, 14},            {kP + 32, 0x8000000064ull},      {kP + 40, 0x42},
        {kP + 48, 0x5008b},       {kP + 56, 0x47},                 {kP + 64, 0},
        {kP + 80, kKeptTag},      {kP + 88, 0x5000000300000000ull}, {kP + 112, 0x0123456789abcdefull},
        {kP + 128, second},       {kP + 136, 0x47},                {kE1, uint64_t{kP} << 32 | 0x20000000},
        {kE1 + 8, 0},             {kE2, uint64_t{kP + 80} << 32 | 0x20000000}, {kE2 + 8, 0},
    };
    for (const auto& w : words) EXPECT_EQ(get64(w.at), w.value) << std::hex << w.at;
    // The cursor moves by two packets, 2 x 80 = 160, and the end-tag addresses at 80 and 104 move
    // to P + 64 and P + 144. Offsets 8 and 772 must still hold the fill.
    const struct {
      uint32_t offset, value;
    } fields[] = {{4, kP + 160},   {80, kP + 64}, {104, kP + 144}, {752, kP + 80},   {756, kP + 160},
                  {760, kP + 144}, {764, ~0u},    {768, 1},        {784, 0},         {792, 0},
                  {796, 0},        {800, 0},      {8, 0x5a000008}, {772, 0x5a000304}};
    for (const auto& f : fields) EXPECT_EQ(get32(kS + f.offset), f.value) << "+" << f.offset;
    EXPECT_EQ(get64(kSp - 16), b.constants->test ? 0x1122334455667788ull : 0u) << "the frame word";
  }
}

TEST_F(BlendingTest, TheFinalRegistersOfBothBodies) {
  // The upper word is not the sign extension of kAlpha, so the copies expected in r24 or r25 prove
  // a full 64-bit move.
  const uint64_t callerA0 = 0xffffffff00000000ull | kAlpha;
  const uint64_t gif = 0x1000000000000000ull;
  struct Row {
    int r;
    uint64_t blending, test;  // ~0: unchanged
  };
  // All ones is reserved as the mark for "compare with the value before the call", so it cannot
  // serve as an expected result.
  const uint64_t same = ~uint64_t{0};
  const Row rows[] = {{2, 0x457800, 0x457800},         {3, kP + 144, kP + 144}, {4, kP + 160, kP + 160},
                      {5, 0x457804, 0x457804},         {6, kP + 144, kP + 144}, {7, 0x45780c, 0x457830},
                      {8, 0x457578, 0x457578},         {9, 0x20000000, 0x20000000}, {10, 0x5150b, 0x457800},
                      {11, 0x45780c, 0x45780c},        {12, gif, gif},          {13, 14, 14},
                      {14, 0x450000, 0x450000},        {15, 0x450000, gif},     {24, callerA0, 0x450000},
                      {25, same, callerA0},            {16, same, same},        {29, same, kSp}};
  for (const Body& b : kBodies) {
    SCOPED_TRACE(b.name);
    setUpCall();
    setGpr(4, callerA0);
    // The body with the test flag must end with sp equal to kSp, its upper word gone. Without a
    // nonzero upper word here that loss would not show.
    if (b.constants->test) setGpr(29, 0x77ull << 32 | kSp);
    const R5900Context before = *ctx;
    ASSERT_TRUE(runBody(b.body)) << declined;
    for (const Row& row : rows) {
      const uint64_t want = b.constants->test ? row.test : row.blending;
      EXPECT_EQ(ctx->r[row.r].u64[0], want == same ? before.r[row.r].u64[0] : want) << "r" << row.r;
    }
    for (int i = 0; i < 32; ++i) EXPECT_EQ(ctx->r[i].u64[1], before.r[i].u64[1]) << "upper half of r" << i;
    EXPECT_EQ(ctx->pc, kTestReturn);
    EXPECT_FALSE(ctx->in_delay_slot);
  }
}

// For the scratchpad case, 0x70000100 loses its top four bits and becomes 0x100; the second packet
// is 80 bytes on, at 0x150.
TEST_F(BlendingTest, EdgesOfTheEndTagsAndTheDefaultTest) {
  // The end tags keep the low 28 bits of their target.
  setUpCall(0x70000100);
  ASSERT_TRUE(runBody(&nativeListsBlending)) << declined;
  EXPECT_EQ(get64(kE1), uint64_t{0x00000100} << 32 | 0x20000000);
  EXPECT_EQ(get64(kE2), uint64_t{0x00000150} << 32 | 0x20000000);
  // E1 = E2: the second list's tag to P + 80 is what stays.
  setUpCall(kP, kE1, kE1);
  ASSERT_TRUE(runBody(&nativeListsBlendingTest)) << declined;
  EXPECT_EQ(get64(kE1), uint64_t{kP + 80} << 32 | 0x20000000);
  // a1 = 0: the default TEST_1, not what lies at address 0.
  setUpCall(kP, kE1, kE2, 0);
  put64(0, 0x7777);
  ASSERT_TRUE(runBody(&nativeListsBlendingTest)) << declined;
  EXPECT_EQ(get64(kP + 128), 0x5150bu);
}

TEST_F(BlendingTest, BothBodiesPassCheckMode) {
  for (const Body& b : kBodies) {
    for (const uint64_t a1 : {uint64_t{kTest}, uint64_t{0}}) {
      SCOPED_TRACE(std::string(b.name) + (a1 == 0 ? ", a1 = 0" : ""));
      setUpCall(kP, kE1, kE2, a1);
      const Checked c = throughCheckMode(b.constants->function, b.body, b.footprint);
      EXPECT_EQ(c.printed, "");
      EXPECT_EQ(c.slot.checksDone, 1u);
      EXPECT_EQ(c.slot.mismatches, 0u);
      // Neither side charges a cycle, so there is nothing to leave at.
      EXPECT_EQ(c.slot.leaveTests + c.slot.leaveTestsDropped, 0u);
    }
  }
}

TEST_F(BlendingTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  constexpr const char* kMemory = "a packet, an end tag, an argument or the frame is not in memory";
  constexpr const char* kApart = "the packets, the end tags, the structure and the frame are not apart";
  constexpr const char* kArgument = "an argument is in what the routine writes";
  struct Case {
    const char* reason;
    bool testOnly;
    uint32_t structure;
    // A plain function pointer, so the lambdas cannot capture and must reach the fixture through
    // their parameter.
    void (*breakIt)(BlendingTest&);
  };
  // The bad values sit near limits. The first cursor works out to 0x1fffff70, whose 144 bytes end
  // at 0x20000000; an end tag at 0x70003ff8 needs 16 bytes but has 8 left in the scratchpad; sp
  // 0x10000018 puts the frame word at 0x10000008. An argument is 8 bytes long, so E1 + 12 overlaps
  // the tag's last four.
  const Case cases[] = {
      {"the display lists' structure is not in main memory", false, 0x70000000, [](BlendingTest&) {}},
      {"the display lists' structure is not in main memory", false, 0x12000000, [](BlendingTest&) {}},
      {kMemory, false, kS, [](BlendingTest& t) { t.poke32(kS + 4, 0x1ffffff0 - 143 + 15); }},
      {kMemory, false, kS, [](BlendingTest& t) { t.poke32(kS + 80, 0x10000000); }},
      {kMemory, false, kS, [](BlendingTest& t) { t.poke32(kS + 104, 0x70003ff8); }},
      {kMemory, false, kS, [](BlendingTest& t) { t.setGpr(4, 0x1ffffffc); }},
      {kMemory, true, kS, [](BlendingTest& t) { t.setGpr(5, 0x12000000); }},
      {kMemory, true, kS, [](BlendingTest& t) { t.setGpr(29, 0x10000018); }},
      {kApart, false, kS, [](BlendingTest& t) { t.poke32(kS + 4, kS + 800); }},
      {kApart, false, kS, [](BlendingTest& t) { t.poke32(kS + 80, kP + 128); }},
      {kApart, false, kS, [](BlendingTest& t) { t.poke32(kS + 104, kS + 792); }},
      {kArgument, false, kS, [](BlendingTest& t) { t.setGpr(4, kE1 + 12); }},
      {kArgument, false, kS, [](BlendingTest& t) { t.setGpr(4, kS + 4); }},
      {kArgument, true, kS, [](BlendingTest& t) { t.setGpr(5, kP + 136); }},
      {kArgument, true, kS, [](BlendingTest& t) { t.setGpr(4, kSp - 12); }},
  };
  for (const Body& b : kBodies) {
    for (const Case& c : cases) {
      if (c.testOnly && !b.constants->test) continue;
      SCOPED_TRACE(std::string(b.name) + ": " + c.reason);
      setUpCall();
      c.breakIt(*this);
      // The structure's address is a constant of the body, not an argument, so a bad one can only
      // be tried by calling listsBlending with an altered copy.
      BlendingBody constants = *b.constants;
      constants.structure = c.structure;
      GuestEnd before, after;
      // Captured after the case has spoiled its input, so the final comparison sees only what the
      // body itself changed.
      capture(before);
      // A fresh slot makes entry 0 this case's reason and not one left by the case before.
      slot = NativeSlot{};
      EXPECT_FALSE(listsBlending(ctx, &call, constants));
      EXPECT_STREQ(slot.declineReasons[0].text, c.reason);
      capture(after);
      EXPECT_EQ(differences(after, before), "");
    }
  }
  // Without a decline operation the body still fails, quietly.
  setUpCall();
  setGpr(4, 0x1ffffffc);
  call.decline = nullptr;
  EXPECT_FALSE(runBody(&nativeListsBlending));
}

}  // namespace
}  // namespace zant::test
