// Check mode on hand-written pairs: the translated reference add_index and a
// body of the test's own that stands for it exactly, or with one planted
// fault (tests/native/reference_rig.h).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "native/machine_state.h"
#include "native/native_check.h"
#include "native/native_record.h"
#include "native/native_registry.h"
#include "tests/native/reference_rig.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::native;

using CheckTest = ReferenceTest;

// The reference charges 32 cycles for each turn of its loop after the first, so a count of 1 costs
// 0 and gets no leave test, while a count of 12 costs 352. Twelve calls add up to 66 * 32 = 2112.
// The body's dry runs must not add to that, or guest time would run ahead in check mode.
TEST_F(CheckTest, AnExactBodyGivesNoLineAndPassesALeaveTestAtEveryCheck) {
  NativeSlot& s = install();
  nativeSettings().yieldEvery = 1;
  nativeSettings().deep = 3;
  ::testing::internal::CaptureStderr();
  for (uint32_t count = 1; count <= 12; ++count) callOnce(count);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.checksDone, 12u);
  EXPECT_EQ(s.mismatches, 0u);
  EXPECT_EQ(s.leaveTests, 11u) << "every check whose reference used cycles";
  EXPECT_EQ(s.leaveTestsDropped, 0u);
  EXPECT_EQ(s.deep, 4u) << "checks 0, 3, 6 and 9";
  EXPECT_EQ(s.bodyCalls, 12u);
  EXPECT_EQ(s.recompiledCalls, 12u);
  EXPECT_EQ(scheduler->elapsed, 32u * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11))
      << "only the reference's live runs advance time";
  // Both globals are set only for the time of a dry run. One left behind would make later live
  // calls charge a budget instead of the scheduler.
  EXPECT_EQ(nativeCycleBudget, nullptr);
  EXPECT_FALSE(checkMarker);
}

// The values follow from a count of 4: the words 100, 200, 300 and 400 become 100, 201, 302 and
// 403, whose sum 1006 (0x3ee) is returned in r[2]. A second word that is one too high gives 0xca
// for 0xc9 and carries into the sum as 0x3ef. Three charges of 32 make the 96 cycles. The text is
// compared in full, so a change of wording in the report must be made here too.
TEST_F(CheckTest, EachFaultOfTheBodyGivesItsMismatch) {
  struct Case {
    const char* name;
    Fault fault;
    uint32_t deep;
    std::string lines;
  };
  const std::string head = "[native] " + [this] {
    char a[16];
    std::snprintf(a, sizeof a, "%08x", address);
    return std::string(a);
  }() + " add index: MISMATCH";
  const Case cases[] = {
      {"one cycle too many", Fault::kExtraCycle, 0,
       head + ", call 1 at emu=0.00s\n[native]     cycles: body 97 original 96\n"},
      {"a word outside the footprint", Fault::kWritesOutside, 1,
       head + " in what is written, call 1 at emu=0.00s\n[native]     the body wrote 0x00180050, outside the footprint\n"},
      {"changed, then declined", Fault::kChangesThenDeclines, 0,
       head + " in a call the body declined, which it had changed, call 1 at emu=0.00s"
              "\n[native]     memory 00180000 +0x0 (0x00180000): body 00000065 original 00000064"
              "\n[native]     memory 00180000: 1 words differ\n"},
      {"a wrong word", Fault::kWrongWord, 0,
       head + ", call 1 at emu=0.00s"
              "\n[native]     ctx r[2]+0: body 000003ef original 000003ee\n[native]     ctx: 1 words differ"
              "\n[native]     memory 00180000 +0x4 (0x00180004): body 000000ca original 000000c9"
              "\n[native]     memory 00180000: 1 words differ\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new install in each round starts the counters again, which is why each report says "call
    // 1" and the count of mismatches is 1.
    NativeSlot& s = install();
    fault = c.fault;
    nativeSettings().deep = c.deep;
    ::testing::internal::CaptureStderr();
    callOnce(4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.lines);
    EXPECT_EQ(s.mismatches, 1u);
  }
}

// The five calls fail in the same way. The counter goes on to 5, while both the printed reports
// and the .rec files stop at 4, so a body that fails on each call floods neither the log nor the
// folder.
TEST_F(CheckTest, MismatchesBeyondTheShownNumberAreCountedOnly) {
  NativeSlot& s = install();
  fault = Fault::kExtraCycle;
  TempDir records;
  nativeSettings().recordFolder = records.path().string();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) callOnce(3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.mismatches, 5u);
  EXPECT_EQ(countOf(err, "MISMATCH"), 4u) << err;
  EXPECT_EQ(err.find("call 5 at"), std::string::npos) << err;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(records.path()))
    files += e.path().extension() == ".rec" ? 1 : 0;
  EXPECT_EQ(files, 4u) << "the fifth mismatch is not recorded";
  native::testing::resetRecording();
}

TEST_F(CheckTest, ABodyThatThrowsLeavesTheDryRunStateAndTheScratchLevelAsTheyWere) {
  NativeSlot& s = install(+[](uint8_t*, R5900Context*, NativeCall*) -> bool {
    // Raised before the throw, so the later check proves that the flag is put back on the way out
    // by exception as well.
    guestThreadState.unwinding = true;
    throw std::runtime_error("a guest thread switch");
  });
  // Remembers which level is handed out first. If the check kept its own level after the throw,
  // the next acquireScratch would return a different address.
  NativeScratch* level0 = &acquireScratch();
  releaseScratch();
  setUpCall(3);
  EXPECT_THROW(runtime->lookupFunction(address)(rdram, ctx, runtime.get()), std::runtime_error);
  EXPECT_EQ(nativeCycleBudget, nullptr);
  EXPECT_FALSE(checkMarker);
  EXPECT_FALSE(guestThreadState.unwinding);
  EXPECT_EQ(&acquireScratch(), level0) << "the check's level was given back";
  releaseScratch();
  // The same slot gets a working body, to show that checking goes on normally. checksDone is then
  // 1, so the call that threw was not counted as a finished check.
  s.callee.body = &addIndexBody;
  ::testing::internal::CaptureStderr();
  callOnce(3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.checksDone, 1u);
}

// The first charge goes on and the second leaves, with r8 at 2. Two words are done by then (the
// second is 201) and the third is still 300. The body is compared at that same point, so a wrong
// second word is found although neither side finished. Such a call counts in recompiledLeft and
// not in checksDone.
TEST_F(CheckTest, AReferenceThatLeavesInTheMiddleIsComparedWhereItLeft) {
  for (const Fault f : {Fault::kNone, Fault::kWrongWord}) {
    NativeSlot& s = install();
    fault = f;
    scheduler->answers = {false, true};  // the live run yields at its second loop head
    ::testing::internal::CaptureStderr();
    callOnce(5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->pc, address + 8);
    EXPECT_TRUE(guestThreadState.unwinding) << "as the reference left it";
    EXPECT_EQ(gpr32(ctx, 8), 2u) << "the reference's registers";
    EXPECT_EQ(peek32(kWords + 4), 201u);
    EXPECT_EQ(peek32(kWords + 8), 300u);
    EXPECT_EQ(s.recompiledLeft, 1u);
    EXPECT_EQ(s.notComparable, 0u);
    EXPECT_EQ(s.checksDone, 0u);
    if (f == Fault::kNone) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("MISMATCH where the original left in the middle, call 1"), std::string::npos) << err;
      EXPECT_NE(err.find("memory 00180000 +0x4"), std::string::npos) << err;
    }
    // The reference really left, so the flag is rightly still set. It must be down before the next
    // round or test makes a call.
    guestThreadState.unwinding = false;
  }
}

// The reference leaves at its second charge, after 64 cycles, but this body runs on to its end at
// 96. There is no common point to compare, so the call counts as notComparable and also as a
// mismatch, and the reference's state is kept.
TEST_F(CheckTest, ABodyThatDoesNotLeaveWhereTheOriginalLeftIsNotComparable) {
  NativeSlot& s = install();
  fault = Fault::kIgnoresLeave;
  scheduler->answers = {false, true};
  ::testing::internal::CaptureStderr();
  callOnce(4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  char expected[256];
  std::snprintf(expected, sizeof expected,
                " add index: MISMATCH where the original left in the middle, call 1 at emu=0.00s\n[native]     the "
                "original left after 64 cycles at pc %08x; the body did not leave after 96\n",
                address + 8);
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_EQ(s.notComparable, 1u);
  EXPECT_EQ(s.recompiledLeft, 0u);
  EXPECT_EQ(s.mismatches, 1u);
  EXPECT_EQ(ctx->pc, address + 8) << "the game goes on from where the reference left";
  guestThreadState.unwinding = false;
}

// The outer check still needs its saved state while its reference runs call_add, which calls
// add_index and starts the inner check. With one shared level the inner check would overwrite what
// the outer one saved.
TEST_F(CheckTest, ACheckInsideTheReferenceOfAnotherUsesTheNextScratchLevel) {
  dispatchSettings.mode = kModeCheck;
  NativeSlot& outer = installAt(0, "call_add", &identityBody, nullptr);
  outer.enabled = true;
  NativeSlot& inner = installAt(1, "add_index", &addIndexBody, &addIndexFootprint);
  inner.enabled = true;
  setUpCall(4);
  const uint32_t callAdd = entryOf("call_add");
  ctx->pc = callAdd;
  ::testing::internal::CaptureStderr();
  runtime->lookupFunction(callAdd)(rdram, ctx, runtime.get());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx->pc, kReturn);
  EXPECT_EQ(gpr32(ctx, 29), kSp);
  // Each word must have been added to exactly once. If the changes of a dry run stayed in memory,
  // the last word would be 406 instead of 403.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(peek32(kWords + 4 * i), 100 * (i + 1) + i) << i;
  EXPECT_EQ(outer.checksDone, 1u);
  EXPECT_EQ(inner.calls, 1u) << "on the outer dry run the inner function runs as recompiled, uncounted";
  EXPECT_EQ(inner.checksDone, 1u);
  EXPECT_EQ(inner.mismatches + outer.mismatches, 0u);
}

// The identity body runs the recompiled function itself, so without a plant any difference would
// come from the check and not from a body. Each plant adds one known deviation, which shows that
// registers, memory, cycles and the way the call ended are really compared.
TEST_F(CheckTest, TheIdentityBodyFindsNothingAndEachPlantItsOwnLine) {
  struct Case {
    uint32_t plant;
    const char* line;
  };
  const Case cases[] = {
      {0, nullptr},
      {1, "\n[native]     ctx r[3]+0: body 00000001 original 00000000"},
      {2, "\n[native]     main memory +0x1eff00 (0x001eff00): body 00000001 original 00000000"},
      {3, "\n[native]     cycles: body 97 original 96"},
      {4, "\n[native]     the call ended: body through the scheduler, original at its caller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    // The register and the stack word that the plants set to 1 start at 0. With a 1 already there
    // the plant would change nothing and go unseen.
    setGpr64(ctx, 3, 0);
    std::memset(rdram + kSp - 0x100, 0, 4);
    NativeSlot& s = install(&identityBody, nullptr);
    nativeSettings().identityPlant = c.plant;
    nativeSettings().yieldEvery = 1;
    ::testing::internal::CaptureStderr();
    callOnce(4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.checksDone, 1u);
    if (c.line == nullptr) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(s.leaveTests, 1u);
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
      EXPECT_EQ(s.mismatches, 1u);
    }
    // The planted 1 would be in this byte, the lowest of the little-endian word. It was written on
    // the dry run and must be undone.
    EXPECT_EQ(rdram[kSp - 0x100], 0) << "the game keeps the reference's memory";
    EXPECT_EQ(gpr32(ctx, 3), 0u);
    EXPECT_FALSE(guestThreadState.unwinding);
  }
}

}  // namespace
}  // namespace zant::test
