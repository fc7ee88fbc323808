// The variants' patch: recognising it, the checks around it, and applying it
// to the synthetic disc's image as a stream that writes only the variant's
// files. Patches come from xdelta3 at test time, and from the test-side
// VCDIFF writer where windows must copy from earlier output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "launcher/driver.h"
#include "launcher/patch_variants.h"
#include "tests/support/disc_fixtures.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/launcher/vcdiff_writer.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace vcd = zant::test::vcd;
using namespace zant::launcher;
using zant::test::DiscFiles;
using zant::test::readFile;
using zant::test::sha1Text;
using zant::test::syntheticDisc;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Compared as part of a whole message with EXPECT_EQ, so a change of wording or punctuation in the
// image reader has to be made here as well.
const std::string kNotIso =
    "this is not an ISO 9660 disc image (a .bin/.cue or compressed image has to be converted to .iso)";

// Holds the game record that the launcher functions under test look up, and a temporary folder for
// the files a test makes. A test starts from the synthetic disc's record and calls use() again
// when a case needs an altered one.
class PatchVariantsTest : public ::testing::Test {
 protected:
  void SetUp() override { use(syntheticDisc().game()); }
  // setGameInfo was handed the address of game_, so the record is withdrawn here, while that
  // member still exists.
  void TearDown() override { zant::launcher::testing::setGameInfo(nullptr); }

  // Copies the record into the fixture before passing its address on. Callers hand in loop-local
  // records, and the address of one of those would be stale after the iteration.
  void use(const GameInfo& game) {
    game_ = game;
    zant::launcher::testing::setGameInfo(&game_);
  }

  // The patch with one byte changed near its end: same size, another digest
  // only when the change lies in the first MiB.
  fs::path spoiledPatch(const std::string& name) {
    std::string bytes = readFile(syntheticDisc().patch.string());
    // XOR with 1 flips the lowest bit, so the byte is sure to differ from what it was (0x40
    // becomes 0x41), which writing a fixed value would not ensure. The patch must not be empty, as
    // back() needs a last byte.
    bytes.back() = char(bytes.back() ^ 1);
    const fs::path p = dir_.path() / name;
    writeFile(p.string(), bytes);
    return p;
  }

  // Outcome of one run of applyVariantPatch: its verdict and message, the files found in the
  // output folder afterwards, and the (done, total) pairs in the order they were reported.
  struct Applied {
    bool ok;
    std::string error;
    DiscFiles written;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
  };
  // Applies a patch as variant 0 without going through recognisePatch, so tests can use patches
  // whose size and digest are not in the record. The output folder is emptied first, since a file
  // left by an earlier case would show up in written.
  Applied apply(const fs::path& image, const fs::path& patch) {
    Applied a;
    const fs::path out = dir_.path() / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    a.ok = applyVariantPatch(
        image, Patch{patch, 0}, out,
        [&a](uint64_t done, uint64_t total) {
          a.progress.emplace_back(done, total);
          return true;
        },
        a.error);
    // Read back on failure too, so a test can also look at what a refused patch left behind.
    a.written = zant::test::readTree(out);
    return a;
  }

  // The expected output: the variant's files cut down to the voice names. at() throws if the
  // fixture names a voice file that the variant does not hold.
  DiscFiles voices() const {
    DiscFiles v;
    for (const std::string& name : syntheticDisc().voiceNames) v[name] = syntheticDisc().variant.at(name);
    return v;
  }

  GameInfo game_;
  TempDir dir_;
};

}  // namespace

TEST_F(PatchVariantsTest, RecognisePatch) {
  const auto& disc = syntheticDisc();
  const fs::path spoiled = spoiledPatch("spoiled.xdelta");
  // A patch over 1 MiB is known by its first MiB only.
  std::string longBytes = readFile(disc.patch.string()) + zant::test::patternBytes(2u << 20, 77);
  const fs::path longPatch = dir_.path() / "long.xdelta";
  writeFile(longPatch.string(), longBytes);
  // 1048576 bytes is 1 MiB. With 2 MiB of pattern appended, the file is sure to go past that, so
  // the digest of its head and the digest of the whole differ and can be told apart below.
  const std::string longHead = sha1Text(longBytes.substr(0, 1048576));
  const std::string longWhole = sha1Text(longBytes);
  const fs::path text = dir_.path() / "notes.txt";
  writeFile(text.string(), "not a patch at all");

  // One file to recognise against one altered record. The variant is the expected index, and -1
  // also stands for an expected return of false.
  struct Case {
    const char* name;
    fs::path file;
    std::function<void(GameInfo&)> record;
    int variant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the variant's patch", disc.patch, [](GameInfo&) {}, 0, ""},
      {"same size, another first MiB", spoiled, [](GameInfo&) {}, -1,
       "this is a patch, but not one Testing Quest knows: it takes undub.xdelta"},
      {"every variant's patch is named", spoiled,
       [](GameInfo& g) {
         GameVariant other = g.variants[0];
         other.patchFile = "other.xdelta";
         // A variant with nothing filled in sits between the two that have patches. The expected
         // message lists only the two names, with no gap or extra comma for this one.
         GameVariant none;
         g.variants.push_back(none);
         g.variants.push_back(other);
       },
       -1, "this is a patch, but not one Testing Quest knows: it takes undub.xdelta, other.xdelta"},
      {"no variant has a patch", disc.patch, [](GameInfo& g) { g.variants[0].patchFile = ""; }, -1,
       "this is a patch, and Testing Quest takes none"},
      {"the second variant's patch", disc.patch,
       [](GameInfo& g) {
         // The altered copy goes in front, which moves the real record from index 0 to 1. The
         // result must be 1, so the search has to go on past a variant whose patch has the same
         // size but another digest.
         GameVariant first = g.variants[0];
         first.patchFile = "first.xdelta";
         first.patchSha1 = "0000000000000000000000000000000000000000";
         g.variants.insert(g.variants.begin(), first);
       },
       1, ""},
      {"over 1 MiB: its head digest", longPatch,
       [&](GameInfo& g) {
         g.variants[0].patchSize = longBytes.size();
         g.variants[0].patchSha1 = longHead.c_str();
       },
       0, ""},
      {"over 1 MiB: the whole file's digest is not it", longPatch,
       [&](GameInfo& g) {
         // The size is right here as well, so only the digest can cause the refusal: a record
         // holding the digest of the whole long file must not match.
         g.variants[0].patchSize = longBytes.size();
         g.variants[0].patchSha1 = longWhole.c_str();
       },
       -1, "this is a patch, but not one Testing Quest knows: it takes undub.xdelta"},
      {"not VCDIFF", text, [](GameInfo&) {}, -1, "this is not a VCDIFF patch (the .xdelta files xdelta3 makes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameInfo g = disc.game();
    c.record(g);
    use(g);
    // Filled with values no case expects, so the checks below show that a failed call resets the
    // path to empty and the variant to -1 instead of leaving them alone.
    Patch patch{"stale", 5};
    std::string error;
    EXPECT_EQ(recognisePatch(c.file, patch, error), c.variant >= 0);
    EXPECT_EQ(patch.variant, c.variant);
    EXPECT_EQ(patch.path, c.variant >= 0 ? c.file : fs::path());
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(PatchVariantsTest, LooksLikeVcdiff) {
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  // Strings with a zero byte are built with an explicit length of 4, because the constructor from
  // a literal alone would stop at the zero and leave three bytes. That would turn the first case
  // into "magic alone", which is expected to fail: a fourth byte must be there, whatever its
  // value.
  const Case cases[] = {
      {"magic and a version byte", std::string("\xD6\xC3\xC4\x00", 4), true},
      {"magic and another byte", "\xD6\xC3\xC4x", true},
      {"magic alone", "\xD6\xC3\xC4", false},
      {"another magic", std::string("\xD6\xC3\xC5\x00", 4), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const fs::path p = dir_.path() / "f";
    writeFile(p.string(), c.bytes);
    EXPECT_EQ(looksLikeVcdiff(p), c.want) << c.name;
  }
  EXPECT_TRUE(looksLikeVcdiff(syntheticDisc().patch));
  // A folder and a missing path must give a plain false, so callers can ask about a path without
  // testing first what it is.
  EXPECT_FALSE(looksLikeVcdiff(dir_.path()));
  EXPECT_FALSE(looksLikeVcdiff(dir_.path() / "missing"));
}

TEST_F(PatchVariantsTest, FindPatchBeside) {
  const auto& disc = syntheticDisc();
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "patch", "spoiled" or "other" under the given names
    std::string found;               // the name found, "" for none
  };
  const Case cases[] = {
      {"nothing beside", {}, ""},
      {"the patch under a name of its own", {"patch:my undub.bin", "other:readme.txt"}, "my undub.bin"},
      {"a same-size patch of no variant", {"spoiled:undub.xdelta"}, ""},
      {"the right one among others", {"spoiled:a.xdelta", "other:b.xdelta", "patch:c.xdelta"}, "c.xdelta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_.path() / "beside";
    // Emptied for each case, as a patch left from the case before would be found again.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const std::string& f : c.files) {
      // Splits at the first colon: "patch:my undub.bin" gives the kind "patch" and the name "my
      // undub.bin", spaces included.
      const std::string kind = f.substr(0, f.find(':')), name = f.substr(f.find(':') + 1);
      if (kind == "patch") fs::copy_file(disc.patch, folder / name);
      else if (kind == "spoiled") fs::copy_file(spoiledPatch("s.xdelta"), folder / name);
      else writeFile((folder / name).string(), "other");
    }
    Patch patch{"stale", 3};
    // No disc.iso is ever created in the folder. The image's path only tells where to look, and
    // the search must work without opening it.
    EXPECT_EQ(findPatchBeside(folder / "disc.iso", patch), !c.found.empty());
    EXPECT_EQ(patch.path, c.found.empty() ? fs::path() : folder / c.found);
    EXPECT_EQ(patch.variant, c.found.empty() ? -1 : 0);
  }

  // An image named without a folder is looked for beside in the current one.
  const fs::path start = fs::current_path();
  const fs::path folder = dir_.path() / "here";
  fs::create_directories(folder);
  fs::copy_file(disc.patch, folder / "p.xdelta");
  fs::current_path(folder);
  Patch patch;
  const bool found = findPatchBeside("disc.iso", patch);
  // The current folder belongs to the whole process, so it is put back straight after the call,
  // before anything is checked.
  fs::current_path(start);
  EXPECT_TRUE(found);
  EXPECT_EQ(patch.variant, 0);
  // Only the last part is compared, which leaves open whether the path comes back relative or with
  // its folder.
  EXPECT_EQ(patch.path.filename(), "p.xdelta");
}

TEST_F(PatchVariantsTest, NeedsPatch) {
  const auto& disc = syntheticDisc();
  // The last value is the variant that the disc was found to be: -1 for the plain release, 0 for
  // the record's first variant.
  const Source plainDisc{disc.plainImage, true, 100, 9, -1};
  const Source variantDisc{disc.variantImage, true, 100, 9, 0};
  const Source empty;
  const Patch none;
  const Patch given{disc.patch, 0};
  const std::string made =
      "This port is made for the Japanese voices: add its patch, undub.xdelta, or the image it makes in the place of "
      "the disc.";
  struct Case {
    const char* name;
    bool plainAccepted;
    std::function<void(GameInfo&)> record;
    Source source;
    Patch patch;
    bool needed;
    // "unchanged" means the text passed in must be left as it was. That holds when no patch is
    // needed, and also when one is needed but no variant has a patch file to name.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain release accepted", true, [](GameInfo&) {}, plainDisc, none, false, "unchanged"},
      {"a patch given", false, [](GameInfo&) {}, plainDisc, given, false, "unchanged"},
      {"no files", false, [](GameInfo&) {}, empty, none, false, "unchanged"},
      {"the variant's own disc", false, [](GameInfo&) {}, variantDisc, none, false, "unchanged"},
      {"the plain disc alone", false, [](GameInfo&) {}, plainDisc, none, true, made},
      {"no variant has a patch", false, [](GameInfo& g) { g.variants[0].patchFile = ""; }, plainDisc, none, true,
       "unchanged"},
      {"the last variant with a boot digest and a patch is named", false,
       [](GameInfo& g) {
         // All three copies have a patch file, so only the boot digest rules out the third, whose
         // digest is empty. Of the two left, the later one must be named, hence "second" and not
         // "first".
         GameVariant a = g.variants[0], b = g.variants[0], c = g.variants[0];
         a.label = "first";
         a.bootElfSha1 = "1111111111111111111111111111111111111111";
         b.label = "second";
         b.patchFile = "second.xdelta";
         b.bootElfSha1 = "2222222222222222222222222222222222222222";
         c.label = "third";
         c.bootElfSha1 = "";
         g.variants = {a, b, c};
       },
       plainDisc, none, true,
       "This port is made for the second: add its patch, second.xdelta, or the image it makes in the place of the "
       "disc."},
      {"else the first variant with a patch", false,
       [](GameInfo& g) {
         // Neither copy is given a boot digest here, so the choice falls to the patch file alone.
         // The first has none and is passed over, which leaves "later".
         GameVariant a = g.variants[0], b = g.variants[0];
         a.patchFile = "";
         b.label = "later";
         b.patchFile = "later.xdelta";
         g.variants = {a, b};
       },
       plainDisc, none, true,
       "This port is made for the later: add its patch, later.xdelta, or the image it makes in the place of the "
       "disc."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameInfo g = disc.game();
    g.plainReleaseAccepted = c.plainAccepted;
    c.record(g);
    use(g);
    std::string message = "unchanged";
    EXPECT_EQ(needsPatch(c.source, c.patch, &message), c.needed);
    EXPECT_EQ(message, c.message);
    // The message is optional: with a null pointer the verdict must be the same and nothing may be
    // written.
    EXPECT_EQ(needsPatch(c.source, c.patch, nullptr), c.needed);
  }
}

TEST_F(PatchVariantsTest, CheckPatchSource) {
  const auto& disc = syntheticDisc();
  const std::string size = std::to_string(disc.plainImageSize);
  const std::string variantSize = std::to_string(fs::file_size(disc.variantImage));
  struct Case {
    const char* name;
    Source source;
    int patchVariant;
    // The source size put into the variant's record. 0 means that no size is set, and then an
    // image of another size is accepted.
    uint64_t expectedSize;
    bool ok;
    std::string message;
  };
  // For the missing image the text shows 18446744073709551615, which is 2^64 - 1, the value
  // std::filesystem::file_size gives when it fails without throwing. The last two cases take an
  // index on either side of the single variant, and both must be refused with the message left
  // alone.
  const Case cases[] = {
      {"the image it was made for", {disc.plainImage, true, 1, 9, -1}, 0, disc.plainImageSize, true, "unchanged"},
      {"any image when no size is set", {disc.variantImage, true, 1, 9, -1}, 0, 0, true, "unchanged"},
      {"another copy of the image", {disc.variantImage, true, 1, 9, -1}, 0, disc.plainImageSize, false,
       "the patch applies to the Redump image of the US disc (" + size + " bytes, MD5 " + disc.plainImageMd5 +
           "), and this image is another copy of it (" + variantSize + " bytes): use one that is that image"},
      {"an image that is gone", {dir_.path() / "gone.iso", true, 1, 9, -1}, 0, disc.plainImageSize, false,
       "the patch applies to the Redump image of the US disc (" + size + " bytes, MD5 " + disc.plainImageMd5 +
           "), and this image is another copy of it (18446744073709551615 bytes): use one that is that image"},
      {"a folder, even of the right files", {disc.plainFolder, false, 1, 9, -1}, 0, disc.plainImageSize, false,
       "the patch is applied to the US disc's image, the .iso it was made for, not to a folder: add the .iso"},
      {"the variant already", {disc.variantImage, true, 1, 9, 0}, 0, disc.plainImageSize, false,
       "the disc added is the Japanese voices already: the patch is not needed"},
      {"no such variant", {disc.plainImage, true, 1, 9, -1}, 1, disc.plainImageSize, false, "unchanged"},
      {"no variant", {disc.plainImage, true, 1, 9, -1}, -1, disc.plainImageSize, false, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameInfo g = disc.game();
    g.variants[0].sourceSize = c.expectedSize;
    use(g);
    std::string message = "unchanged";
    EXPECT_EQ(checkPatchSource(c.source, Patch{disc.patch, c.patchVariant}, message), c.ok);
    EXPECT_EQ(message, c.message);
  }
}

TEST_F(PatchVariantsTest, VariantBytesAndLabels) {
  uint64_t want = 0;
  for (const auto& [name, bytes] : voices()) want += bytes.size();
  EXPECT_EQ(variantBytes(0), want);
  EXPECT_EQ(variantBytes(-1), 0u);
  EXPECT_EQ(variantBytes(1), 0u);
  EXPECT_EQ(variantLabel(0), "the Japanese voices");
  EXPECT_EQ(variantLabel(-1), "the US release");
  EXPECT_EQ(variantLabel(7), "the US release");
  EXPECT_EQ(decimalText(0), "0");
  EXPECT_EQ(decimalText(~uint64_t(0)), "18446744073709551615");

  // C.BIN is listed twice to show that the first entry wins, and the checks compare addresses
  // because both entries have the same name. Letter case is ignored, but the whole path has to
  // match: "B.BIN" does not find "A/B.BIN".
  const std::vector<DiscFile> files = {{"A/B.BIN", {}, 1, 2}, {"C.BIN", {}, 3, 4}, {"C.BIN", {}, 5, 6}};
  EXPECT_EQ(findDiscFile(files, "a/b.bin"), &files[0]);
  EXPECT_EQ(findDiscFile(files, "C.BIN"), &files[1]);
  EXPECT_EQ(findDiscFile(files, "B.BIN"), nullptr);
}

// Only the four voice files reach the folder, whichever way xdelta3 cut the
// image into windows.
TEST_F(PatchVariantsTest, AppliesOnlyTheVariantsFiles) {
  const auto& disc = syntheticDisc();
  // The default windows are 8 MiB: the first holds the folders and part of a
  // voice file, which the second window continues.
  std::vector<DiscFile> listing;
  std::string error;
  // The variant's image is listed, not the plain one, because windows divide the output of the
  // patch and the offsets must be positions in that output.
  ASSERT_TRUE(listImage(disc.variantImage, listing, error, game_)) << error;
  const uint64_t window = 8u << 20;
  bool straddles = false;
  for (const std::string& name : disc.voiceNames) {
    const DiscFile* f = findDiscFile(listing, name);
    ASSERT_NE(f, nullptr);
    // True for a file that starts before byte 8388608 and ends after it, so its bytes arrive in
    // two windows and the second has to carry on the file begun in the first.
    straddles = straddles || (f->offset < window && f->offset + f->size > window);
  }
  ASSERT_TRUE(straddles) << "the fixture must put a voice file across the first window's end";

  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"xdelta3 -e -S lzma", {}},
      {"64 KiB windows", {"-S", "lzma", "-W", "65536"}},
      {"no secondary compression, 1 MiB windows", {"-S", "none", "-W", "1048576"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path patch = disc.patch;
    if (!c.options.empty()) {
      patch = dir_.path() / "windows.xdelta";
      zant::test::makePatch(disc.plainImage, disc.variantImage, patch, c.options);
    }
    const Applied a = apply(disc.plainImage, patch);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(zant::test::sameFiles(a.written, voices()));
    ASSERT_FALSE(a.progress.empty());
    // Progress counts bytes of the patch, not of the image: the total is the patch's size in each
    // report, the done count rises strictly from one report to the next, and the last report
    // reaches the total.
    for (size_t i = 0; i < a.progress.size(); ++i) {
      EXPECT_EQ(a.progress[i].second, fs::file_size(patch));
      if (i) {
        EXPECT_GT(a.progress[i].first, a.progress[i - 1].first);
      }
    }
    EXPECT_EQ(a.progress.back().first, fs::file_size(patch));
  }
}

TEST_F(PatchVariantsTest, WhatThePatchMakesIsChecked) {
  const auto& disc = syntheticDisc();
  // The error quotes the digest of the file that was really made, not the one in the record, so it
  // is worked out here from the variant's own bytes.
  const std::string ev000 = sha1Text(disc.variant.at("VOICE/EV000.VAG"));
  struct Case {
    const char* name;
    std::function<void(GameInfo&)> record;
    std::string error;  // "" for success
  };
  // The records are altered by position: files[2] has to be VOICE/EV000.VAG and files[0]
  // SOUND/VOICE.PAK. Changing the order of the fixture's list breaks these cases.
  const std::vector<Case> cases = {
      {"a file's digest differs", [](GameInfo& g) { g.variants[0].files[2].sha1 = "0123456789012345678901234567890123456789"; },
       "the patch made a VOICE/EV000.VAG that is not Japanese voices's (SHA-1 " + ev000 +
           "): the patch or the image it was applied to is not the one it is to be"},
      {"an empty digest is not checked", [](GameInfo& g) { g.variants[0].files[2].sha1 = ""; }, ""},
      {"a size differs even without a digest",
       [](GameInfo& g) {
         // With the digest emptied, only the size, one byte too large, is left to cause the
         // refusal.
         g.variants[0].files[2].sha1 = "";
         g.variants[0].files[2].size += 1;
       },
       "what the patch makes is not Japanese voices: its VOICE/EV000.VAG is not there, or not at its size"},
      {"a file it does not have", [](GameInfo& g) { g.variants[0].files.push_back(GameFile{"VOICE/EV999.VAG", 5, ""}); },
       "what the patch makes is not Japanese voices: its VOICE/EV999.VAG is not there, or not at its size"},
      {"the release's boot digest differs", [](GameInfo& g) { g.bootElfSha1 = "ffffffffffffffffffffffffffffffffffffffff"; },
       "the patch made a SLUS_999.17 that is not Japanese voices's (SHA-1 " + disc.bootSha1 +
           "): the patch or the image it was applied to is not the one it is to be"},
      {"the variant's own boot digest wins",
       [&](GameInfo& g) {
         // The release's digest is made wrong on purpose. The run can succeed only if the
         // variant's own boot digest is used in its place.
         g.bootElfSha1 = "ffffffffffffffffffffffffffffffffffffffff";
         g.variants[0].bootElfSha1 = disc.bootSha1.c_str();
       },
       ""},
      {"names are matched upper-cased", [](GameInfo& g) { g.variants[0].files[0].name = "sound/voice.pak"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameInfo g = disc.game();
    c.record(g);
    use(g);
    const Applied a = apply(disc.plainImage, disc.patch);
    EXPECT_EQ(a.ok, c.error.empty());
    EXPECT_EQ(a.error, c.error);
    // The boot file is only checked, never written.
    EXPECT_EQ(a.written.count("SLUS_999.17"), 0u);
  }

  const Applied gone = apply(dir_.path() / "gone.iso", disc.patch);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.error, "the disc image could not be opened");
}

TEST_F(PatchVariantsTest, ResultsThatAreNoDiscOfTheGame) {
  const auto& disc = syntheticDisc();
  const std::string plainIso = readFile(disc.plainImage.string());
  // The primary descriptor at block 16 names the root's extent at byte 158.
  auto rootMovedTo = [&](uint64_t bytes) {
    // 64 KiB is 32 blocks, enough to keep the descriptor, which starts at byte 16 * 2048 = 32768.
    // The rest is zeros up to 66 MiB, so the image itself also runs past the 64 MiB limit.
    std::string image = plainIso.substr(0, 64 * 1024);
    image.resize(size_t(66) << 20, '\0');
    // The field holds a block number, not a byte offset: 100 MiB / 2048 = 51200. Only the
    // little-endian copy of the field is changed.
    zant::test::putLe32(image, 16 * 2048 + 158, uint32_t((bytes) / 2048));
    return image;
  };
  DiscFiles noBoot = disc.variant;
  noBoot.erase("SLUS_999.17");
  const fs::path noBootFolder = dir_.path() / "noboot";
  zant::test::writeTree(noBootFolder, noBoot);
  const fs::path noBootImage = dir_.path() / "noboot.iso";
  zant::test::makeIsoWithGenisoimage(noBootFolder, noBootImage, {});

  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> make;
    std::string error;
  };
  // The first two cases fail at different points. 5000 bytes end before block 16 at byte 32768, so
  // there is no descriptor to read, while 100000 bytes reach it but hold other data there, and the
  // image reader's own message is added.
  const std::vector<Case> cases = {
      {"a few kilobytes", [](const fs::path& t) { writeFile(t.string(), zant::test::patternBytes(5000, 1)); },
       "what the patch makes is not a disc image"},
      {"no volume descriptor", [](const fs::path& t) { writeFile(t.string(), zant::test::patternBytes(100000, 2)); },
       "what the patch makes is not a disc image: " + kNotIso},
      {"folders past the first 64 MiB", [&](const fs::path& t) { writeFile(t.string(), rootMovedTo(100u << 20)); },
       "what the patch makes has its folders where the setup does not look for them: apply the patch with xdelta3 "
       "and add the image it makes"},
      {"no boot file", [&](const fs::path& t) { fs::copy_file(noBootImage, t); }, "what the patch makes has no SLUS_999.17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_.path() / "target.bin";
    // copy_file fails when its target exists, so the file from the case before has to go first.
    fs::remove(target);
    c.make(target);
    const fs::path patch = dir_.path() / "made.xdelta";
    // A real patch from the plain image to the target, so decoding works and the refusal comes
    // from what it makes.
    zant::test::makePatch(disc.plainImage, target, patch, {"-S", "lzma"});
    const Applied a = apply(disc.plainImage, patch);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.error);
  }
}

// Windows that copy from the image made so far: from the start the patch
// image keeps in memory, from a variant file already written, and from a
// file that was dropped as it went by.
TEST_F(PatchVariantsTest, WindowsCopyingEarlierOutput) {
  const std::string shared = zant::test::patternBytes(50000, 31);
  const std::string dropped = zant::test::patternBytes(30000, 32);
  const std::string boot = zant::test::patternBytes(9000, 33);
  // A.BIN and B.BIN hold the same bytes, as do C.BIN and D.BIN, so a window that copies one file's
  // range over the other's still gives the right image.
  const DiscFiles files = {{"SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_999.17;1\r\n"},
                           {"SLUS_999.17", boot},
                           {"A.BIN", shared},
                           {"B.BIN", shared},
                           {"C.BIN", dropped},
                           {"D.BIN", dropped},
                           {"E.BIN", std::string(20000, '\0')}};
  const fs::path folder = dir_.path() / "copies";
  zant::test::writeTree(folder, files);
  const fs::path imageFile = dir_.path() / "copies.iso";
  zant::test::makeIsoWithGenisoimage(folder, imageFile, {});
  const std::string image = readFile(imageFile.string());
  std::vector<DiscFile> listing;
  std::string error;
  ASSERT_TRUE(listImage(imageFile, listing, error, game_)) << error;
  auto at = [&](const char* name) { return *findDiscFile(listing, name); };
  // The lowest offset of a listed file, and so the end of the descriptors and folders that come
  // before the files' data.
  uint64_t firstData = image.size();
  for (const DiscFile& f : listing) firstData = std::min(firstData, f.offset);

  struct Span {
    uint64_t at, from, size;  // a window of `size` bytes at `at` copied from earlier output at `from`
  };
  // Builds a patch that makes the whole image without a source file: the spans are copied from
  // earlier output, and the bytes between them are stored in the patch. The spans are sorted first
  // because windows make their output front to back and pos only moves forward, whatever order the
  // caller gives. They must not overlap.
  auto patchOf = [&](std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.at < b.at; });
    std::string p = vcd::header();
    uint64_t pos = 0;
    auto addUpTo = [&](uint64_t end) {
      while (pos < end) {
        // Up to firstData one window takes all that is left, which keeps the folders in the first
        // window if no span starts before them. After that, pieces are at most 64 KiB: 150000
        // bytes become 65536, 65536 and 18928.
        const uint64_t n = std::min<uint64_t>(end - pos, pos < firstData ? firstData - pos : 65536);
        vcd::WindowWriter w;
        w.add(image.substr(size_t(pos), size_t(n)));
        p += vcd::encode(vcd::window(w));
        pos += n;
      }
    };
    for (const Span& s : spans) {
      addUpTo(s.at);
      vcd::WindowWriter w(image.substr(size_t(s.from), size_t(s.size)));
      w.copy(s.size, 0, 0);
      // kTarget makes the segment a part of the output made so far, starting at s.from. A span
      // must therefore copy from a range that ends at or before its own start.
      p += vcd::encode(vcd::window(w, vcd::kTarget, s.size, s.from));
      pos += s.size;
    }
    addUpTo(image.size());
    const fs::path file = dir_.path() / "copies.vcdiff";
    writeFile(file.string(), p);
    return file;
  };
  // Makes a record whose variant consists of just the named files. The strings behind the c_str()
  // pointers are static so that they outlive the call, but the next call overwrites them, so a
  // record is good only until then.
  auto record = [&](std::vector<std::string> names) {
    GameInfo g = syntheticDisc().game();
    static std::vector<std::string> digests;
    digests.clear();
    // Reserved up front so that push_back does not reallocate and move strings whose c_str() has
    // already been handed to the record.
    digests.reserve(names.size());
    g.variants[0].files.clear();
    static std::vector<std::string> kept;
    kept = names;
    // Goes over kept, not names, because n.c_str() must point into storage that is still there
    // after the return.
    for (const std::string& n : kept) {
      digests.push_back(sha1Text(files.at(n)));
      g.variants[0].files.push_back(GameFile{n.c_str(), files.at(n).size(), digests.back().c_str()});
    }
    static std::string bootDigest;
    // This test makes its own boot file, so the digest in the synthetic disc's record would not
    // match it.
    bootDigest = sha1Text(boot);
    g.bootElfSha1 = bootDigest.c_str();
    return g;
  };

  // E.BIN from the zeros of the image's first blocks (in memory), B.BIN from
  // A.BIN on disk.
  ASSERT_GT(at("A.BIN").offset, firstData - 1);
  use(record({"A.BIN", "B.BIN", "E.BIN"}));
  // The 20000 zeros of E.BIN fit in the first 16 blocks, 32768 bytes that come before the
  // descriptors. A.BIN is in the record too, so its bytes are in the output folder by the time
  // B.BIN copies them.
  const fs::path good = patchOf({{at("E.BIN").offset, 0, at("E.BIN").size},
                                 {at("B.BIN").offset, at("A.BIN").offset, at("B.BIN").size}});
  Applied a = apply(imageFile, good);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(zant::test::sameFiles(a.written, (DiscFiles{{"A.BIN", shared}, {"B.BIN", shared}, {"E.BIN", files.at("E.BIN")}})));

  // D.BIN copied from C.BIN, whose bytes were not kept.
  use(record({"D.BIN"}));
  // C.BIN and D.BIN are equal, so the patch itself describes the right image. It fails because
  // C.BIN is not in the record and its bytes cannot be read back when D.BIN needs them.
  const fs::path bad = patchOf({{at("D.BIN").offset, at("C.BIN").offset, at("D.BIN").size}});
  a = apply(imageFile, bad);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "a read failed in the file the patch is applied to");
}
