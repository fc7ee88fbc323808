// The translation sampler against its reference: the function, its cursor,
// key search and binary search as reference functions at their addresses,
// over channels built from the layout the function reads.

#include <gtest/gtest.h>

#include <bit>
#include <deque>

#include "guest/translation_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Each test builds a small animation channel in guest memory, runs the native body on it and
// compares the end state with that of the reference run from the same start. The fixture's
// channelCall is the common entry: it writes the pointer chain, the channel, the kept index and
// the threshold, then seeds the registers. It must run before a body or reference run, and a test
// that wants a broken or different state changes it afterwards. Further tests interrupt the body
// at each charge, run it through check mode and break its preconditions one at a time.
constexpr uint32_t kAddress = 0x1a5340;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
// The kept index and the threshold are found relative to gp, so a case that moves gp moves both of
// them.
constexpr uint32_t kKept = kGp - 6344;
constexpr uint32_t kThreshold = kGp - 26200;
constexpr uint32_t kAnimation = 0x200000;
constexpr uint32_t kTable = 0x200100;
constexpr uint32_t kChannelIndex = 3;
constexpr uint32_t kChannel = 0x200200;
constexpr uint32_t kResult = 0x210000;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class TranslationTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_translation_reference::installFunctionTable();
  }
  // A channel of the given key times whose key m is (m + 1, -(m + 1), 100 m).
  void channelCall(std::vector<uint16_t> times, float time, int32_t kept = 0, float threshold = 0.001f,
                   uint32_t channel = kChannel) {
    putWord(kAnimation + 20, kTable);
    // The table holds offsets from its own start, not addresses: the default channel is stored as
    // 0x200200 - 0x200100 = 0x100.
    putWord(kTable + 4 * kChannelIndex, channel - kTable);
    const uint32_t n = static_cast<uint32_t>(times.size());
    // The channel is all halfwords: the count, then the n times, then three halfwords per key.
    // With five keys the times start at byte 2 and the keys at byte 12.
    std::vector<uint16_t> halves{static_cast<uint16_t>(n)};
    halves.insert(halves.end(), times.begin(), times.end());
    for (uint32_t m = 0; m < n; ++m) {
      halves.push_back(static_cast<uint16_t>(m + 1));
      // The y values are negative halfwords, 0xffff for key 0, so a load without sign extension
      // would give 65535 instead of -1.
      halves.push_back(static_cast<uint16_t>(-static_cast<int>(m + 1)));
      halves.push_back(static_cast<uint16_t>(100 * m));
    }
    halves.push_back(0x7777);
    halves.push_back(0x7777);
    if (uint8_t* p = NativeCall::guestPointer(call, channel, 2 * static_cast<uint32_t>(halves.size())))
      std::memcpy(p, halves.data(), 2 * halves.size());
    // Written after the channel on purpose: a channel laid over this word has two of its times
    // replaced by the kept index.
    putWord(kKept, static_cast<uint32_t>(kept));
    putWord(kThreshold, bits(threshold));
    // Known fill below sp and in the result shows which bytes a run has written. The checkpoint
    // test looks for 0x66666666 in the frame, and w must change from 0x55555555 to 0.
    std::memset(rdram + kSp - 400, 0x66, 400);
    std::memset(rdram + kResult, 0x55, 16);
    setGpr(4, kAnimation);
    setGpr(5, kResult);
    setGpr(6, kChannelIndex);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    ctx->f[12] = time;
    // Registers get distinct non-zero values so that a lost or stray write shows up in the
    // comparison. f20 must also come back as -3.0 on return.
    ctx->f[20] = -3.0f;
    ctx->f[0] = 7.0f;
    ctx->f[1] = 9.0f;
    ctx->fcr31 = 0x01000000;
    ctx->hi = 0x1234;
    ctx->lo = 0x5678;
    for (int i = 7; i < 12; ++i) {
      ctx->r[i].u64[0] = 0x4444000000000000ull | static_cast<uint64_t>(i);
      ctx->r[i].u64[1] = 0x3333000000000000ull | static_cast<uint64_t>(i);
    }
    for (int i = 16; i < 20; ++i) ctx->r[i].u64[0] = 0x5555000000000000ull | static_cast<uint64_t>(i);
    // vf0 is the vector unit's constant register (0, 0, 0, 1), which the test has to provide
    // itself.
    const uint32_t one[4] = {0, 0, 0, 0x3f800000};
    std::memcpy(&ctx->vf[0], one, 16);
  }
  static float lane(const GuestEnd& end, int i) {
    float f;
    std::memcpy(&f, end.rdram.data() + kResult + 4 * i, 4);
    return f;
  }
  // Indexes the captured main memory directly, so the address must be a plain main memory offset,
  // not one in the scratchpad or a mirror.
  static uint32_t word(const GuestEnd& end, uint32_t address) {
    uint32_t v;
    std::memcpy(&v, end.rdram.data() + address, 4);
    return v;
  }
};

// Key m is (m + 1, -(m + 1), 100 m, 0).
struct Expect {
  float x, y, z;
};
// Keys are linear in m, so a fractional m gives the interpolated value: keyAt(2.5) is (3.5, -3.5,
// 250), halfway between keys 2 and 3.
Expect keyAt(float m) { return {m + 1, -(m + 1), 100 * m}; }

TEST_F(TranslationTest, AgreesWithItsReferenceOnEveryOutcomeOfTheSearch) {
  const std::vector<uint16_t> even{0, 10, 20, 30, 40};
  struct Case {
    const char* name;
    std::vector<uint16_t> times;
    float time;
    int32_t kept;
    float threshold;
    Expect result;
    int32_t keptAfter;
  };
  // At time 30.5 over times 0 to 40, the proportion 30.5 / 40 of four intervals is 3.05. With even
  // times that is key 3; with time 3 at 38 the value comes from keys 2 and 3, at 10.5 / 18, while
  // the kept index ends at 3. In the long lists the proportion lands far off, at 4 for time 50 and
  // at 3 for time 45, and the search ends at 7 and 0. Two-key channels and times at or outside the
  // ends leave the kept index as it was.
  const Case cases[] = {
      {"no keys", {}, 5, 2, 0.001f, {0, 0, 0}, 2},
      {"two keys, extrapolated past the last", {0, 10}, 15, 9, 0.001f, keyAt(1.5f), 9},
      {"two keys, a factor not above the threshold", {0, 10}, 5, 9, 0.5f, keyAt(0), 9},
      {"the time at the kept key", even, 25, 2, 0.001f, keyAt(2.5f), 2},
      {"before the first key", {5, 10, 20, 30, 40}, 3, 0, 0.001f, keyAt(0), 0},
      {"at the first key as a float", {5, 10, 20, 30, 40}, 5, 9, 0.001f, keyAt(0), 9},
      {"at the last key", even, 40, 0, 0.001f, keyAt(4), 0},
      {"past the last key", even, 1e9f, 0, 0.001f, keyAt(4), 0},
      {"the proportion right, the kept index beyond the keys", even, 25, 7, 0.001f, keyAt(2.5f), 2},
      {"the proportion at a key", even, 30.5f, -1, 0.001f, keyAt(3.05f), 3},
      {"the proportion one too high", {0, 10, 20, 38, 40}, 30.5f, 0, 0.001f, keyAt(2 + 10.5f / 18), 3},
      {"a binary search upwards", {0, 1, 2, 3, 4, 5, 6, 7, 100}, 50, 0, 0.001f, {0, 0, 0}, 7},
      {"a binary search downwards", {0, 90, 91, 92, 93, 94, 95, 96, 100}, 45, 0, 0.001f, keyAt(0.5f), 0},
      {"a factor equal to the threshold", even, 25, 2, 0.5f, keyAt(2), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channelCall(c.times, c.time, c.kept, c.threshold);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationTranslation, kAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(end.ctx.branch_pc, 0x1a5460u);
    EXPECT_EQ(end.ctx.r[29].u64[0], kSp);
    EXPECT_EQ(end.ctx.f[20], -3.0f);
    EXPECT_EQ(static_cast<int32_t>(word(end, kKept)), c.keptAfter);
    // An expected x of 0 with keys present means the lanes are not checked here; the upward search
    // has its own check after the loop.
    if (c.result.x != 0 || c.times.empty()) {
      EXPECT_FLOAT_EQ(lane(end, 0), c.result.x);
      EXPECT_FLOAT_EQ(lane(end, 1), c.result.y);
      EXPECT_FLOAT_EQ(lane(end, 2), c.result.z);
      EXPECT_EQ(word(end, kResult + 12), 0u) << "w is +0";
    }
    if (c.times.empty()) {
      EXPECT_EQ(end.ctx.r[2].u64[0], 0u);
    }
  }
  // The upward search found keys 7 and 8 of times 7 and 100 at 50: a factor of 43 / 93.
  channelCall({0, 1, 2, 3, 4, 5, 6, 7, 100}, 50);
  ASSERT_TRUE(runBody(&nativeAnimationTranslation));
  EXPECT_FLOAT_EQ(std::bit_cast<float>(readAt<uint32_t>(rdram + kResult)), 8.0f + 43.0f / 93.0f);
}

// The times are read as the search needs them wherever they lie: a channel
// whose count and times meet the kept index in two times the search never
// reads, and channels in the scratchpad and in the uncached mirror.
TEST_F(TranslationTest, ReadsOnlyTheTimesTheSearchNeeds) {
  struct Case {
    const char* name;
    uint32_t channel;
  };
  // With the count at kKept - 10, time m lies at kKept - 8 + 2m, so times 4 and 5 fall on the kept
  // index word. Time 25 with kept index 2 needs only times 2 and 3.
  const Case cases[] = {
      {"times 4 and 5 under the kept index", kKept - 10},
      {"in the scratchpad", 0x70000100},
      {"in the uncached mirror", 0x20000000 + kChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channelCall({0, 10, 20, 30, 40, 50, 60}, 25, 2, 0.001f, c.channel);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationTranslation, kAddress, &end), "");
    EXPECT_FLOAT_EQ(lane(end, 0), keyAt(2.5f).x);
  }
}

TEST_F(TranslationTest, LeavesAtEveryCheckpointAndTheReferenceFinishes) {
  struct Case {
    const char* name;
    std::vector<uint16_t> times;
    float time;
    // The number of charges in an uninterrupted run, and so the number of places where the body
    // can be told to leave.
    size_t charges;
  };
  const Case cases[] = {
      {"kept", {0, 10, 20, 30, 40}, 25, 2},
      {"upwards, two rounds go on", {0, 1, 2, 3, 4, 5, 6, 7, 100}, 50, 4},
      {"downwards", {0, 90, 91, 92, 93, 94, 95, 96, 100}, 45, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channelCall(c.times, c.time, 2);
    GuestEnd start, whole;
    capture(start);
    ASSERT_TRUE(runBody(&nativeAnimationTranslation)) << declined;
    capture(whole);
    ASSERT_EQ(scheduler->charges.size(), c.charges);
    for (size_t k = 1; k <= c.charges; ++k) {
      SCOPED_TRACE(k);
      restore(start);
      // The k-th charge is answered with leave and those before it with go on: for k = 3 the
      // answers are false, false, true.
      std::deque<bool> answers(k - 1, false);
      answers.push_back(true);
      scheduler->answers = answers;
      ASSERT_TRUE(runBody(&nativeAnimationTranslation));
      GuestEnd left, referenceLeft, finished;
      capture(left);
      // The first leave is at the entry of a called function, with ra already pointing back into
      // this one.
      if (k == 1) {
        EXPECT_EQ(ctx->pc, 0x1bc1a0u);
        EXPECT_EQ(gpr(31), 0x1a5394u);
        EXPECT_EQ(word(left, kSp - 112 + 4), 0x66666666u) << "nothing but the prologue's stores";
      }
      restore(start);
      scheduler->answers = answers;
      runReference(kAddress);
      capture(referenceLeft);
      EXPECT_EQ(differences(left, referenceLeft), "");
      // The reference goes on from the state the body left, not from its own, so the body's frames
      // and registers must be complete enough to finish the call.
      restore(left);
      guestThreadState.unwinding = false;
      scheduler->answers.clear();
      resumeReference(kTestReturn, kSp);
      capture(finished);
      EXPECT_EQ(differences(finished, whole), "");
    }
  }
}

TEST_F(TranslationTest, ThroughCheckModeFindsNoMismatch) {
  channelCall({0, 1, 2, 3, 4, 5, 6, 7, 100}, 50);
  // Check mode also takes the body's footprint function, and the counters show that one check and
  // one leave test really ran.
  const Checked c = throughCheckMode(kAddress, &nativeAnimationTranslation, &footprintAnimationTranslation);
  EXPECT_EQ(c.printed, "");
  EXPECT_EQ(c.slot.checksDone, 1u);
  EXPECT_EQ(c.slot.mismatches, 0u);
  EXPECT_EQ(c.slot.leaveTests, 1u);
}

TEST_F(TranslationTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(TranslationTest&);
  };
  // Each case breaks one condition while the earlier checks still pass. The negative kept index is
  // -0x8149, which puts its time at 0x200202 - 0x10292 = sp - 144. In the last case key 3 takes
  // bytes 30 to 35 of the channel and the vector starts at byte 32, so it overlaps that key but
  // not key 2, which ends at byte 29.
  const Case cases[] = {
      {"the stack, the vector or the kept index is not in memory", [](TranslationTest& t) { t.setGpr(29, 0x10000100); }},
      {"the stack, the vector or the kept index is not in memory", [](TranslationTest& t) { t.setGpr(28, 0x10002000); }},
      {"the frames, the vector and the kept index are not apart", [](TranslationTest& t) { t.setGpr(5, kSp - 8); }},
      {"the frames, the vector and the kept index are not apart", [](TranslationTest& t) { t.setGpr(5, kKept - 12); }},
      {"the animation's channel is not in memory", [](TranslationTest& t) { t.setGpr(4, 0x10000000); }},
      {"the animation's channel is not in memory", [](TranslationTest& t) { t.putWord(kAnimation + 20, kSp - 100); }},
      {"the animation's channel is not in memory",
       [](TranslationTest& t) { t.putWord(kTable + 4 * kChannelIndex, kKept - kTable); }},
      {"the channel's times are not in memory", [](TranslationTest& t) {
         // Five keys counted in main memory's last two bytes below the I/O
         // area: their times lie in it.
         t.putWord(kTable + 4 * kChannelIndex, 0x0ffffffe - kTable);
         // Main memory repeats every 0x2000000 bytes, so 0x0ffffffe is offset 0x1fffffe; the count
         // is little-endian, low byte first.
         t.rdram[0x1fffffe] = 5;
         t.rdram[0x1ffffff] = 0;
       }},
      {"the channel's times are not in memory", [](TranslationTest& t) {
         // A negative kept index passes its test and reads a time in the frames.
         t.putWord(kKept, static_cast<uint32_t>(-static_cast<int32_t>((kChannel + 2 - (kSp - 144)) / 2)));
       }},
      {"the channel's times are not in memory", [](TranslationTest& t) {
         // The kept index over times 2 and 3, the first read.
         t.channelCall({0, 10, 20, 30, 40}, 25, 2, 0.001f, kKept - 6);
       }},
      {"the first key or the least factor is not in memory", [](TranslationTest& t) {
         // This gp puts the threshold at sp - 100, inside the frames. The kept index moves with
         // it, so 2 is stored at its new place to get past the earlier checks.
         t.setGpr(28, kSp - 100 + 26200);
         t.putWord(kSp - 100 + 26200 - 6344, 2);
       }},
      {"the least factor is in the vector", [](TranslationTest& t) { t.setGpr(5, kThreshold - 4); }},
      {"the second key is in the vector", [](TranslationTest& t) { t.setGpr(5, kChannel + 12 + 12 + 8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Rebuilt for every case, because the previous one changed registers or memory.
    channelCall({0, 10, 20, 30, 40}, 25, 2);
    c.breakIt(*this);
    // Captured after the break, so the comparison shows only what the declining body itself
    // changed.
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeAnimationTranslation));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test
