/*
 * Holds the state and the decisions of the setup wizard, as data for a page to draw. The steps run
 * from Welcome through GameDisc and Install to Installing, and end at Done or Failed. Within a
 * frame, beginFrame takes in finished background work, contents and buttons describe the page,
 * pickButton and press turn input into a step change or a result code, and endFrame closes the
 * frame. Added paths are checked by async tasks whose results beginFrame collects. The install
 * runs on its own thread, which reports through atomics and a text guarded by progressLock.
 */
#include "launcher/pages/setup_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "launcher/driver.h"
#include "launcher/patch_variants.h"
#include "launcher/text.h"
#include "launcher/window/kit.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace fs = std::filesystem;

namespace zant::launcher {

namespace {

using Kind = SetupItem::Kind;

const char* T(const char* key) { return zant::lang::translate(key); }

// The pointer is dereferenced without a test, so gameInfo() must already have a game to give
// before any of this code runs.
const GameInfo& game() { return *gameInfo(); }

bool hasVariants() { return !game().variants.empty(); }

// The index must be a real position in the variants list. The value -1, used here for the plain
// release, must not reach this function. An empty patchFile means that the variant names no patch.
bool hasPatchFile(int v) { return game().variants[static_cast<size_t>(v)].patchFile[0] != '\0'; }

bool anyPatchVariant() {
  for (size_t i = 0; i < game().variants.size(); ++i)
    if (hasPatchFile(static_cast<int>(i))) return true;
  return false;
}

bool contains(const std::vector<int>& list, int v) {
  for (int i : list)
    if (i == v) return true;
  return false;
}

// The format must take exactly one double, such as "%.1f". The result is cut at 63 characters,
// since the buffer also holds the terminator.
std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Binary units, 2^30 and 2^20 bytes, although the texts call them GB and MB: 1610612736 bytes
// divided by kGiB prints as 1.5.
constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

// The texts' inks.
constexpr Ink kText{Tone::Text, 1.0f};
constexpr Ink kSoft{Tone::Text, 0.82f};
constexpr Ink kMuted{Tone::Muted, 1.0f};
constexpr Ink kFaint{Tone::Faint, 1.0f};
constexpr Ink kRed{Tone::Red, 1.0f};
constexpr Ink kAmber{Tone::Amber, 1.0f};
constexpr Ink kGreen{Tone::Green, 1.0f};

// Sets the kind alone; the builders below fill in the fields their kind uses, and the others keep
// the defaults of SetupItem.
SetupItem item(Kind kind) {
  SetupItem it;
  it.kind = kind;
  return it;
}
SetupItem line(Face face, float size, Ink ink, std::string text) {
  SetupItem it = item(Kind::Text);
  it.face = face;
  it.size = size;
  it.ink = ink;
  it.text = std::move(text);
  return it;
}
SetupItem space(float units) {
  SetupItem it = item(Kind::Space);
  it.size = units;
  return it;
}
SetupItem pathLine(Ink ink, std::string label, fs::path path) {
  SetupItem it = item(Kind::PathLine);
  it.size = 13;
  it.ink = ink;
  it.text = std::move(label);
  it.path = std::move(path);
  return it;
}
SetupItem heading(std::string title, std::string badge, Ink badgeInk) {
  SetupItem it = item(Kind::CardHeading);
  it.face = Face::Semibold;
  it.size = 18;
  it.text = std::move(title);
  it.badge = std::move(badge);
  it.badgeInk = badgeInk;
  return it;
}
SetupItem row(std::string title, std::string detail, std::string badge, Ink badgeInk) {
  SetupItem it = item(Kind::CardRow);
  it.face = Face::Semibold;
  it.size = 15;
  it.text = std::move(title);
  it.detail = std::move(detail);
  it.detailInk = kMuted;
  it.badge = std::move(badge);
  it.badgeInk = badgeInk;
  return it;
}
SetupItem status(Mark mark, Ink markInk, std::string title, Ink titleInk, std::string detail, Ink detailInk) {
  SetupItem it = item(Kind::Status);
  it.mark = mark;
  it.markInk = markInk;
  it.face = Face::Medium;
  it.size = 15;
  it.text = std::move(title);
  it.ink = titleInk;
  it.detail = std::move(detail);
  it.detailInk = detailInk;
  return it;
}

// Returns nothing for a game without variants, so a caller can append the result unconditionally,
// separator included.
std::string variantSuffix(int v) {
  if (!hasVariants()) return "";
  return " · " + variantLabel(v);
}

// Automation switch of the page's variable, with the game's prefix.
const char* env(const char* name) { return gameEnv(name); }

}  // namespace

SetupModel::SetupModel(fs::path installBase) : base(std::move(installBase)) {
  // Reads the member, not the parameter, which has already been moved from.
  state = installState(base);
  // A value that does not start with a number gives 0, which means no automatic presses.
  if (const char* v = env("SETUP_AUTO")) autoPresses = static_cast<int>(std::strtol(v, nullptr, 10));
  if (const char* v = env("SETUP_GRAB")) grabPrefix = v;
  if (const char* v = env("SETUP_KEEP")) keepBeside = std::string(v) != "0";
  if (const char* v = env("SETUP_ADD")) {
    std::vector<fs::path> paths;
    std::string all = v;
    size_t start = 0;
    // Splits on semicolons and skips empty parts: "a;;b" gives a at 0 to 1, nothing at 2, then b
    // at 3 to 4, and start becomes 5, past the size of 4, which ends the loop.
    while (start <= all.size()) {
      size_t end = all.find(';', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) paths.push_back(pathFromUtf8(all.substr(start, end - start)));
      start = end + 1;
    }
    // All the paths go in one call, because each call to add clears the errors left by the one
    // before.
    add(paths);
  }
  if (const char* v = env("LAUNCHER_AUTO")) quitWhenDone = std::string(v) == "quit";
}

// The install thread works on this object, so it has to end before the members go, and destroying
// a joinable std::thread would terminate the program. Setting cancel first makes the next
// onProgress return false, which asks the install to stop early. Checks still running are waited
// for as well.
SetupModel::~SetupModel() {
  if (installThread.joinable()) {
    cancel = true;
    installThread.join();
  }
  for (PendingCheck& check : pending)
    if (check.result.valid()) check.result.wait();
}

// Every step change goes through here, so that the frame count restarts and entries_ grows.
// endFrame compares that count to tell whether a step was entered during the frame.
void SetupModel::enter(Step to) {
  step = to;
  stepEntered = true;
  framesOnStep = 0;
  ++entries_;
}

// Starts a frame and returns the file name of a screenshot to take, or an empty string for none.
// Call it before the page is built, so that finished checks and a finished install show in the
// same frame, and pair it with endFrame.
std::string SetupModel::beginFrame(const std::vector<fs::path>& dropped) {
  entriesAtFrameStart_ = entries_;
  const int n = framesOnStep;
  framesOnStep = n + 1;
  std::string shot;
  // The shot falls on the 40th frame of a step, before an automatic press can leave the step at a
  // count of 45. With the prefix "x" the files are x_0.png, x_1.png and so on.
  if (!grabPrefix.empty() && n == 39) shot = grabPrefix + "_" + std::to_string(grabCount++) + ".png";
  // Drops are ignored from Installing onwards, which relies on the order of the Step values. A
  // drop on Welcome moves on to GameDisc, where the check and its errors are shown.
  if (!dropped.empty() && step <= Install) {
    add(dropped);
    if (step == Welcome) enter(GameDisc);
  }
  collectAdded();
  // The acquire load pairs with the release store at the end of runInstall, so the results written
  // by that thread are visible once done reads true.
  if (step == Installing && done.load(std::memory_order_acquire)) completeInstall();
  return shot;
}

// An automatic confirmation uses up one of the automatic presses. Restarting the count gives the
// step its full wait before the next screenshot or press.
void SetupModel::languageConfirmed(bool autoConfirmed) {
  if (autoConfirmed) --autoPresses;
  stepEntered = true;
  framesOnStep = 0;
}

// A step entered during this frame keeps its flag through the next one. If the count was 3 at
// beginFrame and a press made it 4, the flag stays; the next frame starts and ends at 4, and the
// flag is cleared.
void SetupModel::endFrame() {
  if (entries_ == entriesAtFrameStart_) stepEntered = false;
}

// The position of each button is what press() acts on, so a change of order here must be made
// there too. The values after the label are primary, enabled and cancel. Only the Back buttons of
// GameDisc and Install answer the cancel key.
std::vector<SetupModel::ButtonSpec> SetupModel::buttons() const {
  const bool checking = !pending.empty();
  const char* leave = state.installed ? "Close" : "Quit";
  switch (step) {
    case Welcome:
      if (state.installed) return {{T("Close"), false, true, false}, {T("Play"), false, true, false}, {T("Next"), true, true, false}};
      return {{T("Quit"), false, true, false}, {T("Next"), true, true, false}};
    case GameDisc:
      // Next waits for running checks too, since a result still to come could replace the disc or
      // the patch.
      return {{T("Back"), false, true, true}, {T("Next"), true, canInstall(nullptr) && !checking, false}};
    case Install:
      return {{T("Back"), false, true, true},
              {T("Install"), true, canInstall(nullptr) && !checking && spaceShortfall() == 0, false}};
    case Installing:
      // The button turns itself off after one press, and it is not marked as the cancel button, so
      // the cancel key does not stop a running install.
      return {{T(cancel ? "Cancelling..." : "Cancel"), false, !cancel, false}};
    case Done:
      return {{T(leave), false, true, false}, {T("Play"), true, true, false}};
    case Failed:
      return {{T(leave), false, true, false}, {T("Back"), true, true, false}};
  }
  return {};
}

// Chooses the button that acts in this frame, or -1. A click wins, then an automatic press, then
// the confirm key, then the cancel key. The keys do nothing while the page is busy or text is
// being typed, and the confirm key also waits for checks and leaves visible keyboard navigation
// alone.
int SetupModel::pickButton(const std::vector<ButtonSpec>& buttonRow, int clicked, const Keys& keys) {
  if (clicked >= 0) return clicked;
  int primary = -1, cancelButton = -1;
  for (size_t i = 0; i < buttonRow.size(); ++i) {
    if (buttonRow[i].primary) primary = static_cast<int>(i);
    if (buttonRow[i].cancel) cancelButton = static_cast<int>(i);
  }
  if (primary >= 0 && buttonRow[static_cast<size_t>(primary)].enabled) {
    // An automatic press is spent only when the primary button is enabled. If Next is still off at
    // frame 45 because a check is running, the press is kept and happens on the first frame that
    // Next is on.
    if (autoPresses >= 1 && framesOnStep >= 45) {
      --autoPresses;
      return primary;
    }
    if (!keys.navVisible && !keys.busy && pending.empty() && !keys.textInput && keys.confirm) return primary;
  }
  if (cancelButton >= 0 && buttonRow[static_cast<size_t>(cancelButton)].enabled && !keys.busy && !keys.textInput &&
      keys.cancel)
    return cancelButton;
  return -1;
}

// Carries out the button at this position in the row from buttons(). It returns -1 while the
// wizard goes on, 0 for Play, and another code for leaving: on Welcome, 2 when the game is
// installed and 1 when it is not. It does not test whether a button is enabled; pickButton does
// that for the primary and cancel keys.
int SetupModel::press(int index) {
  if (index < 0) return -1;
  switch (step) {
    case Welcome:
      if (state.installed) {
        if (index == 0) return 2;
        if (index == 1) return 0;
        if (index == 2) enter(GameDisc);
      } else {
        if (index == 0) return 1;
        if (index == 1) enter(GameDisc);
      }
      return -1;
    case GameDisc:
      if (index == 0) enter(Welcome);
      if (index == 1) enter(Install);
      return -1;
    case Install:
      if (index == 0) enter(GameDisc);
      if (index == 1) startInstall();
      return -1;
    case Installing:
      // Only raises the flag. The step changes later, when the thread has finished and beginFrame
      // calls completeInstall.
      if (index == 0) cancel = true;
      return -1;
    case Done:
      if (index == 0) return leaveResult();
      if (index == 1) return 0;
      return -1;
    case Failed:
      if (index == 0) return leaveResult();
      // A failed install keeps the disc and the patch, so the user can usually go straight back to
      // Install. The flag is lowered so that an earlier cancel does not colour what follows.
      if (index == 1) {
        cancel = false;
        enter(discAdded() ? Install : GameDisc);
      }
      return -1;
  }
  return -1;
}

// For unattended runs: with quitWhenDone set, the wizard leaves by itself after 45 frames on Done
// or Failed, unless a button gave a result first.
int SetupModel::footerResult(int pressed) const {
  if (quitWhenDone && pressed == -1 && (step == Done || step == Failed) && framesOnStep >= 45) return leaveResult();
  return pressed;
}

std::vector<SetupModel::RailItem> SetupModel::railItems() const {
  // Six steps share three rail entries, so Installing, Done and Failed all count as the third. On
  // Install, a is 2: entries 0 and 1 are done and clickable, and entry 2 is current. On Done all
  // three are done and none is current.
  const int a = step == Welcome ? 0 : step == GameDisc ? 1 : 2;
  const bool locked = step == Installing || step == Done || step == Failed;
  std::vector<RailItem> items(3);
  items[0].label = T("Welcome");
  items[1].label = T("Game Disc");
  // The context lets a language use a different word for the heading than for the button, which
  // has the same English text.
  items[2].label = zant::lang::translateInContext("heading", "Install");
  for (int i = 0; i < 3; ++i) {
    RailItem& it = items[static_cast<size_t>(i)];
    it.done = i < a || step == Done;
    it.clickable = i < a && !locked;
    it.current = i == a && step != Done;
  }
  if (discAdded() && patchSet())
    items[1].status = T("Added, with a patch");
  else if (discAdded())
    items[1].status = T("Added");
  else if (state.installed)
    items[1].status = T("Installed");
  else
    items[1].status = T("The disc is needed");
  if (step == Installing) {
    // A total of 0 is read as 1 to keep the division valid. The percentage is rounded down: 199 of
    // 200 gives 99%.
    const uint64_t total = progressTotal.load() == 0 ? 1 : progressTotal.load();
    items[2].status = std::to_string(static_cast<long long>(progressDone.load() * 100 / total)) + "%";
  } else if (step == Done) {
    items[2].status = T("Done");
  } else if (step == Failed) {
    items[2].status = T(cancel ? "Cancelled" : "Failed");
  }
  return items;
}

// Looks at the rail afresh, so a click on a locked or later entry does nothing. The cast relies on
// Welcome, GameDisc and Install having the values 0, 1 and 2.
void SetupModel::railClick(int item) {
  const std::vector<RailItem> items = railItems();
  if (item >= 0 && item < 3 && items[static_cast<size_t>(item)].clickable) enter(static_cast<Step>(item));
}

std::string SetupModel::versionLine() const { return zant::lang::tr1("Version {1}  ·  Setup", game().version); }

bool SetupModel::addFileIsPrimary() const { return !discAdded() && !state.installed; }

std::string SetupModel::addFileTitle() const {
  return zant::lang::tr1("Add your {1} disc image", T(game().title));
}

std::string SetupModel::addFolderTitle() const { return T("The folder that holds the disc's files"); }

// The path takes the same way as a dropped one, and any error appears on the page once the check
// is collected.
void SetupModel::submitPathField() {
  if (pathField[0] == '\0') return;
  add({pathFromUtf8(pathField)});
  pathField[0] = '\0';
}

// The flag goes with the patch, as it only has meaning for the patch now held.
void SetupModel::removePatch() {
  patch = Patch{};
  patchFoundBeside = false;
}

// Background work.

SetupModel::Added checkAddedPath(const fs::path& path) {
  // Runs on an async thread, so it uses only its argument and its own result and touches no model
  // state. collectAdded later moves the outcome into the model.
  SetupModel::Added out;
  try {
    if (looksLikeVcdiff(path)) {
      // A failed attempt may leave fields half filled; the reset keeps collectAdded from taking
      // them for a usable patch. The source below gets the same treatment.
      if (!recognisePatch(path, out.patch, out.error)) out.patch = Patch{};
    } else if (!openSource(path, out.source, out.error)) {
      out.source = Source{};
    } else if (out.source.isImage && out.source.variant == -1) {
      // Only an image of the plain release is searched for a neighbouring patch; a folder, or an
      // image that is already a variant, is not.
      findPatchBeside(path, out.patchBeside);
    }
  } catch (const std::exception& e) {
    // Drops whatever was filled in before the exception, so that the path is reported as an error
    // and not half accepted.
    out = SetupModel::Added{};
    out.error = e.what();
  }
  return out;
}

// Starts one task for each path and returns at once. A new batch clears the old error lines, while
// an empty list leaves them standing.
void SetupModel::add(const std::vector<fs::path>& paths) {
  if (paths.empty()) return;
  addErrors.clear();
  for (const fs::path& p : paths) pending.push_back({p, std::async(std::launch::async, checkAddedPath, p)});
}

void SetupModel::collectAdded() {
  for (size_t i = 0; i < pending.size();) {
    // A zero wait only asks whether the task has finished, so the window never stalls on a slow
    // disc.
    if (pending[i].result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++i;
      continue;
    }
    Added r = pending[i].result.get();
    const fs::path path = pending[i].path;
    // The index is not advanced after an erase, since the next entry has moved into this place.
    // With three entries and the second taken, the old third is now at index 1.
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    // A patch added by hand replaces the one held. Clearing the flag protects it from being
    // replaced later by one found beside an image.
    if (r.patch.variant >= 0) {
      patch = r.patch;
      patchFoundBeside = false;
    } else if (r.source.fileCount != 0) {
      source = r.source;
      // A patch found beside the image is taken only when there is none, or when the present one
      // was found the same way.
      if (source.variant == -1 && r.patchBeside.variant >= 0 && (!patchSet() || patchFoundBeside)) {
        patch = r.patchBeside;
        patchFoundBeside = true;
      } else if (source.variant >= 0) {
        // The image already is a variant, so there is nothing left for a patch to make.
        removePatch();
      }
    } else {
      // A path that ends in a separator has an empty filename, so the whole path is shown for it.
      const fs::path name = path.filename().empty() ? path : path.filename();
      addErrors.push_back(pathToUtf8(name) + ": " + r.error);
    }
  }
}

// Says whether the added disc and patch can be installed together. The reason may be null when
// only the answer matters, as in buttons(). It can also stay unwritten on false: with neither disc
// nor patch there is no text, so callers test for an empty string.
bool SetupModel::canInstall(std::string* reason) const {
  std::string scratch;
  if (discAdded()) {
    if (needsPatch(source, patch, reason)) return false;
    if (patchSet()) return checkPatchSource(source, patch, reason ? *reason : scratch);
    return true;
  }
  if (patchSet() && reason) *reason = zant::lang::tr1("Add the {1} disc's image too: the patch is applied to it.", game().region);
  return false;
}

// Free space of 0 is taken as unknown and gives no shortfall, so it does not block the install.
// Comparing before subtracting keeps the unsigned result from wrapping: 5 GB needed with 3 GB free
// gives 2 GB.
uint64_t SetupModel::spaceShortfall() const {
  const uint64_t free = freeSpace(base);
  const uint64_t needed = state.bytesNeeded(source, patch, keepBeside);
  return free != 0 && free < needed ? needed - free : 0;
}

// The flags and counters are reset before the thread starts; a done left over from an earlier run
// would make beginFrame complete this one at once. The earlier thread must already be joined,
// which completeInstall does before it leaves Installing.
void SetupModel::startInstall() {
  cancel = false;
  done = false;
  progressDone = 0;
  progressTotal = 1;
  {
    std::lock_guard<std::mutex> lock(progressLock);
    progressText.clear();
  }
  installStartedAt = now();
  installThread = std::thread(&SetupModel::runInstall, this, InstallRecord{source, patch, keepBeside});
  enter(Installing);
}

// Body of the install thread. The choices arrive in a record, apart from the fields the page works
// with. Exceptions are turned into an error text, because one that escaped the thread would
// terminate the program.
void SetupModel::runInstall(InstallRecord record) {
  std::string error;
  bool ok = false;
  VariantSetting setting{settingsFileOf(base)};
  try {
    ok = install(base, record.source, record.patch, record.keep,
                 [this](uint64_t d, uint64_t t, const std::string& label) { return onProgress(d, t, label); }, error,
                 &setting);
  } catch (const std::exception& e) {
    ok = false;
    error = e.what();
  }
  installOk = ok;
  installError = error;
  settingWritten_ = setting.written;
  // Must stay last: it publishes the three results above to the window thread, which reads them
  // only after seeing done.
  done.store(true, std::memory_order_release);
}

// Called by the install as it proceeds; returning false asks it to stop, which is how cancel takes
// effect. The numbers are atomics, and only the text needs the lock.
bool SetupModel::onProgress(uint64_t doneBytes, uint64_t totalBytes, const std::string& label) {
  progressDone = doneBytes;
  progressTotal = totalBytes == 0 ? 1 : totalBytes;
  {
    std::lock_guard<std::mutex> lock(progressLock);
    progressText = label;
  }
  // Called after the lock is released, so a watcher may read the progress without a deadlock.
  if (progressWatch) progressWatch();
  return !cancel;
}

// Finishes an install on the window thread. The join is short, as done is the last thing the
// thread sets.
void SetupModel::completeInstall() {
  installThread.join();
  // Worked out before the source and the patch are cleared below. A patch decides the variant,
  // since it is applied to the plain disc.
  const int v = patchSet() ? patch.variant : source.variant;
  // Read again from disk after either outcome, so that the pages show what is there now.
  state = installState(base);
  if (installOk) {
    // The install writes the variant's setting with its commit.
    variantSettingWritten = v >= 0 && contains(state.keptBeside, v) && settingWritten_;
    // The disc and patch are cleared only on success. After a failure they stay, which lets Back
    // return to Install.
    source = Source{};
    removePatch();
    if (artPending) *artPending = true;
    enter(Done);
  } else {
    enter(Failed);
  }
}

// Step contents.

SetupModel::Titles SetupModel::stepTexts() const {
  const GameInfo& g = game();
  switch (step) {
    case Welcome:
      if (state.installed) return {T("Game Files"), zant::lang::tr1("{1} is installed. It can be installed again from your disc.", T(g.title))};
      return {T("Welcome"), zant::lang::tr("{1} installs the game from your own copy of it.", windowTitle())};
    case GameDisc:
      return {T("Game Disc"), T("Add your disc. It is checked as it is added.")};
    case Install:
      return {zant::lang::translateInContext("heading", "Install"),
              T(discAdded() ? "Ready to install." : "Nothing new to install.")};
    case Installing:
      return {T("Installing"), T(patchSet() ? "The disc's files are copied and the patch is applied; this takes a few minutes."
                                            : "The disc's files are copied; this takes a few minutes.")};
    case Done:
      return {T("Installed"), zant::lang::tr1("{1} is ready to play.", T(g.title))};
    case Failed:
      // The same step serves a cancelled and a failed install; the cancel flag chooses the
      // wording.
      if (cancel) return {T("Cancelled"), T("Nothing was installed.")};
      return {T("Installation Failed"), T("Something went wrong while installing.")};
  }
  return {};
}

std::vector<SetupItem> SetupModel::contents(double clock) const {
  std::vector<SetupItem> out;
  switch (step) {
    case Welcome: welcomePage(out); break;
    case GameDisc: gameDiscPage(out, clock); break;
    case Install: installPage(out, clock); break;
    case Installing: installingPage(out); break;
    case Done: donePage(out); break;
    case Failed: failedLines(out); break;
  }
  return out;
}

std::string SetupModel::installedLabel() const {
  std::string label = variantLabel(state.variant);
  // Each kept variant wraps the label made so far: A with B and C kept reads "A, with B beside it,
  // with C beside it".
  for (int v : state.keptBeside) label = zant::lang::tr2("{1}, with {2} beside it", label, variantLabel(v));
  return label;
}

void SetupModel::checkLines(std::vector<SetupItem>& out, double clock) const {
  static const char* const kDots[] = {"", ".", "..", "..."};
  if (!pending.empty()) {
    // The dots change three times a second. A clock of 1.7 gives floor(5.1) = 5 and phase 1, one
    // dot. The remainder of a negative clock is negative, so 4 is added to stay inside the table.
    const long long phase = static_cast<long long>(std::floor(clock * 3.0)) % 4;
    out.push_back(line(Face::Regular, 14, kMuted, std::string(T("Checking")) + kDots[phase < 0 ? phase + 4 : phase]));
  }
  for (const std::string& e : addErrors) out.push_back(line(Face::Regular, 14, kRed, e));
}

void SetupModel::welcomePage(std::vector<SetupItem>& out) const {
  const GameInfo& g = game();
  out.push_back(item(Kind::BeginCard));
  const std::string d = zant::lang::tr2("The {1} release ({2}): an .iso image of the disc, or the folder holding its files.",
                                        g.region, g.serial);
  if (discAdded())
    out.push_back(row(T("The game disc"), d, T("Added"), kGreen));
  else if (state.installed)
    out.push_back(row(T("The game disc"), hasVariants() ? zant::lang::tr("Installed: {1}.", installedLabel()) : d,
                      T("Installed"), kGreen));
  else
    out.push_back(row(T("The game disc"), d, T("Required"), kAmber));
  for (size_t i = 0; i < g.variants.size(); ++i) {
    const int v = static_cast<int>(i);
    if (!hasPatchFile(v)) continue;
    SetupItem r = row(zant::lang::tr("Optional: {1}", variantLabel(v)),
                      zant::lang::tr1("Its patch, {1}, added with the disc's image; or the image the patch makes, in the "
                                      "place of the disc.",
                                      g.variants[i].patchFile),
                      T("Optional"), kFaint);
    // What was just added takes precedence over what is installed, since it is what the next
    // install will use.
    if (patch.variant == v || source.variant == v) {
      r.badge = T("Added");
      r.badgeInk = kGreen;
    } else if (state.installed && (state.variant == v || contains(state.keptBeside, v))) {
      r.badge = T("Installed");
      r.badgeInk = kGreen;
    }
    out.push_back(r);
  }
  if (!state.installed || discAdded()) {
    // Until a disc is added there is only the game's stated size to go by; afterwards the need is
    // worked out from the actual disc, patch and keep choice.
    const uint64_t needed = discAdded() ? state.bytesNeeded(source, patch, keepBeside)
                                        : static_cast<uint64_t>(g.installSizeGb * kGiB);
    const uint64_t free = freeSpace(base);
    SetupItem r = row(T("Free space"), zant::lang::tr("About {1} GB on the drive the game is installed to.",
                                                      printed("%.1f", static_cast<double>(needed) / kGiB)),
                      zant::lang::tr("{1} free", look::formatSize(free)), free < needed ? kAmber : kGreen);
    // Replaces the badge built above, which would have shown an unknown amount as too little
    // space.
    if (free == 0) {
      r.badge = T("Unknown");
      r.badgeInk = kFaint;
    }
    out.push_back(r);
  }
  out.push_back(item(Kind::EndCard));
  out.push_back(line(Face::Regular, 13, kMuted,
                     T(state.installed ? "Add the disc on the next page to install the game afresh. Your saves and "
                                         "settings are kept."
                                       : "Nothing is changed in what you add. Your saves are kept if you install again.")));
  // Only variants that are neither the installed game nor kept beside it are still worth
  // explaining.
  if (state.installed) {
    for (size_t i = 0; i < g.variants.size(); ++i) {
      const int v = static_cast<int>(i);
      if (!hasPatchFile(v) || state.variant == v || contains(state.keptBeside, v)) continue;
      out.push_back(line(Face::Regular, 13, kMuted,
                         zant::lang::tr2("To add {1}, add the {2} disc's image and the patch on the next page: the patch "
                                         "is applied to the whole image, which is needed again for it.",
                                         variantLabel(v), g.region)));
    }
  }
  out.push_back(space(2));
  out.push_back(pathLine(kFaint, T(state.installed ? "Installed in " : "Installing to "), base));
}

void SetupModel::gameDiscPage(std::vector<SetupItem>& out, double clock) const {
  const GameInfo& g = game();
  out.push_back(item(Kind::BeginCard));
  if (discAdded())
    out.push_back(heading(T("Game disc"), T("Added"), kGreen));
  else if (state.installed)
    out.push_back(heading(T("Game disc"), T("Installed"), kGreen));
  else
    out.push_back(heading(T("Game disc"), T("Needed"), kAmber));
  out.push_back(line(Face::Medium, 13, kMuted, zant::lang::tr2("{1} · the {2} release", g.serial, g.region)));
  out.push_back(space(4));
  if (discAdded()) {
    out.push_back(pathLine(kSoft, "", source.path));
    out.push_back(line(Face::Regular, 13, kFaint,
                       std::string(T(source.isImage ? "Disc image" : "Disc folder")) + " · " + look::formatSize(source.size) +
                           variantSuffix(source.variant)));
  } else if (state.installed) {
    out.push_back(line(Face::Regular, 14, kSoft, T("Installed. Add it again to replace it.")));
  } else {
    out.push_back(line(Face::Regular, 14, kSoft,
                       zant::lang::tr1(fileDialogs ? "Add the .iso with Add File, or the folder holding the disc's files "
                                                     "(SYSTEM.CNF, {1}, ...) with Add Folder."
                                                   : "Enter the path of the .iso, or of the folder holding the disc's "
                                                     "files (SYSTEM.CNF, {1}, ...), below.",
                                       g.bootElf)));
  }
  out.push_back(item(Kind::EndCard));
  patchCard(out);
  checkLines(out, clock);
  out.push_back(line(Face::Regular, 13, kFaint, T("A file or folder can also be dropped onto this window.")));
}

void SetupModel::patchCard(std::vector<SetupItem>& out) const {
  const GameInfo& g = game();
  if (!anyPatchVariant() || source.variant != -1) return;
  out.push_back(space(6));
  out.push_back(item(Kind::BeginCard));
  std::string reason;
  const bool ok = canInstall(&reason);
  if (!patchSet())
    out.push_back(g.plainReleaseAccepted ? heading(T("Patch"), T("Optional"), kFaint)
                                         : heading(T("Patch"), T("Needed"), kAmber));
  else
    out.push_back(ok ? heading(T("Patch"), T("Added"), kGreen) : heading(T("Patch"), T("Not usable"), kAmber));
  if (patchSet()) {
    out.push_back(pathLine(kSoft, "", patch.path));
    std::string makes = zant::lang::tr("It makes {1} as the game is installed.", variantLabel(patch.variant));
    if (patchFoundBeside) makes += std::string(" ") + T("Found beside the disc image.");
    out.push_back(line(Face::Regular, 13, kFaint, makes));
    // Amber while the disc is still to come, as adding it may settle the matter; red when the disc
    // is there and the patch still cannot be used.
    if (!ok && !reason.empty()) out.push_back(line(Face::Regular, 13, discAdded() ? kRed : kAmber, reason));
    out.push_back(space(2));
    SetupItem remove = item(Kind::RemovePatch);
    remove.text = T("Remove Patch");
    out.push_back(remove);
  } else if (g.plainReleaseAccepted) {
    for (size_t i = 0; i < g.variants.size(); ++i) {
      if (!hasPatchFile(static_cast<int>(i))) continue;
      out.push_back(line(Face::Regular, 13, kSoft,
                         zant::lang::tr2("For {1}, add its patch as well, {2}, or add the image it makes in the place "
                                         "of the disc.",
                                         variantLabel(static_cast<int>(i)), g.variants[i].patchFile)));
    }
  } else {
    // A made-up plain disc of one file, asked about without a patch, only to get the wording of
    // needsPatch for the card.
    Source plain;
    plain.fileCount = 1;
    std::string message;
    if (needsPatch(plain, Patch{}, &message) && !message.empty())
      out.push_back(line(Face::Regular, 13, kSoft, message));
  }
  out.push_back(item(Kind::EndCard));
}

void SetupModel::installPage(std::vector<SetupItem>& out, double clock) const {
  const GameInfo& g = game();
  if (!discAdded()) {
    out.push_back(line(Face::Regular, 14, kSoft,
                       T(state.installed ? "The game is installed, and no disc has been added to install it again."
                                         : "Add the game disc first.")));
    return;
  }
  const int v = patchSet() ? patch.variant : source.variant;
  const bool canKeep = state.canKeepBeside(source, patch);
  const bool beside = canKeep && keepBeside;
  // With the plain game installed and a variant going beside it, the plain files stay. The disc
  // line is then left out of the card, and the closing note says so.
  const bool plainStays = beside && state.installed && state.variant == -1;
  out.push_back(item(Kind::BeginCard));
  if (!plainStays) {
    const std::string size = look::formatSize(source.size);
    // With a patch set, the disc is named as the plain release, because the variant it becomes has
    // its own line below.
    out.push_back(status(Mark::Dot, kGreen, T("Game disc"), kText,
                         hasVariants() ? variantLabel(patchSet() ? -1 : source.variant) + " · " + size : size, kFaint));
  }
  // A variant image that takes the place of the game gets no second line, since the disc line
  // above already names it.
  if (v >= 0 && (patchSet() || beside))
    out.push_back(status(Mark::Dot, kGreen, variantLabel(v), kText,
                         std::string(T(beside ? "beside the game" : "as the game")) + " · " + look::formatSize(variantBytes(v)),
                         kFaint));
  out.push_back(space(2));
  out.push_back(pathLine(kMuted, T("From "), source.path));
  if (patchSet()) out.push_back(pathLine(kMuted, T("With "), patch.path));
  out.push_back(pathLine(kMuted, T("To "), base));
  out.push_back(item(Kind::EndCard));
  if (canKeep) {
    const GameVariant* variant = v >= 0 ? &g.variants[static_cast<size_t>(v)] : nullptr;
    SetupItem toggle = item(Kind::KeepToggle);
    toggle.text = variant && variant->keepText[0] ? std::string(T(variant->keepText))
                                                  : zant::lang::tr("Keep {1} as well", variantLabel(-1));
    toggle.on = keepBeside;
    toggle.face = Face::Medium;
    toggle.size = 15;
    out.push_back(space(2));
    out.push_back(toggle);
    if (variant && variant->help[0]) out.push_back(line(Face::Regular, 13, kFaint, T(variant->help)));
  }
  const uint64_t needed = state.bytesNeeded(source, patch, keepBeside);
  const uint64_t free = freeSpace(base);
  out.push_back(line(Face::Regular, 13, kFaint,
                     free != 0 ? zant::lang::tr2("Needs {1}; {2} free on the drive.", look::formatSize(needed), look::formatSize(free))
                               : zant::lang::tr("Needs {1}.", look::formatSize(needed))));
  // The same figure switches off the Install button, so this line explains why it cannot be
  // pressed.
  if (const uint64_t shortfall = spaceShortfall())
    out.push_back(line(Face::Medium, 14, kRed, zant::lang::tr("Not enough space. Free {1} and come back.", look::formatSize(shortfall))));
  std::string reason;
  if (!canInstall(&reason) && !reason.empty()) out.push_back(line(Face::Medium, 14, kRed, reason));
  if (plainStays)
    out.push_back(line(Face::Regular, 13, kFaint,
                       zant::lang::tr("The installed game stays as it is, and {1} is put beside it.", variantLabel(v))));
  else if (state.installed)
    out.push_back(line(Face::Regular, 13, kFaint, T("The installed game is replaced. Your saves and settings are kept.")));
  checkLines(out, clock);
}

void SetupModel::installingPage(std::vector<SetupItem>& out) const {
  SetupItem bar = item(Kind::Progress);
  {
    std::lock_guard<std::mutex> lock(progressLock);
    bar.text = progressText;
  }
  bar.done = progressDone.load();
  bar.total = progressTotal.load() == 0 ? 1 : progressTotal.load();
  const double elapsed = std::chrono::duration<double>(now() - installStartedAt).count();
  // The estimate waits three seconds for a steadier rate, and needs some progress to avoid
  // dividing by zero. After 10 s with 300 of 1500 MiB done, the rate is 30 MiB/s and the remaining
  // 1200 take 40 s, shown as 0 min 40 s.
  if (elapsed > 3.0 && bar.done != 0 && bar.done < bar.total) {
    const double rate = static_cast<double>(bar.done) / elapsed;
    const double left = static_cast<double>(bar.total - bar.done) / rate;
    const long long whole = static_cast<long long>(left);
    char seconds[8];
    // The remainder is between 0 and 59, so two digits fit the buffer: 125 s left reads as 2 min
    // 05 s.
    std::snprintf(seconds, sizeof seconds, "%02d", static_cast<int>(whole % 60));
    bar.detail = zant::lang::format(T(" · {1} MB/s, about {2} min {3} s left"),
                                    {printed("%.0f", rate / kMiB), std::to_string(whole / 60), seconds});
  }
  out.push_back(bar);
  if (cancel) out.push_back(line(Face::Regular, 13, kAmber, T("Cancelling...")));
}

void SetupModel::donePage(std::vector<SetupItem>& out) const {
  const GameInfo& g = game();
  out.push_back(item(Kind::BeginCard));
  out.push_back(status(Mark::Check, kGreen, T("The game"), kText, hasVariants() ? installedLabel() : "", kFaint));
  out.push_back(space(2));
  out.push_back(pathLine(kMuted, T("In "), base));
  out.push_back(item(Kind::EndCard));
  // The promise about what the game plays is made only when the install has written the setting.
  if (variantSettingWritten && !state.keptBeside.empty()) {
    const int k = state.keptBeside.back();
    std::string plays = zant::lang::tr("The game plays {1} from now on.", variantLabel(k));
    const char* help = g.variants[static_cast<size_t>(k)].help;
    if (help[0]) plays += std::string(" ") + T(help);
    out.push_back(line(Face::Regular, 14, kSoft, plays));
  }
  out.push_back(line(Face::Regular, 14, kSoft,
                     T("From now on the game opens on its launcher: Play, the settings and the game's files.")));
}

void SetupModel::failedLines(std::vector<SetupItem>& out) const {
  // A cancel is the user's own choice, so no error text is shown for it.
  if (!cancel) {
    out.push_back(line(Face::Medium, 14, kRed, installError));
    out.push_back(space(6));
  }
  out.push_back(line(Face::Regular, 14, kMuted,
                     T(state.installed ? "What was being copied has been removed; the game that was installed is as it was."
                                       : "What was being copied has been removed.")));
}

}  // namespace zant::launcher
