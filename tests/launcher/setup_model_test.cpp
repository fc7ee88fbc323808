// The Setup page without a window: its step table and footer keys, the rail,
// the automation variables, the checks of added paths and the install thread
// on the synthetic disc, and the texts every step shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/driver.h"
#include "launcher/install.h"
#include "launcher/install_state.h"
#include "launcher/pages/setup_model.h"
#include "launcher/window/kit.h"
#include "runtime/settings.h"
#include "tests/launcher/install_fixtures.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::DiscFiles;
using zant::test::syntheticDisc;
using zant::test::TempDir;
using Step = SetupModel::Step;
using Kind = SetupItem::Kind;

namespace {

// SetUp and TearDown both unset these. A variable that a test sets but that isn't listed here
// would still be set in the tests after it.
const char* const kVariables[] = {"SETUP_AUTO", "SETUP_GRAB", "SETUP_KEEP", "SETUP_ADD", "LAUNCHER_AUTO"};

// Gives each test an empty base folder, a copy of the synthetic disc's game info and a clean
// environment. The model reads its variables and the installed state when it is created, so setenv
// and installPlain() come before make().
class SetupModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_ = syntheticDisc().game();
    // The pointer stays registered for the whole test, so a later edit of game_, such as a new
    // version or cleared variants, shows in models that already exist.
    zant::launcher::testing::setGameInfo(&game_);
    zant::settings::testing::reset();
    clearVariables();
  }
  // Also runs after a failed ASSERT in the test body, so a replaced rename doesn't reach the next
  // test. The game info pointer is taken back before game_ is destroyed.
  void TearDown() override {
    clearVariables();
    zant::launcher::testing::setInstallRename({});
    zant::launcher::testing::setGameInfo(nullptr);
    zant::settings::testing::reset();
  }
  static void clearVariables() {
    for (const char* v : kVariables) ::unsetenv(envName(v).c_str());
  }

  fs::path game() const { return gameDir(base_); }
  // Writes the plain disc's files where an install would put them, so that a model made afterwards
  // starts as installed.
  void installPlain() { zant::test::writeTree(game(), syntheticDisc().plain); }
  std::unique_ptr<SetupModel> make() {
    auto m = std::make_unique<SetupModel>(base_);
    // 1 << 40 bytes is 1 TiB, so the space check passes whatever the test machine has free. Tests
    // about space replace this again.
    m->freeSpace = [](const fs::path&) { return uint64_t{1} << 40; };
    return m;
  }

  // One frame of the page's decisions, without clicks.
  static int frame(SetupModel& m, const SetupModel::Keys& keys = {}, const std::vector<fs::path>& dropped = {}) {
    // Same order as a frame of the page: dropped paths and finished work first, then the footer
    // built from the resulting step, then at most one press. The result is -1 while the page stays
    // open.
    m.beginFrame(dropped);
    const auto row = m.buttons();
    // The -1 says that no button was clicked, so a press here comes from the keys or the
    // automation. pickButton may return -1 as well, which press() takes as nothing to do.
    const int result = m.footerResult(m.press(m.pickButton(row, -1, keys)));
    m.endFrame();
    return result;
  }
  static void waitChecks(SetupModel& m) {
    // Gives the checks at least 30 seconds, in sleeps of 1 ms. Results reach the model through
    // collectAdded on this thread, so waiting without that call would leave pending as it is.
    for (int i = 0; i < 30000 && !m.pending.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      m.collectAdded();
    }
    // ASSERT needs a function returning void and leaves this helper alone; the calling test goes
    // on after a failure here.
    ASSERT_TRUE(m.pending.empty());
  }
  static void waitInstall(SetupModel& m) {
    for (int i = 0; i < 60000 && m.step == SetupModel::Installing; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The step leaves Installing in beginFrame, once the install thread has ended, so the loop
      // has to keep running frames and can't just sleep.
      m.beginFrame({});
    }
    ASSERT_NE(m.step, SetupModel::Installing);
  }
  static void addAndWait(SetupModel& m, const std::vector<fs::path>& paths) {
    m.add(paths);
    waitChecks(m);
  }
  // A folder holding a copy of the plain image with the patch beside it.
  fs::path imageWithPatchBeside(const std::string& folder) {
    const fs::path dir = dir_.path() / folder;
    fs::create_directories(dir);
    // copy_file throws if the target exists, so each call within a test needs a folder name of its
    // own.
    fs::copy_file(syntheticDisc().plainImage, dir / "disc.iso");
    fs::copy_file(syntheticDisc().patch, dir / zant::test::kPatchName);
    return dir / "disc.iso";
  }

  GameInfo game_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in order of
  // declaration. The folder itself isn't created here.
  fs::path base_ = dir_.path() / "base";
};

std::string labels(const std::vector<SetupModel::ButtonSpec>& row) {
  std::string out;
  for (const auto& b : row) out += (out.empty() ? "" : "|") + b.label;
  return out;
}
// Per button: primary 'P' or '-', enabled '+' or '0', cancel 'C' or '-'.
std::string flags(const std::vector<SetupModel::ButtonSpec>& row) {
  // "-+C P0-" is thus an enabled cancel button followed by a primary that is disabled.
  std::string out;
  for (const auto& b : row) {
    if (!out.empty()) out += ' ';
    out += b.primary ? 'P' : '-';
    out += b.enabled ? '+' : '0';
    out += b.cancel ? 'C' : '-';
  }
  return out;
}

// Items without a text are left out, so a test can compare the exact list of lines on a step.
std::vector<std::string> texts(const std::vector<SetupItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items)
    if (!it.text.empty()) out.push_back(it.text);
  return out;
}
// A copy: the contents are made anew on every call.
std::optional<SetupItem> find(const std::vector<SetupItem>& items, const std::string& text) {
  // Compares the whole text and returns the first match. A line that merely starts with the wanted
  // sentence doesn't count, which the tests use to tell a patch line with "Found beside the disc
  // image." from the one without.
  for (const auto& it : items)
    if (it.text == text) return it;
  return std::nullopt;
}
bool hasText(const std::vector<SetupItem>& items, const std::string& text) { return find(items, text).has_value(); }

// The footer of every step: labels, roles, and where each press leads.
TEST_F(SetupModelTest, FooterButtonsFollowTheStepTable) {
  struct Case {
    const char* name;
    Step step;
    bool installed, disc;
    const char* labels;
    const char* flags;
    // Entries go with the buttons from the left and may stop early. Disabled buttons are left out,
    // and so is Install with a disc added, since pressing it would start a real install.
    std::vector<std::pair<int, Step>> presses;  // result and step after pressing each button
  };
  // Results: 0 starts the game, 1 leaves with nothing installed, 2 leaves with a game installed,
  // and -1 keeps the page open. Quit and Close are the same button, with label and result chosen
  // by the installed state.
  const Case cases[] = {
      {"welcome, installed", SetupModel::Welcome, true, false, "Close|Play|Next", "-+- -+- P+-",
       {{2, SetupModel::Welcome}, {0, SetupModel::Welcome}, {-1, SetupModel::GameDisc}}},
      {"welcome", SetupModel::Welcome, false, false, "Quit|Next", "-+- P+-",
       {{1, SetupModel::Welcome}, {-1, SetupModel::GameDisc}}},
      {"game disc, nothing added", SetupModel::GameDisc, false, false, "Back|Next", "-+C P0-",
       {{-1, SetupModel::Welcome}}},
      {"game disc, disc added", SetupModel::GameDisc, false, true, "Back|Next", "-+C P+-",
       {{-1, SetupModel::Welcome}, {-1, SetupModel::Install}}},
      {"install, nothing added", SetupModel::Install, true, false, "Back|Install", "-+C P0-",
       {{-1, SetupModel::GameDisc}}},
      {"install, disc added", SetupModel::Install, false, true, "Back|Install", "-+C P+-",
       {{-1, SetupModel::GameDisc}}},
      {"done", SetupModel::Done, true, false, "Close|Play", "-+- P+-",
       {{2, SetupModel::Done}, {0, SetupModel::Done}}},
      {"failed, disc kept", SetupModel::Failed, false, true, "Quit|Back", "-+- P+-",
       {{1, SetupModel::Failed}, {-1, SetupModel::Install}}},
      {"failed, no disc", SetupModel::Failed, true, false, "Close|Back", "-+- P+-",
       {{2, SetupModel::Failed}, {-1, SetupModel::GameDisc}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The files of the case before would otherwise make this one count as installed.
    fs::remove_all(base_);
    if (c.installed) installPlain();
    for (size_t i = 0; i < c.presses.size(); ++i) {
      // A press may change the step, so every button gets a model of its own.
      auto m = make();
      ASSERT_EQ(m->state.installed, c.installed);
      if (c.disc) {
        std::string error;
        // Fills source directly, without add() and its background check, so there is nothing to
        // wait for.
        ASSERT_TRUE(openSource(syntheticDisc().plainImage, m->source, error)) << error;
      }
      m->enter(c.step);
      m->cancel = c.step == SetupModel::Failed;  // Back on Failed clears it
      EXPECT_EQ(labels(m->buttons()), c.labels);
      EXPECT_EQ(flags(m->buttons()), c.flags);
      EXPECT_EQ(m->press(static_cast<int>(i)), c.presses[i].first) << "button " << i;
      EXPECT_EQ(m->step, c.presses[i].second) << "button " << i;
      if (c.step == SetupModel::Failed && i == 1) {
        EXPECT_FALSE(m->cancel);
      }
    }
  }
  auto m = make();
  // Cancel asks the install to stop and leaves the step as it is; the button stays visible but
  // disabled until the install has ended.
  m->enter(SetupModel::Installing);
  EXPECT_EQ(labels(m->buttons()), "Cancel");
  EXPECT_EQ(flags(m->buttons()), "-+-");
  EXPECT_EQ(m->press(0), -1);
  EXPECT_TRUE(m->cancel);
  EXPECT_EQ(labels(m->buttons()), "Cancelling...");
  EXPECT_EQ(flags(m->buttons()), "-0-");
}

TEST_F(SetupModelTest, AutomationPressesOnlyAnEnabledPrimaryOnTheFortyFifthFrame) {
  ::setenv(envName("SETUP_AUTO").c_str(), "2", 1);
  auto m = make();
  ASSERT_EQ(m->autoPresses, 2);
  m->enter(SetupModel::GameDisc);  // Next is disabled: no disc
  // 100 frames are more than twice the 45 that a press takes. A disabled primary uses up none of
  // the presses, so the count is still 2 afterwards.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(frame(*m), -1);
  EXPECT_EQ(m->step, SetupModel::GameDisc);
  EXPECT_EQ(m->autoPresses, 2);

  m->enter(SetupModel::Welcome);
  // Entering a step starts its frame count again, so the 100 frames on GameDisc don't count here.
  // These are frames 1 to 44; the single frame after the loop is the 45th and presses Next.
  for (int i = 1; i < 45; ++i) frame(*m);
  EXPECT_EQ(m->step, SetupModel::Welcome);
  frame(*m);
  EXPECT_EQ(m->step, SetupModel::GameDisc);
  EXPECT_EQ(m->autoPresses, 1);
}

TEST_F(SetupModelTest, ConfirmKeyPressesThePrimaryOnlyWhenNothingElseHasIt) {
  struct Case {
    const char* name;
    // Field order as used below: navigation cursor shown, kit busy, text field active, confirm
    // pressed, Escape pressed.
    SetupModel::Keys keys;
    bool checkPending;
    bool pressed;
  };
  const Case cases[] = {
      {"plain Enter", {false, false, false, true, false}, false, true},
      {"navigation cursor shown", {true, false, false, true, false}, false, false},
      {"kit busy", {false, true, false, true, false}, false, false},
      {"text field active", {false, false, true, true, false}, false, false},
      {"check pending", {false, false, false, true, false}, true, false},
      {"no key", {false, false, false, false, false}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make();
    // The check stays in pending until it is collected, and this test doesn't collect, so the case
    // doesn't depend on how fast the check ends.
    if (c.checkPending) m->add({dir_.path() / "missing.iso"});
    // Button 1 is Next in Welcome's "Quit|Next".
    EXPECT_EQ(m->pickButton(m->buttons(), -1, c.keys), c.pressed ? 1 : -1);
  }
}

TEST_F(SetupModelTest, EscapePressesBackOnGameDiscAndInstallOnly) {
  const SetupModel::Keys escape{false, false, false, false, true};
  // Each pair is the step Escape is pressed on and the step it leads to. An equal pair means that
  // the key does nothing there.
  const std::pair<Step, Step> cases[] = {
      {SetupModel::Welcome, SetupModel::Welcome},   {SetupModel::GameDisc, SetupModel::Welcome},
      {SetupModel::Install, SetupModel::GameDisc},  {SetupModel::Installing, SetupModel::Installing},
      {SetupModel::Done, SetupModel::Done},         {SetupModel::Failed, SetupModel::Failed},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(static_cast<int>(from));
    auto m = make();
    m->enter(from);
    EXPECT_EQ(m->press(m->pickButton(m->buttons(), -1, escape)), -1);
    EXPECT_EQ(m->step, to);
    // Matters for Installing: Escape must not act as the Cancel button.
    EXPECT_FALSE(m->cancel);
  }
  auto m = make();
  m->enter(SetupModel::GameDisc);
  // While a text field is active Escape belongs to the field, so even GameDisc doesn't go back.
  const SetupModel::Keys escapeInField{false, false, true, false, true};
  EXPECT_EQ(m->pickButton(m->buttons(), -1, escapeInField), -1);
}

TEST_F(SetupModelTest, DropsOnWelcomeAddAndMoveOnAndAreIgnoredWhileInstalling) {
  auto m = make();
  // One frame both takes the drop and moves on to GameDisc, before the check of the image has been
  // collected.
  frame(*m, {}, {syntheticDisc().plainImage});
  EXPECT_EQ(m->step, SetupModel::GameDisc);
  waitChecks(*m);
  EXPECT_TRUE(m->discAdded());

  auto busy = make();
  busy->enter(SetupModel::Installing);
  // Adding paths clears the old errors, so this line still being there shows that the drop was
  // ignored and not just refused.
  busy->addErrors = {"kept"};
  frame(*busy, {}, {syntheticDisc().plainImage});
  EXPECT_TRUE(busy->pending.empty());
  EXPECT_EQ(busy->step, SetupModel::Installing);
  EXPECT_EQ(busy->addErrors, std::vector<std::string>{"kept"});
}

TEST_F(SetupModelTest, RailLeadsOnlyBackwardsAndOnlyBeforeTheInstall) {
  // One character per rail item, 'C' for clickable. The item index is also the number of its step:
  // Welcome 0, GameDisc 1, Install 2.
  const std::pair<Step, const char*> cases[] = {
      {SetupModel::Welcome, "---"}, {SetupModel::GameDisc, "C--"}, {SetupModel::Install, "CC-"},
      {SetupModel::Installing, "---"}, {SetupModel::Done, "---"}, {SetupModel::Failed, "---"},
  };
  for (const auto& [step, clickable] : cases) {
    SCOPED_TRACE(static_cast<int>(step));
    auto m = make();
    m->enter(step);
    std::string got;
    for (const auto& item : m->railItems()) got += item.clickable ? 'C' : '-';
    EXPECT_EQ(got, clickable);
    // Goes down from the last item because a click moves the model. From Install, item 2 does
    // nothing, item 1 leads to GameDisc and item 0 from there to Welcome, so the string for the
    // first step holds throughout. Going up would reach Welcome first, where item 1 can't be
    // clicked any more.
    for (int i = 2; i >= 0; --i) {
      const Step before = m->step;
      m->railClick(i);
      EXPECT_EQ(m->step, clickable[i] == 'C' ? static_cast<Step>(i) : before) << "item " << i;
    }
  }
}

TEST_F(SetupModelTest, AutomationVariablesAreReadAtCreation) {
  // Just the exact text "0" switches it off. "00", "no" and an unset variable leave it on; nullptr
  // stands for unset.
  const std::pair<const char*, bool> keep[] = {{"0", false}, {"00", true}, {"1", true}, {"no", true}, {nullptr, true}};
  for (const auto& [value, on] : keep) {
    if (value) ::setenv(envName("SETUP_KEEP").c_str(), value, 1);
    else ::unsetenv(envName("SETUP_KEEP").c_str());
    EXPECT_EQ(make()->keepBeside, on) << (value ? value : "unset");
  }
  // Read as a leading whole number: spaces and a sign before it are accepted, text after it is
  // ignored, no number gives 0, and a negative value is kept as it is.
  const std::pair<const char*, int> autoPresses[] = {{" 3", 3}, {"+2", 2}, {"7 presses", 7}, {"x", 0}, {"-1", -1}};
  for (const auto& [value, count] : autoPresses) {
    ::setenv(envName("SETUP_AUTO").c_str(), value, 1);
    EXPECT_EQ(make()->autoPresses, count) << value;
  }
  // Compared exactly, so a trailing space or capitals don't count.
  const std::pair<const char*, bool> quit[] = {{"quit", true}, {"quit ", false}, {"QUIT", false}};
  for (const auto& [value, on] : quit) {
    ::setenv(envName("LAUNCHER_AUTO").c_str(), value, 1);
    EXPECT_EQ(make()->quitWhenDone, on) << value;
  }
  // Paths are separated by semicolons and empty pieces are skipped: "a;;b;" gives two paths, not
  // four.
  const fs::path a = dir_.path() / "a.iso", b = dir_.path() / "b.iso";
  ::setenv(envName("SETUP_ADD").c_str(), (a.string() + ";;" + b.string() + ";").c_str(), 1);
  auto m = make();
  // Neither file exists, yet both are pending: creation just starts the checks, and a refusal
  // would come when they are collected. Unlike a drop, this doesn't move on from Welcome.
  ASSERT_EQ(m->pending.size(), 2u);
  EXPECT_EQ(m->pending[0].path, a);
  EXPECT_EQ(m->pending[1].path, b);
  EXPECT_EQ(m->step, SetupModel::Welcome);
}

TEST_F(SetupModelTest, ScreenshotsAreNamedAtTheFortiethFrameOfEveryStep) {
  ::setenv(envName("SETUP_GRAB").c_str(), "/tmp/shot", 1);
  auto m = make();
  std::vector<std::string> shots;
  auto run = [&](int frames) {
    for (int i = 0; i < frames; ++i) {
      // beginFrame returns the file name on the frame where a screenshot is due and an empty
      // string otherwise. The name is the prefix, the step number and ".png".
      const std::string s = m->beginFrame({});
      if (!s.empty()) shots.push_back(s + "@" + std::to_string(m->framesOnStep));
      m->endFrame();
    }
  };
  // 60 frames pass the 40th once, so Welcome gives one shot and no second one.
  run(60);
  m->enter(SetupModel::GameDisc);
  // One frame short of a shot.
  run(39);
  m->languageConfirmed(false);  // the language sheet closing starts the count again
  run(40);
  EXPECT_EQ(shots, (std::vector<std::string>{"/tmp/shot_0.png@40", "/tmp/shot_1.png@40"}));
}

TEST_F(SetupModelTest, QuitAutomationLeavesDoneAndFailedOnTheFortyFifthFrame) {
  ::setenv(envName("LAUNCHER_AUTO").c_str(), "quit", 1);
  // With nothing installed Failed leaves with 1, the same result as Quit. GameDisc isn't an end
  // step, so the automation leaves it open.
  const std::pair<Step, int> cases[] = {{SetupModel::Failed, 1}, {SetupModel::GameDisc, -1}};
  for (const auto& [step, result] : cases) {
    auto m = make();
    m->enter(step);
    for (int i = 1; i < 45; ++i) ASSERT_EQ(frame(*m), -1);
    EXPECT_EQ(frame(*m), result);
  }
  // Has to come before make(), so that the model counts as installed and leaves with 2, as Close
  // does.
  installPlain();
  auto m = make();
  m->enter(SetupModel::Done);
  for (int i = 1; i < 45; ++i) ASSERT_EQ(frame(*m), -1);
  EXPECT_EQ(frame(*m), 2);
}

// Background work on the synthetic disc.

TEST_F(SetupModelTest, PatchBesideTheImageIsAdoptedUntilThePlayerAddsOne) {
  const auto& disc = syntheticDisc();
  auto m = make();
  m->enter(SetupModel::GameDisc);
  // The patch isn't passed to add(); the check of the image finds it in the same folder.
  addAndWait(*m, {imageWithPatchBeside("first")});
  ASSERT_TRUE(m->discAdded());
  EXPECT_EQ(m->patch.path, dir_.path() / "first" / zant::test::kPatchName);
  EXPECT_TRUE(m->patchFoundBeside);
  EXPECT_TRUE(hasText(m->contents(0), "It makes the Japanese voices as the game is installed. Found beside the disc image."));
  EXPECT_EQ(m->railItems()[1].status, "Added, with a patch");

  // A patch the player adds replaces the one that was found, and the line loses its "Found beside"
  // sentence.
  addAndWait(*m, {disc.patch});
  EXPECT_EQ(m->patch.path, disc.patch);
  EXPECT_FALSE(m->patchFoundBeside);
  EXPECT_TRUE(hasText(m->contents(0), "It makes the Japanese voices as the game is installed."));

  // The new image replaces the source, but the patch beside it doesn't take the place of the one
  // the player chose.
  addAndWait(*m, {imageWithPatchBeside("second")});
  EXPECT_EQ(m->source.path, dir_.path() / "second" / "disc.iso");
  EXPECT_EQ(m->patch.path, disc.patch);
  EXPECT_FALSE(m->patchFoundBeside);

  // This disc already is the variant, number 0 in the game's list, so the patch is dropped and its
  // row disappears.
  addAndWait(*m, {disc.variantImage});
  EXPECT_EQ(m->source.variant, 0);
  EXPECT_FALSE(m->patchSet());
  const auto items = m->contents(0);
  EXPECT_FALSE(hasText(items, "Patch"));
  EXPECT_TRUE(hasText(items, "Disc image · " + zant::launcher::look::formatSize(m->source.size) + " · the Japanese voices"));
}

TEST_F(SetupModelTest, RefusedPathsLeaveOneLineEachUntilTheNextAdd) {
  // Two kinds of refusal: a file that exists but is no disc, and a path that doesn't exist.
  zant::test::writeFile((dir_.path() / "notes.txt").string(), "not a disc");
  auto m = make();
  m->enter(SetupModel::GameDisc);
  m->add({dir_.path() / "notes.txt", dir_.path() / "gone"});
  for (auto& check : m->pending) check.result.wait();  // collected in one frame: in the order added
  m->collectAdded();
  ASSERT_EQ(m->addErrors.size(), 2u);
  // rfind with position 0 tests for a prefix. The line starts with the file name alone, not the
  // full path, and the next check makes sure that a reason follows without fixing its wording.
  EXPECT_EQ(m->addErrors[0].rfind("notes.txt: ", 0), 0u) << m->addErrors[0];
  EXPECT_GT(m->addErrors[0].size(), std::string("notes.txt: ").size());
  EXPECT_EQ(m->addErrors[1].rfind("gone: ", 0), 0u) << m->addErrors[1];
  const auto red = find(m->contents(0), m->addErrors[0]);
  ASSERT_TRUE(red.has_value());
  EXPECT_EQ(red->ink.tone, Tone::Red);
  EXPECT_FALSE(m->discAdded());

  // Starting another add clears the old refusals, so a good disc leaves no red line behind.
  addAndWait(*m, {syntheticDisc().plainImage});
  EXPECT_TRUE(m->addErrors.empty());
  EXPECT_TRUE(m->discAdded());
}

TEST_F(SetupModelTest, ChecksRunOnTasksOfTheirOwnAndHoldNextUntilAllAreCollected) {
  const auto& disc = syntheticDisc();
  auto m = make();
  m->enter(SetupModel::GameDisc);
  addAndWait(*m, {disc.plainImage});
  ASSERT_TRUE(m->buttons()[1].enabled);

  m->add({disc.plainImage, disc.patch, disc.variantFolder});
  ASSERT_EQ(m->pending.size(), 3u);
  // A deferred future would run its check on the thread that collects it and hold up the page.
  // This has to be asked before any wait, since waiting would run a deferred one.
  for (auto& check : m->pending) EXPECT_NE(check.result.wait_for(std::chrono::seconds(0)), std::future_status::deferred);
  // Next is held back even though a disc was accepted earlier, because a pending check may still
  // replace it.
  EXPECT_FALSE(m->buttons()[1].enabled);
  const SetupModel::Keys enter{false, false, false, true, false};
  EXPECT_EQ(m->pickButton(m->buttons(), -1, enter), -1);
  m->pending[0].result.wait();
  m->pending[1].result.wait();
  m->collectAdded();
  // The third check may or may not have ended by now, so Next is tested here just when something
  // is still pending.
  if (!m->pending.empty()) {
    EXPECT_FALSE(m->buttons()[1].enabled);
  }
  waitChecks(*m);
  // Results are applied in the order added: the plain image, the patch, then the folder, which
  // replaces both.
  EXPECT_EQ(m->source.path, disc.variantFolder);  // the last disc applied
  EXPECT_FALSE(m->patchSet());                    // the variant's own disc needs no patch
  EXPECT_TRUE(m->buttons()[1].enabled);
}

TEST_F(SetupModelTest, ProgressWithATotalOfZeroCountsAsOne) {
  auto m = make();
  m->enter(SetupModel::Installing);
  // A total of 0 is stored as 1, so the percentage is 0 of 1, "0%", with no division by zero. 50
  // of 200 then gives "25%".
  EXPECT_TRUE(m->onProgress(0, 0, "Copying the game"));
  EXPECT_EQ(m->progressTotal.load(), 1u);
  EXPECT_EQ(m->railItems()[2].status, "0%");
  m->onProgress(50, 200, "Copying the game");
  EXPECT_EQ(m->railItems()[2].status, "25%");
  m->cancel = true;
  // The return value tells the install whether to go on, and turns false once cancel is set.
  EXPECT_FALSE(m->onProgress(60, 200, "Copying the game"));
}

TEST_F(SetupModelTest, InstallKeepsTheVariantBesideAndWritesItsSetting) {
  const auto& disc = syntheticDisc();
  // The model keeps a pointer to this flag, so it is declared first and outlives the model.
  bool artPending = false;
  auto m = make();
  m->artPending = &artPending;
  addAndWait(*m, {imageWithPatchBeside("disc")});
  m->enter(SetupModel::Install);
  ASSERT_TRUE(m->buttons()[1].enabled);
  // Starts the install thread; entering Installing directly, as other tests do, is no substitute
  // for this press.
  m->press(1);
  ASSERT_EQ(m->step, SetupModel::Installing);
  waitInstall(*m);
  ASSERT_EQ(m->step, SetupModel::Done) << m->installError;
  EXPECT_TRUE(artPending);
  EXPECT_TRUE(m->variantSettingWritten);
  // A finished install gives up its disc and patch, so Back and Install don't offer the same work
  // again.
  EXPECT_FALSE(m->discAdded());
  EXPECT_FALSE(m->patchSet());
  EXPECT_EQ(labels(m->buttons()), "Close|Play");
  // The expected folder holds the voice files alone, with the variant disc's contents: the patch
  // must turn the plain files into exactly those. Extra files would fail the comparison too.
  DiscFiles undub;
  for (const std::string& name : disc.voiceNames) undub[name] = disc.variant.at(name);
  EXPECT_TRUE(zant::test::sameFiles(zant::test::readTree(game() / "undub"), undub));
  const std::string settings = zant::test::readFile((base_ / "settings.ini").string());
  // The key has to follow its section header directly.
  EXPECT_NE(settings.find("[game]\nvoices = japanese\n"), std::string::npos) << settings;
  const auto items = m->contents(0);
  // The variant's help text is added after a space, and just when there is one.
  EXPECT_TRUE(hasText(items, "The game plays the Japanese voices from now on." +
                                 (game_.variants[0].help[0] ? std::string(" ") + game_.variants[0].help : "")));
  EXPECT_EQ(m->stepTexts().title, "Installed");
  for (const auto& item : m->railItems()) EXPECT_TRUE(item.done);
}

TEST_F(SetupModelTest, CancelDuringTheCopyEndsOnFailedWithNothingInstalled) {
  auto m = make();
  addAndWait(*m, {syntheticDisc().plainImage});
  // Called on the install thread at each progress report, so the first report already cancels. It
  // is set before the press that starts the thread.
  m->progressWatch = [&] { m->cancel = true; };
  m->enter(SetupModel::Install);
  m->press(1);
  waitInstall(*m);
  ASSERT_EQ(m->step, SetupModel::Failed);
  EXPECT_EQ(m->stepTexts().title, "Cancelled");
  EXPECT_EQ(m->stepTexts().subtitle, "Nothing was installed.");
  EXPECT_EQ(m->railItems()[2].status, "Cancelled");
  const auto items = m->contents(0);
  ASSERT_EQ(texts(items), std::vector<std::string>{"What was being copied has been removed."});
  EXPECT_FALSE(installState(base_).installed);
  // The copy goes to a staging folder first, and cancelling has to remove that as well.
  EXPECT_FALSE(fs::exists(stagingDir(base_)));
  m->press(1);  // Back: the disc is still there
  EXPECT_EQ(m->step, SetupModel::Install);
  EXPECT_FALSE(m->cancel);
}

TEST_F(SetupModelTest, FailedMoveLeavesTheInstalledGameAsItWas) {
  const auto& disc = syntheticDisc();
  installPlain();
  auto m = make();
  m->keepBeside = false;
  addAndWait(*m, {disc.plainImage, disc.patch});
  // Makes the move into place fail after the copying is done, the latest point at which the
  // installed game could be harmed.
  zant::launcher::testing::setInstallRename([](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::read_only_file_system);
  });
  m->enter(SetupModel::Install);
  m->press(1);
  waitInstall(*m);
  // Put back after the install has ended, since its thread uses the replacement until then.
  zant::launcher::testing::setInstallRename({});
  ASSERT_EQ(m->step, SetupModel::Failed);
  // The system's wording differs between platforms, so the expected text is taken from the same
  // error code.
  const std::string reason = std::make_error_code(std::errc::read_only_file_system).message();
  EXPECT_NE(m->installError.find(reason), std::string::npos) << m->installError;
  EXPECT_EQ(m->stepTexts().title, "Installation Failed");
  const auto items = m->contents(0);
  ASSERT_EQ(texts(items), (std::vector<std::string>{
                              m->installError,
                              "What was being copied has been removed; the game that was installed is as it was."}));
  EXPECT_EQ(items[0].ink.tone, Tone::Red);
  std::map<std::string, std::string> now;
  for (const auto& [name, bytes] : zant::test::readTree(game()))
    if (name.rfind("mc", 0) != 0) now[name] = bytes;
  EXPECT_TRUE(zant::test::sameFiles(now, disc.plain));
  // Disc and patch stay added after a failure, so Back leads to Install for another try.
  EXPECT_TRUE(m->discAdded());
  EXPECT_TRUE(m->patchSet());
}

TEST_F(SetupModelTest, ClosingDuringAnInstallCancelsAndJoinsIt) {
  auto m = make();
  addAndWait(*m, {syntheticDisc().plainImage});
  std::atomic<bool> reported{false};
  // The watcher needs the plain pointer: reset() empties the unique_ptr before it destroys the
  // model, so m would be null while the install thread still runs.
  SetupModel* page = m.get();
  // Holds the install at its first report until cancel is set. The copy can't finish by itself, so
  // the destructor has to cancel before it joins, or the two would wait for each other.
  m->progressWatch = [&] {
    reported = true;
    while (!page->cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  m->enter(SetupModel::Install);
  m->press(1);
  while (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m->add({syntheticDisc().variantImage});  // a check still running is waited for too
  m.reset();
  EXPECT_FALSE(installState(base_).installed);
  EXPECT_FALSE(fs::exists(stagingDir(base_)));
}

// Texts.

TEST_F(SetupModelTest, TitlesAndSubtitlesOfEveryStep) {
  installPlain();
  auto installed = make();
  EXPECT_EQ(installed->stepTexts().title, "Game Files");
  EXPECT_EQ(installed->stepTexts().subtitle, "Testing Quest is installed. It can be installed again from your disc.");
  // The first model has been checked by now; the next one is made with no game installed.
  fs::remove_all(base_);
  auto m = make();
  struct Case {
    Step step;
    bool patch, cancel;
    const char* title;
    const char* subtitle;
  };
  // Must outlive the table, which keeps a pointer to its characters.
  const std::string welcome = windowTitle() + " installs the game from your own copy of it.";
  const Case cases[] = {
      {SetupModel::Welcome, false, false, "Welcome", welcome.c_str()},
      {SetupModel::GameDisc, false, false, "Game Disc", "Add your disc. It is checked as it is added."},
      {SetupModel::Install, false, false, "Install", "Nothing new to install."},
      {SetupModel::Installing, false, false, "Installing", "The disc's files are copied; this takes a few minutes."},
      {SetupModel::Installing, true, false, "Installing",
       "The disc's files are copied and the patch is applied; this takes a few minutes."},
      {SetupModel::Done, false, false, "Installed", "Testing Quest is ready to play."},
      {SetupModel::Failed, false, true, "Cancelled", "Nothing was installed."},
      {SetupModel::Failed, false, false, "Installation Failed", "Something went wrong while installing."},
  };
  for (const Case& c : cases) {
    m->enter(c.step);
    // Stands in for an added patch: a variant number of 0 or more means one is set, -1 means none.
    m->patch.variant = c.patch ? 0 : -1;
    m->cancel = c.cancel;
    EXPECT_EQ(m->stepTexts().title, c.title);
    EXPECT_EQ(m->stepTexts().subtitle, c.subtitle);
  }
  // A source with at least one file counts as an added disc, which is enough to change the
  // subtitle.
  m->source.fileCount = 1;
  m->enter(SetupModel::Install);
  EXPECT_EQ(m->stepTexts().subtitle, "Ready to install.");
  game_.version = "1.2.3";
  EXPECT_EQ(m->versionLine(), "Version 1.2.3  ·  Setup");
}

TEST_F(SetupModelTest, RailStatusLinesAndCheckingDots) {
  auto m = make();
  m->enter(SetupModel::GameDisc);
  EXPECT_EQ(m->railItems()[1].status, "The disc is needed");
  EXPECT_EQ(m->railItems()[0].status, "");
  // A dot is added each third of a second and the fourth step starts over: 0.34 s gives one dot,
  // 1.0 s three, and 1.34 s none again.
  const std::pair<double, const char*> dots[] = {{0.0, "Checking"}, {0.34, "Checking."}, {0.67, "Checking.."},
                                                 {1.0, "Checking..."}, {1.34, "Checking"}};
  m->add({syntheticDisc().plainImage});
  // contents() doesn't collect, so the check counts as running for all five clocks, even if it has
  // ended.
  for (const auto& [clock, text] : dots) EXPECT_TRUE(hasText(m->contents(clock), text)) << clock;
  waitChecks(*m);
  EXPECT_FALSE(hasText(m->contents(0), "Checking"));
  EXPECT_EQ(m->railItems()[1].status, "Added");
  m->enter(SetupModel::Done);
  EXPECT_EQ(m->railItems()[2].status, "Done");
  m->enter(SetupModel::Failed);
  EXPECT_EQ(m->railItems()[2].status, "Failed");
}

TEST_F(SetupModelTest, FreeSpaceThatCannotBeReadNeverBlocksTheInstall) {
  auto m = make();
  // 0 means that the free space couldn't be read, which is shown as unknown and not as a full
  // disk.
  m->freeSpace = [](const fs::path&) { return uint64_t{0}; };
  auto row = find(m->contents(0), "Free space");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->badge, "Unknown");
  EXPECT_EQ(row->badgeInk.tone, Tone::Faint);
  addAndWait(*m, {syntheticDisc().plainImage});
  m->enter(SetupModel::Install);
  const std::string needs = "Needs " + zant::launcher::look::formatSize(m->state.bytesNeeded(m->source, m->patch, m->keepBeside)) + ".";
  EXPECT_TRUE(hasText(m->contents(0), needs));
  EXPECT_TRUE(m->buttons()[1].enabled);

  // One byte is a real reading, so the install is now blocked. The function is asked again each
  // time, so no new model is needed.
  m->freeSpace = [](const fs::path&) { return uint64_t{1}; };
  EXPECT_FALSE(m->buttons()[1].enabled);
  EXPECT_GT(m->spaceShortfall(), 0u);
  const auto shortLine = find(m->contents(0), "Not enough space. Free " + zant::launcher::look::formatSize(m->spaceShortfall()) + " and come back.");
  ASSERT_TRUE(shortLine.has_value());
  EXPECT_EQ(shortLine->ink.tone, Tone::Red);
  m->enter(SetupModel::Welcome);
  row = find(m->contents(0), "Free space");
  ASSERT_TRUE(row.has_value());
  // One byte rounds down to 0 MB, in amber, which sets it apart from the faint "Unknown".
  EXPECT_EQ(row->badge, "0 MB free");
  EXPECT_EQ(row->badgeInk.tone, Tone::Amber);
}

TEST_F(SetupModelTest, RateLineAppearsAfterThreeSecondsAndGoesWhenAllIsDone) {
  auto m = make();
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto clock = t0;
  // The model's time is this variable, read by reference, so the test moves it forward without
  // sleeping.
  m->now = [&] { return clock; };
  m->enter(SetupModel::Installing);
  m->installStartedAt = t0;
  m->onProgress(uint64_t{40} << 20, uint64_t{100} << 20, "Copying the game");
  auto detail = [&] { return m->contents(0).at(0).detail; };
  clock = t0 + std::chrono::seconds(3);
  // Exactly 3 seconds is still too early; the rate needs more than that.
  EXPECT_EQ(detail(), "");
  clock = t0 + std::chrono::seconds(4);
  // 40 MB in 4 seconds is 10 MB/s, and the 60 MB left take 6 seconds more.
  EXPECT_EQ(detail(), " · 10 MB/s, about 0 min 06 s left");
  m->onProgress(uint64_t{100} << 20, uint64_t{100} << 20, "Copying the game");
  EXPECT_EQ(detail(), "");
  EXPECT_EQ(m->contents(0).at(0).text, "Copying the game");
}

TEST_F(SetupModelTest, StepContentsWithAndWithoutVariants) {
  const auto& disc = syntheticDisc();
  for (bool variants : {true, false}) {
    SCOPED_TRACE(variants ? "with variants" : "without variants");
    // Restored each round, since the round without variants clears the list. The registered
    // pointer stays the same.
    game_ = disc.game();
    if (!variants) game_.variants.clear();
    auto m = make();
    auto welcome = texts(m->contents(0));
    const bool optionalRow = std::find(welcome.begin(), welcome.end(), "Optional: the Japanese voices") != welcome.end();
    EXPECT_EQ(optionalRow, variants);
    m->enter(SetupModel::GameDisc);
    EXPECT_EQ(hasText(m->contents(0), "Patch"), variants);
    addAndWait(*m, {disc.plainImage});
    m->enter(SetupModel::Install);
    const auto discLine = find(m->contents(0), "Game disc");
    ASSERT_TRUE(discLine.has_value());
    // The release is named where there are variants to tell it from; otherwise the size stands
    // alone.
    EXPECT_EQ(discLine->detail, variants ? "the US release · " + zant::launcher::look::formatSize(m->source.size) : zant::launcher::look::formatSize(m->source.size));
    m->enter(SetupModel::Done);
    const auto gameLine = find(m->contents(0), "The game");
    ASSERT_TRUE(gameLine.has_value());
    EXPECT_EQ(gameLine->detail, variants ? "the US release" : "");
  }
}

}  // namespace
