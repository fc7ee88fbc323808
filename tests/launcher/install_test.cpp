// The install into an install base from the synthetic disc: what lands
// where, what is copied and what the patch writes, and that a cancel, a bad
// disc, a failed move or an install that died leave "game" as it was.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "launcher/disc.h"
#include "launcher/driver.h"
#include "launcher/install.h"
#include "launcher/install_state.h"
#include "launcher/patch_variants.h"
#include "runtime/settings.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::DiscFiles;
using zant::test::readFile;
using zant::test::syntheticDisc;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

using ProgressCall = std::tuple<uint64_t, uint64_t, std::string>;

// What lies in the base before a run, turned into files by prepare(). VariantWithoutMenu lacks one
// game file, so putting an install back also has to restore an absence, not just old contents.
enum class Prior { Empty, Plain, Variant, PlainWithOldUndub, VariantWithoutMenu };

// Picks the voice files out of a release, to give the expected contents of game/undub. at() throws
// when a voice name is absent from the release, where operator[] on a map would have made an empty
// entry.
DiscFiles voices(const DiscFiles& from) {
  DiscFiles v;
  for (const std::string& name : syntheticDisc().voiceNames) v[name] = from.at(name);
  return v;
}

// Every regular file below a folder except in the named top-level folders.
DiscFiles treeWithout(const fs::path& folder, const std::set<std::string>& skipped) {
  // A folder that does not exist gives an empty map, so beside() can be compared before and after
  // a run even when there is no game/undub.
  DiscFiles out;
  if (!fs::exists(folder)) return out;
  for (const auto& [name, bytes] : zant::test::readTree(folder)) {
    // The part before the first slash decides: "mc0/SAVE0/DATA" is looked up as "mc0". A file at
    // the top has no slash, find() gives npos and the whole name is looked up.
    if (skipped.count(name.substr(0, name.find('/')))) continue;
    out[name] = bytes;
  }
  return out;
}

// Holds a temporary install base and the game's description for one test. The description is
// registered by address, and tests edit game_ after SetUp and expect the launcher to see it, so
// game_ has to be changed in place and never replaced by another object.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = syntheticDisc().game();
    zant::launcher::testing::setGameInfo(&game_);
    zant::settings::testing::reset();
  }
  // A test's rename hook may capture its locals by reference, and a failed ASSERT returns before
  // the test's own reset, so the hook is dropped here as well. The registered pointer has to go
  // too, since game_ dies with the fixture.
  void TearDown() override {
    zant::launcher::testing::setInstallRename({});
    zant::launcher::testing::setGameInfo(nullptr);
    zant::settings::testing::reset();
  }

  fs::path game() const { return gameDir(base_); }
  // The game's own files. The undub and the card have their own accessors, and the two setup
  // folders are left out so that a comparison made while an install is half done sees game files
  // alone.
  DiscFiles installed() const { return treeWithout(game(), {"undub", "mc0", "setup.partial", "setup.replaced"}); }
  DiscFiles beside() const { return treeWithout(game() / "undub", {}); }
  std::string card() const { return readFile((game() / "mc0" / "SAVE0" / "DATA").string()); }

  void prepare(Prior prior) {
    // Table-driven tests call this once per row, so the whole base goes first, with whatever the
    // row before left in it.
    fs::remove_all(base_);
    const auto& disc = syntheticDisc();
    // The save is there in every prior state, Empty included. This lets expectNoLeftovers() demand
    // after any run that the player's card came through untouched.
    zant::test::writeTree(game() / "mc0" / "SAVE0", {{"DATA", "the player's save"}});
    switch (prior) {
      case Prior::Empty:
        break;
      case Prior::Plain:
        zant::test::writeTree(game(), disc.plain);
        break;
      case Prior::Variant:
        zant::test::writeTree(game(), disc.variant);
        break;
      // The braces are needed: without them the jump to the next case label would skip the
      // initialisation of "old", which C++ does not allow.
      case Prior::PlainWithOldUndub: {
        zant::test::writeTree(game(), disc.plain);
        DiscFiles old;
        // The text differs from the voices of both releases, so a comparison can tell an undub
        // that was left alone from one that was replaced.
        for (const std::string& name : disc.voiceNames) old[name] = "an older undub's " + name;
        zant::test::writeTree(game() / "undub", old);
        break;
      }
      case Prior::VariantWithoutMenu:
        zant::test::writeTree(game(), disc.variant);
        fs::remove(game() / "DATA/MENU.BIN");
        break;
    }
  }

  // The outcome of one run. ok stays false when the source or the patch is already refused, and
  // error then holds the message of the step that refused.
  struct Run {
    bool ok = false;
    std::string error;
    std::vector<ProgressCall> progress;
  };
  // Goes the way of a whole install: open the source, recognise the patch if there is one, then
  // install. An empty patchFile leaves the Patch as constructed, which stands for no patch, and a
  // null answer lets the install go on to its end.
  Run run(const fs::path& disc, const fs::path& patchFile, bool keep,
          std::function<bool(const ProgressCall&)> answer = nullptr) {
    Run r;
    Source source;
    if (!openSource(disc, source, r.error)) return r;
    Patch patch;
    if (!patchFile.empty() && !recognisePatch(patchFile, patch, r.error)) return r;
    auto progress = [&](uint64_t done, uint64_t total, const std::string& label) {
      // Recorded before the answer is asked for, so the call at which a test cancels is in the
      // list too, and the answer can be given from the stored entry.
      r.progress.emplace_back(done, total, label);
      return answer ? answer(r.progress.back()) : true;
    };
    r.ok = install(base_, source, patch, keep, progress, r.error);
    return r;
  }

  // Holds after a success as well as after a failure that was handled: neither work folder remains
  // and the card is as prepare() wrote it.
  void expectNoLeftovers() {
    EXPECT_FALSE(fs::exists(stagingDir(base_)));
    EXPECT_FALSE(fs::exists(game() / kReplacedFolder));
    EXPECT_EQ(card(), "the player's save");
  }

  GameInfo game_;
  TempDir dir_;
  // Built from dir_, and members are initialised in the order they are declared, so dir_ has to
  // stay above it. The folder itself does not exist until prepare() writes into it.
  fs::path base_ = dir_.path() / "base";
};

// A set, so that a step reporting many times counts once and count() gives 0 or 1.
std::set<std::string> labelsOf(const std::vector<ProgressCall>& calls) {
  std::set<std::string> out;
  for (const auto& c : calls) out.insert(std::get<2>(c));
  return out;
}

// Takes the total from the first call of the copy step, and 0 when there was no such call. That 0
// is what the table in WhatLandsWhere expects where the disc has nothing to add.
uint64_t copyTotal(const std::vector<ProgressCall>& calls) {
  for (const auto& c : calls)
    if (std::get<2>(c) == "Copying the game") return std::get<1>(c);
  return 0;
}

// Sums the contents without rounding up to disc sectors, as the progress totals count file bytes.
uint64_t bytesOf(const DiscFiles& files) {
  uint64_t n = 0;
  for (const auto& [name, bytes] : files) n += bytes.size();
  return n;
}

}  // namespace

// Runs one install per row and checks it from three sides: the files on disk, the progress calls,
// and what installState() reads back from the base afterwards.
TEST_F(InstallTest, WhatLandsWhere) {
  const auto& disc = syntheticDisc();
  const DiscFiles plainVoices = voices(disc.plain), variantVoices = voices(disc.variant);
  const uint64_t plainBytes = bytesOf(disc.plain), variantDiscBytes = bytesOf(disc.variant);
  struct Case {
    const char* name;
    Prior prior;
    fs::path disc;
    bool patch;
    bool keep;
    // The files expected in "game" itself, which is the plain release whenever a variant is kept
    // beside it.
    const DiscFiles* game;
    const DiscFiles* beside;  // null: no game/undub
    uint64_t copied;          // the copy step's total; 0 when nothing is copied
    bool applies;             // a patch step
    // The installed variant's index as installState() reports it, with -1 for the plain release. A
    // variant kept in game/undub does not count here but is listed in kept.
    int variant;
    std::vector<int> kept;
  };
  // Has to be the same text that prepare() writes for PlainWithOldUndub, as one row expects the
  // old undub to survive byte for byte.
  const DiscFiles oldUndub = [&] {
    DiscFiles old;
    for (const std::string& name : disc.voiceNames) old[name] = "an older undub's " + name;
    return old;
  }();
  // The copy totals follow from what is missing. With a patch that is not kept, the voices are
  // left out of the copy because the patch writes them: plainBytes less the plain voices. With a
  // kept patch over an installed plain release nothing is copied, so 0, while over an empty base
  // or the variant the whole plain release is. A variant's disc kept beside the plain release
  // copies its voices alone, and without a plain release installed the keep choice has no effect.
  const Case cases[] = {
      {"plain image, empty base", Prior::Empty, disc.plainImage, false, true, &disc.plain, nullptr, plainBytes, false,
       -1, {}},
      {"plain folder, empty base", Prior::Empty, disc.plainFolder, false, true, &disc.plain, nullptr, plainBytes,
       false, -1, {}},
      {"plain image over the variant", Prior::Variant, disc.plainImage, false, true, &disc.plain, nullptr, plainBytes,
       false, -1, {}},
      {"plain image leaves an undub beside as it is", Prior::PlainWithOldUndub, disc.plainImage, false, true,
       &disc.plain, &oldUndub, plainBytes, false, -1, {}},
      {"the variant's own image, not kept", Prior::Empty, disc.variantImage, false, false, &disc.variant, nullptr,
       variantDiscBytes, false, 0, {}},
      {"the variant's own disc with keep but no plain release installed", Prior::Empty, disc.variantFolder, false,
       true, &disc.variant, nullptr, variantDiscBytes, false, 0, {}},
      {"the variant's own folder kept beside the plain release", Prior::Plain, disc.variantFolder, false, true,
       &disc.plain, &variantVoices, bytesOf(variantVoices), false, -1, {0}},
      {"the variant's own image replaces an older undub", Prior::PlainWithOldUndub, disc.variantImage, false, false,
       &disc.variant, nullptr, variantDiscBytes, false, 0, {}},
      {"plain image and patch, not kept: an older undub goes", Prior::PlainWithOldUndub, disc.plainImage, true,
       false, &disc.variant, nullptr, plainBytes - bytesOf(plainVoices), true, 0, {}},
      {"plain image and patch, kept beside the installed plain release", Prior::Plain, disc.plainImage, true, true,
       &disc.plain, &variantVoices, 0, true, -1, {0}},
      {"plain image and patch, kept, empty base", Prior::Empty, disc.plainImage, true, true, &disc.plain,
       &variantVoices, plainBytes, true, -1, {0}},
      {"plain image and patch, kept, the variant installed", Prior::Variant, disc.plainImage, true, true, &disc.plain,
       &variantVoices, plainBytes, true, -1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.prior);
    const Run r = run(c.disc, c.patch ? disc.patch : fs::path(), c.keep);
    // A failed ASSERT leaves the whole test, not just this row, so the rows after it do not run.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(zant::test::sameFiles(installed(), *c.game));
    if (c.beside) {
      EXPECT_TRUE(zant::test::sameFiles(beside(), *c.beside));
    } else {
      EXPECT_FALSE(fs::exists(game() / "undub"));
    }
    expectNoLeftovers();
    EXPECT_EQ(copyTotal(r.progress), c.copied);
    EXPECT_EQ(labelsOf(r.progress).count("Applying the patch"), c.applies ? 1u : 0u);
    // Guards the next line, as back() on an empty vector is undefined.
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(std::get<2>(r.progress.back()), "Finishing");
    // Read afresh from the folder, so it shows that the launcher recognises the result later,
    // without knowing of the run that made it.
    const InstallState s = installState(base_);
    EXPECT_TRUE(s.installed);
    EXPECT_EQ(s.variant, c.variant);
    EXPECT_EQ(s.keptBeside, c.kept);
  }
}

// Swaps the variant for the plain release while a hook notes the order of the moves out of the
// staging folder. The hook still does the real rename, so the install's result can be checked too.
TEST_F(InstallTest, BootFileIsMovedLastAndReadOnlyFilesAreReplaced) {
  const auto& disc = syntheticDisc();
  prepare(Prior::Variant);
  // On POSIX, replacing a file by rename takes write permission on its folder and not on the file.
  // A way of replacing that opened the old file for writing would fail here.
  for (const std::string& name : disc.voiceNames) fs::permissions(game() / name, fs::perms::owner_read);
  std::vector<std::string> moved;
  const fs::path staging = stagingDir(base_);
  zant::launcher::testing::setInstallRename([&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    // rfind with position 0 is a test for a prefix. It keeps out the moves that start elsewhere,
    // such as those setting the old files aside, and leaves names relative to the staging folder.
    if (from.native().rfind(staging.native(), 0) == 0) moved.push_back(from.lexically_relative(staging).string());
    fs::rename(from, to, ec);
  });
  const Run r = run(disc.plainImage, {}, false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(zant::test::sameFiles(installed(), disc.plain));
  // One move per file of the disc, with the boot file at the end. The set below has as many
  // entries as the list, so no name was moved twice.
  ASSERT_EQ(moved.size(), disc.plain.size());
  EXPECT_EQ(moved.back(), "SLUS_999.17");
  EXPECT_EQ(std::set<std::string>(moved.begin(), moved.end()).size(), moved.size());
}

// The source and the target are the same folder here, so copying would read from the files it
// replaces. The install succeeds without a single progress call.
TEST_F(InstallTest, TheGameFolderItselfIsNothingToCopy) {
  prepare(Prior::Plain);
  // The contents would be equal even after a needless copy onto itself. The write time shows that
  // the file was not rewritten.
  const auto before = fs::last_write_time(game() / "DATA/FIELD.BIN");
  Source source;
  std::string error;
  ASSERT_TRUE(openSource(game(), source, error)) << error;
  int calls = 0;
  // The comma operator counts the call and then yields true, so the install would not be cancelled
  // if it did report.
  ASSERT_TRUE(install(base_, source, [&](uint64_t, uint64_t, const std::string&) { return ++calls, true; }, error))
      << error;
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(zant::test::sameFiles(installed(), syntheticDisc().plain));
  EXPECT_EQ(fs::last_write_time(game() / "DATA/FIELD.BIN"), before);
  expectNoLeftovers();
}

// Every failure leaves "game" (and "game/undub") as they were, and neither
// the staging folder nor the folder of replaced files.
TEST_F(InstallTest, FailuresLeaveTheGameAsItWas) {
  const auto& disc = syntheticDisc();
  // The variant's disc as a folder with one bit of one voice file flipped. Names and sizes stay as
  // they were, so it takes the digest of the contents to show the damage.
  const fs::path spoiledFolder = dir_.path() / "spoiled";
  {
    DiscFiles files = disc.variant;
    std::string& ev = files["VOICE/EV000.VAG"];
    ev[1000] = char(ev[1000] ^ 1);
    zant::test::writeTree(spoiledFolder, files);
  }
  // Only a path so far. The loop below makes a new copy for the row that uses it, because that row
  // shortens the image while it is being read.
  const fs::path cutImage = dir_.path() / "cut.iso";
  const fs::path shortImage = dir_.path() / "short.iso";
  fs::copy_file(disc.plainImage, shortImage);
  // Cut inside the data of the file that lies last in the image.
  std::string lastFile;
  {
    std::vector<DiscFile> files;
    std::string error;
    ASSERT_TRUE(listImage(disc.plainImage, files, error, game_)) << error;
    // The listing need not be in the order of offsets, so the greatest offset is searched for.
    // Empty files are passed over since there is no data to cut in them.
    const DiscFile* last = &files[0];
    for (const DiscFile& f : files)
      if (f.offset > last->offset && f.size > 0) last = &f;
    // Leaves ten bytes of that file. Its record then promises more than the image holds, which is
    // what the expected message names.
    fs::resize_file(shortImage, last->offset + 10);
    lastFile = last->name;
  }
  const std::string spoiledDigest = zant::test::sha1Text(readFile((spoiledFolder / "VOICE/EV000.VAG").string()));

  // Makes a rename hook that refuses one staged name and passes the others on. The name is copied
  // into the hook, which is still used long after this call has returned. "undub" stands for the
  // kept variant's folder, moved as one.
  auto failMoveOf = [&](const std::string& name) {
    return [this, name](const fs::path& from, const fs::path& to, std::error_code& ec) {
      if (from == stagingDir(base_) / name) {
        // Reports through ec and leaves both paths alone, as a rename that failed would.
        ec = std::make_error_code(std::errc::permission_denied);
        return;
      }
      fs::rename(from, to, ec);
    };
  };
  struct Case {
    const char* name;
    Prior prior;
    fs::path disc;
    bool patch;
    bool keep;
    // The three hooks of a row, where null means nothing special: answer cancels or spoils the
    // source in mid-run, rename interferes with the moves, and record edits the game's description
    // before the run.
    std::function<bool(const ProgressCall&)> answer;
    zant::launcher::testing::RenameFn rename;
    std::function<void(GameInfo&)> record;
    std::string error;
  };
  // Asked of the library rather than written out, because the wording belongs to the platform.
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  // The rows go through the stages of an install in turn: cancelling, a bad source, a bad result
  // of the patch, failed moves and the last check. "cancelled while copying" goes on as long as
  // fewer than 6 << 20 = 6,291,456 bytes are done, so it stops with files already staged. "a patch
  // for another image" raises the expected size by 2048 bytes, one sector, so the untouched image
  // no longer matches it.
  const std::vector<Case> cases = {
      {"cancelled at once", Prior::Variant, disc.plainImage, false, true, [](const ProgressCall&) { return false; },
       nullptr, nullptr, "cancelled"},
      {"cancelled while copying", Prior::Variant, disc.plainFolder, false, true,
       [](const ProgressCall& c) { return std::get<0>(c) < (6u << 20); }, nullptr, nullptr, "cancelled"},
      {"cancelled while patching", Prior::Plain, disc.plainImage, true, false,
       [](const ProgressCall& c) { return std::get<2>(c) != "Applying the patch"; }, nullptr, nullptr, "cancelled"},
      {"an image cut short", Prior::Plain, shortImage, false, true, nullptr, nullptr, nullptr,
       "the disc image is cut short (an incomplete copy?): " + lastFile + " runs past its end"},
      {"an image cut while it is copied", Prior::Variant, cutImage, false, true,
       [&](const ProgressCall& c) {
         // Progress starts after openSource() has listed the image whole, so the cut cannot be
         // found while listing and has to show up as a failed read during the copy.
         if (std::get<0>(c) == 0) fs::resize_file(cutImage, 200000);
         return true;
       },
       nullptr, nullptr, "a read failed in DATA/FIELD.BIN (the disc image is cut short?)"},
      {"a voice file of the variant's disc damaged", Prior::Plain, spoiledFolder, false, false, nullptr, nullptr,
       nullptr,
       "the disc's VOICE/EV000.VAG is not Japanese voices's (SHA-1 " + spoiledDigest + "): a damaged or another copy"},
      {"the patch's result is not the variant's", Prior::Plain, disc.plainImage, true, false, nullptr, nullptr,
       [](GameInfo& g) { g.variants[0].files[1].sha1 = "0000000000000000000000000000000000000000"; },
       "the patch made a VOICE/BATTLE.VAG that is not Japanese voices's (SHA-1 " +
           zant::test::sha1Text(disc.variant.at("VOICE/BATTLE.VAG")) +
           "): the patch or the image it was applied to is not the one it is to be"},
      {"the boot file cannot be moved", Prior::VariantWithoutMenu, disc.plainImage, false, true, nullptr,
       failMoveOf("SLUS_999.17"), nullptr, "could not move SLUS_999.17 into place: " + denied},
      {"a data file cannot be moved", Prior::Variant, disc.plainFolder, false, true, nullptr,
       failMoveOf("VOICE/EV001.VAG"), nullptr, "could not move EV001.VAG into place: " + denied},
      {"the kept variant cannot be moved into place", Prior::PlainWithOldUndub, disc.plainImage, true, true, nullptr,
       failMoveOf("undub"), nullptr, "could not move undub into place: " + denied},
      {"the result does not read as installed", Prior::VariantWithoutMenu, disc.plainImage, false, true, nullptr,
       [this](const fs::path& from, const fs::path& to, std::error_code& ec) {
         // The move itself succeeds and the placed boot file is shortened afterwards, so the moves
         // report no error and the fault is left for the check of the finished copy.
         fs::rename(from, to, ec);
         if (!ec && from == stagingDir(base_) / "SLUS_999.17") fs::resize_file(to, 10);  // a failing drive
       },
       nullptr, "the copy in " + (dir_.path() / "base" / "game").string() + " does not check out (a failing drive?)"},
      {"a patch for another image", Prior::Plain, disc.plainImage, true, false, nullptr, nullptr,
       [](GameInfo& g) { g.variants[0].sourceSize += 2048; },
       "the patch applies to the Redump image of the US disc (" + std::to_string(disc.plainImageSize + 2048) +
           " bytes, MD5 " + disc.plainImageMd5 + "), and this image is another copy of it (" +
           std::to_string(disc.plainImageSize) + " bytes): use one that is that image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.prior);
    // copy_file() does not overwrite an existing file, hence the remove first, which does nothing
    // when the file is absent.
    if (c.disc == cutImage) {
      fs::remove(cutImage);
      fs::copy_file(disc.plainImage, cutImage);
    }
    // Starts from the disc's own description for each row, so an edit by one row does not reach
    // the next. Assigning it to game_ keeps the registered address valid.
    GameInfo g = disc.game();
    if (c.record) c.record(g);
    game_ = g;
    // Taken after prepare() and before the hook is set, so it is the state that the failed run has
    // to give back.
    const DiscFiles before = installed(), besideBefore = beside();
    zant::launcher::testing::setInstallRename(c.rename);
    const Run r = run(c.disc, c.patch ? disc.patch : fs::path(), c.keep, c.answer);
    zant::launcher::testing::setInstallRename({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(zant::test::sameFiles(installed(), before));
    EXPECT_TRUE(zant::test::sameFiles(beside(), besideBefore));
    expectNoLeftovers();
  }
}

// An install that dies half way through its moves is undone by the next
// clean-up, or by the next install before it starts.
TEST_F(InstallTest, AnInstallThatDiedIsPutBack) {
  const auto& disc = syntheticDisc();
  struct Case {
    const char* name;
    bool patch;
    const char* diesAt;  // the staged name whose move never happens
    bool thenInstall;    // undone by the next install rather than the clean-up
  };
  // The deaths fall at different points: after the other game files are in place, among them, and
  // when just the undub's folder is still to come. Both ways of undoing are covered, the explicit
  // clean-up and the start of another install.
  const Case cases[] = {
      {"before the boot file, clean-up", false, "SLUS_999.17", false},
      {"at the first voice file, next install", false, "SOUND/VOICE.PAK", true},
      {"before the kept variant's folder, clean-up", true, "undub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The patch row needs an old undub beside the game for the last move to replace. The others
    // start without the menu file, so undoing them also means getting back to its absence.
    prepare(c.patch ? Prior::PlainWithOldUndub : Prior::VariantWithoutMenu);
    const DiscFiles before = installed(), besideBefore = beside();
    const std::string diesAt = c.diesAt;
    zant::launcher::testing::setInstallRename([&](const fs::path& from, const fs::path& to, std::error_code& ec) {
      // Throws instead of setting ec. An error code would lead to the handled failure, which
      // tidies up, whereas here the work folders have to stay behind as they do when a process
      // dies.
      if (from == stagingDir(base_) / diesAt) throw std::runtime_error("the process ends here");
      fs::rename(from, to, ec);
    });
    EXPECT_THROW(run(disc.plainImage, c.patch ? disc.patch : fs::path(), true), std::runtime_error);
    zant::launcher::testing::setInstallRename({});
    // Both folders have to be there, or the undoing checked below would have nothing to work from
    // and could pass for the wrong reason.
    ASSERT_TRUE(fs::exists(game() / kReplacedFolder));
    ASSERT_TRUE(fs::exists(stagingDir(base_)));
    // The moves had begun: something in "game" or beside it is not as it was.
    EXPECT_FALSE(zant::test::sameFiles(installed(), before) && zant::test::sameFiles(beside(), besideBefore));

    if (c.thenInstall) {
      const Run r = run(disc.plainImage, {}, true);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(zant::test::sameFiles(installed(), disc.plain));
    } else {
      // One call does both jobs: it puts the replaced files back and removes the staging folder,
      // as the checks after it require.
      removeStaging(base_);
      EXPECT_TRUE(zant::test::sameFiles(installed(), before));
      EXPECT_TRUE(zant::test::sameFiles(beside(), besideBefore));
    }
    expectNoLeftovers();
  }
}

// Plays the other install by holding the lock file itself. flock() ties a lock to the open file
// and not to the process, so the launcher's own open of the same path conflicts with this one
// although both are in one process.
TEST_F(InstallTest, OneInstallAtATimePerBase) {
  const auto& disc = syntheticDisc();
  prepare(Prior::Plain);
  fs::create_directories(stagingDir(base_));
  // Stands for the work of the install that holds the lock. It has to survive a clean-up started
  // by someone else.
  writeFile((stagingDir(base_) / "IN.PROGRESS").string(), "another install's file");
  const int fd = ::open((base_ / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes a lock that is already taken fail at once, where the test would otherwise hang.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  // The clean-up leaves a base alone while it is held...
  removeStaging(base_);
  EXPECT_TRUE(fs::exists(stagingDir(base_) / "IN.PROGRESS"));
  // ...and a second install refuses it.
  const Run r = run(disc.variantImage, {}, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "another install into " + base_.string() + " is under way: wait for it to end");
  // Refused before the first progress call, so no copying had begun.
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(zant::test::sameFiles(installed(), disc.plain));

  ::close(fd);
  // Closing the one descriptor released the lock, so the same clean-up that did nothing above now
  // removes the folder.
  removeStaging(base_);
  EXPECT_FALSE(fs::exists(stagingDir(base_)));
  EXPECT_TRUE(run(disc.variantImage, {}, false).ok);
  // The lock file lies outside "game", where no listing of the game sees it.
  EXPECT_TRUE(fs::exists(base_ / kLockFile));
  EXPECT_FALSE(fs::exists(game() / kLockFile));
}

// The "added" list names files that the dead install brought in and that have to be deleted when
// it is undone. Its lines are read from disk, so a name leading out of "game" must not be
// followed.
TEST_F(InstallTest, PuttingBackStaysInsideTheGameFolder) {
  prepare(Prior::Plain);
  const fs::path victim = dir_.path() / "victim.txt";
  writeFile(victim.string(), "outside the game folder");
  const fs::path aside = game() / kReplacedFolder;
  fs::create_directories(aside);
  // "game" is two levels below the temporary folder, so "../../victim.txt" reaches the victim, as
  // does the form that first enters DATA and climbs three levels. The second line is an absolute
  // path. Just the last, NEW.BIN, lies inside.
  writeFile((aside / "added").string(), "../../victim.txt\n/" + victim.string() + "\nDATA/../../../victim.txt\nNEW.BIN\n");
  writeFile((game() / "NEW.BIN").string(), "added by the install that died");
  // Names that lead outside are passed over without turning the whole call into a failure, and the
  // good name after them is still dealt with.
  EXPECT_TRUE(restoreReplaced(base_));
  EXPECT_EQ(readFile(victim.string()), "outside the game folder");
  EXPECT_FALSE(fs::exists(game() / "NEW.BIN"));
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(zant::test::sameFiles(installed(), syntheticDisc().plain));
}

// With plainReleaseAccepted off, the plain disc by itself is not enough. The refusal comes before
// any game file is placed.
TEST_F(InstallTest, FirstFormRefusesAReleaseThatNeedsAPatch) {
  const auto& disc = syntheticDisc();
  prepare(Prior::Empty);
  game_.plainReleaseAccepted = false;
  const Run r = run(disc.plainImage, {}, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "This port is made for the Japanese voices: add its patch, undub.xdelta, or the image it makes in the "
            "place of the disc.");
  EXPECT_FALSE(fs::exists(game() / "SYSTEM.CNF"));
}

TEST_F(InstallTest, OpenSourceAndMoveIntoPlace) {
  const auto& disc = syntheticDisc();
  // Filled with wrong values in all its fields, so the checks below show that openSource() sets
  // each of them and keeps none from an earlier source.
  Source source{"stale", true, 1, 1, 3};
  std::string error;
  ASSERT_TRUE(openSource(disc.variantFolder, source, error)) << error;
  EXPECT_EQ(source.path, disc.variantFolder);
  EXPECT_FALSE(source.isImage);
  EXPECT_EQ(source.size, bytesOf(disc.variant));
  EXPECT_EQ(source.fileCount, disc.variant.size());
  EXPECT_EQ(source.variant, 0);
  // A failure resets the source as well: the path is empty and the variant -1, not the values of
  // the folder opened just before.
  EXPECT_FALSE(openSource(dir_.path() / "nothing", source, error));
  EXPECT_EQ(error, "there is no such file or folder");
  EXPECT_EQ(source.path, fs::path());
  EXPECT_EQ(source.variant, -1);

  const fs::path from = dir_.path() / "staged";
  writeFile(from.string(), "new");
  const fs::path to = dir_.path() / "a" / "b" / "placed";
  // The folders a and b do not exist yet and are made on the way.
  ASSERT_TRUE(moveIntoPlace(from, to, error)) << error;
  EXPECT_EQ(readFile(to.string()), "new");
  // The first move took the source away, so the same call now fails. The message gives the last
  // part of the target's path, "placed", and not the whole path.
  EXPECT_FALSE(moveIntoPlace(from, to, error));
  EXPECT_EQ(error, "could not move placed into place: " + std::make_error_code(std::errc::no_such_file_or_directory).message());

  GameVariant v = game_.variants[0];
  EXPECT_TRUE(isVariantFile(v, "VOICE/EV000.VAG"));
  // A record's name may be in lower case and still matches the upper-case name of a disc file. The
  // name asked for is not converted, so the lower-case question below finds nothing.
  v.files[2].name = "voice/ev000.vag";
  EXPECT_TRUE(isVariantFile(v, "VOICE/EV000.VAG"));
  EXPECT_FALSE(isVariantFile(v, "voice/ev000.vag"));
  EXPECT_FALSE(isVariantFile(v, "VOICE/EV002.VAG"));
}

// Checks the arithmetic behind the keep choice on hand-made values, without running an install.
TEST_F(InstallTest, KeepBesideAndBytesNeeded) {
  const auto& disc = syntheticDisc();
  const uint64_t variantSize = variantBytes(0);
  // Made-up sizes of 1000 and 1100 bytes. Being round and different, they show in a failure which
  // source a sum was taken from.
  const Source plainDisc{disc.plainImage, true, 1000, 9, -1};
  const Source variantDisc{disc.variantImage, true, 1100, 9, 0};
  const Patch none, patch{disc.patch, 0};
  struct Case {
    const char* name;
    InstallState state;
    Source source;
    Patch patch;
    bool plainAccepted;
    const char* key;
    bool canKeep;
    uint64_t keep, noKeep;  // bytes needed with and without the keep choice
  };
  const InstallState empty, plain{true, -1, {}}, variant{true, 0, {}};
  // Keeping costs the variant's files plus whatever of the plain release is missing: with a patch
  // into an empty base 1000 + variantSize, over an installed plain release variantSize alone.
  // Where canKeep is false both sums are the same, because the choice then changes nothing.
  const Case cases[] = {
      {"plain disc", plain, plainDisc, none, true, "undub", false, 1000, 1000},
      {"patch over the installed plain release", plain, plainDisc, patch, true, "undub", true, variantSize, 1000},
      {"patch into an empty base", empty, plainDisc, patch, true, "undub", true, 1000 + variantSize, 1000},
      {"patch over the installed variant", variant, plainDisc, patch, true, "undub", true, 1000 + variantSize, 1000},
      {"variant disc beside the plain release", plain, variantDisc, none, true, "undub", true, variantSize, 1100},
      {"variant disc into an empty base", empty, variantDisc, none, true, "undub", false, 1100, 1100},
      {"variant disc over the variant", variant, variantDisc, none, true, "undub", false, 1100, 1100},
      {"a variant without a key", plain, plainDisc, patch, true, "", false, 1000, 1000},
      {"plain release not accepted", plain, plainDisc, patch, false, "undub", false, 1000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set for each row, so the row without a key and the one without plain
    // acceptance leave nothing behind for others.
    game_.plainReleaseAccepted = c.plainAccepted;
    game_.variants[0].key = c.key;
    EXPECT_EQ(c.state.canKeepBeside(c.source, c.patch), c.canKeep);
    EXPECT_EQ(c.state.bytesNeeded(c.source, c.patch, true), c.keep);
    EXPECT_EQ(c.state.bytesNeeded(c.source, c.patch, false), c.noKeep);
  }
}
