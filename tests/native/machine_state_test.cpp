// Snapshots of the machine state, their restore, footprint bytes and the
// comparison text of two states.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "native/machine_state.h"
#include "tests/native/native_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Captures the machine state, changes the live machine or one of the copies, and checks what
// restore brings back or what the comparison prints. Tests on this fixture work on the live
// context and memory: capture must come before the changes, and restore is expected to undo them
// except for the counters. Footprint bytes are a separate path, gathered from listed guest ranges
// and scattered back to them. CompareTest builds on the fixture with three captured states and
// never runs a body; it edits the copies and reads the resulting text.
class SnapshotTest : public NativeCallTest {
 public:
  PS2Memory& memory() { return runtime->memory; }
  // The result says whether the register exists at all, which is not the same as a register
  // holding zero. The restore test depends on that difference.
  bool stored(uint32_t address, uint32_t& value) { return memory().storedIORegister(address, value); }
};

TEST_F(SnapshotTest, RestoreErasesTheRegistersCreatedSinceTheCaptureAndForgetsTheirCachedPointers) {
  // Stored out of address order on purpose, so that the sorted list after the capture is the
  // snapshot's doing.
  memory().storeIORegister(0x10008000, 0x100);  // a DMA channel's register, in the cached range
  memory().storeIORegister(0x12001000, 7);      // above the register window
  memory().storeIORegister(0x0F000000, 9);      // below it
  MachineState state;
  state.capture(*ctx, memory());
  // An ASSERT, because the lines below index three entries.
  ASSERT_EQ(state.ioRegisters.size(), 3u);
  EXPECT_EQ(state.ioRegisters[0].address, 0x0F000000u) << "listed in address order";
  EXPECT_EQ(state.ioRegisters[1].address, 0x10008000u);
  EXPECT_EQ(state.ioRegisters[2].address, 0x12001000u);

  *call.ioRegister(&call, 0x10008000) = 0x155;
  *call.ioRegister(&call, 0x10008010) = 0x2000;  // created by the body, through the cache
  memory().storeIORegister(0x12002000, 1);       // created outside the window
  state.restore(*ctx, memory());

  uint32_t v = 0;
  ASSERT_TRUE(stored(0x10008000, v));
  EXPECT_EQ(v, 0x100u);
  EXPECT_FALSE(stored(0x10008010, v));
  EXPECT_FALSE(stored(0x12002000, v));
  EXPECT_TRUE(stored(0x12001000, v));
  // A stale cached pointer would write the word without bringing the register back.
  *call.ioRegister(&call, 0x10008010) = 5;
  ASSERT_TRUE(stored(0x10008010, v));
  EXPECT_EQ(v, 5u);
}

TEST_F(SnapshotTest, RestorePutsBackContextAndMemoriesButNotTheCounters) {
  // The places chosen are easy to miss in a copy: the upper half of a 128-bit register, the
  // scratchpad's last byte and the last element of a row.
  ctx->r[4].u64[1] = 0xAA;
  runtime->memory.scratchpad[0x3FFF] = 1;
  runtime->memory.vif0Regs.row[3] = 0x3F800000;
  MachineState state;
  state.capture(*ctx, memory());
  ctx->r[4].u64[1] = 0;
  runtime->memory.scratchpad[0x3FFF] = 2;
  // Never set before the capture, so the zero expected below shows that restore also clears what
  // was written since.
  runtime->memory.vu0Code[10] = 3;
  runtime->memory.vif0Regs.row[3] = 0;
  memory().dmaStarts += 2;
  state.restore(*ctx, memory());
  EXPECT_EQ(ctx->r[4].u64[1], 0xAAu);
  EXPECT_EQ(runtime->memory.scratchpad[0x3FFF], 1);
  EXPECT_EQ(runtime->memory.vu0Code[10], 0);
  EXPECT_EQ(runtime->memory.vif0Regs.row[3], 0x3F800000u);
  // The snapshot records the counter, but restore leaves the live one alone: it stays two ahead of
  // the recorded value.
  EXPECT_EQ(memory().dmaStarts.load(), state.dmaStarts + 2);
}

TEST_F(SnapshotTest, FootprintBytesSkipTheRangesThatDoNotTranslate) {
  poke32(0x1000, 0x11111111);
  runtime->memory.scratchpad[0x10] = 0x22;
  Footprint footprint{};
  footprint.ranges[0] = {0x80001000, 4};   // main memory through a mirror
  footprint.ranges[1] = {0x10008000, 16};  // an I/O register: ignored
  footprint.ranges[2] = {0x70000010, 1};   // scratchpad
  // The first byte of this range is valid, yet the whole range is dropped and not shortened.
  footprint.ranges[3] = {0x01FFFFFF, 2};   // runs past the end: ignored
  footprint.count = 4;
  std::vector<uint8_t> bytes;
  // The bytes are packed in range order without addresses or gaps: four from 0x1000 and one from
  // the scratchpad make five.
  Footprint::gather(footprint, call, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22}));
  EXPECT_EQ(translatedRanges(footprint, call).count, 2u);

  poke32(0x1000, 0);
  runtime->memory.scratchpad[0x10] = 0;
  // Since the bytes carry no addresses, scatter must get the same footprint as gather, so that it
  // skips the same ranges and stays in step.
  Footprint::scatter(footprint, call, bytes);
  EXPECT_EQ(peek32(0x1000), 0x11111111u);
  EXPECT_EQ(runtime->memory.scratchpad[0x10], 0x22);
}

TEST_F(SnapshotTest, ContextWordsAreNamedAfterTheirFields) {
  struct Case {
    size_t offset;
    const char* name;
  };
  // These names depend on the context's layout. An element is named with the byte offset inside
  // it: r is 16 bytes per register, so 4 x 16 + 4 gives r[4]+4. Some fields appear under an
  // earlier field's name with the distance from it, such as hi1 as lo+8 and cop0_status as
  // vu0_pc+52. Moving or inserting a field between such a pair changes the expected text.
  const Case cases[] = {
      {offsetof(R5900Context, r) + 4 * 16 + 4, "r[4]+4"},
      {offsetof(R5900Context, r) + 31 * 16 + 12, "r[31]+12"},
      {offsetof(R5900Context, vf) + 7 * 16 + 8, "vf[7]+8"},
      {offsetof(R5900Context, vi) + 3 * 2, "vi[3]"},
      {offsetof(R5900Context, pc), "pc+0"},
      {offsetof(R5900Context, vu0_q), "vu0_q+0"},
      {offsetof(R5900Context, vu0_acc) + 4, "vu0_acc+4"},
      {offsetof(R5900Context, cop0_status), "vu0_pc+52"},
      {offsetof(R5900Context, hi1), "lo+8"},
      {offsetof(R5900Context, vu0_cmsar0), "vu0_clip_flags2+4"},
      {offsetof(R5900Context, vu0_fbrst), "vu0_tpc+4"},
      {offsetof(R5900Context, branch_pc), "branch_pc+0"},
      {offsetof(R5900Context, f) + 3 * 4, "f[]+12"},
      {offsetof(R5900Context, fcr31), "f[]+132"},
  };
  for (const Case& c : cases) EXPECT_EQ(contextWordName(c.offset), c.name) << c.offset;
}

class CompareTest : public SnapshotTest {
 public:
  // The three states start out identical, so a line in the text can only come from what a test
  // edits.
  void SetUp() override {
    SnapshotTest::SetUp();
    reference.capture(*ctx, memory());
    body.capture(*ctx, memory());
    recompiled.capture(*ctx, memory());
  }
  // The order of the arguments matters: the first state is printed as "body", the second as
  // "original", and the third is the state both started from.
  std::string compare() { return compareStates(body, recompiled, reference, footprint); }

  MachineState reference, body, recompiled;
  Footprint footprint{};
};

TEST_F(CompareTest, ContextDifferencesNameTheirWords) {
  body.context.r[4].u32[1] = 0x12345678;
  body.context.vu0_q = 2.0f;
  // An exclusive or makes the word differ whatever value was captured.
  body.context.cop0_status ^= 0x10000;
  const std::string text = compare();
  EXPECT_NE(text.find("\n[native]     ctx r[4]+4: body 12345678 original 00000000"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[native]     ctx vu0_q+0: body 40000000 original 3f800000"), std::string::npos) << text;
  EXPECT_NE(text.find("ctx vu0_pc+52: body"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[native]     ctx: 3 words differ"), std::string::npos) << text;
}

TEST_F(CompareTest, SevenDifferingWordsGiveSixLinesAndTheirCount) {
  // Four bytes apart, so these are seven separate words from +0x100 to +0x118; the sixth, the last
  // to be printed, is +0x114.
  for (int i = 0; i < 7; ++i) body.scratchpad[0x100 + 4 * i] = 1;
  const std::string text = compare();
  EXPECT_EQ(countOf(text, "\n[native]     scratchpad +0x"), 6u) << text;
  EXPECT_NE(text.find("scratchpad +0x114 (0x00000114): body 00000001 original 00000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("+0x118"), std::string::npos) << "the seventh has no line of its own";
  EXPECT_NE(text.find("\n[native]     scratchpad: 7 words differ"), std::string::npos) << text;
}

TEST_F(CompareTest, FootprintRangesAreComparedAtTheirGuestAddresses) {
  footprint.ranges[0] = {0x00100000, 8};
  footprint.ranges[1] = {0x70000000, 4};
  footprint.count = 2;
  // One flat list for both ranges: the first eight bytes belong to 0x00100000, the last four to
  // 0x70000000. Byte 4 differs, hence +0x4; the scratchpad range is equal and gives no line.
  body.footprintBytes = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  recompiled.footprintBytes = {0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(compare(),
            "\n[native]     memory 00100000 +0x4 (0x00100004): body 00000000 original 00000009"
            "\n[native]     memory 00100000: 1 words differ");
  // A list of another length stands in for every range's comparison.
  body.footprintBytes.resize(8);
  EXPECT_EQ(compare(), "\n[native]     the ranges of main memory are not the same size");
}

TEST_F(CompareTest, RegistersAreMergedAndGifStatusMayLoseItsQueueCount) {
  reference.ioRegisters = {{0x10003020, 0x1F000005}};
  struct Case {
    std::vector<PS2Memory::StoredRegister> body, recompiled;
    std::string text;
  };
  // Either side may have the bits 0x1F000000 cleared without a report, but a difference in the low
  // bits still counts. A register missing on one side is printed as zero. In the last row
  // 0x10003020 exists only in the reference, and that alone gives no line.
  const Case cases[] = {
      {{{0x10003020, 0x1F000005}}, {{0x10003020, 0x00000005}}, ""},
      {{{0x10003020, 0x00000005}}, {{0x10003020, 0x1F000005}}, ""},
      {{{0x10003020, 0x1F000005}}, {{0x10003020, 0x1F000004}},
       "\n[native]     register 10003020: body 1f000005 original 1f000004"},
      {{{0x10003020, 0x1F000005}, {0x10008000, 0x100}}, {{0x10003020, 0x1F000005}},
       "\n[native]     register 10008000: body 00000100 original 00000000"},
      {{}, {{0x10000010, 3}}, "\n[native]     register 10000010: body 00000000 original 00000003"},
  };
  for (const Case& c : cases) {
    body.ioRegisters = c.body;
    recompiled.ioRegisters = c.recompiled;
    EXPECT_EQ(compare(), c.text);
  }
}

}  // namespace
}  // namespace zant::test
