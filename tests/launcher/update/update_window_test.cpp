// The Update sheet and the automatic update under a private Xvfb. In this
// process: the Launcher page with a release from a local list, its bar and
// sheet, Install Update and Cancel clicked, a job held at its download by a
// step hook. End to end: an old build of a launcher on the driver, started in
// a program folder with an installed game, installs a newer build from a
// local archive or over the loopback HTTPS server, starts it, and the new one
// shows the toast in its screenshot and quits.
#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/pages/launcher_page.h"
#include "launcher/pages/update_panel.h"
#include "launcher/update/https.h"
#include "launcher/verbs.h"
#include "launcher/window/app.h"
#include "launcher/window/kit.h"
#include "platform/steps.h"
#include "platform/window.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/lang.h"
#include "tests/launcher/sha1sum.h"
#include "tests/launcher/update/https_fixture.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Runs while the program's globals are set up, before a test can need the display; the comma
// expression only gives the constant a value. The fixtures mention it so that it counts as used.
const bool kScreen = (zant::test::XServer::setScreenSize(1920, 1080), true);

// Every regular file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Only files are listed, so the tests ask for the ".update" folder by name.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = readFile(e.path().string());
  return out;
}

// Polls for a PNG that reads whole, for at most `seconds`.
zant::test::Png waitForPng(const fs::path& path, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) {
      // Another process writes this file, so it can exist before it is complete; a width of 0
      // means it did not read, and the loop tries again.
      zant::test::Png png = zant::test::readPng(path.string());
      if (png.width > 0) return png;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An empty picture stands for a time-out, and the caller's check of the width turns it into a
  // failure.
  return {};
}

// Runs real launcher builds as processes of their own. SetUp lays out a player's folder with the
// old build and zips the newer one; a test then calls listRelease, which writes the release list
// the old build is pointed at, and only after that updateAndCheck, which runs the old build to its
// exit and waits for the traces of the new one.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    folder = dir.path() / "program folder";
    fs::create_directories(folder / "game");
    fs::copy_file(ZANT_PROBE_OLD, folder / "testingquest2");
    writeFile((folder / "game" / "SYSTEM.CNF").string(), "BOOT2 = cdrom0:\\SLUS_999.17;1\n");
    writeFile((folder / "game" / "SLUS_999.17").string(), "");
    // Ends in .old like the replaced program's testingquest2.old, so the clean-up must tell the
    // two apart; updateAndCheck compares it afterwards.
    writeFile((folder / "game" / "notes.old").string(), "the player's");
    writeFile((folder / "settings.ini").string(), "; the player's own\n[launcher]\nshow = on\n");
    // The release: the newer build under the program's name, and a file of
    // settings that must not replace the player's.
    const fs::path pkg = dir.path() / "pkg";
    fs::create_directories(pkg);
    fs::copy_file(ZANT_PROBE_NEW, pkg / "testingquest2");
    writeFile((pkg / "settings.ini").string(), "; the release's\n");
    zip = dir.file("testingquest2-0.0.2-linux-x86_64.zip");
    // With -j the folders are dropped and both files sit at the top of the archive; otherwise
    // their path in the temporary folder would be stored with them.
    const zant::test::ProcessResult zipped =
        runProcess("/usr/bin/zip", {"zip", "-q", "-j", zip, (pkg / "testingquest2").string(),
                                    (pkg / "settings.ini").string()});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // archive.
    ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  }

  // The list naming the archive at `address`, with its size and digest.
  void listRelease(const std::string& address) {
    // Size and digest are read from the zip at this moment, so the archive must not change
    // afterwards. The address goes into the JSON unescaped and must hold no quotes or
    // back-slashes.
    writeFile(dir.file("releases.json"),
              "[{\"tag_name\":\"v0.0.2\",\"html_url\":\"https://example.org/r\",\"body\":\"- Faster\","
              "\"published_at\":\"2026-01-02T10:00:00Z\",\"assets\":[{\"name\":\"testingquest2-0.0.2-linux-x86_64.zip\","
              "\"browser_download_url\":\"" +
                  address + "\",\"digest\":\"sha256:" + zant::test::sha256sumOf(zip) +
                  "\",\"size\":" + std::to_string(fs::file_size(zip)) + "}]}]");
  }

  // Runs the old build with the automatic update and checks what the new
  // one left: its screenshot with the toast, the folder as the update
  // leaves it.
  void updateAndCheck(const std::vector<zant::test::EnvChange>& extra) {
    // Taken before the run, because the update changes the folder in place.
    const auto before = snapshot(folder);
    // The old build goes by 0.0.1 here, below the 0.0.2 on the list. The screenshot name is
    // relative, so the picture lands in the working folder given to runProcess, which is the
    // program folder.
    std::vector<zant::test::EnvChange> env = {
        {"SKORVANHEL2_LAUNCHER_AUTO", "update"},    {"SKORVANHEL2_LAUNCHER_GRAB", "shot"},
        {"SKORVANHEL2_UPDATE_AS", "0.0.1"},         {"SKORVANHEL2_UPDATE_API", dir.file("releases.json")},
        {"SKORVANHEL2_INSTALL_BASE", std::nullopt}, {"SKORVANHEL2_UPDATE_CHECK", std::nullopt},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},             {"ZANT_SETTINGS", std::nullopt},
    };
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string program = (folder / "testingquest2").string();
    const zant::test::ProcessResult old = runProcess(program, {program}, env, folder.string());
    EXPECT_EQ(old.exitCode, 0) << old.out << old.err;
    // The new build runs in a session of its own: its screenshot is polled for.
    const zant::test::Png shot = waitForPng(folder / "shot_after_0.png", 90);
    // Must stop here on a missing picture: the pixel checks below take a picture 1280 wide for
    // granted.
    ASSERT_EQ(shot.width, 1280) << old.err;
    // The toast's box, centred 40 above the bottom, above its text: its fill
    // (24, 24, 30) at alpha 240 over the dark backdrop.
    const std::vector<int> box = shot.at(640, 720 - 40 - 13);
    EXPECT_NEAR(box[0], 23, 4) << "toast red";
    EXPECT_NEAR(box[2], 29, 4) << "toast blue";
    EXPECT_GE(box[2] - box[0], 4) << "the toast's bluish grey";
    // The same height far to the left, outside the box: the bluish tint has to be missing here, or
    // the whole backdrop would pass for a toast.
    const std::vector<int> beside = shot.at(100, 720 - 40 - 13);
    EXPECT_LT(beside[2] - beside[0], 4) << "the backdrop beside the toast";
    EXPECT_LT(beside[0], 20);

    // The new build is in place; the player's settings and the game are as
    // they were; the clean-up removed the replaced program and ".update".
    EXPECT_EQ(readFile((folder / "testingquest2").string()), readFile(ZANT_PROBE_NEW));
    // The screenshot can be there before the new build has finished cleaning up, so both leftovers
    // get up to 30 seconds to go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fs::exists(folder / ".update") || fs::exists(folder / "testingquest2.old")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(folder / ".update"));
    EXPECT_FALSE(fs::exists(folder / "testingquest2.old"));
    auto after = snapshot(folder);
    for (const char* name : {"settings.ini", "game/SYSTEM.CNF", "game/SLUS_999.17", "game/notes.old"})
      EXPECT_EQ(after[name], before.at(name)) << name;
    // The archive holds two files but one is counted, since the player's settings.ini was there
    // and was kept.
    EXPECT_NE(old.err.find("[update] 1 files of 0.0.2 installed"), std::string::npos) << old.err;
  }

  TempDir dir;
  fs::path folder;
  std::string zip;
};

}  // namespace

TEST_F(UpdateEndToEnd, ALocalArchiveIsInstalledAndTheNewBuildStarts) {
  listRelease("https://dl.example/testingquest2-0.0.2-linux-x86_64.zip");
  // The listed address begins with the prefix given here, while the bytes come from the local zip.
  updateAndCheck({{"SKORVANHEL2_UPDATE_ZIP", zip}, {"UPDATE_PROBE_PREFIX", "https://dl.example/"}});
}

TEST_F(UpdateEndToEnd, AFailedAutomaticUpdateSaysSoAndQuits) {
  listRelease("https://dl.example/testingquest2-0.0.2-linux-x86_64.zip");
  const auto before = snapshot(folder);
  const std::string program = (folder / "testingquest2").string();
  const zant::test::ProcessResult old = runProcess(
      program, {program},
      {{"SKORVANHEL2_LAUNCHER_AUTO", "update"}, {"SKORVANHEL2_UPDATE_AS", "0.0.1"},
       {"SKORVANHEL2_UPDATE_API", dir.file("releases.json")}, {"SKORVANHEL2_UPDATE_ZIP", dir.file("missing.zip")},
       {"UPDATE_PROBE_PREFIX", "https://dl.example/"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"ZANT_SETTINGS", std::nullopt}},
      folder.string());
  // A failed update still ends the program with 0; the reason is on the error stream, and the
  // checks below want the old program in place and no staging folder.
  EXPECT_EQ(old.exitCode, 0) << old.err;
  EXPECT_NE(old.err.find("[launcher] update The download failed: cannot read " + dir.file("missing.zip") + ".\n"),
            std::string::npos)
      << old.err;
  auto after = snapshot(folder);
  EXPECT_EQ(after["testingquest2"], before.at("testingquest2"));
  EXPECT_FALSE(fs::exists(folder / ".update"));
}

TEST_F(UpdateEndToEnd, TheArchiveComesOverHttps) {
  // Declared before the server so that it is destroyed after it; the server's certificate files
  // live in this folder.
  TempDir certificates;
  zant::test::LoopbackHttps server(certificates.path().string());
  listRelease(server.url("/file?" + zip));
  // The local archive has no value in this run. A local read would pass the checks in
  // updateAndCheck just as well, so the server's log is searched afterwards for the request.
  updateAndCheck({{"SKORVANHEL2_UPDATE_ZIP", std::nullopt},
                  {"UPDATE_PROBE_PREFIX", server.url("/")},
                  {"UPDATE_PROBE_CA", server.caFile}});
  EXPECT_NE(readFile(server.log).find("/file?"), std::string::npos) << "downloaded from the server";
}

namespace {

namespace zl = zant::launcher;
namespace lk = zant::launcher::look;

// SetUp and TearDown clear these, so that a value set by one test, or by the shell that started
// the tests, does not reach the next. A switch that a new test sets belongs in this list.
constexpr const char* kSwitches[] = {"SKORVANHEL2_LAUNCHER_GRAB", "SKORVANHEL2_LAUNCHER_AUTO",
                                     "SKORVANHEL2_LAUNCHER_OPEN", "SKORVANHEL2_LAUNCHER_KEYS",
                                     "SKORVANHEL2_UPDATE_API",    "SKORVANHEL2_UPDATE_ZIP",
                                     "SKORVANHEL2_UPDATE_AS",     "SKORVANHEL2_UPDATE_CHECK"};

// The job's download waits at its start until the gate opens.
std::atomic<bool> gateOpen{true};
// Runs at every step of the job but waits only at the download. The job waits here while the page
// goes on drawing and opens the gate from its frames, so the gate is atomic.
void holdDownload(const char* step) {
  if (std::strcmp(step, "update: downloading") != 0) return;
  while (!gateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Carries orders and results between a test and the page. The launcher builds the page itself
// through a maker that takes only its context, so the two meet in one global. An answerFrame of -1
// means that the page has not answered yet.
struct Watch {
  int answerFrame = -1;
  int answer = -1;
  int limit = 400;
  // Called after the real page has run its frame, so it measures what was just laid out, and input
  // it sends is seen by a later frame.
  std::function<void(int frame, lk::Kit& probe)> during;
};
Watch watch;

// The Launcher page, counted; it gives up at the limit, and opens the gate
// before the page (and its job) goes.
class Watched : public zl::Page {
 public:
  explicit Watched(zl::LauncherContext& c) : inner_(zl::makeLauncherPage(c)) { probe_.fonts = c.fonts; }
  // A destructor's body runs before the members go, so the gate is open by the time inner_ is
  // destroyed; a job still held could never end.
  ~Watched() override { gateOpen = true; }
  int frame() override {
    const int n = ++frames_;
    const int rc = inner_->frame();
    // Layout sizes are given for a window 720 high, where the scale is 1.
    probe_.scale = ImGui::GetIO().DisplaySize.y / 720.0f;
    if (watch.during) watch.during(n, probe_);
    // -1 means the page stays open. Only the first other answer is recorded, with its frame.
    if (rc != -1 && watch.answerFrame < 0) {
      watch.answerFrame = n;
      watch.answer = rc;
    }
    // At the limit the page answers 1 whatever the real page says, so a test that hangs still
    // ends; the recorded answer stays that of the real page.
    if (n >= watch.limit) gateOpen = true;
    return n >= watch.limit ? 1 : rc;
  }

 private:
  int frames_ = 0;
  std::unique_ptr<zl::Page> inner_;
  lk::Kit probe_;
};
std::unique_ptr<zl::Page> makeWatched(zl::LauncherContext& c) { return std::make_unique<Watched>(c); }
// A game is installed in these tests, so the launcher has no reason to set one up, and a call here
// fails the test.
std::unique_ptr<zl::Page> makeSetup(zl::LauncherContext&) {
  ADD_FAILURE() << "the Setup page was asked for";
  return nullptr;
}

// Clicks a window point (pixels) at the frame given.
void clickAt(int frame, int downFrame, ImVec2 at) {
  // The pointer is moved in screen coordinates, so the window's position is added. It arrives four
  // frames before the press, giving the page time to see the hover, and press and release fall
  // into different frames. The caller must pass every frame from downFrame - 4 to downFrame + 1,
  // so 26 to 31 for a press at 30.
  int wx = 0, wy = 0;
  zant::platform::windowPosition(&wx, &wy);
  auto& xs = zant::test::XServer::instance();
  if (frame == downFrame - 4) xs.moveTo(wx + int(at.x), wy + int(at.y));
  if (frame == downFrame) xs.button(1, true);
  if (frame == downFrame + 1) xs.button(1, false);
}

// The Update sheet's content rectangle once it has appeared.
struct Content {
  float x, y, w, h;
  // The top edge of the row of buttons; the tests aim 20 units below it to land inside a button.
  float bottomRow() const { return y + h - 44.0f * scale; }
  float scale;
};
// Repeats the sheet's own layout, so it must change along with it, and it reads the window size
// from ImGui, so it is called during a frame. At 1280 by 720 the scale is 1: x = 492.8 + 36 =
// 528.8, y = 160, w = 1224 - 492.8 - 72 = 659.2, h = 664 - 160 - 28 = 476, and the bottom row
// starts at 592.
Content contentOf(const lk::Kit& kit) {
  const float s = kit.scale, W = ImGui::GetIO().DisplaySize.x, H = ImGui::GetIO().DisplaySize.y;
  const float top = 56.0f * s + 104.0f * s;
  return {0.385f * W + 36.0f * s, top, (W - 56.0f * s) - 0.385f * W - 72.0f * s, (H - 56.0f * s) - top - 28.0f * s,
          s};
}

// Pixels of a region that are the sheet's red (236, 92, 96), not grey.
int redPixels(const zant::test::Png& png, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const std::vector<int> p = png.at(x, y);
      // The sheet's red has 236 - 92 = 144 between red and green and counts; a grey has about the
      // same in both and does not. The margin also takes in the blended edges of letters.
      n += p[0] > 120 && p[0] - p[1] > 60;
    }
  return n;
}

// Runs the launcher inside the test process, with its folder, page makers, download prefix and
// environment replaced. These are all globals, so TearDown has to put them back. A test sets its
// switches and the watch, calls launcherApp, which draws until a page answers, and then looks at
// the screenshots and the watch.
class UpdateSheetWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    zant::test::useTestGame();
    GameInfo& game = zant::test::testGame();
    // game refers to the shared test game, so a copy is kept for TearDown before the fields are
    // changed.
    kept = game;
    game.version = "0.2.0";
    game.updateRepository = "acme/game";
    zant::test::installGame(base.path());
    program = out.path() / "program";
    fs::create_directories(program);
    // The launcher gets the address of a member, so TearDown must clear it before the fixture
    // goes; the same holds for the seam below.
    zl::testing::setUpdateFolder(&program);
    seam.downloadPrefix = "https://dl.example/";
    zl::testing::setUpdateSeam(&seam);
    previous = fs::current_path();
    // Screenshots asked for by a bare name are written to the working folder, so they end up in
    // the test's own.
    fs::current_path(out.path());
    setenv("ZANT_SETTINGS", (out.path() / "settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    // Must come before the setenv calls below, which set some of the same names.
    for (const char* v : kSwitches) unsetenv(v);
    zl::testing::setPageMakers(&makeSetup, &makeWatched);
    watch = Watch{};
    // The digest and the size belong to no real archive. The job is pointed at a zip that does not
    // exist, so it fails at the download before either could matter.
    writeFile(out.file("releases.json"),
              "[{\"tag_name\":\"v0.3.0\",\"html_url\":\"https://example.org/r\",\"body\":\"## Changes\\n- Faster\","
              "\"published_at\":\"2026-01-02T10:00:00Z\",\"assets\":[{\"name\":\"testingquest2-linux-x86_64.zip\","
              "\"browser_download_url\":\"https://dl.example/testingquest2-linux-x86_64.zip\",\"digest\":\"sha256:" +
                  std::string(64, 'a') + "\",\"size\":1000}]}]");
    setenv("SKORVANHEL2_UPDATE_API", out.file("releases.json").c_str(), 1);
    setenv("SKORVANHEL2_UPDATE_AS", "0.1.0", 1);
    setenv("SKORVANHEL2_UPDATE_ZIP", out.file("missing.zip").c_str(), 1);
  }
  void TearDown() override {
    // Opened first, so that a job still waiting in the hook can go on.
    gateOpen = true;
    zant::platform::testing::setStepHook(nullptr);
    zl::testing::setPageMakers(nullptr, nullptr);
    zl::testing::setUpdateSeam(nullptr);
    zl::testing::setUpdateFolder(nullptr);
    zant::test::testGame() = kept;
    for (const char* v : kSwitches) unsetenv(v);
    // Empty if SetUp returned before it was filled, and then there is no folder to go back to.
    if (!previous.empty()) fs::current_path(previous);
    zant::settings::testing::reset();
    unsetenv("ZANT_SETTINGS");
  }

  TempDir base, out;
  fs::path program, previous;
  GameInfo kept;
  zl::testing::UpdateSeam seam;
};

}  // namespace

TEST_F(UpdateSheetWindow, TheReleaseShowsInTheBarAndTheSheetOnlyWithTheFeature) {
  struct Case {
    const char* name;
    const char* repository;
    const char* check;  // SKORVANHEL2_UPDATE_CHECK
    const char* mode;   // SKORVANHEL2_LAUNCHER_AUTO
    bool dot, sheet, answers;
  };
  // A check value of "0" leaves the bar without a dot, yet the sheet still opens with its button.
  // Without a repository neither shows, and the page gives no answer to "update", so that run ends
  // at the limit.
  const Case cases[] = {
      {"a release found", "acme/game", nullptr, "quit", true, true, true},
      {"the sheet before any release", "acme/game", "0", "quit", false, true, true},
      {"no repository: no feature, and update leaves the page open", "", nullptr, "update", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zant::test::testGame().updateRepository = c.repository;
    c.check ? setenv("SKORVANHEL2_UPDATE_CHECK", c.check, 1) : unsetenv("SKORVANHEL2_UPDATE_CHECK");
    setenv("SKORVANHEL2_LAUNCHER_AUTO", c.mode, 1);
    setenv("SKORVANHEL2_LAUNCHER_OPEN", "update", 1);
    setenv("SKORVANHEL2_LAUNCHER_GRAB", "sheet", 1);
    // A fresh watch, or the answer of the case before would count for this one.
    watch = Watch{};
    watch.limit = 150;
    ImVec2 dot, install;
    watch.during = [&](int frame, lk::Kit& kit) {
      // Text can only be measured while the launcher runs, so one frame fills in the two points,
      // which are used after it has returned.
      if (frame != 80) return;
      const std::string version = zant::lang::format(zant::lang::translate("Version {1}"), {"0.2.0"});
      const float s = kit.scale;
      // The dot follows the version text, so its place depends on the width of that text in the
      // current language: the left margin of 72, the text, a gap of 26, and 3 more to reach the
      // dot's middle.
      const float x = 72.0f * s + kit.textSize(kit.fonts[lk::kRegular], 13.0f, version.c_str()).x + 26.0f * s;
      const float line = kit.textSize(kit.fonts[lk::kSemibold], 13.0f, "X").y;
      dot = ImVec2(x + 3.0f * s, ImGui::GetIO().DisplaySize.y - 52.0f * s + line / 2.0f);
      const Content content = contentOf(kit);
      install = ImVec2(content.x + 10.0f * s, content.bottomRow() + 20.0f * s);
    };
    // Without this a run that takes no screenshot would be judged by the picture of the case
    // before.
    fs::remove(out.path() / "sheet_0.png");
    zl::launcherApp(base.path(), true);
    const zant::test::Png shot = zant::test::readPng((out.path() / "sheet_0.png").string());
    ASSERT_EQ(shot.width, 1280);
    const std::vector<int> d = shot.at(int(dot.x), int(dot.y));
    const std::vector<int> b = shot.at(int(install.x), int(install.y));
    // The dot in the second accent (222, 50, 64); Install Update in the
    // accent (196, 30, 45) over the sheet.
    EXPECT_EQ(d[0] > 150 && d[1] < 90, c.dot) << d[0] << " " << d[1];
    // Both ways are checked: the button must be there where it is expected and absent where it is
    // not.
    EXPECT_EQ(b[0] > 150 && b[1] < 70, c.sheet) << b[0] << " " << b[1];
    EXPECT_EQ(watch.answerFrame > 0, c.answers) << watch.answerFrame;
  }
}

TEST_F(UpdateSheetWindow, CancelTurnsIntoCancellingAndItsMessageIsMutedWhereAFailureIsRed) {
  zant::platform::testing::setStepHook(holdDownload);
  struct Case {
    bool cancel;
    bool red;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.cancel ? "cancelled" : "failed");
    setenv("SKORVANHEL2_LAUNCHER_OPEN", "update", 1);
    setenv("SKORVANHEL2_LAUNCHER_AUTO", "quit", 1);
    // Closed before the launcher starts, so the job cannot slip past the hook.
    gateOpen = false;
    watch = Watch{};
    watch.limit = 300;
    Content content{};
    ImVec2 cancelAt, beyondCancel;
    // The script by frames: 20 measures, 26 to 31 click Install Update and start the job, which is
    // held; 55 takes a picture of the running view, 56 to 61 click Cancel in the first case, 70
    // takes a picture with the job still held, 75 lets it go and 85 takes a picture of the
    // outcome.
    watch.during = [&](int frame, lk::Kit& kit) {
      if (frame == 20) {
        content = contentOf(kit);
        const float s = kit.scale;
        // The running view: heading, 14, bar, 8, status line, 14, the button.
        const float top = content.y + kit.textSize(kit.fonts[lk::kSemibold], 19.0f, "X").y +
                          kit.textSize(kit.fonts[lk::kRegular], 13.0f, "X").y + 86.0f * s;
        cancelAt = ImVec2(content.x + 20.0f * s, top + 20.0f * s);
        // Lies 12 units past the right edge of a button labelled "Cancel", so only a wider button
        // covers it.
        beyondCancel = ImVec2(content.x + kit.buttonWidth(zant::lang::translate("Cancel"), 0.0f) + 12.0f * s,
                              top + 20.0f * s);
      }
      if (frame >= 26 && frame <= 31) clickAt(frame, 30, ImVec2(content.x + 20.0f * content.scale,
                                                              content.bottomRow() + 20.0f * content.scale));
      // Takes the pointer off the button just clicked, so that a hover does not tint the later
      // pictures.
      if (frame == 40) zant::test::XServer::instance().moveTo(0, 0);
      // Placed over Cancel well before the picture at 55, which has to show the button hovered.
      if (frame == 44 && c.cancel) {
        int wx = 0, wy = 0;
        zant::platform::windowPosition(&wx, &wy);
        zant::test::XServer::instance().moveTo(wx + int(cancelAt.x), wy + int(cancelAt.y));
      }
      if (frame == 55) lk::requestScreenshot(out.file("before.png"));
      if (c.cancel && frame >= 56 && frame <= 61) clickAt(frame, 60, cancelAt);
      if (frame == 70) lk::requestScreenshot(out.file("cancelling.png"));
      // From here the cancelled job can notice its flag, while the other goes on to the zip that
      // does not exist and fails.
      if (frame == 75) gateOpen = true;
      if (frame == 85) lk::requestScreenshot(out.file("after.png"));
    };
    zl::launcherApp(base.path(), true);
    // The automatic quit is on from the start, so an answer at or before frame 75 would mean that
    // it did not wait for the held job.
    EXPECT_GT(watch.answerFrame, 75) << "no quit while the job runs";
    const zant::test::Png before = zant::test::readPng(out.file("before.png"));
    const zant::test::Png cancelling = zant::test::readPng(out.file("cancelling.png"));
    const zant::test::Png after = zant::test::readPng(out.file("after.png"));
    ASSERT_EQ(before.width, 1280);
    ASSERT_EQ(cancelling.width, 1280);
    ASSERT_EQ(after.width, 1280);
    if (c.cancel) {
      // Hovered and enabled before; disabled, and wider ("Cancelling..."),
      // once the cancel flag is set.
      EXPECT_GT(before.at(int(cancelAt.x), int(cancelAt.y))[0], 28);
      EXPECT_LT(cancelling.at(int(cancelAt.x), int(cancelAt.y))[0], 24);
      // Compared with the earlier picture and not with a fixed value: the point is bare sheet at
      // first and button afterwards.
      EXPECT_GT(cancelling.at(int(beyondCancel.x), int(beyondCancel.y))[0],
                before.at(int(beyondCancel.x), int(beyondCancel.y))[0]);
    }
    // The release view is back with the job's message above the notes.
    const int rows = int(content.bottomRow() - 20.0f * content.scale);
    EXPECT_GT(after.at(int(content.x + 10.0f * content.scale), int(content.bottomRow() + 20.0f * content.scale))[0],
              150)
        << "Install Update again";
    EXPECT_EQ(redPixels(after, int(content.x), int(content.y), int(content.x + content.w), rows) > 0, c.red);
  }
}

TEST_F(UpdateSheetWindow, AutomaticPlayWaitsForTheJobsJoin) {
  zant::platform::testing::setStepHook(holdDownload);
  gateOpen = false;
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "update", 1);
  setenv("SKORVANHEL2_LAUNCHER_AUTO", "play", 1);
  Content content{};
  // The click at 30 starts a job that is held until 150, well before the limit of 400 that SetUp's
  // fresh watch leaves in force.
  watch.during = [&](int frame, lk::Kit& kit) {
    if (frame == 20) content = contentOf(kit);
    if (frame >= 26 && frame <= 31)
      clickAt(frame, 30, ImVec2(content.x + 20.0f * content.scale, content.bottomRow() + 20.0f * content.scale));
    if (frame == 150) gateOpen = true;
  };
  // Giving up at the limit would return 1, so 0 here can only be the page's own answer.
  EXPECT_EQ(zl::launcherApp(base.path(), true), 0);
  EXPECT_EQ(watch.answer, 0);
  EXPECT_GT(watch.answerFrame, 150) << "play waits for the job";
}
