/*
 * Checks how PS2Runtime::loadELF refuses, loads and reports a boot executable, by comparing
 * standard error, the runtime log, guest memory and the heap and stack bounds with exact expected
 * values. The fixture builds a new runtime on an IOP double, fills guest memory with 0xAA and
 * empties the log; a test then writes an ELF file into a temporary folder and hands its path to
 * the loader. Byte-built files cover the refusals and exact segment layouts, and programs from the
 * cross binutils cover linked files. The log, the doubles, the environment and the working
 * directory are process-wide, so SetUp or the test must bring them to a known state.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gamemodule/game_overrides.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "tests/runtime/elf_fixtures.h"
#include "tests/support/dma_peers.h"
#include "tests/support/iop_double.h"
#include "tests/support/worker_control_double.h"

namespace fs = std::filesystem;
using zant::test::buildGuestElf;
using zant::test::ByteElf;
using zant::test::linkerScript;
using zant::test::ScriptSegment;

namespace {

// Counts the IOP resets the loader asks for.
struct IopDouble final : zant::test::ScriptedIop {
  // Static because the runtime owns the double and the tests hold no pointer to it; SetUp sets the
  // count back to zero.
  static inline int resets = 0;
  void reset() override { ++resets; }
  CycleCounters cycleCounters() override { return {}; }
  Stats stats() override { return {}; }
};

// Joins the lines without a separator, so a line break shows up only where a message carries its
// own. Expected texts must follow that: the "Registered code region" message runs straight into
// the next one.
std::string runtimeLogText() {
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  std::string all;
  for (const LogLine& line : runtimeLog()) all += line.text;
  return all;
}

void clearRuntimeLog() {
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  runtimeLog().clear();
}

// Copies through memcpy because the offset need not be aligned for a uint32_t. The result is in
// host byte order, which equals the guest's on a little-endian host.
uint32_t word(const uint8_t* base, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, base + offset, 4);
  return v;
}

class ElfLoaderTest : public ::testing::Test {
 protected:
  // Must stay repeatable: the heap bounds test calls it again for each of its cases to get a fresh
  // runtime.
  void SetUp() override {
    // Values inherited from the shell would otherwise decide the memory card and disc paths that
    // the host path test expects to be defaults.
    unsetenv("ZANT_MC_ROOT");
    unsetenv("ZANT_CD_IMAGE");
    zant::test::dmaPeers().reset();
    zant::test::workerControl().reset();
    // The factory has to be in place before the runtime is constructed and is taken out right
    // after, so that the double serves this runtime only.
    IopSubsystem::setFactory([](zant::iop::IopHost&) -> std::unique_ptr<IopSubsystem> {
      return std::make_unique<IopDouble>();
    });
    IopDouble::resets = 0;
    runtime = std::make_unique<PS2Runtime>();
    IopSubsystem::setFactory(nullptr);
    ASSERT_TRUE(runtime->memory.initialize());
    // Guest memory that a load must overwrite or zero.
    std::memset(runtime->memory.rdram, 0xAA, PS2Memory::kRdramSize);
    std::memset(runtime->memory.scratchpad, 0xAA, PS2Memory::kScratchpadSize);
    // Comes last, so messages logged during construction or memory set-up cannot enter the exact
    // log comparisons.
    clearRuntimeLog();
  }

  // Loads and returns what the loader printed on standard error.
  std::string load(const std::string& path, bool& ok) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // An exception here would skip both calls that end the captures, so a test that expects one
    // calls loadELF directly.
    ok = runtime->loadELF(path);
    ::testing::internal::GetCapturedStdout();
    return ::testing::internal::GetCapturedStderr();
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    zant::test::writeFile(path, bytes);
    return path;
  }

  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
  // build therefore still returns "", and callers must assert that the path is not empty before
  // loading.
  std::string guest(const std::string& name, const std::string& source, const std::vector<ScriptSegment>& segments) {
    std::string error;
    std::string path = buildGuestElf(dir, name, source, linkerScript(segments), error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
  }

  // Declared before the runtime and so destroyed after it.
  zant::test::TempDir dir;
  std::unique_ptr<PS2Runtime> runtime;
};

// The payload is filesz bytes of 0x5A, which differs from the 0xAA fill, so copied bytes can be
// told from untouched ones. The flags stay at 6 (read, write), so a test that wants a code region
// must set 5 itself. The sizes are not checked against each other, which lets a case ask for
// filesz > memsz.
ByteElf oneSegment(uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
  ByteElf e;
  ByteElf::Segment s;
  s.vaddr = vaddr;
  s.filesz = filesz;
  s.memsz = memsz;
  s.payload.assign(filesz, 0x5A);
  e.segments.push_back(s);
  return e;
}

// ---------------------------------------------------------------------------
// Refusals: each check of the header and segment table, with its message.

TEST_F(ElfLoaderTest, EveryRefusalPrintsItsOneLine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // "%s" stands for the path
  };
  std::vector<Case> cases;
  {
    // One byte short of the 52-byte ELF header.
    cases.push_back({"too small", std::string(51, '\0'), "ELF file is too small: %s"});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    // Clears only the lowest byte, which is the first byte of the file; "ELF" itself stays intact.
    e.magic = 0x464C4500;
    cases.push_back({"magic", e.bytes(), "Invalid ELF magic number"});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    e.elfClass = 2;
    cases.push_back({"64-bit", e.bytes(), "Unsupported ELF format (expected 32-bit little-endian)."});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    e.data = 2;
    cases.push_back({"big-endian", e.bytes(), "Unsupported ELF format (expected 32-bit little-endian)."});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    e.machine = 3;
    cases.push_back({"x86", e.bytes(), "Not a MIPS executable ELF file"});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    e.type = 1;
    cases.push_back({"relocatable", e.bytes(), "Not a MIPS executable ELF file"});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    // With this stride the table ends at 52 + 28 = 80, while a full entry would need 52 + 32 = 84,
    // so bytes() leaves the entry zeroed. The message therefore has to come from the entry size,
    // before the entry's contents matter.
    e.phentsize = 28;
    cases.push_back({"short entries", e.bytes(), "Unsupported ELF program-header entry size: 28"});
  }
  {
    // Entries of no size, 65,000 of them, over one 12 MiB PT_LOAD header.
    ByteElf e;
    // A stride of 0 makes the table 0 bytes long, so a range check on its size alone would pass.
    // The trailing header sits at offset 52, where phoff points, and would be read as each of the
    // 65,000 entries: zeroing 12 MiB every time comes to about 762 GiB.
    e.phentsize = 0;
    e.phnumOverride = 65000;
    const uint32_t fields[8] = {1, 0, 0x100000, 0x100000, 0, 12u << 20, 6, 0x1000};
    e.trailing.resize(sizeof fields);
    std::memcpy(e.trailing.data(), fields, sizeof fields);
    cases.push_back({"entries of no size", e.bytes(), "Unsupported ELF program-header entry size: 0"});
  }
  {
    ByteElf e;
    // The table would need 52 + 200 * 32 = 6452 bytes, and the file has 52.
    e.phnumOverride = 200;  // a table far past the end of the file
    cases.push_back({"table out of range", e.bytes(), "ELF program-header table is out of range."});
  }
  {
    ByteElf e;
    e.phentsize = 0;  // accepted with no headers
    cases.push_back({"no headers", e.bytes(), "ELF contains no loadable PT_LOAD segments."});
  }
  {
    ByteElf e = oneSegment(0x100000, 0, 0);  // memsz 0: skipped, does not count
    ByteElf::Segment note;
    // Type 4 is PT_NOTE. Its memsz is not zero, so it is the type alone that keeps it from
    // counting as loadable.
    note.type = 4;
    note.vaddr = 0x200000;
    note.memsz = 16;
    e.segments.push_back(note);
    cases.push_back({"nothing loadable", e.bytes(), "ELF contains no loadable PT_LOAD segments."});
  }
  {
    // All 32 payload bytes are in the file, so the file bounds hold and only the relation of the
    // two sizes is wrong.
    ByteElf e = oneSegment(0x100000, 32, 16);
    cases.push_back({"filesz > memsz", e.bytes(), "ELF segment 0 has filesz > memsz."});
  }
  {
    ByteElf e = oneSegment(0x100000, 16, 16);
    ByteElf::Segment s;
    s.vaddr = 0x200000;
    // A nonzero offset makes bytes() write it as given and store no payload. The segment would end
    // at 0x40 + 0x10000 = 0x10040, while the file is 52 + 2 * 32 + 16 = 132 bytes long. Segment 0
    // is valid, so the message must name index 1.
    s.offset = 0x40;
    s.filesz = 0x10000;
    s.memsz = 0x10000;
    e.segments.push_back(s);
    cases.push_back({"beyond the file", e.bytes(), "ELF segment 1 exceeds file bounds."});
  }
  {
    ByteElf e = oneSegment(0xC0000000, 16, 16);  // mapped space without a TLB entry
    cases.push_back({"translate", e.bytes(),
                     "Failed to translate ELF segment 0 virtual address 0xc0000000: TLB miss for address: "
                     "0xc0000000"});
  }
  {
    // Offset 0x3F00 + 0x101 = 0x4001, one byte past the 16 KiB scratchpad.
    ByteElf e = oneSegment(0x70003F00, 16, 0x101);
    cases.push_back(
        {"scratchpad bounds", e.bytes(), "ELF segment 0 exceeds scratchpad bounds (vaddr=0x70003f00 memsz=0x101)."});
  }
  {
    // 0x1FFFF00 + 0x101 = 0x2000001, one byte past the 32 MiB of RDRAM. The message keeps the
    // virtual address from the header, not the translated offset.
    ByteElf e = oneSegment(0x81FFFF00, 16, 0x101);  // KSEG0: RDRAM offset 0x1ffff00
    cases.push_back(
        {"RDRAM bounds", e.bytes(), "ELF segment 0 exceeds RDRAM bounds (vaddr=0x81ffff00 memsz=0x101)."});
  }
  {
    ByteElf e = oneSegment(0x10000000, 16, 16);  // the IO window is no RDRAM
    cases.push_back(
        {"IO window", e.bytes(), "ELF segment 0 exceeds RDRAM bounds (vaddr=0x10000000 memsz=0x10)."});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, which works only while the loop variable is a
    // reference into the vector. It gives each case a file of its own.
    const std::string path = write(std::string("case-") + std::to_string(&c - cases.data()), c.bytes);
    std::string want = c.message;
    // The path exists only once the file is written, so it is filled in here; messages without
    // "%s" pass through unchanged.
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    bool ok = true;
    EXPECT_EQ(load(path, ok), want + "\n");
    EXPECT_FALSE(ok);
  }
}

TEST_F(ElfLoaderTest, FilesThatCannotBeReadAreRefused) {
  bool ok = true;
  const std::string missing = dir.file("missing.elf");
  EXPECT_EQ(load(missing, ok), "Failed to open ELF file: " + missing + "\n");
  EXPECT_FALSE(ok);

  // A folder opens, but its header cannot be read.
  const std::string folder = dir.file("folder");
  fs::create_directory(folder);
  std::FILE* f = std::fopen(folder.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseeko(f, 0, SEEK_END);
  const off_t end = ftello(f);
  std::fclose(f);
  // With a size from 0 to 51 the check for files that are too small could answer first, and the
  // read failure tested here would not be reached.
  if (end >= 0 && end < 52) GTEST_SKIP() << "this file system gives folders a small size";
  EXPECT_EQ(load(folder, ok), "Failed to read ELF header from: " + folder + "\n");
  EXPECT_FALSE(ok);
}

TEST_F(ElfLoaderTest, WithoutGuestMemoryNothingIsLoaded) {
  // The file itself is valid, so the load gets as far as the segment's destination before it
  // fails.
  runtime->memory.release();
  bool ok = true;
  EXPECT_EQ(load(write("x.elf", oneSegment(0x100000, 16, 16).bytes()), ok),
            "ELF segment 0 has no destination memory backing.\n");
  EXPECT_FALSE(ok);
}

// The entry point is set before the segments are read; a later refusal
// leaves it set, and segments loaded before stay loaded.
TEST_F(ElfLoaderTest, ARefusalLeavesWhatWasAlreadyDone) {
  ByteElf e = oneSegment(0x100000, 16, 16);
  e.entry = 0x100040;
  ByteElf::Segment bad;
  bad.vaddr = 0x200000;
  bad.filesz = 8;
  bad.memsz = 4;
  e.segments.push_back(bad);
  bool ok = true;
  EXPECT_EQ(load(write("x.elf", e.bytes()), ok), "ELF segment 1 has filesz > memsz.\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(runtime->mainContext.pc, 0x100040u);
  EXPECT_EQ(runtime->guestPc.load(), 0x100040u);
  EXPECT_EQ(runtime->memory.rdram[0x100000], 0x5A);
}

// ---------------------------------------------------------------------------
// Byte-built loads: what a segment does to memory, code regions and the heap.

TEST_F(ElfLoaderTest, SegmentsAreCopiedZeroFilledOrSkipped) {
  ByteElf e;
  e.entry = 0x100008;
  ByteElf::Segment code;
  code.vaddr = 0x100000;
  code.payload = {1, 2, 3, 4, 5, 6, 7, 8};
  code.filesz = 8;
  code.memsz = 0x20;  // the rest is zeroed
  code.flags = 5;
  ByteElf::Segment bss;
  bss.vaddr = 0x200000;
  bss.filesz = 0;
  bss.memsz = 0x40;
  ByteElf::Segment empty;  // skipped: no line, no region, no heap effect
  empty.vaddr = 0x1800000;
  empty.memsz = 0;
  empty.flags = 5;
  e.segments = {code, bss, empty};
  bool ok = false;
  EXPECT_EQ(load(write("x.elf", e.bytes()), ok), "");
  ASSERT_TRUE(ok);

  const uint8_t* rdram = runtime->memory.rdram;
  // Escapes in a string literal are octal, so "\10" is the byte 8.
  EXPECT_EQ(std::memcmp(rdram + 0x100000, "\1\2\3\4\5\6\7\10", 8), 0);
  for (uint32_t i = 8; i < 0x20; ++i) EXPECT_EQ(rdram[0x100000 + i], 0) << i;
  // The 0xAA fill from SetUp must survive just past each segment, which shows that zeroing stops
  // at memsz.
  EXPECT_EQ(rdram[0x100020], 0xAA);
  for (uint32_t i = 0; i < 0x40; ++i) EXPECT_EQ(rdram[0x200000 + i], 0) << i;
  EXPECT_EQ(rdram[0x200040], 0xAA);
  // Had the empty segment counted, the suggested heap start would be 0x1801000 instead of the
  // value checked below.
  EXPECT_EQ(rdram[0x1800000], 0xAA);

  ASSERT_EQ(runtime->memory.codeRegions.size(), 1u);
  EXPECT_EQ(runtime->memory.codeRegions[0].start, 0x100000u);
  EXPECT_EQ(runtime->memory.codeRegions[0].end, 0x100008u);  // the file size, not the memory size

  // End 0x200040 -> 0x201040.
  EXPECT_EQ(runtime->heapSuggestedStart, 0x201040u);
  EXPECT_EQ(runtime->mainContext.pc, 0x100008u);
  // The whole log is compared, so a line for the empty segment, or a second code region, would
  // fail here.
  EXPECT_EQ(runtimeLogText(),
            "Loading segment: 0x100000 - 0x100020 (filesz: 0x8, memsz: 0x20)\n"
            "Registered code region: 100000 - 100008"
            "Loading segment: 0x200000 - 0x200040 (filesz: 0x0, memsz: 0x40)\n"
            "ELF file loaded successfully. Entry point: 0x100008");
}

// An executable segment that reaches the top of the address space (here
// mapped by a TLB entry) is loaded but is no code region.
TEST_F(ElfLoaderTest, CodeAtTheTopOfTheAddressSpaceIsNoCodeRegion) {
  // Maps the last 4 KiB page to RDRAM: page frame 0x300 times 0x1000 is 0x300000. The segment ends
  // at 0xFFFFF000 + 0x1000 = 0x100000000, which does not fit in 32 bits, though the log must still
  // print it in full.
  TlbEntry& entry = runtime->memory.tlb[0];
  entry.valid = true;
  entry.entryHi = 0xFFFFF000;
  entry.pfn = 0x300;  // physical 0x300000
  ByteElf e = oneSegment(0xFFFFF000, 0x1000, 0x1000);
  e.segments[0].flags = 5;
  bool ok = false;
  EXPECT_EQ(load(write("x.elf", e.bytes()), ok), "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(runtime->memory.rdram[0x300000], 0x5A);
  EXPECT_EQ(runtime->memory.rdram[0x300FFF], 0x5A);
  EXPECT_TRUE(runtime->memory.codeRegions.empty());
  EXPECT_NE(runtimeLogText().find("Loading segment: 0xfffff000 - 0x100000000 (filesz: 0x1000, memsz: 0x1000)\n"),
            std::string::npos);
}

TEST_F(ElfLoaderTest, HeapAndStackBoundsFollowTheHighestRdramEnd) {
  struct Case {
    uint32_t vaddr, memsz;
    uint32_t suggested, stackFloor;
  };
  // The expected values follow from one sum: the highest RDRAM end, at least 0x100000, plus
  // 0x1000, rounded up to 16. The heap start is that sum capped at 0x1F00000; the stack floor is
  // the same sum held between 0x1F00000 and 0x2000000. For the fourth row the end is 0x1EFF010 and
  // the sum 0x1F00010, so the heap start is capped and the floor moves up. For the fifth the sum
  // passes 0x2000000, and the floor stops there.
  const Case cases[] = {
      {0x3F1000, 0x234, 0x3F2240, 0x1F00000},       // end 0x3f1234 -> +0x1000, rounded to 16
      {0x80100000, 0x10, 0x101010, 0x1F00000},      // end 0x100010 (KSEG0 mirror)
      {0x1000, 0x10, 0x101000, 0x1F00000},          // below 0x100000: the end counts as 0x100000
      {0x1EFF000, 0x10, 0x1F00000, 0x1F00010},      // the heap start is held at 0x1f00000
      {0x1FFE000, 0x1001, 0x1F00000, 0x2000000},    // end 0x1fff001: no room above it
      {0x1FFF000, 0x1000, 0x1F00000, 0x2000000},    // end exactly at the top of RDRAM
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vaddr);
    // Bounds left by the previous case would otherwise carry over, since the loads share one
    // fixture.
    SetUp();
    bool ok = false;
    EXPECT_EQ(load(write("x.elf", oneSegment(c.vaddr, 0, c.memsz).bytes()), ok), "");
    ASSERT_TRUE(ok);
    const uint32_t heapStart = c.suggested;
    EXPECT_EQ(runtime->heapSuggestedStart, heapStart);
    // Without a configured heap, start and end both move to the suggestion, so the heap begins
    // empty.
    EXPECT_EQ(runtime->heapStart, heapStart);
    EXPECT_EQ(runtime->heapEnd, heapStart);
    EXPECT_EQ(runtime->heapLimit, 0x1F00000u);
    EXPECT_EQ(runtime->stackFloor, c.stackFloor);
    EXPECT_EQ(runtime->stackTop, 0x2000000u);
  }
}

TEST_F(ElfLoaderTest, AConfiguredHeapKeepsItsBoundsAndOnlyTheSuggestionMoves) {
  runtime->configureHeap(0x800000, 0x1000000);
  // Read back instead of repeating the arguments, so the test does not depend on how configureHeap
  // may adjust them.
  const uint32_t start = runtime->heapStart, end = runtime->heapEnd, limit = runtime->heapLimit;
  ASSERT_TRUE(runtime->heapConfigured);
  bool ok = false;
  load(write("x.elf", oneSegment(0x3F1000, 0, 0x234).bytes()), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(runtime->heapSuggestedStart, 0x3F2240u);
  EXPECT_EQ(runtime->heapStart, start);
  EXPECT_EQ(runtime->heapEnd, end);
  EXPECT_EQ(runtime->heapLimit, limit);
}

TEST_F(ElfLoaderTest, TheLoadResetsRom0AndTheIop) {
  bool ok = false;
  load(write("x.elf", oneSegment(0x100000, 16, 16).bytes()), ok);
  ASSERT_TRUE(ok);
  // The count was zeroed before the runtime was constructed, so a reset during construction would
  // show up here too.
  EXPECT_EQ(IopDouble::resets, 1);
  ASSERT_EQ(runtime->rom0Files.size(), 1u);
  EXPECT_NE(runtime->rom0Files.find("romver"), nullptr);
}

// The overrides see the path as given, the entry point and the file's CRC-32.
TEST_F(ElfLoaderTest, OverridesMatchTheFileNameEntryAndChecksum) {
  ByteElf e = oneSegment(0x100000, 64, 64);
  e.entry = 0x100010;
  const std::string bytes = e.bytes();
  const std::string path = write("GAME_123.45", bytes);
  // The checksum covers the whole file, headers included, not just the loaded segment.
  const uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));

  // The apply lambdas capture nothing, so what they record must live in static variables; the list
  // is cleared because it outlasts a single run of the test.
  static std::vector<std::string> applied;
  static PS2Runtime* seen = nullptr;
  applied.clear();
  GameOverrideDescriptor right;
  right.name = "right checksum";
  // Lower case on purpose: the file on disk is GAME_123.45, so this matches only if case is
  // ignored.
  right.bootFileName = "game_123.45";
  right.entryPoint = 0x100010;
  right.crc = crc;
  right.apply = [](PS2Runtime& r) {
    applied.push_back("right checksum");
    seen = &r;
  };
  // Each copy differs from the matching descriptor in a single criterion, so a check that was
  // dropped would let exactly that one run.
  GameOverrideDescriptor wrongCrc = right;
  wrongCrc.name = "wrong checksum";
  wrongCrc.crc = crc ^ 1;
  wrongCrc.apply = [](PS2Runtime&) { applied.push_back("wrong checksum"); };
  GameOverrideDescriptor wrongEntry = right;
  wrongEntry.name = "wrong entry";
  wrongEntry.entryPoint = 0x100014;
  wrongEntry.apply = [](PS2Runtime&) { applied.push_back("wrong entry"); };
  // The test does not unregister these. The file name, used by no other test here, keeps them from
  // applying to later loads in the same process.
  game_overrides::registerDescriptor(right);
  game_overrides::registerDescriptor(wrongCrc);
  game_overrides::registerDescriptor(wrongEntry);

  bool ok = false;
  load(path, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(applied, std::vector<std::string>{"right checksum"});
  EXPECT_EQ(seen, runtime.get());
  EXPECT_NE(runtimeLogText().find("[game_overrides] applying 'right checksum'\n"
                                  "[game_overrides] applied 1 matching override(s).\n"
                                  "ELF file loaded successfully. Entry point: 0x100010"),
            std::string::npos);
}

// An apply function's exception leaves the load.
TEST_F(ElfLoaderTest, AnOverrideThatThrowsFailsTheLoadByItsException) {
  GameOverrideDescriptor d;
  // Only the file name is set; the entry point and checksum stay at their defaults, which must not
  // rule the override out.
  d.bootFileName = "THROWS.ELF";
  d.apply = [](PS2Runtime&) { throw std::runtime_error("override failed"); };
  game_overrides::registerDescriptor(d);
  const std::string path = write("THROWS.ELF", oneSegment(0x100000, 16, 16).bytes());
  EXPECT_THROW(runtime->loadELF(path), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Host paths

TEST_F(ElfLoaderTest, HostPathsComeFromTheExecutablesFolder) {
  const fs::path game = dir.path() / "game";
  fs::create_directory(game);
  zant::test::writeFile((game / "x.elf").string(), oneSegment(0x100000, 16, 16).bytes());
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The loader is given relative paths, so the working directory decides the result. The Restore
  // object puts it back even when an ASSERT returns early, and it runs before the fixture removes
  // its members.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Restore {
    const char* to;
    ~Restore() { (void)chdir(to); }
  } restore{previous};

  // Asks the system for the folder instead of using dir.path(), because the two can be spelled
  // differently when the temporary path contains a symbolic link.
  const fs::path base = fs::current_path();
  {
    bool ok = false;
    load("game/./x.elf", ok);
    ASSERT_TRUE(ok);
    const HostPaths& p = HostPaths::instance();
    EXPECT_EQ(p.elfPath, base / "game" / "x.elf");
    EXPECT_EQ(p.elfDirectory, base / "game");
    EXPECT_EQ(p.hostRoot, base / "game");
    EXPECT_EQ(p.cdRoot, base / "game");
    EXPECT_EQ(p.mcRoot, base / "game" / "mc0");
  }
  {
    // Both values are relative and must resolve against the working directory, not the
    // executable's folder. The test creates no "cards" folder, so the ".." has to be folded away
    // in the path text.
    setenv("ZANT_MC_ROOT", "cards/../cards2", 1);
    setenv("ZANT_CD_IMAGE", "disc.iso", 1);
    bool ok = false;
    load("game/x.elf", ok);
    // Cleared before the ASSERT, so a failed load cannot leave the variables set.
    unsetenv("ZANT_MC_ROOT");
    unsetenv("ZANT_CD_IMAGE");
    ASSERT_TRUE(ok);
    const HostPaths& p = HostPaths::instance();
    EXPECT_EQ(p.mcRoot, base / "cards2");
    EXPECT_EQ(p.cdImage, base / "disc.iso");
    EXPECT_EQ(p.hostRoot, base / "game");
  }
}

// ---------------------------------------------------------------------------
// Executables made by the cross toolchain.

const char* const kProgram = R"(
  .set noreorder
  .text
  .globl _start
_start:
  addiu $v0, $zero, 1
  jr $ra
  nop
  .data
  .word 0x11223344, 0x55667788
  .bss
  .space 0x100
)";

TEST_F(ElfLoaderTest, KernelSegmentProgramLandsInRdram) {
  // The three instructions take 12 bytes and .text is padded to 0x10. The second segment holds 8
  // bytes of data padded to 0x10 plus 0x100 of .bss, which gives filesz 0x10 and memsz 0x110.
  const std::string elf =
      guest("kseg0", kProgram, {{0x80100000, "5", {"*(.text)"}}, {0x80101000, "6", {"*(.data)", "*(.bss)"}}});
  ASSERT_FALSE(elf.empty());
  bool ok = false;
  EXPECT_EQ(load(elf, ok), "");
  ASSERT_TRUE(ok);
  const uint8_t* rdram = runtime->memory.rdram;
  EXPECT_EQ(word(rdram, 0x100000), 0x24020001u);  // addiu v0, zero, 1
  EXPECT_EQ(word(rdram, 0x100004), 0x03E00008u);  // jr ra
  EXPECT_EQ(word(rdram, 0x101000), 0x11223344u);
  EXPECT_EQ(word(rdram, 0x101004), 0x55667788u);
  for (uint32_t i = 8; i < 0x108; ++i) ASSERT_EQ(rdram[0x101000 + i], 0) << i;  // .bss zeroed
  EXPECT_EQ(runtime->mainContext.pc, 0x80100000u);
  ASSERT_EQ(runtime->memory.codeRegions.size(), 1u);
  // Code regions keep the KSEG0 addresses the program was linked at, while its bytes land at the
  // RDRAM offsets checked above.
  EXPECT_EQ(runtime->memory.codeRegions[0].start, 0x80100000u);
  EXPECT_EQ(runtime->memory.codeRegions[0].end, 0x80100010u);
  // The end 0x80101110 is RDRAM offset 0x101110, and adding 0x1000 gives 0x102110, already a
  // multiple of 16.
  EXPECT_EQ(runtime->heapSuggestedStart, 0x102110u);
  const std::string log = runtimeLogText();
  EXPECT_NE(log.find("Loading segment: 0x80100000 - 0x80100010 (filesz: 0x10, memsz: 0x10)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Loading segment: 0x80101000 - 0x80101110 (filesz: 0x10, memsz: 0x110)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ELF file loaded successfully. Entry point: 0x80100000"), std::string::npos);
}

TEST_F(ElfLoaderTest, ScratchpadProgramLeavesTheHeapAtItsStart) {
  const char* source = R"(
  .text
  .globl _start
_start:
  jr $ra
  nop
  .data
  .word 0xCAFEF00D, 0x0BADBEEF
)";
  const std::string elf = guest("spr", source, {{0x70000000, "5", {"*(.text)"}}, {0x70001000, "6", {"*(.data)"}}});
  ASSERT_FALSE(elf.empty());
  bool ok = false;
  EXPECT_EQ(load(elf, ok), "");
  ASSERT_TRUE(ok);
  const uint8_t* spr = runtime->memory.scratchpad;
  EXPECT_EQ(word(spr, 0), 0x03E00008u);
  EXPECT_EQ(word(spr, 0x1000), 0xCAFEF00Du);
  EXPECT_EQ(word(spr, 0x1004), 0x0BADBEEFu);
  EXPECT_EQ(runtime->memory.rdram[0], 0xAA);  // nothing went to RDRAM
  // Scratchpad segments do not raise the RDRAM end, so it counts as 0x100000 and the heap starts
  // 0x1000 above that.
  EXPECT_EQ(runtime->heapSuggestedStart, 0x101000u);
  EXPECT_EQ(runtime->stackFloor, 0x1F00000u);
  ASSERT_EQ(runtime->memory.codeRegions.size(), 1u);  // scratchpad code counts as well
  EXPECT_EQ(runtime->memory.codeRegions[0].start, 0x70000000u);
}

TEST_F(ElfLoaderTest, ProgramEndingAtTheTopOfRdramLoadsAndOneByteMoreDoesNot) {
  const char* fits = R"(
  .text
  .globl _start
_start:
  jr $ra
  nop
  .section .tail,"aw",@nobits
  .space 0x1000
)";
  // The .tail section is @nobits, so it adds memory size but no file bytes; 0x1FFF000 + 0x1000
  // ends exactly at 0x2000000.
  const std::string elf = guest("top", fits, {{0x100000, "5", {"*(.text)"}}, {0x1FFF000, "6", {"*(.tail)"}}});
  ASSERT_FALSE(elf.empty());
  bool ok = false;
  EXPECT_EQ(load(elf, ok), "");
  ASSERT_TRUE(ok);
  // The last byte of RDRAM must have been zeroed too.
  EXPECT_EQ(runtime->memory.rdram[0x1FFFFFF], 0);
  EXPECT_EQ(runtime->heapSuggestedStart, 0x1F00000u);
  EXPECT_EQ(runtime->stackFloor, 0x2000000u);

  std::string tooFar = fits;
  // The only "0x1000" in the source is the .space size, so this grows the section by one byte and
  // moves its end to 0x2000001.
  tooFar.replace(tooFar.find("0x1000"), 6, "0x1001");
  const std::string over = guest("over", tooFar, {{0x100000, "5", {"*(.text)"}}, {0x1FFF000, "6", {"*(.tail)"}}});
  ASSERT_FALSE(over.empty());
  EXPECT_EQ(load(over, ok), "ELF segment 1 exceeds RDRAM bounds (vaddr=0x1fff000 memsz=0x1001).\n");
  EXPECT_FALSE(ok);
}

TEST_F(ElfLoaderTest, HeapBaseIsRoundedUpToSixteenBytes) {
  const char* source = R"(
  .text
  .globl _start
_start:
  jr $ra
  nop
  .section .tail,"aw",@nobits
  .space 0x234
)";
  // The tail ends at 0x3F1234; adding 0x1000 gives 0x3F2234, which rounds up to 0x3F2240.
  const std::string elf = guest("round", source, {{0x100000, "5", {"*(.text)"}}, {0x3F1000, "6", {"*(.tail)"}}});
  ASSERT_FALSE(elf.empty());
  bool ok = false;
  load(elf, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(runtime->heapSuggestedStart, 0x3F2240u);
  EXPECT_EQ(runtime->heapStart, 0x3F2240u);
  EXPECT_EQ(runtime->stackFloor, 0x1F00000u);
  EXPECT_EQ(runtime->stackTop, 0x2000000u);
}

}  // namespace
