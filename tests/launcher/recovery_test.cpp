// Installs, re-installs and save imports ended at each of their step
// boundaries (the process killed there, in a child of the test), then a plain
// start of the program: whatever the kill left, the start brings the base to
// the state before the command or the one after it, leaves no staging behind,
// says in one line what it put right, and starts the game only on a folder
// that checks out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/install.h"
#include "launcher/install_state.h"
#include "launcher/mc_folder.h"
#include "launcher/save_commands.h"
#include "launcher/verbs.h"
#include "platform/steps.h"
#include "runtime/settings.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::DiscFiles;
using zant::test::readFile;
using zant::test::syntheticDisc;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

const std::string kProbe = std::string(ZANT_BUILD_DIR) + "/tests/launcher/install_probe";

// The child's step hook: each point is written to the record file, and the
// n-th ends the process as a kill would.
int stopAt = 0;
int reached = 0;
int recordFd = -1;
void atStep(const char* step) {
  ++reached;
  if (recordFd >= 0) dprintf(recordFd, "%s\n", step);
  if (reached == stopAt) raise(SIGKILL);
}

// Runs the command in a child of this process, killed at the n-th step point
// (0: never); true when the kill ended it, or, with n 0, when it ran through.
bool runInChild(const std::function<void()>& command, int n, const std::string& record) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    unsetenv("ZANT_SETTINGS");
    stopAt = n;
    reached = 0;
    recordFd = record.empty() ? -1 : open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    zant::platform::testing::setStepHook(&atStep);
    command();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  if (n == 0) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

enum class Prior { Empty, EmptyWithoutSettings, Plain, PlainWithOldUndub, Variant, PlainWithSaves };

// What is old or new as one: the whole base; or each save of the first card
// on its own; or the settings file apart from the rest, for a command that
// writes it as a step of its own before anything else.
enum class Units { Base, EachSave, SettingsApart };

std::string unitOf(const std::string& path, Units units) {
  const std::string card = "game/mc0/";
  if (units == Units::SettingsApart && path == "settings.ini") return path;
  if (units != Units::EachSave || path.rfind(card, 0) != 0) return "";
  return card + path.substr(card.size(), path.find('/', card.size()) - card.size());
}

DiscFiles unit(const DiscFiles& all, const std::string& which, Units units) {
  DiscFiles out;
  for (const auto& [path, bytes] : all)
    if (unitOf(path, units) == which) out[path] = bytes;
  return out;
}

::testing::AssertionResult oldOrNew(const DiscFiles& got, const DiscFiles& before, const DiscFiles& after,
                                    Units units) {
  std::set<std::string> names;
  for (const DiscFiles* tree : {&got, &before, &after})
    for (const auto& [path, bytes] : *tree) names.insert(unitOf(path, units));
  for (const std::string& u : names) {
    const DiscFiles part = unit(got, u, units);
    if (part != unit(before, u, units) && part != unit(after, u, units)) {
      auto result = ::testing::AssertionFailure() << "\"" << u << "\" is neither as before nor as after:";
      for (const auto& [path, bytes] : part) result << " " << path;
      return result;
    }
  }
  return ::testing::AssertionSuccess();
}

class KilledCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = syntheticDisc().game();
    zant::launcher::testing::setGameInfo(&game_);
    zant::settings::testing::reset();
    writeFile(gameFile_.string(), syntheticDisc().probeDescription());
    zant::test::writeTree(source_, {{"BASLUS-99917A/DATA", "new A"},
                                    {"BASLUS-99917A/EXTRA", "new A's extra file"},
                                    {"BASLUS-99917B/DATA", "new B"},
                                    {"BASLUS-99917C/DATA", "new C"}});
  }
  void TearDown() override {
    zant::launcher::testing::setGameInfo(nullptr);
    zant::settings::testing::reset();
  }

  fs::path game() const { return gameDir(base_); }

  void prepare(Prior prior) {
    fs::remove_all(base_);
    fs::create_directories(base_);
    if (prior != Prior::EmptyWithoutSettings)
      writeFile((base_ / "settings.ini").string(), zant::test::kDefaultSettings);
    zant::test::writeTree(game() / "mc0" / "SAVE0", {{"DATA", "the player's save"}});
    const auto& disc = syntheticDisc();
    if (prior == Prior::Plain || prior == Prior::PlainWithSaves || prior == Prior::PlainWithOldUndub)
      zant::test::writeTree(game(), disc.plain);
    if (prior == Prior::PlainWithOldUndub) {
      DiscFiles old;
      for (const std::string& name : disc.voiceNames) old[name] = "an older undub's " + name;
      zant::test::writeTree(game() / "undub", old);
    }
    if (prior == Prior::Variant) zant::test::writeTree(game(), disc.variant);
    if (prior == Prior::PlainWithSaves) {
      zant::test::writeTree(game() / "mc0", {{"BASLUS-99917A/DATA", "old A"},
                                             {"BASLUS-99917B/DATA", "old B"},
                                             {"BASLUS-99917B/ICON", "old B's icon"}});
    }
  }

  // Every file of the base but the logs and the lock file.
  DiscFiles snapshot() const {
    DiscFiles out = zant::test::readTree(base_);
    for (const char* skipped : {"testquest.log", "testquest.prev.log", kLockFile}) out.erase(skipped);
    return out;
  }

  // What an interrupted command can leave, empty folders included.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const fs::path& p : {stagingDir(base_), game() / kReplacedFolder, base_ / "settings.ini.new"})
      if (fs::exists(fs::symlink_status(p))) out.push_back(p.filename().string());
    for (const char* card : {"mc0", "mc1"}) {
      std::error_code ec;
      for (fs::directory_iterator it(game() / card, ec), end; !ec && it != end; it.increment(ec))
        if (isStagingName(it->path().filename().native())) out.push_back(it->path().filename().string());
    }
    return out;
  }

  // The program started without arguments, the launcher turned off: it
  // starts the game at once when it is installed.
  zant::test::ProcessResult start() {
    fs::remove(started_);
    return zant::test::runProcess(kProbe, {kProbe},
                                  {{"TESTQUEST_INSTALL_BASE", base_.string()},
                                   {"TESTQUEST_LAUNCHER", "off"},
                                   // No display: over a base left uninstalled the
                                   // Setup window cannot open, and the start ends.
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"PROBE_GAME_FILE", gameFile_.string()},
                                   {"PROBE_STARTED", started_.string()},
                                   {"PROBE_PATCH_NEEDED", std::nullopt},
                                   {"ZANT_SETTINGS", std::nullopt},
                                   {"ZANT_CRASH_REPORT", "0"},
                                   {"LC_ALL", "C.UTF-8"}},
                                  dir_.path().string());
  }

  GameInfo game_;
  TempDir dir_;
  fs::path base_ = dir_.path() / "base";
  fs::path gameFile_ = dir_.path() / "game.txt";
  fs::path source_ = dir_.path() / "source";
  fs::path started_ = dir_.path() / "started";
  fs::path record_ = dir_.path() / "steps";
};

}  // namespace

TEST_F(KilledCommands, AStartAfterAKillAtAnyStepFindsTheBaseAsBeforeOrAsAfter) {
  const auto& disc = syntheticDisc();
  struct Scenario {
    const char* name;
    Prior prior;
    std::function<void()> command;
    std::set<std::string> steps;  // the step boundaries the command passes
    Units units;
  };
  const fs::path base = base_;
  const Scenario scenarios[] = {
      {"install into an empty base", Prior::Empty, [&] { installCli(base, disc.plainImage, {}); },
       {"install: staged", "install: new name noted", "install: file placed", "install: checked",
        "install: committed"},
       Units::Base},
      {"the plain release over an installed variant", Prior::Variant, [&] { installCli(base, disc.plainImage, {}); },
       {"install: staged", "install: file set aside", "install: file placed", "install: checked",
        "install: committed"},
       Units::Base},
      {"the variant from its patch beside the plain release, with its setting", Prior::Plain,
       [&] { installCli(base, disc.plainImage, disc.patch); },
       {"install: staged", "install: new name noted", "install: folder placed", "install: checked",
        "install: committed", "settings written beside"},
       Units::Base},
      {"the variant from its patch in the place of an older copy beside the plain release",
       Prior::PlainWithOldUndub, [&] { installCli(base, disc.plainImage, disc.patch); },
       {"install: staged", "install: folder set aside", "install: new name noted", "install: folder placed",
        "install: checked", "install: committed", "settings written beside"},
       Units::Base},
      {"--prepare into a base without a settings file", Prior::EmptyWithoutSettings,
       [&] { prepareCommand(base, {"--game=" + disc.plainImage.string()}); },
       {"settings written beside", "install: staged", "install: new name noted", "install: file placed",
        "install: checked", "install: committed"},
       Units::SettingsApart},
      {"saves imported over saves of the same names", Prior::PlainWithSaves,
       [&] {
         std::ostringstream out, err;
         importSaves(base, {source_.string(), "--replace", "--all"}, game_, out, err);
       },
       {"import: file staged", "import: old save set aside", "import: save placed", "import: old save removed"},
       Units::EachSave},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Before: the prior state as a start leaves it (a start writes a missing
    // settings file); the commands themselves run on the prior state.
    prepare(s.prior);
    start();
    const DiscFiles before = snapshot();
    prepare(s.prior);
    ASSERT_TRUE(runInChild(s.command, 0, record_.string()));
    const std::vector<std::string> steps = lines(readFile(record_.string()));
    EXPECT_EQ(std::set<std::string>(steps.begin(), steps.end()), s.steps);
    zant::test::ProcessResult r = start();
    EXPECT_EQ(r.err.find("[launcher]"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    const DiscFiles after = snapshot();
    EXPECT_TRUE(leftovers().empty());
    ASSERT_NE(after, before);
    ASSERT_TRUE(installState(base_).installed);

    for (size_t n = 1; n <= steps.size(); ++n) {
      SCOPED_TRACE("killed at step " + std::to_string(n) + ", " + steps[n - 1]);
      prepare(s.prior);
      ASSERT_TRUE(runInChild(s.command, int(n), ""));
      const bool left = !leftovers().empty();
      r = start();
      EXPECT_TRUE(oldOrNew(snapshot(), before, after, s.units));
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      size_t reports = 0;
      for (const std::string& line : lines(r.err))
        reports += line.rfind("[launcher] ", 0) == 0 && line.rfind("[launcher] the window does not open", 0) != 0;
      EXPECT_EQ(reports, left ? 1u : 0u) << r.err;
      // The game starts exactly when the folder checks out.
      EXPECT_EQ(fs::exists(started_), installState(base_).installed) << r.out << r.err;
    }
  }
}

// A base that another process holds the install lock on is left as it is,
// with one line that says so; once the lock is free, the next start puts it
// right and says what it did.
TEST_F(KilledCommands, AStartLeavesABaseThatAnotherProcessHoldsAlone) {
  const auto& disc = syntheticDisc();
  prepare(Prior::Plain);
  const fs::path base = base_;
  // Killed right after the variant's folder went into place: staged (1),
  // its name noted (2), placed (3).
  ASSERT_TRUE(runInChild([&] { installCli(base, disc.plainImage, disc.patch); }, 3, ""));
  const DiscFiles killed = snapshot();
  const std::vector<std::string> left = leftovers();
  ASSERT_EQ(left, (std::vector<std::string>{"setup.partial", "setup.replaced"}));
  {
    BaseLock lock;
    std::error_code ec;
    ASSERT_EQ(lock.take(base_, ec), BaseLock::Outcome::Held);
    const zant::test::ProcessResult r = start();
    EXPECT_EQ(r.err, "[launcher] another install or save import into " + base_.string() +
                         " is under way: nothing put right\n");
    EXPECT_TRUE(zant::test::sameFiles(snapshot(), killed));
    EXPECT_EQ(leftovers(), left);
  }
  const zant::test::ProcessResult r = start();
  EXPECT_EQ(r.err,
            "[launcher] an interrupted run was put right: the interrupted install rolled back; the staging folder "
            "removed\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(game() / "undub"));
  EXPECT_TRUE(fs::exists(started_));
}
