// Check mode on hand-written pairs: the translated reference add_index
// (tests/native/guest/references.S) and a body of the test's own that stands
// for it exactly, or with one planted fault.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/native_refs/guest_code.h"
#include "native/machine_state.h"
#include "native/native_check.h"
#include "native/native_registry.h"
#include "tests/native/native_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kWords = 0x00180000;  // add_index's words
constexpr uint32_t kReturn = 0x00300000;
constexpr uint32_t kSp = 0x001F0000;

const zt_native_refs::TranslatedFunction& translated(const char* name) {
  for (uint32_t i = 0; i < zt_native_refs::kFunctionCount; ++i)
    if (std::strcmp(zt_native_refs::kFunctions[i].name, name) == 0) return zt_native_refs::kFunctions[i];
  ADD_FAILURE() << name;
  return zt_native_refs::kFunctions[0];
}
uint32_t entryOf(const char* name) { return translated(name).entry; }

enum class Fault { kNone, kExtraCycle, kWritesOutside, kChangesThenDeclines, kWrongWord };
Fault fault = Fault::kNone;

void setSigned(R5900Context* ctx, int i, uint32_t v) { setGpr64(ctx, i, uint64_t(int64_t(int32_t(v)))); }

// add_index in host code: the same registers, words and cycles, and the same
// resume point (the loop head) when a charge says leave.
bool addIndexBody(uint8_t*, R5900Context* ctx, NativeCall* call) {
  const uint32_t words = gpr32(ctx, 4), count = gpr32(ctx, 5);
  uint8_t* p = count == 0 ? nullptr : NativeCall::guestPointer(*call, words, count * 4);
  if (p == nullptr) {
    call->decline(call, "no words");
    return false;
  }
  if (fault == Fault::kChangesThenDeclines) {
    p[0] ^= 1;
    call->decline(call, "changed its mind");
    return false;
  }
  uint32_t sum = 0, i = 0, word = 0;
  const auto leaveState = [&] {
    setSigned(ctx, 2, sum);
    setSigned(ctx, 8, i);
    setSigned(ctx, 9, word);
    setSigned(ctx, 4, words + 4 * i);
  };
  for (;;) {
    std::memcpy(&word, p + 4 * i, 4);
    word += i + (fault == Fault::kWrongWord && i == 1 ? 1 : 0);
    std::memcpy(p + 4 * i, &word, 4);
    sum += word;
    ++i;
    if (i == count) break;
    if (charge(*call, 32)) {
      leaveState();
      ctx->pc = entryOf("add_index") + 8;
      return true;
    }
  }
  if (fault == Fault::kExtraCycle) charge(*call, 1);
  if (fault == Fault::kWritesOutside) *NativeCall::guestPointer(*call, words + count * 4 + 64, 1) ^= 0x80;
  leaveState();
  ctx->pc = gpr32(ctx, 31);
  return true;
}

void addIndexFootprint(R5900Context* ctx, NativeCall*, Footprint* footprint) {
  footprint->ranges[0] = {gpr32(ctx, 4), gpr32(ctx, 5) * 4};
  footprint->count = 1;
}

class CheckTest : public NativeCallTest {
 public:
  void SetUp() override {
    NativeCallTest::SetUp();
    native::testing::resetConfiguration();
    native::testing::resetLeaveGenerator();
    zt_native_refs::installFunctionTable();
    fault = Fault::kNone;
    address = entryOf("add_index");
    NativeSettings& s = nativeSettings();
    s.runtime = runtime.get();
    s.prefix = "SKORVANHEL2_NATIVE";
  }
  void TearDown() override {
    for (uint32_t i = 0; i < zt_native_refs::kFunctionCount; ++i)
      for (uint32_t pc = zt_native_refs::kFunctions[i].entry; pc < zt_native_refs::kFunctions[i].end; pc += 4)
        PS2Runtime::setFunction(pc, nullptr);
    native::testing::resetConfiguration();
    NativeCallTest::TearDown();
  }

  // Slot 0 in check mode for add_index with `body` (the test's own by default).
  NativeSlot& install(NativeBody body = &addIndexBody, FootprintFunction footprint = &addIndexFootprint) {
    dispatchSettings.mode = kModeCheck;
    NativeSlot& s = slots[0];
    s = NativeSlot{};
    s.callee = NativeCallee{address, body == &identityBody ? "(stand-in)" : "add index", body, footprint};
    s.recompiled = translated("add_index").function;
    s.enabled = true;
    s.identity = body == &identityBody;
    slotsFilled = 1;
    PS2Runtime::setFunction(address, fullTrampolines[0]);
    return s;
  }

  // One call of add_index over `count` words 100, 200, ...; the words and
  // v0 are checked against what the reference computes.
  void callOnce(uint32_t count) {
    uint32_t expectedSum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      poke32(kWords + 4 * i, 100 * (i + 1));
      expectedSum += 100 * (i + 1) + i;
    }
    poke32(kWords + 4 * count + 64, 0);
    ctx->pc = address;
    setGpr64(ctx, 31, kReturn);
    setGpr64(ctx, 29, kSp);
    setGpr64(ctx, 4, kWords);
    setGpr64(ctx, 5, count);
    runtime->lookupFunction(address)(rdram, ctx, runtime.get());
    if (ctx->pc != kReturn) return;  // left in the middle
    EXPECT_EQ(gpr32(ctx, 2), expectedSum) << "the game goes on with the reference's result";
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(peek32(kWords + 4 * i), 100 * (i + 1) + i) << i;
    EXPECT_EQ(peek32(kWords + 4 * count + 64), 0u);
  }

  uint32_t address = 0;
};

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
  EXPECT_EQ(nativeCycleBudget, nullptr);
  EXPECT_FALSE(checkMarker);
}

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

TEST_F(CheckTest, MismatchesBeyondTheShownNumberAreCountedOnly) {
  NativeSlot& s = install();
  fault = Fault::kExtraCycle;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) callOnce(3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.mismatches, 5u);
  EXPECT_EQ(countOf(err, "MISMATCH"), 4u) << err;
  EXPECT_EQ(err.find("call 5 at"), std::string::npos) << err;
}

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
    guestThreadState.unwinding = false;
  }
}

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
    EXPECT_EQ(rdram[kSp - 0x100], 0) << "the game keeps the reference's memory";
    EXPECT_EQ(gpr32(ctx, 3), 0u);
    EXPECT_FALSE(guestThreadState.unwinding);
  }
}

}  // namespace
}  // namespace zant::test
