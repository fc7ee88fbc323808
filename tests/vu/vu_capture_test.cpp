// Capture files of vector-unit calls: the writer's rules on a clock the test
// moves (power-of-two calls per key, the 256 cap, the pc filter, the trigger
// window, failures that end capturing), and the runtime's seams in child
// processes, whose switches are read from their own environment.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "vu/vu_calls.h"
#include "vu/vu_capture.h"
#include "vu/vu_core.h"
#include "vu/vu_switches.h"

namespace {

namespace fs = std::filesystem;
using zant::test::TempDir;

// Drives a capture writer two ways. The direct tests build a VuCaptureWriter on FakeClock::read,
// pass it calls through Call::to, and compare the folder's listing with names that Call::base
// rebuilds from unit, pc, call number and microcode hash. The seam tests use child() to run this
// same binary again with chosen environment variables; the DISABLED_ tests are the scenarios those
// children play, and the parent inspects the files and error text they leave. FakeClock::now is
// static and so shared by the tests of one process; the trigger test sets its own start time
// before it builds the writer.
struct FakeClock {
  static inline uint64_t now = 0;
  static uint64_t read() { return now; }
};

// The names of the files in a folder, sorted.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  // With an error code the iterator does not throw: a folder that does not exist gives an empty
  // set, just like an empty one. Tests that care about the difference ask fs::exists as well.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// One unit's memories and a register block to capture.
struct Call {
  std::vector<uint8_t> micro;
  std::vector<uint8_t> data;
  VuRegisterBlock regs{};
  // Stands for the write counter of the microcode memory. A test that changes micro must also move
  // this on, or the writer goes on using the hash it already has.
  uint64_t counter = 1;
  bool vu1 = true;

  // The default is the size of VU1's memories; VU0 tests pass 4096. Microcode byte k is the low
  // byte of k * 7, so byte 1 is 7 and byte 37 is 259 - 256 = 3, while data memory starts as zeros.
  explicit Call(uint32_t size = 16384) : micro(size), data(size) {
    for (size_t k = 0; k < micro.size(); ++k) micro[k] = static_cast<uint8_t>(k * 7);
  }
  // Hashes the bytes as they are now, not as they were at the last capture, so a name has to be
  // built while micro holds what the writer hashed.
  uint64_t hash() const { return zant::fnv1a(micro.data(), micro.size()); }
  void at(uint32_t pc) { regs.pc = pc; }
  void to(VuCaptureWriter& w, const fs::path& folder) {
    w.write(folder.c_str(), vu1, micro.data(), static_cast<uint32_t>(micro.size()), counter, data.data(),
            static_cast<uint32_t>(data.size()), regs);
  }
  // The pc is written in decimal: a VU1 start at 0x40, first call, gives "vu1-pc64-call1-code"
  // followed by the hash. The suffix is left off because the three files of a capture share this
  // stem.
  std::string base(uint32_t pc, uint64_t n) const {
    return std::string("vu") + (vu1 ? "1" : "0") + "-pc" + std::to_string(pc) + "-call" + std::to_string(n) + "-code" +
           std::to_string(hash());
  }
};

// A capture is complete only with all three files, so comparing a folder with this set also
// catches a stray fourth one.
std::set<std::string> threeFiles(const std::string& base) { return {base + ".code", base + ".data", base + ".state"}; }

// The prefix picks the base: "0400" is octal, 4 * 64 = 256, the same pc as "256" and "0x100". Text
// without a number does not turn the filter off; it leaves it on at pc 0 and warns. Only an unset
// variable means no filter.
TEST(VuCaptureSwitches, PcTextReadsInCNotation) {
  struct Case {
    const char* text;
    bool filter;
    uint64_t pc;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, false, 0, false}, {"256", true, 256, false}, {"0x100", true, 256, false},
      {"0400", true, 256, false}, {"0", true, 0, false},     {"abc", true, 0, true},
      {"", true, 0, true},
  };
  for (const Case& c : cases) {
    // The trace needs real text, so the unset case gets a label in place of its null pointer.
    SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
    std::FILE* warnings = std::tmpfile();
    ASSERT_NE(warnings, nullptr);
    const VuCaptureSwitches s = readVuCaptureSwitches(c.text, nullptr, warnings);
    EXPECT_EQ(s.pcFilter, c.filter);
    EXPECT_EQ(s.pc, c.pc);
    EXPECT_TRUE(s.trigger.empty());
    std::fflush(warnings);
    // The position in the temporary file is the number of bytes written so far, so anything above
    // zero means that a warning was printed.
    EXPECT_EQ(std::ftell(warnings) > 0, c.warns);
    if (c.warns) {
      char line[256] = {};
      std::rewind(warnings);
      ASSERT_NE(std::fgets(line, sizeof line, warnings), nullptr);
      // The warning has to repeat the rejected text between double quotes, which lets a user see
      // exactly what was read.
      EXPECT_NE(std::string(line).find(std::string("\"") + c.text + "\""), std::string::npos) << line;
    }
    std::fclose(warnings);
  }
  EXPECT_EQ(readVuCaptureSwitches(nullptr, "/tmp/go", nullptr).trigger, "/tmp/go");
}

TEST(VuCapture, CallsOneTwoFourAndEightOfAKeyAreCaptured) {
  TempDir dir;
  VuCaptureWriter w(VuCaptureSwitches{}, &FakeClock::read);
  Call c;
  c.at(0);
  // All nine calls are counted, but only those whose number is a power of two leave files: 1, 2, 4
  // and 8, not 3, 5, 6, 7 or 9.
  for (int k = 0; k < 9; ++k) c.to(w, dir.path());
  std::set<std::string> expected;
  for (uint64_t n : {1, 2, 4, 8}) expected.merge(threeFiles(c.base(0, n)));
  EXPECT_EQ(filesIn(dir.path()), expected);
  // Counts captures, not files: four captures here stand for twelve files.
  EXPECT_EQ(w.count(), 4u);

  // The same microcode at another pc, and on the other unit, are keys of
  // their own.
  c.at(8);
  c.to(w, dir.path());
  // Same byte pattern but a quarter of the size, so its hash is taken over 4096 bytes. The ".code"
  // file follows the size of the memory, while the ".state" file is 664 bytes for either unit.
  Call vu0(4096);
  vu0.vu1 = false;
  vu0.at(0);
  vu0.to(w, dir.path());
  EXPECT_EQ(filesIn(dir.path()).count(c.base(8, 1) + ".state"), 1u);
  EXPECT_EQ(filesIn(dir.path()).count(vu0.base(0, 1) + ".code"), 1u);
  EXPECT_EQ(fs::file_size(dir.path() / (vu0.base(0, 1) + ".code")), 4096u);
  EXPECT_EQ(fs::file_size(dir.path() / (vu0.base(0, 1) + ".state")), 664u);
}

// The hash is part of the key, so changed microcode at the same pc begins again at call 1. The
// count goes 2 after the first three calls, 3 after the upload and 4 after the unnoticed change.
TEST(VuCapture, NewMicrocodeStartsItsCallsAgain) {
  TempDir dir;
  VuCaptureWriter w(VuCaptureSwitches{}, &FakeClock::read);
  Call c;
  c.to(w, dir.path());
  c.to(w, dir.path());
  c.to(w, dir.path());  // call 3: nothing
  // An upload changes the microcode and moves the counter on.
  c.micro[0x40] ^= 0xFF;
  // Without this step the writer would keep the old hash, and the next call would be call 4 of the
  // old microcode.
  c.counter = 2;
  c.to(w, dir.path());
  EXPECT_TRUE(filesIn(dir.path()).count(c.base(0, 1) + ".code")) << "call 1 of the new microcode";
  EXPECT_EQ(w.count(), 3u);

  // The hash is kept for the same memory and counter: a change the counter
  // does not show is not seen.
  c.micro[0x80] ^= 0xFF;
  c.to(w, dir.path());
  EXPECT_EQ(w.count(), 4u);
  // Undoes the unnoticed change so that base() yields the hash the writer still held. The file
  // found is call 2 of the uploaded microcode, which shows that the altered byte did not make a
  // new key.
  c.micro[0x80] ^= 0xFF;
  EXPECT_TRUE(filesIn(dir.path()).count(c.base(0, 2) + ".code"));
}

// "0x100" is pc 256, so the call at 0x108 leaves nothing and the only capture is named
// "pc256-call1".
TEST(VuCapture, ThePcFilterPassesOnlyItsPc) {
  TempDir dir;
  VuCaptureWriter w(readVuCaptureSwitches("0x100", nullptr, nullptr), &FakeClock::read);
  Call c;
  c.at(0x108);
  c.to(w, dir.path());
  c.at(0x100);
  c.to(w, dir.path());
  EXPECT_EQ(filesIn(dir.path()), threeFiles(c.base(0x100, 1)));
}

TEST(VuCapture, TheTriggerIsTestedEvery250Milliseconds) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  const std::string trigger = dir.file("go");
  // Times are in nanoseconds. The first call tests for the trigger at 1,000,000,000, and the next
  // test is due 250,000,000 later.
  FakeClock::now = 1'000'000'000;
  VuCaptureWriter w(readVuCaptureSwitches(nullptr, trigger.c_str(), nullptr), &FakeClock::read);
  Call c;
  c.to(w, out);  // tested: absent; not counted
  FakeClock::now += 100'000'000;
  zant::test::writeFile(trigger, "");
  c.to(w, out);  // 100 ms after the test: not tested again
  EXPECT_FALSE(fs::exists(out));
  // Brings the elapsed time to 249,999,999 ns, one short of the interval. The trigger file has
  // been there since 100 ms but must still go unnoticed.
  FakeClock::now += 149'999'999;
  c.to(w, out);
  // The output folder is made only when there is something to capture, so its absence shows that
  // the waiting calls had no effect on the disk.
  EXPECT_FALSE(fs::exists(out));
  FakeClock::now += 1;  // 250 ms after the first test
  c.to(w, out);
  EXPECT_EQ(filesIn(out), threeFiles(c.base(0, 1))) << "the calls before the trigger were not counted";
  // Seen for good: removing the trigger changes nothing.
  fs::remove(trigger);
  // This is call 2 of the key, a power of two, so it has to be captured although the trigger file
  // is gone.
  c.to(w, out);
  EXPECT_EQ(w.count(), 2u);
}

TEST(VuCapture, At256CapturesCapturingEnds) {
  TempDir dir;
  VuCaptureWriter w(VuCaptureSwitches{}, &FakeClock::read);
  // Small memories keep the 768 files of this test short. The writer takes the pc as given, so
  // values beyond the 64 bytes still make separate keys.
  Call c(64);
  // Gives 257 different keys, pc 0 to 2048 in steps of 8, each at its first call. The 256 up to pc
  // 2040 are captured; pc 2048 comes after the cap.
  for (uint32_t pc = 0; pc < 257 * 8; pc += 8) {
    c.at(pc);
    c.to(w, dir.path());
  }
  EXPECT_EQ(w.count(), 256u);
  EXPECT_EQ(filesIn(dir.path()).size(), 256u * 3);
  EXPECT_FALSE(fs::exists(dir.path() / (c.base(256 * 8, 1) + ".code"))) << "the 257th";
}

TEST(VuCapture, AFolderThatCannotBeMadeEndsCapturingForGood) {
  TempDir dir;
  // A plain file where a parent folder is needed makes creating "plain/captures" fail.
  zant::test::writeFile(dir.file("plain"), "x");
  VuCaptureWriter w(VuCaptureSwitches{}, &FakeClock::read);
  Call c;
  testing::internal::CaptureStderr();
  c.to(w, dir.path() / "plain" / "captures");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("VU capture directory: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // A failure puts the count at the cap, so the test that stops the 257th capture also stops
  // everything after an error.
  EXPECT_EQ(w.count(), 256u);

  testing::internal::CaptureStderr();
  // A new key and a usable folder would normally give a capture. Neither a file nor a second
  // message may appear, since the failure is final and reported once.
  c.at(8);
  c.to(w, dir.path() / "good");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(dir.path() / "good"));
}

TEST(VuCapture, AFileThatCannotBeWrittenEndsCapturingForGood) {
  TempDir dir;
  VuCaptureWriter w(VuCaptureSwitches{}, &FakeClock::read);
  // The files are written in the order ".code", ".data", ".state", and the first failure ends the
  // capture. Blocking the middle one therefore leaves ".code" behind and ".state" never begun.
  Call c;
  // A folder where the ".data" file would go.
  fs::create_directories(dir.path() / (c.base(0, 1) + ".data"));
  testing::internal::CaptureStderr();
  c.to(w, dir.path());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unable to write VU capture " + (dir.path() / c.base(0, 1)).string() + "\n");
  EXPECT_EQ(w.count(), 256u);
  EXPECT_TRUE(fs::exists(dir.path() / (c.base(0, 1) + ".code"))) << "files already written stay";
  EXPECT_FALSE(fs::exists(dir.path() / (c.base(0, 1) + ".state")));
  // Call 2 would be due by the power-of-two rule, so its absence comes from the earlier failure.
  c.to(w, dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / (c.base(0, 2) + ".code")));
}

TEST(VuCapture, FilesHoldTheMemoriesAndTheBlockAsTheyAre) {
  TempDir dir;
  VuCaptureWriter w(VuCaptureSwitches{}, &FakeClock::read);
  Call c;
  // A pattern unlike the microcode's: byte 0 is 0x5A and byte 0x5A is 0. Swapped memories would
  // fail the comparisons below.
  for (size_t k = 0; k < c.data.size(); ++k) c.data[k] = static_cast<uint8_t>(k ^ 0x5A);
  c.regs.vf[3][1] = 0x12345678u;
  c.regs.branchTarget = 0x3F8;
  c.regs.dBitEnabled = true;
  c.to(w, dir.path());
  const std::string base = (dir.path() / c.base(0, 1)).string();
  const std::string code = zant::test::readFile(base + ".code");
  const std::string data = zant::test::readFile(base + ".data");
  const std::string state = zant::test::readFile(base + ".state");
  ASSERT_EQ(code.size(), 16384u);
  ASSERT_EQ(data.size(), 16384u);
  ASSERT_EQ(state.size(), 664u);
  EXPECT_EQ(std::memcmp(code.data(), c.micro.data(), code.size()), 0);
  EXPECT_EQ(std::memcmp(data.data(), c.data.data(), data.size()), 0);
  // The state file is the register block byte for byte, with no header or conversion, so a change
  // to the block's layout changes the file format too.
  EXPECT_EQ(std::memcmp(state.data(), &c.regs, state.size()), 0);
}

// --- The runtime's seams, in child processes --------------------------------

uint32_t u32At(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// A fresh VU1 start at 0x40 with the D-bit stop enabled and the T-bit stop
// not, then (with VU1 at rest) an MSCNT, then one that finds VU1 in a
// branch's delay, then VU0 runs without an owner.
TEST(VuCaptureChild, DISABLED_StartsAndContinues) {
  installVuSeams(vuRuntimeSeams());
  vutest::Rig rig;
  // Two short programs, each an E-bit pair and the pair in its delay slot. The first takes 0x40
  // and 0x48 and ends at 0x50, where the MSCNT then picks up the second.
  rig.load({vutest::nopPair(vuenc::kEBit), vutest::nopPair(), vutest::nopPair(vuenc::kEBit), vutest::nopPair()},
           0x40);
  // Spoils VF0.w on purpose: the parent expects 1.0 in the file, which shows that the capture is
  // taken after the start has put it right.
  rig.u().vf[0][3] = 0;
  rig.u().dBitEnabled = true;
  rig.u().tBitEnabled = false;
  rig.start(0x40);

  VuRunTarget target{rig.mem->vu1Micro, 16384, rig.mem->vu1Data, 16384, nullptr, rig.mem->owner()};
  vu1ContinueMicroprogram(rig.u(), target, 5, 6, VuStopBits{false, true});
  // Makes the unit look stopped between a branch and its target. A continue from there must not be
  // captured.
  rig.u().branchPending = true;
  vu1ContinueMicroprogram(rig.u(), target, 5, 6, VuStopBits{}, nullptr);

  const auto vu0 = vutest::makeUnit(0);
  rig.mem->loadMicrocode(0, 0, {vutest::nopPair(vuenc::kEBit), vutest::nopPair()});
  vu0->startMicroprogram(rig.mem->vu0Micro, 4096, rig.mem->vu0Data, 4096, nullptr, nullptr, 0, 0, 0, 65536);
}

// Starts VU1 at 0, 0 and 8.
TEST(VuCaptureChild, DISABLED_StartsAtZeroTwiceAndAtEight) {
  // Puts the runtime's own seams in place, so that the starts below reach the capture code as they
  // do in a real run.
  installVuSeams(vuRuntimeSeams());
  vutest::Rig rig;
  rig.load({vutest::nopPair(vuenc::kEBit), vutest::nopPair(), vutest::nopPair(vuenc::kEBit), vutest::nopPair()});
  rig.start(0);
  rig.start(0);
  rig.start(8);
  rig.start(0x4000 + 8);  // masked to 8
}

// Runs one DISABLED_ test in a new process, because the capture switches belong to a process and
// cannot be varied within this one. An ordinary run skips those tests, hence the flag that admits
// them. The two profile variables are dropped so that settings of the parent do not carry over.
zant::test::ProcessResult child(const char* test, std::vector<zant::test::EnvChange> env) {
  env.emplace_back("PS2_VU_AOT_PROFILE", std::nullopt);
  env.emplace_back("PS2_VU_PROGRAM_PROFILE", std::nullopt);
  return zant::test::runProcess("/proc/self/exe",
                                {"test", "--gtest_also_run_disabled_tests",
                                 std::string("--gtest_filter=VuCaptureChild.") + test},
                                env);
}

// The one capture file of a kind in a folder whose name starts so.
std::string onlyFile(const fs::path& folder, const std::string& prefix, const std::string& suffix) {
  // Stays empty when nothing matches, which callers use both to require a file and to require its
  // absence. The parent does not know the hash, so it searches by the part of the name before it.
  std::string found;
  for (const std::string& name : filesIn(folder)) {
    // The length is compared first, because the subtraction on the next line would wrap around for
    // a name shorter than the suffix.
    if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      EXPECT_TRUE(found.empty()) << "more than one: " << found << ", " << name;
      found = name;
    }
  }
  return found;
}

TEST(VuCapture, AFreshVu1StartAt0x40HoldsItsStartInTheStateFile) {
  TempDir dir;
  const auto r = child("DISABLED_StartsAndContinues", {{"PS2_VU_CAPTURE_DIR", dir.path().string()},
                                                       {"PS2_VU_CAPTURE_PC", std::nullopt},
                                                       {"PS2_VU_CAPTURE_TRIGGER", std::nullopt}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string name = onlyFile(dir.path(), "vu1-pc64-call1-code", ".state");
  ASSERT_FALSE(name.empty());
  const std::string state = zant::test::readFile((dir.path() / name).string());
  ASSERT_EQ(state.size(), 664u);
  // Offsets into the register block: 608 is the pc, 12 is VF0.w, 632 and 633 the pending-end
  // flags, 634 and 635 the D and T enables, 636 and 637 the stop reasons, 648 the pending branch.
  EXPECT_EQ(u32At(state, 608), 0x40u);
  EXPECT_EQ(u32At(state, 12), 0x3F800000u) << "VF0.w as the start sets it";
  for (size_t at : {632, 633, 636, 637, 648}) EXPECT_EQ(state[at], 0) << at;
  EXPECT_EQ(state[634], 1) << "D-bit stops enabled";
  EXPECT_EQ(state[635], 0) << "T-bit stops not";

  // The MSCNT at rest: TOP, ITOP and the enables it stored, at the pc where
  // the start ended. The one in a branch's delay, and VU0 without an owner,
  // capture nothing.
  const std::string mscnt = onlyFile(dir.path(), "vu1-pc80-", ".state");
  ASSERT_FALSE(mscnt.empty()) << r.err;
  const std::string continued = zant::test::readFile((dir.path() / mscnt).string());
  EXPECT_EQ(u32At(continued, 640), 5u);
  EXPECT_EQ(u32At(continued, 644), 6u);
  EXPECT_EQ(continued[634], 0);
  EXPECT_EQ(continued[635], 1);
  // Two captures of three files each: the start at 0x40 and the MSCNT at 0x50.
  EXPECT_EQ(filesIn(dir.path()).size(), 6u);
  EXPECT_TRUE(onlyFile(dir.path(), "vu0", ".state").empty());
}

TEST(VuCapture, APcTextWithoutANumberCapturesPcZeroWithOneWarning) {
  TempDir dir;
  const auto r = child("DISABLED_StartsAtZeroTwiceAndAtEight", {{"PS2_VU_CAPTURE_DIR", dir.path().string()},
                                                                {"PS2_VU_CAPTURE_PC", "start"},
                                                                {"PS2_VU_CAPTURE_TRIGGER", std::nullopt}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::set<std::string> prefixes;
  // Cutting at "-code" removes the hash and the suffix, so the three files of one capture fall
  // together into one entry.
  for (const std::string& name : filesIn(dir.path())) prefixes.insert(name.substr(0, name.find("-code")));
  EXPECT_EQ(prefixes, (std::set<std::string>{"vu1-pc0-call1", "vu1-pc0-call2"}));
  // The child starts VU1 four times, yet the text may be complained about only once. Each search
  // resumes one character after the last hit, so a second warning would be counted.
  size_t warnings = 0;
  for (size_t at = r.err.find("\"start\""); at != std::string::npos; at = r.err.find("\"start\"", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << r.err;
  EXPECT_NE(r.err.find("PS2_VU_CAPTURE_PC"), std::string::npos) << r.err;
}

TEST(VuCapture, ThePcFilterComparesThePcMaskedToMicroMemory) {
  TempDir dir;
  const auto r = child("DISABLED_StartsAtZeroTwiceAndAtEight", {{"PS2_VU_CAPTURE_DIR", dir.path().string()},
                                                                {"PS2_VU_CAPTURE_PC", "8"},
                                                                {"PS2_VU_CAPTURE_TRIGGER", ""}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::set<std::string> prefixes;
  for (const std::string& name : filesIn(dir.path())) prefixes.insert(name.substr(0, name.find("-code")));
  // The starts at 8 and at 0x4008 are calls 1 and 2 of one key, since 0x4008 & 0x3FFF is 8.
  // Comparing the unmasked pc would lose the second.
  EXPECT_EQ(prefixes, (std::set<std::string>{"vu1-pc8-call1", "vu1-pc8-call2"}));
  EXPECT_EQ(r.err.find("PS2_VU_CAPTURE_PC"), std::string::npos) << r.err;
}

// The filter is set to 0x40, the very pc this child starts at, so it would let a capture through.
// What prevents one is the lack of a folder.
TEST(VuCapture, WithoutTheFolderNothingIsWritten) {
  TempDir dir;
  for (const std::optional<std::string>& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto r = zant::test::runProcess("/proc/self/exe",
                                          {"test", "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=VuCaptureChild.DISABLED_StartsAndContinues"},
                                          {{"PS2_VU_CAPTURE_DIR", folder}, {"PS2_VU_CAPTURE_PC", "0x40"}},
                                          dir.path().string());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

}  // namespace
