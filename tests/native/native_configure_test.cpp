/*
 * Checks how configure turns the registry and the environment variables into slots and trampolines
 * in the function table. The fixture clears the variables and puts a counting function at each
 * registered address. A test then sets variables, calls configureNow, and looks at the messages,
 * the slots and the table, or calls through the table to see which side ran. Slots outlast a
 * configure, so a test that fills them twice calls restart in between. The registrations
 * themselves are made at start-up and are therefore tested in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "native/native_registry.h"
#include "tests/native/native_test_rig.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"

namespace zant::test {
namespace {

using namespace zant::native;

int recompiledRuns = 0;
void recompiled(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  ++recompiledRuns;
  ctx->pc = gpr32(ctx, 31);
}
int bodyRuns = 0;
// Returns true to say that the call is done. The two counters together tell whether the body, the
// recompiled function or both ran.
bool countingBody(uint8_t*, R5900Context* ctx, NativeCall*) {
  ++bodyRuns;
  ctx->pc = gpr32(ctx, 31);
  return true;
}

// Unset before each test, so that settings in the developer's shell cannot change the results. A
// new variable read by configure belongs in this list. SKORVANHEL2_NATIVE_CALLEES has no place
// here, since it has done its work before any test starts.
const char* const kVariables[] = {
    "SKORVANHEL2_NATIVE",          "SKORVANHEL2_NATIVE_RECORD",     "SKORVANHEL2_NATIVE_TIME_EVERY",
    "SKORVANHEL2_NATIVE_SKIP",     "SKORVANHEL2_NATIVE_ON",         "SKORVANHEL2_NATIVE_IDENTITY",
    "SKORVANHEL2_NATIVE_RECORD_ADDR", "SKORVANHEL2_NATIVE_CHECK_EVERY", "ZANT_EXIT_AT"};

class ConfigureTest : public NativeCallTest {
 public:
  // The registry is saved before a test can add to it. restart comes after the variables are
  // cleared and fills the table from the registry as it is then, so a function that a test
  // registers later needs its own put.
  void SetUp() override {
    NativeCallTest::SetUp();
    savedRegistry = registry();
    for (const char* name : kVariables) cleared.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    restart();
    recompiledRuns = 0;
    bodyRuns = 0;
  }
  void TearDown() override {
    testing::resetConfiguration();
    registry() = savedRegistry;
    // Gives the variables their former values back. The ScopedEnv objects of the test body are
    // gone by now, so the settings are undone in reverse order.
    cleared.clear();
    NativeCallTest::TearDown();
  }
  // As the process starts: no slots, the recompiled functions in the table.
  void restart() {
    testing::resetConfiguration();
    // configure keeps the function it finds in the table as the slot's recompiled one. A
    // trampoline left from an earlier configure would be taken for it.
    for (const NativeCallee& c : registry()) put(c.address, &recompiled);
  }
  // configure as the game module calls it; its standard error.
  std::string configureNow() {
    ::testing::internal::CaptureStderr();
    // The last argument is the mode used when the variable is unset.
    configure(*runtime, "SKORVANHEL2_NATIVE", "on");
    return ::testing::internal::GetCapturedStderr();
  }
  const NativeSlot* slotOf(uint32_t address) const {
    for (uint32_t i = 0; i < slotsFilled; ++i)
      if (slots[i].callee.address == address) return &slots[i];
    return nullptr;
  }
  // The address must have a slot, because slotOf gives null otherwise and the difference would
  // mean nothing.
  uint32_t indexOf(uint32_t address) const { return uint32_t(slotOf(address) - slots); }
  void callFunction(uint32_t address) {
    ctx->pc = address;
    setGpr64(ctx, 31, 0x300000);
    // Goes through the table as a guest call does, so the trampoline put there by configure is
    // what runs.
    runtime->lookupFunction(address)(rdram, ctx, runtime.get());
  }

  std::vector<NativeCallee> savedRegistry;
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

TEST_F(ConfigureTest, UnsetModeIsOnWithEveryRegistrationOnItsFastTrampoline) {
  const std::string err = configureNow();
  const size_t n = registry().size();
  ASSERT_GE(n, 19u);
  EXPECT_EQ(err, "[native] SKORVANHEL2_NATIVE=on: " + std::to_string(n) + " functions, one call in 16 timed\n");
  ASSERT_EQ(slotsFilled, n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_TRUE(slots[i].enabled);
    EXPECT_EQ(slots[i].recompiled, &recompiled);
    EXPECT_EQ(runtime->lookupFunction(slots[i].callee.address), fastTrampolines[i]);
    // Slots are in strictly rising address order, whatever the order of registration, and slot i
    // goes with trampoline i.
    if (i > 0) {
      EXPECT_LT(slots[i - 1].callee.address, slots[i].callee.address);
    }
  }
}

TEST_F(ConfigureTest, AnyOtherModeWordLeavesTheLayerOffAndSilent) {
  // The word must match exactly: capitals or a trailing blank leave the table as it was, without a
  // message.
  for (const char* word : {"ON", "on ", "1", "off"}) {
    ScopedEnv mode("SKORVANHEL2_NATIVE", word);
    EXPECT_EQ(configureNow(), "") << word;
    EXPECT_EQ(slotsFilled, 0u);
    EXPECT_EQ(runtime->lookupFunction(0x1b5964), &recompiled);
  }
}

// With recording asked for, the slots are needed even though no body may run. They go on the full
// trampolines, as the fast ones are for enabled slots that do nothing else.
TEST_F(ConfigureTest, OffWithARecordFolderPutsEverySlotOnItsFullTrampoline) {
  ScopedEnv mode("SKORVANHEL2_NATIVE", "off");
  ScopedEnv folder("SKORVANHEL2_NATIVE_RECORD", "/tmp/records");
  const std::string err = configureNow();
  EXPECT_NE(err.find("=off: "), std::string::npos) << err;
  EXPECT_NE(err.find(", recording to /tmp/records\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("timed"), std::string::npos);
  ASSERT_EQ(slotsFilled, registry().size());
  for (uint32_t i = 0; i < slotsFilled; ++i) {
    EXPECT_FALSE(slots[i].enabled);
    EXPECT_TRUE(slots[i].record);
    EXPECT_EQ(runtime->lookupFunction(slots[i].callee.address), fullTrampolines[i]);
  }
}

// The setting is kept as a mask, which works only for powers of two: 5 becomes 8 with mask 7, and
// 17 becomes 32 with mask 31. A 0 is raised to 1, so that each call is timed.
TEST_F(ConfigureTest, TimeEveryIsRaisedToAPowerOfTwo) {
  struct Case {
    const char* value;
    uint64_t every;
  };
  for (const Case c : {Case{"0", 1}, Case{"1", 1}, Case{"5", 8}, Case{"16", 16}, Case{"17", 32}, Case{"", 16}}) {
    restart();
    ScopedEnv every("SKORVANHEL2_NATIVE_TIME_EVERY", c.value);
    const std::string err = configureNow();
    EXPECT_EQ(dispatchSettings.timingMask + 1, c.every) << c.value;
    EXPECT_NE(err.find("one call in " + std::to_string(c.every) + " timed\n"), std::string::npos) << err;
  }
}

TEST_F(ConfigureTest, SkipKeepsTheSlotButNeverRunsTheBody) {
  registry().push_back(NativeCallee{0x200100, "counting", &countingBody, nullptr});
  put(0x200100, &recompiled);
  ScopedEnv skip("SKORVANHEL2_NATIVE_SKIP", "0x200100");
  configureNow();
  const NativeSlot* s = slotOf(0x200100);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(runtime->lookupFunction(0x200100), fullTrampolines[indexOf(0x200100)]);
  callFunction(0x200100);
  EXPECT_EQ(bodyRuns, 0);
  EXPECT_EQ(recompiledRuns, 1);
  // The call is still counted in the slot, although the recompiled function did the work.
  EXPECT_EQ(s->calls, 1u);
}

// A body on the list may not run in mode "on", but check mode still enables it, since there the
// recompiled function decides the result and the body is only compared with it.
TEST_F(ConfigureTest, TheBuiltInListKeepsBodiesFromRunningInModeOnOnly) {
  registry().push_back(NativeCallee{0x200100, "counting", &countingBody, nullptr});
  put(0x200100, &recompiled);
  static const uint32_t unchecked[] = {0x200100};
  struct Case {
    const char* mode;
    bool enabled;
    int bodyRuns;  // check mode: the first call is a check turn, whose dry run runs the body
  };
  for (const Case c : {Case{"on", false, 0}, Case{"check", true, 1}}) {
    restart();
    setUncheckedBodies(unchecked);
    ScopedEnv mode("SKORVANHEL2_NATIVE", c.mode);
    configureNow();
    const NativeSlot* s = slotOf(0x200100);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->enabled, c.enabled) << c.mode;
    bodyRuns = 0;
    callFunction(0x200100);
    EXPECT_EQ(bodyRuns, c.bodyRuns) << c.mode;
  }
}

TEST_F(ConfigureTest, IdentityReplacesTheBodyAndDropsTheFootprint) {
  ScopedEnv identity("SKORVANHEL2_NATIVE_IDENTITY", "1b5964");
  configureNow();
  const NativeSlot* s = slotOf(0x1b5964);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->callee.role), "(stand-in)");
  EXPECT_EQ(s->callee.body, &identityBody);
  EXPECT_EQ(s->callee.footprint, nullptr);
  EXPECT_TRUE(s->identity);
  // The slot was changed in place and none was added.
  EXPECT_EQ(slotsFilled, registry().size());
  // The identity body runs the recompiled function in the call.
  callFunction(0x1b5964);
  EXPECT_EQ(recompiledRuns, 1);
  EXPECT_EQ(s->bodyCalls, 1u);
  EXPECT_EQ(s->declined, 0u);
  EXPECT_EQ(ctx->pc, 0x300000u);
}

// A listed address gets a slot of its own, without a body, only when a record folder is set. In
// the second list the blank and the word "junk" do no harm, and 1b5964 already has a slot and
// keeps its role, so the total grows by one and not by two.
TEST_F(ConfigureTest, RecordAddressesNeedAFolderAndAFreeAddress) {
  put(0x200200, &recompiled);
  const size_t n = registry().size();
  {
    ScopedEnv list("SKORVANHEL2_NATIVE_RECORD_ADDR", "200200,1b5964");
    configureNow();
    EXPECT_EQ(slotsFilled, n);
    EXPECT_EQ(slotOf(0x200200), nullptr);
  }
  restart();
  ScopedEnv list("SKORVANHEL2_NATIVE_RECORD_ADDR", " 0x200200, junk,1b5964");
  ScopedEnv folder("SKORVANHEL2_NATIVE_RECORD", "/tmp/records");
  configureNow();
  EXPECT_EQ(slotsFilled, n + 1);
  ASSERT_NE(slotOf(0x200200), nullptr);
  EXPECT_EQ(std::string(slotOf(0x200200)->callee.role), "(recorded)");
  EXPECT_EQ(slotOf(0x200200)->callee.body, nullptr);
  EXPECT_EQ(slotOf(0x1b5964)->callee.role, std::string("joint: matrix"));
}

TEST_F(ConfigureTest, DuplicatesMissingFunctionsAndTheTwoHundredFiftySeventhAreLeftOut) {
  registry().push_back(NativeCallee{0x1b5964, "second joint", &countingBody, nullptr});
  ScopedEnv identity("SKORVANHEL2_NATIVE_IDENTITY", "0x200300");
  std::string err = configureNow();
  EXPECT_NE(err.find("[native] 001b5964 has two bodies: "), std::string::npos) << err;
  EXPECT_NE(err.find("[native] 00200300 (stand-in): the game has no function there\n"), std::string::npos) << err;
  EXPECT_EQ(slotsFilled, savedRegistry.size());
  EXPECT_EQ(slotOf(0x200300), nullptr);

  // Takes the duplicate out again, so that the 257 entries counted below have different addresses.
  registry() = savedRegistry;
  restart();
  // Fills the registry to one more than the 256 slots. The last filler has the highest address, so
  // it is the one left out and named in the message.
  for (uint32_t i = 0; registry().size() < 257; ++i) {
    const uint32_t address = 0x400000 + 4 * i;
    registry().push_back(NativeCallee{address, "filler", &countingBody, nullptr});
    put(address, &recompiled);
  }
  err = configureNow();
  char line[96];
  std::snprintf(line, sizeof line, "[native] more than 256 functions: %08x and the rest are left as generated\n",
                registry().back().address);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(slotsFilled, 256u);
}

// The registrations follow SKORVANHEL2_NATIVE_CALLEES at start-up; a child
// process of this program reports them.
TEST_F(ConfigureTest, ChildReportsItsRegistrations) {
  // In a normal run of the suite this test is skipped. The parent test below sets the variable for
  // its child.
  if (std::getenv("ZANT_NATIVE_CHILD") == nullptr) GTEST_SKIP() << "runs in a child process";
  // configureNow has captured the text, so it is printed again for the parent to read.
  std::fprintf(stderr, "%s", configureNow().c_str());
  std::fprintf(stderr, "registrations %zu\n", registry().size());
}

TEST(NativeRegistrations, FollowTheCalleesVariable) {
  struct Case {
    std::optional<std::string> value;
    int count;
  };
  // The rows with "1" and "1x" give one registration more, while "2" and " 1" do not: a 1 has to
  // be the very first character.
  const Case cases[] = {{"1", 20}, {"1x", 20}, {std::nullopt, 19}, {"2", 19}, {"", 19}, {" 1", 19}};
  for (const Case& c : cases) {
    // Starts this same program again with only the reporting test selected, since start-up code
    // cannot be run a second time in this process.
    const ProcessResult r = runProcess("/proc/self/exe",
                                       {"test_native", "--gtest_filter=ConfigureTest.ChildReportsItsRegistrations"},
                                       {{"SKORVANHEL2_NATIVE_CALLEES", c.value}, {"ZANT_NATIVE_CHILD", "1"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("registrations " + std::to_string(c.count) + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[native] SKORVANHEL2_NATIVE=on: " + std::to_string(c.count) +
                         " functions, one call in 16 timed\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(NativeAddressList, ParsesHexPiecesAndSkipsTheRest) {
  // Order and repeats are kept, "0x" is optional, blanks around a piece are dropped, and empty
  // pieces or ones that are not hex are passed over without stopping the parse.
  EXPECT_EQ(parseAddressList("1b5964, 0x1B8138,,zz,  381c60 ,1b5964"),
            (std::vector<uint32_t>{0x1b5964, 0x1b8138, 0x381c60, 0x1b5964}));
  EXPECT_TRUE(parseAddressList("").empty());
  EXPECT_TRUE(parseAddressList(nullptr).empty());
}

}  // namespace
}  // namespace zant::test
