/*
 * Runs save import, export and listing inside the test process on a throwaway base and compares
 * their exact text, result code and the files they leave. A test lays out cards and sources with
 * put and putBytes, calls the fixture's import, exportTo or list, which catch both output streams
 * in an Outcome, and reads the card back with tree. These three helpers share the record in game_,
 * so reassigning it changes which saves later calls treat as the game's. FailingOps takes the
 * place of the host's file operations to break a chosen step of an import. The last tests call the
 * library functions and the driver's entry points without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "launcher/install.h"
#include "launcher/mc_folder.h"
#include "launcher/save_commands.h"
#include "launcher/verbs.h"
#include "runtime/game_info.h"
#include "tests/launcher/save_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace zant::launcher;
using zant::test::Bytes;
using zant::test::TestCard;
using zant::test::TestFile;
using zant::test::TestSave;
namespace fs = std::filesystem;

namespace {

// With no prefixes every save counts as the game's, so tests that don't care about filtering use
// the default. The record takes over plain pointers; the callers pass string literals, which
// outlive it.
GameInfo testGame(std::vector<const char*> prefixes = {}) {
  GameInfo g;
  g.title = "Probe Quest";
  g.id = "probequest";
  g.savePrefixes = std::move(prefixes);
  return g;
}

// Makes the parent folders first, so one call can lay out a save on a card that does not exist
// yet.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  zant::test::writeFile(p.string(), bytes);
}

// Converts by iterator range, so zero bytes inside an image or a save are kept.
void putBytes(const fs::path& p, const Bytes& bytes) { put(p, std::string(bytes.begin(), bytes.end())); }

// Every entry under a folder: relative name -> file bytes, or "<dir>".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing folder gives the same empty map as an empty one; where the difference matters, a
  // test asks fs::exists as well.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Names are relative to the root and folders get entries of their own: one file f in a save S
    // gives both "S" and "S/f". An empty or left-over folder therefore shows up in a comparison.
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : zant::test::readFile(e.path().string());
  }
  return out;
}

// The result starts at -1, which no expectation here accepts, so a code that was never set cannot
// pass for success.
struct Outcome {
  int result = -1;
  std::string out, err;
};

// Nothing here creates the base, so each test starts without one, and a test can tell whether a
// command made it.
class SaveCommands : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path() / "base"; }
  // Card 2 is mc1 and every other number is mc0, the same fallback that cardFolder is held to
  // further down.
  fs::path card(int n) const { return base() / "game" / (n == 2 ? "mc1" : "mc0"); }
  fs::path src(const std::string& name) const { return dir_.path() / "src" / name; }

  // The operations are held by reference for the length of the call. A test that passes its own
  // object can make a file step fail; the others run on the real file system.
  Outcome import(std::vector<std::string> args, CardFileOps& ops = hostCardFileOps()) {
    Outcome r;
    std::ostringstream out, err;
    r.result = importSaves(base(), args, game_, out, err, ops);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  Outcome exportTo(std::vector<std::string> args) {
    Outcome r;
    std::ostringstream out, err;
    r.result = exportSave(base(), args, game_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  Outcome list(std::vector<std::string> args) {
    Outcome r;
    std::ostringstream out, err;
    r.result = listSaves(base(), args, game_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // The line that ends an import's output once it has got as far as the card, and that heads each
  // card in a listing.
  std::string cardLine(int n) const { return "Memory card " + std::to_string(n) + ": " + card(n).string() + "\n"; }

  zant::test::TempDir dir_;
  // Starts without prefixes: no save is filtered out on import, and none carries the game's name
  // in a listing.
  GameInfo game_ = testGame();
};

}  // namespace

TEST(SaveOptionsParse, Table) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    int card;
    bool replace, all, error;
    std::string err;
  };
  // A later --card wins over an earlier one. An argument starting with two dashes that is not
  // known sets the error and adds a line, but reading goes on: in the last case "a" is still
  // collected and both bad options are reported. A single dash, alone or before a letter, makes a
  // positional argument, and option names are case-sensitive.
  const Case cases[] = {
      {{}, {}, 1, false, false, false, ""},
      {{"a.psu", "--card=2", "--replace", "--all"}, {"a.psu"}, 2, true, true, false, ""},
      {{"--card=2", "--card=1"}, {}, 1, false, false, false, ""},
      {{"-", "-x", "x", "--"}, {"-", "-x", "x"}, 1, false, false, true, "-- is not an option this command takes\n"},
      {{"--card=3", "a", "--Replace"},
       {"a"},
       1,
       false,
       false,
       true,
       "--card=3 is not an option this command takes\n--Replace is not an option this command takes\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const SaveOptions o = parseSaveOptions(c.args, err);
    EXPECT_EQ(o.positional, c.positional);
    EXPECT_EQ(o.card, c.card);
    EXPECT_EQ(o.replace, c.replace);
    EXPECT_EQ(o.all, c.all);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST_F(SaveCommands, WrongUseIsResultTwo) {
  struct Case {
    int verb;  // 0 import, 1 export, 2 list
    std::vector<std::string> args;
  };
  // The parser accepts --all and --replace for any verb, so export and list have to turn them down
  // themselves. The other cases have too few or too many names, or an option the parser rejects.
  const Case cases[] = {
      {0, {}},
      {0, {"a", "b"}},
      {0, {"a", "--card=3"}},
      {1, {"name"}},
      {1, {"name", "t.psu", "x"}},
      {1, {"name", "t.psu", "--all"}},
      {1, {"name", "t.psu", "--replace"}},
      {2, {"a", "b"}},
      {2, {"--all"}},
      {2, {"--replace"}},
      {2, {"--bogus"}},
  };
  for (const Case& c : cases) {
    const Outcome r = c.verb == 0 ? import(c.args) : c.verb == 1 ? exportTo(c.args) : list(c.args);
    EXPECT_EQ(r.result, 2) << c.verb << " " << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(import({"a", "--card=3"}).err, "--card=3 is not an option this command takes\n");
  // After all these calls the base still does not exist: wrong use is turned down before any
  // folder or lock file is made.
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(SaveCommands, ImportsFromEverySourceKind) {
  // The files include an empty one and one with a zero byte, a 0xff and a line ending. The length
  // 5 is passed because the literal would otherwise end at its leading zero byte.
  const TestSave ts{"BATEST-KIND", 0x8427, {1, 2, 3, 4, 5, 2006}, {}, {{"icon.sys", std::string(964, 'i')},
                                                                      {"empty", ""},
                                                                      {"data", std::string("\x00\x01\xff\r\n", 5)}}};
  TestCard image;
  image.build({ts, {"BATEST-KIND2", 0x8427, {}, {}, {{"x", "x"}}}});
  putBytes(src("card.ps2"), image.image());
  putBytes(src("save.psu"), zant::test::buildPsu(ts));
  putBytes(src("save.max"), zant::test::buildMax(ts));
  putBytes(src("save.sps"), zant::test::buildSharkPort(ts));
  // Three folder sources with the same files: a folder that holds the save's folder, the same with
  // an extra plain file at its top, and, for "one", the save's folder named directly as the
  // source.
  for (const TestFile& f : ts.files) put(src("folder") / ts.name / f.name, f.data);
  for (const TestFile& f : ts.files) put(src("pcsx2") / ts.name / f.name, f.data);
  // This file lies beside the save's folder, not in it. It must neither count as a save nor reach
  // the card, and the exact comparison of trees below would show it.
  put(src("pcsx2") / "_pcsx2_superblock", "x");
  for (const TestFile& f : ts.files) put(src("one") / ts.name / f.name, f.data);

  struct Case {
    std::string source;
    std::vector<std::string> saves;
  };
  const Case cases[] = {
      {"card.ps2", {"BATEST-KIND", "BATEST-KIND2"}},
      {"save.psu", {"BATEST-KIND"}},
      {"save.max", {"BATEST-KIND"}},
      {"save.sps", {"BATEST-KIND"}},
      {"folder", {"BATEST-KIND"}},
      {"pcsx2", {"BATEST-KIND"}},
      {"one/BATEST-KIND", {"BATEST-KIND"}},
  };
  std::map<std::string, std::string> want;
  want["BATEST-KIND"] = "<dir>";
  for (const TestFile& f : ts.files) want["BATEST-KIND/" + f.name] = f.data;
  for (const Case& c : cases) {
    // Clears the card between sources. Otherwise the second import would find the save there and
    // leave it, and files from an earlier source could make a broken one look right.
    fs::remove_all(card(2));
    const Outcome r = import({src(c.source).string(), "--card=2"});
    std::string lines;
    for (const std::string& s : c.saves) lines += s + ": added\n";
    EXPECT_EQ(r.out, lines + cardLine(2)) << c.source;
    EXPECT_EQ(r.result, 0) << c.source;
    auto got = tree(card(2));
    // The card image alone brings this second save. Taking it out lets one expected tree serve all
    // sources; that it was imported is checked by its "added" line.
    got.erase("BATEST-KIND2");
    got.erase("BATEST-KIND2/x");
    EXPECT_EQ(got, want) << c.source;
  }
  // All imports named card 2, so the first card's folder must not have been created on the side.
  EXPECT_FALSE(fs::exists(card(1)));
}

TEST_F(SaveCommands, ExistingSavesAreKeptOrReplaced) {
  putBytes(src("s.psu"), zant::test::buildPsu({"BATEST-R", 0x8427, {}, {}, {{"new", "new bytes"}}}));
  put(card(1) / "BATEST-R" / "old", "old bytes");
  const auto before = tree(card(1));
  // Leaving an existing save alone is a normal outcome: the result is 0 although nothing was
  // written.
  Outcome r = import({src("s.psu").string()});
  EXPECT_EQ(r.out, "BATEST-R: on the card already, left as it is (--replace replaces it)\n" + cardLine(1));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(tree(card(1)), before);

  r = import({src("s.psu").string(), "--replace"});
  EXPECT_EQ(r.out, "BATEST-R: replaced\n" + cardLine(1));
  EXPECT_EQ(r.result, 0);
  // The save is replaced as a whole and not merged: "old" is gone and "new" is the one file left.
  EXPECT_EQ(tree(card(1)), (std::map<std::string, std::string>{{"BATEST-R", "<dir>"}, {"BATEST-R/new", "new bytes"}}));

  // A plain file in the save's place is replaced by the save's folder.
  fs::remove_all(card(1) / "BATEST-R");
  put(card(1) / "BATEST-R", "a plain file");
  r = import({src("s.psu").string(), "--replace"});
  EXPECT_EQ(r.out, "BATEST-R: replaced\n" + cardLine(1));
  EXPECT_EQ(tree(card(1)), (std::map<std::string, std::string>{{"BATEST-R", "<dir>"}, {"BATEST-R/new", "new bytes"}}));
}

TEST_F(SaveCommands, SavesOfOtherGames) {
  // The prefix is in lower case on purpose: "BaTest-Mine" below must still match it.
  game_ = testGame({"batest"});
  TestCard image;
  image.build({{"OTHER-1", 0x8427, {}, {}, {{"f", "1"}}}, {"OTHER-2", 0x8427, {}, {}, {{"f", "2"}}}});
  putBytes(src("others.ps2"), image.image());
  // When the filter leaves nothing, the import fails with result 1 and does not even create the
  // card's folder. The output still says how many saves were left out, so the user learns that
  // --all would help.
  Outcome r = import({src("others.ps2").string()});
  EXPECT_EQ(r.out, "2 saves of other games left out (--all takes every save)\n"
                   "No saves of Probe Quest in " + src("others.ps2").string() + " (a PS2 memory card)\n");
  EXPECT_EQ(r.result, 1);
  EXPECT_FALSE(fs::exists(card(1)));

  TestCard mixed;
  mixed.build({{"OTHER-1", 0x8427, {}, {}, {{"f", "1"}}}, {"BaTest-Mine", 0x8427, {}, {}, {{"f", "m"}}}});
  putBytes(src("mixed.ps2"), mixed.image());
  // One save that matches is enough for result 0; the one left out is counted in the singular.
  r = import({src("mixed.ps2").string()});
  EXPECT_EQ(r.out, "BaTest-Mine: added\n1 save of another game left out (--all takes every save)\n" + cardLine(1));
  EXPECT_EQ(r.result, 0);

  r = import({src("others.ps2").string(), "--all"});
  EXPECT_EQ(r.out, "OTHER-1: added\nOTHER-2: added\n" + cardLine(1));
  EXPECT_TRUE(fs::is_directory(card(1) / "OTHER-2"));

  EXPECT_TRUE(isGameSave("anything", {}));
  EXPECT_TRUE(isGameSave("BATEST", {"baTEST"}));
  // A name shorter than the prefix is no match, even though it agrees as far as it goes.
  EXPECT_FALSE(isGameSave("BATES", {"batest"}));
  // The two names differ in their second byte, 0x89 against 0xA9, which are the UTF-8 forms of an
  // upper and a lower case accented letter. Folding beyond ASCII would make them equal.
  EXPECT_FALSE(isGameSave("\xC3\x89TEST", {"\xC3\xA9test"})) << "only A-Z fold";
}

TEST_F(SaveCommands, FailedSourcesImportNothing) {
  // A card image whose second save carries a name no card can hold.
  TestCard image;
  image.build({{"BATEST-OK", 0x8427, {}, {}, {{"f", "1"}}}, {"BATEST-BAD", 0x8427, {}, {}, {{"../../escape", "x"}}}});
  putBytes(src("bad.ps2"), image.image());
  // The first save is fine, yet it must not arrive: the whole source is checked before anything is
  // written, so one bad name in it stops every save.
  Outcome r = import({src("bad.ps2").string()});
  EXPECT_EQ(r.out, "No saves taken from " + src("bad.ps2").string() +
                       ": the save BATEST-BAD has a file named \"../../escape\", which a card cannot have\n");
  EXPECT_EQ(r.result, 1);
  EXPECT_FALSE(fs::exists(card(1)));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_FALSE(fs::exists(base() / "escape"));

  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // The three damaged files are cut late enough that their format is still recognised, so the
  // error names the format. A file cut inside the opening text, as in "short-magic", gets the
  // general message instead.
  Bytes damagedCard = image.image();
  damagedCard.resize(5000);
  Bytes damagedMax = zant::test::buildMax({"BATEST-M", 0x8427, {}, {}, {{"f", "x"}}});
  damagedMax.resize(91);
  Bytes damagedShark = zant::test::buildSharkPort({"BATEST-S", 0x8427, {}, {}, {{"f", "x"}}});
  damagedShark.resize(60);
  Bytes psuDotDot = zant::test::buildPsu({"..", 0x8427, {}, {}, {{"f", "x"}}});
  // This save has no files, so its own name is the one thing that can be refused.
  Bytes psuSlash = zant::test::buildPsu({"a/b", 0x8427, {}, {}, {}});
  const std::string general = "not a memory card or a save this can read (.ps2, .psu, .max, .sps, .xps)";
  const Case cases[] = {
      {"cut.ps2", damagedCard, "the memory card's file is cut short"},
      {"cut.max", damagedMax, "the Action Replay MAX save is damaged"},
      {"cut.sps", damagedShark, "the SharkPort / X-Port save is damaged"},
      {"junk.psu", zant::test::bytesOf("not a save at all"), general},
      {"short-magic", zant::test::bytesOf("Sony PS2 Memory Card Forma"), general},
      {"dotdot.psu", psuDotDot, "the save \"..\" has a name a card cannot have"},
      {"slash.psu", psuSlash, "the save \"a/b\" has a name a card cannot have"},
  };
  for (const Case& c : cases) {
    putBytes(src(c.name), c.bytes);
    r = import({src(c.name).string()});
    EXPECT_EQ(r.out, "No saves taken from " + src(c.name).string() + ": " + c.error + "\n") << c.name;
    EXPECT_EQ(r.result, 1) << c.name;
  }
  // A source that cannot be opened reports the system's reason after the path, in the same "No
  // saves taken" form as a damaged one.
  r = import({src("missing.psu").string()});
  EXPECT_EQ(r.out, "No saves taken from " + src("missing.psu").string() + ": cannot read " +
                       src("missing.psu").string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(card(1)));
  // No refused source left anything under the base, neither a card folder nor a lock file.
  EXPECT_EQ(tree(base()), (std::map<std::string, std::string>{}));
}

TEST_F(SaveCommands, KindTexts) {
  TestCard image;
  image.build({{"BATEST-K", 0x8427, {}, {}, {{"f", "1"}}}});
  Bytes damaged = image.image();
  damaged[41] = 0;  // page size 0
  putBytes(src("k.ps2"), damaged);
  // The kind is set along with the error: the format is recognised first and its contents are
  // checked after that. Junk, at the end, matches no format and leaves the kind empty.
  const SaveSource a = openSaveSource(src("k.ps2"));
  EXPECT_EQ(a.kind, "a PS2 memory card");
  EXPECT_EQ(a.error, "the memory card's first page is damaged");
  putBytes(src("k.bin"), zant::test::buildMax({"BATEST-K", 0x8427, {}, {}, {}}));
  EXPECT_EQ(openSaveSource(src("k.bin")).kind, "an Action Replay MAX save (.max)");
  // This name and the next carry the extension of another format, so a reader that went by
  // extension would fail here.
  putBytes(src("k.psu"), zant::test::buildSharkPort({"BATEST-K", 0x8427, {}, {}, {}}));
  EXPECT_EQ(openSaveSource(src("k.psu")).kind, "a SharkPort / X-Port save (.sps, .xps)") << "content decides";
  putBytes(src("k.max"), zant::test::buildPsu({"BATEST-K", 0x8427, {}, {}, {}}));
  EXPECT_EQ(openSaveSource(src("k.max")).kind, "a .psu save");
  putBytes(src("j"), zant::test::bytesOf("junk"));
  EXPECT_EQ(openSaveSource(src("j")).kind, "");
}

TEST_F(SaveCommands, NamesThatAreNotUtf8StayBytes) {
  const std::string sjis = "\x83\x5A\x81\x5B\x83\x75";  // Shift-JIS "セーブ"
  // Both the save's name and its file's name are bytes that are not valid UTF-8. They have to pass
  // unchanged through the source, the card folder, the listing and the export; a conversion on the
  // way would alter them or fail.
  putBytes(src("sjis.psu"), zant::test::buildPsu({sjis, 0x8427, {}, {}, {{"\x82\xa0", "kana"}}}));
  const Outcome r = import({src("sjis.psu").string()});
  EXPECT_EQ(r.out, sjis + ": added\n" + cardLine(1));
  EXPECT_EQ(zant::test::readFile((card(1) / sjis / "\x82\xa0").string()), "kana");
  const Outcome l = list({});
  // The name column is padded to 32 bytes, not characters: these 6 bytes are followed by 26 spaces
  // and then the separating one. The file's 4 bytes show as 1 KB because sizes round up.
  EXPECT_NE(l.out.find("  " + sjis + std::string(32 - sjis.size(), ' ') + " 1 KB in 1 file\n"), std::string::npos)
      << l.out;
  const Outcome e = exportTo({sjis, (dir_.path() / "sjis-out.psu").string()});
  EXPECT_EQ(e.result, 0) << e.out;
}

TEST_F(SaveCommands, LeftoversOfAKilledImport) {
  putBytes(src("x.psu"), zant::test::buildPsu({"BATEST-X", 0x8427, {}, {}, {{"f", "new"}}}));
  // Real saves whose names merely end like the old staging names.
  put(card(1) / "BATEST-X.old" / "f", "a real save");
  put(card(1) / "BATEST-X.new" / "f", "another real save");
  // What a killed import leaves: a half-written staging folder ...
  put(card(1) / stagingName("BATEST-X") / "f", "half");
  // ... and a save set aside whose swap never happened.
  put(card(1) / setAsideName("BATEST-Y") / "f", "only copy of Y");
  // ... and a set-aside copy of a save that is in place again.
  put(card(1) / "BATEST-Z" / "f", "z now");
  put(card(1) / setAsideName("BATEST-Z") / "f", "z before");

  // The import names one save, but the clean-up before it covers the whole card: X's half-written
  // staging is dropped, Y goes back to its place, and Z's set-aside copy is removed because Z is
  // already there. None of this appears in the output.
  const Outcome r = import({src("x.psu").string()});
  EXPECT_EQ(r.out, "BATEST-X: added\n" + cardLine(1));
  EXPECT_EQ(tree(card(1)), (std::map<std::string, std::string>{
                               {"BATEST-X", "<dir>"},
                               {"BATEST-X/f", "new"},
                               {"BATEST-X.old", "<dir>"},
                               {"BATEST-X.old/f", "a real save"},
                               {"BATEST-X.new", "<dir>"},
                               {"BATEST-X.new/f", "another real save"},
                               {"BATEST-Y", "<dir>"},
                               {"BATEST-Y/f", "only copy of Y"},
                               {"BATEST-Z", "<dir>"},
                               {"BATEST-Z/f", "z now"},
                           }));
}

// One install or import at a time on a base: an import that finds the lock
// held writes nothing and says why.
TEST_F(SaveCommands, AnImportLeavesABaseThatAnotherProcessHoldsAlone) {
  putBytes(src("x.psu"), zant::test::buildPsu({"BATEST-X", 0x8427, {}, {}, {{"f", "new"}}}));
  // A save set aside is something an import would normally put right. If the tree stays the same
  // while the lock is held, the clean-up did not run either, not just the copying.
  put(card(1) / setAsideName("BATEST-Y") / "f", "only copy of Y");
  const auto before = tree(card(1));
  {
    // The lock is taken in the same process that then runs the import, so it has to exclude a
    // second holder within one process too. It is released at the end of this block, which is what
    // lets the second import go through.
    BaseLock lock;
    std::error_code ec;
    ASSERT_EQ(lock.take(base(), ec), BaseLock::Outcome::Held);
    const Outcome r = import({src("x.psu").string()});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "No saves taken from " + src("x.psu").string() + ": another install or save import into " +
                         base().string() + " is under way: wait for it to end\n");
    EXPECT_EQ(tree(card(1)), before);
  }
  const Outcome r = import({src("x.psu").string()});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "BATEST-X: added\n" + cardLine(1));
}

namespace {

// Host operations that fail at one chosen step of the import.
class FailingOps : public CardFileOps {
 public:
  // One value per step that is to fail. The last one fails two renames, the swap and the attempt
  // to undo it, so that the old save is stranded under its set-aside name.
  enum Step { kNone, kCreateStaging, kWriteFirst, kWriteSecond, kSetAside, kSwapIn, kSwapInAndPutBack };
  explicit FailingOps(Step step) : step_(step) {}

  // The error code is filled in because the import adds its text to the message the test compares.
  bool createFolder(const fs::path& p, std::error_code& ec) override {
    if (step_ == kCreateStaging) {
      ec = std::make_error_code(std::errc::no_space_on_device);
      return false;
    }
    return CardFileOps::createFolder(p, ec);
  }
  bool writeFile(const fs::path& p, const std::vector<uint8_t>& data) override {
    // Counts over the life of the object, not per save, so a fresh object is needed for each
    // import that should fail at a given write.
    ++writes_;
    if ((step_ == kWriteFirst && writes_ == 1) || (step_ == kWriteSecond && writes_ == 2)) {
      // Returning false without writing would be too easy a case: here the import must also clear
      // away a staging folder that holds a partial file. There is no error code to fill, and the
      // expected message gives just the path.
      CardFileOps::writeFile(p, {'p', 'a', 'r'});  // a torn file left in staging
      return false;
    }
    return CardFileOps::writeFile(p, data);
  }
  bool rename(const fs::path& from, const fs::path& to, std::error_code& ec) override {
    const std::string f = from.filename().native(), t = to.filename().native();
    // The step is told from the two names, not from the order of calls. For a save X, moving X to
    // its set-aside name is the setting aside, moving X's staging name to X is the swap, and
    // moving the set-aside name to X is the putting back.
    const bool setAside = t == setAsideName(f);
    const bool swapIn = f == stagingName(t);
    const bool putBack = f == setAsideName(t);
    // With kSwapIn the putting back is let through, so the old save can return; kSwapInAndPutBack
    // blocks both.
    if ((step_ == kSetAside && setAside) || (step_ == kSwapIn && swapIn) ||
        (step_ == kSwapInAndPutBack && (swapIn || putBack))) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    return CardFileOps::rename(from, to, ec);
  }

 private:
  Step step_;
  int writes_ = 0;
};

}  // namespace

TEST_F(SaveCommands, AFailureAtAnyStepOfTheSwapLeavesTheCardAsItWas) {
  putBytes(src("x.psu"), zant::test::buildPsu({"BATEST-X", 0x8427, {}, {}, {{"a", "new a"}, {"b", "new b"}}}));
  const fs::path dest = card(1) / "BATEST-X";
  struct Case {
    FailingOps::Step step;
    bool present;
    std::string error;
  };
  const std::string ioError = std::make_error_code(std::errc::io_error).message();
  // The flag says whether an old save is in place. Failing to set it aside needs one, so that step
  // has no case without it. File "a" is written first and "b" second, which is why the two write
  // failures name different files.
  const Case cases[] = {
      {FailingOps::kCreateStaging, true,
       "cannot write in " + card(1).string() + ": " + std::make_error_code(std::errc::no_space_on_device).message()},
      {FailingOps::kWriteFirst, true, "cannot write " + (card(1) / stagingName("BATEST-X") / "a").string()},
      {FailingOps::kWriteSecond, true, "cannot write " + (card(1) / stagingName("BATEST-X") / "b").string()},
      {FailingOps::kSetAside, true, "cannot replace " + dest.string() + ": " + ioError},
      {FailingOps::kSwapIn, true, "cannot write " + dest.string() + ": " + ioError},
      {FailingOps::kCreateStaging, false,
       "cannot write in " + card(1).string() + ": " + std::make_error_code(std::errc::no_space_on_device).message()},
      {FailingOps::kWriteSecond, false, "cannot write " + (card(1) / stagingName("BATEST-X") / "b").string()},
      {FailingOps::kSwapIn, false, "cannot write " + dest.string() + ": " + ioError},
  };
  for (const Case& c : cases) {
    fs::remove_all(card(1));
    // A save that has nothing to do with the import must survive every failure, and it keeps the
    // card's folder in existence when there is no old save.
    put(card(1) / "BATEST-OTHER" / "o", "other");
    if (c.present) put(dest / "a", "old a");
    const auto before = tree(card(1));
    FailingOps ops(c.step);
    // Without --replace the old save would simply be kept, and the failing step would never be
    // reached.
    const Outcome r = import({src("x.psu").string(), "--replace"}, ops);
    EXPECT_EQ(r.out, "BATEST-X: not added: " + c.error + "\n" + cardLine(1)) << c.step << c.present;
    EXPECT_EQ(r.result, 1);
    // The whole tree is compared, so a staging or set-aside folder left behind fails the case just
    // as a changed save would.
    EXPECT_EQ(tree(card(1)), before) << c.step << c.present;
  }

  // Both the swap and the putting back fail: the old save stays set aside,
  // out of sight, and the next import puts it back before it starts.
  fs::remove_all(card(1));
  put(dest / "a", "old a");
  FailingOps both(FailingOps::kSwapInAndPutBack);
  EXPECT_EQ(import({src("x.psu").string(), "--replace"}, both).result, 1);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(zant::test::readFile((card(1) / setAsideName("BATEST-X") / "a").string()), "old a");
  // A save under its set-aside name is not listed, although its files are still on the card.
  EXPECT_EQ(list({}).out, cardLine(1) + "  no saves\n" + cardLine(2) + "  no saves\n");
  putBytes(src("y.psu"), zant::test::buildPsu({"BATEST-Y", 0x8427, {}, {}, {{"y", "y"}}}));
  // Importing a different save is enough to bring X back, since the clean-up works on the card and
  // not on the save being imported.
  EXPECT_EQ(import({src("y.psu").string()}).result, 0);
  EXPECT_EQ(tree(card(1)), (std::map<std::string, std::string>{
                               {"BATEST-X", "<dir>"}, {"BATEST-X/a", "old a"}, {"BATEST-Y", "<dir>"}, {"BATEST-Y/y", "y"}}));
}

TEST_F(SaveCommands, ExportThenImportIsByteIdentical) {
  // Holds a zero byte, bytes above 0x7f, a line ending and 0x1a, which text-mode or string
  // handling could cut or change. The length 7 keeps the zero byte at the front from ending it.
  const std::string binary("\x00\xff\x7f\x80\r\n\x1a", 7);
  put(card(1) / "BATEST-RT" / "a", "lower");
  put(card(1) / "BATEST-RT" / "B", std::string(3000, 'B'));
  put(card(1) / "BATEST-RT" / "bin", binary);
  put(card(1) / "BATEST-RT" / "empty", "");
  // Neither this file nor the subfolder belongs to the save as exported: the count below is 4
  // files, for "a", "B", "bin" and "empty".
  put(card(1) / "BATEST-RT" / "_pcsx2_index", "not a save file");
  fs::create_directory(card(1) / "BATEST-RT" / "sub");
  const fs::path target = dir_.path() / "rt.psu";
  Outcome r = exportTo({"BATEST-RT", target.string()});
  EXPECT_EQ(r.out, target.string() + " written: BATEST-RT, 4 files\n");
  EXPECT_EQ(r.result, 0);
  // No partly written file may remain beside the target after a successful export.
  EXPECT_FALSE(fs::exists(target.string() + ".part"));

  // The export's files come in name order.
  const SaveSource src2 = openSaveSource(target);
  ASSERT_EQ(src2.kind, "a .psu save");
  ASSERT_EQ(src2.saves.size(), 1u);
  std::vector<std::string> names;
  for (const SaveFile& f : src2.saves[0].files) names.push_back(f.name);
  // The order is by byte value, so the capital "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "bin", "empty"}));

  r = import({target.string(), "--card=2"});
  EXPECT_EQ(r.out, "BATEST-RT: added\n" + cardLine(2));
  // The first card is the reference, minus the two entries the export leaves out; everything else
  // must match byte for byte on card 2.
  auto want = tree(card(1));
  want.erase("BATEST-RT/_pcsx2_index");
  want.erase("BATEST-RT/sub");
  EXPECT_EQ(tree(card(2)), want);

  r = exportTo({"BATEST-RT", (dir_.path() / "one.psu").string(), "--card=2"});
  EXPECT_EQ(r.result, 0);
  // Single file: singular text.
  put(card(1) / "BATEST-ONE" / "f", "1");
  EXPECT_EQ(exportTo({"BATEST-ONE", (dir_.path() / "o.psu").string()}).out,
            (dir_.path() / "o.psu").string() + " written: BATEST-ONE, 1 file\n");
}

TEST_F(SaveCommands, ExportRefusals) {
  put(card(1) / "BATEST-E" / "f", "x");
  put(card(1) / "BATEST-FILE", "a plain file");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string t = (dir_.path() / "t.psu").string();
  // A name is refused with the same words as a missing save. ".." has to be caught by its form,
  // since it would lead to the game folder, which does exist; a plain file on the card is no save
  // either. In the last case the target's folder is missing, and the export does not create it.
  const Case cases[] = {
      {{"a/b", t}, "No save named a/b on memory card 1\n"},
      {{"..", t}, "No save named .. on memory card 1\n"},
      {{"BATEST-FILE", t}, "No save named BATEST-FILE on memory card 1\n"},
      {{"BATEST-MISSING", t}, "No save named BATEST-MISSING on memory card 1\n"},
      {{"BATEST-E", t, "--card=2"}, "No save named BATEST-E on memory card 2\n"},
      {{"BATEST-E", (dir_.path() / "no" / "t.psu").string()},
       (dir_.path() / "no" / "t.psu").string() + " not written: cannot write " +
           (dir_.path() / "no" / "t.psu").string() + "\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = exportTo(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.result, 1);
  }
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(SaveCommands, ListGolden) {
  game_ = testGame({"BATEST"});
  EXPECT_EQ(list({}).out, cardLine(1) + "  no saves\n" + cardLine(2) + "  no saves\n");
  EXPECT_EQ(list({}).result, 0);

  put(card(1) / "BATEST-ZERO" / "empty", "");
  put(card(1) / "BATEST-ONE" / "b", "1");
  // Together 1025 + 1024 = 2049 bytes, one more than 2 KB, which is listed as 3 KB. Rounding up
  // also turns the single byte of BATEST-ONE into 1 KB, while an empty save stays at 0 and 4096
  // bytes are exactly 4.
  put(card(1) / "OTHER-KB" / "a", std::string(1025, 'a'));
  put(card(1) / "OTHER-KB" / "b", std::string(1024, 'b'));
  // A name of 31 characters leaves one space of padding in the 32-wide column, plus the separator:
  // hence the two spaces before its size.
  put(card(1) / std::string(31, 'L') / "x", std::string(4096, 'x'));
  // An empty card folder is listed like the missing one at the start of the test, with "no saves".
  fs::create_directories(card(2));
  // The option is accepted but does not narrow the listing: both cards are expected below, each
  // with its saves in name order.
  const Outcome r = list({"--card=2"});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, cardLine(1) +
                       "  BATEST-ONE                       1 KB in 1 file (Probe Quest)\n"
                       "  BATEST-ZERO                      0 KB in 1 file (Probe Quest)\n"
                       "  " + std::string(31, 'L') + "  4 KB in 1 file\n"
                       "  OTHER-KB                         3 KB in 2 files\n" +
                       cardLine(2) + "  no saves\n");

  // Without prefixes there is no mark.
  game_ = testGame();
  EXPECT_EQ(list({}).out, cardLine(1) +
                              "  BATEST-ONE                       1 KB in 1 file\n"
                              "  BATEST-ZERO                      0 KB in 1 file\n"
                              "  " + std::string(31, 'L') + "  4 KB in 1 file\n"
                              "  OTHER-KB                         3 KB in 2 files\n" +
                              cardLine(2) + "  no saves\n");

  // A card folder that fails shows its error under its line.
  put(card(2) / std::string(40, 'T') / "x", "x");
  // Cuts off the first card's part, which is unchanged, and compares from the second card's line
  // on. One name that is too long makes the error stand in for that card's whole list, while the
  // first card is still shown.
  EXPECT_EQ(list({}).out.substr(list({}).out.find(cardLine(2))),
            cardLine(2) + "  the save \"" + std::string(40, 'T') + "\" has a name a card cannot have\n");
}

TEST_F(SaveCommands, ListASource) {
  TestCard image;
  // BATEST-A adds up to 2048 + 1 = 2049 bytes, so 3 KB again. BATEST-B has no files and is still
  // listed, with zeros.
  image.build({{"BATEST-A", 0x8427, {}, {}, {{"f", std::string(2048, 'f')}, {"g", "g"}}}, {"BATEST-B", 0x8427, {}, {}, {}}});
  putBytes(src("c.ps2"), image.image(false));
  Outcome r = list({src("c.ps2").string()});
  EXPECT_EQ(r.out, src("c.ps2").string() + ": a PS2 memory card\n"
                   "  BATEST-A                         3 KB in 2 files\n"
                   "  BATEST-B                         0 KB in 0 files\n");
  EXPECT_EQ(r.result, 0);
  putBytes(src("junk"), zant::test::bytesOf("junk"));
  r = list({src("junk").string()});
  // The error takes the place of the kind after the path, on standard output, and the result is 1.
  EXPECT_EQ(r.out, src("junk").string() +
                       ": not a memory card or a save this can read (.ps2, .psu, .max, .sps, .xps)\n");
  EXPECT_EQ(r.result, 1);
}

TEST(SaveCardFolders, UnderTheGameFolder) {
  EXPECT_EQ(cardFolder("/opt/base", 1), fs::path("/opt/base/game/mc0"));
  EXPECT_EQ(cardFolder("/opt/base", 2), fs::path("/opt/base/game/mc1"));
  // A number that is no card falls back to the first one and is not an error here; the commands
  // reject such a number earlier, when they read their options.
  EXPECT_EQ(cardFolder("/opt/base", 7), fs::path("/opt/base/game/mc0"));
  GameInfo g = testGame({"ab", "CD"});
  // The prefixes come back in their order and with their case untouched; case is ignored later,
  // when a name is compared.
  EXPECT_EQ(gamePrefixes(g), (std::vector<std::string>{"ab", "CD"}));
}

TEST(ImportOneSave, PutsASetAsideSaveBackBeforeItLooks) {
  zant::test::TempDir dir;
  const fs::path card = dir.path() / "mc0";
  put(card / setAsideName("BATEST-X") / "f", "only copy");
  put(card / stagingName("BATEST-X") / "f", "half");
  Save s;
  s.name = "BATEST-X";
  SaveFile f;
  f.name = "f";
  f.data = {'n', 'e', 'w'};
  s.files.push_back(f);
  std::string error;
  // The save set aside goes back first and then counts as present, so without replace it is kept.
  // Looking before putting back would find the place free and add the new save over the player's
  // one remaining copy. The half-written staging goes as well.
  EXPECT_EQ(importSave(s, card, false, error), kImportKept);
  EXPECT_EQ(tree(card), (std::map<std::string, std::string>{{"BATEST-X", "<dir>"}, {"BATEST-X/f", "only copy"}}));
  EXPECT_EQ(importSave(s, card, true, error), kImportReplaced);
  EXPECT_EQ(tree(card), (std::map<std::string, std::string>{{"BATEST-X", "<dir>"}, {"BATEST-X/f", "new"}}));
  // File names are checked by this function too, so a save that did not come through a source
  // reader cannot write outside its folder.
  s.files[0].name = "..";
  EXPECT_EQ(importSave(s, card, true, error), kImportFailed);
  EXPECT_EQ(error, "the save BATEST-X has a file named \"..\", which a card cannot have");
  // A card folder that does not exist yet is made with its parents.
  s.files[0].name = "f";
  EXPECT_EQ(importSave(s, dir.path() / "a" / "b" / "mc1", false, error), kImportAdded);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "mc1" / "BATEST-X" / "f"));
}

// The driver's entry points print on the standard streams; before the driver
// has a game record, saves are listed without a game mark.
TEST(SaveVerbs, DriverEntryPointsUseTheStandardStreams) {
  zant::test::TempDir dir;
  put(dir.path() / "game" / "mc1" / "BATEST-V" / "f", "v");
  ::testing::internal::CaptureStdout();
  // The form without streams or a game record, as the driver calls it. The first card has no
  // folder in this base and is still listed, with "no saves".
  const int result = zant::launcher::listSaves(dir.path(), {});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, "Memory card 1: " + (dir.path() / "game" / "mc0").string() + "\n  no saves\nMemory card 2: " +
                     (dir.path() / "game" / "mc1").string() + "\n  BATEST-V                         1 KB in 1 file\n");
  ::testing::internal::CaptureStderr();
  // Wrong use gives the same result 2 here, and its message goes to standard error.
  EXPECT_EQ(zant::launcher::importSaves(dir.path(), {"--nope"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "--nope is not an option this command takes\n");
  EXPECT_EQ(zant::launcher::exportSave(dir.path(), {}), 2);
}
