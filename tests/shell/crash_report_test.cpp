/*
 * Tests the crash reporter from outside and in parts. The outside tests start crash_child with a
 * mode, let it crash, and match its standard error, exit code or signal against what the reporter
 * should leave behind. The remaining tests call the line builder and the signal-to-code mapping
 * directly, without a crash. Both halves rest on the same rule: a crash has a 32-bit code, and the
 * process ends with the low byte of it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/crash.h"
#include "tests/support/subprocess.h"

namespace {

const std::string kChild = std::string(ZANT_BUILD_DIR) + "/tests/shell/crash_child";

// The sanitizers keep their hands off the fault signals in the child, so that
// the reporter's own handlers see them.
zant::test::ProcessResult runChild(const std::string& mode, std::vector<zant::test::EnvChange> env = {}) {
  // These defaults go in front of the caller's changes, so a test that sets ZANT_CRASH_REPORT
  // itself has its value come after the removal and win. The removal keeps a value from the
  // developer's own shell out of the child.
  env.insert(env.begin(), {{"ASAN_OPTIONS",
                            "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:detect_leaks=0"},
                           {"ZANT_CRASH_REPORT", std::nullopt}});
  return zant::test::runProcess(kChild, {kChild, mode}, env);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool hasLine(const std::string& err, const std::string& pattern) {
  const std::regex re(pattern);
  // The whole line has to match, so a pattern for part of a line needs ".*" at its open end. A
  // stray prefix or suffix in the report therefore fails the test.
  for (const std::string& l : lines(err))
    if (std::regex_match(l, re)) return true;
  return false;
}

}  // namespace

// One way to crash and what the child must leave behind. The status is the low byte of the code in
// the report: 0xC0000005 ends as 5, 0xC00000FD as 0xFD.
struct ReportCase {
  const char* mode;
  int status;
  std::vector<const char*> present;  // each matches some whole line
  std::vector<const char*> absent;   // none matches any line
};

TEST(CrashReport, ChildrenThatCrashReportAndEndWithTheCodesLowByte) {
  // Expected of each mode but hang-provider: the heading of the stack and at least two frames.
  const char* kStackLines[] = {"\\[crash\\] stack:", "\\[crash\\]    0  .*", "\\[crash\\]    1  .*"};
  // Some modes need a reason. "missing" passes a null mode, which crashes as "null" does. With
  // "fault-provider" the failing provider takes the ones after it along, but the report still
  // reaches its end line. With "overflow" the numbered list stops after frame 31 and goes on with
  // dots and the outermost frames, so no frame 32 of the recursion may show. "terminate" has no
  // faulting instruction and so no "at" line.
  const std::vector<ReportCase> cases = {
      {"null",
       5,
       {"ZANT_CRASH_TEST: crashing on purpose \\(null\\)",
        "\\[crash\\] access violation \\(0xC0000005\\) writing address 0x0000000000000000, at 0x[0-9a-f]{16} on "
        "thread [0-9]+",
        "\\[crash\\] at crash_child\\+0x[0-9a-f]+, thread \"crash_child\"",
        "\\[crash\\] crash_child: time stamp 0x[0-9a-f]{8}, size 0x[0-9a-f]+",
        "\\[crash\\] names, where the system has them \\(without the build's symbols, the nearest function a "
        "library exports\\):",
        "\\[crash\\]    0  .*writeThroughNull.*\\+0x[0-9a-f]+",
        "\\[crash\\] end of the report: the program ends with code 0xC0000005"},
       {}},
      {"missing", 5, {"ZANT_CRASH_TEST: crashing on purpose \\(null\\)"}, {}},
      {"terminate",
       9,
       {"ZANT_CRASH_TEST: crashing on purpose \\(terminate\\)",
        "\\[crash\\] an exception nothing caught: ZANT_CRASH_TEST \\(std::terminate\\), thread [0-9]+",
        "\\[crash\\] thread \"crash_child\"", "\\[crash\\]    0  .*throwCrashTestError.*",
        "\\[crash\\]    1  .*escapeNoexcept.*",
        "\\[crash\\] end of the report: the program ends with code 0xC0000409"},
       {"\\[crash\\] at .*"}},
      {"abort",
       9,
       {"\\[crash\\] abort\\(\\), thread [0-9]+", "\\[crash\\] end of the report: the program ends with code 0xC0000409"},
       {}},
      {"thread",
       5,
       {"\\[crash\\] access violation \\(0xC0000005\\) writing address 0x0+, at .*",
        "\\[crash\\] end of the report: the program ends with code 0xC0000005"},
       {}},
      {"fault-provider",
       5,
       {"\\[crash\\] provider before", "\\[crash\\] \\(a step of the report failed, 0xC0000005: left out\\)",
        "\\[crash\\] end of the report: the program ends with code 0xC0000005"},
       {"\\[crash\\] provider after"}},
      {"overflow",
       0xFD,
       {"ZANT_CRASH_TEST: crashing on purpose \\(overflow\\)",
        "\\[crash\\] stack overflow \\(0xC00000FD\\), at 0x[0-9a-f]{16} on thread [0-9]+", "\\[crash\\]   31  .*",
        "\\[crash\\]   \\.\\.\\.",
        "\\[crash\\] (the outermost frames of the stack:|the stack goes on further than was walked; the last frames "
        "reached:)",
        "\\[crash\\]    0  .*recurseWithoutEnd.*",
        "\\[crash\\] end of the report: the program ends with code 0xC00000FD"},
       {"\\[crash\\]   32  .*recurseWithoutEnd.*"}},
      {"overflow-thread",
       0xFD,
       {"\\[crash\\] stack overflow \\(0xC00000FD\\), at 0x[0-9a-f]{16} on thread [0-9]+",
        "\\[crash\\] (the outermost frames of the stack:|the stack goes on further than was walked; the last frames "
        "reached:)",
        "\\[crash\\] end of the report: the program ends with code 0xC00000FD"},
       {}},
      {"hang-provider",
       5,
       {"\\[crash\\] \\(the report did not come to its end: cut short\\)"},
       {"\\[crash\\] end of the report.*"}},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto r = runChild(c.mode);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    // The child flushes this line before it crashes; left in the buffer it could be lost with the
    // process.
    EXPECT_EQ(r.out, "installed 1\n");
    for (const char* p : c.present) EXPECT_TRUE(hasLine(r.err, p)) << p << "\n" << r.err;
    for (const char* p : c.absent) EXPECT_FALSE(hasLine(r.err, p)) << p << "\n" << r.err;
    // This child's report is cut short by its time limit of 300 while a provider sleeps, so the
    // stack lines are not asked for.
    if (std::string(c.mode) != "hang-provider") {
      for (const char* p : kStackLines) EXPECT_TRUE(hasLine(r.err, p)) << p << "\n" << r.err;
    }
  }
}

// The headline's frame 0 is the faulting instruction: its address in the
// headline and in the place line name the same spot.
TEST(CrashReport, FrameZeroIsTheFaultingInstruction) {
  const auto r = runChild("null");
  std::smatch head, place, frame;
  const std::string& err = r.err;
  ASSERT_TRUE(std::regex_search(err, place, std::regex("\\[crash\\] at (crash_child\\+0x[0-9a-f]+)"))) << err;
  // The search takes the first frame 0 line that holds a single word after the number, which is
  // the module and offset form also used by the place line.
  ASSERT_TRUE(std::regex_search(err, frame, std::regex("\\[crash\\]    0  (\\S+)\n"))) << err;
  EXPECT_EQ(place[1].str(), frame[1].str());
}

TEST(CrashReport, SwitchedOffLeavesTheDefaultAction) {
  const auto r = runChild("null", {{"ZANT_CRASH_REPORT", "0"}});
  // With no handler of the reporter in place the child dies of the signal itself, so a signal is
  // expected here and not an exit code of 5.
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  EXPECT_EQ(r.out, "installed 0\n");
  EXPECT_EQ(r.err.find("[crash]"), std::string::npos) << r.err;
}

// The description holds 383 characters; control characters show as spaces.
TEST(CrashReport, ALongWhatIsCutToTheDescription) {
  const auto r = runChild("long-what");
  EXPECT_EQ(r.exitCode, 9);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\\[crash\\] (an exception nothing caught: [^\n]*), thread [0-9]+\n")))
      << r.err;
  const std::string description = m[1].str();
  // The child's text is 500 characters long. The introduction "an exception nothing caught: "
  // takes 29 of the 383, which leaves 354 for the text, and the closing "(std::terminate)" no
  // longer fits.
  EXPECT_EQ(description.size(), 383u);
  EXPECT_EQ(description.rfind("an exception nothing caught: long text ww", 0), 0u) << description;
  EXPECT_EQ(description.find("(std::terminate)"), std::string::npos);
}

TEST(CrashReportLine, CutsAt766AndTurnsControlCharactersIntoSpaces) {
  zant::crash::ReportLine line;
  EXPECT_EQ(line.finish(), 0u);  // an empty line writes nothing
  // The literal is split because "\x01c" would be read as one hex escape. The result is 14
  // characters: 8 for the prefix, 5 for the text and the line feed.
  line.text("a\tb\x01" "c");
  ASSERT_EQ(line.finish(), 14u);
  EXPECT_EQ(std::string(line.data(), 14), "[crash] a b c\n");
  line.text(std::string(1000, 'x').c_str());
  // The prefix counts towards the 766: 8 characters of it and 758 of the 1000 x's, then the line
  // feed as the 767th. That the prefix stands at the front again shows that finish() starts a new
  // line for the next text.
  ASSERT_EQ(line.finish(), 767u);
  const std::string full(line.data(), 767);
  EXPECT_EQ(full.substr(0, 9), "[crash] x");
  EXPECT_EQ(full.back(), '\n');
  EXPECT_EQ(full.find('\n'), 766u);
  // The second argument of hex is the least number of digits, so 0x1a with 4 gives 0x001a, and the
  // third chooses capital letters. The decimal is the largest 64-bit value.
  line.hex(0xC0000005u, 8, true).text(" ").hex(0x1a, 4, false).text(" ").hex(0, 1, false).text(" ").dec(0).text(" ").dec(
      18446744073709551615ull);
  // A frame number is set right in four columns and followed by two blanks, so one and two digits
  // line up.
  line.frameNumber(7).frameNumber(12);
  const size_t n = line.finish();
  EXPECT_EQ(std::string(line.data(), n), "[crash] 0xC0000005 0x001a 0x0 0 18446744073709551615   7    12  \n");
}

TEST(CrashCodes, SignalsGiveTheSystemsCodesAndNames) {
  using namespace zant::crash;
  struct Case {
    int signal, siCode;
    bool guard;
    uint32_t code;
    const char* name;
    int status;
  };
  // The guard flag alone turns the same SIGSEGV into a stack overflow, and SIGFPE is told apart by
  // its siCode. The status is again the low byte: 0x80000003 gives 3, 0xC0000409 gives 9.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, false, 0xC0000005u, "access violation", 5},
      {SIGSEGV, SEGV_MAPERR, true, 0xC00000FDu, "stack overflow", 0xFD},
      {SIGBUS, BUS_ADRERR, false, 0xC0000006u, "page of memory that could not be brought in", 6},
      {SIGILL, ILL_ILLOPC, false, 0xC000001Du, "illegal instruction", 0x1D},
      {SIGFPE, FPE_INTDIV, false, 0xC0000094u, "integer division by zero", 0x94},
      {SIGFPE, FPE_INTOVF, false, 0xC0000095u, "integer overflow", 0x95},
      {SIGFPE, FPE_FLTDIV, false, 0xC0000090u, "floating-point exception", 0x90},
      {SIGTRAP, TRAP_BRKPT, false, 0x80000003u, "breakpoint", 3},
      {SIGABRT, 0, false, 0xC0000409u, "exception", 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codeForSignal(c.signal, c.siCode, c.guard), c.code) << c.signal;
    EXPECT_STREQ(codeName(c.code), c.name);
    EXPECT_EQ(exitStatusFor(c.code), c.status);
  }
}
