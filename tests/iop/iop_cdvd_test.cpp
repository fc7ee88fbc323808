// The CD/DVD service driven by an IRX module built now (cdvd_reader.c) in the
// product's IOP: sector reads from a genisoimage image, from an image too
// short for the read (the virtual disc answers), from a sparse image of more
// than 4 GiB; the read limits that fail before any file is opened; the
// completion callback queued 128 cycles later and the disc event flag; the
// drive queries; the file search with its 32-byte record; unhandled imports;
// and the reset that closes every file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iop/iop_cdvd.h"
#include "iop/iop_emulator_impl.h"
#include "iop/iop_facade.h"
#include "iop/iop_kernel.h"
#include "platform/bytes.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/iop_disc_host_double.h"
#include "tests/support/irx_fixtures.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

namespace fs = std::filesystem;
using zant::iop::IopFacade;
using zant::iop::kDiscSectorBytes;
using zant::iop::detail::IopCallbackRequest;
using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopEmulator;
using zant::iop::detail::IopImportCall;
using zant::iop::detail::NativeIopCdvdService;
using zant::iop::detail::NativeIopKernel;

// The code that cd_error must give after a refused or failed read.
constexpr uint32_t kError = 0x30;
// The extra 100 bytes make the file end inside a sector. With 2,048-byte sectors it is 6,244 bytes
// long and takes four sectors, the last holding 100 bytes of data and 1,948 of padding.
const std::string kDataFile = patternBytes(3 * kDiscSectorBytes + 100, 7);

// Two sources come from the fixture folder and the third is generated, since it only carries the
// module's name.
BuiltIopModule buildCdvdReaderModule() {
  const std::string dir = ZANT_IOP_FIXTURE_DIR "/irx/";
  return buildIopModule({{"cdvd_reader.c", readFile(dir + "cdvd_reader.c")},
                         {"cdvd_reader_imports.S", readFile(dir + "cdvd_reader_imports.S")},
                         {"cdvd_reader_info.s", iopModuleInfo("cdvd_reader")}});
}

// The module is built once for the suite, while every test gets its own folder, host and IOP. The
// member order matters: iop is built on host and core on iop, and destruction runs the other way,
// so the IOP goes before the host it refers to and the folder goes last.
class CdvdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reader = new BuiltIopModule(buildCdvdReaderModule()); }
  static void TearDownTestSuite() { delete reader; }

  // The long file name has a stem of 20 letters, more than the 16 bytes that a search record has
  // for a name. a.bin is in lower case on the host, although the searches expect it back as A.BIN.
  CdvdTest() : iop(host), core(iop.emulator().impl()) {
    host.files.root = (folder.path() / "disc").string();
    putFile(folder.path() / "disc" / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\n");
    putFile(folder.path() / "disc" / "DATA" / "a.bin", kDataFile);
    putFile(folder.path() / "disc" / "DATA" / "ABCDEFGHIJKLMNOPQRST.BIN", "long");
  }

  // Loads the module into this test's IOP. symbol() needs base and call() needs gp, so a failed
  // load ends the test here, before its body runs.
  void SetUp() override {
    const IopModuleLoad load = core.loadIrx("host0:cdvd_reader.irx", reader->image, nullptr, 0);
    ASSERT_GT(load.moduleId, 0);
    base = core.irxModules.at(load.moduleId).base;
    gp = core.irxModules.at(load.moduleId).gp;
  }

  // The downcast holds only while the core carries the native service. It is made afresh on each
  // call, so it also finds the service that is in place after a reset.
  NativeIopCdvdService& cdvd() { return static_cast<NativeIopCdvdService&>(*core.cdvd); }
  NativeIopKernel& kernel() { return static_cast<NativeIopKernel&>(*core.kernel); }
  // Symbol values are offsets from the load address. An unknown name throws from at() instead of
  // giving a wrong address.
  uint32_t symbol(const char* name) const { return base + reader->symbols.at(name); }
  // Runs a module function as guest code with the module's own gp, the value that the callback
  // test expects to find in the queued request. The last argument limits the run.
  uint32_t call(const char* function, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0) {
    return core.callGuest(symbol(function), a0, a1, a2, 0, gp, 200000);
  }
  uint32_t read(uint32_t first, uint32_t count, uint32_t address) { return call("cd_read", first, count, address); }
  // A failed copy is recorded as a test failure but still returns a string of the asked length, so
  // callers can take substrings without a check.
  std::string memoryAt(uint32_t address, uint32_t length) {
    std::string bytes(length, '\0');
    EXPECT_TRUE(core.memory.readBlock(address, bytes.data(), length));
    return bytes;
  }
  // An import answered by the service itself, outside any module.
  bool direct(uint16_t ordinal, IopCpuState& state, uint32_t a0 = 0) {
    // Register 4 is a0 and register 2, where callers look for the result, is v0. The other
    // registers stay as the caller set them.
    state.gpr[4] = a0;
    IopImportCall context{core.cycles, core};
    return cdvd().handleImport(ordinal, state, context);
  }
  // Reads refuse a destination outside an allocated block, so a test must take its buffer here
  // with room for every sector it reads.
  uint32_t buffer(uint32_t sectors) { return core.memory.allocate(sectors * kDiscSectorBytes, 64); }
  // An image file of `sectors` sectors of `fill`, named as the disc image.
  void giveImage(uint32_t sectors, char fill) {
    const fs::path image = folder.path() / "short.iso";
    putFile(image, std::string(size_t{sectors} * kDiscSectorBytes, fill));
    host.discImage = image.string();
  }
  // The first sector the file search gives for the path.
  uint32_t sectorOf(const char* path) {
    // The path is copied with its terminating zero. The first word of the record is the start
    // sector, which read() takes directly.
    const uint32_t record = core.memory.allocate(32, 16), name = core.memory.allocate(256, 16);
    core.memory.writeBlock(name, path, uint32_t(std::strlen(path) + 1));
    EXPECT_EQ(call("cd_search", record, name), 1u) << path;
    return core.memory.read32(record);
  }

  static inline BuiltIopModule* reader = nullptr;
  TempDir folder;
  DiscIopHost host;
  IopFacade iop;
  // Bound once and used across iop.reset(). After a reset the tests go through direct() instead of
  // call(), because base and gp belong to the module loaded by SetUp.
  IopEmulator::Impl& core;
  uint32_t base = 0;
  uint32_t gp = 0;
};

TEST_F(CdvdTest, SectorsOfAGenisoimageImageAreItsBytes) {
  const fs::path image = folder.path() / "game.iso";
  makeIsoWithGenisoimage(folder.path() / "disc", image, {});
  const std::string bytes = readFile(image.string());
  // Without whole sectors the division below would drop the tail, and the final comparison would
  // cover bytes that were never read.
  ASSERT_EQ(bytes.size() % kDiscSectorBytes, 0u);
  host.discImage = image.string();

  const uint32_t sectors = uint32_t(bytes.size() / kDiscSectorBytes);
  const uint32_t to = buffer(sectors);
  for (uint32_t first = 0; first < sectors; first += 16) {
    // The last batch may be shorter: an image of 50 sectors would be read as 16, 16, 16 and 2.
    const uint32_t count = std::min(16u, sectors - first);
    ASSERT_EQ(read(first, count, to + first * kDiscSectorBytes), 1u) << first;
  }
  EXPECT_EQ(memoryAt(to, uint32_t(bytes.size())), bytes);
  EXPECT_EQ(call("cd_error"), 0u);
  // One open of the image serves every read; the virtual disc stays unbuilt.
  EXPECT_EQ(host.files.opened, std::vector<std::string>{image.string()});
  EXPECT_TRUE(cdvd().virtualDisc().entries().empty());
}

TEST_F(CdvdTest, AnImageShorterThanTheReadFallsBackToTheVirtualDisc) {
  // Sixteen sectors are numbers 0 to 15, so sector 16, where an ISO 9660 disc keeps its primary
  // descriptor, is the first one the image lacks.
  giveImage(16, '\xEE');
  const uint32_t to = buffer(4);
  // Within the image: its bytes.
  ASSERT_EQ(read(12, 4, to), 1u);
  EXPECT_EQ(memoryAt(to, 4 * kDiscSectorBytes), std::string(4 * kDiscSectorBytes, '\xEE'));

  // Past its end: the virtual disc's primary descriptor and the file's bytes.
  ASSERT_EQ(read(16, 2, to), 1u);
  const std::string descriptor = memoryAt(to, kDiscSectorBytes);
  // The literal is split because C, D and the digits after them are hexadecimal digits and would
  // otherwise be taken into the \x01 escape.
  EXPECT_EQ(descriptor.substr(0, 6), std::string("\x01" "CD001"));
  // ISO 9660 puts the volume identifier at byte 40 of the descriptor.
  EXPECT_EQ(descriptor.substr(40, 17), "ZANT VIRTUAL DISC");
  EXPECT_EQ(uint8_t(memoryAt(to + kDiscSectorBytes, 1)[0]), 0xFFu);  // the terminator
  const uint32_t first = sectorOf("\\DATA\\A.BIN;1");
  ASSERT_EQ(read(first, 4, to), 1u);
  EXPECT_EQ(memoryAt(to, uint32_t(kDataFile.size())), kDataFile);
  // The last sector of the buffer still held 0xEE from the first read, so zeros here show that the
  // read pads the file's final sector rather than leaving old bytes.
  EXPECT_EQ(memoryAt(to + uint32_t(kDataFile.size()), 4 * kDiscSectorBytes - uint32_t(kDataFile.size())),
            std::string(4 * kDiscSectorBytes - kDataFile.size(), '\0'));
  EXPECT_EQ(call("cd_error"), 0u);
}

TEST_F(CdvdTest, ASparseImageOfMoreThanFourGiBReadsAtItsSixtyFourBitOffset) {
  // The offset is above 4,294,967,296. Cut to 32 bits it would become 825,032,704, which is sector
  // 402,848, a part of the hole that holds only zeros.
  constexpr uint64_t kSector = 2500000;  // byte offset 5,120,000,000
  const fs::path image = folder.path() / "big.iso";
  const std::string pattern = patternBytes(kDiscSectorBytes, 99);
  {
    // Seeking before the first write leaves a hole that reads as zeros. The scope closes the
    // stream, so the sector is in the file before the host opens it.
    std::ofstream out(image, std::ios::binary);
    out.seekp(std::streamoff(kSector * kDiscSectorBytes));
    out.write(pattern.data(), std::streamsize(pattern.size()));
    ASSERT_TRUE(out.good());
  }
  host.discImage = image.string();
  const uint32_t to = buffer(1);
  ASSERT_EQ(read(uint32_t(kSector), 1, to), 1u);
  EXPECT_EQ(memoryAt(to, kDiscSectorBytes), pattern);
  // The sector just before the pattern lies in the hole. The buffer still holds the pattern, so
  // the zeros must come from this read.
  ASSERT_EQ(read(uint32_t(kSector) - 1, 1, to), 1u);
  EXPECT_EQ(memoryAt(to, kDiscSectorBytes), std::string(kDiscSectorBytes, '\0'));
}

TEST_F(CdvdTest, ReadsBeyondTheLimitsFailWith0x30BeforeAnyFileIsOpened) {
  giveImage(64, '\x11');
  // With a callback registered, an empty queue means that the failed read signalled nothing, not
  // that nobody was listening.
  call("cd_use_callback");
  const uint32_t allocated = buffer(4);
  const uint32_t unallocated = 0x1C0000;  // heap never handed out or written
  ASSERT_FALSE(core.memory.isRangeMarked(unallocated, kDiscSectorBytes));
  // The last case asks for 5 sectors, 10,240 bytes, in a block of 4 sectors, 8,192 bytes: the
  // start is allocated but the end is not.
  struct Case {
    const char* name;
    uint32_t count, address;
  } cases[] = {
      {"1,025 sectors", 1025, allocated},
      {"an unallocated destination", 1, unallocated},
      {"a destination ending past its block", 5, allocated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(0, c.count, c.address), 0u);
    EXPECT_EQ(call("cd_error"), kError);
    EXPECT_TRUE(host.files.opened.empty());
    EXPECT_TRUE(cdvd().virtualDisc().entries().empty());
    EXPECT_TRUE(core.pendingCallbacks.empty());
    // A refused read must not mark its destination as used either.
    EXPECT_FALSE(core.memory.isRangeMarked(unallocated, kDiscSectorBytes));
  }

  // Zero sectors succeed and clear the error, touching neither memory nor files.
  EXPECT_EQ(read(0, 0, unallocated), 1u);
  EXPECT_EQ(call("cd_error"), 0u);
  EXPECT_TRUE(host.files.opened.empty());
  EXPECT_FALSE(core.memory.isRangeMarked(unallocated, kDiscSectorBytes));
}

TEST_F(CdvdTest, AnUnreadableSectorFailsWith0x30AndSignalsNothing) {
  // No image, and a sector past the virtual disc's end.
  const uint32_t to = buffer(1);
  // The call returns the flag's id and clears its bits, so any bit found after the read would have
  // been set by the read.
  const int32_t flag = int32_t(call("cd_clear_flag"));
  call("cd_use_callback");
  EXPECT_EQ(read(100000, 1, to), 0u);
  EXPECT_EQ(call("cd_error"), kError);
  EXPECT_TRUE(core.pendingCallbacks.empty());
  EXPECT_EQ(kernel().findEventFlag(flag)->bits, 0u);
}

TEST_F(CdvdTest, CompletionsQueueTheRegisteredCallbackWithTheCallersGp) {
  const uint32_t to = buffer(1);
  // Registering returns the function registered before: 0 the first time, the module's own handler
  // the second.
  EXPECT_EQ(call("cd_use_callback"), 0u);
  EXPECT_EQ(call("cd_use_callback"), symbol("completed")) << "the previous function";

  // The import runs somewhere inside the guest call, so its exact cycle is unknown and the due
  // time is bounded from both sides. A call lasting from cycle 1,000 to 1,040 must give a due time
  // from 1,128 to 1,168.
  const auto queuedOnce = [&](uint32_t reason, uint64_t before) {
    ASSERT_EQ(core.pendingCallbacks.size(), 1u);
    const auto& [due, request] = *core.pendingCallbacks.begin();
    EXPECT_EQ(request.function, symbol("completed"));
    EXPECT_EQ(request.gp, gp);
    EXPECT_EQ(request.argument, reason);
    EXPECT_GE(due, before + 128);
    EXPECT_LE(due, core.cycles + 128);
  };
  uint64_t before = core.cycles;
  ASSERT_EQ(read(16, 1, to), 1u);
  queuedOnce(1, before);
  // 200 cycles are enough to pass the 128-cycle delay and run the handler.
  core.run(200);
  EXPECT_TRUE(core.pendingCallbacks.empty());
  // The handler keeps a count in the first word of seen and the reasons in the words after it, in
  // order of arrival.
  EXPECT_EQ(core.memory.read32(symbol("seen")), 1u);
  EXPECT_EQ(core.memory.read32(symbol("seen") + 4), 1u);

  before = core.cycles;
  EXPECT_EQ(call("cd_seek", 16), 1u);
  // A seek completes with reason 4, where a read gives 1.
  queuedOnce(4, before);
  core.run(200);
  EXPECT_EQ(core.memory.read32(symbol("seen")), 2u);
  EXPECT_EQ(core.memory.read32(symbol("seen") + 8), 4u);

  // A failed read queues nothing.
  EXPECT_EQ(read(100000, 1, to), 0u);
  EXPECT_TRUE(core.pendingCallbacks.empty());

  // Initialising in mode 5 keeps the callback; any other mode forgets it.
  EXPECT_EQ(call("cd_init", 5), 1u);
  ASSERT_EQ(read(16, 1, to), 1u);
  EXPECT_EQ(core.pendingCallbacks.size(), 1u);
  core.run(200);
  EXPECT_EQ(call("cd_init", 0), 1u);
  ASSERT_EQ(read(16, 1, to), 1u);
  EXPECT_TRUE(core.pendingCallbacks.empty());
  EXPECT_EQ(call("cd_use_callback"), 0u);
  // Three completions arrived: the first read, the seek and the read after mode 5. The read after
  // mode 0 added none.
  EXPECT_EQ(core.memory.read32(symbol("seen")), 3u);
}

TEST_F(CdvdTest, TheDiscEventFlagIsCreatedOnceAndSetAgainByEachRead) {
  const uint32_t to = buffer(1);
  // Asking for the id creates the flag, and its bits are already set at that point.
  const int32_t id = int32_t(call("cd_query", uint32_t(-11)));
  ASSERT_GT(id, 0);
  const auto* flag = kernel().findEventFlag(id);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->attribute, 2u);
  EXPECT_EQ(flag->option, 0u);
  EXPECT_EQ(flag->bits, 0x29u);
  EXPECT_EQ(int32_t(call("cd_clear_flag")), id) << "the same flag";
  EXPECT_EQ(kernel().findEventFlag(id)->bits, 0u);
  ASSERT_EQ(read(16, 1, to), 1u);
  EXPECT_EQ(kernel().findEventFlag(id)->bits, 0x29u);
  call("cd_clear_flag");
  // A seek sets the same bits as a read, even though no data moves.
  EXPECT_EQ(call("cd_seek", 0), 1u);
  EXPECT_EQ(kernel().findEventFlag(id)->bits, 0x29u);

  // After a reset the next query makes a new flag in the new kernel.
  iop.reset();
  EXPECT_EQ(cdvd().eventFlagId(), 0);
  IopCpuState state;
  // The id may repeat an earlier one, so the test asks only that it is positive and known to the
  // present kernel.
  ASSERT_TRUE(direct(50, state, uint32_t(-11)));
  const int32_t again = int32_t(state.gpr[2]);
  EXPECT_GT(again, 0);
  EXPECT_NE(kernel().findEventFlag(again), nullptr);
}

TEST_F(CdvdTest, TheQueriesOfOrdinal50) {
  const uint32_t word = symbol("word");
  // A value other than zero shows that the operations answering 0 for this pointer do not return
  // the word behind it.
  core.memory.write32(word, 0xDEADBEEF);
  const uint32_t cell = core.memory.allocate(16, 16);
  struct Case {
    const char* name;
    int32_t operation;
    uint32_t pointer;
    uint32_t expected;
  } answers[] = {
      {"-23 reads a word", -23, word, 0xDEADBEEF}, {"-23 without a pointer", -23, 0, 0},
      {"-18", -18, word, 0},                       {"-17", -17, 0, 5000},
      {"-15", -15, 0, 15000},                      {"-9", -9, 0, 550},
      {"unknown -3", -3, word, 0},                 {"unknown 3", 3, word, 0},
  };
  // Negative operations travel as two's complement words: -23 becomes 0xFFFFFFE9.
  for (const Case& c : answers) EXPECT_EQ(call("cd_query", uint32_t(c.operation), c.pointer), c.expected) << c.name;

  // -2 stores the byte as the error code; -1..2 report it as a word and keep
  // the mode (-1 leaves the mode as it was).
  core.memory.write32(cell, 0x1234A7);
  EXPECT_EQ(call("cd_query", uint32_t(-2), cell), 0xA7u);
  EXPECT_EQ(call("cd_error"), 0xA7u);
  EXPECT_EQ(call("cd_query", 1, cell + 4), 1u);
  EXPECT_EQ(core.memory.read32(cell + 4), 0xA7u);
  // The answer 1 is the mode set by the query just before, so these two calls must stay in this
  // order.
  EXPECT_EQ(call("cd_query", uint32_t(-1), cell + 8), 1u);
  EXPECT_EQ(core.memory.read32(cell + 8), 0xA7u);
  EXPECT_EQ(call("cd_query", 2, 0), 2u);
  EXPECT_EQ(call("cd_query", 0, 0), 0u);
  // A null pointer stores 0, which clears the error left by the earlier store.
  EXPECT_EQ(call("cd_query", uint32_t(-2), 0), 0u);
  EXPECT_EQ(call("cd_error"), 0u);
  EXPECT_TRUE(core.pendingCallbacks.empty()) << "no query signals completion";
}

TEST_F(CdvdTest, TheDriveAlwaysReportsAReadyDisc) {
  EXPECT_EQ(call("cd_sync"), 0u);
  EXPECT_EQ(call("cd_disk_type"), 20u);
  EXPECT_EQ(call("cd_disk_ready"), 2u);
  struct Case {
    uint16_t ordinal;
    bool answered;
    uint32_t v0;
  } cases[] = {{5, true, 1},   {11, true, 0},  {12, true, 20}, {13, true, 2}, {28, true, 10}, {75, true, 1},
               {3, false, 0},  {9, false, 0},  {14, false, 0}, {36, false, 0}, {76, false, 0}, {0, false, 0}};
  for (const Case& c : cases) {
    IopCpuState state;
    // A marker in v0 tells an answer of 0 from no answer: an ordinal that is not handled must
    // leave the register alone.
    state.gpr[2] = 0x5555;
    EXPECT_EQ(direct(c.ordinal, state), c.answered) << c.ordinal;
    EXPECT_EQ(state.gpr[2], c.answered ? c.v0 : 0x5555u) << c.ordinal;
  }
}

TEST_F(CdvdTest, AnOrdinalLeftOutEndsAsAnUnhandledImport) {
  const uint32_t toc = buffer(1);
  EXPECT_EQ(call("cd_get_toc", toc), 0u);
  bool warned = false;
  // The warning may be any one of the texts logged at level 2, so the results are joined with or.
  for (const std::string& text : host.textsAt(2)) warned |= text.find("unhandled import cdvdman:9") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(CdvdTest, TheFileSearchWritesThe32ByteRecord) {
  const uint32_t record = core.memory.allocate(32, 16), name = core.memory.allocate(256, 16);
  const auto search = [&](const std::string& path) {
    // The record is filled with 0x77 before every search, so bytes that the search leaves
    // unwritten show up.
    core.memory.writeBlock(record, std::string(32, '\x77').data(), 32);
    core.memory.writeBlock(name, path.c_str(), uint32_t(path.size() + 1));
    return call("cd_search", record, name);
  };
  // The found paths cover a version suffix, a device prefix in lower case without one, a
  // directory, and a name cut to 16 bytes, which leaves no room for a terminating zero.
  struct Case {
    const char* path;
    const char* shown;  // 16 bytes
    uint32_t size;
    uint8_t flag;
  } found[] = {
      {"\\DATA\\A.BIN;1", "A.BIN\0\0\0\0\0\0\0\0\0\0\0", uint32_t(kDataFile.size()), 0},
      {"cdrom0:\\data\\a.bin", "A.BIN\0\0\0\0\0\0\0\0\0\0\0", uint32_t(kDataFile.size()), 0},
      {"\\DATA", "DATA\0\0\0\0\0\0\0\0\0\0\0\0", kDiscSectorBytes, 2},
      {"\\DATA\\ABCDEFGHIJKLMNOPQRST.BIN;1", "ABCDEFGHIJKLMNOP", 4, 0},
  };
  uint32_t dataSector = 0;
  for (const Case& c : found) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(search(c.path), 1u);
    const std::string bytes = memoryAt(record, 32);
    EXPECT_EQ(zant::bytes::load32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4), c.size);
    // The length is given because the expected names contain zeros, at which a plain C string
    // would stop.
    EXPECT_EQ(bytes.substr(8, 16), std::string(c.shown, 16));
    EXPECT_EQ(uint8_t(bytes[24]), c.flag);
    EXPECT_EQ(bytes.substr(25), std::string(7, '\0'));
    if (c.flag == 2) dataSector = core.memory.read32(record);
  }
  EXPECT_EQ(dataSector, 21u);  // the root at 20, DATA after it

  // An unknown name, a path leading upwards and another device all give 0 and leave the record
  // untouched.
  for (const char* missing : {"\\DATA\\B.BIN", "..\\X", "host0:SYSTEM.CNF"}) {
    EXPECT_EQ(search(missing), 0u) << missing;
    EXPECT_EQ(memoryAt(record, 32), std::string(32, '\x77')) << missing;
  }
  EXPECT_EQ(call("cd_search", 0, name), 0u);
  EXPECT_EQ(call("cd_search", record, 0), 0u);
  EXPECT_TRUE(core.pendingCallbacks.empty());
}

TEST_F(CdvdTest, ResetClosesTheImageAndTheDiscFilesAndForgetsTheCallback) {
  // The image holds sectors 0 to 17. The first read is inside it, while the data file lies beyond
  // the directory at sector 21, so the second read opens that file through the virtual disc and
  // two files are open.
  giveImage(18, '\x01');
  const uint32_t to = buffer(4);
  call("cd_use_callback");
  ASSERT_EQ(read(0, 1, to), 1u);
  ASSERT_EQ(read(sectorOf("\\DATA\\A.BIN"), 1, to), 1u);
  EXPECT_EQ(host.files.openCount(), 2u);
  core.pendingCallbacks.clear();

  iop.reset();
  EXPECT_EQ(host.files.openCount(), 0u);
  EXPECT_TRUE(cdvd().virtualDisc().entries().empty());
  EXPECT_EQ(cdvd().errorCode(), 0u);
  IopCpuState state;
  // Ordinal 37 returns the previous callback, so 0 shows that the reset dropped the registration.
  ASSERT_TRUE(direct(37, state));
  EXPECT_EQ(state.gpr[2], 0u) << "no callback registered after the reset";
}

}  // namespace
}  // namespace zant::test
