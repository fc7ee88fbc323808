// The update panel without a window, on a temporary program folder: when the
// check starts, a found release, the job started by hand and automatically,
// the restart of the installed program with its environment, the start held
// back while the last update's clean-up runs, and the texts of the sheet.
#include "launcher/pages/update_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "launcher/driver.h"
#include "launcher/update/after_update.h"
#include "launcher/update/https.h"
#include "launcher/window/kit.h"
#include "platform/steps.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "tests/launcher/sha1sum.h"
#include "tests/launcher/update/zip_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = zant::launcher;
using zant::test::readFile;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Unset around each test. UPDATE_PROBE_ENV_MARK is among them because the restarted program
// inherits it.
constexpr const char* kVariables[] = {"SKORVANHEL2_UPDATE_API",   "SKORVANHEL2_UPDATE_ZIP", "SKORVANHEL2_UPDATE_AS",
                                      "SKORVANHEL2_UPDATE_CHECK", "RECOMPLAUNCHER",         "UPDATE_PROBE_ENV_MARK"};

// Atomic because the step hook can be called from the job's own thread while the test reads the
// count.
std::atomic<int> downloadsStarted{0};
void countDownloads(const char* step) {
  // Counts the start of a download and ignores all other step names.
  if (std::strcmp(step, "update: downloading") == 0) ++downloadsStarted;
}

// Steps the panel like frames until `done` or 60 s (a whole install under
// ThreadSanitizer on a loaded machine took more than 10).
bool stepUntil(zl::UpdatePanel& panel, const std::function<bool(const zl::UpdatePanel::Step&)>& done,
               bool autoUpdate = false, std::vector<std::string>* toasts = nullptr) {
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // "shot" stands for the screenshot name the page would pass; the automatic restart turns it
    // into shot_after. Toasts are dropped when the caller gave no list.
    const zl::UpdatePanel::Step s = panel.step(autoUpdate, "shot", [toasts](const std::string& t) {
      if (toasts) toasts->push_back(t);
    });
    // Sees the result of every step, so a flag that is raised for one step only is not missed.
    if (done(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Time ran out. The callers assert on the result, so a hang becomes a failure of the test.
  return false;
}

class UpdatePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game.title = "Testing Quest 2";
    game.id = "testingquest2";
    game.envPrefix = "SKORVANHEL2";
    game.version = "0.2.0";
    game.updateRepository = "acme/game";
    // The seams are given pointers to members of this fixture, so TearDown must take them back
    // before the members are destroyed.
    zl::testing::setGameInfo(&game);
    folder = dir.path() / "program";
    fs::create_directories(folder / "game");
    // Stands for the installed program that the update replaces.
    writeFile((folder / "testingquest2").string(), "old program");
    zl::testing::setUpdateFolder(&folder);
    // Matches the start of the download address in listRelease.
    seam.downloadPrefix = "https://dl.example/";
    zl::testing::setUpdateSeam(&seam);
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    for (const char* v : kVariables) unsetenv(v);
    // After the loop, which unsets this variable too. The program then counts as 0.1.0, older than
    // the 0.3.0 of the release list, although the description says 0.2.0.
    setenv("SKORVANHEL2_UPDATE_AS", "0.1.0", 1);
    downloadsStarted = 0;
    zant::platform::testing::setStepHook(countDownloads);
  }
  void TearDown() override {
    zant::platform::testing::setStepHook(nullptr);
    zl::testing::setUpdateFileSeam(nullptr);
    zl::testing::setCleanupPassMs(0);
    zl::testing::setUpdateSeam(nullptr);
    zl::testing::setUpdateFolder(nullptr);
    zl::testing::setGameInfo(nullptr);
    for (const char* v : kVariables) unsetenv(v);
    zant::settings::testing::reset();
    unsetenv("ZANT_SETTINGS");
  }

  // A release list naming the archive with its true size and digest.
  void listRelease(const std::string& zip, const std::string& notes) {
    // The notes go into the JSON as they are, so the caller must escape them: a line break is
    // passed as a backslash and an n.
    const std::string list =
        "[{\"tag_name\":\"v0.3.0\",\"html_url\":\"https://example.org/r\",\"body\":\"" + notes +
        "\",\"published_at\":\"2026-01-02T10:00:00Z\",\"assets\":[{\"name\":\"testingquest2-linux-x86_64.zip\","
        "\"browser_download_url\":\"https://dl.example/testingquest2-linux-x86_64.zip\",\"digest\":\"sha256:" +
        zant::test::sha256sumOf(zip) + "\",\"size\":" + std::to_string(fs::file_size(zip)) + "}]}]";
    writeFile(dir.file("releases.json"), list);
    // The list comes from a file and the archive from a local path, so no test needs the network.
    setenv("SKORVANHEL2_UPDATE_API", dir.file("releases.json").c_str(), 1);
    setenv("SKORVANHEL2_UPDATE_ZIP", zip.c_str(), 1);
  }

  // A folder as an ended swap leaves it: a recorded .old and the note.
  void leaveEndedSwap() {
    writeFile((folder / "testingquest2.old").string(), "older program");
    fs::create_directories(folder / ".update");
    // Marks the swap as complete, with the program as its one recorded entry, so the .old file is
    // something to clean up and not something to restore.
    zl::UpdateManifest m;
    m.ended = true;
    m.entries = {{"testingquest2", true}};
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(zl::writeManifest(folder, m));
    // The version the toast after an update names as the old one.
    writeFile((folder / ".update" / "updated-from.txt").string(), "0.1.0");
  }

  TempDir dir;
  fs::path folder;
  GameInfo game;
  zl::testing::UpdateSeam seam;
};

}  // namespace

TEST_F(UpdatePanelTest, TheCheckStartsOnlyWhereItMay) {
  struct Case {
    const char* name;
    const char* repository;
    const char* recomp;        // RECOMPLAUNCHER, null: unset
    const char* updateCheck;   // SKORVANHEL2_UPDATE_CHECK
    const char* runningAs;     // SKORVANHEL2_UPDATE_AS
    bool offered, checks;
  };
  // In these cases the repository alone decides whether updates are offered. The environment and
  // the running version decide only whether a check starts by itself.
  const Case cases[] = {
      {"plain", "acme/game", nullptr, nullptr, "0.1.0", true, true},
      {"no repository: no feature", "", nullptr, nullptr, "0.1.0", false, false},
      {"RECOMPLAUNCHER 0 counts as unset", "acme/game", "0", nullptr, "0.1.0", true, true},
      {"an outside launcher updates", "acme/game", "1", nullptr, "0.1.0", true, false},
      {"switched off", "acme/game", nullptr, "0", "0.1.0", true, false},
      {"a development name", "acme/game", nullptr, nullptr, "master", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game.updateRepository = c.repository;
    c.recomp ? setenv("RECOMPLAUNCHER", c.recomp, 1) : unsetenv("RECOMPLAUNCHER");
    c.updateCheck ? setenv("SKORVANHEL2_UPDATE_CHECK", c.updateCheck, 1) : unsetenv("SKORVANHEL2_UPDATE_CHECK");
    setenv("SKORVANHEL2_UPDATE_AS", c.runningAs, 1);
    // A fresh panel for each case, so no check or result is carried over.
    zl::UpdatePanel panel;
    panel.setup(&game, nullptr);
    EXPECT_EQ(panel.offered, c.offered);
    // The state exists only once a check has been started, so the pointer tells whether one was.
    EXPECT_EQ(panel.check.state != nullptr, c.checks);
    // The check's thread reads the seams the next case changes.
    while (panel.check.state && !panel.check.state->done.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(UpdatePanelTest, AFoundReleaseIsShownAndItsJobInstallsAndRestarts) {
  // The archive holds the restart's stand-in program under the game's name.
  const fs::path staged = dir.path() / "pkg" / "testingquest2";
  fs::create_directories(staged.parent_path());
  // A real executable, because the job starts what it has installed.
  fs::copy_file(ZANT_UPDATE_PROBE, staged);
  const std::string zip = dir.file("release.zip");
  // The first argument is the program's own name. With -j the entry is stored without its folders,
  // as plain testingquest2.
  const zant::test::ProcessResult zipped =
      zant::test::runProcess("/usr/bin/zip", {"zip", "-q", "-j", zip, staged.string()});
  ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  listRelease(zip, "## Changes\\n- [Faster](https://x) `starts`");
  const std::string mark = dir.file("env-mark");
  // Names the file in which the restarted program writes the variables it saw; it reaches that
  // program through the inherited environment.
  setenv("UPDATE_PROBE_ENV_MARK", mark.c_str(), 1);

  struct Case {
    bool autoUpdate;
    const char* environment;  // what the restarted program saw
  };
  // A restart by hand leaves the three variables unset. An automatic one quits by itself, skips
  // the next check, so that it cannot update in a circle, and takes a second screenshot.
  for (const Case& c : {Case{false, "SKORVANHEL2_LAUNCHER_AUTO=(unset)\nSKORVANHEL2_UPDATE_CHECK=(unset)\n"
                                    "SKORVANHEL2_LAUNCHER_GRAB=(unset)\n"},
                        Case{true, "SKORVANHEL2_LAUNCHER_AUTO=quit\nSKORVANHEL2_UPDATE_CHECK=0\n"
                                   "SKORVANHEL2_LAUNCHER_GRAB=shot_after\n"}}) {
    SCOPED_TRACE(c.autoUpdate ? "automatic" : "by hand");
    // The first case's restarted program may still be running from this file.
    fs::remove(folder / "testingquest2");
    // Written as a new file after the removal: Linux refuses to open the file of a running program
    // for writing.
    writeFile((folder / "testingquest2").string(), "old program");
    // Otherwise the wait for the second program would end at once on the first one's file.
    fs::remove(mark);
    zl::UpdatePanel panel;
    panel.setup(&game, nullptr);
    std::vector<std::string> toasts;
    bool opened = false;
    ASSERT_TRUE(stepUntil(
        panel,
        [&](const zl::UpdatePanel::Step& s) {
          // Remembered across steps, since the request to open the sheet may come in one step and
          // the release be known in another.
          opened = opened || s.openSheet;
          return panel.releaseKnown;
        },
        c.autoUpdate, &toasts));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "0.3.0 is out: Update, at the bottom");
    // The heading and one bullet are left; the bullet loses its dash, the link's address and the
    // backquotes.
    ASSERT_EQ(panel.notes.size(), 2u);
    EXPECT_TRUE(panel.notes[0].heading);
    EXPECT_EQ(panel.notes[1].text, "Faster starts");
    EXPECT_EQ(opened, c.autoUpdate);
    EXPECT_EQ(panel.jobRuns(), c.autoUpdate) << "an automatic update starts with the release";
    if (!c.autoUpdate) {
      EXPECT_EQ(panel.view(), zl::UpdatePanel::View::Release);
      panel.startJob();
      // The view changes with the call itself, before another step has run.
      EXPECT_EQ(panel.view(), zl::UpdatePanel::View::Running);
    }
    bool quit = false;
    ASSERT_TRUE(stepUntil(
        panel,
        [&](const zl::UpdatePanel::Step& s) {
          // Overwritten by each step, so the value left is that of the step in which the job
          // ended: the request to quit must come with it.
          quit = s.quit;
          return !panel.jobRuns();
        },
        c.autoUpdate));
    EXPECT_TRUE(quit) << "the page quits once the new program started";
    EXPECT_EQ(panel.view(), zl::UpdatePanel::View::Installed);
    EXPECT_EQ(panel.errorText(), nullptr);
    // The new program is a process of its own and may not have written its file yet, hence the
    // wait of up to ten seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(mark), c.environment);
    // The note records the running version, 0.1.0, and not the release that was installed.
    EXPECT_EQ(readFile((folder / ".update" / "updated-from.txt").string()), "0.1.0");
    // The next start's clean-up, before the second case.
    ASSERT_TRUE(zl::afterUpdate(panel.target, folder, nullptr));
    while (zl::updateCleanupRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked in the test's own process, which is the one that started the new program.
  EXPECT_EQ(getenv("SKORVANHEL2_LAUNCHER_AUTO"), nullptr) << "the changes go to the new program only";
}

TEST_F(UpdatePanelTest, AStartWaitsForTheLastUpdatesCleanUpWithoutHoldingTheFrames) {
  const std::string zip = dir.file("release.zip");
  zant::test::makeZip(zip, {{"testingquest2", "new program"}});
  listRelease(zip, "");
  // Must follow listRelease, which points the same variable at the real archive. With a missing
  // file a started download fails at once, which is enough to show that it was tried.
  setenv("SKORVANHEL2_UPDATE_ZIP", dir.file("missing.zip").c_str(), 1);
  // Static so that the lambda below can read it without a capture, and atomic because the clean-up
  // runs beside the test.
  static std::atomic<bool> holdCleanUp{true};
  zl::testing::UpdateFileSeam files;
  // Only the clean-up step is made to fail, and only while the flag is set, so the clean-up keeps
  // running until the test lets it finish.
  files.fails = [](const char* op, const fs::path&) { return std::strcmp(op, "clean up") == 0 && holdCleanUp.load(); };
  zl::testing::setUpdateFileSeam(&files);
  zl::testing::setCleanupPassMs(50);

  struct Case {
    bool cancel;
    const char* error;
    bool muted;
  };
  // Both jobs wait first. The one that goes on reaches the missing archive and reports it; the
  // cancelled one must end without trying.
  for (const Case& c : {Case{false, "The download failed: cannot read ", false}, Case{true, "Cancelled", true}}) {
    SCOPED_TRACE(c.cancel ? "cancelled while waiting" : "started after the clean-up");
    leaveEndedSwap();
    // Set again before the panel's setup starts the clean-up, because the first case ended with
    // the flag down.
    holdCleanUp = true;
    downloadsStarted = 0;
    zl::UpdatePanel panel;
    std::vector<std::string> toasts;
    panel.setup(&game, [&](const std::string& t) { toasts.push_back(t); });
    // Shown during setup itself, before any step. The old version comes from the note, the new one
    // from the game's description.
    EXPECT_EQ(toasts, std::vector<std::string>{"Updated from 0.1.0 to 0.2.0"});
    ASSERT_TRUE(zl::updateCleanupRunning());
    ASSERT_TRUE(stepUntil(panel, [&](const zl::UpdatePanel::Step&) { return panel.releaseKnown; }));
    panel.startJob();
    EXPECT_TRUE(panel.jobRuns());
    EXPECT_EQ(panel.view(), zl::UpdatePanel::View::Running);
    EXPECT_EQ(panel.statusLine(), "Waiting for the last update to be cleaned up");
    // Frames go on, each returning at once, while the clean-up is held.
    for (int frame = 0; frame < 20; ++frame) {
      EXPECT_FALSE(panel.step(false, "", nullptr).quit);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(zl::updateCleanupRunning());
    // The job counts as running, yet it has not begun to download.
    EXPECT_EQ(downloadsStarted.load(), 0);
    EXPECT_TRUE(panel.jobRuns());
    // Cancelled while the clean-up is still held, so the job cannot have gone past its wait.
    if (c.cancel) panel.cancelJob();
    holdCleanUp = false;
    ASSERT_TRUE(stepUntil(panel, [&](const zl::UpdatePanel::Step&) { return !panel.jobRuns(); }));
    EXPECT_EQ(downloadsStarted.load(), c.cancel ? 0 : 1);
    // Both endings lead back to the release, from where the update can be started again.
    EXPECT_EQ(panel.view(), zl::UpdatePanel::View::Release);
    ASSERT_NE(panel.errorText(), nullptr);
    // Compares the beginning only, since the failure's message goes on with the path in the
    // temporary folder.
    EXPECT_EQ(panel.errorText()->rfind(c.error, 0), 0u) << *panel.errorText();
    EXPECT_EQ(panel.cancelSet(), c.muted) << "a cancelled job's message is muted, a failure's red";
    while (zl::updateCleanupRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Also the condition for the next case, which writes a new .old file: this clean-up has to be
    // over by then.
    EXPECT_FALSE(fs::exists(folder / "testingquest2.old"));
  }
}

TEST_F(UpdatePanelTest, TheSheetsLines) {
  // Used without setup(), so no thread and no check is involved; the texts depend only on the
  // fields set here.
  zl::UpdatePanel panel;
  EXPECT_EQ(panel.factsLine("0.1.0"), "you have 0.1.0") << "a release not known yet";
  panel.check.release.date = "2026-01-02";
  panel.check.release.size = 3u << 20;
  // The two bytes C2 B7 are the UTF-8 form of the middle dot that separates the parts.
  EXPECT_EQ(panel.factsLine("0.1.0"), "Released 2026-01-02 \xC2\xB7 " + zant::launcher::look::formatSize(3u << 20) +
                                          " download \xC2\xB7 you have 0.1.0");
  // Without a date its part goes together with its separator, so the line does not start with a
  // dot.
  panel.check.release.date.clear();
  EXPECT_EQ(panel.factsLine("0.1.0"),
            zant::launcher::look::formatSize(3u << 20) + " download \xC2\xB7 you have 0.1.0");

  // A job that is not started: its counters set by hand.
  panel.job = std::make_unique<zl::UpdateJob>();
  struct Case {
    int phase;
    int64_t done, total;
    std::string heading, status;
    bool installing;
  };
  const std::string mb = zant::launcher::look::formatSize(2u << 20), of = zant::launcher::look::formatSize(4u << 20);
  // Bytes are shown as sizes and files as plain counts, while the checking phase has a fixed text
  // and ignores its counters. Installing holds for Done as well.
  const Case cases[] = {
      {zl::UpdateJob::Downloading, 2 << 20, 4 << 20, "Downloading...", mb + " of " + of, false},
      {zl::UpdateJob::Checking, 4 << 20, 4 << 20, "Checking the download...", "Its SHA-256 against the one GitHub lists",
       false},
      {zl::UpdateJob::Unpacking, 3, 7, "Unpacking...", "3 of 7 files", false},
      {zl::UpdateJob::Installing, 1, 2, "Installing...", "1 of 2 files", true},
      {zl::UpdateJob::Done, 2, 2, "Done...", "2 of 2 files", true},
  };
  for (const Case& c : cases) {
    // The counters can be set directly because no thread of the job is running.
    panel.job->phase = c.phase;
    panel.job->done = c.done;
    panel.job->total = c.total;
    EXPECT_EQ(panel.runningHeading(), c.heading);
    EXPECT_EQ(panel.statusLine(), c.status) << c.heading;
    EXPECT_EQ(panel.installing(), c.installing) << c.heading;
    // The bar is done over total in every phase, so unpacking 3 of 7 files gives about 0.43.
    EXPECT_FLOAT_EQ(panel.progress(), float(double(c.done) / double(c.total)));
  }
  // Two pairs here, against three variables in the automatic restart above, where a screenshot
  // name was passed.
  EXPECT_EQ(zl::restartEnvironment(""), (std::vector<std::pair<std::string, std::string>>{
                                            {"SKORVANHEL2_LAUNCHER_AUTO", "quit"}, {"SKORVANHEL2_UPDATE_CHECK", "0"}}));
}
