// The disc layer's names, loose keys, pseudo LBNs and sector reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_paths.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;

TEST(CdNames, VersionSuffixesAndNormalForms) {
  struct Row {
    const char* in;
    const char* stripped;
    const char* normal;
  };
  // A version suffix is the first ; followed by nothing but digits to the end, so "a;b;1" keeps
  // all of its text. The normal form drops the cdrom prefix in any case, then leading slashes,
  // then blanks at both ends, then the version. Hence "/ x" gives "x" but " /x" gives "/x", and
  // "F.PSS;12  " loses its suffix only once the blanks are gone.
  const Row rows[] = {
      {"a;1", "a", "a"},
      {"a;", "a;", "a;"},
      {"a;1x", "a;1x", "a;1x"},
      {"a;b;1", "a;b;1", "a;b;1"},
      {";12", "", ""},
      {"cdrom0:\\DATA\\FOO.BIN;1", "cdrom0:\\DATA\\FOO.BIN", "DATA/FOO.BIN"},
      {"Cdrom0:abc", "Cdrom0:abc", "abc"},
      {"CDROM:/x.dat", "CDROM:/x.dat", "x.dat"},
      {"cdrom:", "cdrom:", ""},
      {"//\\x", "//\\x", "x"},
      {"/ x", "/ x", "x"},
      {" /x", " /x", "/x"},
      {"  a.bin ", "  a.bin ", "a.bin"},
      {"\tDIR/F.PSS;12  ", "\tDIR/F.PSS;12  ", "DIR/F.PSS"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(stripCdVersionSuffix(r.in), r.stripped);
    EXPECT_EQ(normaliseCdPath(r.in), r.normal);
  }
}

TEST(CdNames, LooseKeysShortenNumbersInTheFileNameOnly) {
  struct Row {
    const char* relative;
    const char* key;
  };
  // Each number in the last part loses its leading zeros but keeps one digit: "a000" gives "a0"
  // and "f10b007" gives "f10b7". Folder names are lowercased and keep their zeros, as in "dir01".
  const Row rows[] = {
      {"Movie\\OP_001.PSS;1", "movie/op_1.pss"},
      {"A/B/C007", "a/b/c7"},
      {"0", "0"},
      {"x00y", "x0y"},
      {"a000", "a0"},
      {"f10b007", "f10b7"},
      {"DIR01/F001.BIN", "dir01/f1.bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.relative);
    EXPECT_EQ(cdLoosePathKeyFromRelative(r.relative), r.key);
  }
  EXPECT_EQ(cdLooseLeafKey("OP_001.PSS;1"), "op_1.pss");
  EXPECT_EQ(cdLooseKeyOfGuestName("cdrom0:\\MOVIE\\OP_0010.PSS;1"), "movie/op_10.pss");
  // Caught by hand because EXPECT_THROW checks the type but not the message. ";1" is nothing but a
  // version suffix, so no path is left after normalising.
  try {
    cdLoosePathKeyFromRelative(";1");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cdLoosePathKeyFromRelative: normalized path is empty");
  }
}

// HostPaths and the register of disc files are shared by the whole process. Each test starts with
// no image and no registered file, and the saved paths are put back so that later tests do not see
// a path into this TempDir.
class CdFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = HostPaths::instance();
    HostPaths::instance().cdImage.clear();
    resetCdFiles();
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetCdFiles();
  }
  std::string file(const std::string& name, size_t size, char fill) {
    std::string bytes(size, fill);
    writeFile(dir.file(name), bytes);
    return dir.file(name);
  }
  // A sparse image of `sectors` sectors whose sector n starts with byte n % 251.
  void image(uint64_t sectors, std::initializer_list<uint32_t> marked = {}) {
    const std::string path = dir.file("disc.iso");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (uint32_t s : marked) {
      // The sector number is widened before the multiplication, since a 32-bit product would wrap
      // to 0 at sector 2097152.
      std::fseek(f, long(uint64_t{s} * kCdSectorBytes), SEEK_SET);
      std::fputc(int(s % 251), f);
    }
    std::fclose(f);
    // Growing the file afterwards makes the rest read as zeros without writing them, so even the
    // 3000000 sectors used below, about 6 GB, need no such amount of output.
    std::filesystem::resize_file(path, sectors * kCdSectorBytes);
    HostPaths::instance().cdImage = path;
  }

  HostPaths saved;
  TempDir dir;
};

TEST_F(CdFiles, PseudoLbnsStartAfterTheImageWithAGapBetweenFiles) {
  CdFileRecord a, b, again;
  // 5000 bytes take three sectors of 2048, 0x100000 to 0x100002. One sector stays free, so the
  // next file starts at 0x100004, and even an empty file takes a sector.
  ASSERT_TRUE(registerCdFile("a.bin", file("a.bin", 5000, 'a'), a));
  EXPECT_EQ(a.firstLbn, 0x100000u);
  EXPECT_EQ(a.sectors, 3u);
  EXPECT_EQ(a.size, 5000u);
  ASSERT_TRUE(registerCdFile("b.bin", file("b.bin", 0, 'b'), b));
  EXPECT_EQ(b.firstLbn, 0x100004u);
  EXPECT_EQ(b.sectors, 1u);
  // The same key again: the same record, no new sectors.
  ASSERT_TRUE(registerCdFile("a.bin", dir.file("b.bin"), again));
  // The key alone decides: the path given with it this time was that of b.bin, and the first
  // record still came back.
  EXPECT_EQ(again.firstLbn, a.firstLbn);
  EXPECT_EQ(findRegisteredCdFile("b.bin")->firstLbn, b.firstLbn);
  EXPECT_FALSE(findRegisteredCdFile("c.bin"));
  // A missing file is not registered.
  EXPECT_FALSE(registerCdFile("missing", dir.file("missing"), again));
  EXPECT_EQ(cdvdState().lastError, -1);

  resetCdFiles();
  image(3000000);
  keepPseudoLbnsPastImage();
  ASSERT_TRUE(registerCdFile("a.bin", dir.file("a.bin"), a));
  // The image's 3000000 sectors reach past 0x100000 (1048576), so the first pseudo LBN moves to 16
  // sectors beyond its end.
  EXPECT_EQ(a.firstLbn, 3000016u);
}

TEST_F(CdFiles, ReadsFromRegisteredFilesAndTheImage) {
  image(1000, {0, 7, 995, 999});
  std::string bytes(5000, 0);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  writeFile(dir.file("f.bin"), bytes);
  keepPseudoLbnsPastImage();
  CdFileRecord f;
  ASSERT_TRUE(registerCdFile("f.bin", dir.file("f.bin"), f));
  EXPECT_EQ(f.firstLbn, kFirstPseudoLbn);  // the image ends below the first pseudo LBN

  // From the last sector on: the file's 904 last bytes, then zeros.
  std::vector<uint8_t> out(10 * kCdSectorBytes, 0xEE);
  // Two sectors in is byte 4096, which leaves 5000 - 4096 = 904 bytes. Running past the end of a
  // registered file is no error, unlike running past the end of the image.
  ASSERT_TRUE(readCdSectors(f.firstLbn + 2, 4, out.data(), 4 * kCdSectorBytes));
  EXPECT_EQ(cdvdState().lastError, 0);
  EXPECT_EQ(std::memcmp(out.data(), bytes.data() + 4096, 904), 0);
  EXPECT_TRUE(std::all_of(out.begin() + 904, out.begin() + 4 * kCdSectorBytes, [](uint8_t b) { return b == 0; }));
  // The buffer was filled with 0xEE, so this byte shows that nothing was written beyond the four
  // sectors asked for.
  EXPECT_EQ(out[4 * kCdSectorBytes], 0xEE);

  ASSERT_TRUE(readCdSectors(7, 1, out.data(), kCdSectorBytes));
  EXPECT_EQ(out[0], 7);
  ASSERT_TRUE(readCdSectors(995, 5, out.data(), 5 * kCdSectorBytes));
  EXPECT_EQ(out[0], 995 % 251);
  EXPECT_EQ(out[4 * kCdSectorBytes], 999 % 251);
  EXPECT_TRUE(isCdLbnReadable(999));
  EXPECT_TRUE(isCdLbnReadable(f.firstLbn + 2));
  EXPECT_FALSE(isCdLbnReadable(f.firstLbn + 3));  // the free sector
  EXPECT_FALSE(isCdLbnReadable(1000));

  // Past the image's end: silent failure.
  {
    OutputCapture out2;
    // Sectors 995 to 999 exist, but a read that would go on past the last of them fails as a
    // whole.
    EXPECT_FALSE(readCdSectors(995, 10, out.data(), 10 * kCdSectorBytes));
    EXPECT_FALSE(readCdSectors(1000, 1, out.data(), kCdSectorBytes));
    EXPECT_EQ(out2.err(), "");
  }
  EXPECT_EQ(cdvdState().lastError, -1);
  // With room for zero bytes the read still succeeds, and it clears the error left by the failures
  // above.
  ASSERT_TRUE(readCdSectors(7, 1, out.data(), 0));
  EXPECT_EQ(cdvdState().lastError, 0);

  // Neither a registered file nor an image.
  HostPaths::instance().cdImage.clear();
  OutputCapture out3;
  EXPECT_FALSE(readCdSectors(0x10, 3, out.data(), 3 * kCdSectorBytes));
  EXPECT_EQ(out3.err(), "sceCdRead unresolved LBN 0x10 sectors=3 (no mapped file and no configured CD image)\n");
  EXPECT_EQ(cdvdState().lastError, -1);
}

// The file read last stays open: reads that go from one source to another
// and back, and a change of the configured image, each get their own file's
// bytes.
TEST_F(CdFiles, EachReadGetsItsOwnSourcesBytes) {
  const std::string first = file("first.iso", 4 * kCdSectorBytes, 'A');
  const std::string second = file("second.iso", 4 * kCdSectorBytes, 'B');
  const std::string loose = file("loose.bin", kCdSectorBytes, 'L');
  HostPaths::instance().cdImage = first;
  CdFileRecord r;
  ASSERT_TRUE(registerCdFile("loose.bin", loose, r));
  struct Step {
    std::string image;
    uint32_t lbn;
    char expected;
  };
  // Each step changes the source from the step before, and the last returns to the first image, so
  // bytes from a file wrongly kept open would show up as the wrong letter.
  const Step steps[] = {{first, 0, 'A'}, {first, r.firstLbn, 'L'}, {first, 3, 'A'},
                        {second, 1, 'B'}, {second, r.firstLbn, 'L'}, {first, 2, 'A'}};
  std::vector<char> out(kCdSectorBytes);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.image + " " + std::to_string(step.lbn));
    HostPaths::instance().cdImage = step.image;
    ASSERT_TRUE(readCdSectors(step.lbn, 1, out.data(), kCdSectorBytes));
    EXPECT_EQ(std::count(out.begin(), out.end(), step.expected), long(kCdSectorBytes));
  }
}

TEST_F(CdFiles, ImageSizeAndDiscFolder) {
  uint64_t sectors = 0;
  EXPECT_FALSE(cdImageSectors(sectors));
  HostPaths::instance().cdImage = dir.file("later.iso");
  EXPECT_FALSE(cdImageSectors(sectors));  // not there yet: measured again next time
  file("later.iso", 5 * kCdSectorBytes + 100, 0);
  ASSERT_TRUE(cdImageSectors(sectors));
  // The 100 bytes left over do not make a sector.
  EXPECT_EQ(sectors, 5u);

  HostPaths& paths = HostPaths::instance();
  // The disc folder comes from cdRoot, then from the ELF's folder, then from the current
  // directory; an empty path passes the choice on to the next.
  paths.cdRoot = "/disc/root";
  paths.elfDirectory = "/elf/dir";
  EXPECT_EQ(resolveCdRoot(), "/disc/root");
  paths.cdRoot.clear();
  EXPECT_EQ(resolveCdRoot(), "/elf/dir");
  paths.elfDirectory.clear();
  EXPECT_EQ(resolveCdRoot(), std::filesystem::current_path().lexically_normal());
}

}  // namespace
}  // namespace zant::test
