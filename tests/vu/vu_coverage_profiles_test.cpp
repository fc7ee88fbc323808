// The AOT block profile and the program profile: their files line by line,
// the jump-target map of VU1's JR and JALR, and the runtime's seams in child
// processes, whose switches are read from their own environment.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/fnv1a.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/vu/vu_rig.h"
#include "vu/vu_core.h"
#include "vu/vu_coverage_profiles.h"
#include "vu/vu_programs.h"
#include "vu/vu_seams.h"
#include "vu/vu_switches.h"

namespace {

namespace fs = std::filesystem;
using namespace vuenc;
using vutest::mark;
using vutest::nopPair;
using vutest::pairOf;
using zant::test::TempDir;

// Checks what two VU profiles write to disk and when they stay silent. The block profile writes a
// line of hex for each new combination of unit and four instruction pairs; the program profile
// saves a VU1 microcode image under its hash and appends the hash and a pc to entries.txt. The
// first tests call the profile objects directly. JumpRig then reaches the program profile through
// an installed seam while the interpreter executes JR. The last test starts this same binary as a
// child with both switches set and compares the files with the pairs that ran there.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::error_code ec;
  // A missing file counts as no lines, so a test can ask for "nothing written" with the same call;
  // an empty file gives the same answer.
  if (!fs::exists(path, ec)) return lines;
  const std::string text = zant::test::readFile(path);
  size_t from = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  // Text after the last newline would not be in the returned lines, so it has to be caught here.
  EXPECT_EQ(from, text.size()) << "every line ends with a newline";
  return lines;
}

// The error_code overload yields an empty range when the folder does not exist. Names come back in
// a set because directory order is unspecified.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

std::string hex16(uint64_t v) {
  // Sixteen digits and the terminating zero. The zero padding matters because image file names and
  // entries.txt use the fixed width, unlike the block lines.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// --- AOT block profile -------------------------------------------------------

TEST(VuAotBlockProfile, OneLinePerDistinctBlockAndUnit) {
  TempDir dir;
  const std::string path = dir.file("blocks.txt");
  // Old content is planted so that the first record has something to truncate.
  zant::test::writeFile(path, "old text\n");
  VuAotBlockProfile profile(path);
  // Each 64-bit value is one pair with the lower word in the low half: kLowerNop 0x8000033c under
  // kUpperNop 0x2ff prints as 2ff8000033c. Values print without leading zeros, so an all-zero pair
  // is a single 0.
  const uint64_t block[4] = {pairOf(kLowerNop, kUpperNop), pairOf(0x12345678u, 0), 0, 0xFFFFFFFFFFFFFFFFull};
  const uint64_t other[4] = {1, 2, 3, 4};
  profile.record(true, reinterpret_cast<const uint8_t*>(block));
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{"VU-BLOCKS 1", "1 2ff8000033c 12345678 0 ffffffffffffffff"}))
      << "truncated at the first record and flushed after it";
  // The repeat adds no line. The same 32 bytes for the other unit do, because the leading 1 or 0
  // for the unit is part of what makes a block distinct.
  profile.record(true, reinterpret_cast<const uint8_t*>(block));
  profile.record(false, reinterpret_cast<const uint8_t*>(block));
  profile.record(true, reinterpret_cast<const uint8_t*>(other));
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{"VU-BLOCKS 1", "1 2ff8000033c 12345678 0 ffffffffffffffff",
                                                     "0 2ff8000033c 12345678 0 ffffffffffffffff", "1 1 2 3 4"}));
}

TEST(VuAotBlockProfile, AFileThatCannotBeOpenedStaysSilent) {
  TempDir dir;
  // The parent folder does not exist and the profile must not create it. The second record checks
  // that a call after the failed open is just as quiet.
  VuAotBlockProfile profile(dir.file("missing/blocks.txt"));
  const uint64_t block[4] = {};
  profile.record(true, reinterpret_cast<const uint8_t*>(block));
  profile.record(false, reinterpret_cast<const uint8_t*>(block));
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

// --- Program profile ---------------------------------------------------------

struct Image {
  // 16384 bytes hold 2048 pairs of 8 bytes, the whole of VU1's micro memory.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(16384);
  explicit Image(uint8_t seed) {
    // Seed 3 gives 3, 6, 9 and so on modulo 256, seed 5 gives 5, 10, 15, so different seeds give
    // images with different hashes and file names.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * seed + seed);
  }
  uint64_t hash() const { return zant::fnv1a(bytes.data(), bytes.size()); }
  std::string codeName() const { return "vu1-" + hex16(hash()) + ".code"; }
};

TEST(VuProgramProfile, EachImageAndPcIsRecordedOnce) {
  TempDir dir;
  // Neither level of this folder exists yet; the profile has to create both.
  const fs::path folder = dir.path() / "profile" / "vu1";
  VuProgramProfile profile(folder.string(), VuProgramTableView{nullptr, 0});
  const Image first(3);
  const Image second(5);
  profile.recordUnknownProgram(first.bytes.data(), 16384, 0x40);
  profile.recordUnknownProgram(second.bytes.data(), 16384, 0x40);
  // Image and pc together form the key. This call repeats the first and adds nothing, while the
  // next has the same image at 0x3ff8, the last pair, and adds a line but no second .code file.
  profile.recordUnknownProgram(first.bytes.data(), 16384, 0x40);
  profile.recordUnknownProgram(first.bytes.data(), 16384, 0x3ff8);
  EXPECT_EQ(filesIn(folder), (std::set<std::string>{first.codeName(), second.codeName(), "entries.txt"}));
  EXPECT_EQ(zant::test::readFile((folder / first.codeName()).string()),
            std::string(first.bytes.begin(), first.bytes.end()));
  EXPECT_EQ(linesOf((folder / "entries.txt").string()),
            (std::vector<std::string>{hex16(first.hash()) + " 40", hex16(second.hash()) + " 40",
                                      hex16(first.hash()) + " 3ff8"}));
}

TEST(VuProgramProfile, EntriesGrowAcrossRunsAndAnExistingImageIsKept) {
  TempDir dir;
  const Image image(7);
  // The content is deliberately not the image: the file name alone decides that an image is
  // already saved.
  zant::test::writeFile(dir.file(image.codeName()), "kept");
  for (int run = 0; run < 2; ++run) {
    // A fresh object stands for a new run. It remembers no earlier pairs, so the same line is
    // appended again, and the expected file holds it twice.
    VuProgramProfile profile(dir.path().string(), VuProgramTableView{nullptr, 0});
    profile.recordUnknownProgram(image.bytes.data(), 16384, 0x40);
  }
  EXPECT_EQ(zant::test::readFile(dir.file(image.codeName())), "kept");
  EXPECT_EQ(linesOf(dir.file("entries.txt")),
            (std::vector<std::string>{hex16(image.hash()) + " 40", hex16(image.hash()) + " 40"}));
}

TEST(VuProgramProfile, AFolderThatCannotBeMadeIsSilentAndNotTriedAgain) {
  TempDir dir;
  // A plain file sits where a parent folder is needed, so creating the profile folder must fail.
  zant::test::writeFile(dir.file("plain"), "x");
  VuProgramProfile profile(dir.file("plain/profile"), VuProgramTableView{nullptr, 0});
  const Image image(9);
  testing::internal::CaptureStderr();
  profile.recordUnknownProgram(image.bytes.data(), 16384, 0x40);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With the obstacle gone the folder could now be made. The second call still does nothing
  // because image and pc were remembered although the first write failed.
  fs::remove(dir.file("plain"));
  profile.recordUnknownProgram(image.bytes.data(), 16384, 0x40);
  EXPECT_FALSE(fs::exists(dir.file("plain"))) << "the pair stays recorded";
}

TEST(VuProgramProfile, WithoutAFolderNothingHappens) {
  TempDir dir;
  VuProgramProfile profile("", VuProgramTableView{nullptr, 0});
  vutest::Rig rig;
  const Image image(11);
  profile.recordUnknownProgram(image.bytes.data(), 16384, 0x40);
  profile.markPairExecuted(rig.mem->owner(), 0x40);
  EXPECT_TRUE(filesIn(dir.path()).empty());
  EXPECT_TRUE(VuProfile::programFolder().empty()) << "PS2_VU_PROGRAM_PROFILE is not set for the tests";
  // An empty program folder leaves both program profile hooks null, while the capture and block
  // hooks are still filled in.
  const VuSeams seams = vuRuntimeSeams();
  EXPECT_EQ(seams.markPairExecuted, nullptr);
  EXPECT_EQ(seams.recordUnknownProgram, nullptr);
  EXPECT_NE(seams.writeCapture, nullptr);
  EXPECT_NE(seams.recordAotBlock, nullptr);
}

// The jump-target map, through VU1's JR as the interpreter runs it.
struct JumpRig {
  // Static because the seam below is a lambda without captures and can reach only static state. A
  // test must set it before the first jump.
  static inline VuProgramProfile* profile = nullptr;
  vutest::Rig rig;
  TempDir dir;
  std::vector<VuProgramRecord> table;

  // Whole programs start at 0x80 (no pairs to check).
  explicit JumpRig() {
    table.push_back(VuProgramRecord{0x80, 0, nullptr, nullptr, +[](VuProgramFrame&, uint64_t) { return 0u; }});
    // The tests pass a count of 1 with this table, so the terminator lies past the counted
    // records.
    table.push_back(VuProgramRecord{kVuProgramTerminator, 0, nullptr, nullptr, nullptr});
    VuSeams seams;
    seams.markPairExecuted = [](PS2Memory* owner, uint32_t target) { profile->markPairExecuted(owner, target); };
    installVuSeams(seams);
    // The interpreter alone, so the jumps are the executor's.
    rig.u().nativeEnabled = false;
  }
  // Puts empty seams back, so that VU runs in later tests do not call into a profile that has
  // gone.
  ~JumpRig() { installVuSeams(VuSeams{}); }

  // JR to `target` (its E-bit pair there ends the run), `times` times.
  void jump(uint32_t target, int times) {
    for (int k = 0; k < times; ++k) {
      // JR takes its target from the register in units of pairs, so byte address 0x100 is stored
      // as 0x20.
      rig.u().vi[9] = target / 8;
      rig.start(0);
    }
  }
  // Every pair from index 2 to 2046 carries the E bit, so a jump to any of them stops after one
  // more pair. Pair 1 is the delay slot of JR and must not carry it, or the run would be ending
  // before the target is reached.
  void load(uint32_t fill) {
    std::vector<uint64_t> code(2048, pairOf(kLowerNop, kUpperNop | kEBit));
    code[0] = pairOf(branch(lo::JR, 0, 9, 0), kUpperNop);
    code[1] = nopPair();
    code[2047] = pairOf(fill, kUpperNop);  // what tells two images apart
    rig.load(code);
  }
  std::vector<std::string> entries() { return linesOf(dir.file("entries.txt")); }
  // Hashes what is in micro memory now, so it has to be read after load() and before the next
  // upload.
  uint64_t imageHash() { return zant::fnv1a(rig.mem->vu1Micro, 16384); }
};

TEST(VuProgramProfile, Vu1JumpsRecordTargetsWithoutAProgramOncePerMicrocode) {
  JumpRig j;
  VuProgramProfile profile(j.dir.path().string(), VuProgramTableView{j.table.data(), 1});
  JumpRig::profile = &profile;
  j.load(kLowerNop);
  const uint64_t firstImage = j.imageHash();
  j.jump(0x80, 2);
  EXPECT_TRUE(j.entries().empty()) << "a whole program starts at 0x80";
  j.jump(0x100, 3);
  EXPECT_EQ(j.entries(), (std::vector<std::string>{hex16(firstImage) + " 100"}));
  // The E-bit pair at 0x100 and the one after it at 0x108 run, which leaves pc at 0x110.
  EXPECT_EQ(j.rig.u().pc, 0x110u) << "the jump itself is unchanged";

  // An upload: the map is cleared, the targets are looked up again.
  j.load(mark(3, 1));
  const uint64_t secondImage = j.imageHash();
  j.jump(0x100, 2);
  j.jump(0x80, 1);
  EXPECT_EQ(j.entries(), (std::vector<std::string>{hex16(firstImage) + " 100", hex16(secondImage) + " 100"}));
  // Two .code files, one for each image, and entries.txt.
  EXPECT_EQ(filesIn(j.dir.path()).size(), 3u);
}

TEST(VuProgramProfile, Vu0JumpsAndRunsWithoutAnOwnerRecordNothing) {
  JumpRig j;
  VuProgramProfile profile(j.dir.path().string(), VuProgramTableView{j.table.data(), 1});
  JumpRig::profile = &profile;
  vutest::Rig& rig = j.rig;
  rig.load({pairOf(branch(lo::JR, 0, 9, 0), kUpperNop), nopPair(), nopPair(kEBit), nopPair()});
  rig.u().vi[9] = 2;
  // The null sixth argument is the owner, which rig.start() does not let a test leave out. The
  // target is 2 * 8 = 0x10, where the table has no program, so only the missing owner can explain
  // the silence.
  rig.u().startMicroprogram(rig.mem->vu1Micro, 16384, rig.mem->vu1Data, 16384, nullptr, nullptr, 0, 0, 0, 65536);
  EXPECT_EQ(rig.u().pc, 0x20u);
  const auto vu0 = vutest::makeUnit(0);
  rig.mem->loadMicrocode(0, 0, {pairOf(branch(lo::JR, 0, 9, 0), kUpperNop), nopPair(), nopPair(kEBit), nopPair()});
  vu0->vi[9] = 2;
  // Here the owner is given and the same jump runs on unit 0, so the unit is the reason that
  // nothing is recorded.
  vu0->startMicroprogram(rig.mem->vu0Micro, 4096, rig.mem->vu0Data, 4096, nullptr, rig.mem->owner(), 0, 0, 0, 65536);
  EXPECT_EQ(vu0->pc, 0x20u);
  EXPECT_TRUE(filesIn(j.dir.path()).empty());
}

// --- The runtime's seams, in child processes --------------------------------

// VU1 interprets a jump to 0x100 and the pairs there; VU0 runs the same
// 32 bytes.
TEST(VuCoverageChild, DISABLED_RunsAJumpOnBothUnits) {
  // The seams must be installed before the first run, or its blocks and entries are lost.
  installVuSeams(vuRuntimeSeams());
  vutest::Rig rig;
  std::vector<uint64_t> code(64, nopPair());
  code[0] = pairOf(mark(9, 0x20), kUpperNop);
  code[3] = pairOf(branch(lo::JR, 0, 9, 0), kUpperNop);
  code[0x20] = nopPair(kEBit);
  rig.load(code);
  rig.start(0);
  // The second run executes the same pairs again, so it must add nothing to either file.
  rig.start(0);
  const auto vu0 = vutest::makeUnit(0);
  // Five pairs, because a block line covers the executed pair and the three after it: the one for
  // address 8 reaches up to pair 4.
  rig.mem->loadMicrocode(0, 0, {nopPair(kEBit), nopPair(), nopPair(), nopPair(), nopPair()});
  vu0->startMicroprogram(rig.mem->vu0Micro, 4096, rig.mem->vu0Data, 4096, nullptr, rig.mem->owner(), 0, 0, 0, 65536);
  // The parent needs the hash to predict the file name and the entries, and standard output is how
  // it gets it.
  std::printf("image=%s\n", hex16(zant::fnv1a(rig.mem->vu1Micro, 16384)).c_str());
}

zant::test::ProcessResult child(const char* test, std::vector<zant::test::EnvChange> env) {
  env.emplace_back("PS2_VU_CAPTURE_DIR", std::nullopt);
  // /proc/self/exe runs this test binary again, with the filter narrowed to one test that ordinary
  // runs skip as disabled.
  return zant::test::runProcess("/proc/self/exe",
                                {"test", "--gtest_also_run_disabled_tests",
                                 std::string("--gtest_filter=VuCoverageChild.") + test},
                                env);
}

TEST(VuCoverageProfiles, TheRuntimeSeamsWriteBothProfiles) {
  TempDir dir;
  const std::string blocks = dir.file("blocks.txt");
  const fs::path programs = dir.path() / "programs";
  const auto r = child("DISABLED_RunsAJumpOnBothUnits",
                       {{"PS2_VU_AOT_PROFILE", blocks}, {"PS2_VU_PROGRAM_PROFILE", programs.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const size_t at = r.out.find("image=");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Skips the six characters of "image=" and takes the sixteen digits of the hash.
  const std::string image = r.out.substr(at + 6, 16);

  // VU1 executes seven pairs but gives six lines: the blocks at 0x20 and 0x108 are both four NOPs.
  // VU0's first block equals the one at 0x100 and still gets its own line, since the unit differs.
  const std::string nop = "2ff8000033c";
  const std::string jr = "2ff48004800";
  const std::string nops = nop + " " + nop + " " + nop;
  // VU1 ran the pairs at 0 to 0x20 and at 0x100 and 0x108 (twice); VU0 those
  // at 0 and 8.
  EXPECT_EQ(linesOf(blocks), (std::vector<std::string>{
                                 "VU-BLOCKS 1",
                                 "1 2ff10090020 " + nop + " " + nop + " " + jr,
                                 "1 " + nop + " " + nop + " " + jr + " " + nop,
                                 "1 " + nop + " " + jr + " " + nop + " " + nop,
                                 "1 " + jr + " " + nops,
                                 "1 " + nop + " " + nops,
                                 "1 400002ff8000033c " + nops,
                                 "0 400002ff8000033c " + nops,
                                 "0 " + nop + " " + nops,
                             }));
  // Every VU1 start at 0 (no program there) and the jump to 0x100.
  EXPECT_EQ(linesOf((programs / "entries.txt").string()),
            (std::vector<std::string>{image + " 0", image + " 100"}));
  // VU0 also started at 0, yet its microcode leaves no .code file.
  EXPECT_EQ(filesIn(programs), (std::set<std::string>{"vu1-" + image + ".code", "entries.txt"}));
}

}  // namespace
