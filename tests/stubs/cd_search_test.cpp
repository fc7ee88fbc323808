// The CD/DVD library's file search: the overlay over the image over the disc
// folder, registration once, the record, the rate-limited lines, names that
// leave the disc folder, and the debugger's snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/cd_loose_index.h"
#include "stubs/cd_stubs.h"
#include "stubs/disc_overlay.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;
namespace fs = std::filesystem;

// Runs sceCdSearchFile on guest memory as a game would call it and checks the result, the record
// written, the files registered and the lines printed. A test lays out host files, then search
// puts the name at kName, passes kRecord as the place for the answer and reads the record back.
// Paths, overlay, indexes, registered files and line counters are process-wide, so the fixture
// resets them around each test. Files that are to be found through an index must exist before the
// search that builds it.
constexpr uint32_t kRecord = 0x10000;
constexpr uint32_t kName = 0x20000;

// The name keeps all 16 bytes of its field, so that comparisons also cover the zero padding.
struct Found {
  uint32_t lbn, size;
  std::string name;
};

// Starts without a disc image and with an empty disc folder. Files put outside disc/ are out of
// the folder search's reach unless a test makes an image or an overlay of them.
class CdSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = HostPaths::instance();
    HostPaths::instance().cdImage.clear();
    HostPaths::instance().cdRoot = dir.path() / "disc";
    fs::create_directories(dir.path() / "disc");
    reset();
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    DiscOverlay::setFolder({});
    reset();
  }
  // The line counters have to go back as well, because tests here count exact numbers of printed
  // lines.
  static void reset() {
    resetCdFiles();
    resetCdIsoIndex();
    resetCdLooseIndexes();
    resetCdStubCounters();
  }
  void put(const std::string& relative, const std::string& bytes) { putFile(dir.path() / relative, bytes); }
  // Searches the name; v0 and what the record holds.
  int32_t search(const std::string& name, Found* found = nullptr, uint32_t record = kRecord) {
    mem.putString(kName, name);
    // The name is passed by its address in the 0x80000000 segment, so the stub has to map it to
    // the RDRAM offset where putString wrote it. The log shows it unmapped, as 0x80020000.
    R5900Context c = stubContext({record, 0x80000000u | kName});
    c.pc = 0x1000;
    c.r[31].u64[0] = 0x2000;
    ps2_stubs::sceCdSearchFile(mem.rdram(), &c, nullptr);
    if (found) {
      // The mask keeps the offset within 32 MiB of RDRAM. The 16 name bytes are read in one run
      // that does not wrap, so a search with its record near the end must pass no Found.
      const uint32_t at = record & 0x1FFFFFF;
      found->lbn = mem.word(at);
      found->size = mem.word(at + 4);
      found->name.assign(reinterpret_cast<const char*>(mem.rdram() + at + 8), 16);
    }
    return v0(c);
  }

  HostPaths saved;
  TempDir dir;
  StubMemory mem;
};

TEST_F(CdSearch, FolderFilesAreRegisteredOnceAndFoundAgain) {
  put("disc/movie/opening.pss", std::string(5000, 'M'));
  OutputCapture out;
  Found f{};
  ASSERT_EQ(search("\\MOVIE\\OPENING.PSS;1", &f), 1);
  EXPECT_EQ(f.lbn, kFirstPseudoLbn);
  EXPECT_EQ(f.size, 5000u);
  EXPECT_EQ(f.name, std::string("OPENING.PSS\0\0\0\0\0", 16));
  EXPECT_EQ(cdvdState().position, kFirstPseudoLbn);
  // 5000 bytes need 3 sectors of 2048, since two hold just 4096, and the stream end is the sector
  // after the last one.
  EXPECT_EQ(cdvdState().streamEnd, kFirstPseudoLbn + 3);
  Found again{};
  ASSERT_EQ(search("cdrom0:\\movie\\opening.pss;1", &again), 1);
  EXPECT_EQ(again.lbn, f.lbn);
  EXPECT_EQ(registeredCdFiles().size(), 1u);
  // Two searches give two lines each, one for the call and one for its success.
  ASSERT_EQ(out.log().size(), 4u);
  EXPECT_EQ(out.log()[0],
            "[sceCdSearchFile] pc=0x1000 ra=0x2000 file=0x10000 pathAddr=0x80020000 path=\"\\MOVIE\\OPENING.PSS;1\"\n");
  EXPECT_EQ(out.log()[1], "[sceCdSearchFile:ok] path=\"\\MOVIE\\OPENING.PSS;1\" lsn=0x100000 size=0x1388 sectors=0x3\n");

  // The loose names find what differs in case, zeros or the version only.
  put("disc/Data/F007.BIN", "x");
  // F0007 and F007 both reduce to f7. The file is found although it was written after the earlier
  // searches, because those matched by path and had not yet built the loose maps.
  EXPECT_EQ(search("cdrom0:\\DATA\\F0007.BIN;1", &f), 1);
  EXPECT_EQ(f.size, 1u);
  // The name in the record is cut to 15 bytes.
  put("disc/averyverylongname.bin", "y");
  ASSERT_EQ(search("AVERYVERYLONGNAME.BIN;1", &f), 1);
  EXPECT_EQ(f.name, std::string("AVERYVERYLONGNA\0", 16));

  // The snapshot lists them by first LBN.
  const CdvdSnapshot s = snapshotCdvdState();
  ASSERT_EQ(s.registered.size(), 3u);
  // The key is the normalised name, without device, leading separator and version and in lower
  // case, which is why both spellings above share one registration.
  EXPECT_EQ(s.registered[0].key, "movie/opening.pss");
  EXPECT_LT(s.registered[0].firstLbn, s.registered[1].firstLbn);
  EXPECT_EQ(s.cdRoot, dir.path() / "disc");
  EXPECT_TRUE(s.looseBuilt);
}

TEST_F(CdSearch, TheOverlayOverTheImageOverTheFolder) {
  put("tree/DATA/A.BIN", std::string(3000, 'I'));
  put("tree/DATA/B.BIN", std::string(100, 'I'));
  makeIsoWithGenisoimage(dir.path() / "tree", dir.path() / "disc.iso", {});
  HostPaths::instance().cdImage = dir.path() / "disc.iso";
  put("disc/data/a.bin", std::string(10, 'R'));
  put("disc/data/b.bin", std::string(10, 'R'));
  put("disc/data/c.bin", std::string(10, 'R'));
  put("overlay/DATA/B.BIN", std::string(7, 'O'));
  {
    // Captures what setting the overlay prints, so that the count of [disc] lines below covers the
    // searches alone.
    OutputCapture quiet;
    ASSERT_TRUE(DiscOverlay::setFolder(dir.path() / "overlay"));
  }
  uint64_t imageSectors = 0;
  ASSERT_TRUE(cdImageSectors(imageSectors));

  struct Row {
    const char* name;
    uint32_t size;
    bool inImage;
  };
  // The sizes tell the sources apart: A.BIN is 3000 bytes in the image and 10 in the folder, B.BIN
  // is 7 in the overlay, 100 in the image and 10 in the folder, and C.BIN exists in the folder
  // alone.
  const Row rows[] = {{"cdrom0:\\DATA\\A.BIN;1", 3000, true}, {"cdrom0:\\DATA\\B.BIN;1", 7, false},
                      {"cdrom0:\\DATA\\C.BIN;1", 10, false}};
  OutputCapture out;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Found f{};
    ASSERT_EQ(search(r.name, &f), 1);
    EXPECT_EQ(f.size, r.size);
    EXPECT_EQ(f.lbn < imageSectors, r.inImage);
    if (!r.inImage) {
      // Files served from the host get sectors at least 16 past the image's end, so their numbers
      // cannot collide with the image's own.
      EXPECT_GE(f.lbn, imageSectors + 16);
    }
  }
  // The overlay says once per name that it served it.
  search("cdrom0:\\DATA\\B.BIN;1");
  size_t overlayLines = 0;
  for (size_t at = out.err().find("[disc]"); at != std::string::npos; at = out.err().find("[disc]", at + 1))
    ++overlayLines;
  EXPECT_EQ(overlayLines, 1u) << out.err();
}

TEST_F(CdSearch, FailuresAndTheirLines) {
  // This file really exists one level above the disc folder, so a search that followed the dots
  // would return 1.
  put("outside.bin", "secret");
  put("disc/sub/x.bin", "x");
  OutputCapture out;
  // Names that leave the disc folder are not looked for there.
  EXPECT_EQ(search("cdrom0:\\..\\outside.bin;1"), 0);
  EXPECT_EQ(search("cdrom0:\\sub\\..\\..\\outside.bin;1"), 0);
  EXPECT_EQ(cdvdState().lastError, -1);
  EXPECT_EQ(search("cdrom0:\\sub\\..\\sub\\x.bin;1"), 1);  // stays inside
  EXPECT_TRUE(registeredCdFiles().size() == 1);

  // The 16th miss still prints its line and the 17th does not.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(search("cdrom0:\\NONE.BIN;1"), 0);
  const std::string root = (dir.path() / "disc").string();
  const std::string err = out.err();
  EXPECT_NE(err.find("sceCdSearchFile failed: cdrom0:\\NONE.BIN;1 (root: " + root + ", repeat=16)\n"),
            std::string::npos);
  EXPECT_EQ(err.find("repeat=17)"), std::string::npos);
  {
    OutputCapture later;
    for (int i = 20; i < 512; ++i) search("cdrom0:\\NONE.BIN;1");
    // Of these 492 further misses, the one counted as 512 is the one that prints.
    EXPECT_EQ(later.err(), "sceCdSearchFile failed: cdrom0:\\NONE.BIN;1 (root: " + root + ", repeat=512)\n");
  }
  EXPECT_NE(err.find("sceCdSearchFile failed: cdrom0:\\..\\outside.bin;1 (root: " + root + ", repeat=1)\n"),
            std::string::npos);

  // An empty name, a name that normalises to nothing.
  OutputCapture out2;
  // Called directly because search always puts a name in memory; here the path address is 0, which
  // the line reports.
  R5900Context c = stubContext({kRecord, 0});
  c.r[31].u64[0] = 0x2000;
  ps2_stubs::sceCdSearchFile(mem.rdram(), &c, nullptr);
  EXPECT_EQ(v0(c), 0);
  EXPECT_EQ(search("cdrom0:\\;1"), 0);
  // The escape ends at 01, since n is no hexadecimal digit. The control byte is printed as a dot,
  // hence bad.name below.
  EXPECT_EQ(search("bad\x01name"), 0);
  const std::string err2 = out2.err();
  EXPECT_NE(err2.find("[sceCdSearchFile] empty path at 0x0 preview="), std::string::npos) << err2;
  EXPECT_NE(err2.find("sceCdSearchFile failed: cdrom0:\\;1 (normalized path is empty, root: " + root + ")\n"),
            std::string::npos);
  EXPECT_NE(err2.find("sceCdSearchFile failed: bad.name (root: "), std::string::npos);
}

TEST_F(CdSearch, LinesOfFrequentCallsAreRateLimited) {
  OutputCapture out;
  // 130 calls go past both limits, 128 for the call line and 64 for the empty path line, which are
  // counted separately.
  for (int i = 0; i < 130; ++i) {
    R5900Context c = stubContext({kRecord, 0});
    ps2_stubs::sceCdSearchFile(mem.rdram(), &c, nullptr);
  }
  size_t calls = 0, empties = 0;
  for (const std::string& line : out.log()) calls += line.rfind("[sceCdSearchFile] pc=", 0) == 0;
  const std::string& err = out.err();
  for (size_t at = err.find("empty path at"); at != std::string::npos; at = err.find("empty path at", at + 1)) ++empties;
  EXPECT_EQ(calls, 128u);
  EXPECT_EQ(empties, 64u);
}

TEST_F(CdSearch, TheSecondLayerIsNeverFound) {
  put("one/FIRST.BIN", "1");
  put("two/SECOND.BIN", "2");
  makeIsoWithGenisoimage(dir.path() / "one", dir.path() / "one.iso", {});
  makeIsoWithGenisoimage(dir.path() / "two", dir.path() / "two.iso", {});
  std::string bytes = readFile((dir.path() / "one.iso").string());
  // Sets the little-endian volume size in the descriptor at sector 16. With 2000 sectors claimed
  // out of 4000, the second layer is looked for at 2000 - 16 = 1984, where the other image is
  // copied in.
  putLe32(bytes, 16 * 2048 + 80, 2000);
  bytes.resize(4000 * 2048, '\0');
  const std::string second = readFile((dir.path() / "two.iso").string());
  bytes.replace(1984 * 2048, second.size(), second);
  writeFile((dir.path() / "dual.iso").string(), bytes);
  HostPaths::instance().cdImage = dir.path() / "dual.iso";
  OutputCapture quiet;
  EXPECT_EQ(search("cdrom0:\\FIRST.BIN;1"), 1);
  EXPECT_EQ(search("cdrom0:\\SECOND.BIN;1"), 0);
  // Both files are in the index, so the failed search comes from the layer of the entry and not
  // from a missing entry.
  ASSERT_EQ(cdIsoIndex().entries.size(), 2u);
  EXPECT_EQ(cdIsoIndex().entries[1].layer, 1u);
}

TEST_F(CdSearch, TheRecordNearTheEndOfRdramWrapsInsteadOfOverrunning) {
  put("disc/a.bin", "abc");
  // The record starts 16 bytes before the end of RDRAM, which leaves room for the LBN, the size
  // and the first 8 bytes of the name.
  ASSERT_EQ(search("A.BIN;1", nullptr, 0x01FFFFF0), 1);
  EXPECT_EQ(mem.word(0x1FFFFF0), kFirstPseudoLbn);
  EXPECT_EQ(mem.word(0x1FFFFF4), 3u);
  EXPECT_EQ(std::memcmp(mem.rdram() + 0x1FFFFF8, "A.BIN\0\0\0", 8), 0);
  // The rest of the name field and the date go on at the start of RDRAM.
  std::memset(mem.rdram(), 0xEE, 16);
  ASSERT_EQ(search("A.BIN;1", nullptr, 0x01FFFFF0), 1);
  // The other 8 name bytes and the 8 date bytes land at offsets 0 to 15. The 0xEE fill shows that
  // the zeros there were written by this search.
  EXPECT_TRUE(std::all_of(mem.rdram(), mem.rdram() + 16, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(mem.rdram()[16], 0);
}

}  // namespace
}  // namespace zant::test
