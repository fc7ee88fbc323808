#pragma once
// What the Setup page decides, without a window: its steps and footer buttons,
// the step rail, the checks of added paths, the install thread and what every
// step shows as a list of items for the drawing. One model lives inside the
// page on the launcher's main thread; each check reaches it only through its
// future, and the install thread only through the atomics, progressLock and
// the members it publishes with `done`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/install.h"
#include "launcher/install_state.h"

namespace zant::launcher {

// The colours the step contents name; the drawing maps each to its RGBA.
enum class Tone { Text, Muted, Faint, Red, Amber, Green };
struct Ink {
  Tone tone = Tone::Text;
  float fade = 1.0f;  // alpha multiplied by this
  bool operator==(const Ink&) const = default;
};
enum class Face { Regular, Medium, Semibold, Display };
enum class Mark { None, Check, Dot, Ring };

// One piece of a step's contents, in drawing order.
struct SetupItem {
  enum class Kind {
    BeginCard,
    EndCard,
    CardHeading,  // text, badge in badgeInk
    CardRow,      // text, detail, badge in badgeInk
    Text,         // text in face/size/ink, wrapped
    PathLine,     // text (the label) then path, shortened in the middle
    Status,       // mark in markInk, text in ink, detail in detailInk
    Space,        // size units of vertical space
    Progress,     // text (the stage), done, total, detail
    RemovePatch,  // the "Remove Patch" button (text)
    KeepToggle,   // the keep toggle: text, on
  };
  Kind kind = Kind::Text;
  std::string text, detail, badge;
  Face face = Face::Regular;
  float size = 13.0f;
  Ink ink, detailInk, badgeInk, markInk;
  Mark mark = Mark::None;
  std::filesystem::path path;
  uint64_t done = 0, total = 0;
  bool on = false;
};

class SetupModel {
 public:
  enum Step : int { Welcome = 0, GameDisc = 1, Install = 2, Installing = 3, Done = 4, Failed = 5 };

  // The result of one check of an added path.
  struct Added {
    Source source;
    Patch patch;
    Patch patchBeside;
    std::string error;
  };
  struct PendingCheck {
    std::filesystem::path path;
    std::future<Added> result;
  };
  struct ButtonSpec {
    std::string label;
    bool primary = false;
    bool enabled = true;
    bool cancel = false;
  };
  // What the footer reads of the frame's input and widget state.
  struct Keys {
    bool navVisible = false;  // the navigation cursor is shown
    bool busy = false;        // the Kit's click guard is up
    bool textInput = false;   // a text field has keyboard input
    bool confirm = false;     // Enter, keypad Enter, pad's lower face button
    bool cancel = false;      // Escape, pad's right face button
  };
  struct RailItem {
    std::string label, status;
    bool done = false, clickable = false, current = false;
  };
  struct Titles {
    std::string title, subtitle;
  };

  // Reads the state of the base and the page's automation variables; the
  // disc paths of SKORVANHEL2_SETUP_ADD start their checks at once.
  explicit SetupModel(std::filesystem::path base);
  ~SetupModel();
  SetupModel(const SetupModel&) = delete;
  SetupModel& operator=(const SetupModel&) = delete;

  // Frame steps 1 to 5 of the page: counts the frame, takes the dropped
  // paths, collects finished checks and completes a finished install.
  // Answers the screenshot to request for this frame, or "".
  std::string beginFrame(const std::vector<std::filesystem::path>& dropped);
  // The language sheet was confirmed on this frame.
  void languageConfirmed(bool autoConfirmed);
  bool languageAutoConfirm() const { return autoPresses >= 1 && framesOnStep >= 45; }
  // Frame step 13.
  void endFrame();

  void enter(Step to);

  std::vector<ButtonSpec> buttons() const;
  // The footer's pressed button: the clicked one, else automation, the
  // confirm key or the cancel key as the row allows; -1 for none.
  int pickButton(const std::vector<ButtonSpec>& row, int clicked, const Keys& keys);
  // Applies a press of the footer's button; answers the frame's result.
  int press(int index);
  // The footer's result after the quit automation of Done and Failed.
  int footerResult(int pressed) const;

  std::vector<RailItem> railItems() const;
  void railClick(int item);
  std::string versionLine() const;

  // The Add controls of the footer on GameDisc.
  bool addFileIsPrimary() const;
  std::string addFileTitle() const;
  std::string addFolderTitle() const;
  void submitPathField();

  Titles stepTexts() const;
  // The current step's contents; `clock` is the interface clock (the
  // "Checking" dots).
  std::vector<SetupItem> contents(double clock) const;
  std::string installedLabel() const;
  void removePatch();
  void toggleKeep() { keepBeside = !keepBeside; }

  void add(const std::vector<std::filesystem::path>& paths);
  void collectAdded();
  bool canInstall(std::string* reason) const;
  uint64_t spaceShortfall() const;
  void startInstall();
  bool onProgress(uint64_t doneBytes, uint64_t totalBytes, const std::string& label);
  // Run when step is Installing and done is set.
  void completeInstall();

  bool discAdded() const { return source.fileCount != 0; }
  bool patchSet() const { return patch.variant >= 0; }

  // Seams for tests: the free space of the base and the clock of the rate line.
  std::function<uint64_t(const std::filesystem::path&)> freeSpace = freeBytes;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Called on the install thread with each progress report, before the
  // answer is taken from cancel (a test presses Cancel from here).
  std::function<void()> progressWatch;
  // Set by the page: native file dialogs exist, and the flag that starts the
  // backdrop job after an install.
  bool fileDialogs = false;
  bool* artPending = nullptr;

  std::filesystem::path base;
  Step step = Welcome;
  bool stepEntered = true;
  int framesOnStep = 0;
  InstallState state;
  Source source;
  Patch patch;
  bool patchFoundBeside = false;
  bool keepBeside = true;
  bool variantSettingWritten = false;
  std::vector<std::string> addErrors;
  std::vector<PendingCheck> pending;
  char pathField[1024] = {};
  std::thread installThread;
  std::atomic<bool> cancel{false}, done{false};
  std::atomic<uint64_t> progressDone{0}, progressTotal{1};
  mutable std::mutex progressLock;
  std::string progressText;
  std::string installError;
  bool installOk = false;
  std::chrono::steady_clock::time_point installStartedAt{};
  int autoPresses = 0;
  int grabCount = 0;
  std::string grabPrefix;
  bool quitWhenDone = false;

 private:
  struct InstallRecord {
    Source source;
    Patch patch;
    bool keep = true;
  };
  void runInstall(InstallRecord record);
  int leaveResult() const { return state.installed ? 2 : 1; }
  void welcomePage(std::vector<SetupItem>& out) const;
  void gameDiscPage(std::vector<SetupItem>& out, double clock) const;
  void patchCard(std::vector<SetupItem>& out) const;
  void installPage(std::vector<SetupItem>& out, double clock) const;
  void installingPage(std::vector<SetupItem>& out) const;
  void donePage(std::vector<SetupItem>& out) const;
  void failedLines(std::vector<SetupItem>& out) const;
  void checkLines(std::vector<SetupItem>& out, double clock) const;

  unsigned entries_ = 0, entriesAtFrameStart_ = 0;
  // Written by the install thread, read after the join.
  bool settingWritten_ = false;
};

// Reads the disc or the patch at the path; runs on the check's own task.
SetupModel::Added checkAddedPath(const std::filesystem::path& path);

}  // namespace zant::launcher
