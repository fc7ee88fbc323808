// Unit state, lifecycle and the fault report.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"

namespace {

using vutest::makeUnit;

// Checks a VuCore from the outside: makeUnit builds one, a test changes its fields, and the
// register block is read back by byte offset through wordAt. The tests cover the block's fixed
// layout, what reset() clears and what it keeps, the execution switch taken from the environment
// at construction, and the line reportError sends to standard error and to a bound log while it
// asks the unit to stop. The constant is the bit pattern of 1.0f, which a fresh block holds in
// three places.
constexpr uint32_t kOne = 0x3F800000u;

// Copies the bytes instead of casting to a word pointer, which keeps the read legal whatever field
// lies there. The offset is not checked: it must leave four bytes within the block.
uint32_t wordAt(const VuRegisterBlock& block, size_t offset) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(&block) + offset, 4);
  return w;
}

TEST(VuState, RegisterBlockIsTheStateFileImage) {
  auto unit = makeUnit(1);
  VuRegisterBlock& block = unit->registerBlock();
  // Each word gets a value of its own, so two fields that changed places would show up.
  block.vf[3][2] = 0x11111111;  // 3 * 16 + 8
  block.vi[7] = 0x22222222;
  block.acc[1] = 0x33333333;
  block.q = 0x44444444;
  block.p = 0x55555555;
  block.i = 0x66666666;
  block.r = 0x77777777;
  block.pc = 0x1A8;
  block.mac = 0x8888;
  block.clip = 0x999999;
  block.status = 0xAAA;
  block.reportedCycle = 0x0102030405060708ull;
  block.endPending = true;
  block.stopAfterDelaySlot = true;
  block.dBitEnabled = true;
  block.tBitEnabled = true;
  block.stoppedByD = true;
  block.stoppedByT = true;
  block.top = 0xBBB;
  block.itop = 0xCCC;
  block.branchPending = true;
  block.branchTarget = 0xDDD;
  block.branchDelay = 1;

  const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
  EXPECT_EQ(wordAt(block, 56), 0x11111111u);
  // The 32 vector registers of 16 bytes take the first 512 bytes. VI7 follows at 512 + 7 * 4 =
  // 540, and the 16 integer registers end at 576, so the second ACC word is at 580.
  EXPECT_EQ(wordAt(block, 512 + 28), 0x22222222u);
  EXPECT_EQ(wordAt(block, 580), 0x33333333u);
  EXPECT_EQ(wordAt(block, 592), 0x44444444u);
  EXPECT_EQ(wordAt(block, 596), 0x55555555u);
  EXPECT_EQ(wordAt(block, 600), 0x66666666u);
  EXPECT_EQ(wordAt(block, 604), 0x77777777u);
  EXPECT_EQ(wordAt(block, 608), 0x1A8u);
  EXPECT_EQ(wordAt(block, 612), 0x8888u);
  EXPECT_EQ(wordAt(block, 616), 0x999999u);
  EXPECT_EQ(wordAt(block, 620), 0xAAAu);
  EXPECT_EQ(wordAt(block, 624), 0x05060708u);  // little-endian 64-bit count
  EXPECT_EQ(wordAt(block, 628), 0x01020304u);
  // Six one-byte flags in a row, 632 to 637. Two bytes of gap follow, because TOP needs a multiple
  // of four and so begins at 640.
  for (size_t offset = 632; offset < 638; ++offset) EXPECT_EQ(bytes[offset], 1) << offset;
  EXPECT_EQ(wordAt(block, 640), 0xBBBu);
  EXPECT_EQ(wordAt(block, 644), 0xCCCu);
  EXPECT_EQ(bytes[648], 1);
  // The pending-branch flag takes one byte at 648, and the target starts at the next multiple of
  // four.
  EXPECT_EQ(wordAt(block, 652), 0xDDDu);
  EXPECT_EQ(wordAt(block, 656), 1u);
}

TEST(VuState, FreshUnitIsZeroButVf0wQAndR) {
  for (uint8_t index : {uint8_t{0}, uint8_t{1}}) {
    auto unit = makeUnit(index);
    const VuRegisterBlock& block = unit->registerBlock();
    for (size_t offset = 0; offset < sizeof(VuRegisterBlock); offset += 4) {
      // Offset 12 is VF0.w, 592 is Q and 604 is R. The walk covers the whole block, gaps between
      // fields included, so those bytes have to be zero as well.
      const bool one = offset == 12 || offset == 592 || offset == 604;
      EXPECT_EQ(wordAt(block, offset), one ? kOne : 0u) << "unit " << int(index) << " offset " << offset;
    }
    EXPECT_EQ(unit->cycle, 0u);
    EXPECT_EQ(unit->unitIndex, index);
    EXPECT_FALSE(unit->stopRequested);
    EXPECT_FALSE(unit->hasPendingWork());
    EXPECT_EQ(unit->dataMemory, nullptr);
    EXPECT_EQ(unit->owner, nullptr);
    EXPECT_FALSE(unit->bindingValid);
  }
}

// Two groups of state are filled before the reset: what describes the bound program, its caches
// and its memories, which has to survive, and what belongs to a run, which has to go. A field
// added to the unit has to be put in one group or the other.
TEST(VuState, ResetClearsRegistersAndGapsButKeepsBinding) {
  auto unit = makeUnit(1);
  const uint8_t micro[8] = {};
  // A lambda without captures converts to a plain function pointer. The unary plus in the check
  // below forces that conversion, so that two pointers are compared.
  auto region = [](VuCore&, uint64_t) { return false; };
  unit->regionFunctions[5] = region;
  unit->decodeCache[5].upperWord = 0x1234;
  unit->boundMicrocode = micro;
  unit->bindingValid = true;
  unit->boundWriteCounter = 9;
  unit->nativePairs = 3;
  unit->xgkickStaging[100] = 0xAB;
  uint8_t data[32];
  unit->dataMemory = data;
  unit->dataMemorySize = sizeof data;
  unit->gifSink = vutest::fakeFrontEnd();

  // Overwrites the gaps too, so anything the reset misses shows up as 0x5A5A5A5A instead of
  // passing for zero.
  std::memset(&unit->registerBlock(), 0x5A, sizeof(VuRegisterBlock));
  unit->cycle = 77;
  unit->stopRequested = true;
  // These three leave work in different parts of the unit; after the reset hasPendingWork() must
  // report none of it.
  unit->qResult.pending = true;
  unit->vfSlotsInUse = 1;
  unit->xgkickRunning = true;
  unit->reset();

  const VuRegisterBlock& block = unit->registerBlock();
  for (size_t offset = 0; offset < sizeof(VuRegisterBlock); offset += 4) {
    const bool one = offset == 12 || offset == 592 || offset == 604;
    EXPECT_EQ(wordAt(block, offset), one ? kOne : 0u) << offset;
  }
  EXPECT_EQ(unit->cycle, 0u);
  EXPECT_FALSE(unit->stopRequested);
  EXPECT_FALSE(unit->hasPendingWork());

  EXPECT_EQ(unit->regionFunctions[5], +region);
  EXPECT_EQ(unit->decodeCache[5].upperWord, 0x1234u);
  EXPECT_TRUE(unit->bindingValid);
  EXPECT_EQ(unit->boundMicrocode, micro);
  EXPECT_EQ(unit->boundWriteCounter, 9u);
  EXPECT_EQ(unit->nativePairs, 3u);
  EXPECT_EQ(unit->xgkickStaging[100], 0xAB);
  EXPECT_EQ(unit->dataMemory, data);
  EXPECT_EQ(unit->dataMemorySize, sizeof data);
  EXPECT_EQ(unit->gifSink, vutest::fakeFrontEnd());
}

TEST(VuState, Vu1ResetGenerationCountsOnlyVu1Resets) {
  // The counter belongs to the process and not to a unit, so earlier tests have already moved it.
  // Only differences from this value mean anything.
  const uint64_t before = vu1ResetGeneration.load();
  auto vu0 = makeUnit(0);
  EXPECT_EQ(vu1ResetGeneration.load(), before) << "constructing VU0 does not count";
  auto vu1 = makeUnit(1);
  EXPECT_EQ(vu1ResetGeneration.load(), before + 1) << "VU1's constructor resets once";
  vu0->reset();
  EXPECT_EQ(vu1ResetGeneration.load(), before + 1);
  vu1->reset();
  vu1->reset();
  // One from VU1's constructor and two from the explicit resets make three; the reset of VU0 adds
  // nothing.
  EXPECT_EQ(vu1ResetGeneration.load(), before + 3);
}

// The mask is the size of micro memory less one: 4096 - 1 = 0x0FFF for VU0 and 16384 - 1 = 0x3FFF
// for VU1. An address past the end wraps, so 0x1008 on VU0 becomes 8.
TEST(VuState, PcMaskPerUnit) {
  EXPECT_EQ(makeUnit(0)->pcMask(), 0x0FFFu);
  EXPECT_EQ(makeUnit(1)->pcMask(), 0x3FFFu);
  EXPECT_EQ(0x1008u & makeUnit(0)->pcMask(), 0x0008u);
}

// VI0 always reads as zero on the vector unit, so there is no older value to keep and the call
// must leave all three backup fields alone. For another register the full 32 bits are stored,
// upper half included.
TEST(VuState, SaveViBackupIgnoresVi0) {
  auto unit = makeUnit(1);
  unit->saveViBackup(0, 0x1234);
  EXPECT_FALSE(unit->viBackupValid);
  EXPECT_EQ(unit->viBackupValue, 0u);
  EXPECT_EQ(unit->viBackupRegister, 0u);
  unit->saveViBackup(5, 0xFFFF8000u);
  EXPECT_TRUE(unit->viBackupValid);
  EXPECT_EQ(unit->viBackupRegister, 5u);
  EXPECT_EQ(unit->viBackupValue, 0xFFFF8000u);
}

// The environment is shared by the whole process, so the fixture puts the variable back after each
// test; otherwise units built by later tests would take over the last value set here.
class ExecutionSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a copy of the text, because the pointer from getenv may become invalid once setenv
    // changes the variable.
    if (const char* v = std::getenv("PS2_VU_EXECUTION")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("PS2_VU_EXECUTION", saved_->c_str(), 1);
    } else {
      unsetenv("PS2_VU_EXECUTION");
    }
  }

 private:
  // Empty when the variable was not set, in which case TearDown removes it instead of setting it.
  std::optional<std::string> saved_;
};

// The comparison is exact: a capital letter or a trailing space is enough to leave precompiled
// code on, and so does a word the unit does not know.
TEST_F(ExecutionSwitch, OnlyTheExactWordTurnsPrecompiledCodeOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool nativeEnabled;
  };
  const Case cases[] = {
      {nullptr, true}, {"interpreter", false}, {"Interpreter", true}, {"interpreter ", true},
      {"pairs", true}, {"", true},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("PS2_VU_EXECUTION", c.value, 1);
    } else {
      unsetenv("PS2_VU_EXECUTION");
    }
    // Has to come after the environment is changed, since the constructor is where the switch is
    // read.
    auto unit = makeUnit(1);
    EXPECT_EQ(unit->nativeEnabled, c.nativeEnabled) << (c.value ? c.value : "(unset)");
  }
  setenv("PS2_VU_EXECUTION", "interpreter", 1);
  auto before = makeUnit(0);
  unsetenv("PS2_VU_EXECUTION");
  EXPECT_FALSE(before->nativeEnabled) << "read at construction only";
  before->reset();
  EXPECT_FALSE(before->nativeEnabled) << "a reset keeps the switch";
}

// The cycle is printed in decimal, the pc and the instruction in lowercase hex without leading
// zeros: pc 424 appears as 0x1a8. The largest 64-bit cycle and words with the top bit set check
// that nothing is printed as a negative number.
TEST(VuFaultReport, LineFormatAndStop) {
  struct Case {
    uint8_t unit;
    bool upper;
    uint64_t cycle;
    uint32_t pc;
    uint32_t word;
    const char* line;
  };
  const Case cases[] = {
      {1, false, 1234, 424, 0x000007FFu, "[VU1 reserved lower] cycle=1234 pc=0x1a8 instruction=0x7ff\n"},
      {0, false, 7, 0x10, static_cast<uint32_t>(-9), "[VU0 reserved lower] cycle=7 pc=0x10 instruction=0xfffffff7\n"},
      {1, true, 0, 0, 0xFFFFFFFFu, "[VU1 reserved upper] cycle=0 pc=0x0 instruction=0xffffffff\n"},
      {0, true, 18446744073709551615ull, 0xFF8, 0x0000003Bu,
       "[VU0 reserved upper] cycle=18446744073709551615 pc=0xff8 instruction=0x3b\n"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so the log holds just the one line of this report.
    vutest::Recorder host;
    auto unit = makeUnit(c.unit);
    unit->cycle = c.cycle;
    unit->pc = c.pc;
    testing::internal::CaptureStderr();
    unit->reportError(c.upper, c.word);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line);
    ASSERT_EQ(host.log.size(), 1u);
    EXPECT_EQ(host.log[0], c.line) << "the log entry keeps the newline";
    EXPECT_TRUE(unit->stopRequested);
    EXPECT_EQ(unit->cycle, c.cycle) << "nothing else changes";
    EXPECT_EQ(unit->pc, c.pc);
  }
}

TEST(VuFaultReport, WithoutALogOnlyStandardError) {
  // Empty bindings leave the unit with no log to call. The report must still reach standard error
  // and still ask for the stop.
  bindVuHost(VuHostBindings{});
  auto unit = makeUnit(1);
  testing::internal::CaptureStderr();
  unit->reportError(false, static_cast<uint32_t>(-5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[VU1 reserved lower] cycle=0 pc=0x0 instruction=0xfffffffb\n");
  EXPECT_TRUE(unit->stopRequested);
}

TEST(VuFaultReport, StopClearsWithPipelinesAndReset) {
  vutest::Recorder host;
  auto unit = makeUnit(1);
  unit->reportError(true, 0x30);
  unit->clearPipelines();
  EXPECT_FALSE(unit->stopRequested);
  // Reported again because clearPipelines() has already lifted the first stop; otherwise the check
  // on reset() would prove nothing.
  unit->reportError(true, 0x30);
  unit->reset();
  EXPECT_FALSE(unit->stopRequested);
}

}  // namespace
