// The CD/DVD library's sector read, its other argument orders, and the drive
// queries and clock.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_stubs.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;
using Stub = void (*)(uint8_t*, R5900Context*, PS2Runtime*);

// Small enough that 200 is not a readable LBN yet still works as a sector count; the argument
// order cases use this.
constexpr uint32_t kImageSectors = 100;

// Calls the stubs directly on plain guest memory with a null runtime. Drive state, image and
// registered files are process-wide, so each test starts from a reset and puts the host paths
// back.
class CdStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = HostPaths::instance();
    resetCdFiles();
    resetCdStubCounters();
    // Sector n is filled with the byte n + 1.
    std::string bytes(kImageSectors * kCdSectorBytes, '\0');
    for (uint32_t s = 0; s < kImageSectors; ++s) std::memset(&bytes[s * kCdSectorBytes], int(s + 1), kCdSectorBytes);
    writeFile(dir.file("disc.iso"), bytes);
    HostPaths::instance().cdImage = dir.file("disc.iso");
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetCdFiles();
    // Puts the clock back, so that the fixed time set by one test does not reach the next.
    setCdClock(nullptr);
  }
  // The pc and the return address in register 31 are fixed because the stub prints both, and the
  // tests compare whole lines.
  R5900Context call(Stub stub, std::initializer_list<uint32_t> args) {
    R5900Context c = stubContext(args);
    c.pc = 0x123450;
    c.r[31].u64[0] = 0x200010;
    stub(mem.rdram(), &c, nullptr);
    return c;
  }
  bool filled(uint32_t offset, uint32_t bytes, uint8_t value) const {
    for (uint32_t i = 0; i < bytes; ++i)
      if (mem.rdram()[offset + i] != value) return false;
    return true;
  }

  HostPaths saved;
  TempDir dir;
  StubMemory mem;
};

TEST_F(CdStubs, ReadsSectorsIntoGuestMemory) {
  struct Row {
    const char* name;
    uint32_t lbn, sectors, buffer;
    int32_t v0;
    uint32_t position;
  };
  // The position ends at LBN plus count, 5 + 2 = 7. In the last row only the 2048 bytes up to
  // 0x2000000 exist, so the second sector is not stored, yet the call succeeds and the position
  // still moves by 2.
  const Row rows[] = {
      {"two sectors through KSEG0", 5, 2, 0x80100000, 1, 7},
      {"no sectors: only the position", 42, 0, 0x200000, 1, 42},
      {"cut at the end of RAM", 9, 2, 0x01FFF800, 1, 11},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The mask turns a KSEG0 address into an offset, 0x80100000 into 0x100000. Only one sector is
    // filled, as the last row has no more room.
    std::memset(mem.rdram() + (r.buffer & 0x1FFFFFF), 0xEE, 2048);
    EXPECT_TRUE(v0IsWhole(call(ps2_stubs::sceCdRead, {r.lbn, r.sectors, r.buffer}), r.v0));
    EXPECT_EQ(cdvdState().position, r.position);
    const uint32_t offset = r.buffer & 0x1FFFFFF;
    if (r.sectors == 0) {
      EXPECT_TRUE(filled(offset, 2048, 0xEE));
    }
    for (uint32_t s = 0; s < r.sectors && offset + s * 2048 < 0x2000000; ++s)
      EXPECT_TRUE(filled(offset + s * 2048, 2048, uint8_t(r.lbn + s + 1))) << s;
  }
}

TEST_F(CdStubs, UnresolvedReadsZeroTheBufferAndKeepThePosition) {
  // An arbitrary position, so that a failed read that moved it would be noticed.
  cdvdState().position = 77;
  std::memset(mem.rdram() + 0x300000, 0xEE, 8 * 2048);
  OutputCapture out;
  // The first LBN is on the disc, the last is not: no other order is tried.
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::sceCdRead, {kImageSectors - 1, 4, 0x300000}), 0));
  // Four sectors from LBN 99 would need LBNs 99 to 102 and the image ends at 99. All four are
  // zeroed, even the readable first one, and the fifth keeps its fill.
  EXPECT_TRUE(filled(0x300000, 4 * 2048, 0));
  EXPECT_TRUE(filled(0x300000 + 4 * 2048, 2048, 0xEE));
  EXPECT_EQ(cdvdState().position, 77u);
  EXPECT_EQ(cdvdState().lastError, -1);
  EXPECT_EQ(out.err(), "[sceCdRead] unresolved request pc=0x123450 ra=0x200010 a0=0x63 a1=0x4 a2=0x300000\n");
}

TEST_F(CdStubs, ArgumentsInAnotherOrderAreReadThere) {
  // (buffer, count, LBN) on the image.
  {
    OutputCapture out;
    EXPECT_TRUE(v0IsWhole(call(ps2_stubs::sceCdRead, {0x300000, 1, 7}), 1));
    EXPECT_TRUE(filled(0x300000, 2048, 8));
    EXPECT_EQ(cdvdState().position, 8u);
    // The label names the registers in the order LBN, count, buffer: here a2 = 7, a1 = 1 and a0 =
    // 0x300000.
    const std::string line =
        "[sceCdRead] recovered with alternate args a2/a1/a0 (pc=0x123450 ra=0x200010 a0=0x300000 a1=0x1 a2=0x7)\n";
    EXPECT_EQ(out.out(), line);
    EXPECT_EQ(out.log(), std::vector<std::string>{line});
  }
  // (count, LBN, buffer) on a registered file, without an image.
  HostPaths::instance().cdImage.clear();
  writeFile(dir.file("f.bin"), std::string(2048, 'F'));
  CdFileRecord f;
  ASSERT_TRUE(registerCdFile("f.bin", dir.file("f.bin"), f));
  {
    OutputCapture out;
    EXPECT_TRUE(v0IsWhole(call(ps2_stubs::sceCdRead, {1, f.firstLbn, 0x310000}), 1));
    // The file's first LBN, 1048576, stood in the count position, as the error line below shows.
    // Only with a0 as count and a1 as LBN does the request fit.
    EXPECT_TRUE(filled(0x310000, 2048, 'F'));
    EXPECT_EQ(cdvdState().position, f.firstLbn + 1);
    EXPECT_NE(out.out().find("recovered with alternate args a1/a0/a2 "), std::string::npos) << out.out();
    // The read in the given order found no source first.
    EXPECT_EQ(out.err(), "sceCdRead unresolved LBN 0x1 sectors=1048576 (no mapped file and no configured CD image)\n");
  }
  HostPaths::instance().cdImage = dir.file("disc.iso");

  // Sixteen lines, then silence.
  resetCdStubCounters();
  OutputCapture out;
  for (int i = 0; i < 17; ++i) EXPECT_EQ(v0(call(ps2_stubs::sceCdRead, {0x300000, 1, 7})), 1);
  size_t lines = 0;
  for (char ch : out.out()) lines += ch == '\n';
  EXPECT_EQ(lines, 16u);
}

// Each other order that can be the first accepted one, on the 100-sector
// image and a registered one-sector file (read past its end as zeros). The
// second order takes a0 as its LBN, which is never readable once the given
// order has been refused; a sector count of 0 in a1 is no request to recover.
TEST_F(CdStubs, EachOtherOrderIsTriedInTurn) {
  writeFile(dir.file("f.bin"), std::string(2048, 'F'));
  CdFileRecord f;
  ASSERT_TRUE(registerCdFile("f.bin", dir.file("f.bin"), f));
  struct Row {
    uint32_t a0, a1, a2;
    const char* label;  // null: none accepted
    uint32_t buffer, lbn, sectors;
  };
  // A count of 200 covers far more than the one-sector file, so these rows also show the zero
  // padding. As an LBN 200 lies past the 100-sector image, which rules out the orders that would
  // start there.
  const Row rows[] = {
      {0x300000, 1, 7, "a2/a1/a0", 0x300000, 7, 1},
      {200, f.firstLbn, 0x300000, "a1/a0/a2", 0x300000, f.firstLbn, 200},
      {0x300000, f.firstLbn, 200, "a1/a2/a0", 0x300000, f.firstLbn, 200},
      {200, 0x310000, f.firstLbn, "a2/a0/a1", 0x310000, f.firstLbn, 200},
      {0x300000, 0x310000, 0x320000, nullptr, 0x320000, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label ? r.label : "none");
    resetCdStubCounters();
    cdvdState().position = 77;
    // The fill covers the largest read: 200 x 2048 = 0x64000 bytes, which from 0x310000 ends at
    // 0x374000, below the fill's end at 0x380000.
    std::memset(mem.rdram() + 0x300000, 0xEE, 0x80000);
    // The last row's count of 0x310000 sectors is far larger than RAM. This byte shows that the
    // zeroing reaches the very end.
    mem.rdram()[0x1FFFFFF] = 0xEE;
    OutputCapture out;
    const R5900Context c = call(ps2_stubs::sceCdRead, {r.a0, r.a1, r.a2});
    if (!r.label) {
      EXPECT_TRUE(v0IsWhole(c, 0));
      EXPECT_EQ(cdvdState().position, 77u);
      // The given order's destination zeroed up to the end of RAM.
      EXPECT_TRUE(filled(0x320000, 0x20000, 0));
      EXPECT_EQ(mem.rdram()[0x1FFFFFF], 0);
      EXPECT_TRUE(filled(0x300000, 0x20000, 0xEE));
      EXPECT_EQ(out.log(), std::vector<std::string>{});
      EXPECT_NE(out.err().find("[sceCdRead] unresolved request"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(v0IsWhole(c, 1));
    // The position counts the sectors asked for, including those past the end of the file.
    EXPECT_EQ(cdvdState().position, r.lbn + r.sectors);
    char line[160];
    std::snprintf(line, sizeof line,
                  "[sceCdRead] recovered with alternate args %s (pc=0x123450 ra=0x200010 a0=0x%x a1=0x%x a2=0x%x)\n",
                  r.label, r.a0, r.a1, r.a2);
    EXPECT_EQ(out.log(), std::vector<std::string>{line});
    if (r.lbn == f.firstLbn) {
      EXPECT_TRUE(filled(r.buffer, 2048, 'F'));
      EXPECT_TRUE(filled(r.buffer + 2048, (r.sectors - 1) * 2048, 0));
    } else {
      for (uint32_t k = 0; k < r.sectors; ++k) ASSERT_TRUE(filled(r.buffer + k * 2048, 2048, uint8_t(r.lbn + k + 1))) << k;
    }
  }
}

TEST_F(CdStubs, UnresolvedRequestsPrintThirtyTwoLines) {
  OutputCapture out;
  // LBN 99 is the last sector, so two sectors miss by one. The 33rd request must still fail in the
  // same way, only without a line.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(v0(call(ps2_stubs::sceCdRead, {kImageSectors - 1, 2, 0x300000})), 0);
  size_t lines = 0;
  for (size_t at = 0; (at = out.err().find("[sceCdRead] unresolved request pc=", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 32u);
}

TEST_F(CdStubs, DriveQueriesAndTheClock) {
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::discReady, {1}), 2));
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::discReady, {0}), 2));
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::cdStatusStub, {}), 2));
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::discMediaMode, {5}), 1));
  EXPECT_EQ(cdvdState().mediaMode, 5u);
  cdvdState().lastError = -1;
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::discGetError, {}), -1));

  const char* oldTz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards oldTz
  // only tells whether the variable was set.
  const std::string keep = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With the zone set to UTC, the expected bytes do not depend on where the test runs.
  setCdClock([] { return std::time_t{1751619930}; });  // 2025-07-04 09:05:30 UTC
  std::memset(mem.rdram() + 0x1FFFFF8, 0xEE, 8);
  // 0x81FFFFF8 is the KSEG0 view of the last eight bytes of RAM, so the record just fits.
  EXPECT_TRUE(v0IsWhole(call(ps2_stubs::discReadClock, {0x81FFFFF8}), 1));
  // Each number is stored as two decimal digits in a byte: 30 seconds is 0x30, then 05 minutes, 09
  // hours, day 04, month 07 and year 25.
  const uint8_t expected[8] = {0x00, 0x30, 0x05, 0x09, 0x00, 0x04, 0x07, 0x25};
  EXPECT_EQ(std::memcmp(mem.rdram() + 0x1FFFFF8, expected, 8), 0);
  if (oldTz)
    ::setenv("TZ", keep.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  // Without guest memory the call has to return 0 and store nothing.
  R5900Context c = stubContext({0x1000});
  ps2_stubs::discReadClock(nullptr, &c, nullptr);
  EXPECT_TRUE(v0IsWhole(c, 0));
}

}  // namespace
}  // namespace zant::test
