/*
 * Checks the debug switches for VU1 runs that are set through environment variables: leaving runs
 * out while the GS skips drawing, and tracing kicks to stderr with optional dumps of the
 * microcode. A test sets the variables, has resetVu1Debug forget earlier state, and then makes its
 * calls. A traced kick raises the XGKICK trace level, and traceVu1Done prints the end state if
 * wanted and lowers the level to 0. The trace tests capture stderr around each call and compare
 * the text exactly or by its beginning.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_front_end.h"
#include "gs/gs_types.h"
#include "gs/gs_worker_services.h"
#include "shell/vu1_debug.h"
#include "tests/support/temp_dir.h"
#include "vu/vu_core.h"
#include "vu/vu_host.h"

namespace debug = zant::debug;

namespace {

// The first character decides: "00" is off like "0", while "no" and " 0" are on because neither
// begins with a zero.
TEST(Vu1Debug, KeepingVu1RunsNeedsASetValueNotBeginningWithZero) {
  struct Case {
    const char* value;
    bool keep;
  };
  // Set but empty counts as off, like unset.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"00", false},
                        {"1", true},      {"no", true}, {" 0", true}};
  for (const Case& c : cases) EXPECT_EQ(debug::keepVu1RunsFrom(c.value), c.keep) << (c.value ? c.value : "(unset)");
}

TEST(Vu1Debug, NoRunIsLeftOutWhileTheGsDraws) {
  for (const char* keep : {"", "1"}) {
    setenv("ZANT_FF_KEEP_VU1", keep, 1);
    debug::testing::resetVu1Debug();
    auto gs = std::make_unique<GsFrontEnd>();
    EXPECT_FALSE(gs->skipDraw());
    EXPECT_FALSE(debug::skipVu1Run(*gs)) << keep;
  }
  unsetenv("ZANT_FF_KEEP_VU1");
}

// Words go in from byte 16 * qword on, so qword 3 starts at byte 48. They are copied in the host's
// byte order and must fit within the memory passed in.
void putWords(std::vector<uint8_t>& memory, uint32_t qword, std::initializer_list<uint32_t> words) {
  uint32_t i = 0;
  for (uint32_t w : words) std::memcpy(memory.data() + 16 * qword + 4 * i++, &w, 4);
}

// While the GS skips drawing (ZANT_SKIP_DRAW_UNTIL, read once per process,
// hence a child of its own for each case), VU1 runs are left out unless
// ZANT_FF_KEEP_VU1 keeps every one.
TEST(Vu1Debug, RunsAreLeftOutWhileTheGsSkipsUnlessKept) {
  // This style starts the test binary again for each child. A plain fork would inherit whatever
  // this process had already read, and the test above has already called skipDraw.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* keep;  // null: unset
    uint64_t frame;
    bool skipped;
  };
  // Ten seconds come to blank 599, which fits 59.94 blanks a second rounded down from 599.4. So
  // 598 is still left out and 599 is the first frame drawn. In the last case the GS skips drawing,
  // yet the VU1 run is kept.
  const Case cases[] = {{nullptr, 5, true}, {"0", 598, true}, {nullptr, 599, false}, {"1", 5, false}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          setenv("ZANT_SKIP_DRAW_UNTIL", "10", 1);  // vertical blank 599
          if (c.keep) setenv("ZANT_FF_KEEP_VU1", c.keep, 1);
          else unsetenv("ZANT_FF_KEEP_VU1");
          debug::testing::resetVu1Debug();
          std::vector<uint8_t> memory(kGsLocalMemorySize);
          std::vector<uint64_t> privileged(0x2000);
          auto gs = std::make_unique<GsFrontEnd>();
          gs->bindMemory(memory.data(), kGsLocalMemorySize, privileged.data());
          workerFrameNumber() = c.frame;
          const bool drawSkipped = gs->skipDraw();
          const bool left = debug::skipVu1Run(*gs);
          std::exit(drawSkipped == (c.frame < 599) && left == c.skipped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.keep ? c.keep : "(unset)") << " at " << c.frame;
  }
}

class Vu1TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZANT_VU1_TRACE", "ZANT_VU1_TRACE_KICKS", "ZANT_VU1_DUMP_CODE"}) unsetenv(name);
    debug::testing::resetVu1Debug();
    data.assign(0x4000, 0);
    micro.assign(0x4000, 0x11);
  }
  void TearDown() override {
    for (const char* name : {"ZANT_VU1_TRACE", "ZANT_VU1_TRACE_KICKS", "ZANT_VU1_DUMP_CODE"}) unsetenv(name);
    debug::testing::resetVu1Debug();
    // A traced kick leaves the level raised until traceVu1Done. A test that kicks without it, such
    // as the one on code images, would otherwise pass the raised level on to the next test.
    setVuXgkickTraceLevel(0);
  }

  // err is replaced by the output of this one kick, so each check after a call sees nothing from
  // earlier kicks.
  bool kick(uint64_t tick, std::string& err, const char* name = "MSCAL") {
    ::testing::internal::CaptureStderr();
    const bool traced = debug::traceVu1Kick(tick, name, 0x10, 1, 2, data.data(), micro.data());
    err = ::testing::internal::GetCapturedStderr();
    return traced;
  }

  zant::test::TempDir dir;
  std::vector<uint8_t> data, micro;
};

TEST_F(Vu1TraceTest, OffWithoutTheVariable) {
  std::string err;
  EXPECT_FALSE(kick(100000, err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(vuXgkickTraceLevel(), 0);
}

TEST_F(Vu1TraceTest, TracesCountKicksFromTheStartAfterSkippingAndDumpsChangedCode) {
  // From 1 s (frame 59), two kicks, the first matching one passed over.
  setenv("ZANT_VU1_TRACE", "1:2:1", 1);
  const std::string prefix = dir.file("code");
  setenv("ZANT_VU1_DUMP_CODE", prefix.c_str(), 1);
  // The trace shows each quadword as hex words and again as floats: 3f800000 is 1 and bf800000 is
  // -1. Quadwords 1 and 2 stay zero and become the "..." line. The word 1 in quadword 3 is the
  // smallest denormal, printed as 1.4013e-45.
  putWords(data, 0, {0x3F800000, 0x40000000, 0, 0xBF800000});
  putWords(data, 3, {1, 0, 0, 0});

  std::string err;
  EXPECT_FALSE(kick(58, err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(kick(59, err));  // passed over; its code image is still written
  EXPECT_EQ(err, "[vu1] code image 0 -> " + prefix + ".0.bin\n");
  EXPECT_EQ(zant::test::readFile(prefix + ".0.bin"), std::string(0x4000, '\x11'));

  EXPECT_TRUE(kick(61, err));
  EXPECT_EQ(err,
            "[vu1] MSCAL t=1.02s tick=61 pc=0x10 top=1 itop=2\n"
            "[vu1]   in    0: 3f800000 40000000 00000000 bf800000   1  2  0 -1\n"
            "[vu1]   ...\n"
            "[vu1]   in    3: 00000001 00000000 00000000 00000000   1.4013e-45  0  0  0\n");
  // Level 1 goes with the full trace; with ZANT_VU1_TRACE_KICKS set it is 2, as a later test
  // shows.
  EXPECT_EQ(vuXgkickTraceLevel(), 1);

  auto core = std::make_unique<VuCore>(1);
  core->reset();
  core->pc = 0x28;
  core->cycle = 99;
  core->endPending = true;
  core->vi[3] = 0xFFFFFFFF;
  ::testing::internal::CaptureStderr();
  debug::traceVu1Done(*core);
  const std::string done = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vuXgkickTraceLevel(), 0);
  // rfind with position 0 can match only at the very start, so this is a test of the beginning of
  // the text.
  EXPECT_EQ(done.rfind("[vu1] done pc=0x28 cycles=99 ebit=1 q=1 p=0\n[vu1]   vf00  0  0  0  1\n[vu1]   vf01  0  0  0  0\n", 0),
            0u)
      << done;
  EXPECT_NE(done.find("[vu1]   vf31  0  0  0  0\n[vu1]   vi 0 0 0 -1 0 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos)
      << done;

  micro[0] = 0x22;
  // The changed byte makes a new image, written ahead of the kick's own line. This second traced
  // kick uses up the count of 2.
  EXPECT_TRUE(kick(62, err, "MSCNT"));
  EXPECT_EQ(err.rfind("[vu1] code image 1 -> " + prefix + ".1.bin\n[vu1] MSCNT t=1.03s tick=62 ", 0), 0u) << err;
  // The count is spent: nothing more, not even code images.
  micro[0] = 0x33;
  EXPECT_FALSE(kick(63, err));
  EXPECT_EQ(err, "");
}

// The start by the seconds rule: a time beyond every count, a negative time
// and NaN trace nothing, however late the kick.
TEST_F(Vu1TraceTest, StartTimesThatNeverComeOrAreNoTimeTraceNothing) {
  // 1e300 is finite, unlike inf, but its count of blanks lies far beyond the 64-bit maximum of
  // about 1.8e19.
  for (const char* text : {"inf", "-1", "nan", "1e300:4", "-0.5:2:0"}) {
    setenv("ZANT_VU1_TRACE", text, 1);
    debug::testing::resetVu1Debug();
    std::string err;
    for (uint64_t tick : {uint64_t{1}, uint64_t{600}, UINT64_MAX - 1}) {
      EXPECT_FALSE(kick(tick, err)) << text << " at " << tick;
      EXPECT_EQ(err, "") << text;
    }
  }
}

// An image is written whenever the code differs from the last one written:
// A, B and A again make three files.
TEST_F(Vu1TraceTest, CodeImagesFollowEachChangeOfTheCode) {
  setenv("ZANT_VU1_TRACE", "0.1:10", 1);
  setenv("ZANT_VU1_TRACE_KICKS", "1", 1);
  const std::string prefix = dir.file("img");
  setenv("ZANT_VU1_DUMP_CODE", prefix.c_str(), 1);
  // The second 0xA0 equals the image just written and adds no file. The last one does, because the
  // comparison is with the latest image alone and not with all earlier ones.
  const uint8_t codes[] = {0xA0, 0xA0, 0xB0, 0xA0};
  std::string images;
  uint64_t tick = 6;
  for (uint8_t code : codes) {
    micro[100] = code;
    std::string err;
    EXPECT_TRUE(kick(tick++, err));
    if (err.rfind("[vu1] code image", 0) == 0) images += err.substr(0, err.find('\n') + 1);
  }
  EXPECT_EQ(images, "[vu1] code image 0 -> " + prefix + ".0.bin\n[vu1] code image 1 -> " + prefix +
                        ".1.bin\n[vu1] code image 2 -> " + prefix + ".2.bin\n");
  const uint8_t expected[] = {0xA0, 0xB0, 0xA0};
  for (int i = 0; i < 3; ++i) {
    const std::string bytes = zant::test::readFile(prefix + "." + std::to_string(i) + ".bin");
    ASSERT_EQ(bytes.size(), 0x4000u);
    EXPECT_EQ(uint8_t(bytes[100]), expected[i]) << i;
  }
}

TEST_F(Vu1TraceTest, KicksOnlyPrintsTheCallLinesAndNoEnd) {
  setenv("ZANT_VU1_TRACE", "0.5", 1);
  setenv("ZANT_VU1_TRACE_KICKS", "1", 1);
  putWords(data, 0, {1, 2, 3, 4});
  std::string err;
  EXPECT_TRUE(kick(29, err));
  EXPECT_EQ(err, "[vu1] MSCAL t=0.48s tick=29 pc=0x10 top=1 itop=2\n");
  EXPECT_EQ(vuXgkickTraceLevel(), 2);
  auto core = std::make_unique<VuCore>(1);
  ::testing::internal::CaptureStderr();
  // With call lines only, the end prints nothing, but this call still has to put the trace level
  // back to 0.
  debug::traceVu1Done(*core);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(vuXgkickTraceLevel(), 0);
  // Four kicks by default.
  int traced = 1;
  // The count starts at 1 for the kick at tick 29, so three of these ten are traced.
  for (uint64_t t = 30; t < 40; ++t) traced += kick(t, err) ? 1 : 0;
  EXPECT_EQ(traced, 4);
}

}  // namespace
