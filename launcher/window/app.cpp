/*
 * Runs the launcher window from opening to exit code. launcherApp builds one page at a time
 * through a replaceable maker and draws frames until a page returns something other than -1, with
 * 2 swapping Setup and Launcher. Backdrop art is loaded on a worker by ArtJob, while its texture
 * is uploaded from the loop. The context outlives the pages and the job, and both are finished
 * before the window closes.
 */
#include "launcher/window/app.h"

#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

#include "launcher/driver.h"
#include "launcher/install_state.h"
#include "launcher/pages/launcher_page.h"
#include "launcher/pages/setup_page.h"
#include "launcher/verbs.h"
#include "launcher/window/shell.h"
#include "runtime/game_info.h"
#include "runtime/picture.h"

namespace zant::launcher {
namespace {

PageMaker setupMaker = &makeSetupPage;
PageMaker launcherMaker = &makeLauncherPage;

// One backdrop job on a worker of the standard asynchronous facility.
struct ArtJob {
  std::future<Picture> result;
  bool running = false;

  // The job keeps its own copy of the folder. A callback that throws gives
  // no picture; a job that cannot start gives none either.
  void start(const std::filesystem::path& gameFolder, bool (*loadArt)(const std::string&, Picture&)) {
    running = true;
    try {
      result = std::async(std::launch::async, [folder = gameFolder.string(), loadArt] {
        Picture picture;
        bool ok = false;
        try {
          ok = loadArt(folder, picture);
        } catch (...) {
          ok = false;
        }
        if (!ok) picture = Picture{};
        return picture;
      });
    } catch (const std::system_error&) {
      running = false;
    }
  }

  // Valid only after start() succeeded and before take(): a future without a result must not be
  // waited on, so the loop tests running first.
  bool ready() const { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // get() empties the future, so this is called once per started job.
  Picture take() {
    running = false;
    try {
      return result.get();
    } catch (...) {
      return {};
    }
  }
};

}  // namespace

namespace testing {
void setPageMakers(PageMaker setup, PageMaker launcher) {
  setupMaker = setup ? setup : &makeSetupPage;
  launcherMaker = launcher ? launcher : &makeLauncherPage;
}
}  // namespace testing

int launcherApp(const std::filesystem::path& base, bool showLauncher) {
  LauncherContext context;
  context.base = base;
  if (!look::openWindow(windowTitle(), context.fonts)) return -1;
  context.chooser.prepare();
  removeStaging(base);
  context.artPending = installState(base).installed;

  bool onSetup = !showLauncher;
  std::unique_ptr<Page> page = onSetup ? setupMaker(context) : launcherMaker(context);
  ArtJob job;
  const GameInfo* game = gameInfo();
  int result = 1;
  while (true) {
    if (!look::beginFrame()) {
      result = 1;
      break;
    }
    // A request made while a job runs stays pending until that job has been taken.
    if (context.artPending && !job.running) {
      context.artPending = false;
      if (game && game->loadLauncherArt) job.start(gameDir(base), game->loadLauncherArt);
    }
    if (job.running && job.ready()) {
      Picture picture = job.take();
      // An empty picture leaves the backdrop already shown in place.
      if (!picture.pixels.empty()) {
        look::unloadTexture(context.art);
        context.art = look::uploadPicture(picture);
        context.artTime = ImGui::GetTime();
      }
    }
    reapChildren();
    const int rc = page->frame();
    look::endFrame();
    if (rc == -1) continue;
    if (rc == 2) {
      // Leaving Setup with nothing installed quits, as Launcher would have no game to play.
      if (onSetup && !installState(base).installed) {
        result = 1;
        break;
      }
      // The old page is destroyed before the next one is made, so two never share the context.
      page.reset();
      onSetup = !onSetup;
      page = onSetup ? setupMaker(context) : launcherMaker(context);
      continue;
    }
    result = rc;
    break;
  }
  page.reset();
  if (job.running) {
    job.result.wait();
    job.take();
  }
  look::unloadTexture(context.art);
  if (result == 0) allowForegroundHandover();
  look::closeWindow();
  if (result != 0) return 1;
  // Play counts only if the installation is still there.
  return installState(base).installed ? 0 : 1;
}

}  // namespace zant::launcher
