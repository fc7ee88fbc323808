// The guest file library on temporary host, disc and card folders and the
// rom0 files: descriptors, the mode table, create-exclusive and the retry,
// the disc kept read-only, escapes refused, bounded paths and buffers, seeks
// and their lines.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/host_paths.h"
#include "runtime/guest_diagnostics.h"
#include "stubs/disc_overlay.h"
#include "stubs/fio_stubs.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

namespace fs = std::filesystem;
using namespace ps2_stubs;

// Runs the guest file calls on real files in temporary folders that stand for the host, disc and
// card roots. The helpers place a path or data at fixed guest addresses, call the stub and return
// v0; the tests then compare that result with the bytes in guest memory and on disk. The roots and
// the overlay folder are process-wide settings, so the fixture saves or clears them around each
// test.
constexpr uint32_t kPath = 0x100000;
constexpr uint32_t kBuffer = 0x200000;
constexpr uint32_t kRdramEnd = 0x2000000;

class FioTest : public StubRuntimeTest {
 protected:
  void SetUp() override {
    StubRuntimeTest::SetUp();
    HostPaths& paths = HostPaths::instance();
    // The copy must be taken before the roots are changed below, since TearDown puts it back.
    saved = paths;
    fs::create_directories(host.path());
    paths.hostRoot = host.path();
    paths.cdRoot = cd.path();
    paths.mcRoot = card.path();
    zant::debug::configureWriteWatch(nullptr);
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    // Clears the overlay, or a later test in the same process could be served files from a folder
    // that is gone.
    DiscOverlay::setFolder({});
    StubRuntimeTest::TearDown();
  }
  // Copies the terminator along with the path. Tests of unterminated names therefore write to
  // guest memory themselves.
  int32_t open(const std::string& path, uint32_t flags) {
    std::memcpy(rdram + kPath, path.c_str(), path.size() + 1);
    return v0(call(fioOpen, {kPath, flags}));
  }
  int32_t read(int32_t fd, uint32_t address, uint32_t count) {
    return v0(call(fioRead, {static_cast<uint32_t>(fd), address, count}));
  }
  // Overwrites the start of kBuffer, so bytes from an earlier read must be checked before calling
  // this.
  int32_t write(int32_t fd, const std::string& bytes) {
    std::memcpy(rdram + kBuffer, bytes.data(), bytes.size());
    return v0(call(fioWrite, {static_cast<uint32_t>(fd), kBuffer, static_cast<uint32_t>(bytes.size())}));
  }
  // A negative offset travels as its 32-bit pattern: -3 is passed as 0xFFFFFFFD.
  int32_t seek(int32_t fd, int32_t offset, uint32_t whence) {
    return v0(call(fioLseek, {static_cast<uint32_t>(fd), static_cast<uint32_t>(offset), whence}));
  }
  int32_t close(int32_t fd) { return v0(call(fioClose, {static_cast<uint32_t>(fd)})); }
  std::string bytesAt(uint32_t address, size_t n) { return {reinterpret_cast<char*>(rdram + address), n}; }

  HostPaths saved;
  TempDir host, cd, card;
};

TEST_F(FioTest, DescriptorsStartAtThreeAndAreNeverReused) {
  writeFile(host.file("a.txt"), "abc");
  EXPECT_EQ(open("host0:a.txt", kFioRead), 3);
  EXPECT_EQ(open("host0:a.txt", kFioRead), 4);
  EXPECT_EQ(close(3), 0);
  EXPECT_EQ(close(3), -1);
  // 3 is free again but the counter goes on to 5, so a stale descriptor in the guest cannot reach
  // a file opened later.
  EXPECT_EQ(open("host0:a.txt", kFioRead), 5);
  EXPECT_EQ(read(42, kBuffer, 4), -1);
  EXPECT_EQ(close(42), -1);
}

TEST_F(FioTest, Rom0FilesAreServedReadOnlyFromMemory) {
  const int32_t fd = open("rom0:ROMVER", kFioRead);
  ASSERT_GE(fd, 3);
  // The fill value shows that the short read leaves the bytes after its 14 untouched.
  std::memset(rdram + kBuffer, 0x77, 32);
  EXPECT_EQ(read(fd, kBuffer, 32), 14);
  // The lookup uses lower case while the guest asked for upper case; both must reach the same
  // file.
  const Rom0FileMap::Bytes* romver = runtime->rom0Files.find("romver");
  ASSERT_NE(romver, nullptr);
  EXPECT_EQ(bytesAt(kBuffer, 14), std::string(romver->begin(), romver->end()));
  EXPECT_EQ(rdram[kBuffer + 14], 0x77);
  // Reading at the end gives 0, which is distinct from the -1 of a failure.
  EXPECT_EQ(read(fd, kBuffer, 32), 0);
  EXPECT_EQ(write(fd, "x"), -1);
  // Create and truncate are refused even without the write flag, since either could change the
  // file.
  for (uint32_t flags : {kFioWrite, kFioRead | kFioWrite, kFioRead | kFioCreate, kFioRead | kFioTruncate})
    EXPECT_EQ(open("rom0:ROMVER", flags), -1) << flags;
  EXPECT_EQ(open("rom0:NOPE", kFioRead), -1);
}

TEST_F(FioTest, PathsOfEachDevice) {
  writeFile(cd.file("DATA.BIN"), "disc");
  fs::create_directories(card.path() / "SAVE");
  writeFile((card.path() / "SAVE" / "f").string(), "card");
  struct Row {
    const char* path;
    uint32_t flags;
    bool opens;
  };
  // Disc names are matched after dropping the leading backslash and the version suffix ;1 and
  // ignoring case. Host names may not climb out with "..", even after a folder as in a/../../x,
  // nor be absolute or carry a drive letter.
  const Row rows[] = {
      {"cdrom0:\\DATA.BIN;1", kFioRead, true},
      {"DATA.BIN", kFioRead, true},  // no colon: the disc
      {"cdrom:data.bin", kFioRead, true},
      {"mc0:SAVE/f", kFioRead, true},
      {"pfs0:DATA.BIN", kFioRead, false},  // an unknown device
      {"host0:../x", kFioRead, false},
      {"host0:a/../../x", kFioRead, false},
      {"host0:/etc/passwd", kFioRead, false},
      {"C:\\Windows\\x", kFioRead, false},
      {"host0:C:/x", kFioRead, false},
      {"cdrom0:\\DATA.BIN", kFioWrite, false},  // the disc is read-only
      {"cdrom0:\\DATA.BIN", kFioRead | kFioWrite, false},
      {"cdrom0:\\NEW.BIN", kFioRead | kFioWrite | kFioCreate, false},
  };
  for (const Row& row : rows) {
    const int32_t fd = open(row.path, row.flags);
    EXPECT_EQ(fd >= 3, row.opens) << row.path;
    if (fd >= 3) close(fd);
  }
  EXPECT_EQ(readFile(cd.file("DATA.BIN")), "disc");
  EXPECT_FALSE(fs::exists(cd.path() / "NEW.BIN"));
  // a real file beside the host root is not reached
  TempDir outside;
  // The file really exists, so the refusals below cannot be put down to a missing file. Had the
  // truncating open gone through, the last check would find it empty.
  writeFile(outside.file("secret"), "s");
  const std::string escape = "host0:../" + outside.path().filename().string() + "/secret";
  EXPECT_EQ(open(escape, kFioRead), -1);
  EXPECT_EQ(open(escape, kFioWrite | kFioTruncate), -1);
  EXPECT_EQ(readFile(outside.file("secret")), "s");
}

TEST_F(FioTest, ModesCreateExclusiveAndTheRetry) {
  struct Row {
    uint32_t flags;
    const char* mode;
  };
  // Plain write maps to "r+b", which keeps the contents and fails on a missing file. Read and
  // write with create also starts as "r+b", so an existing file is not emptied; only the fallback
  // for a missing file uses "w+b".
  const Row modes[] = {
      {kFioRead, "rb"},
      {kFioWrite | kFioAppend, "ab"},
      {kFioWrite | kFioCreate, "wb"},
      {kFioWrite | kFioTruncate, "wb"},
      {kFioWrite, "r+b"},
      {kFioRead | kFioWrite | kFioTruncate, "w+b"},
      {kFioRead | kFioWrite | kFioAppend, "a+b"},
      {kFioRead | kFioWrite, "r+b"},
      {kFioRead | kFioWrite | kFioCreate, "r+b"},
  };
  for (const Row& row : modes) EXPECT_STREQ(fioHostMode(row.flags), row.mode) << row.flags;

  // read, write and create of a missing file: "r+b" fails, "w+b" creates it
  const int32_t fd = open("host0:new.bin", kFioRead | kFioWrite | kFioCreate);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(write(fd, "12345"), 5);
  // Moves back to offset 1, so the read of 10 bytes gets the remaining 4. C update streams also
  // need a reposition between a write and a read.
  EXPECT_EQ(seek(fd, 1, 0), 1);
  EXPECT_EQ(read(fd, kBuffer, 10), 4);
  EXPECT_EQ(bytesAt(kBuffer, 4), "2345");
  close(fd);
  EXPECT_EQ(readFile(host.file("new.bin")), "12345");
  // The file was created just above, so exclusive creation must now fail.
  EXPECT_EQ(open("host0:new.bin", kFioRead | kFioWrite | kFioCreate | kFioExclusive), -1);
  EXPECT_EQ(open("host0:missing.bin", kFioRead | kFioWrite), -1) << "no create, no retry";
  EXPECT_FALSE(fs::exists(host.path() / "missing.bin"));

  // write-only with create empties an existing file
  const int32_t w = open("host0:new.bin", kFioWrite | kFioCreate);
  ASSERT_GE(w, 3);
  // One byte replaces five, so a file that was not emptied would read "z2345".
  EXPECT_EQ(write(w, "z"), 1);
  close(w);
  EXPECT_EQ(readFile(host.file("new.bin")), "z");
}

TEST_F(FioTest, SeeksAndTheirLines) {
  writeFile(host.file("s.bin"), "0123456789");
  const int32_t fd = open("host0:s.bin", kFioRead);
  ASSERT_GE(fd, 3);
  OutputCapture out;
  // The file has 10 bytes, so 3 back from the end is 7, and the next step leads to 8. From there
  // -9 would give -1 and is refused.
  EXPECT_EQ(seek(fd, -3, 2), 7);
  EXPECT_EQ(seek(fd, 1, 1), 8);
  EXPECT_EQ(seek(fd, -9, 1), -1);  // before the start, silently
  // Descriptor 99 is not open either, yet the message is about the whence value, so that is
  // checked first.
  EXPECT_EQ(seek(99, 0, 3), -1);
  // 8 + 0x7FFFFFFF is 0x80000007, which no longer fits a signed 32-bit result.
  EXPECT_EQ(seek(fd, 0x7FFFFFFF, 1), -1);  // 0x80000007
  EXPECT_EQ(read(fd, kBuffer, 1), 1);
  EXPECT_EQ(rdram[kBuffer], '8') << "a refused seek leaves the file where it was";
  EXPECT_EQ(seek(99, 0, 0), -1);
  // The comparison is exact, so it also proves that the seek before the start and the one on
  // unknown descriptor 99 with a valid whence print nothing.
  EXPECT_EQ(out.err(),
            "fioLseek error: Invalid whence value 3 for fd 99\n"
            "fioLseek warning: New position exceeds 32-bit for fd " + std::to_string(fd) + "\n");
}

TEST_F(FioTest, OverlayFilesStandInForDiscFiles) {
  TempDir overlay;
  writeFile(cd.file("VOICE.VAG"), "disc");
  writeFile(overlay.file("VOICE.VAG"), "overlay");
  ASSERT_TRUE(DiscOverlay::setFolder(overlay.path()));
  OutputCapture out;
  // Both opens must get the overlay's 7 bytes rather than the disc's 4, but only the first may be
  // reported.
  for (int i = 0; i < 2; ++i) {
    const int32_t fd = open("cdrom0:\\VOICE.VAG;1", kFioRead);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(read(fd, kBuffer, 16), 7);
    EXPECT_EQ(bytesAt(kBuffer, 7), "overlay");
    close(fd);
  }
  const std::string& err = out.err();
  const size_t first = err.find("VOICE");
  ASSERT_NE(first, std::string::npos) << err;
  // The search resumes at the end of the first matching line, so a line that names the file twice
  // still counts as one report.
  EXPECT_EQ(err.find("VOICE", err.find('\n', first)), std::string::npos) << "reported once: " << err;
}

TEST_F(FioTest, PathsWithoutATerminatorOpenNothing) {
  // This file gives the unterminated name below a real target, so a reader that ran past the end
  // and accepted the name would open it.
  writeFile(host.file(std::string(200, 'a')), "x");
  // 1,024 bytes of name with no zero among them: the cut name would be a prefix of another
  std::string longName = "host0:" + std::string(1100, 'a');
  std::memcpy(rdram + kPath, longName.data(), longName.size());
  rdram[kPath + longName.size()] = 0;
  EXPECT_EQ(v0(call(fioOpen, {kPath, kFioRead})), -1);
  // a name running into the end of RDRAM
  const std::string tail = "host0:" + std::string(200, 'a');
  const uint32_t at = kRdramEnd - static_cast<uint32_t>(tail.size());
  std::memcpy(rdram + at, tail.data(), tail.size());
  // A scan that wrapped round to address 0 would find this terminator and open the file.
  rdram[0] = 0;
  EXPECT_EQ(v0(call(fioOpen, {at, kFioRead})), -1);
  EXPECT_TRUE(runtime->openFiles.rows.empty());
  // the same name with its terminator as the last byte of RDRAM opens
  std::memcpy(rdram + at - 1, tail.data(), tail.size());
  rdram[kRdramEnd - 1] = 0;
  // Descriptor 3 shows that the refused opens used up no numbers.
  EXPECT_EQ(v0(call(fioOpen, {at - 1, kFioRead})), 3);
}

TEST_F(FioTest, AReadCrossingTheEndOfRdramIsShort) {
  writeFile(host.file("big.bin"), std::string(8192, 'q'));
  const int32_t fd = open("host0:big.bin", kFioRead);
  ASSERT_GE(fd, 3);
  // The stub kit's RDRAM is followed by a guard page: any byte past the end faults.
  EXPECT_EQ(read(fd, kRdramEnd - 100, 4096), 100);
  EXPECT_EQ(bytesAt(kRdramEnd - 100, 100), std::string(100, 'q'));
  EXPECT_EQ(v0(call(fioWrite, {static_cast<uint32_t>(fd), kRdramEnd - 10, 4096})), -1) << "read-only stream";
  close(fd);
  const int32_t w = open("host0:out.bin", kFioWrite | kFioCreate);
  // The same cut applies to the source of a write: 10 bytes remain, and the file must end up with
  // exactly those.
  EXPECT_EQ(v0(call(fioWrite, {static_cast<uint32_t>(w), kRdramEnd - 10, 4096})), 10);
  close(w);
  EXPECT_EQ(readFile(host.file("out.bin")).size(), 10u);
}

TEST_F(FioTest, EntryStubsForwardTheirFrame) {
  writeFile(host.file("e.bin"), "entry");
  // 12 bytes are the 11 characters and the terminator.
  std::memcpy(rdram + kPath, "host0:e.bin", 12);
  const int32_t fd = v0(call(fioOpenEntry, {kPath, kFioRead | kFioWrite}));
  ASSERT_GE(fd, 3);
  const uint32_t d = static_cast<uint32_t>(fd);
  EXPECT_EQ(v0(call(fioLseekEntry, {d, 1, 0})), 1);
  EXPECT_EQ(v0(call(fioReadEntry, {d, kBuffer, 2})), 2);
  EXPECT_EQ(bytesAt(kBuffer, 2), "nt");
  // The read left the position at 3, so "nt" lands on the last two letters and "entry" becomes
  // "entnt". There is no seek between the read and this write, so the switch has to work without
  // the guest's help.
  EXPECT_EQ(v0(call(fioWriteEntry, {d, kBuffer, 2})), 2);
  EXPECT_EQ(v0(call(fioCloseEntry, {d})), 0);
  EXPECT_EQ(readFile(host.file("e.bin")), "entnt");
}

}  // namespace
}  // namespace zant::test
