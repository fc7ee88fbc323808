// The rotation sampler against its reference: the function, its cursor, key
// search and binary search as reference functions at their addresses, over
// channels of quaternion keys built from the layout the function reads.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <deque>

#include "guest/rotation_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/native_bodies.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Runs the host body of the rotation sampler and the reference at its guest address from one
// prepared state, then compares what each leaves behind. channelCall builds that state: an
// animation that leads through a table to a channel, the kept index and the threshold below gp,
// and the registers of a call. A test that wants a broken state changes single words or registers
// after channelCall, since each call of it writes them anew. Results are read from captured ends
// of a run, so a later restore does not disturb them.
constexpr uint32_t kAddress = 0x1a5468;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kGp = 0x300000;
// The kept index and the threshold are both reached from gp by negative offsets, so a test that
// moves gp moves both at once.
constexpr uint32_t kKept = kGp - 6340;
constexpr uint32_t kThreshold = kGp - 26196;
constexpr uint32_t kAnimation = 0x200000;
constexpr uint32_t kTable = 0x200100;
constexpr uint32_t kChannelIndex = 1;
constexpr uint32_t kChannel = 0x200200;
constexpr uint32_t kResult = 0x210000;

using Key = std::array<int16_t, 4>;

class RotationTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_rotation_reference::installFunctionTable();
  }
  // Key m is given, or (1000 (m + 1), -1000 (m + 1), 100 m, 8000).
  void channelCall(std::vector<uint16_t> times, float time, int32_t kept = 0, float threshold = 0.001f,
                   std::vector<Key> keys = {}) {
    // The table holds offsets from its own start, not addresses: entry 1, at 0x200104, gets 0x100,
    // which leads to the channel at 0x200200.
    putWord(kAnimation + 12, kTable);
    putWord(kTable + 4 * kChannelIndex, kChannel - kTable);
    const uint32_t n = static_cast<uint32_t>(times.size());
    // A channel is halfwords without padding: the count, the times, then four per key. With five
    // times the keys begin at 0x200200 + 2 + 10 = 0x20020c, so a key need not lie on an 8-byte
    // boundary.
    std::vector<uint16_t> halves{static_cast<uint16_t>(n)};
    halves.insert(halves.end(), times.begin(), times.end());
    for (uint32_t m = 0; m < n; ++m) {
      const int16_t a = static_cast<int16_t>(1000 * (m + 1));
      // A short key list is filled up with default keys, so a case may give just the first key and
      // still have three times.
      const Key key = m < keys.size() ? keys[m] : Key{a, static_cast<int16_t>(-a), static_cast<int16_t>(100 * m), 8000};
      for (int16_t h : key) halves.push_back(static_cast<uint16_t>(h));
    }
    // A read past the last key meets this value and not what an earlier, longer channel left
    // there.
    halves.push_back(0x7777);
    std::memcpy(rdram + kChannel, halves.data(), 2 * halves.size());
    putWord(kKept, static_cast<uint32_t>(kept));
    putWord(kThreshold, std::bit_cast<uint32_t>(threshold));
    // Stack and result get fill patterns, so a byte that one side writes and the other leaves
    // alone shows up as a difference.
    std::memset(rdram + kSp - 400, 0x66, 400);
    std::memset(rdram + kResult, 0x55, 16);
    setGpr(4, kAnimation);
    setGpr(5, kResult);
    setGpr(6, kChannelIndex);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    ctx->f[12] = time;
    ctx->f[20] = -3.0f;
    ctx->f[0] = 7.0f;
    ctx->f[2] = 11.0f;
    // The FPU's condition bit starts set, so a path that compares nothing leaves it set.
    ctx->fcr31 = 0x00800000;
    // Both halves of the 128-bit registers get values of their own, so a stray write to an upper
    // half is seen as well.
    for (int i = 7; i < 14; ++i) {
      ctx->r[i].u64[0] = 0x4444000000000000ull | static_cast<uint64_t>(i);
      ctx->r[i].u64[1] = 0x3333000000000000ull | static_cast<uint64_t>(i);
    }
    for (int i = 16; i < 20; ++i) ctx->r[i].u64[0] = 0x5555000000000000ull | static_cast<uint64_t>(i);
    // vf0 is the constant (0, 0, 0, 1) on the hardware but plain storage in the context, so it has
    // to be filled here.
    const uint32_t one[4] = {0, 0, 0, 0x3f800000};
    std::memcpy(&ctx->vf[0], one, 16);
    ctx->vu0_status = 0;
  }
  static uint32_t word(const GuestEnd& end, uint32_t address) {
    uint32_t v;
    std::memcpy(&v, end.rdram.data() + address, 4);
    return v;
  }
  static std::array<float, 4> result(const GuestEnd& end) {
    std::array<float, 4> q;
    std::memcpy(q.data(), end.rdram.data() + kResult, 16);
    return q;
  }
};

TEST_F(RotationTest, AgreesWithItsReferenceOnEveryOutcomeOfTheSearch) {
  const std::vector<uint16_t> even{0, 10, 20, 30, 40};
  struct Case {
    const char* name;
    std::vector<uint16_t> times;
    float time;
    int32_t kept;
    int32_t keptAfter;
  };
  // The index afterwards tells the paths apart: early outcomes leave it alone, even at 9 with five
  // keys, while a search stores a new one. Upwards, 50 ends at index 7 because 7 <= 50 < 100;
  // downwards, 45 ends at 0 because 0 <= 45 < 90. With the proportion one too high, 30.5 lies
  // between keys 2 and 3 (20 and 38), yet the index kept is 3.
  const Case cases[] = {
      {"two keys", {0, 10}, 5, 9, 9},
      {"the time at the kept key", even, 25, 2, 2},
      {"before the first key, the kept index below the count", {5, 10, 20, 30, 40}, 3, 1, 1},
      {"before the first key, the kept index beyond it", {5, 10, 20, 30, 40}, 3, 9, 9},
      {"at the first key as a float", {5, 10, 20, 30, 40}, 5, 9, 9},
      {"at the last key", even, 40, 3, 3},
      {"past the last key, the kept index beyond it", even, 1e9f, 7, 7},
      {"the proportion right", even, 25, 7, 2},
      {"the proportion one too high", {0, 10, 20, 38, 40}, 30.5f, 0, 3},
      {"a binary search upwards", {0, 1, 2, 3, 4, 5, 6, 7, 100}, 50, 0, 7},
      {"a binary search downwards", {0, 90, 91, 92, 93, 94, 95, 96, 100}, 45, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channelCall(c.times, c.time, c.kept);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationRotation, kAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(end.ctx.branch_pc, 0x1a55ecu);
    EXPECT_EQ(end.ctx.r[29].u64[0], kSp);
    EXPECT_EQ(static_cast<int32_t>(word(end, kKept)), c.keptAfter);
    const std::array<float, 4> q = result(end);
    const double length = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
    // The default keys are far from unit length: key 0 decodes to about 0.25. A length of 1
    // therefore comes from the normalising after a blend, not from a key copied as it is.
    if ((end.ctx.fcr31 & 0x800000) != 0 || c.time == 25) {
      EXPECT_NEAR(length, 1.0, 1e-5) << "interpolated";
    }
  }
}

TEST_F(RotationTest, TheKeysEdgeCases) {
  const Key q{1000, 2000, -3000, 4000};
  const Key minusQ{-1000, -2000, 3000, -4000};
  const float norm = std::sqrt(30000000.0f);
  struct Case {
    const char* name;
    std::vector<uint16_t> times;
    float time, threshold;
    std::vector<Key> keys;
    std::array<float, 4> expected;
  };
  // A key's halfwords are in units of 1/32768, so 16384 decodes to 0.5. In the last row the factor
  // is 5 / 10 = 0.5, equal to the threshold, and no blend takes place: the factor must be above
  // it.
  const Case cases[] = {
      {"no key: the identity", {}, 5, 0.001f, {}, {0, 0, 0, 1}},
      {"(0, 0, 0, 16384) alone, not normalised", {5, 10, 20}, 3, 0.001f, {{0, 0, 0, 16384}}, {0, 0, 0, 0.5f}},
      {"q against -q: the second turned, the result q normalised", {0, 10}, 2.5f, 0.001f, {q, minusQ},
       {1000 / norm, 2000 / norm, -3000 / norm, 4000 / norm}},
      {"two zero keys: a zero blend, every lane 0", {0, 10}, 5, 0.001f, {{0, 0, 0, 0}, {0, 0, 0, 0}}, {0, 0, 0, 0}},
      {"a factor equal to the threshold: the first key as decoded", {0, 10}, 5, 0.5f, {q, minusQ},
       {1000 / 32768.0f, 2000 / 32768.0f, -3000 / 32768.0f, 4000 / 32768.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channelCall(c.times, c.time, 0, c.threshold, c.keys);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationRotation, kAddress, &end), "");
    const std::array<float, 4> got = result(end);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 2e-6f) << i;
  }
}

TEST_F(RotationTest, LeavesAtEveryCheckpointAndTheReferenceFinishes) {
  // The kept index 2 covers times 2 to 3 and not 50, so the search has to run through its rounds.
  channelCall({0, 1, 2, 3, 4, 5, 6, 7, 100}, 50, 2);
  GuestEnd start, whole;
  capture(start);
  ASSERT_TRUE(runBody(&nativeAnimationRotation)) << declined;
  capture(whole);
  const size_t charges = scheduler->charges.size();
  ASSERT_EQ(charges, 4u) << "two calls, the binary search's and one round that goes on";
  for (size_t k = 1; k <= charges; ++k) {
    SCOPED_TRACE(k);
    restore(start);
    // False for the first k - 1 checkpoints and true for the next, so the run leaves at checkpoint
    // k exactly.
    std::deque<bool> answers(k - 1, false);
    answers.push_back(true);
    scheduler->answers = answers;
    ASSERT_TRUE(runBody(&nativeAnimationRotation));
    GuestEnd left, referenceLeft, finished;
    capture(left);
    restore(start);
    scheduler->answers = answers;
    runReference(kAddress);
    capture(referenceLeft);
    EXPECT_EQ(differences(left, referenceLeft), "");
    restore(left);
    // The leave has set the thread unwinding, and unused answers could make it leave again; both
    // are cleared so that the resumed reference runs to the end.
    guestThreadState.unwinding = false;
    scheduler->answers.clear();
    resumeReference(kTestReturn, kSp);
    capture(finished);
    EXPECT_EQ(differences(finished, whole), "");
  }
}

TEST_F(RotationTest, ThroughCheckModeFindsNoMismatch) {
  channelCall({0, 10, 20, 30, 40}, 25, 2);
  const Checked c = throughCheckMode(kAddress, &nativeAnimationRotation, &footprintAnimationRotation);
  EXPECT_EQ(c.printed, "");
  EXPECT_EQ(c.slot.mismatches, 0u);
  EXPECT_EQ(c.slot.leaveTests, 1u);
}

TEST_F(RotationTest, DeclinesTheBoundaryFirstThenEachCheck) {
  const char* kBoundary = "the stack or the vector is not on a 16-byte boundary";
  struct Case {
    const char* reason;
    void (*breakIt)(RotationTest&);
  };
  // The first two rows break a later check too, so the reason reported shows the order. The
  // threshold word is at 0x2f99ac, so a vector at 0x2f99a0 covers it with its last four bytes.
  const Case cases[] = {
      {kBoundary, [](RotationTest& t) { t.setGpr(29, kSp - 8); t.setGpr(4, 0x10000000); }},
      {kBoundary, [](RotationTest& t) { t.setGpr(5, kResult + 8); t.setGpr(28, 0x10002000); }},
      {"the stack, the vector or the kept index is not in memory", [](RotationTest& t) { t.setGpr(28, 0x10002000); }},
      {"the frames, the vector and the kept index are not apart", [](RotationTest& t) { t.setGpr(5, kSp - 16); }},
      {"the animation's channel is not in memory", [](RotationTest& t) { t.putWord(kAnimation + 12, 0x10000000); }},
      {"the least factor is in the vector", [](RotationTest& t) { t.setGpr(5, kThreshold & ~15u); }},
      // Keys 2 and 3 at 0x20021c and 0x200224: the second read as 16 bytes from 0x200220.
      {"the second key is in the vector", [](RotationTest& t) { t.setGpr(5, 0x200220); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    channelCall({0, 10, 20, 30, 40}, 25, 2);
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeAnimationRotation));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test
