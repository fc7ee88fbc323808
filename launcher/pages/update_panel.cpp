/*
 * Carries an update from the release check through the job to the restart. setup runs once and may
 * start the check; step then runs each frame, takes the check's answer, starts a job that had to
 * wait and reacts to its end. The job pointer, startPending and jobJoined together say where the
 * update stands, and the remaining methods turn them into the view, texts and progress that the
 * sheet draws.
 */
#include "launcher/pages/update_panel.h"

#include <cstdio>

#include "launcher/driver.h"
#include "launcher/update/after_update.h"
#include "launcher/update_support.h"
#include "launcher/window/kit.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/lang.h"

namespace zant::launcher {

namespace {

using zant::lang::format;
using zant::lang::translate;

// Borrowed, not copied: what it points to must stay valid until setup has read it.
const std::filesystem::path* folderSeam = nullptr;

}  // namespace

namespace testing {
void setUpdateFolder(const std::filesystem::path* folder) { folderSeam = folder; }
}  // namespace testing

// UPDATE_CHECK is the same setting that setup consults before starting a check, so the restarted
// program is told to skip its own.
std::vector<std::pair<std::string, std::string>> restartEnvironment(const std::string& grabName) {
  std::vector<std::pair<std::string, std::string>> env = {{envName("LAUNCHER_AUTO"), "quit"},
                                                          {envName("UPDATE_CHECK"), "0"}};
  if (!grabName.empty()) env.emplace_back(envName("LAUNCHER_GRAB"), grabName + "_after");
  return env;
}

// The order of the returns matters. offered is set before the last two conditions, so the feature
// still shows when another launcher is in charge or the check is off; only the check is left out.
// afterUpdate is called even without a toast.
void UpdatePanel::setup(const GameInfo* game, const ToastSink& toast) {
  if (!game || !game->updateRepository || !*game->updateRepository) return;
  folder = folderSeam ? *folderSeam : exeFolder();
  if (!updatingSupported(folder)) return;
  offered = true;
  target = updateTargetOf(*game);
  std::string previous;
  if (afterUpdate(target, folder, &previous) && toast)
    toast(format(translate("Updated from {1} to {2}"), {previous, game->version ? game->version : ""}));
  if (recompLauncherSet()) {
    std::fprintf(stderr, "[update] RECOMPLAUNCHER is set: that launcher updates the game, no check here\n");
    return;
  }
  // A current version that does not look like one starts no check, whatever the setting says.
  if (zant::settings::flag(envName("UPDATE_CHECK").c_str(), "launcher.updates", true) &&
      looksLikeVersion(currentVersion(target)))
    check.start(target);
}

UpdatePanel::Step UpdatePanel::step(bool autoUpdate, const std::string& grabName, const ToastSink& toast) {
  Step out;
  if (check.poll() && check.available) {
    releaseKnown = true;
    notes = parseReleaseNotes(check.release.notes);
    if (toast) toast(format(translate("{1} is out: Update, at the bottom"), {check.release.version}));
    if (autoUpdate) {
      out.openSheet = true;
      startJob();
    }
  }
  bool ended = false;
  // Only startJob sets this flag, right after making the job, so job is not null here.
  if (startPending) {
    if (job->cancel.load()) {
      // Cancelled before it could start: it ends as a cancelled job does.
      startPending = false;
      job->error = translate("Cancelled");
      jobJoined = true;
      ended = true;
    } else if (!updateCleanupRunning()) {
      startPending = false;
      job->start(target, folder, check.release);
    }
  } else if (job && !jobJoined && job->hasEnded()) {
    // Marks the end as handled, so the next frame does not try the restart again.
    jobJoined = true;
    ended = true;
  }
  if (!ended) return out;
  // The restart is tried only after a successful job. If it fails, a manual update stays on the
  // page in the Installed view, while an automatic one prints the outcome and quits.
  if (job->ok && restartSelf(target, folder, autoUpdate ? restartEnvironment(grabName)
                                                        : std::vector<std::pair<std::string, std::string>>{})) {
    out.quit = true;
    return out;
  }
  if (autoUpdate) {
    std::fprintf(stderr, "[launcher] update %s\n", job->ok ? "installed, not restarted" : job->error.c_str());
    out.quit = true;
  }
  return out;
}

// Clearing jobJoined moves view() to Running at once, even while the job waits, and hides the
// previous job's error. If the clean-up is still running, step makes the start later.
void UpdatePanel::startJob() {
  job = std::make_unique<UpdateJob>();
  jobJoined = false;
  startPending = true;
  if (!updateCleanupRunning()) {
    startPending = false;
    job->start(target, folder, check.release);
  }
}

// A failed or cancelled job leads back to Release, where its message is shown and Install Update
// can be pressed again.
UpdatePanel::View UpdatePanel::view() const {
  if (!job) return View::Release;
  if (!jobJoined) return View::Running;
  return job->ok ? View::Installed : View::Release;
}

std::string UpdatePanel::runningHeading() const { return (job ? job->phaseText() : std::string()) + "..."; }

// Unpacking and later phases count files, and the remaining phases except Checking count bytes. A
// negative byte count is shown as 0, since converting it to unsigned would give a huge size.
std::string UpdatePanel::statusLine() const {
  if (!job) return {};
  if (startPending) return translate("Waiting for the last update to be cleaned up");
  const int phase = job->phase.load();
  const int64_t done = job->done.load(), total = job->total.load();
  if (phase == UpdateJob::Unpacking || phase == UpdateJob::Installing || phase == UpdateJob::Done)
    return format(translate("{1} of {2} files"), {std::to_string(done), std::to_string(total)});
  if (phase == UpdateJob::Checking) return translate("Its SHA-256 against the one GitHub lists");
  return format(translate("{1} of {2}"), {look::formatSize(uint64_t(done > 0 ? done : 0)),
                                          look::formatSize(uint64_t(total > 0 ? total : 0))});
}

// A total that is not yet known gives 0 instead of a division by zero; 30 of 120 gives 0.25.
float UpdatePanel::progress() const {
  if (!job) return 0.0f;
  const int64_t total = job->total.load();
  return total > 0 ? float(double(job->done.load()) / double(total)) : 0.0f;
}

// A pending job can still be cancelled, so it does not count as installing.
bool UpdatePanel::installing() const {
  if (!job || startPending) return false;
  const int phase = job->phase.load();
  return phase == UpdateJob::Installing || phase == UpdateJob::Done;
}

// The player's own version is always added, so the line is never empty; without date or size it
// stands alone. The dot goes before each part but the first.
std::string UpdatePanel::factsLine(const std::string& gameVersion) const {
  std::vector<std::string> parts;
  const Release& r = check.release;
  if (!r.date.empty()) parts.push_back(format(translate("Released {1}"), {r.date}));
  if (r.size > 0) parts.push_back(format(translate("{1} download"), {look::formatSize(r.size)}));
  parts.push_back(format(translate("you have {1}"), {gameVersion}));
  std::string line;
  for (const std::string& p : parts) {
    if (!line.empty()) line += " \xC2\xB7 ";
    line += p;
  }
  return line;
}

// Points into the job, so the result is good only until startJob replaces it.
const std::string* UpdatePanel::errorText() const {
  if (!job || !jobJoined || job->error.empty()) return nullptr;
  return &job->error;
}

}  // namespace zant::launcher
