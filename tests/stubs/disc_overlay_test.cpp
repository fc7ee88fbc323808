/*
 * Checks how host files are served in place of disc files. Disc paths are first reduced to a key,
 * so that different spellings of one name meet. Choosing a folder scans it once into a table of
 * keys, and later lookups answer from that table with the host path. The table and the record of
 * announced names are shared static state, so each test that chooses a folder must switch the
 * overlay off again at its end. Messages on standard error are captured and, where they matter,
 * compared word for word.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stubs/disc_overlay.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

TEST(DiscOverlayKey, Normalises) {
  // The device prefix goes only with its colon and whatever its case, and spaces and slashes at
  // the front go too. A version is a last semicolon followed by digits alone: a;b;1 loses only the
  // ;1, while a; and a;1x stay whole. Another device such as host0: is left in place.
  const std::pair<std::string, std::string> cases[] = {
      {"cdrom0:\\VOICE\\A001.VAG;1", "voice/a001.vag"},
      {"/voice/a001.vag", "voice/a001.vag"},
      {" voice/A001.VAG ", "voice/a001.vag"},
      {"CDROM:/ / x.bin", "x.bin"},
      {"cdrom0:voice\\a1.vag", "voice/a1.vag"},
      {"a;b;1", "a;b"},
      {"a;", "a;"},
      {"a;1x", "a;1x"},
      {"\tx", "\tx"},  // only spaces are stripped
      {"cdrom0", "cdrom0"},
      {"cdrom0:", ""},
      {"host0:x", "host0:x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normaliseDiscPath(in), want) << in;
}

class DiscOverlayTest : public ::testing::Test {
 protected:
  // The two files named a.bin, one at the top and one in sub, show that the folder is part of the
  // key. The capitals in A.BIN show that the host name need not match the key's case.
  void SetUp() override {
    fs::create_directories(dir.path() / "voice");
    fs::create_directories(dir.path() / "sub");
    writeFile(dir.file("voice/a001.vag"), "voice");
    writeFile(dir.file("A.BIN"), "upper");
    writeFile(dir.file("sub/a.bin"), "lower");
  }
  // The overlay outlives the test object, so it is emptied before the temporary folder goes away.
  void TearDown() override { DiscOverlay::setFolder({}); }
  TempDir dir;
};

TEST_F(DiscOverlayTest, ReadsFolderAndResolvesByKey) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
  std::string said = ::testing::internal::GetCapturedStderr();
  // Three counts the files only; the folders voice and sub are not included.
  EXPECT_EQ(said, "[disc] overlay " + dir.path().string() + ": 3 files stand in for the disc's of the same names\n");

  struct Case {
    const char* guest;
    const char* want;  // relative to the folder, or null when not served
  };
  const Case cases[] = {
      {"cdrom0:\\VOICE\\A001.VAG;1", "voice/a001.vag"},
      {"/voice/a001.vag", "voice/a001.vag"},
      {" voice/A001.VAG ", "voice/a001.vag"},
      {"cdrom0:voice\\a1.vag", nullptr},
      {"a.bin", "A.BIN"},
      {"SUB\\A.BIN;1", "sub/a.bin"},
      {"voice", nullptr},
      {"missing.bin", nullptr},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // A marker value, so that a failed lookup which still wrote to host would be noticed.
    fs::path host = "untouched";
    bool got = DiscOverlay::resolve(c.guest, host, "file system");
    EXPECT_EQ(got, c.want != nullptr) << c.guest;
    if (c.want) EXPECT_EQ(host, dir.path() / c.want) << c.guest;
    else EXPECT_EQ(host, "untouched") << c.guest;
  }
  ::testing::internal::GetCapturedStderr();
}

TEST_F(DiscOverlayTest, AnnouncesEachNameOncePerTag) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
  ::testing::internal::GetCapturedStderr();
  fs::path host;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(DiscOverlay::resolve("VOICE/A001.VAG", host, "sceCdSearchFile"));
  // Another spelling of the same key with the same tag resolves but prints nothing more.
  EXPECT_TRUE(DiscOverlay::resolve("cdrom0:\\voice\\a001.vag;1", host, "sceCdSearchFile"));
  EXPECT_TRUE(DiscOverlay::resolve("voice/a001.vag", host, "file system"));
  // A null tag resolves without a line, whereas the empty tag below counts as a tag of its own and
  // prints empty brackets.
  EXPECT_TRUE(DiscOverlay::resolve("voice/a001.vag", host, nullptr));
  EXPECT_TRUE(DiscOverlay::resolve("voice/a001.vag", host, ""));
  std::string said = ::testing::internal::GetCapturedStderr();
  std::string file = (dir.path() / "voice/a001.vag").string();
  // Five lookups give three lines, one for each different tag that is not null.
  EXPECT_EQ(said, "[disc] voice/a001.vag: the overlay's " + file + " (sceCdSearchFile)\n" +
                      "[disc] voice/a001.vag: the overlay's " + file + " (file system)\n" +
                      "[disc] voice/a001.vag: the overlay's " + file + " ()\n");

  // A new folder forgets what was announced.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
  EXPECT_TRUE(DiscOverlay::resolve("voice/a001.vag", host, "file system"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(file system)"), std::string::npos);
}

TEST_F(DiscOverlayTest, OffMissingAndReplaced) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
  ::testing::internal::GetCapturedStderr();
  fs::path host;

  // An empty folder switches it off silently.
  ::testing::internal::CaptureStderr();
  // Switching off counts as success, unlike the bad folders below, which return false.
  EXPECT_TRUE(DiscOverlay::setFolder({}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(DiscOverlay::resolve("a.bin", host, "file system"));

  // A missing folder, or a file given as the folder, leaves it empty.
  for (fs::path bad : {dir.path() / "nothing", dir.path() / "A.BIN"}) {
    ::testing::internal::CaptureStderr();
    // A good folder is loaded before each bad one; otherwise the failed lookup could not show that
    // the bad folder emptied the table.
    ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(DiscOverlay::setFolder(bad));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[disc] overlay " + bad.string() + ": no such folder; the disc is read as it is\n");
    EXPECT_FALSE(DiscOverlay::resolve("a.bin", host, "file system"));
  }

  // Another folder replaces the files entirely.
  TempDir other;
  writeFile(other.file("B.BIN"), "b");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(DiscOverlay::setFolder(other.path()));
  ::testing::internal::GetCapturedStderr();
  // The files of the earlier folder are gone, not merged with the new ones.
  EXPECT_FALSE(DiscOverlay::resolve("a.bin", host, "file system"));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(DiscOverlay::resolve("b.bin", host, "file system"));
  ::testing::internal::GetCapturedStderr();
  // The result keeps the spelling on the host, B.BIN, although the lookup used lower case. A
  // case-sensitive host could not open it otherwise.
  EXPECT_EQ(host, other.path() / "B.BIN");
}

TEST_F(DiscOverlayTest, FilesAddedLaterAreNotSeenAndFoldersAreNotFiles) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
  // Written after the scan, so the table has no entry for it even though the file exists; a caller
  // must set the folder again to pick it up.
  writeFile(dir.file("late.bin"), "late");
  fs::path host;
  EXPECT_FALSE(DiscOverlay::resolve("late.bin", host, "file system"));
  EXPECT_FALSE(DiscOverlay::resolve("sub", host, "file system"));
  ::testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

TEST(DiscOverlaySameKey, FirstFileMetKeepsTheKey) {
  TempDir dir;
  // On a case-sensitive host these are two files with one key, and the second one met is neither
  // counted nor served. On other hosts both writes reach the same file, and the count is 1 as
  // well.
  writeFile(dir.file("X.BIN"), "upper");
  writeFile(dir.file("x.bin"), "lower");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[disc] overlay " + dir.path().string() + ": 1 files stand in for the disc's of the same names\n");
  fs::path host;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::resolve("X.BIN;1", host, "executable"));
  ::testing::internal::GetCapturedStderr();
  // The order in which a folder is listed is not fixed, so either file may be the one that was met
  // first.
  EXPECT_TRUE(host == dir.path() / "X.BIN" || host == dir.path() / "x.bin") << host;
  // There is no fixture here to switch the overlay off, so the test does it before its folder is
  // removed.
  DiscOverlay::setFolder({});
}

}  // namespace
