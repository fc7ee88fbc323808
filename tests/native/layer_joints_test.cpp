// A layer's joints against its reference: the cursor set-up and the joint
// test as reference functions at their addresses, and test samplers that
// write the channel, the time and cursor words into the joint's entry and
// go once round a loop (a leave inside them).

#include <gtest/gtest.h>

#include <bit>

#include "guest/layer_joints_reference/guest_code.h"
#include "native/animation_layer_joints.h"
#include "native/body_memory.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// The layer, its owner, the skeleton, the animations and the data are separate blocks, so a test
// can break one link of the chain at a time. kFrame is the stack pointer inside the routine, 144
// bytes down. The slot is at 0x200400 + 0x40 + 16 * 2 = 0x200460.
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kFrame = kSp - 144;
constexpr uint32_t kGp = 0x300000;
constexpr uint32_t kLayer = 0x200000;
constexpr uint32_t kOwner = 0x200100;
constexpr uint32_t kSkeleton = 0x200300;
constexpr uint32_t kAnimations = 0x200400;
constexpr uint32_t kTable = 0x40;
constexpr uint32_t kSlotIndex = 2;
constexpr uint32_t kSlot = kAnimations + kTable + 16 * kSlotIndex;
constexpr uint32_t kData = 0x201000;
constexpr uint32_t kBuffer = 0x210000;
constexpr uint32_t kMask = 0x220000;
constexpr float kTime = 0.75f;

// Builds a layer whose pointers lead from the layer to its owner, from there to the animations and
// the skeleton, and through the slot to the data. layerCall writes the whole chain and the
// argument registers, so each case starts from good input and then changes what it needs. The byte
// patterns it fills in tell words the routine wrote from words it left alone.
class LayerJointsTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_layer_joints_reference::installFunctionTable();
  }

  // A layer of an animation moving the joints whose bits are set.
  void layerCall(int32_t joints, std::initializer_list<uint32_t> bitmap, uint32_t buffer = kBuffer,
                 uint32_t mask = 0) {
    putWord(kLayer + 4, kOwner);
    putWord(kLayer + 8, 1);
    putWord(kLayer + 12, 1);
    putWord(kLayer + 16, kSlotIndex);
    putWord(kLayer + 24, std::bit_cast<uint32_t>(kTime));
    putWord(kOwner + 164, kAnimations);
    putWord(kOwner + 212, kSkeleton);
    putWord(kSkeleton + 36, static_cast<uint32_t>(joints));
    putWord(kAnimations + 20, kTable);
    putWord(kSlot, kData);
    // The upper half of 0x00345678 is 0x34, the value the tests look for in the cursor's first
    // word.
    putWord(kData + 4, 0x00345678);  // the frame value is the upper half
    // The bitmap has one bit per joint, 32 to a word. Four words, or 128 joints, fit between +0x30
    // and the fields at +0x40, which are written afterwards and would replace a fifth word.
    uint32_t at = kData + 0x30;
    for (uint32_t word : bitmap) putWord((at += 4) - 4, word);
    putWord(kData + 0x40, 0x11);
    putWord(kData + 0x44, 0x22);
    putWord(kData + 0x48, std::bit_cast<uint32_t>(2.5f));
    putWord(kData + 0x4c, 0x100);
    putWord(kData + 0x50, 0x200);
    // Marks 400 bytes below the stack pointer, more than the 304 the footprint claims, so a frame
    // word that the routine skips still reads 0x77777777.
    std::memset(rdram + kSp - 400, 0x77, 400);
    // A count of zero or less still gets one entry of 32 bytes filled, so that joint 0 can be
    // checked in those cases too.
    const uint32_t n = joints > 1 ? static_cast<uint32_t>(joints) : 1;
    fill(buffer, 32 * n, 0xcd);
    if (mask != 0) fill(mask, 4 * n, 0xee);
    setGpr(4, kLayer);
    setGpr(5, buffer);
    setGpr(6, mask);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
    // Both 64-bit halves get a pattern that carries the register's number, so a swapped or
    // shortened save can be told apart.
    for (int i = 16; i < 24; ++i) {
      ctx->r[i].u64[0] = 0x5555000000000000ull | static_cast<uint64_t>(i);
      ctx->r[i].u64[1] = 0xaaaa00000000ull | static_cast<uint64_t>(i);
    }
  }
  // Goes through guestPointer because the buffer and the mask may be in the scratchpad. A failed
  // assertion here ends just this helper, and the calling test runs on with the failure recorded.
  void fill(uint32_t address, uint32_t size, uint8_t byte) {
    uint8_t* p = NativeCall::guestPointer(call, address, size);
    ASSERT_NE(p, nullptr);
    std::memset(p, byte, size);
  }
  // Reads from a captured state, not from live memory, and picks the scratchpad copy for addresses
  // from 0x70000000 up: 0x70000100 is read at offset 0x100. There is no bounds check, so the
  // address must lie in one of the two.
  static uint32_t wordIn(const GuestEnd& end, uint32_t address) {
    uint32_t v;
    if (address >= 0x70000000u)
      std::memcpy(&v, end.scratchpad.data() + (address - 0x70000000u), 4);
    else
      std::memcpy(&v, end.rdram.data() + address, 4);
    return v;
  }
};

TEST_F(LayerJointsTest, AgreesWithItsReferenceAndFillsTheAnimatedJoints) {
  struct Case {
    const char* name;
    int32_t joints;
    std::initializer_list<uint32_t> bitmap;
    uint32_t buffer, mask;
    void (*change)(LayerJointsTest&);
    uint64_t result;
  };
  // Bit n of the bitmap stands for joint n. So 0x16 moves joints 1, 2 and 4, and the pair
  // 0x80000003, 0x81 moves 1, 31, 32 and 39, which covers both sides of the word boundary; bit 0
  // has no effect, as joint 0 is skipped. The result is 0 for a layer that is off, and 1 even when
  // there are no joints to fill.
  const Case cases[] = {
      {"the layer off (+8 zero), its owner not even in memory", 5, {0x16}, kBuffer, 0,
       [](LayerJointsTest& t) { t.putWord(kLayer + 8, 0); t.putWord(kLayer + 4, 0x10000000); }, 0},
      {"no animation (+12 zero)", 5, {0x16}, kBuffer, kMask, [](LayerJointsTest& t) { t.putWord(kLayer + 12, 0); }, 0},
      {"one joint", 1, {0xffffffff}, kBuffer, kMask, nullptr, 1},
      {"no joints", 0, {0xffffffff}, kBuffer, 0, nullptr, 1},
      {"a negative count", -3, {0xffffffff}, kBuffer, kMask, nullptr, 1},
      {"five joints without a mask, the last ones idle", 5, {0x06}, kBuffer, 0, nullptr, 1},
      {"five joints with a mask", 5, {0x16}, kBuffer, kMask, nullptr, 1},
      {"forty joints over two bitmap words", 40, {0x80000003, 0x81}, kBuffer, kMask, nullptr, 1},
      {"buffer and mask in the scratchpad", 6, {0x2a}, 0x70000100, 0x70000000, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layerCall(c.joints, c.bitmap, c.buffer, c.mask);
    if (c.change != nullptr) c.change(*this);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeAnimationLayerJoints, kLayerJointsAddress, &end), "");
    EXPECT_EQ(end.ctx.r[2].u64[0], c.result);
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    // The same branch address holds for every case, so a layer that is off goes out through the
    // same return as one that is on.
    EXPECT_EQ(end.ctx.branch_pc, 0x1bab58u);
    EXPECT_EQ(end.ctx.r[29].u64[0], kSp);
    EXPECT_EQ(end.ctx.r[16].u64[1], 0xaaaa00000010ull) << "the upper halves are kept";
    // The saved registers and the cleared words of the frame.
    EXPECT_EQ(wordIn(end, kFrame + 64), 16u);
    EXPECT_EQ(wordIn(end, kFrame + 68), 0x55550000u);
    EXPECT_EQ(wordIn(end, kFrame + 128), kTestReturn);
    EXPECT_EQ(wordIn(end, kFrame + 28), 0x77777777u);
    EXPECT_EQ(wordIn(end, c.buffer), 0xcdcdcdcdu) << "joint 0 is never written";
    if (c.result == 0) {
      EXPECT_EQ(wordIn(end, kFrame), 0x77777777u) << "no cursor for a layer that is off";
      for (uint32_t o = 4; o < 28; o += 4) EXPECT_EQ(wordIn(end, kFrame + o), 0u) << o;
      EXPECT_EQ(wordIn(end, c.buffer + 32), 0xcdcdcdcdu);
      continue;
    }
    EXPECT_EQ(wordIn(end, kFrame), 0x34u);
    EXPECT_EQ(wordIn(end, kFrame + 12), kData + 0x100);
    EXPECT_EQ(wordIn(end, kFrame + 24), kData + 0x200);
    EXPECT_EQ(wordIn(end, kFrame + 48), kOwner + 212);
    std::vector<uint32_t> words(c.bitmap);
    for (int32_t j = 1; j < c.joints; ++j) {
      SCOPED_TRACE(j);
      const uint32_t e = c.buffer + 32 * static_cast<uint32_t>(j);
      // Joint 39 is bit 39 % 32 = 7 of word 39 / 32 = 1, and 0x81 has that bit set.
      const bool moved = (words[static_cast<size_t>(j) / 32] >> (j % 32) & 1) != 0;
      if (moved) {
        EXPECT_EQ(wordIn(end, e + 16), static_cast<uint32_t>(j)) << "the translation's channel";
        EXPECT_EQ(wordIn(end, e + 20), std::bit_cast<uint32_t>(kTime));
        EXPECT_EQ(wordIn(end, e + 24), 0x34u);
        EXPECT_EQ(wordIn(end, e), kData + 0x100) << "the rotation saw the cursor";
        EXPECT_EQ(wordIn(end, e + 4), 0u);
        EXPECT_EQ(wordIn(end, e + 12), static_cast<uint32_t>(j));
      } else {
        // An idle joint gets the rotation (0, 0, 0, 1) and a zero translation. 0x3f800000 is 1.0f,
        // at +12.
        for (uint32_t o = 0; o < 32; o += 4) EXPECT_EQ(wordIn(end, e + o), o == 12 ? 0x3f800000u : 0u) << o;
      }
      if (c.mask != 0) {
      EXPECT_EQ(wordIn(end, c.mask + 4 * static_cast<uint32_t>(j)), moved ? 1u : 0u);
    }
    }
    if (c.mask != 0) {
      EXPECT_EQ(wordIn(end, c.mask), 0xeeeeeeeeu);
    }
    // layerCall fills a single entry for these counts, so the 0xcd at buffer + 32 is what the
    // five-joint cases at the head of the table left behind. Those cases have to stay in front.
    if (c.joints < 2) {
      EXPECT_EQ(wordIn(end, c.buffer + 32), 0xcdcdcdcdu);
    }
  }
}

TEST_F(LayerJointsTest, TheMostJointsABodyVouchesFor) {
  layerCall(65536, {0});
  // Word 65535 / 32 = 2047 is far past the fields at +0x40, which here count as bitmap words too:
  // the 0x11 there is word 4 and moves joints 128 and 132. The checks by hand look at the last two
  // joints, and the comparison with the reference covers the rest.
  putWord(kData + 0x30 + 65535 / 32 * 4, 0x80000000u);  // joint 65535 moves
  // The buffer needs 65536 * 32 bytes, or 2 MB, and from kBuffer it would run over kMask. At
  // 0x400000 it ends at 0x600000, below the mask at 0x800000.
  setGpr(5, 0x400000);
  setGpr(6, 0x800000);
  GuestEnd end;
  EXPECT_EQ(bodyAgainstReference(&nativeAnimationLayerJoints, kLayerJointsAddress, &end), "");
  EXPECT_EQ(end.ctx.r[2].u64[0], 1u);
  EXPECT_EQ(wordIn(end, 0x800000 + 4 * 65535), 1u);
  EXPECT_EQ(wordIn(end, 0x800000 + 4 * 65534), 0u);
  EXPECT_EQ(wordIn(end, 0x400000 + 32 * 65535 + 16), 65535u);

  // One joint more than the limit is enough for a decline, and nothing may have been written by
  // then.
  layerCall(65537, {0});
  GuestEnd before, after;
  capture(before);
  EXPECT_FALSE(runBody(&nativeAnimationLayerJoints));
  EXPECT_EQ(declined, "more joints than a body vouches for");
  capture(after);
  EXPECT_EQ(differences(after, before), "");
}

// Every charge in turn answers leave: the body stops where the reference
// stops (inside a sampler too, where the body's call does not come back),
// and the reference finishes the call from the body's stop.
TEST_F(LayerJointsTest, LeavesAtEveryCheckpointAndTheReferenceFinishes) {
  for (uint32_t mask : {0u, kMask}) {
    SCOPED_TRACE(mask);
    // Bits 1 and 3 are set, so the call has moved joints with an idle one between them.
    layerCall(4, {0x0a}, kBuffer, mask);
    GuestEnd start, whole;
    capture(start);
    ASSERT_TRUE(runBody(&nativeAnimationLayerJoints)) << declined;
    capture(whole);
    const size_t charges = scheduler->charges.size();
    // The cursor and the first test; two moved joints of four charges each
    // (two calls, a loop inside each sampler); two turns with their tests.
    ASSERT_EQ(charges, 14u);
    bool leftInsideASampler = false;
    for (size_t k = 1; k <= charges; ++k) {
      SCOPED_TRACE(k);
      restore(start);
      // The first k - 1 charges go on and the k-th leaves. For k = 3 the answers are false, false,
      // true.
      std::deque<bool> answers(k - 1, false);
      answers.push_back(true);
      scheduler->answers = answers;
      ASSERT_TRUE(runBody(&nativeAnimationLayerJoints));
      GuestEnd left, referenceLeft, finished;
      capture(left);
      const uint32_t pc = ctx->pc;
      // The sampler's first address is left out of the range, since a stop there is at the call,
      // before the sampler has run. A stop further in proves that a leave can come from inside it.
      leftInsideASampler |= (pc > kTranslationSamplerAddress && pc < kTranslationSamplerAddress + 0x40) ||
                            (pc > kRotationSamplerAddress && pc < kRotationSamplerAddress + 0x40);
      restore(start);
      scheduler->answers = answers;
      runReference(kLayerJointsAddress);
      capture(referenceLeft);
      EXPECT_EQ(differences(left, referenceLeft), "");
      restore(left);
      // The flag and the queue of answers are cleared so that the resumed run can go to its end
      // without leaving again.
      guestThreadState.unwinding = false;
      scheduler->answers.clear();
      resumeReference(kTestReturn, kSp);
      capture(finished);
      EXPECT_EQ(differences(finished, whole), "");
    }
    EXPECT_TRUE(leftInsideASampler);
  }
}

TEST_F(LayerJointsTest, LeavesWithTheRegistersOfTheCursorTheTestAndTheSampler) {
  layerCall(3, {0x2}, kBuffer, kMask);
  // The first charge is at the call to the cursor set-up, so these registers are its arguments:
  // the frame, the data, the address of the owner's skeleton pointer and the table's offset.
  scheduler->answers = {true};
  ASSERT_TRUE(runBody(&nativeAnimationLayerJoints));
  EXPECT_EQ(ctx->pc, kCursorSetupAddress);
  EXPECT_EQ(gpr(31), 0x1ba984u);
  EXPECT_EQ(ctx->branch_pc, 0x1ba97cu);
  EXPECT_EQ(gpr(4), kFrame);
  EXPECT_EQ(gpr(5), kData);
  EXPECT_EQ(gpr(6), kOwner + 212);
  EXPECT_EQ(gpr(7), kTable);
  EXPECT_EQ(gpr(3), kSlot);
  EXPECT_EQ(gpr(21), 3u);
  // The joint test of joint 1, with the mask's loop.
  layerCall(3, {0x2}, kBuffer, kMask);
  // The second charge is the joint test. Joint 0 is passed over, so the first joint asked about is
  // 1.
  scheduler->answers = {false, true};
  ASSERT_TRUE(runBody(&nativeAnimationLayerJoints));
  EXPECT_EQ(ctx->pc, kJointTestAddress);
  EXPECT_EQ(gpr(31), kLayerJointsAddress + 0x188);
  EXPECT_EQ(gpr(5), 1u);
  EXPECT_EQ(gpr(16), 1u);
  // Inside the translation sampler of joint 1 (its loop's checkpoint): the
  // call's arguments and the joint's registers as the body set them.
  layerCall(3, {0x2}, kBuffer, kMask);
  // The fourth charge follows those of the cursor, the joint test and the call to the translation
  // sampler, and so falls in the sampler's loop.
  scheduler->answers = {false, false, false, true};
  ASSERT_TRUE(runBody(&nativeAnimationLayerJoints));
  EXPECT_EQ(ctx->pc, kTranslationSamplerAddress + 4);
  EXPECT_EQ(gpr(31), kLayerJointsAddress + 0x1e8);
  EXPECT_EQ(ctx->branch_pc, kLayerJointsAddress + 0x1e0);
  EXPECT_EQ(gpr(4), kFrame);
  EXPECT_EQ(gpr(5), kBuffer + 32 + 16);
  EXPECT_EQ(gpr(6), 1u);
  EXPECT_EQ(ctx->f[12], kTime);
  EXPECT_EQ(gpr(17), kBuffer + 32);
  EXPECT_EQ(gpr(3), kBuffer + 32);
  EXPECT_EQ(gpr(19), 2u);
  EXPECT_EQ(gpr(20), 4u);
  EXPECT_EQ(gpr(1), 0x3f800000u);
  EXPECT_EQ(ctx->f[2], 1.0f);
  EXPECT_EQ(ctx->f[1], 0.0f);
}

TEST_F(LayerJointsTest, ThroughCheckModeFindsNoMismatch) {
  for (uint32_t mask : {0u, kMask}) {
    // 0x34 sets bits 2, 4 and 5, so joint 1, the first one tested, is idle.
    layerCall(6, {0x34}, kBuffer, mask);
    const Checked c = throughCheckMode(kLayerJointsAddress, &nativeAnimationLayerJoints,
                                       &footprintAnimationLayerJoints);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    EXPECT_EQ(c.slot.leaveTests, 1u);
  }
}

TEST_F(LayerJointsTest, FootprintNamesTheFramesTheKeptIndicesTheBufferAndTheMask) {
  struct Case {
    const char* name;
    uint32_t buffer, mask;
    bool off;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  // The stack range of 304 bytes is the routine's own 144 and 160 more for what it calls. The
  // buffer's range starts at joint 0 although that entry is not written: 5 * 32 = 160 bytes.
  // Scratchpad addresses get no range, and a layer that is off names neither buffer nor mask. The
  // order of the ranges counts in the comparison.
  const Case cases[] = {
      {"main memory", kBuffer, kMask, false,
       {{kSp - 304, 304}, {kGp - 0x18c8, 8}, {kBuffer, 5 * 32}, {kMask, 5 * 4}}},
      {"no mask", kBuffer, 0, false, {{kSp - 304, 304}, {kGp - 0x18c8, 8}, {kBuffer, 5 * 32}}},
      {"the scratchpad", 0x70000100, 0x70000000, false, {{kSp - 304, 304}, {kGp - 0x18c8, 8}}},
      {"the layer off", kBuffer, kMask, true, {{kSp - 304, 304}, {kGp - 0x18c8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layerCall(5, {0x16}, c.buffer, c.mask);
    if (c.off) putWord(kLayer + 12, 0);
    Footprint footprint{};
    footprintAnimationLayerJoints(ctx, &call, &footprint);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (uint32_t i = 0; i < footprint.count; ++i) got.emplace_back(footprint.ranges[i].address, footprint.ranges[i].size);
    EXPECT_EQ(got, c.ranges);
  }
}

TEST_F(LayerJointsTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  const char* kStack = "the stack or the layer is not in memory";
  const char* kOwnerText = "the layer's owner, its animations or its skeleton is not in memory";
  const char* kDataText = "the animation's data is not in memory";
  const char* kApart = "the buffer, the mask, the data and the frame are not apart";
  struct Case {
    const char* reason;
    void (*breakIt)(LayerJointsTest&);
  };
  // With five joints the buffer takes 160 bytes and the mask 20. At 0x70003fe0 just 32 bytes of
  // scratchpad are left, and at 0x70003ffc just 4. A buffer at kLayer - 150 ends at kLayer + 10,
  // over the owner pointer, and a mask at kLayer + 20 covers the time at +24. The table offset
  // kFrame - kAnimations - 32 puts slot 2 exactly at kFrame.
  const Case cases[] = {
      {kStack, [](LayerJointsTest& t) { t.setGpr(29, 0x10000100); }},
      {kStack, [](LayerJointsTest& t) { t.setGpr(4, 0x12000000); }},
      {kStack, [](LayerJointsTest& t) { t.setGpr(4, kSp - 20); }},
      {kOwnerText, [](LayerJointsTest& t) { t.putWord(kLayer + 4, 0x10000000); }},
      {kOwnerText, [](LayerJointsTest& t) { t.putWord(kLayer + 4, kFrame - 164); }},  // its +164 in the frame
      {kOwnerText, [](LayerJointsTest& t) { t.putWord(kOwner + 164, 0x10000000); }},
      {kOwnerText, [](LayerJointsTest& t) { t.putWord(kOwner + 212, 0x10000000); }},
      {"the animation's slot is not in memory",
       [](LayerJointsTest& t) { t.putWord(kAnimations + 20, 0x10000000 - kAnimations); }},
      {"the animation's slot is not in memory",
       [](LayerJointsTest& t) { t.putWord(kAnimations + 20, kFrame - kAnimations - 32); }},
      {"more joints than a body vouches for", [](LayerJointsTest& t) { t.putWord(kSkeleton + 36, 0x7fffffff); }},
      {kDataText, [](LayerJointsTest& t) { t.putWord(kSlot, 0x10000000); }},
      {kDataText, [](LayerJointsTest& t) { t.putWord(kSlot, 0x1ffffff0); }},
      {kDataText, [](LayerJointsTest& t) { t.putWord(kSlot, kFrame + 96); }},
      {"the buffer is not in memory", [](LayerJointsTest& t) { t.setGpr(5, 0x70003fe0); }},
      {"the buffer is not in memory", [](LayerJointsTest& t) { t.setGpr(5, 0x10000000); }},
      {"the mask is not in memory", [](LayerJointsTest& t) { t.setGpr(6, 0x70003ffc); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(5, kFrame - 64); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(5, kData - 32); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(5, kLayer - 150); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(6, kBuffer + 32); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(6, kLayer + 20); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(6, kData + 80); }},
      {kApart, [](LayerJointsTest& t) { t.setGpr(6, kFrame + 140); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Both buffer and mask are given, so the rows that move one of them can test it against the
    // other.
    layerCall(5, {0x16}, kBuffer, kMask);
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeAnimationLayerJoints));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test
