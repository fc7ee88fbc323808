/*
 * Checks how the launcher works out what is installed under a base folder, how it writes a
 * variant's setting, and its size and free-space helpers. The fixture builds a made-up game record
 * and registers its address with the launcher; each fixture test then lays out files in a
 * temporary folder and compares the answers. The registered record and the settings overrides
 * outlive a single test, so both are put back around each one.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/install_state.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "tests/launcher/sha1sum.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::readFile;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// The explicit length of 18 keeps the trailing NUL, which a plain conversion from the literal
// would drop: 1 + 16 + 1 bytes. The literal is split after \x7f because the E of ELF would
// otherwise be read as another hex digit.
const std::string kBoot = std::string("\x7f" "ELF release boot\0", 18);
const std::string kOtherBoot = "\x7f" "ELF another release";

// A made-up game with two variants of two and one files; its digests are
// taken from the fixture's own files by sha1sum.
class InstallStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_.file("boot"), kBoot);
    writeFile(dir_.file("other"), kOtherBoot);
    bootSha1_ = zant::test::sha1sumOf(dir_.file("boot"));
    otherSha1_ = zant::test::sha1sumOf(dir_.file("other"));
    game_.id = "statetest";
    game_.envPrefix = "STATETEST";
    game_.bootElf = "SLUS_999.17";
    // The digest strings are fixture members so that this pointer stays valid for the whole test.
    game_.bootElfSha1 = bootSha1_.c_str();
    game_.plainReleaseAccepted = true;
    GameVariant a;
    a.key = "alt";
    a.files = {{"DATA/ONE.BIN", 100, ""}, {"TWO.BIN", 33, ""}};
    a.settingsLine = "game.voices=japanese";
    GameVariant b;
    b.key = "";
    b.files = {{"THREE.BIN", 7, ""}};
    b.settingsLine = "no equals sign";
    game_.variants = {a, b};
    game_.defaultSettings = "; defaults\n[game]\nvoices = english   ; which voices\n";
    zant::launcher::testing::setGameInfo(&game_);
    zant::settings::testing::reset();
  }
  void TearDown() override {
    // game_ dies with the fixture, so the launcher must not be left holding its address.
    zant::launcher::testing::setGameInfo(nullptr);
    zant::settings::testing::reset();
  }

  // Files of a variant into a folder, each `shortBy` bytes short.
  void putVariant(int index, const fs::path& folder, size_t shortBy = 0) {
    for (const GameFile& f : game_.variants[size_t(index)].files) {
      const fs::path p = folder / f.name;
      fs::create_directories(p.parent_path());
      // shortBy must not exceed the smallest file of the variant, since the subtraction is
      // unsigned and would wrap. With shortBy 1, variant 0 gets files of 99 and 32 bytes.
      writeFile(p.string(), std::string(f.size - shortBy, 'v'));
    }
  }

  // Must be declared before base_, whose initializer uses it.
  TempDir dir_;
  fs::path base_ = dir_.path() / "base";
  std::string bootSha1_, otherSha1_;
  GameInfo game_;
};

}  // namespace

TEST_F(InstallStateTest, Table) {
  enum Boot { NoBoot, Release, Other };
  enum Files { Absent, Full, OneShort };
  struct Case {
    const char* name;
    bool cnf;
    Boot boot;
    bool plainAccepted;
    bool variantBootDigest;  // variant 0 names the other release's boot digest
    Files inGame;            // variant 0's files in game
    Files beside;            // variant 0's files in game/alt
    bool emptyExpectedDigest;
    bool installed;
    // Index of the variant found in the game folder itself, or -1 for none; kept lists the indices
    // found complete in their own subfolders.
    int variant;
    std::vector<int> kept;
  };
  // Two rows differ mainly in who names the boot digest. With another release's boot file and no
  // variant digest, nothing counts as installed and no variant is reported, although all its files
  // are there. When variant 0 names that digest, the same boot file gives an install of variant 0,
  // even with the plain release refused.
  const Case cases[] = {
      {"empty base", false, NoBoot, true, false, Absent, Absent, false, false, -1, {}},
      {"everything but SYSTEM.CNF", false, Release, true, false, Full, Full, false, false, -1, {}},
      {"the plain release", true, Release, true, false, Absent, Absent, false, true, -1, {}},
      {"another release's boot file", true, Other, true, false, Full, Full, false, false, -1, {}},
      {"no boot file", true, NoBoot, true, false, Absent, Absent, false, false, -1, {}},
      {"no boot file while the expected digest is empty", true, NoBoot, true, false, Absent, Absent, true, false, -1,
       {}},
      {"plain release not accepted", true, Release, false, false, Full, Absent, false, false, -1, {}},
      {"a variant's own boot digest", true, Other, false, true, Full, Absent, false, true, 0, {}},
      {"variant installed as the game", true, Release, true, false, Full, Absent, false, true, 0, {}},
      {"variant kept beside", true, Release, true, false, Absent, Full, false, true, -1, {0}},
      {"variant in both places", true, Release, true, false, Full, Full, false, true, 0, {0}},
      {"a file one byte short in game", true, Release, true, false, OneShort, Absent, false, true, -1, {}},
      {"a file one byte short beside", true, Release, true, false, Absent, OneShort, false, true, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the previous case would otherwise count towards this one.
    fs::remove_all(base_);
    const fs::path game = gameDir(base_);
    fs::create_directories(game);
    if (c.cnf) writeFile((game / "SYSTEM.CNF").string(), "BOOT2 = cdrom0:\\SLUS_999.17;1\n");
    if (c.boot != NoBoot) writeFile((game / "SLUS_999.17").string(), c.boot == Release ? kBoot : kOtherBoot);
    if (c.inGame != Absent) putVariant(0, game, c.inGame == OneShort ? 1 : 0);
    if (c.beside != Absent) putVariant(0, game / "alt", c.beside == OneShort ? 1 : 0);
    // All three record fields are set for each case, so no change carries over from the last. The
    // launcher holds the address of game_, so it sees the edits without a new registration.
    game_.plainReleaseAccepted = c.plainAccepted;
    game_.variants[0].bootElfSha1 = c.variantBootDigest ? otherSha1_.c_str() : "";
    game_.bootElfSha1 = c.emptyExpectedDigest ? "" : bootSha1_.c_str();

    const InstallState s = installState(base_);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.variant, c.variant);
    EXPECT_EQ(s.keptBeside, c.kept);
  }
}

TEST_F(InstallStateTest, VariantsAreTakenInOrder) {
  const fs::path game = gameDir(base_);
  fs::create_directories(game);
  // An empty SYSTEM.CNF is enough here: the install is still expected to count.
  writeFile((game / "SYSTEM.CNF").string(), "");
  writeFile((game / "SLUS_999.17").string(), kBoot);
  // Variant 1 is written first, yet 0 is the expected answer: the order in the record decides, not
  // the order of writing.
  putVariant(1, game);
  putVariant(0, game);
  putVariant(1, game / "alt");  // the second variant has no key: never kept beside
  putVariant(0, game / "alt");
  const InstallState s = installState(base_);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.variant, 0);
  EXPECT_EQ(s.keptBeside, std::vector<int>{0});

  // Variant 0 is now incomplete in the game folder, so the search moves on to variant 1, whose
  // THREE.BIN is still there.
  fs::remove(game / "TWO.BIN");
  EXPECT_EQ(installState(base_).variant, 1);
}

TEST_F(InstallStateTest, VariantFilesPresent) {
  const fs::path folder = dir_.path() / "v";
  GameVariant none;
  // A variant that lists no files must not count as present, though a bare check that no listed
  // file is missing would pass.
  EXPECT_FALSE(variantFilesPresent(folder, none));
  EXPECT_FALSE(variantFilesPresent(folder, game_.variants[0]));
  putVariant(0, folder);
  EXPECT_TRUE(variantFilesPresent(folder, game_.variants[0]));
  // A link to a file of the right size counts; a folder in a file's place does not.
  fs::rename(folder / "TWO.BIN", folder / "real.bin");
  fs::create_symlink(folder / "real.bin", folder / "TWO.BIN");
  EXPECT_TRUE(variantFilesPresent(folder, game_.variants[0]));
  fs::remove(folder / "TWO.BIN");
  fs::create_directory(folder / "TWO.BIN");
  EXPECT_FALSE(variantFilesPresent(folder, game_.variants[0]));
}

TEST_F(InstallStateTest, Paths) {
  EXPECT_EQ(gameDir(base_), base_ / "game");
  EXPECT_EQ(stagingDir(base_), base_ / "game" / "setup.partial");
  EXPECT_EQ(gameElfPath(), "game/SLUS_999.17");

  const fs::path staging = stagingDir(base_);
  fs::create_directories(staging / "a" / "b");
  writeFile((staging / "a" / "b" / "f").string(), "x");
  // The staging folder lies inside the game folder, so this neighbour shows that the removal goes
  // no further than setup.partial.
  writeFile((gameDir(base_) / "SYSTEM.CNF").string(), "kept");
  removeStaging(base_);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(readFile((gameDir(base_) / "SYSTEM.CNF").string()), "kept");
  removeStaging(base_);  // nothing left to remove: no error
  removeStaging(dir_.path() / "missing");
}

TEST_F(InstallStateTest, ApplyVariantSetting) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no settings file
    int index;
    bool ok;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"missing file: the defaults with the line", std::nullopt, 0, true,
       "; defaults\n[game]\nvoices = japanese   ; which voices\n"},
      {"key replaced in place, line ends kept", "[game]\r\nvoices = english\r\nfov = 90\r\n", 0, true,
       "[game]\r\nvoices = japanese\r\nfov = 90\r\n"},
      {"missing section added", "[display]\nfov = 90\n", 0, true, "[display]\nfov = 90\n\n[game]\nvoices = japanese\n"},
      {"index below range", "[game]\nvoices = english\n", -1, false, "[game]\nvoices = english\n"},
      {"index above range", "[game]\nvoices = english\n", 2, false, "[game]\nvoices = english\n"},
      {"a line without an equals sign", "[game]\nvoices = english\n", 1, false, "[game]\nvoices = english\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful case leaves an override of "japanese" behind, which would make the refused
    // cases after it fail their "(none)" check.
    zant::settings::testing::reset();
    TempDir dir;
    const fs::path file = dir.path() / "settings.ini";
    if (c.before) writeFile(file.string(), *c.before);
    EXPECT_EQ(applyVariantSetting(file, c.index), c.ok);
    // Refused cases must leave the file byte for byte as it was; an optional lets a file that
    // doesn't exist be compared too.
    EXPECT_EQ(fs::exists(file) ? std::optional<std::string>(readFile(file.string())) : std::nullopt, c.after);
    EXPECT_FALSE(fs::exists(dir.path() / "settings.ini.new"));
    // Success must also set the value for the running process, and a refusal must not.
    const char* now = zant::settings::overrideValue("game.voices");
    EXPECT_EQ(now ? std::string(now) : std::string("(none)"), c.ok ? "japanese" : "(none)");
  }
}

TEST_F(InstallStateTest, ApplyVariantSettingThatCannotWriteLeavesTheFile) {
  const fs::path file = dir_.path() / "settings.ini";
  writeFile(file.string(), "[game]\nvoices = english\n");
  fs::create_directory(dir_.path() / "settings.ini.new");  // the sibling cannot be created
  EXPECT_FALSE(applyVariantSetting(file, 0));
  EXPECT_EQ(readFile(file.string()), "[game]\nvoices = english\n");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "settings.ini.new"));
  // The override must not be set when the file could not be written, or the process and the file
  // would disagree.
  EXPECT_EQ(zant::settings::overrideValue("game.voices"), nullptr);
}

TEST(FormatGiB, Cases) {
  struct Case {
    uint64_t bytes;
    const char* format;
    const char* text;
  };
  // The unit is 2^30 bytes: 1610612736 / 1073741824 = 1.5. One byte under 1 GiB rounds up to 1.00,
  // and 2^40 + 2^39 bytes stay in GiB as 1536.0 instead of moving to a larger unit.
  const Case cases[] = {
      {0, "%.1f", "0.0"},
      {1610612736ull, "%.1f", "1.5"},
      {3543348019ull, "%.2f", "3.30"},
      {1073741823ull, "%.2f", "1.00"},
      {(1ull << 40) + (1ull << 39), "%.1f", "1536.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatGiB(c.bytes, c.format), c.text) << c.bytes;
  // A null locale only queries. Formatting must leave the process in the "C" numeric locale, where
  // the decimal sign is a dot.
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
}

TEST(FreeBytes, NearestExistingFolder) {
  TempDir dir;
  // Debian's stat reports the same figures: available blocks times block size.
  const zant::test::ProcessResult r =
      zant::test::runProcess("/usr/bin/stat", {"stat", "-f", "-c", "%a %S", dir.path().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The output is two numbers with a space between. The first stoull stops at the space, and the
  // second starts just after it.
  const uint64_t blocks = std::stoull(r.out), blockSize = std::stoull(r.out.substr(r.out.find(' ') + 1));
  const uint64_t want = blocks * blockSize;
  const uint64_t got = freeBytes(dir.path() / "not" / "yet" / "made");
  ASSERT_GT(got, 0u);
  // Other programs write to the same drive meanwhile: within 256 MiB.
  const uint64_t slack = 256ull << 20;
  EXPECT_LE(got, want + slack);
  // The slack is added to got, not taken from want, because the unsigned subtraction would wrap on
  // a drive with under 256 MiB free.
  EXPECT_GE(got + slack, want);
  // Asking for the free space must not create the folders it was asked about.
  EXPECT_FALSE(fs::exists(dir.path() / "not"));
}
