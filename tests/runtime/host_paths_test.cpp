/*
 * Checks how a guest path with a device prefix becomes a path on the host, and which roots a fresh
 * HostPaths holds. The fixture builds one temporary tree with a root for each device and an
 * overlay folder beside them, and its resolve() hands the guest string and these roots to
 * resolveHostPath(). A refusal must also empty the output path, so the refusal tables check both.
 * The current folder and the overlay folder belong to the whole process, so InFolder and
 * TearDown() put them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/host_paths.h"
#include "stubs/disc_overlay.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Changes the current folder for the life of the object.
class InFolder {
 public:
  // The member initialiser reads the old folder before the body changes it. Declare an InFolder
  // after the TempDir it enters: it is then destroyed first, and the process has left the folder
  // before the TempDir goes.
  explicit InFolder(const fs::path& folder) : saved_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(HostPathsSet, StartsFromTheCurrentFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  InFolder in(dir.path() / "a" / "b");
  HostPaths paths;
  // Read back from the system instead of built from dir, because the system may report the same
  // folder with symbolic links resolved.
  fs::path cwd = fs::current_path();
  EXPECT_EQ(paths.elfDirectory, cwd.lexically_normal());
  EXPECT_EQ(paths.hostRoot, paths.elfDirectory);
  EXPECT_EQ(paths.cdRoot, paths.elfDirectory);
  EXPECT_EQ(paths.mcRoot, paths.elfDirectory / "mc0");
  EXPECT_TRUE(paths.elfPath.empty());
  EXPECT_TRUE(paths.cdImage.empty());

  EXPECT_EQ(&HostPaths::instance(), &HostPaths::instance());
}

TEST(HostPathsSet, FallsBackToDotWhenTheCurrentFolderIsGone) {
  TempDir dir;
  fs::create_directories(dir.path() / "gone");
  InFolder in(dir.path() / "gone");
  // Removing the folder while the process stands in it makes the lookup of the current folder
  // fail, which is the case under test.
  fs::remove(dir.path() / "gone");
  HostPaths paths;
  EXPECT_EQ(paths.elfDirectory, ".");
  EXPECT_EQ(paths.hostRoot, ".");
  EXPECT_EQ(paths.cdRoot, ".");
  EXPECT_EQ(paths.mcRoot, fs::path(".") / "mc0");
}

class ResolveHostPath : public ::testing::Test {
 protected:
  void SetUp() override {
    host = dir.path() / "host";
    cd = dir.path() / "cd";
    mc = dir.path() / "mc0";
    for (const fs::path& p : {host, cd / "DATA", cd / "Mixed" / "Sub", mc / "BASLUS", dir.path() / "undub" / "DATA"})
      fs::create_directories(p);
    writeFile((cd / "DATA" / "FILE.BIN").string(), "disc");
    writeFile((cd / "DATA" / "OTHER.BIN").string(), "disc");
    writeFile((cd / "Mixed" / "Sub" / "voice.vag").string(), "voice");
    // OTHER.BIN is in both the disc root and the overlay, FILE.BIN in the disc root only, so the
    // resulting path shows which of the two answered.
    writeFile((dir.path() / "undub" / "DATA" / "OTHER.BIN").string(), "undub");
    writeFile((dir.path() / "outside.txt").string(), "secret");
    // Two names that differ only in case.
    writeFile((host / "Save.dat").string(), "1");
    // Needs a case-sensitive file system: elsewhere this write would replace the file above and
    // nothing would be ambiguous.
    writeFile((host / "SAVE.DAT").string(), "2");
    fs::create_directories(host / "Dup" / "x");
    fs::create_directories(host / "DUP" / "x");
  }
  void TearDown() override {
    ::testing::internal::CaptureStderr();
    DiscOverlay::setFolder({});
    ::testing::internal::GetCapturedStderr();
  }

  bool resolve(const std::string& guest, fs::path& out) { return resolveHostPath(guest, host, cd, mc, out); }

  TempDir dir;
  fs::path host, cd, mc;
};

TEST_F(ResolveHostPath, MapsEachDeviceUnderItsRoot) {
  struct Case {
    std::string guest;
    fs::path want;
  };
  const Case cases[] = {
      {"host0:a/../b", host / "b"},
      {"host:save\\x.dat", host / "save" / "x.dat"},
      {"HOST0:/deep//er/./x", host / "deep" / "er" / "x"},
      {"cdrom0:\\DATA\\FILE.BIN;1", cd / "DATA" / "FILE.BIN"},
      {"cdrom:DATA/FILE.BIN", cd / "DATA" / "FILE.BIN"},
      {"\\DATA\\FILE.BIN;1", cd / "DATA" / "FILE.BIN"},  // no device: the disc
      {"DATA/NEW.BIN", cd / "DATA" / "NEW.BIN"},
      {"mc0:BASLUS/icon.sys", mc / "BASLUS" / "icon.sys"},
      {"mc0:", mc / ""},
  };
  for (const Case& c : cases) {
    fs::path out = "stale";
    ASSERT_TRUE(resolve(c.guest, out)) << c.guest;
    // The last case ends in a separator, and path comparison tells that apart from mc alone, so
    // "mc0:" must give the root with its trailing separator.
    EXPECT_EQ(out, c.want.lexically_normal()) << c.guest;
  }
}

TEST_F(ResolveHostPath, RefusesEveryEscapeAndClearsTheResult) {
  // In the first entry one ".." cancels save and the second would climb out of the root.
  // outside.txt really exists beside the roots, so its refusals come from the path rule and not
  // from a missing file.
  const char* refused[] = {
      "host0:save/../../x",     // a ".." left after normalisation
      "host0:../outside.txt",
      "cdrom0:\\..\\outside.txt;1",
      "mc0:BASLUS/../../outside.txt",
      "..\\outside.txt",
      "host0:C:/Windows/x",     // a drive name as the first element
      "host0:c:x",
      "cdrom0:Z:\\x",
      "C:/Windows/x",           // a drive path of its own: not followed
      "c:\\outside.txt",
      "rom0:ROMVER",            // served from memory
      "pfs0:x",                 // no known device
      "mc1:x",
      "C:x",
      "",
  };
  for (const char* guest : refused) {
    fs::path out = "stale";
    EXPECT_FALSE(resolve(guest, out)) << guest;
    EXPECT_TRUE(out.empty()) << guest;
  }
}

// Joining a name to an empty root would give a relative path, which the system takes from the
// current folder. Only the root of the device in use has to be set, as the last call shows.
TEST_F(ResolveHostPath, RefusesAnEmptyRoot) {
  fs::path out;
  EXPECT_FALSE(resolveHostPath("host0:x", "", cd, mc, out));
  EXPECT_FALSE(resolveHostPath("cdrom0:x", host, "", mc, out));
  EXPECT_FALSE(resolveHostPath("mc0:x", host, cd, "", out));
  EXPECT_TRUE(resolveHostPath("host0:x", host, "", "", out));
}

TEST_F(ResolveHostPath, AsksTheOverlayFirstForDiscPaths) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(DiscOverlay::setFolder(dir.path() / "undub"));
  fs::path out;
  ASSERT_TRUE(resolve("cdrom0:\\DATA\\OTHER.BIN;1", out));
  EXPECT_EQ(out, dir.path() / "undub" / "DATA" / "OTHER.BIN");
  ASSERT_TRUE(resolve("data/other.bin", out));
  EXPECT_EQ(out, dir.path() / "undub" / "DATA" / "OTHER.BIN");
  ASSERT_TRUE(resolve("cdrom0:\\DATA\\FILE.BIN;1", out));  // not in the overlay
  EXPECT_EQ(out, cd / "DATA" / "FILE.BIN");
  ASSERT_TRUE(resolve("host0:DATA/OTHER.BIN", out));      // other devices do not ask it
  EXPECT_EQ(out, host / "DATA" / "OTHER.BIN");
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[disc] data/other.bin: the overlay's "), std::string::npos) << said;
  EXPECT_NE(said.find(" (file system)\n"), std::string::npos) << said;
}

TEST_F(ResolveHostPath, LooksUpMissingNamesIgnoringCase) {
  struct Case {
    std::string guest;
    fs::path want;
  };
  const Case cases[] = {
      {"cdrom0:\\MIXED\\SUB\\VOICE.VAG;1", cd / "Mixed" / "Sub" / "voice.vag"},
      {"cdrom0:mixed/sub/Voice.Vag", cd / "Mixed" / "Sub" / "voice.vag"},
      {"cdrom0:\\data\\file.bin", cd / "DATA" / "FILE.BIN"},
      // A new file keeps the guest's spelling below the folders that exist.
      {"cdrom0:MIXED/SUB/NEW.VAG", cd / "Mixed" / "Sub" / "NEW.VAG"},
      {"cdrom0:MIXED/NEWDIR/New.vag", cd / "Mixed" / "NEWDIR" / "New.vag"},
      // An exact name wins over other spellings.
      {"host0:Save.dat", host / "Save.dat"},
      {"host0:SAVE.DAT", host / "SAVE.DAT"},
      {"host0:Dup/x", host / "Dup" / "x"},
  };
  for (const Case& c : cases) {
    fs::path out;
    ASSERT_TRUE(resolve(c.guest, out)) << c.guest;
    EXPECT_EQ(out, c.want) << c.guest;
  }
}

TEST_F(ResolveHostPath, RefusesANameThatSeveralEntriesMatch) {
  // "host0:dUP/new.bin" fails although new.bin exists in neither folder: dUP fits both Dup and
  // DUP, so there is no single place for the new file.
  for (const char* guest : {"host0:save.dat", "host0:Save.DAT", "host0:dup/x", "host0:dUP/new.bin"}) {
    fs::path out = "stale";
    EXPECT_FALSE(resolve(guest, out)) << guest;
    EXPECT_TRUE(out.empty()) << guest;
  }
}

}  // namespace
