#pragma once

// The Launcher page's update panel as plain code: the release check it
// starts, the update job it runs, the restart that follows and what the
// Update sheet shows of them. One UpdatePanel belongs to one page on the
// window thread; it reaches the check and the job only through their atomic
// fields and the check's shared result. drawUpdatePanel (update_sheet.cpp)
// draws what it says.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/pages/launcher_model.h"
#include "launcher/update/release.h"
#include "launcher/update/update_job.h"

struct GameInfo;

namespace zant::launcher {

namespace look {
struct Kit;
}

// The environment changes the restarted program gets after an automatic
// update: it quits after its screenshot (taken under the stem with "_after"
// added when a stem was given) and checks for no update.
std::vector<std::pair<std::string, std::string>> restartEnvironment(const std::string& grabName);

struct UpdatePanel {
  enum class View { Release, Running, Installed };

  bool offered = false;  // the update feature is shown at all
  UpdateTarget target;
  std::filesystem::path folder;  // the program's folder, where updates go
  UpdateCheck check;
  std::unique_ptr<UpdateJob> job;
  bool jobJoined = false;
  // Install Update was pressed while the previous update's clean-up still
  // ran: the job starts once the clean-up has ended.
  bool startPending = false;
  bool releaseKnown = false;
  std::vector<NoteLine> notes;

  // The page's construction step: nothing unless the game names a
  // repository and the program's folder can take an update; then the note
  // of a previous update (toasted), and the release check unless it is
  // switched off or an outside launcher updates the game.
  void setup(const GameInfo* game, const ToastSink& toast);

  struct Step {
    bool quit = false;       // the frame's result becomes 1
    bool openSheet = false;  // the Update sheet opens (an automatic update)
  };
  // Each frame: takes a finished check, starts a pending job once the
  // clean-up has ended, and acts on a job's end (once).
  Step step(bool autoUpdate, const std::string& grabName, const ToastSink& toast);

  // A new job takes the place of the old one (whose destructor cancels and
  // joins it); it starts now, or once the clean-up has ended.
  void startJob();
  // A job is pending or its thread has not been joined.
  bool jobRuns() const { return startPending || (job && !jobJoined); }

  View view() const;
  bool cancelSet() const { return job && job->cancel.load(); }
  void cancelJob() {
    if (job) job->cancel = true;
  }
  // The heading of the running view: the phase and "...".
  std::string runningHeading() const;
  // The line under the running view's bar.
  std::string statusLine() const;
  float progress() const;
  // The job's phase leaves no button (Installing, Done).
  bool installing() const;
  // "Released {1} · {1} download · you have {1}", parts left out when empty.
  std::string factsLine(const std::string& gameVersion) const;
  // The ended job's message, when there is one.
  const std::string* errorText() const;
  bool putBackIncomplete() const { return job && jobJoined && job->putBackIncomplete; }
  const Release& release() const { return check.release; }
};

// The Update sheet's contents in the panel's content rectangle (x, y, w, h,
// in pixels): the running or installed job, or the release with Install
// Update and Release Page. A set focusFirst gives its first button the
// keyboard focus and is cleared.
void drawUpdatePanel(look::Kit& kit, UpdatePanel& panel, float x, float y, float w, float h, bool& focusFirst);

namespace testing {
// The folder the panel updates instead of the program's own (null: its own).
void setUpdateFolder(const std::filesystem::path* folder);
}  // namespace testing

}  // namespace zant::launcher
