// The install verbs: the prepare protocol's text rules and its logic in this
// process, and golden runs of "--install", "--check" and "--prepare" through
// the install probe (the real driver and verbs over the synthetic disc).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "launcher/disc.h"
#include "launcher/driver.h"
#include "launcher/install_cli.h"
#include "launcher/install_state.h"
#include "launcher/patch_variants.h"
#include "runtime/settings.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::EnvChange;
using zant::test::ProcessResult;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::syntheticDisc;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

const std::string kProbe = std::string(ZANT_BUILD_DIR) + "/tests/launcher/install_probe";
const std::string kNotInstalled =
    "The game is not installed yet: choose your Testing Quest disc (an .iso, or the folder holding the disc's files).";
// Expected word for word from "--prepare", "--check" and "--install" below, so the three verbs
// must keep sharing one sentence.
const std::string kNeedsPatch =
    "This port is made for the Japanese voices: add its patch, undub.xdelta, or the image it makes in the place of the "
    "disc.";

// Divides by 2^30, although the messages call the unit GB: 1610612736 bytes with "%.2f" give
// "1.50". The caller's format must take exactly one double.
std::string gib(uint64_t bytes, const char* format) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, double(bytes) / 1073741824.0);
  return buffer;
}

// A line break at the very end adds no empty entry. Carriage returns are not breaks, so a console
// step redrawn many times stays one entry.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The calls an install of the plain disc makes to its progress callback:
// (done, total, label), from the listing's pieces of at most 4 MiB.
std::vector<std::tuple<uint64_t, uint64_t, std::string>> plainInstallCalls(const fs::path& disc) {
  DiscListing listing;
  std::string error;
  GameInfo game = syntheticDisc().game();
  EXPECT_TRUE(readDisc(disc, listing, error, game)) << error;
  // The callback is called once with nothing done, before the first piece.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> calls = {{0, listing.totalBytes, "Copying the game"}};
  uint64_t copied = 0;
  for (const DiscFile& f : listing.files) {
    // Pieces never span two files: a file of 10 MiB gives calls after 4, 8 and 10 MiB of it, and
    // an empty file gives none. The count runs on over the whole listing, so these calls can be
    // compared with the callback's only if the files are copied in listing order.
    for (uint64_t left = f.size; left > 0;) {
      const uint64_t piece = std::min<uint64_t>(left, 4u << 20);
      left -= piece;
      copied += piece;
      calls.emplace_back(copied, listing.totalBytes, "Copying the game");
    }
  }
  // Stands at the same total as the last piece. Just the new label sets it apart, and that is what
  // makes both printers below show it.
  calls.emplace_back(listing.totalBytes, listing.totalBytes, "Finishing");
  return calls;
}

// What "--prepare" prints for those calls: a line per half per cent of a
// step and one per new step.
std::vector<std::string> preparedLines(const fs::path& disc) {
  std::vector<std::string> lines = {"progress 0.000 Checking your files"};
  double last = -1.0;
  std::string lastLabel;
  for (const auto& [done, total, label] : plainInstallCalls(disc)) {
    // A total of zero counts as done, which keeps the division from yielding a number that is not
    // one.
    const double f = total ? double(done) / double(total) : 1.0;
    // Measured from the last line printed, not from the last call, so small pieces add up: after
    // 0.000, the calls at 0.002 and 0.004 are dropped and 0.006 is printed. A new label gets
    // through whatever the distance, so "Finishing" appears even right after a copy line at 1.000.
    if (label == lastLabel && f - last < 0.005) continue;
    last = f;
    lastLabel = label;
    char number[16];
    std::snprintf(number, sizeof number, "%.3f", f);
    lines.push_back("progress " + std::string(number) + " " + label);
  }
  // Comes from the end of the verb and not from a progress call, so the thinning above does not
  // touch it.
  lines.push_back("progress 1.000 Installed");
  return lines;
}

// The "--install" progress: "\r" + the label padded to 24 + " " + the
// percentage in three places + "%", a line break between steps.
struct ConsoleStep {
  std::string label;
  std::vector<int> percents;
};
::testing::AssertionResult parseConsoleProgress(const std::string& text, std::vector<ConsoleStep>& steps) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      // Opens a step with no label yet; the next record supplies it. A break at the very end of
      // the text would therefore leave an empty step behind, which is why callers cut the closing
      // lines off first.
      steps.push_back({});
      ++i;
      continue;
    }
    // The length is tested before the two later positions are read, so a record cut short is
    // reported instead of being read past its end.
    if (text[i] != '\r' || i + 30 > text.size() || text[i + 25] != ' ' || text[i + 29] != '%')
      return ::testing::AssertionFailure() << "malformed progress at " << i << ": " << text.substr(i, 40);
    std::string label = text.substr(i + 1, 24);
    while (!label.empty() && label.back() == ' ') label.pop_back();
    // The number is padded on the left, and stoi skips the spaces: "  7" gives 7.
    const int percent = std::stoi(text.substr(i + 26, 3));
    // The first record has no line break before it, so its step is made here.
    if (steps.empty()) steps.push_back({});
    if (steps.back().label.empty()) steps.back().label = label;
    // Without a break the console would draw the new step over the old one, so a changed label
    // within one line is malformed.
    if (steps.back().label != label) return ::testing::AssertionFailure() << "a new step without a line break";
    steps.back().percents.push_back(percent);
    i += 30;
  }
  return ::testing::AssertionSuccess();
}

// Serves two kinds of test: those that call the verbs' functions in this process, which read the
// record set in the driver, and those that start the probe, which is pointed at the same game
// through a description file. Every test gets its own directory and base.
class InstallVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = syntheticDisc().game();
    // The driver is given the address of game_, so PrepareLogic can switch records by assigning to
    // game_ without another call here.
    zant::launcher::testing::setGameInfo(&game_);
    zant::settings::testing::reset();
    writeFile(gameFile_.string(), syntheticDisc().probeDescription());
  }
  void TearDown() override {
    // Runs before the fixture is destroyed, so the driver is not left pointing at a dead game_.
    zant::launcher::testing::setGameInfo(nullptr);
    zant::settings::testing::reset();
  }

  // Runs the probe against this test's base and returns its exit code and both output streams. The
  // entries without a value keep switches set in the surrounding shell from changing the answers.
  ProcessResult probe(const std::vector<std::string>& args, std::vector<EnvChange> extra = {}) {
    std::vector<std::string> argv = {kProbe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<EnvChange> env = {{"TESTQUEST_INSTALL_BASE", base_.string()},
                                  {"PROBE_GAME_FILE", gameFile_.string()},
                                  {"PROBE_PATCH_NEEDED", std::nullopt},
                                  {"PROBE_SETLOCALE", std::nullopt},
                                  {"ZANT_SETTINGS", std::nullopt},
                                  {"ZANT_CRASH_REPORT", "0"},
                                  {"LC_ALL", "C.UTF-8"}};
    // Appended after the defaults because a test may name a variable a second time and needs the
    // later value to win: PrepareGolden replaces the install base this way, and the comma locale
    // replaces LC_ALL.
    env.insert(env.end(), extra.begin(), extra.end());
    return runProcess(kProbe, argv, env, dir_.path().string());
  }

  // Lays the plain release down file by file without running an install. The base is wiped first,
  // so no settings file or variant of an earlier run survives and a settings file found later was
  // written by the verb under test.
  void installPlain() {
    fs::remove_all(base_);
    zant::test::writeTree(gameDir(base_), syntheticDisc().plain);
  }

  // Lines the prepare logic sends in this process.
  int prepareHere(const std::vector<std::string>& args, std::vector<std::string>& lines) {
    return prepare(base_, args, [&lines](const std::string& line) { lines.push_back(line); });
  }

  GameInfo game_;
  // Must stay above the two paths: members are initialised in the order they are declared, and
  // both paths start from dir_.path().
  TempDir dir_;
  // Only the path is set here. The directory does not exist until a test or an install makes it.
  fs::path base_ = dir_.path() / "base";
  fs::path gameFile_ = dir_.path() / "game.txt";
};

}  // namespace

TEST(PrepareProtocol, TextOnOneLineWithinItsLimit) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::string e = "\xC3\xA9";  // é, two bytes
  const Case cases[] = {
      {"plain", "all well", 600, "all well"},
      {"line breaks and tabs fold", "one\r\ntwo\t\tthree", 600, "one two three"},
      {"control bytes at either end go", "\n\t lead and trail \r\n", 600, "lead and trail"},
      {"DEL and other control bytes", std::string("a\x7F\x01" "b\x1F", 5), 600, "a b"},
      {"bytes above 0x7F stay", "caf" + e + "\x80", 600, "caf" + e + "\x80"},
      {"cut at the limit", "abcdef", 4, "abcd"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"never inside a character", "ab" + e + "cd", 3, "ab"},
      {"cut after a whole character", "ab" + e + "cd", 4, "ab" + e},
      {"folded before it is cut", "a    b    c", 3, "a b"},
      {"only spaces", " \n \t ", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(protocolText(c.text, c.limit), c.want) << c.name;
}

TEST(PrepareProtocol, ProgressAndMessageLines) {
  std::vector<std::string> lines;
  const EmitFn emit = [&lines](const std::string& l) { lines.push_back(l); };
  emitProgress(emit, 0.5, "Copying the game");
  // A fraction outside 0 to 1 is pulled to the nearer end, and one that is not a number becomes 0,
  // so a reader of the protocol can rely on the range.
  emitProgress(emit, -0.25, "below");
  emitProgress(emit, 1.75, "above");
  emitProgress(emit, std::nan(""), "not a number");
  emitProgress(emit, 0.0004, "rounds down");
  emitProgress(emit, 0.9996, "rounds up");
  // A progress label is held to 200 bytes, a message line to 600. Here the cut falls before the
  // line break, so nothing of the second line shows.
  emitProgress(emit, 0.25, std::string(250, 'x') + "\nsecond line");
  // emitLine answers 1, the same value the failed prepare runs below end with, so a caller can
  // report and return in one statement.
  EXPECT_EQ(emitLine(emit, "line one\nline two"), 1);
  EXPECT_EQ(emitLine(emit, std::string(700, 'm')), 1);
  const std::vector<std::string> want = {"progress 0.500 Copying the game",
                                         "progress 0.000 below",
                                         "progress 1.000 above",
                                         "progress 0.000 not a number",
                                         "progress 0.000 rounds down",
                                         "progress 1.000 rounds up",
                                         "progress 0.250 " + std::string(200, 'x'),
                                         "line one line two",
                                         std::string(600, 'm')};
  EXPECT_EQ(lines, want);
}

TEST_F(InstallVerbs, DescribeSource) {
  struct Case {
    Source source;
    std::optional<std::string> size;
    std::string want;
  };
  // The last field of the source picks the variant: -1 adds nothing, 0 adds the text of the first
  // one. The size comes after it in brackets, and is left out together with its brackets when
  // there is none. The title and the disc's name are not passed in; they come from the record the
  // fixture set.
  const Case cases[] = {
      {{"a.iso", true, 1, 1, -1}, std::nullopt, "Testing Quest (US) SLUS-99917, disc image"},
      {{"a", false, 1, 1, -1}, "1.25", "Testing Quest (US) SLUS-99917, folder (1.25 GB to install)"},
      {{"a.iso", true, 1, 1, 0}, std::nullopt, "Testing Quest (US) SLUS-99917, disc image: the Japanese voices"},
      {{"a", false, 1, 1, 0}, "4.00", "Testing Quest (US) SLUS-99917, folder: the Japanese voices (4.00 GB to install)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeSource(c.source, c.size), c.want);
}

TEST_F(InstallVerbs, PrepareLogic) {
  const auto& disc = syntheticDisc();
  // The plain image with its patch beside it, for a record that wants the patch.
  const fs::path beside = dir_.path() / "beside";
  // A folder of its own, because the image's neighbours matter: the shared plain.iso has no patch
  // beside it and must fail for the record that needs one.
  fs::create_directories(beside);
  fs::copy_file(disc.plainImage, beside / "game.iso");
  fs::copy_file(disc.ownBoot().patch, beside / "undub.xdelta");

  struct Case {
    const char* name;
    bool installedBefore;
    bool plainAccepted;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> lines;  // empty: checked by the case itself
    bool installedAfter;
    int variantAfter;
  };
  const fs::path missing = dir_.path() / "missing.iso";
  // A refused disc gives two lines: "wrong-input game" with the bare reason, then the reason again
  // behind the file's name without its folder. On an installed base the named disc changes
  // nothing, so naming the variant's image still leaves variant -1. An empty "--game=" or an
  // unknown argument neither stops the run nor adds a line to the protocol.
  const std::vector<Case> cases = {
      {"nothing named, nothing installed", false, true, {}, 1,
       {"progress 0.000 Checking your files", kNotInstalled}, false, -1},
      {"nothing named, installed", true, true, {}, 0,
       {"progress 0.000 Checking your files", "progress 1.000 Already installed"}, true, -1},
      {"a disc that is not there", false, true, {"--game=" + missing.string()}, 1,
       {"progress 0.000 Checking your files", "wrong-input game there is no such file or folder",
        "missing.iso: there is no such file or folder"},
       false, -1},
      {"a disc that needs its patch, none beside", false, false, {"--game=" + disc.plainImage.string()}, 1,
       {"progress 0.000 Checking your files", "wrong-input game " + kNeedsPatch, "plain.iso: " + kNeedsPatch}, false,
       -1},
      {"the later --game= wins, the rest is left out", false, true,
       {"--game=" + missing.string(), "--game=", "--verbose", "--game=" + disc.plainImage.string()}, 0, preparedLines(disc.plainImage),
       true, -1},
      {"the patch beside the image makes the variant the game", false, false,
       {"--game=" + (beside / "game.iso").string()}, 0, {}, true, 0},
      {"a disc named on an installed base is forgotten", true, true, {"--game=" + disc.variantImage.string()}, 0,
       {"progress 0.000 Checking your files", "progress 1.000 Already installed"}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one base, so each starts by removing what the one before installed.
    fs::remove_all(base_);
    if (c.installedBefore) installPlain();
    game_ = c.plainAccepted ? disc.game() : disc.gameNeedingPatch();
    std::vector<std::string> lines;
    EXPECT_EQ(prepareHere(c.args, lines), c.exitCode);
    if (!c.lines.empty()) {
      EXPECT_EQ(lines, c.lines);
    } else {
      // The patch case has no fixed list, because how often the patch step reports is not worked
      // out here. The first and last lines and the names of the steps are checked instead.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.front(), "progress 0.000 Checking your files");
      EXPECT_EQ(lines.back(), "progress 1.000 Installed");
      std::set<std::string> steps;
      // "progress 0.000 " is 15 characters long, 9 for the word and its space, 5 for the number
      // and 1 for the space after it, so the label is what remains. The set folds a step's many
      // lines into one.
      for (const std::string& l : lines) steps.insert(l.substr(15));
      EXPECT_TRUE(steps.count("Copying the game"));
      EXPECT_TRUE(steps.count("Applying the patch"));
    }
    // Read back from the base itself, so a run that merely prints the right lines does not pass.
    const InstallState s = installState(base_);
    EXPECT_EQ(s.installed, c.installedAfter);
    EXPECT_EQ(s.variant, c.variantAfter);
    // Even the patched case keeps nothing beside the game: there the variant is the game, with
    // index 0, and not an addition to the plain release.
    EXPECT_TRUE(s.keptBeside.empty());
  }
}

TEST_F(InstallVerbs, PrepareReportsAFailedInstall) {
  // The lock file lives in the base, so the directory has to exist before it can be opened.
  fs::create_directories(base_);
  const int fd = ::open((base_ / "setup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file and not to the process, so this lock also shuts out prepare,
  // which opens the file anew in the same process. It has to be held until prepare has returned.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> lines;
  EXPECT_EQ(prepareHere({"--game=" + syntheticDisc().plainImage.string()}, lines), 1);
  ::close(fd);
  // The lock is met before any copying, so no progress line stands between the check and the
  // failure.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "progress 0.000 Checking your files",
                       "The install failed: another install into " + base_.string() + " is under way: wait for it to end"}));
}

TEST_F(InstallVerbs, CheckGolden) {
  const auto& disc = syntheticDisc();
  const fs::path spoiled = dir_.path() / "other.xdelta";
  std::string bytes = readFile(disc.patch.string());
  // Flipping the lowest bit of the last byte leaves the start of the file as it was: it is still
  // recognised as a patch, but no longer as the one this game knows.
  bytes.back() = char(bytes.back() ^ 1);
  writeFile(spoiled.string(), bytes);
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  // Sizes are added up from the fixture's own files, so the expected texts follow when the
  // synthetic disc changes.
  uint64_t plainBytes = 0, variantDiscBytes = 0;
  for (const auto& [name, b] : disc.plain) plainBytes += b.size();
  for (const auto& [name, b] : disc.variant) variantDiscBytes += b.size();
  const std::string plainSize = gib(plainBytes, "%.2f");

  struct Case {
    const char* name;
    fs::path path;
    bool patchNeeded;
    int exitCode;
    std::string verdict;
  };
  // Exit code 0 means the path is usable input, not that it is enough by itself: a plain image
  // that still needs its patch passes with the request added to its verdict, and so does the patch
  // alone.
  const Case cases[] = {
      {"the plain image", disc.plainImage, false, 0,
       "Testing Quest (US) SLUS-99917, disc image (" + plainSize + " GB to install)"},
      {"the plain folder", disc.plainFolder, false, 0,
       "Testing Quest (US) SLUS-99917, folder (" + plainSize + " GB to install)"},
      {"the variant's image", disc.variantImage, false, 0,
       "Testing Quest (US) SLUS-99917, disc image: the Japanese voices (" + gib(variantDiscBytes, "%.2f") +
           " GB to install)"},
      {"the plain image of a port that needs the patch", disc.plainImage, true, 0,
       "Testing Quest (US) SLUS-99917, disc image (" + plainSize + " GB to install). " + kNeedsPatch},
      {"the patch", disc.patch, false, 0, "the patch that makes the Japanese voices from the US disc's image"},
      {"another patch", spoiled, false, 1, "this is a patch, but not one Testing Quest knows: it takes undub.xdelta"},
      {"a folder without the disc", empty, false, 1,
       "there is no SYSTEM.CNF in this folder: choose the folder that holds the disc's files"},
      {"nothing there", dir_.path() / "nothing", false, 1, "there is no such file or folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnvChange> env;
    if (c.patchNeeded) env.push_back({"PROBE_PATCH_NEEDED", "1"});
    const ProcessResult r = probe({"--check", c.path.string()}, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Refusals too are answers of this verb and go to standard output, so standard error stays
    // empty in both outcomes.
    EXPECT_EQ(r.out, c.path.string() + ": " + c.verdict + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(InstallVerbs, InstallGolden) {
  const auto& disc = syntheticDisc();
  // 1. The plain image into an empty base.
  ProcessResult r = probe({"--install", disc.plainImage.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], disc.plainImage.string() + ": Testing Quest (US) SLUS-99917, disc image");
  uint64_t plainBytes = 0;
  for (const auto& [name, b] : disc.plain) plainBytes += b.size();
  // The free space differs from machine to machine, so its shape is matched and not its value.
  const std::regex installing("installing " + gib(plainBytes, "%.2f") + " GB into " + base_.string() +
                              " \\([0-9]+\\.[0-9] GB free\\)");
  EXPECT_TRUE(std::regex_match(lines[1], installing)) << lines[1];
  // What lies between head and tail is nothing but progress records. The tail takes the line break
  // that ends the last record with it, or the parser would open a third, empty step.
  const std::string head = lines[0] + "\n" + lines[1] + "\n", tail = "\ninstalled\n";
  // Guards the subtractions below: with a shorter output the unsigned lengths would wrap around.
  ASSERT_GT(r.out.size(), head.size() + tail.size());
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  std::vector<ConsoleStep> steps;
  ASSERT_TRUE(parseConsoleProgress(r.out.substr(head.size(), r.out.size() - head.size() - tail.size()), steps));
  // Each percentage once per step, as the pieces of the copy reach it.
  std::vector<ConsoleStep> want = {{"Copying the game", {}}, {"Finishing", {100}}};
  for (const auto& [done, total, label] : plainInstallCalls(disc.plainImage)) {
    // Whole division rounds down, so 2 of 3 shows as 66. Pieces that land on the same percentage
    // as the one before add no entry: 10.2, 10.9 and 11.1 per cent give 10 and 11.
    const int percent = int(done * 100 / total);
    if (label == "Copying the game" && (want[0].percents.empty() || want[0].percents.back() != percent))
      want[0].percents.push_back(percent);
  }
  ASSERT_EQ(steps.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(steps[i].label, want[i].label);
    EXPECT_EQ(steps[i].percents, want[i].percents);
  }
  EXPECT_TRUE(zant::test::sameFiles(zant::test::readTree(gameDir(base_)), disc.plain));

  // 2. Its patch beside the installed plain release: the variant goes into
  // game/undub and the settings file gets its line.
  r = probe({"--install", disc.plainImage.string(), disc.patch.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The size is now that of the variant alone, since the plain release is already in place.
  EXPECT_TRUE(std::regex_match(
      linesOf(r.out)[1], std::regex("installing " + gib(variantBytes(0), "%.2f") + " GB into .*")))
      << r.out;
  const std::string plays = "\ninstalled\nthe game plays the Japanese voices from now on\n";
  ASSERT_GE(r.out.size(), plays.size());
  EXPECT_EQ(r.out.substr(r.out.size() - plays.size()), plays);
  // The parser appends, so the steps of the first run must go.
  steps.clear();
  const std::string middle = r.out.substr(0, r.out.size() - plays.size());
  // The opening lines are not compared in this run, so the progress is taken from the first
  // carriage return on.
  ASSERT_TRUE(parseConsoleProgress(middle.substr(middle.find('\r')), steps)) << r.out;
  ASSERT_EQ(steps.size(), 2u) << "nothing is copied from the disc";
  EXPECT_EQ(steps[0].label, "Applying the patch");
  EXPECT_EQ(steps[0].percents.back(), 100);
  // The exact percentages of the patch step are not predicted; they must never go back and must
  // end at 100.
  EXPECT_TRUE(std::is_sorted(steps[0].percents.begin(), steps[0].percents.end()));
  EXPECT_EQ(steps[1].label, "Finishing");
  // The choice of voices follows the variant just added, and the launcher stays on. PrepareGolden
  // below expects "show = off" instead, because that verb is meant to lead straight into the game.
  EXPECT_EQ(readFile((base_ / "settings.ini").string()), "[game]\nvoices = japanese\n\n[launcher]\nshow = on\n");
  // Variant 0 is kept beside the plain game and has not replaced it, unlike in the runs where the
  // port needs the patch.
  EXPECT_EQ(installState(base_).keptBeside, std::vector<int>{0});
}

TEST_F(InstallVerbs, InstallRefusals) {
  const auto& disc = syntheticDisc();
  const fs::path beside = dir_.path() / "beside";
  fs::create_directories(beside);
  fs::copy_file(disc.plainImage, beside / "game.iso");
  const fs::path text = dir_.path() / "notes.txt";
  writeFile(text.string(), "notes");
  const std::string describe = ": Testing Quest (US) SLUS-99917, disc image\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool patchNeeded;
    std::string out;
  };
  // Inputs are judged in order, so the line describing an accepted disc still appears before the
  // refusal of the patch that follows it. The last case names the image twice: once described,
  // once for what it lacks.
  const Case cases[] = {
      {"nothing there", {"--install", (dir_.path() / "none.iso").string()}, false,
       (dir_.path() / "none.iso").string() + ": there is no such file or folder\n"},
      {"not a patch", {"--install", disc.plainImage.string(), text.string()}, false,
       disc.plainImage.string() + describe + text.string() +
           ": this is not a VCDIFF patch (the .xdelta files xdelta3 makes)\n"},
      {"a patch for a folder", {"--install", disc.plainFolder.string(), disc.patch.string()}, false,
       disc.plainFolder.string() + ": Testing Quest (US) SLUS-99917, folder\n" + disc.patch.string() +
           ": the patch is applied to the US disc's image, the .iso it was made for, not to a folder: add the .iso\n"},
      {"a needed patch nowhere", {"--install", (beside / "game.iso").string()}, true,
       (beside / "game.iso").string() + describe + (beside / "game.iso").string() + ": " + kNeedsPatch + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EnvChange> env;
    if (c.patchNeeded) env.push_back({"PROBE_PATCH_NEEDED", "1"});
    const ProcessResult r = probe(c.args, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
    // A refusal must come before anything is written. The cases share the base, so a game
    // directory left by one would also show up in the next.
    EXPECT_FALSE(fs::exists(gameDir(base_)));
  }

  // The patch is found beside the image when the port needs it.
  fs::copy_file(disc.ownBoot().patch, beside / "found.bin");
  const ProcessResult r = probe({"--install", (beside / "game.iso").string()}, {{"PROBE_PATCH_NEEDED", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(zant::test::sameFiles(zant::test::readTree(gameDir(base_)), disc.ownBoot().files));
  // The message about a switch of voices belongs to a variant added to a plain game. Here the
  // variant is the game from the start, so there is nothing to switch.
  EXPECT_EQ(r.out.find("from now on"), std::string::npos);
}

TEST_F(InstallVerbs, PrepareGolden) {
  const auto& disc = syntheticDisc();
  // An installed base: two lines, exit 0, and the settings file that sends a
  // later start straight into the game.
  installPlain();
  ProcessResult r = probe({"--prepare"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "progress 0.000 Checking your files\nprogress 1.000 Already installed\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile((base_ / "settings.ini").string()), "[game]\nvoices = english\n\n[launcher]\nshow = off\n");

  // A disc named on an installed base: noted on standard error, not copied.
  const auto stamp = fs::last_write_time(gameDir(base_) / "SLUS_999.17");
  r = probe({"--prepare", "--game=" + disc.plainImage.string(), "--game=", "--fast"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "progress 0.000 Checking your files\nprogress 1.000 Already installed\n");
  // Complaints go to standard error, arguments first and the disc after them, so a reader of
  // standard output sees just the two protocol lines.
  EXPECT_EQ(r.err, "--prepare: --game= is not an argument it takes; left out\n"
                   "--prepare: --fast is not an argument it takes; left out\n"
                   "--prepare: " + disc.plainImage.string() + ": Testing Quest is installed already\n");
  EXPECT_EQ(fs::last_write_time(gameDir(base_) / "SLUS_999.17"), stamp);

  // An install from the plain image into an empty base, line for line.
  fs::remove_all(base_);
  fs::create_directories(base_);
  r = probe({"--prepare", "--game=" + disc.plainImage.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  for (const std::string& l : preparedLines(disc.plainImage)) want += l + "\n";
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(installState(base_).installed);

  // A base that cannot be entered.
  const fs::path file = dir_.path() / "a file";
  // An ordinary file in the place of the base fails before the first progress line. The reason is
  // taken from the standard library's text for the error instead of being spelled out.
  writeFile(file.string(), "");
  r = probe({"--prepare"}, {{"TESTQUEST_INSTALL_BASE", file.string()}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "cannot enter " + file.string() + ": " + std::make_error_code(std::errc::not_a_directory).message() +
                       "\n");

  // A disc that is not there.
  fs::remove_all(base_);
  // The base is there but empty, so the failure below can come from the missing disc alone.
  fs::create_directories(base_);
  r = probe({"--prepare", "--game=" + (dir_.path() / "gone.iso").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "progress 0.000 Checking your files\nwrong-input game there is no such file or folder\ngone.iso: there is "
            "no such file or folder\n");
}

// The protocol's numbers keep their decimal point in a locale whose numbers
// use a comma, even when the program takes that locale.
TEST_F(InstallVerbs, PrepareUnderACommaLocale) {
  const auto& disc = syntheticDisc();
  const fs::path locales = dir_.path() / "locales";
  fs::create_directories(locales);
  // The locale is built inside the temporary directory and found through LOCPATH, so the test does
  // not depend on which locales the machine has installed.
  const ProcessResult made = runProcess(
      "/usr/bin/localedef", {"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // These override the fixture's C.UTF-8 and its cleared PROBE_SETLOCALE. The last one is needed
  // because a C++ program stays in the "C" locale until it sets another, whatever LC_ALL says.
  const std::vector<EnvChange> comma = {
      {"LOCPATH", locales.string()}, {"LC_ALL", "de_DE.UTF-8"}, {"PROBE_SETLOCALE", "1"}};
  // A control run: if the locale had not taken hold, the probe would print decimal points anyway
  // and the test would pass without showing anything.
  const ProcessResult printed =
      runProcess("/usr/bin/printf", {"printf", "%.3f", "0.5"}, {{"LOCPATH", locales.string()}, {"LC_ALL", "de_DE.UTF-8"}});
  ASSERT_EQ(printed.out, "0,500") << "the locale must write numbers with a comma";
  fs::create_directories(base_);

  ProcessResult r = probe({"--prepare", "--game=" + disc.plainImage.string()}, comma);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string want;
  for (const std::string& l : preparedLines(disc.plainImage)) want += l + "\n";
  EXPECT_EQ(r.out, want);

  // Uses the game the run above installed, so the order of the two matters. It covers the short
  // path, whose numbers are printed without any copying.
  r = probe({"--prepare"}, comma);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "progress 0.000 Checking your files\nprogress 1.000 Already installed\n");
}
