// The full-screen effect against its translated reference, with stand-ins
// for the two routines it calls: the packets and registers for several
// buffer sizes and brightnesses, the leaves at each resume point and at
// the calls, the list size the checks allow for, and a decline table.

#include <gtest/gtest.h>

#include <deque>

#include "guest/effect_reference/guest_code.h"
#include "native/effect_full_screen.h"
#include "native/lists_blending.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kAddress = 0x280cbc;
constexpr uint32_t kS = kDisplayLists;
constexpr uint32_t kB = kDisplayLists + lists::kBuilder;
constexpr uint32_t kP = 0x300000;
constexpr uint32_t kOldEnd = 0x310000;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kFirstResult = 0x330000;   // what the first routine returns
constexpr uint32_t kSecondOffset = 0x330004;  // E2 = its a0 plus this

// The cases fill this by position, so the order of the fields matters: reordering them would
// silently change what the tables below mean.
struct Call {
  uint32_t k = 0x40, passes = 1, page = 0x1a0, list = 18;
  int32_t size = 256;
  uint32_t firstResult = 0x12345, secondOffset = 0x40;  // the stand-in routines' answers
};

class EffectTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_effect_reference::installFunctionTable();
  }
  uint64_t get64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, rdram + address, 8);
    return v;
  }
  // The fills come first and the arguments after, because the register loop also covers registers
  // 4 to 8, 29 and 31. Distinct values per register and per word make a stray write or a swapped
  // register show up in a comparison.
  void setUpCall(const Call& c = Call{}) {
    for (uint32_t i = 0; i < 64; i += 4) poke32(kB + i, 0x5b000000 + i);
    poke32(kS + 4, kP);
    poke32(kS + 8 + 4 * c.list, kOldEnd);
    poke32(kFirstResult, c.firstResult);
    poke32(kSecondOffset, c.secondOffset);
    // Covers 0x3000 bytes, more than the 11360 that effectListSize() gives for one pass and 256
    // pixels.
    for (uint32_t i = 0; i < 0x3000; i += 4) poke32(kP + i, 0xc0000000 + i);
    for (int i = 0; i < 32; ++i) ctx->r[i].u64[1] = 0x6600000000000000ull | (uint64_t(i) << 40) | i;
    // Starts at 1 because register 0 must read as zero.
    for (int i = 1; i < 32; ++i) setGpr(i, 0xdead000000000000ull | (uint64_t(i) << 32) | 0x1000u * i);
    setGpr(4, c.k);
    setGpr(5, c.passes);
    setGpr(6, c.page);
    setGpr(7, c.list);
    // Sign-extended, as a 32-bit value is held in the guest's 64-bit registers; a negative size
    // stays negative.
    setGpr(8, static_cast<uint64_t>(static_cast<int64_t>(c.size)));
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    ctx->hi = 0x1111;
    ctx->lo = 0x2222;
  }
};

TEST_F(EffectTest, AgreesWithItsReference) {
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"a 256-pixel buffer", Call{}},
      {"brightness 0 turns the effect off", Call{0, 1, 0x1a0, 18, 256}},
      {"a buffer under 64 pixels: no clear strips", Call{0x40, 1, 0x1a0, 18, 63}},
      {"one clear strip, no back-edge taken", Call{0x40, 1, 0x1a0, 18, 64}},
      {"a size with a remainder in tenths", Call{0xff, 3, 0x123, 24, 200}},
      {"a pass count above 8", Call{0x80, 9, 0x80, 2, 512}},
      {"a brightness above a byte", Call{0x1234, 1, 0x1a0, 18, 256}},
      {"the second packet placed farther by the second routine", Call{0x40, 1, 0x1a0, 18, 256, 7, 0x800}},
      {"the second packet right after the first routine's words", Call{0x40, 1, 0x1a0, 18, 256, 0, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUpCall(c.call);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeEffectFullScreen, kAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    // The zero brightness path ends at this same branch, so both ways through the effect share one
    // return.
    EXPECT_EQ(end.ctx.branch_pc, 0x28213cu);
    EXPECT_EQ(end.ctx.r[29].u64[0], kSp);
  }
}

TEST_F(EffectTest, TheFinalRegistersAndPackets) {
  setUpCall();
  const R5900Context before = *ctx;
  ASSERT_TRUE(runBody(&nativeEffectFullScreen)) << declined;
  const uint32_t endTag = static_cast<uint32_t>(gpr(3));
  // Scratch registers count too: code resumed or checked against the reference sees their final
  // values, so the body has to leave these behind as well.
  const struct {
    int r;
    uint64_t value;
  } rows[] = {{2, kB},         {4, kB + 4 * 18},  {5, endTag + 16u}, {6, endTag},     {7, kB + 4},
              {8, kB + 12},    {9, 0x20000000},   {10, 0x3a0000e6},  {11, kB},        {13, kB},
              {14, kB + 4},    {15, kB + 48}};
  for (const auto& row : rows) EXPECT_EQ(ctx->r[row.r].u64[0], row.value) << "r" << row.r;
  EXPECT_EQ(peek32(kB + 8), endTag) << "v1 is the new end tag";
  EXPECT_EQ(peek32(kS + 8 + 4 * 18), endTag);
  EXPECT_EQ(peek32(kS + 4), endTag + 16);
  // The division by ten leaves its quotient and remainder in lo and hi: 16 * 256 = 4096 gives 409
  // and 6.
  EXPECT_EQ(ctx->lo, 16u * 256 / 10);
  EXPECT_EQ(ctx->hi, 16u * 256 % 10);
  for (const int r : {1, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31})
    EXPECT_EQ(ctx->r[r].u64[0], before.r[r].u64[0]) << "r" << r;
  // The old end tag leads to P, the first packet's header counts its
  // quadwords, and the first A+D write is FRAME_2 with the buffer's width.
  EXPECT_EQ(get64(kOldEnd), uint64_t{kP} << 32 | 0x20000000);
  // The width is held in units of 64 pixels from bit 16 up, so 256 pixels give 4 and the whole
  // word is 0x401a0.
  EXPECT_EQ(get64(kP + 32), (uint64_t{256 / 64} << 16) | 0x1a0);
  EXPECT_EQ(get64(kP + 40), 0x4du);
  EXPECT_EQ(static_cast<uint32_t>(get64(kP)) >> 28, 1u) << "ID cnt";
  // The low bits hold the loop count, 4 strips of 64 pixels for a 256-pixel buffer, and the top
  // digit 3 is the number of registers per strip. At 8 bytes each that is 24 bytes a strip, the
  // same 24 that effectListSize() allows.
  EXPECT_EQ(get64(kP + 112), 0x3400000000000004ull) << "the clear strips' REGLIST tag";
  EXPECT_EQ(get64(kP + 120), 0x441u);
  // The brightness in the additive strips' colour: the second packet's
  // REGLIST tag is the last 416 bytes before t4.
  const uint32_t additive = static_cast<uint32_t>(ctx->r[12].u64[0]) - 416;
  // The mask drops bit 15, the end-of-packet flag, and leaves the loop count of 10 and the five
  // registers to compare.
  EXPECT_EQ(get64(additive) & 0xffffffffffff7fffull, 0x540000000000000aull);
  // The brightness 0x40 appears in each of the three colour bytes.
  EXPECT_EQ(get64(additive + 16), 0xff404040u);
  EXPECT_EQ(get64(additive + 32), 0xffff71006c00ull) << "16 x 1728 on the top row";
}

TEST_F(EffectTest, BrightnessZeroRunsOnlyThePrologueAndEpilogue) {
  // Seven passes, unlike the default of 1, make the copy of a1 in t2 recognisable.
  setUpCall(Call{0, 7, 0x1a0, 18, 256});
  GuestEnd start, end;
  capture(start);
  ASSERT_TRUE(runBody(&nativeEffectFullScreen)) << declined;
  EXPECT_EQ(ctx->r[10].u64[0], 7u) << "t2 = a1";
  EXPECT_EQ(ctx->branch_pc, 0x28213cu);
  EXPECT_EQ(peek32(kS + 4), kP);
  // Only the frame below sp was written.
  capture(end);
  // The 96 bytes of stack frame are blanked in both copies and the registers made equal, so what
  // remains is a comparison of the rest of memory.
  std::memset(end.rdram.data() + kSp - 96, 0, 96);
  std::memset(start.rdram.data() + kSp - 96, 0, 96);
  end.ctx = start.ctx;
  EXPECT_EQ(differences(end, start), "");
}

// A zero in the bytes column means the same as eight passes, the limit at which the pass count
// stops growing the list. Negative counts and sizes are taken as zero, and only whole strips of 64
// pixels add their 24 bytes, so 127 pixels add one strip.
TEST_F(EffectTest, TheListSizeTheChecksAllowFor) {
  const struct {
    int32_t passes, size;
    uint32_t bytes;
  } cases[] = {{1, 0, 3072 + 8192}, {2, 0, 6144 + 8192}, {3, 0, 11264 + 8192}, {0, 0, 8192},
               {-5, 0, 8192},       {8, 640, 0},       {9, 640, 0},          {1, -64, 3072 + 8192},
               {1, 127, 3072 + 24 + 8192}};
  const uint32_t eight = effectListSize(8, 640);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passes);
    EXPECT_EQ(effectListSize(c.passes, c.size), c.bytes != 0 ? c.bytes : eight);
  }
  EXPECT_EQ(eight, 1024 + 128 * (16 + 24 + 40 + 72 + 9 * 16 + 9 * 32 + 9 * 64 + 9 * 128) + 24 * 10 + 8192);
}

TEST_F(EffectTest, LeavingAtEachResumePointAndCall) {
  // 256 pixels: three clear back-edges, nine shrink back-edges, the two
  // calls, then nine additive back-edges.
  const struct {
    uint32_t charges;
    uint32_t pc;
  } cases[] = {{1, 0x28111c}, {3, 0x28111c}, {4, 0x2815ac}, {12, 0x2815ac}, {13, 0x1e5d3c},
               {14, 0x1eb20c}, {15, 0x281e18}, {23, 0x281e18}};
  // Charges are numbered in running order: 1 to 3 clear, 4 to 12 shrink, 13 and 14 the calls, 15
  // to 23 additive. Each loop is tried at its first and last back-edge.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charges);
    setUpCall();
    // The scheduler says no until the chosen charge and yes there; for 4 that is three times
    // false, then true.
    std::deque<bool> answers(c.charges - 1, false);
    answers.push_back(true);
    GuestEnd start, whole, left, referenceLeft, finished;
    capture(start);
    ASSERT_TRUE(runBody(&nativeEffectFullScreen)) << declined;
    capture(whole);
    restore(start);
    scheduler->answers = answers;
    // Leaving early still counts as handled, so the body returns true here and only pc tells where
    // it stopped.
    ASSERT_TRUE(runBody(&nativeEffectFullScreen));
    EXPECT_EQ(ctx->pc, c.pc);
    capture(left);
    restore(start);
    scheduler->answers = answers;
    runReference(kAddress);
    capture(referenceLeft);
    EXPECT_EQ(differences(left, referenceLeft), "");
    restore(left);
    // The flag belongs to the leave just taken. It and any unused answers are cleared so that the
    // reference, resumed from the body's state, runs to its end and can be compared with the
    // uninterrupted run.
    guestThreadState.unwinding = false;
    scheduler->answers.clear();
    resumeReference(kTestReturn, kSp);
    capture(finished);
    EXPECT_EQ(differences(finished, whole), "");
  }
}

TEST_F(EffectTest, PassesCheckMode) {
  for (const Call& c : {Call{}, Call{0, 1, 0x1a0, 18, 256}, Call{0x20, 2, 0x100, 24, 63}}) {
    SCOPED_TRACE(c.size);
    setUpCall(c);
    const Checked checked = throughCheckMode(kAddress, &nativeEffectFullScreen, &footprintEffectFullScreen);
    EXPECT_EQ(checked.printed, "");
    EXPECT_EQ(checked.slot.checksDone, 1u);
    EXPECT_EQ(checked.slot.mismatches, 0u);
    // Brightness 0 charges nothing, so there is nothing to leave at.
    EXPECT_EQ(checked.slot.leaveTests, c.k != 0 ? 1u : 0u);
  }
}

TEST_F(EffectTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  constexpr const char* kEntry = "the frame table's entry is not in main memory";
  constexpr const char* kTag = "the tag the frame table's entry points at is not in main memory";
  constexpr const char* kPast = "the list would reach past main memory";
  constexpr const char* kOver = "the list lies over the builder, the frame table's entry or the stack";
  struct Case {
    const char* reason;
    void (*breakIt)(EffectTest&);
  };
  // The default call needs 11360 bytes, so a list starting at 0x01fff000 has just 4096 before main
  // memory ends. A tag at 0x01fffff8 has 8 bytes left of the 16 it takes, and the entry row picks
  // a list index that puts the entry at 0x10000000.
  const Case cases[] = {
      {"the stack is not in main memory", [](EffectTest& t) { t.setGpr(29, 0x200); }},
      {"the stack is not in main memory", [](EffectTest& t) { t.setGpr(29, 0x70001000); }},
      {"the stack is not in main memory", [](EffectTest& t) { t.setGpr(29, 0x1fffffff); }},
      {kEntry, [](EffectTest& t) { t.setGpr(7, (0x10000000 - kS - 8) / 4); }},
      {kTag, [](EffectTest& t) { t.poke32(kS + 8 + 4 * 18, 0x70000000); }},
      {kTag, [](EffectTest& t) { t.poke32(kS + 8 + 4 * 18, 0xfffffff1); }},
      {kTag, [](EffectTest& t) { t.poke32(kS + 8 + 4 * 18, 0x01fffff8); }},
      {kPast, [](EffectTest& t) { t.poke32(kS + 4, 0x01fff000); }},
      {kPast, [](EffectTest& t) { t.poke32(kS + 4, 0x0fffff00); }},
      {kOver, [](EffectTest& t) { t.poke32(kS + 4, kS - 0x1000); }},
      {kOver, [](EffectTest& t) { t.poke32(kS + 4, kSp - 0x100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    setUpCall();
    c.breakIt(*this);
    GuestEnd before, after;
    // Taken after the breakage, so the row's own poke does not count as a difference.
    capture(before);
    EXPECT_FALSE(runBody(&nativeEffectFullScreen));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test
