// ELF parts loaded for the guest: path normalisation, the host folders of the
// devices, executables built by the mipsel cross binutils at test time (entry,
// gp from the register-information segment or section, or the caller's gp),
// the refusals with their reasons, and paths that would leave their folder.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "runtime/host_paths.h"
#include "runtime/runtime_log.h"
#include "stubs/disc_overlay.h"
#include "tests/ee/sif_fixture.h"
#include "tests/runtime/elf_fixtures.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

namespace fs = std::filesystem;

// Places in guest memory for the path, the section name and the result record, far enough apart
// not to overlap, and the gp and sp values the caller is given so that they can be recognised in
// the record.
constexpr uint32_t kPathAddress = 0x180000;
constexpr uint32_t kSectionAddress = 0x180400;
constexpr uint32_t kRecord = 0x180800;
constexpr uint32_t kCallerGp = 0x00ABC000;
constexpr uint32_t kCallerSp = 0x01F00000;

// A part with code at 0x200000, data (16 bytes in the file, 0x300 more of
// .bss) at 0x210000 and gp 0x345670 in its register-information record.
const char* const kPartSource = R"(
  .set noreorder
  .text
  .globl _start
_start:
  jr $ra
  nop
  nop
  nop
  .data
  .word 0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00
  .bss
  .space 0x300
)";

// Builds the linker script. The program headers are listed by hand so that their number and order
// are fixed: text, data and, if wanted, the register-information one of type 0x70000000. Moving
// dataAddress lets a test tell two parts apart or aim at the scratchpad.
std::string partScript(bool keepRegInfo, uint32_t dataAddress = 0x210000) {
  char data[32];
  std::snprintf(data, sizeof data, "0x%x", dataAddress);
  std::string s = "ENTRY(_start)\nPHDRS {\n  text PT_LOAD FLAGS(5);\n  data PT_LOAD FLAGS(6);\n";
  if (keepRegInfo) s += "  reg 0x70000000 FLAGS(4);\n";
  s += "}\nSECTIONS {\n  . = 0x200000;\n  .text : { *(.text) } :text\n";
  // Puts the section in the loaded text segment and also in a segment of its own, so the record
  // can be found through either the program header or the section header.
  if (keepRegInfo) s += "  .reginfo : { *(.reginfo) } :text :reg\n";
  s += std::string("  . = ") + data + ";\n  .data : { *(.data) } :data\n  .bss : { *(.bss) } :data\n";
  // The linker stores the value of this symbol as gp in the register-information record.
  s += "  _gp = 0x00345670;\n";
  s += "  /DISCARD/ : { ";
  // Discarding the section removes both ways of finding gp, leaving the loader with the caller's
  // value.
  if (!keepRegInfo) s += "*(.reginfo) ";
  s += "*(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }\n}\n";
  return s;
}

// Gives each test its own host, disc and memory card folders, with helpers to build a part, put it
// in place and load it as the guest would.
class ElfParts : public SifTest {
 public:
  void SetUp() override {
    SifTest::SetUp();
    // The line limits hold for the whole process; each case starts afresh.
    ps2_syscalls::resetElfPartLinesForTesting();
    // The host paths are one object for the whole process, so they are saved before being pointed
    // at the temporary folders.
    saved = HostPaths::instance();
    HostPaths& p = HostPaths::instance();
    root = dir.path() / "root";
    fs::create_directories(root / "parts");
    fs::create_directories(root / "disc");
    fs::create_directories(root / "cards");
    p.hostRoot = root;
    p.cdRoot = root / "disc";
    p.mcRoot = root / "cards";
    p.elfDirectory = root;
    // A fill that is neither 0 nor part of the test data, from 0x200000 to 0x21FFFF. It makes
    // zeroed .bss bytes and untouched bytes distinguishable.
    std::memset(rdram + 0x200000, 0xCC, 0x20000);
  }
  void TearDown() override {
    // Without this, later tests in the process would keep using this test's folders.
    HostPaths::instance() = saved;
    SifTest::TearDown();
  }

  // Builds the part; "" (and the test fails) when the tools refuse.
  std::string build(const std::string& name, bool keepRegInfo, uint32_t dataAddress = 0x210000) {
    std::string error;
    const std::string elf = buildGuestElf(dir, name, kPartSource, partScript(keepRegInfo, dataAddress), error);
    // This does not stop the calling test, so callers also assert that the returned path is not
    // empty before they use it.
    EXPECT_FALSE(elf.empty()) << error;
    return elf;
  }
  void place(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  struct Load {
    int32_t v0;
    std::string out, err;
  };
  // Makes one guest call: strings into memory, their addresses and the record's in a0 to a2, gp
  // and sp as the caller's, then v0 with whatever was printed. Both streams are captured anew for
  // each call, so a test sees just the lines of that load.
  Load load(const std::string& path, const std::string& section = "", uint32_t record = kRecord) {
    pokeString(kPathAddress, path);
    pokeString(kSectionAddress, section);
    R5900Context& c = prepare(kPathAddress, kSectionAddress, record);
    ee_context::setGpr32(c, 28, kCallerGp);
    ee_context::setGpr32(c, 29, kCallerSp);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ps2_stubs::sifLoadElfPart(rdram, &c, runtime.get());
    Load l{c.r[2].s32[0], testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    // Checks on every load that v0 is sign-extended to 64 bits and that its upper half is clear.
    EXPECT_EQ(c.r[2].s64[0], l.v0);
    EXPECT_EQ(c.r[2].u64[1], 0u);
    return l;
  }
  // The four words are entry, gp, sp and a last word that the tests expect to be 0.
  std::vector<uint32_t> recordWords(uint32_t at = kRecord) {
    return {peek32(at), peek32(at + 4), peek32(at + 8), peek32(at + 12)};
  }
  // The loader's messages show the host path in normalised form, so expected texts are built the
  // same way.
  std::string hostOf(const fs::path& p) { return p.lexically_normal().string(); }

  TempDir dir;
  fs::path root;
  HostPaths saved;
};

TEST(ElfPartPaths, NormalisationAndHostPathsUnderAFolder) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Backslashes become slashes, leading slashes go, and a version is cut only if everything after
  // the first semicolon is digits and there is at least one. So "a.elf;0042" loses its suffix,
  // while "a.elf;", "a.elf;1a" and "a;1;2" keep theirs.
  const Case cases[] = {
      {"parts\\menu.elf;1", "parts/menu.elf"}, {"\\\\/parts/a.elf", "parts/a.elf"}, {"a.elf;", "a.elf;"},
      {"a.elf;1a", "a.elf;1a"},                {"a;1;2", "a;1;2"},                  {"a.elf;0042", "a.elf"},
      {"", ""},                                {"///", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ps2_syscalls::normalizeElfPartPath(c.in), c.out) << c.in;
  EXPECT_EQ(ps2_syscalls::hostPathUnder("/g/root", "parts\\menu.elf;1"), "/g/root/parts/menu.elf");
  EXPECT_EQ(ps2_syscalls::hostPathUnder("/g/root/", "a//./b/../c.elf"), "/g/root/a/c.elf");
  EXPECT_EQ(ps2_syscalls::hostPathUnder("/g/root", ""), "/g/root");
  EXPECT_EQ(ps2_syscalls::hostPathUnder("/g/root", "../x"), "/g/x") << "lexical only: refused by the loader";
}

TEST(ElfPartPaths, GuestStringsStopAtZeroAt252BytesAndWrap) {
  // The memory is full of non-zero bytes, so a string ends where a test puts a 0 or where the
  // length limit cuts it off.
  std::vector<uint8_t> rdram(0x2000000, 'x');
  rdram[0x1000 + 5] = 0;
  EXPECT_EQ(ps2_syscalls::readGuestString(rdram.data(), 0x1000), "xxxxx");
  EXPECT_EQ(ps2_syscalls::readGuestString(rdram.data(), 0x2000).size(), 252u);
  rdram[0x1FFFFFE] = 'a';
  rdram[0x1FFFFFF] = 'b';
  rdram[0] = 'c';
  rdram[1] = 0;
  // Bit 31 is dropped and the read starts two bytes before the end of RDRAM: it takes a and b,
  // carries on at address 0 with c and stops at the 0 behind it.
  EXPECT_EQ(ps2_syscalls::readGuestString(rdram.data(), 0x81FFFFFEu), "abc");
  // Address 0 holds c at this point, so the empty result shows that a null guest pointer is not
  // read at all.
  EXPECT_EQ(ps2_syscalls::readGuestString(rdram.data(), 0), "");
  EXPECT_EQ(ps2_syscalls::readGuestString(nullptr, 0x1000), "");
}

TEST_F(ElfParts, AHostPartLoadsItsSegmentsAndReportsEntryAndGpFromItsRegisterInformation) {
  const std::string elf = build("menu", true);
  ASSERT_FALSE(elf.empty());
  place(elf, root / "parts" / "menu.elf");
  // Remembers the newest log entry. The later comparison of sequence numbers proves that the line
  // was added by this load and was not there before.
  const size_t logBefore = [] {
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    return runtimeLog().empty() ? 0 : runtimeLog().back().sequence;
  }();

  const Load l = load("host0:parts\\menu.elf;1");
  EXPECT_EQ(l.v0, 0) << l.err;
  EXPECT_EQ(l.out, "[SifLoadElfPart] loaded \"host0:parts\\menu.elf;1\" epc=0x200000 gp=0x345670\n");
  EXPECT_EQ(l.err, "");
  // Entry and gp come from the file, while sp is passed through from the caller.
  EXPECT_EQ(recordWords(), (std::vector<uint32_t>{0x200000, 0x345670, kCallerSp, 0}));
  EXPECT_EQ(peek32(0x200000), 0x03E00008u) << "jr $ra";
  EXPECT_EQ(peek32(0x210000), 0x11223344u);
  EXPECT_EQ(peek32(0x21000C), 0xDDEEFF00u);
  // The 16 bytes of data are followed by 0x300 bytes that exist in memory but not in the file,
  // which ends them at 0x210310. The loader has to clear them over the 0xCC fill.
  for (uint32_t a = 0x210010; a < 0x210310; ++a) ASSERT_EQ(rdram[a], 0) << std::hex << a;
  EXPECT_EQ(rdram[0x210310], 0xCC) << "nothing past the segment's memory size";
  {
    std::lock_guard<std::mutex> lock(runtimeLogMutex());
    ASSERT_FALSE(runtimeLog().empty());
    EXPECT_GT(runtimeLog().back().sequence, logBefore);
    EXPECT_EQ(runtimeLog().back().text, l.out) << "kept in the runtime log as well";
  }

  // Without a record address: loaded, nothing written there.
  std::memset(rdram + kRecord, 0xEE, 16);
  EXPECT_EQ(load("host0:parts/menu.elf", "", 0).v0, 0);
  EXPECT_EQ(peek32(kRecord), 0xEEEEEEEEu);
}

TEST_F(ElfParts, GpComesFromTheSectionWithoutTheSegmentAndFromTheCallerWithoutEither) {
  // The register-information segment turned into a null entry: the section
  // header still finds the record.
  const std::string elf = build("sect", true);
  ASSERT_FALSE(elf.empty());
  std::string bytes = readFile(elf);
  bool patched = false;
  for (uint32_t j = 0; j < 3; ++j) {
    // In a 32-bit ELF file the program headers start after the 52-byte header here and take 32
    // bytes each; the script above produces three. The type is the first word.
    const size_t at = 52 + 32 * j;
    uint32_t type;
    std::memcpy(&type, bytes.data() + at, 4);
    if (type == 0x70000000) {
      // Type 0 is a null entry, which loaders pass over. The bytes of the record itself stay in
      // the file.
      std::memset(bytes.data() + at, 0, 4);
      patched = true;
    }
  }
  // If no header had been changed, gp would still come from the segment and the section lookup
  // would go untested.
  ASSERT_TRUE(patched);
  writeFile((root / "disc" / "SECT.ELF").string(), bytes);
  Load l = load("cdrom0:\\SECT.ELF;1");
  EXPECT_EQ(l.v0, 0) << l.err;
  EXPECT_EQ(recordWords()[1], 0x345670u);

  const std::string bare = build("bare", false);
  ASSERT_FALSE(bare.empty());
  place(bare, root / "cards" / "bare.elf");
  l = load("mc0:/bare.elf");
  EXPECT_EQ(l.v0, 0) << l.err;
  // With neither segment nor section, the second word is the caller's r28.
  EXPECT_EQ(recordWords(), (std::vector<uint32_t>{0x200000, kCallerGp, kCallerSp, 0}));
  EXPECT_EQ(l.out, "[SifLoadElfPart] loaded \"mc0:/bare.elf\" epc=0x200000 gp=0xabc000\n");

  // A path without a device is a disc path.
  place(bare, root / "disc" / "NODEV.ELF");
  EXPECT_EQ(load("NODEV.ELF").v0, 0);
}

TEST_F(ElfParts, ADiscPartComesFromTheOverlayFolderWhenItHoldsTheFile) {
  const std::string disc = build("ondisc", false, 0x210000);
  // The two parts differ in where their data goes, 0x210000 or 0x212000, so memory tells which
  // file was read.
  const std::string overlay = build("overlay", false, 0x212000);
  ASSERT_FALSE(disc.empty() || overlay.empty());
  place(disc, root / "disc" / "PARTS" / "OV.ELF");
  // The names are in lower case while the guest asks for upper case, so the overlay has to match
  // without regard to case.
  place(overlay, dir.path() / "overlay" / "parts" / "ov.elf");
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path() / "overlay"));
  const Load l = load("cdrom0:\\PARTS\\OV.ELF;1");
  DiscOverlay::setFolder("");
  EXPECT_EQ(l.v0, 0) << l.err;
  EXPECT_EQ(peek32(0x212000), 0x11223344u);
  EXPECT_EQ(peek32(0x210000), 0xCCCCCCCCu) << "the disc's own file is not read";
}

TEST_F(ElfParts, SegmentsGoToTheScratchpadAndOddSuffixesStayInTheName) {
  const std::string elf = build("spr", false, 0x70000100);
  ASSERT_FALSE(elf.empty());
  place(elf, root / "odd.elf;");
  // The semicolon suffixes are part of these host file names. They load only if the loader keeps a
  // suffix that is not a version number.
  place(elf, root / "odd.elf;1a");
  // The fixture's fill covers RDRAM only, so the scratchpad gets its own.
  std::memset(runtime->memory.scratchpad, 0xCC, 0x4000);
  Load l = load("host0:odd.elf;");
  ASSERT_EQ(l.v0, 0) << l.err;
  uint32_t word;
  std::memcpy(&word, runtime->memory.scratchpad + 0x100, 4);
  EXPECT_EQ(word, 0x11223344u);
  EXPECT_EQ(runtime->memory.scratchpad[0x110], 0);
  EXPECT_EQ(runtime->memory.scratchpad[0x40F], 0);
  // The data starts at 0x100 and takes 0x10 + 0x300 bytes, so 0x40F is the last byte cleared and
  // 0x410 must keep the fill.
  EXPECT_EQ(runtime->memory.scratchpad[0x410], 0xCC);
  EXPECT_EQ(load("host0:odd.elf;1a").v0, 0);
  EXPECT_EQ(load("host0:odd.elf").v0, -1) << "no such file: the suffix was not a version";
}

TEST_F(ElfParts, ASectionNameOtherThanAllPrintsTheFilterLineAtMostEightTimes) {
  const std::string elf = build("filter", false);
  ASSERT_FALSE(elf.empty());
  place(elf, root / "f.elf");
  const std::string line = "[SifLoadElfPart] section filter \"Text\" requested; loading PT_LOAD segments only.\n";
  Load l = load("host0:f.elf", "ALL");
  EXPECT_EQ(l.out.find("section filter"), std::string::npos);
  l = load("host0:f.elf", "Text");
  EXPECT_EQ(l.v0, 0);
  // The filter line is printed ahead of the line that reports the load.
  EXPECT_EQ(l.out.substr(0, line.size()), line);
  EXPECT_EQ(peek32(0x210000), 0x11223344u) << "every segment is loaded all the same";
  // Starts at 1 for the load just made. Of the eight that follow, seven still print, which gives
  // the limit of 8; the count begins afresh because SetUp resets it.
  size_t lines = 1;
  for (int i = 0; i < 8; ++i) lines += load("host0:f.elf", "Text").out.find("section filter") != std::string::npos;
  EXPECT_EQ(lines, 8u);
}

TEST_F(ElfParts, RefusalsNameTheirReason) {
  struct Case {
    const char* what;
    ByteElf elf;
    const char* reason;
  };
  // Makes a segment whose file bytes are 0x77, so that anything copied can be recognised
  // afterwards.
  auto segment = [](uint32_t vaddr, uint32_t filesz, uint32_t memsz) {
    ByteElf::Segment s;
    s.vaddr = vaddr;
    s.filesz = filesz;
    s.memsz = memsz;
    s.payload.assign(filesz, 0x77);
    return s;
  };
  std::vector<Case> cases;
  {
    ByteElf e;
    e.segments = {segment(0x220000, 0x20, 0x10)};
    cases.push_back({"filesz above memsz", e, "ELF segment filesz > memsz"});
  }
  {
    ByteElf e;
    // The 0x10 file bytes would fit, but the memory size decides: 0x70003F00 + 0x200 is 0x100 past
    // the scratchpad's end.
    e.segments = {segment(0x70003F00u, 0x10, 0x200)};
    cases.push_back({"scratchpad overrun", e, "ELF scratchpad segment out of range"});
  }
  {
    ByteElf e;
    // The first segment is good and is copied before the second is found to end at 0x02000100,
    // past 32 MiB.
    e.segments = {segment(0x220000, 0x10, 0x10), segment(0x01FFFF00u, 0x10, 0x200)};
    cases.push_back({"RDRAM overrun after a loaded segment", e, "ELF RDRAM segment out of range"});
  }
  {
    ByteElf e;
    e.segments = {segment(0x220000, 0, 0)};
    // Type 1 is a loadable segment, but with size 0 it does not count as one; type 4 is a note and
    // is not loaded.
    e.segments[0].type = 1;
    ByteElf::Segment note = segment(0x230000, 0x10, 0x10);
    note.type = 4;
    e.segments.push_back(note);
    cases.push_back({"nothing loadable", e, "ELF has no loadable segments"});
  }
  {
    ByteElf e;
    // Machine 3 is Intel 80386 in the ELF standard; MIPS is 8.
    e.machine = 3;
    e.segments = {segment(0x220000, 0x10, 0x10)};
    cases.push_back({"not MIPS", e, "not a MIPS executable ELF"});
  }
  {
    ByteElf e;
    e.segments = {segment(0x220000, 0x10, 0x10)};
    // The header claims 40 entries, 1280 bytes of table, which this small file does not hold.
    e.phnumOverride = 40;
    cases.push_back({"program headers past the end", e, "failed to read ELF program headers"});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "bad" + std::to_string(i) + ".elf";
    writeFile((root / name).string(), c.elf.bytes());
    poke32(kRecord, 0xEEEEEEEE);
    const Load l = load("host0:" + name);
    EXPECT_EQ(l.v0, -1);
    EXPECT_EQ(l.err, "[SifLoadElfPart] failed path=\"host0:" + name + "\" host=\"" + hostOf(root / name) +
                         "\" reason=" + c.reason + "\n");
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(peek32(kRecord), 0xEEEEEEEEu) << "no record on failure";
  }
  // Left by the RDRAM overrun case. Loading is not undone on failure, so a caller cannot count on
  // memory being unchanged after -1.
  EXPECT_EQ(peek32(0x220000), 0x77777777u) << "a segment copied before the failure stays";

  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
  // escape. Four bytes pass as the magic number but are too short for a 52-byte header.
  writeFile((root / "short.elf").string(), std::string("\x7F" "ELF", 4));
  Load l = load("host0:short.elf");
  EXPECT_EQ(l.v0, -1);
  EXPECT_NE(l.err.find("reason=failed to read ELF header\n"), std::string::npos) << l.err;
  l = load("host0:missing.elf");
  EXPECT_EQ(l.v0, -1);
  EXPECT_EQ(l.err, "[SifLoadElfPart] failed path=\"host0:missing.elf\" host=\"" + hostOf(root / "missing.elf") +
                       "\" reason=failed to open ELF\n");

  // Quiet refusals: no path, the rom device, a device of no kind.
  for (const char* quiet : {"", "rom0:PART.ELF", "tty0:x"}) {
    l = load(quiet);
    EXPECT_EQ(l.v0, -1) << quiet;
    EXPECT_EQ(l.err + l.out, "") << quiet;
  }
  // A record that would not fit in guest memory fails the call.
  const std::string elf = build("fits", false);
  ASSERT_FALSE(elf.empty());
  place(elf, root / "fits.elf");
  // The record takes 16 bytes: from 0x01FFFFF8 it would end 8 past RDRAM, from 0x01FFFFF0 it ends
  // exactly at the limit.
  EXPECT_EQ(load("host0:fits.elf", "", 0x01FFFFF8u).v0, -1);
  EXPECT_EQ(load("host0:fits.elf", "", 0x01FFFFF0u).v0, 0);
  EXPECT_EQ(recordWords(0x01FFFFF0u)[0], 0x200000u);
}

// A table whose entries are smaller than a program header is refused before
// any segment is read, by the check the boot loader makes too: the 84-byte
// part whose one PT_LOAD header (12 MiB at 0x200000) would be read 65,000
// times over leaves guest memory as it was.
TEST_F(ElfParts, AProgramHeaderTableThatDoesNotCheckOutIsRefusedBeforeAnythingIsRead) {
  // Builds a file of a 52-byte ELF header and one 32-byte program header, 84 bytes in all, whose
  // entry size and count can be false. The header has file size 0 and memory size 12 MiB, so
  // loading it means clearing memory.
  auto part = [](uint16_t phentsize, uint16_t phnum) {
    ByteElf e;
    e.phentsize = phentsize;
    e.phnumOverride = phnum;
    ByteElf::Segment s;
    s.vaddr = 0x200000;
    s.memsz = 12u << 20;
    std::vector<uint8_t> header(32, 0);
    const uint32_t fields[8] = {1, 0, s.vaddr, s.vaddr, 0, s.memsz, 6, 0x1000};
    std::memcpy(header.data(), fields, sizeof fields);
    e.trailing = header;
    return e.bytes();
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // The 16-byte and 31-byte tables end at 84 and 83 bytes, inside the file, so the entry size
  // alone can refuse them. Three whole entries would need 148 bytes and fail on the read instead.
  const Case cases[] = {
      {"entries of 0 bytes, 65,000 of them", part(0, 65000), "ELF program-header entry size below 32"},
      {"entries of 16 bytes", part(16, 2), "ELF program-header entry size below 32"},
      {"entries of 31 bytes", part(31, 1), "ELF program-header entry size below 32"},
      {"whole entries past the end", part(32, 3), "failed to read ELF program headers"},
  };
  ASSERT_EQ(cases[0].bytes.size(), 84u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile((root / "table.elf").string(), c.bytes);
    const Load l = load("host0:table.elf");
    EXPECT_EQ(l.v0, -1);
    EXPECT_EQ(l.err, "[SifLoadElfPart] failed path=\"host0:table.elf\" host=\"" + hostOf(root / "table.elf") +
                         "\" reason=" + c.reason + "\n");
    EXPECT_EQ(peek32(0x200000), 0xCCCCCCCCu);
    // A second probe 64 KiB further on, still inside the 0xCC fill; clearing 12 MiB would have
    // wiped both.
    EXPECT_EQ(peek32(0x200000 + 0x10000), 0xCCCCCCCCu);
  }
  // The same table read whole is a part that loads: 32-byte entries, one.
  writeFile((root / "table.elf").string(), part(32, 1));
  EXPECT_EQ(load("host0:table.elf").v0, 0);
  EXPECT_EQ(peek32(0x200000), 0u);
}

TEST_F(ElfParts, PathsThatLeaveTheirFolderAreRefusedAndNothingIsRead) {
  // A real part just outside each device folder and under the temporary
  // folder itself, where the escapes lead.
  const std::string elf = build("escape", true);
  ASSERT_FALSE(elf.empty());
  // Loadable parts stand where the escaping paths lead, so a failure must come from the path check
  // and not from a missing file.
  place(elf, dir.path() / "outside.elf");
  place(elf, root / "outside.elf");
  struct Case {
    std::string path;
    fs::path host;
  };
  const std::vector<Case> cases = {
      {"host0:../outside.elf", dir.path() / "outside.elf"},
      {"host0:parts/../../outside.elf", dir.path() / "outside.elf"},
      {"cdrom0:\\..\\outside.elf;1", root / "outside.elf"},
      {"mc0:../../outside.elf", dir.path() / "outside.elf"},
      {"host0:C:/outside.elf", root / "C:" / "outside.elf"},
      {(dir.path() / "outside.elf").string().replace(0, 1, "C:/"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Filled again for each case, so a part that did get loaded would fail its own case and not
    // hide behind an earlier one.
    std::memset(rdram + 0x200000, 0xCC, 0x20000);
    poke32(kRecord, 0xEEEEEEEE);
    const Load l = load(c.path);
    EXPECT_EQ(l.v0, -1);
    // An empty host marks the case whose message shows the path itself, normalised, instead of one
    // joined to a device folder.
    const std::string host = c.host.empty() ? fs::path(c.path).lexically_normal().string() : hostOf(c.host);
    EXPECT_EQ(l.err, "[SifLoadElfPart] failed path=\"" + c.path + "\" host=\"" + host +
                         "\" reason=the path leaves its folder\n");
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(peek32(0x200000), 0xCCCCCCCCu) << "nothing read";
    EXPECT_EQ(peek32(kRecord), 0xEEEEEEEEu);
  }
  // Inside the folder, dot-dot that stays inside is fine.
  EXPECT_EQ(load("host0:parts/../outside.elf").v0, 0);
  EXPECT_EQ(peek32(0x200000), 0x03E00008u);
}

}  // namespace
}  // namespace zant::test
