/*
 * Tests how registered overrides are matched by boot file name, entry point and checksum, and how
 * a pass applies them. Each apply function that gets to run to its end adds a tag to the shared
 * list applied(); pass() clears that list, runs applyMatching once with stdout captured and
 * returns count, tags and text. The registry is shared by the process and nothing here removes a
 * descriptor, so tests that register use file names of their own, and the later ones search the
 * results instead of comparing them whole.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamemodule/game_overrides.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"

namespace {

// Which apply functions ran, in order.
std::vector<std::string>& applied() {
  // One list for the process, because an apply function receives nothing but the runtime and has
  // no other place to report to.
  static std::vector<std::string> list;
  return list;
}

// Makes a separate plain function for each tag, which a descriptor can hold as a pointer. The tag
// has to be a named array like those below, as C++ does not take a string literal as a template
// argument.
template <const char* Tag>
void note(PS2Runtime&) {
  applied().push_back(Tag);
}

constexpr char kMain[] = "main";
constexpr char kUnnamed[] = "unnamed";
constexpr char kCrc[] = "crc";
constexpr char kOther[] = "other";
constexpr char kAll[] = "all";
constexpr char kNested[] = "nested";
constexpr char kLater[] = "later";
constexpr char kAfterThrow[] = "after throw";

void mainApply(PS2Runtime& r) {
  applied().push_back(kMain);
  // The first case expects this line directly after the "applying" line, which shows that the
  // announcement is printed before the call.
  RUNTIME_LOG("[test] the main override's own line\n");
  (void)r;
}

// The runtime is only handed through; no member of it is used here.
PS2Runtime& someRuntime() {
  // Raw storage of the right size and alignment, in which no PS2Runtime is ever constructed. An
  // apply function added to these tests must therefore not touch its argument.
  alignas(PS2Runtime) static std::byte storage[sizeof(PS2Runtime)];
  return *reinterpret_cast<PS2Runtime*>(storage);
}

struct Pass {
  int count;
  std::vector<std::string> applied;
  std::string out;
};

Pass pass(const std::string& path, uint32_t entry, uint32_t crc, bool known) {
  applied().clear();
  ::testing::internal::CaptureStdout();
  const int n = game_overrides::applyMatching(someRuntime(), path, entry, crc, known);
  return {n, applied(), ::testing::internal::GetCapturedStdout()};
}

TEST(GameOverrides, MatchingByFileNameEntryPointAndChecksumInRegistrationOrder) {
  // A zero entry point or checksum leaves that field open. This descriptor asks for file name and
  // entry point, the third for file name and checksum, the fourth for the file name alone.
  game_overrides::registerDescriptor({"main", "SLUS_999.17", 0x100008, 0, &mainApply});
  // A null name is printed as 'unnamed', and so is the empty name of the fourth descriptor.
  game_overrides::registerDescriptor({nullptr, "SLUS_999.17", 0x100008, 0, &note<kUnnamed>});
  game_overrides::registerDescriptor({"crc", "SLUS_999.17", 0, 0x12345678, &note<kCrc>});
  game_overrides::registerDescriptor({"", "SLES_500.01", 0, 0, &note<kOther>});

  struct Case {
    const char* path;
    uint32_t entry, crc;
    bool known;
    std::vector<std::string> want;
    // Null means the text is not compared; an empty string means nothing may be printed.
    const char* out;
  };
  // Folders are cut off at either kind of slash and letter case is ignored, so the second path
  // still matches. Its checksum is known and right as well, which brings in the third descriptor
  // and makes the count 3.
  const Case cases[] = {
      {"game/SLUS_999.17", 0x100008, 0, false, {kMain, kUnnamed},
       "[game_overrides] applying 'main'\n[test] the main override's own line\n"
       "[game_overrides] applying 'unnamed'\n[game_overrides] applied 2 matching override(s).\n"},
      {"C:\\games\\slus_999.17", 0x100008, 0x12345678, true, {kMain, kUnnamed, kCrc}, nullptr},
      {"game/SLUS_999.171", 0x100008, 0x12345678, true, {}, ""},     // one character more
      {"game/SLUS_999.17", 0x100010, 0x12345678, false, {}, ""},     // the checksum is not known
      {"game/SLUS_999.17", 0x100010, 0x12345679, true, {}, ""},      // a wrong checksum
      {"game/SLUS_999.17", 0x100010, 0x12345678, true, {kCrc},
       "[game_overrides] applying 'crc'\n[game_overrides] applied 1 matching override(s).\n"},
      {"disc/sles_500.01", 7, 0, false, {kOther},
       "[game_overrides] applying 'unnamed'\n[game_overrides] applied 1 matching override(s).\n"},
      {"SLES_500.01/", 7, 0, false, {}, ""},  // ends in a separator: compared whole
      {"SLUS_999.17", 0x100008, 0, false, {kMain, kUnnamed}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Pass p = pass(c.path, c.entry, c.crc, c.known);
    EXPECT_EQ(p.applied, c.want);
    EXPECT_EQ(p.count, int(c.want.size()));
    if (c.out) {
      EXPECT_EQ(p.out, c.out);
    }
  }

  // No boot file, entry point or checksum: every executable.
  game_overrides::registerDescriptor({"all", nullptr, 0, 0, &note<kAll>});
  Pass any = pass("x/y.elf", 1, 0, false);
  EXPECT_EQ(any.applied, std::vector<std::string>{kAll});
  EXPECT_EQ(any.out, "[game_overrides] applying 'all'\n[game_overrides] applied 1 matching override(s).\n");
  // Registered last, so it runs last, after the two that match by name and entry point.
  any = pass("game/SLUS_999.17", 0x100008, 0, false);
  EXPECT_EQ(any.applied, (std::vector<std::string>{kMain, kUnnamed, kAll}));
}

TEST(GameOverrides, ADescriptorWithoutApplyFunctionIsRefused) {
  // Compared with the size before, not with a fixed number, since other tests may have filled the
  // registry already.
  const size_t before = game_overrides::registry().size();
  ::testing::internal::CaptureStderr();
  game_overrides::registerDescriptor({"broken", "BROKEN.ELF", 0, 0, nullptr});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[game_overrides] ignoring descriptor with null apply callback.\n");
  EXPECT_EQ(game_overrides::registry().size(), before);
  // The descriptor for every executable may match here too, so only the refused name is looked
  // for.
  EXPECT_TRUE(pass("BROKEN.ELF", 5, 0, false).out.find("broken") == std::string::npos);
}

void registersAnother(PS2Runtime&) {
  applied().push_back(kNested);
  game_overrides::registerDescriptor({"later", "NEST.ELF", 0, 0, &note<kLater>});
}

// The pass works on a copy: what an apply function registers waits for the
// next pass.
TEST(GameOverrides, DescriptorsRegisteredWhileApplyingWaitForTheNextPass) {
  game_overrides::registerDescriptor({"nested", "NEST.ELF", 0, 0, &registersAnother});
  // Keeps only this test's tags, because the override for every executable also runs when the
  // first test came earlier in the process.
  auto mine = [](const Pass& p) {
    std::vector<std::string> out;
    for (const std::string& a : p.applied)
      if (a == kNested || a == kLater) out.push_back(a);
    return out;
  };
  EXPECT_EQ(mine(pass("NEST.ELF", 0, 0, false)), std::vector<std::string>{kNested});
  // The nested function runs again and registers a second "later", but that one waits in turn, so
  // the tag appears once and not twice.
  EXPECT_EQ(mine(pass("NEST.ELF", 0, 0, false)), (std::vector<std::string>{kNested, kLater}));
}

void throwsApply(PS2Runtime&) { throw std::runtime_error("cannot attach"); }

TEST(GameOverrides, AnApplyFunctionsExceptionEndsThePass) {
  game_overrides::registerDescriptor({"throws", "THROW.ELF", 0, 0, &throwsApply});
  game_overrides::registerDescriptor({"after", "THROW.ELF", 0, 0, &note<kAfterThrow>});
  // Calls applyMatching directly because pass() would be left by the exception before it ended its
  // capture of stdout.
  applied().clear();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(game_overrides::applyMatching(someRuntime(), "THROW.ELF", 0, 0, false), std::runtime_error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[game_overrides] applying 'throws'\n"), std::string::npos);
  // The closing "applied ... override(s)" line is missing, as the exception leaves the pass before
  // it.
  EXPECT_EQ(out.find("applied"), std::string::npos);
  for (const std::string& a : applied()) EXPECT_NE(a, kAfterThrow);
}

TEST(GameOverrides, AnEmptyRegistryPrintsNothing) {
  // Holds only when this test runs before the others or alone, for instance through a test filter;
  // otherwise it is skipped.
  if (!game_overrides::registry().empty()) GTEST_SKIP() << "other tests of this process registered descriptors";
  const Pass p = pass("game/SLUS_999.17", 0x100008, 0, false);
  EXPECT_EQ(p.count, 0);
  EXPECT_EQ(p.out, "");
}

}  // namespace
