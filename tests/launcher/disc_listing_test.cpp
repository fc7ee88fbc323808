/*
 * Checks how a folder or disc image is recognised as a supported game: SYSTEM.CNF names the boot
 * file, its name gives the serial, its digest the release or variant, and the other files' names
 * and sizes must point to the same variant. TestRelease supplies a made-up game record with files
 * to match, and writeTree puts them on disk. ReadDiscCases turns each changed tree into an image
 * as well, so readDisc is held to the same outcome on both. The folder tests then cover what only
 * a host file system brings: letter case, odd bytes, links, permissions and the extras of an
 * installed game.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "launcher/disc.h"
#include "launcher/sha1.h"
#include "launcher/text.h"
#include "runtime/game_identity.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::patternBytes;

namespace {

// The folder wording; an image with the same trouble gets kNotAGameDisc instead. Both also stand
// for a SYSTEM.CNF that is there but names no usable boot file.
const std::string kNoSystemCnf =
    "there is no SYSTEM.CNF in this folder: choose the folder that holds the disc's files";
const std::string kNotAGameDisc = "this is not a PlayStation 2 game disc (it has no SYSTEM.CNF that boots a game)";
const std::string kBootCnf = "BOOT2 = cdrom0:\\SLUS_999.17;1\r\nVER = 1.00\r\nVMODE = NTSC\r\n";

using Files = std::map<std::string, std::string>;  // relative host path -> content

std::string sha1Of(const std::string& bytes) {
  Sha1 s;
  s.update(bytes.data(), bytes.size());
  return s.hex();
}

// Makes comparisons independent of listing order. A name listed twice collapses into one, which is
// why check also compares totalBytes.
std::set<std::string> namesOf(const std::vector<DiscFile>& files) {
  std::set<std::string> out;
  for (const DiscFile& f : files) out.insert(f.name);
  return out;
}

// A synthetic disc of the test release: its boot file and two variants, one
// that keeps the release's boot file (files only) and one with a boot file
// of its own.
struct TestRelease {
  // Both boot files have the same length, so their size can't tell them apart and only the digest
  // does.
  std::string boot = patternBytes(150000, 11);
  std::string altBoot = patternBytes(150000, 12);
  GameInfo game;
  std::string bootDigest, altBootDigest;

  // The record holds c_str() pointers into this object's digest strings; a copy's record would
  // still point into the original.
  TestRelease(const TestRelease&) = delete;
  TestRelease() {
    bootDigest = sha1Of(boot);
    altBootDigest = sha1Of(altBoot);
    game.title = "Testing Game";
    game.serial = "SLUS-99917";
    game.region = "US";
    game.bootElf = "SLUS_999.17";
    // The digests must be computed before this and left unchanged afterwards, or the pointer goes
    // stale.
    game.bootElfSha1 = bootDigest.c_str();
    GameVariant voices;
    voices.key = "altv";
    // The record spells this name in lower case while the disc has K_VOICE.BIN, so matching has to
    // ignore letter case.
    voices.files = {GameFile{"k_voice.bin", 3000, ""}, GameFile{"DATA/K_BGM.BIN", 1200, ""}};
    GameVariant rebuilt;
    rebuilt.key = "rebuilt";
    rebuilt.files = {GameFile{"K_ALT.BIN", 500, ""}};
    rebuilt.bootElfSha1 = altBootDigest.c_str();
    GameVariant empty;  // no files: never identified
    GameVariant rebuiltAgain;  // shares the boot file of `rebuilt`
    rebuiltAgain.key = "rebuilt2";
    rebuiltAgain.files = {GameFile{"K_ALT2.BIN", 600, ""}};
    rebuiltAgain.bootElfSha1 = altBootDigest.c_str();
    // The order is part of the tests, as variants are reported by index: voices is 0, rebuilt 1,
    // the empty one 2 and rebuiltAgain 3.
    game.variants = {voices, rebuilt, empty, rebuiltAgain};
  }

  // K_BGM.BIN has the size the first variant wants, but K_VOICE.BIN is 2999 bytes instead of 3000,
  // so the plain disc comes within one byte of variant 0 and must still be reported as -1.
  Files plain() const {
    return {{"SYSTEM.CNF", kBootCnf},
            {"SLUS_999.17", boot},
            {"K_VOICE.BIN", patternBytes(2999, 13)},
            {"DATA/K_BGM.BIN", patternBytes(1200, 14)},
            {"DATA/MAP/FIELD.BIN", patternBytes(70000, 15)}};
  }
};

// Can be called again on the same root to add files to a tree that is already there.
void writeTree(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  for (const auto& [name, bytes] : files) zant::test::putFile(root / name, bytes);
}

}  // namespace

TEST(DiscIdentity, ParseBoot2) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The first BOOT2 in the text decides, even inside another word or a remark, and its value needs
  // a device with a colon. The result is what follows the last slash or backslash, up to the
  // semicolon, without trailing blanks and in upper case: "cdrom0:\DATA\BOOT\SLUS_999.17;1" gives
  // "SLUS_999.17". Anything else gives an empty string.
  const Case cases[] = {
      {"BOOT2 = cdrom0:\\SLUS_999.17;1", "SLUS_999.17"},
      {"boot2 = cdrom0:\\slus_999.17;1\r\nVER = 1.00", "SLUS_999.17"},
      {"VER = 1.00\nBOOT2=cdrom0:/ABCD_123.45 ;1\n", "ABCD_123.45"},
      {"BOOT2 = cdrom0:\\DATA\\BOOT\\SLUS_999.17;1", "SLUS_999.17"},
      {"BOOT2 = cdrom0:\\SLUS_999.17\t;1", "SLUS_999.17"},
      {"BOOT2 = cdrom0:\\SLUS_999.17", "SLUS_999.17"},
      {"XBOOT2 = cdrom0:\\SLUS_999.17;1", "SLUS_999.17"},
      {"BOOT2 = SLUS_999.17;1", ""},
      {"BOOT2 = cdrom0:\\", ""},
      {"; BOOT2 needs a device\nBOOT2 = cdrom0:\\SLUS_999.17;1", ""},
      {"BOOT = cdrom0:\\SLUS_999.17;1", ""},
      {"BOOT", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseBoot2(c.text), c.want) << c.text;
}

TEST(DiscIdentity, BootSerial) {
  // Underscores become hyphens and dots are dropped, with no check of the name's shape: "A_B_C..D"
  // becomes "A-B-CD".
  EXPECT_EQ(bootSerial("SLUS_999.17"), "SLUS-99917");
  EXPECT_EQ(bootSerial("ABCD_123.45"), "ABCD-12345");
  EXPECT_EQ(bootSerial("A_B_C..D"), "A-B-CD");
  EXPECT_EQ(bootSerial(""), "");
}

TEST(DiscIdentity, InstallExtras) {
  const TestRelease r;
  // Names are expected in their upper-case disc form, so the record's key "altv" matches "ALTV",
  // while "mc0" is not taken for a memory card folder.
  for (const char* yes : {"MC0", "MC1", "SETUP.PARTIAL", "ALTV", "REBUILT"}) EXPECT_TRUE(isInstallExtra(yes, r.game)) << yes;
  for (const char* no : {"mc0", "MC2", "SETUP", "GAME", "", "ALTV2", "SYSTEM.CNF"})
    EXPECT_FALSE(isInstallExtra(no, r.game)) << no;
  EXPECT_FALSE(isInstallExtra("ALTV", GameInfo())) << "variant keys come from the record";
}

// The result is an index into game.variants, or -1. A variant counts only when each of its files
// is listed under its full relative name with the exact size.
TEST(DiscIdentity, IdentifyVariant) {
  const TestRelease r;
  // Host path and offset stay blank, as only name and size matter here.
  auto file = [](const char* name, uint64_t size) { return DiscFile{name, {}, 0, size}; };
  struct Case {
    const char* label;
    std::vector<DiscFile> files;
    int want;
  };
  // With nothing listed the answer must be -1 even though the variant without files has nothing
  // missing. In the last case the 1-byte K_VOICE.BIN does not rule out variant 0, because another
  // entry of that name has the wanted 3000 bytes.
  const Case cases[] = {
      {"nothing listed", {}, -1},
      {"both files of the first", {file("K_VOICE.BIN", 3000), file("DATA/K_BGM.BIN", 1200)}, 0},
      {"one byte short", {file("K_VOICE.BIN", 2999), file("DATA/K_BGM.BIN", 1200)}, -1},
      {"one missing", {file("K_VOICE.BIN", 3000)}, -1},
      {"in another folder", {file("K_VOICE.BIN", 3000), file("K_BGM.BIN", 1200)}, -1},
      {"the second", {file("K_ALT.BIN", 500)}, 1},
      {"both: the first in list order wins", {file("K_ALT.BIN", 500), file("K_VOICE.BIN", 3000),
                                              file("DATA/K_BGM.BIN", 1200)}, 0},
      {"a second copy with the right size", {file("K_VOICE.BIN", 1), file("K_VOICE.BIN", 3000),
                                             file("DATA/K_BGM.BIN", 1200)}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(identifyVariant(c.files, r.game), c.want) << c.label;
}

// The same synthetic discs, as a folder and as an image made by genisoimage.
class ReadDiscCases : public ::testing::Test {
 protected:
  struct Case {
    const char* label;
    // Edits the plain release's files in memory before they are written out.
    std::function<void(Files&)> change;
    int variant;             // when accepted
    std::string folderError;  // "" when accepted
    std::string imageError;
  };

  // Writes the changed tree, builds an image from it and runs readDisc on both. The two may differ
  // only in the error wording, so one variant and one set of files serve for both.
  void check(const Case& c, const GameInfo& game) {
    SCOPED_TRACE(c.label);
    Files files = release_.plain();
    c.change(files);
    const fs::path folder = dir_.path() / "folder";
    // The cases of a test share dir_, so a file that an earlier case added would otherwise turn up
    // in this one.
    fs::remove_all(folder);
    writeTree(folder, files);
    const fs::path image = dir_.path() / "disc.iso";
    fs::remove(image);
    // The -l option lets genisoimage keep names of up to 31 characters instead of cutting them to
    // 8.3.
    zant::test::makeIsoWithGenisoimage(folder, image, {"-l"});

    for (const fs::path& path : {folder, image}) {
      const bool isImage = path == image;
      SCOPED_TRACE(isImage ? "image" : "folder");
      DiscListing listing;
      listing.variant = -1;
      std::string error;
      const bool ok = readDisc(path, listing, error, game);
      const std::string& wantError = isImage ? c.imageError : c.folderError;
      // Path and kind are checked before the outcome, so readDisc has to fill them in even when it
      // refuses the disc.
      EXPECT_EQ(listing.path, path);
      EXPECT_EQ(listing.isImage, isImage);
      if (wantError.empty()) {
        // A failed ASSERT leaves only this call of check; the caller's loop still runs the
        // remaining cases.
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(listing.variant, c.variant);
        uint64_t total = 0;
        std::set<std::string> want;
        for (const auto& [name, bytes] : files) {
          total += bytes.size();
          want.insert(name);
        }
        EXPECT_EQ(namesOf(listing.files), want);
        EXPECT_EQ(listing.totalBytes, total);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, wantError);
      }
    }
  }

  zant::test::TempDir dir_;
  TestRelease release_;
};

TEST_F(ReadDiscCases, IdentityOfFoldersAndImages) {
  const TestRelease& r = release_;
  const std::string otherRelease =
      "this is ABCD-12345, not Testing Game (US) SLUS-99917. Only that release is supported.";
  const std::string unreadable = "the disc's SLUS_999.17 could not be read";
  const std::string mixed =
      "this disc's SLUS_999.17 and its other files are not of the same version: a damaged or modified copy";
  // The message quotes the digest of the file found, not the one wanted, hence the extra "x" here
  // as in the case that uses it.
  const std::string wrongDigest = "this disc's SLUS_999.17 is not the one this build was made from (SHA-1 " +
                                  sha1Of(r.boot + "x") + "): another pressing, or a damaged or modified copy";
  // A disc is accepted when its boot file's digest and its other files agree on the same variant.
  // The first variant has no digest of its own and so goes with the release's boot file: growing
  // K_VOICE.BIN from 2999 to 3000 bytes is enough to turn -1 into 0.
  const std::vector<Case> cases = {
      {"the release", [](Files&) {}, -1, "", ""},
      {"the release with the first variant's files",
       [](Files& f) { f["K_VOICE.BIN"] = patternBytes(3000, 21); }, 0, "", ""},
      {"a variant with a boot file of its own",
       [&](Files& f) {
         // This digest belongs to variants 1 and 3. K_ALT2.BIN with 600 bytes identifies 3, which
         // is also what the digest resolves to, so the disc is accepted.
         f["SLUS_999.17"] = r.altBoot;
         f["K_ALT2.BIN"] = patternBytes(600, 22);
       },
       3, "", ""},
      {"a boot file two variants share stands for the last of them",
       [&](Files& f) {
         // Here K_ALT.BIN with 500 bytes identifies variant 1 while the shared digest resolves to
         // 3, so the disc is refused as mixed.
         f["SLUS_999.17"] = r.altBoot;
         f["K_ALT.BIN"] = patternBytes(500, 22);
       },
       -1, mixed, mixed},
      {"the second variant's boot file without its files",
       [&](Files& f) { f["SLUS_999.17"] = r.altBoot; }, -1, mixed, mixed},
      {"the release's boot file with the second variant's files",
       [](Files& f) { f["K_ALT.BIN"] = patternBytes(500, 22); }, -1, mixed, mixed},
      {"another release",
       [](Files& f) {
         // The serial is compared before the boot file's digest: the content "other" matches no
         // digest either, yet the message is about the release.
         f["SYSTEM.CNF"] = "BOOT2 = cdrom0:\\ABCD_123.45;1\r\n";
         f["ABCD_123.45"] = "other";
       },
       -1, otherRelease, otherRelease},
      {"boot file missing", [](Files& f) { f.erase("SLUS_999.17"); }, -1, unreadable, unreadable},
      {"boot file of another pressing", [&](Files& f) { f["SLUS_999.17"] = r.boot + "x"; }, -1, wrongDigest,
       wrongDigest},
      {"BOOT2 without a device", [](Files& f) { f["SYSTEM.CNF"] = "BOOT2 = SLUS_999.17;1\r\n"; }, -1, kNoSystemCnf,
       kNotAGameDisc},
      {"no SYSTEM.CNF", [](Files& f) { f.erase("SYSTEM.CNF"); }, -1, kNoSystemCnf, kNotAGameDisc},
      {"SYSTEM.CNF one level down",
       [](Files& f) {
         // Only a SYSTEM.CNF at the top counts; the copy one folder down is not searched for.
         f["DISC/SYSTEM.CNF"] = f["SYSTEM.CNF"];
         f.erase("SYSTEM.CNF");
       },
       -1, kNoSystemCnf, kNotAGameDisc},
  };
  for (const Case& c : cases) check(c, r.game);
}

TEST_F(ReadDiscCases, TheProductRecordRefusesTheSyntheticDisc) {
  // The record as the program fills it: the release's own digest and the
  // undub variant's files, neither of which this synthetic disc has.
  GameInfo product = release_.game;
  product.bootElfSha1 = skorvanhel2::identity::kBootElfSha1;
  GameVariant undub;
  undub.key = "undub";
  for (const auto& f : skorvanhel2::identity::kUndubFiles) undub.files.push_back(GameFile{f.name, f.size, f.sha1});
  // Replaces the test variants, so that no made-up digest or file can get the disc accepted.
  product.variants = {undub};
  // The serial matches, so the refusal comes from the digest, and the message shows that of the
  // synthetic boot file.
  const std::string refused = "this disc's SLUS_999.17 is not the one this build was made from (SHA-1 " +
                              release_.bootDigest + "): another pressing, or a damaged or modified copy";
  check(Case{"product record", [](Files&) {}, -1, refused, refused}, product);
}

TEST(DiscIdentity, NothingAtThePath) {
  zant::test::TempDir dir;
  DiscListing listing;
  std::string error;
  // The temporary TestRelease lives until the end of the full expression, so the digest pointers
  // in its record stay valid during the call.
  EXPECT_FALSE(readDisc(dir.path() / "missing", listing, error, TestRelease().game));
  EXPECT_EQ(error, "there is no such file or folder");
}

TEST(DiscIdentity, BootFileOverTheReadLimit) {
  zant::test::TempDir dir;
  TestRelease r;
  writeTree(dir.path(), r.plain());
  // One byte more than 64 MiB (0x4000000). The file is still listed, but reading it is refused,
  // which shows up as a boot file that could not be read.
  fs::resize_file(dir.path() / "SLUS_999.17", 0x4000001);  // sparse: nothing is written
  DiscListing listing;
  std::string error;
  EXPECT_FALSE(readDisc(dir.path(), listing, error, r.game));
  EXPECT_EQ(error, "the disc's SLUS_999.17 could not be read");

  fs::resize_file(dir.path() / "SLUS_999.17", 0x4000000);
  std::vector<uint8_t> data;
  // Drops the entries of the refused attempt, which hold the old size.
  listing.files.clear();
  // Uses listFolder because readDisc would refuse the lengthened boot file for its digest; only
  // the read limit is of interest here, and exactly 64 MiB must still pass.
  ASSERT_TRUE(listFolder(dir.path(), listing.files, error, r.game)) << error;
  EXPECT_TRUE(readDiscFile(listing, "SLUS_999.17", data));
  EXPECT_EQ(data.size(), 0x4000000u);
}

TEST(DiscFolder, NamesAndHostPaths) {
  zant::test::TempDir dir;
  const TestRelease r;
  const fs::path disc = dir.path() / "disc";
  // A lower-case system.cnf must be found as well, since the disc names are made from the host
  // names in upper case.
  writeTree(disc, {{"system.cnf", kBootCnf},
                   {"SLUS_999.17", r.boot},
                   {"sub/file.bin", "sub file"},
                   {"Sub2/Deeper/Mixed.Case", "mixed"},
                   {"empty", ""}});
  DiscListing listing;
  std::string error;
  ASSERT_TRUE(readDisc(disc, listing, error, r.game)) << error;
  std::map<std::string, DiscFile> byName;
  for (const DiscFile& f : listing.files) byName[f.name] = f;
  EXPECT_EQ(namesOf(listing.files),
            (std::set<std::string>{"SYSTEM.CNF", "SLUS_999.17", "SUB/FILE.BIN", "SUB2/DEEPER/MIXED.CASE", "EMPTY"}));
  // The host path keeps its own spelling; on a case-sensitive file system the upper-case disc name
  // would not open the file.
  EXPECT_EQ(byName["SUB/FILE.BIN"].hostPath, disc / "sub/file.bin");
  EXPECT_EQ(byName["SUB/FILE.BIN"].size, 8u);
  // In a folder each disc file is a host file of its own, so its data starts at 0; offsets matter
  // only within an image.
  EXPECT_EQ(byName["SUB/FILE.BIN"].offset, 0u);
  // Starts with a stray byte to show that reading replaces the buffer instead of adding to it. The
  // later read of EMPTY must likewise clear the 8 bytes of "sub file".
  std::vector<uint8_t> data{9};
  // The lookup ignores letter case, so the name need not be given in its disc form.
  ASSERT_TRUE(readDiscFile(listing, "sub/file.bin", data));
  EXPECT_EQ(std::string(data.begin(), data.end()), "sub file");
  ASSERT_TRUE(readDiscFile(listing, "EMPTY", data));
  EXPECT_TRUE(data.empty());
}

TEST(DiscFolder, InstalledGameFolderListsOnlyTheDisc) {
  zant::test::TempDir dir;
  const TestRelease r;
  const fs::path game = dir.path() / "game";
  Files files = r.plain();
  writeTree(game, files);
  // Save folders, a half-finished setup and the kept variants sit beside the disc's files in an
  // installed game and must not be listed, whichever letter case the host uses.
  writeTree(game, {{"mc0/SAVE1/DATA", "save"},
                   {"mc1/SAVE2/DATA", "save"},
                   {"setup.partial/SLUS_999.17", "half-copied"},
                   {"altv/K_VOICE.BIN", patternBytes(3000, 31)},
                   {"REBUILT/K_ALT.BIN", patternBytes(500, 32)},
                   {"DATA/MC0/KEEP.BIN", "disc data"}});
  // Extras are left out only at the top level; a folder named MC0 further down belongs to the
  // disc, so its file is expected.
  files["DATA/MC0/KEEP.BIN"] = "disc data";
  DiscListing listing;
  std::string error;
  ASSERT_TRUE(readDisc(game, listing, error, r.game)) << error;
  std::set<std::string> want;
  for (const auto& [name, bytes] : files) want.insert(name);
  EXPECT_EQ(namesOf(listing.files), want);
  EXPECT_EQ(listing.variant, -1) << "the variant kept beside it does not make the disc that variant";
}

TEST(DiscFolder, NamesThatBecomeOneDiscNameAreRefused) {
  const TestRelease r;
  // Needs a case-sensitive file system, where both spellings can exist side by side. The second
  // pair differs in the folder's case too, so the clash has to be found on the whole relative
  // path.
  const std::vector<std::pair<Files, std::string>> cases = {
      {{{"data.bin", "a"}, {"DATA.BIN", "b"}}, "DATA.BIN"},
      {{{"Sub/x.bin", "a"}, {"sub/X.BIN", "b"}}, "SUB/X.BIN"},
  };
  for (const auto& [extra, name] : cases) {
    zant::test::TempDir dir;
    Files files = r.plain();
    files.insert(extra.begin(), extra.end());
    writeTree(dir.path(), files);
    std::vector<DiscFile> listed;
    std::string error;
    EXPECT_FALSE(listFolder(dir.path(), listed, error, r.game));
    EXPECT_EQ(error, "the folder holds two files that are both " + name +
                         " on a disc (their names differ only in letter case)");
  }
  // Folders that differ only in case merge without a clash of files.
  zant::test::TempDir dir;
  // "Sub" and "SUB" both become SUB, but A.BIN and B.BIN stay distinct, so the listing must
  // succeed with both.
  Files files = r.plain();
  files["Sub/a.bin"] = "a";
  files["SUB/b.bin"] = "b";
  writeTree(dir.path(), files);
  std::vector<DiscFile> listed;
  std::string error;
  ASSERT_TRUE(listFolder(dir.path(), listed, error, r.game)) << error;
  EXPECT_TRUE(namesOf(listed).count("SUB/A.BIN"));
  EXPECT_TRUE(namesOf(listed).count("SUB/B.BIN"));
}

TEST(DiscFolder, HostNamesThatAreNotUtf8) {
  zant::test::TempDir dir;
  const TestRelease r;
  writeTree(dir.path(), r.plain());
  // None of these sequences is valid UTF-8: 0xFF never occurs in it, and 0xC3 needs a continuation
  // byte but is followed by "(", which has to survive as a character of its own.
  const fs::path bad = dir.path() / "bad\xFF\xC3(name\xC0\xAF\xED\xA0\x80.bin";
  zant::test::putFile(bad, "odd");
  zant::test::putFile(dir.path() / "dir\x80" / "in.bin", "inner");
  DiscListing listing;
  std::string error;
  ASSERT_TRUE(readDisc(dir.path(), listing, error, r.game)) << error;
  std::map<std::string, DiscFile> byName;
  for (const DiscFile& f : listing.files) byName[f.name] = f;
  // Two bad bytes, an overlong "/" and an encoded surrogate half.
  auto replacement = [](int n) {
    std::string out;
    while (n--) out += "\xEF\xBF\xBD";
    return out;
  };
  // Each bad byte gets its own replacement character: FF and C3 make the 2 before the bracket, C0
  // AF and ED A0 80 the 5 after NAME.
  const std::string kBadShown = "BAD" + replacement(2) + "(NAME" + replacement(5) + ".BIN";
  ASSERT_TRUE(byName.count(kBadShown)) << "bad bytes shown as U+FFFD";
  // The replacement can't be undone, so the file can be opened only through the raw bytes kept in
  // hostPath.
  EXPECT_EQ(byName[kBadShown].hostPath, bad);
  EXPECT_TRUE(byName.count("DIR\xEF\xBF\xBD/IN.BIN"));
  std::vector<uint8_t> data;
  ASSERT_TRUE(readDiscFile(listing, kBadShown, data));
  EXPECT_EQ(std::string(data.begin(), data.end()), "odd");
  // Listed names must be valid UTF-8 by now, so turning them back into paths may not throw.
  for (const DiscFile& f : listing.files) EXPECT_NO_THROW(pathFromUtf8(f.name)) << f.name;
}

TEST(DiscFolder, LinksAndOtherKinds) {
  zant::test::TempDir dir;
  const TestRelease r;
  const fs::path disc = dir.path() / "disc";
  writeTree(disc, r.plain());
  writeTree(dir.path() / "outside", {{"SECRET.BIN", "not on the disc"}});
  fs::create_directory_symlink(dir.path() / "outside", disc / "LINKED");
  // A link back to the disc's own root: a walk that followed it would go round in circles.
  fs::create_directory_symlink(disc, disc / "DATA/LOOP");
  fs::create_symlink(dir.path() / "outside/SECRET.BIN", disc / "ALIAS.BIN");
  fs::create_symlink(dir.path() / "nowhere", disc / "DANGLING.BIN");
  // A pipe is neither a file nor a folder, and opening one for reading would block until somebody
  // writes to it.
  ASSERT_EQ(mkfifo((disc / "PIPE").c_str(), 0600), 0);
  std::vector<DiscFile> files;
  std::string error;
  ASSERT_TRUE(listFolder(disc, files, error, r.game)) << error;
  std::set<std::string> want{"SYSTEM.CNF", "SLUS_999.17", "K_VOICE.BIN", "DATA/K_BGM.BIN", "DATA/MAP/FIELD.BIN",
                             "ALIAS.BIN"};
  EXPECT_EQ(namesOf(files), want) << "links to folders are not followed; a link to a file is its file";
}

// Lists `disc` as an ordinary user (root passes every permission check, so a
// root test process drops to "nobody" first) and exits 0 when the listing
// holds exactly `want`.
[[noreturn]] void listAsUser(const fs::path& disc, const std::set<std::string>& want, const GameInfo& game) {
  // The group has to go first, because after setuid the process no longer has the right to change
  // it. Exit code 3 sets this failure apart from a failed listing (1) and a wrong one (2).
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
  std::vector<DiscFile> files;
  std::string error;
  if (!listFolder(disc, files, error, game)) {
    std::fprintf(stderr, "listing failed: %s\n", error.c_str());
    std::_Exit(1);
  }
  const std::set<std::string> got = namesOf(files);
  // Goes to stderr, which gtest prints when the death test fails, so the names listed by the child
  // process can be seen.
  for (const std::string& name : got) std::fprintf(stderr, "listed %s\n", name.c_str());
  // Ends the process without exit handlers or static destructors, so the child does no cleanup
  // that belongs to the parent.
  std::_Exit(got == want ? 0 : 2);
}

TEST(DiscFolder, EntriesThatMayNotBeLookedAtAreLeftOut) {
  zant::test::TempDir dir;
  const TestRelease r;
  const fs::path disc = dir.path() / "disc";
  writeTree(disc, r.plain());
  writeTree(disc, {{"LOCKED/INSIDE.BIN", "x"}, {"NAMES_ONLY/UNSEEN.BIN", "y"}});
  // The child may run as another user, who must be able to enter the temporary folder to reach the
  // disc at all.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The folder itself can't be opened; the walk has to skip it and go on instead of failing the
  // whole listing.
  fs::permissions(disc / "LOCKED", fs::perms::none);
  // Names can be read, but nothing inside can be looked at.
  fs::permissions(disc / "NAMES_ONLY", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::set<std::string> want{"SYSTEM.CNF", "SLUS_999.17", "K_VOICE.BIN", "DATA/K_BGM.BIN",
                                   "DATA/MAP/FIELD.BIN"};
  // Runs in a child process, so giving up root there does not affect the tests that follow.
  EXPECT_EXIT(listAsUser(disc, want, r.game), ::testing::ExitedWithCode(0), "");
  // The rights are given back so that the temporary folder's content can be removed by an ordinary
  // user. EXPECT_EXIT lets the test go on after a failure, so this is reached either way.
  fs::permissions(disc / "LOCKED", fs::perms::owner_all);
  fs::permissions(disc / "NAMES_ONLY", fs::perms::owner_all);
}

TEST(DiscFolder, NotAFolder) {
  zant::test::TempDir dir;
  std::vector<DiscFile> files;
  std::string error;
  EXPECT_FALSE(listFolder(dir.path() / "missing", files, error));
  EXPECT_EQ(error, kNoSystemCnf);
  // The path exists this time but is a file; even being a proper SYSTEM.CNF does not help, and the
  // message is the same as for a missing folder.
  zant::test::putFile(dir.path() / "SYSTEM.CNF", kBootCnf);
  EXPECT_FALSE(listFolder(dir.path() / "SYSTEM.CNF", files, error));
  EXPECT_EQ(error, kNoSystemCnf);
}
