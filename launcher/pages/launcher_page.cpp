/*
 * Draws the launcher's start page with Dear ImGui and turns what the user does into a frame
 * result: -1 for no decision, 0 for Play, 1 for Quit and 2 for Game Files. A frame first feeds in
 * injected keys and a running key capture, then draws the backdrop with either the language sheet
 * alone or the menu, the bottom bar and the open sheet. The automation has the last word on the
 * result. Settings and bindings are held by the LauncherModel, which gets the input gathered here.
 * The busy count holds clicks off for a few frames after a capture, and the sheet and focus fields
 * carry state between frames.
 */
#include "launcher/pages/launcher_page.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "launcher/driver.h"
#include "launcher/pages/launcher_model.h"
#include "launcher/pages/update_panel.h"
#include "launcher/window/kit.h"
#include "launcher/window/look.h"
#include "launcher/window/shell.h"
#include "platform/imgui_glue.h"
#include "platform/input.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/lang.h"

namespace zant::launcher {

namespace look {
namespace {

// The project mark: a page folded at its top right corner, with a bite out
// of its left side (one contour, ours).
const ImVec2 kProjectPoints[] = {
    {0.16f, 0.06f}, {0.62f, 0.06f}, {0.86f, 0.30f}, {0.86f, 0.94f}, {0.16f, 0.94f},
    {0.16f, 0.62f}, {0.40f, 0.50f}, {0.16f, 0.38f},
};
// One entry per contour, giving its number of points; the sum must equal the length of the point
// array above.
constexpr int kProjectCounts[] = {8};

// The donation mark: a cup, its handle, its saucer and a curl of steam.
const ImVec2 kDonationPoints[] = {
    // cup
    {0.14f, 0.38f}, {0.70f, 0.38f}, {0.64f, 0.80f}, {0.20f, 0.80f},
    // handle
    {0.68f, 0.46f}, {0.90f, 0.46f}, {0.90f, 0.66f}, {0.66f, 0.66f},
    // saucer
    {0.06f, 0.84f}, {0.78f, 0.84f}, {0.72f, 0.94f}, {0.12f, 0.94f},
    // steam
    {0.36f, 0.06f}, {0.46f, 0.06f}, {0.40f, 0.20f}, {0.48f, 0.32f}, {0.38f, 0.32f}, {0.30f, 0.20f},
};
// The points are split in order into contours of 4, 4, 4 and 6, which makes 18. Adding or moving a
// point means changing the matching count.
constexpr int kDonationCounts[] = {4, 4, 4, 6};

}  // namespace

// The last value is the number of contours, so it has to agree with the length of the counts
// array.
IconOutline projectIconOutline() { return {kProjectPoints, kProjectCounts, 1}; }
IconOutline donationIconOutline() { return {kDonationPoints, kDonationCounts, 4}; }

}  // namespace look

namespace {

namespace lk = look;
using lk::Palette;
using lk::whiteAt;
using zant::lang::translate;

// Sizes and timings of the page, in design units and seconds.
namespace page_look {
constexpr float kItemRate = 16.0f;
constexpr float kRowRate = 14.0f;
constexpr float kSelectorWidth = 250.0f;
// Passed to rowStep as the width of the zone that steps back, while drawing puts the left chevron
// at its middle, 20 units in.
constexpr float kSelectorBack = 40.0f;
constexpr float kTabHeight = 36.0f;
constexpr float kBindingHeight = 44.0f;
}  // namespace page_look

ImU32 alphaOf(ImU32 colour, float f) { return lk::fade(colour, f); }

// Is both the page that the loop runs and the Kit it draws with, which is why fonts, time, scale,
// busy and the drawing helpers are used without a prefix and *this is handed to panels as their
// kit.
class Launcher final : public Page, public lk::Kit {
 public:
  explicit Launcher(LauncherContext& context);
  ~Launcher() override;
  int frame() override;

 private:
  // Sheets.
  void openSheet(Sheet s);
  bool updateJobRuns() const { return updates.jobRuns(); }
  void drawSheet();
  void drawCredits(ImVec2 origin, ImVec2 size);
  // Menu and bottom bar.
  int drawMenu();
  bool menuItem(const char* id, const char* label, const char* subtitle, float y, bool selected, bool enabled);
  void accentBar(float x, float centre, float height, float h);
  int drawBottomBar();
  bool textButton(const char* id, const char* label, float x, float y, ImU32 colour, bool enabled, float* width);
  void drawLinks(float y);
  float linkButton(const char* id, const ArtTexture& icon, const char* label, const char* address, float right,
                   float y);
  // Settings and bindings.
  void drawSettings(ImVec2 origin, ImVec2 size);
  void drawSettingRow(const MenuRow& row);
  void drawBindings();
  void drawBindingRow(int row);
  void startCapture(int row, bool append);
  void captureFrame();
  void injectKeys();
  // Turns design units into pixels. Helpers differ in which of the two they take, so check a
  // parameter before scaling it.
  float S(float v) const { return v * scale; }

  LauncherContext* context;
  Sheet sheet = Sheet::None;
  // A sheet set by the constructor keeps this early time, so it does not begin its fade from zero
  // as one opened through openSheet does.
  double sheetOpened = -10.0;
  // Asks the next drawing of a sheet to focus its first item; the sheet clears it once done, or
  // drawSheet does on closing.
  bool focusFirst = false;
  // The sheet just closed, whose menu item or button should get the focus back when it is next
  // drawn.
  Sheet restoreFocus = Sheet::None;
  LauncherModel model;
  // Worked out by drawBindings before its rows are drawn, so that their key chips share one left
  // edge.
  float labelColumnWidth = 0.0f;
  std::unique_ptr<AchievementsView> achievements;
  ArtTexture projectIcon, donationIcon;
  bool iconsMade = false;
  UpdatePanel updates;
  std::string firstToast;  // shown from the first frame on
  Automation automation;
};

// The order matters: the snapshot supplies the tab count and the loaded achievements their
// presence to readAutomation, and the update panel has to be set up before its offered flag is
// read.
Launcher::Launcher(LauncherContext& c) : context(&c) {
  fonts = c.fonts;
  model.toast = [this](const std::string& text) { toast(text); };
  model.takeSnapshot(updatesOffered());
  achievements = makeAchievementsView();
  achievements->load();
  const GameInfo* game = gameInfo();
  // Setup can report a notice before there is a frame to show it in, so the text is kept and
  // frame() shows it on its first call.
  updates.setup(game, [this](const std::string& text) { firstToast = text; });
  automation = readAutomation(static_cast<int>(model.pageNames.size()), game && !game->credits.empty(),
                              achievements->loaded());
  // Without the update feature there is no Update sheet to open.
  sheet = automation.openAtStart == Sheet::Update && !updates.offered ? Sheet::None : automation.openAtStart;
  // The number was clamped to the tab count by readAutomation, and -1 means that no tab was asked
  // for.
  if (automation.tabAtStart >= 0) model.selectedTab = automation.tabAtStart;
  if (automation.filterAtStart >= 0) achievements->selectFilter(automation.filterAtStart);
}

Launcher::~Launcher() {
  lk::unloadTexture(projectIcon);
  lk::unloadTexture(donationIcon);
  // A running capture has keyboard and gamepad navigation switched off in Dear ImGui's shared
  // state. Without this, closing the page in mid-capture would leave it off for whatever is drawn
  // next.
  if (model.capturing()) ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
}

void Launcher::openSheet(Sheet s) {
  sheet = s;
  sheetOpened = time;
  // The first item is focused only if the navigation cursor is showing, so a sheet opened by mouse
  // does not light up an item.
  focusFirst = ImGui::GetIO().NavVisible;
}

// The shoulder keys go in as navigation inputs because drawSettings reads those to change tabs;
// the remaining keys go in as GLFW key codes. Press and release arrive on separate frames.
void Launcher::injectKeys() {
  const auto event = automation.injection(frameCount);
  if (!event) return;
  switch (event->key) {
    case AutoKey::L1: zant::platform::gui::holdNavInput(ImGuiNavInput_FocusPrev, event->down); return;
    case AutoKey::R1: zant::platform::gui::holdNavInput(ImGuiNavInput_FocusNext, event->down); return;
    default: break;
  }
  static constexpr std::pair<AutoKey, int> kKeys[] = {
      {AutoKey::Up, GLFW_KEY_UP},       {AutoKey::Down, GLFW_KEY_DOWN},   {AutoKey::Left, GLFW_KEY_LEFT},
      {AutoKey::Right, GLFW_KEY_RIGHT}, {AutoKey::Space, GLFW_KEY_SPACE}, {AutoKey::Enter, GLFW_KEY_ENTER},
      {AutoKey::Escape, GLFW_KEY_ESCAPE}, {AutoKey::Tab, GLFW_KEY_TAB},
  };
  for (const auto& [key, code] : kKeys)
    if (key == event->key) zant::platform::gui::holdKey(code, event->down);
}

void Launcher::startCapture(int row, bool append) {
  const ImGuiIO& io = ImGui::GetIO();
  // A click reported on release finds the button no longer down, so both states are tested to tell
  // a mouse start from a keyboard one.
  model.startCapture(row, append, io.MouseReleased[0] || ImGui::IsMouseDown(0), time);
  // Navigation is off during the capture so that arrows, Space or Enter can be bound without
  // moving the focus or activating an item. captureFrame and the destructor switch it back on.
  ImGui::GetIO().ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
}

// Runs before the page's items are drawn, so a capture that ends here has already set busy when
// they test for clicks.
void Launcher::captureFrame() {
  if (!model.capturing()) return;
  CaptureInput in;
  in.cancel = lk::cancelPressed() || lk::backPressedAnyPad();
  in.pressed = lk::pressedBindable();
  in.time = time;
  const CaptureEvent e = model.captureStep(in);
  // While the capture is waiting nothing is touched; the cleanup below is shared by a cancelled
  // and a finished one.
  if (e != CaptureEvent::Cancelled && e != CaptureEvent::Bound) return;
  busy = kBusyAfterCapture;
  // The bound mouse press may have made an item active; dropping that keeps its release from
  // counting as a click on the item.
  if (e == CaptureEvent::Bound && model.capturedCode >= zant::input::kMouseButtonBase) ImGui::ClearActiveID();
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  zant::platform::gui::clearInputKeys();
}

int Launcher::frame() {
  newFrame();
  if (model.mouseHeld) {
    bool down = false;
    // Asks both Dear ImGui and the platform about the five buttons, as either may still report the
    // press that was bound.
    for (int b = 0; b < 5; ++b) down = down || ImGui::IsMouseDown(b) || zant::platform::mouseButtonDown(b);
    // While a button is down busy is topped up to 2, and max keeps a larger count left by the
    // capture. Clicks thus stay held off until after the release.
    if (down)
      busy = std::max(busy, 2);
    else
      model.mouseHeld = false;
  }
  if (!firstToast.empty()) {
    toast(firstToast);
    firstToast.clear();
  }
  injectKeys();
  captureFrame();
  int result = -1;
  // The update panel moves on once a frame, before drawing, so a sheet it asks for opens in this
  // same frame. Its wish to quit sets the result first and is then not overwritten by the menu or
  // the bar.
  const UpdatePanel::Step step =
      updates.step(automation.autoUpdate, automation.grabName, [this](const std::string& text) { toast(text); });
  if (step.openSheet) openSheet(Sheet::Update);
  if (step.quit) result = 1;

  const bool hasArt = context->art.id != 0 && context->art.width > 0 && context->art.height > 0;
  // The picture fades in over 1.2 seconds from artTime; without a usable texture the fade stays 0.
  const float pictureFade = hasArt ? lk::easeOut(float((time - context->artTime) / 1.2)) : 0.0f;
  const bool choosing = context->chooser.shown;
  // The backdrop is fully dimmed under the language sheet. For other sheets the input to the
  // easing reaches 1 after a quarter of a second, in step with the fade in drawSheet.
  const float dim = choosing               ? 1.0f
                    : sheet != Sheet::None ? lk::easeOut(float((time - sheetOpened) * 4.0))
                                           : 0.0f;
  drawBackdrop(context->art, pictureFade, dim);
  beginPage("##launcher");
  titleHeading();
  if (choosing) {
    // The first-start language sheet is the only content while it is up.
    if (context->chooser.frame(*this, false)) model.values["launcher.language"] = context->chooser.chosenTag;
  } else {
    // The menu and the bar come before the sheet, so a sheet they open is drawn in the same frame,
    // and on top of them.
    const int menu = drawMenu();
    const int bar = drawBottomBar();
    // The bottom bar's answer goes before the menu's, and an update's quit before both.
    if (result == -1) result = bar != -1 ? bar : menu;
    drawSheet();
  }
  ImGui::End();
  drawToast();
  // Comes last, so the automation sees the final result and can replace it.
  const FrameEnd end = automation.finishFrame(result, frameCount, updateJobRuns());
  if (!end.screenshot.empty()) lk::requestScreenshot(end.screenshot);
  return end.result;
}

// x is in design units, while centre and height are already in pixels. A height of 30 at h = 1
// gives f = 12, a bar of 24 pixels or 80 percent of the text; x = 72 places it from 58 to 61.
void Launcher::accentBar(float x, float centre, float height, float h) {
  if (h <= 0.01f) return;
  const float f = height * 0.8f * h / 2.0f;
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(S(x - 14.0f), centre - f), ImVec2(S(x - 11.0f), centre + f),
                                            accent);
}

int Launcher::drawMenu() {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const bool hasAchievements = achievements->loaded();
  // Divides by scale because the layout works in design units; S() multiplies the positions back
  // where they are used.
  const MenuLayout layout = menuLayout(height / scale, hasAchievements);
  int result = -1;
  const bool jobRuns = updateJobRuns();

  // Play.
  {
    ImGui::SetCursorScreenPos(ImVec2(S(kMenuItemX), S(layout.play)));
    if (jobRuns) ImGui::BeginDisabled();
    const bool pressed = lk::hitArea("##play", ImVec2(S(kMenuItemWidth), S(64.0f)));
    const bool hot = lk::itemHot();
    if (jobRuns) ImGui::EndDisabled();
    // Navigation starts from Play, its cursor hidden until a key moves it:
    // 1.86 would turn the first direction pressed with nothing focused into
    // focusing the first item, so Down would not reach Settings.
    if (frameCount == 1) ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    // The animation is stored under the ID of the item last submitted, so this has to come before
    // another item is added.
    float& h = animValue(ImGui::GetItemID());
    approach(h, hot ? 1.0f : 0.0f, page_look::kItemRate);
    // The mark and its label slide right by up to 12 units as the highlight grows from 0 to 1.
    const float x0 = 72.0f + 12.0f * h;
    const float centre = S(layout.play + 32.0f);
    const ImVec2 ts = textSize(fonts[lk::kDisplayBold], 34.0f, translate("Play"));
    const ImU32 mark = lk::mix(accent, accent2, h);
    const float v = 9.0f;
    list->AddTriangleFilled(ImVec2(S(x0 + 1.6f * v), centre), ImVec2(S(x0 + 0.05f * v), centre - S(v)),
                            ImVec2(S(x0 + 0.05f * v), centre + S(v)), mark);
    const ImU32 colour = jobRuns ? alphaOf(Palette::text, 0.3f) : lk::mix(Palette::text, whiteAt(255), h);
    drawText(list, fonts[lk::kDisplayBold], 34.0f, ImVec2(S(x0 + 28.0f), centre - ts.y / 2.0f), colour,
             translate("Play"));
    accentBar(72.0f, centre, ts.y, h);
    // The press is ignored while clicks are held off, so the click that ended a key capture cannot
    // start the game.
    if (pressed && busy == 0 && !jobRuns) result = 0;
  }
  // Play by key.
  if (playByKey({ImGui::GetIO().NavVisible, sheet != Sheet::None, jobRuns, model.capturing(), busy > 0,
                 lk::confirmPressed()}))
    result = 0;

  // Settings.
  if (restoreFocus == Sheet::Settings) {
    // SetKeyboardFocusHere acts on the next item submitted, so it must stand right before the
    // menuItem call. The request is cleared at once to keep it from taking the focus again on
    // later frames.
    ImGui::SetCursorScreenPos(ImVec2(S(kMenuItemX), S(layout.settings)));
    ImGui::SetKeyboardFocusHere();
    restoreFocus = Sheet::None;
  }
  const std::string summary = model.displaySummary();
  if (menuItem("##settings", "Settings", summary.c_str(), layout.settings, sheet == Sheet::Settings, true)) {
    // The item works as a switch: it closes its own sheet if that is open, unless an update job is
    // running, and otherwise replaces the current sheet.
    if (sheet == Sheet::Settings) {
      if (!jobRuns) sheet = Sheet::None;
    } else {
      openSheet(Sheet::Settings);
    }
  }
  // Achievements.
  if (hasAchievements) {
    if (restoreFocus == Sheet::Achievements) {
      ImGui::SetCursorScreenPos(ImVec2(S(kMenuItemX), S(layout.achievements)));
      ImGui::SetKeyboardFocusHere();
      restoreFocus = Sheet::None;
    }
    const std::string line = achievements->summary();
    if (menuItem("##achievements", "Achievements", line.c_str(), layout.achievements,
                 sheet == Sheet::Achievements, true)) {
      if (sheet == Sheet::Achievements) {
        if (!jobRuns) sheet = Sheet::None;
      } else {
        // Reads the list again so the sheet shows what is there now, not what was there when the
        // page was built.
        achievements->load();
        openSheet(Sheet::Achievements);
      }
    }
  }
  // Quit.
  if (menuItem("##quit", "Quit", nullptr, layout.quit, false, !jobRuns)) result = 1;
  // Quit is tested last, so it replaces a Play from the same frame.
  return result;
}

// y is in design units. The label is translated here, while the subtitle is drawn as given, so the
// caller must translate it.
bool Launcher::menuItem(const char* id, const char* label, const char* subtitle, float y, bool selected,
                        bool enabled) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::SetCursorScreenPos(ImVec2(S(kMenuItemX), S(y)));
  if (!enabled) ImGui::BeginDisabled();
  const bool pressed = lk::hitArea(id, ImVec2(S(kMenuItemWidth), S(52.0f)));
  const bool hot = enabled && lk::itemHot();
  if (!enabled) ImGui::EndDisabled();
  float& h = animValue(ImGui::GetItemID());
  // The item of the open sheet stays highlighted even when neither pointer nor focus is on it.
  approach(h, hot || selected ? 1.0f : 0.0f, page_look::kItemRate);
  const char* text = translate(label);
  const ImVec2 ts = textSize(fonts[lk::kMedium], 22.0f, text);
  const float x = S(72.0f + 12.0f * h);
  // A null subtitle centres the label in the 52 units. An empty one still keeps the upper
  // position, so the label does not jump when a summary is blank for a while.
  const float top = subtitle ? S(y + 4.0f) : S(y) + (S(52.0f) - ts.y) / 2.0f;
  const ImU32 colour =
      enabled ? lk::mix(alphaOf(Palette::text, 0.72f), Palette::text, h) : alphaOf(Palette::text, 0.3f);
  drawText(list, fonts[lk::kMedium], 22.0f, ImVec2(x, top), colour, text);
  if (subtitle && *subtitle)
    drawText(list, fonts[lk::kRegular], 13.0f, ImVec2(x, top + ts.y + S(1.0f)),
             alphaOf(Palette::muted, 0.65f + 0.35f * h), subtitle);
  accentBar(72.0f, top + ts.y / 2.0f, ts.y, h);
  return pressed && busy == 0 && enabled;
}

// x and y are in pixels, unlike in menuItem. width may be null; it receives the text's width
// without the padding, for the caller to place the next button.
bool Launcher::textButton(const char* id, const char* label, float x, float y, ImU32 colour, bool enabled,
                          float* width) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const char* text = translate(label);
  const ImVec2 ts = textSize(fonts[lk::kSemibold], 13.0f, text);
  if (width) *width = ts.x;
  // The clickable area reaches 6 units past the text at each side and 4 above and below, which is
  // why 12 and 8 are added to its size.
  ImGui::SetCursorScreenPos(ImVec2(x - S(6.0f), y - S(4.0f)));
  if (!enabled) ImGui::BeginDisabled();
  const bool pressed = lk::hitArea(id, ImVec2(ts.x + S(12.0f), ts.y + S(8.0f)));
  const bool hot = lk::itemHot();
  if (!enabled) ImGui::EndDisabled();
  const ImU32 c = hot ? Palette::text : enabled ? colour : alphaOf(Palette::muted, 0.4f);
  drawText(list, fonts[lk::kSemibold], 13.0f, ImVec2(x, y), c, text);
  if (hot) list->AddLine(ImVec2(x, y + ts.y + S(1.0f)), ImVec2(x + ts.x, y + ts.y + S(1.0f)), accent, S(1.5f));
  return pressed && busy == 0 && enabled;
}

// Lays the bar out from left to right, each part moving x on by its own width plus a gap of 26
// units, so that longer translations push the rest along.
int Launcher::drawBottomBar() {
  const GameInfo* game = gameInfo();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float y = height - S(52.0f);
  const std::string version = zant::lang::format(translate("Version {1}"), {game ? game->version : ""});
  drawText(list, fonts[lk::kRegular], 13.0f, ImVec2(S(72.0f), y), alphaOf(Palette::muted, 0.8f), version.c_str());
  float x = S(72.0f) + textSize(fonts[lk::kRegular], 13.0f, version.c_str()).x + S(26.0f);
  int result = -1;
  // The update button takes up room only when a release is known; otherwise Game Files follows the
  // version directly.
  if (updates.releaseKnown) {
    const float line = textSize(fonts[lk::kSemibold], 13.0f, "X").y;
    list->AddCircleFilled(ImVec2(x + S(3.0f), y + line / 2.0f), S(3.5f), accent2);
    const std::string label = zant::lang::format(translate("Update to {1}"), {updates.release().version});
    float updateWidth = 0.0f;
    if (textButton("##update", label.c_str(), x + S(14.0f), y, accent2, true, &updateWidth)) openSheet(Sheet::Update);
    x += S(14.0f) + updateWidth + S(26.0f);
  }
  float filesWidth = 0.0f;
  if (textButton("##gamefiles", "Game Files", x, y, alphaOf(Palette::muted, 0.9f), !updateJobRuns(), &filesWidth))
    result = 2;
  if (game && !game->credits.empty()) {
    // Credits needs the measured width of Game Files, so it can be placed only after that button.
    const float cx = x + filesWidth + S(26.0f);
    if (restoreFocus == Sheet::Credits) {
      // This is the same corner that textButton starts from, so the focus request is made where
      // the button will be.
      ImGui::SetCursorScreenPos(ImVec2(cx - S(6.0f), y - S(4.0f)));
      ImGui::SetKeyboardFocusHere();
      restoreFocus = Sheet::None;
    }
    // Needs no job test before closing the sheet, unlike the menu items, because the button is
    // disabled while an update job runs.
    if (textButton("##credits", "Credits", cx, y, alphaOf(Palette::muted, 0.9f), !updateJobRuns(), nullptr)) {
      if (sheet == Sheet::Credits)
        sheet = Sheet::None;
      else
        openSheet(Sheet::Credits);
    }
  }
  drawLinks(y);
  return result;
}

void Launcher::drawLinks(float y) {
  const GameInfo* game = gameInfo();
  if (!game) return;
  const std::vector<Link> links = linksShown(game->projectLink, game->donationLink);
  if (links.empty()) return;
  // The icons are made on the first frame with a link to show, then kept until the destructor
  // unloads them.
  if (!iconsMade) {
    // Sixteen units in whole pixels, held between 12 and 128: a scale of 1.5 gives 24.
    const int size = std::clamp(int(lroundf(16.0f * scale)), 12, 128);
    const lk::IconOutline project = lk::projectIconOutline();
    const lk::IconOutline donation = lk::donationIconOutline();
    projectIcon = lk::uploadPicture(lk::rasterContours(project.points, project.counts, project.contours, size));
    donationIcon = lk::uploadPicture(lk::rasterContours(donation.points, donation.counts, donation.contours, size));
    iconsMade = true;
  }
  // The links are placed from the right edge inwards. linkButton returns its left edge, and 26
  // units further left is where the next one ends.
  float right = width - S(56.0f);
  for (Link link : links) {
    const float left = link == Link::Donation
                           ? linkButton("##donate", donationIcon, kDonationLabel, game->donationLink, right, y)
                           : linkButton("##project", projectIcon, "GitHub", game->projectLink, right, y);
    right = left - S(26.0f);
  }
}

float Launcher::linkButton(const char* id, const ArtTexture& icon, const char* label, const char* address,
                           float right, float y) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const char* text = translate(label);
  const ImVec2 ts = textSize(fonts[lk::kSemibold], 13.0f, text);
  const bool hasIcon = icon.id != 0 && icon.width > 0 && icon.height > 0;
  // The icon is drawn at its texture's own width in pixels, not scaled again, since it was made
  // for the page's scale.
  const float c = hasIcon ? icon.width : 0.0f;
  const float gap = hasIcon ? 7.0f : 0.0f;
  // Rounded down to a whole pixel, like iy below, so that the icon's pixels meet the screen's and
  // stay sharp.
  const float x = std::floor(right - c - gap - ts.x);
  ImGui::SetCursorScreenPos(ImVec2(x - S(6.0f), y - S(4.0f)));
  const bool pressed = lk::hitArea(id, ImVec2(c + gap + ts.x + S(12.0f), ts.y + S(8.0f)));
  const bool hot = lk::itemHot();
  const ImU32 colour = hot ? Palette::text : alphaOf(Palette::muted, 0.9f);
  if (hasIcon) {
    const float iy = std::floor(y + (ts.y - c) / 2.0f);
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(icon.id)), ImVec2(x, iy),
                   ImVec2(x + c, iy + c), ImVec2(0, 0), ImVec2(1, 1), colour);
  }
  drawText(list, fonts[lk::kSemibold], 13.0f, ImVec2(x + c + gap, y), colour, text);
  if (hot)
    list->AddLine(ImVec2(x + c + gap, y + ts.y + S(1.0f)), ImVec2(x + c + gap + ts.x, y + ts.y + S(1.0f)), accent,
                  S(1.5f));
  if (pressed && busy == 0) openLink(address);
  return x;
}

void Launcher::drawSheet() {
  if (sheet == Sheet::None) return;
  // The same curve as the dimming in frame(), so the panel and the darkened backdrop arrive
  // together.
  const float appear = lk::easeOut(float((time - sheetOpened) * 4.0));
  ImVec2 origin, size;
  bool closeClicked = false;
  const std::string subtitle =
      zant::lang::format(translate("Saved to {1} as you change them; used at the next start."),
                         {zant::settings::path()});
  switch (sheet) {
    case Sheet::Settings:
      closeClicked = panel(translate("Settings"), subtitle.c_str(), appear, true, &origin, &size);
      drawSettings(origin, size);
      break;
    case Sheet::Update:
      closeClicked = panel(zant::lang::translateInContext("heading", "Update"),
                           translate("A newer release of the port, from its GitHub page."), appear, true, &origin,
                           &size);
      drawUpdatePanel(*this, updates, origin.x, origin.y, size.x, size.y, focusFirst);
      break;
    case Sheet::Credits:
      closeClicked =
          panel(translate("Credits"), translate("The work this port is built on."), appear, true, &origin, &size);
      drawCredits(origin, size);
      focusFirst = false;
      break;
    case Sheet::Achievements:
      closeClicked = panel(translate("Achievements"),
                           translate("What there is to do in the game, and what you have done."), appear, true,
                           &origin, &size);
      achievements->draw(*this, origin.x, origin.y, size.x, size.y, focusFirst);
      focusFirst = false;
      break;
    case Sheet::None: break;
  }
  // Read after the contents are drawn, so a capture that a binding row started in this frame
  // already blocks closing.
  const bool capturing = model.capturing();
  // When Escape cancels a capture, captureFrame has ended it earlier in this frame, yet the key
  // still reads as pressed. The busy count it set keeps that same press from closing the sheet as
  // well.
  const bool asked = sheetCloseAsked(sheet, closeClicked, lk::cancelPressed(), busy > 0, capturing);
  if (asked && sheetMayClose(sheet, updateJobRuns(), capturing)) {
    // Has to be stored before sheet is cleared. The menu and the bar were drawn earlier in this
    // frame, so they act on it in the next one.
    if (ImGui::GetIO().NavVisible) restoreFocus = sheet;
    sheet = Sheet::None;
    focusFirst = false;
  }
}

// Fills two columns from the top and keeps a strip at the bottom for the notices; d is that
// strip's height and stays 0 when there are none.
void Launcher::drawCredits(ImVec2 origin, ImVec2 size) {
  const GameInfo* game = gameInfo();
  if (!game) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float bottom = origin.y + size.y;
  float d = 0.0f;
  const char* notices = game->notices && *game->notices ? translate(game->notices) : "";
  if (*notices) {
    const ImVec2 ns = textSize(fonts[lk::kRegular], 13.0f, notices, size.x);
    // Notices taller than 36 units push the strip upwards. At scale 1, a height of 60 gives extra
    // = 24, so d is 88, the line stands 84 above the bottom and the text begins 68 above it.
    const float extra = std::max(0.0f, ns.y - S(36.0f));
    d = S(64.0f) + extra;
    const float line = bottom - S(44.0f) - extra - S(16.0f);
    list->AddLine(ImVec2(origin.x, line), ImVec2(origin.x + size.x, line), whiteAt(0x14), 1.0f);
    float y = bottom - S(44.0f) - extra;
    // Short notices are centred in 40 units but moved down by 4 at most: a height of 16 would ask
    // for 12 and gets 4, a height of 34 gets 3.
    if (extra == 0.0f) y = std::min(y + (S(40.0f) - ns.y) / 2.0f, y + S(4.0f));
    drawText(list, fonts[lk::kRegular], 13.0f, ImVec2(origin.x, y), Palette::muted, notices, size.x);
  }
  const size_t n = game->credits.size();
  // Rounded up, so with an odd number the left column takes the extra entry: 5 credits split into
  // 3 and 2.
  const size_t first = (n + 1) / 2;
  const float w = (size.x - S(28.0f)) / 2.0f;
  for (int column = 0; column < 2; ++column) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + (column ? w + S(28.0f) : 0.0f), origin.y));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, S(3.0f)));
    // Different child names give each column its own scroll position.
    ImGui::BeginChild(column ? "##credits1" : "##credits0", ImVec2(w, size.y - d), false,
                      ImGuiWindowFlags_NoBackground);
    for (size_t i = column ? first : 0; i < (column ? n : first); ++i) {
      const Credit& credit = game->credits[i];
      text(fonts[lk::kSemibold], 15.0f, Palette::text, translate(credit.name));
      if (credit.role && *credit.role) text(fonts[lk::kRegular], 13.0f, Palette::muted, translate(credit.role));
      if (credit.notice && *credit.notice)
        text(fonts[lk::kRegular], 12.0f, Palette::faint, translate(credit.notice));
      ImGui::Dummy(ImVec2(1.0f, S(11.0f)));
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
  }
}

void Launcher::drawSettings(ImVec2 origin, ImVec2 size) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const int count = static_cast<int>(model.pageNames.size());
  // The shoulder keys change tabs before anything is drawn, so the tab strip and the rows agree in
  // this frame. A running capture keeps its tab.
  if (!model.capturing() && count > 0)
    model.selectedTab =
        stepTab(model.selectedTab, count, ImGui::IsNavInputTest(ImGuiNavInput_FocusPrev, ImGuiInputReadMode_Repeat),
                ImGui::IsNavInputTest(ImGuiNavInput_FocusNext, ImGuiInputReadMode_Repeat));
  float x = origin.x;
  for (int i = 0; i < count; ++i) {
    const char* label = translate(model.pageNames[static_cast<size_t>(i)].c_str());
    const ImVec2 ts = textSize(fonts[lk::kSemibold], 14.0f, label);
    const ImVec2 tab(S(32.0f) + ts.x, S(page_look::kTabHeight));
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    // The tabs share the name "##tab", so the index is what makes their IDs differ.
    ImGui::PushID(i);
    const bool pressed = lk::hitArea("##tab", tab);
    const bool hot = lk::itemHot();
    ImGui::PopID();
    // Changing tabs in mid-capture would hide the row that is waiting for its key, so the click is
    // ignored then.
    if (pressed && busy == 0 && !model.capturing()) model.selectedTab = i;
    const bool selected = i == model.selectedTab;
    if (selected || hot)
      list->AddRectFilled(ImVec2(x, origin.y), ImVec2(x + tab.x, origin.y + tab.y), whiteAt(selected ? 0x1E : 0x0C),
                          S(18.0f));
    drawText(list, fonts[lk::kSemibold], 14.0f, ImVec2(x + S(16.0f), origin.y + (tab.y - ts.y) / 2.0f),
             selected ? Palette::text : Palette::muted, label);
    x += tab.x + S(6.0f);
  }
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + S(52.0f)));
  // Scrolls a newly chosen tab to its top. The call affects the next window, so it must come
  // before BeginChild; shownTab starts at -1, which makes the first drawing count as a change.
  if (model.selectedTab != model.shownTab) ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
  model.shownTab = model.selectedTab;
  // NavFlattened lets the navigation move between the tabs outside and the rows inside as if they
  // were in one window.
  ImGui::BeginChild("##settings", ImVec2(size.x, size.y - S(52.0f)), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  if (focusFirst) {
    ImGui::SetKeyboardFocusHere();
    focusFirst = false;
  }
  // The row pointers stay good during the loop because stepping a row changes the stored values
  // and not the list of rows.
  for (const MenuRow* row : model.shownRows()) drawSettingRow(*row);
  if (model.controlsTab()) drawBindings();
  ImGui::Dummy(ImVec2(1.0f, S(14.0f)));
  if (button(translate("Restore Defaults"), 0.0f, lk::kPlain, !model.capturing())) model.restoreDefaults();
  ImGui::Dummy(ImVec2(1.0f, S(8.0f)));
  ImGui::EndChild();
}

// Submits one item as wide as the row, gathers its input for rowStep, draws over it by hand and
// applies the step at the end.
void Launcher::drawSettingRow(const MenuRow& row) {
  ImGui::PushID(row.key.c_str());
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  const float e = ImGui::GetContentRegionAvail().x;
  // The selector is 250 units wide and ends 10 before the right edge; the text gets what remains
  // less 34. At scale 1, a row of 800 from x = 0 has the selector at 540 and 506 for the text.
  const float m = p0.x + e - S(page_look::kSelectorWidth) - S(10.0f);
  const float o = m - p0.x - S(34.0f);
  const char* description = translate(row.description.c_str());
  const ImVec2 ds = textSize(fonts[lk::kRegular], 13.0f, description, o);
  // The wrapped description sets the height, with 62 units as the least: 34 units of text give 80,
  // while 16 would give 62.
  const float H = std::max(S(33.0f) + ds.y + S(13.0f), S(62.0f));
  lk::hitArea("##row", ImVec2(e, H));
  const bool hot = lk::itemHot();
  float& h = animValue(ImGui::GetItemID());
  approach(h, hot ? 1.0f : 0.0f, page_look::kRowRate);

  RowStepInput in;
  in.busy = busy > 0;
  // The item queries here refer to the item last submitted, so no other item may come between the
  // hit area and them.
  in.leftClicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  in.mouseX = ImGui::GetIO().MousePos.x;
  in.selectorLeft = m;
  in.backWidth = S(page_look::kSelectorBack);
  in.focused = ImGui::IsItemFocused();
  if (in.focused && !in.busy) {
    // 1.86 has no key ownership: the row keeps a sideways navigation move
    // from moving the focus by cancelling it.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.NavMoveSubmitted && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right))
      ImGui::NavMoveRequestCancel();
    in.leftPressed = ImGui::IsKeyPressed(GLFW_KEY_LEFT, true) ||
                     ImGui::IsNavInputTest(ImGuiNavInput_DpadLeft, ImGuiInputReadMode_Repeat) ||
                     ImGui::IsNavInputTest(ImGuiNavInput_LStickLeft, ImGuiInputReadMode_Repeat);
    in.rightPressed = ImGui::IsKeyPressed(GLFW_KEY_RIGHT, true) ||
                      ImGui::IsNavInputTest(ImGuiNavInput_DpadRight, ImGuiInputReadMode_Repeat) ||
                      ImGui::IsNavInputTest(ImGuiNavInput_LStickRight, ImGuiInputReadMode_Repeat);
    in.activated = ImGui::IsItemActivated();
    // Reported to rowStep so that an activation caused by the mouse is not taken as a second step.
    in.leftClickThisFrame = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  }
  const int step = rowStep(in);

  list->AddRectFilled(p0, ImVec2(p0.x + e, p0.y + H), whiteAt(int(10.0f * h)), S(10.0f));
  const std::string label = lk::ellipsize(*this, fonts[lk::kSemibold], 15.0f, translate(row.label.c_str()), o + S(10.0f));
  drawText(list, fonts[lk::kSemibold], 15.0f, ImVec2(p0.x + S(14.0f), p0.y + S(11.0f)), Palette::text, label.c_str());
  drawText(list, fonts[lk::kRegular], 13.0f, ImVec2(p0.x + S(14.0f), p0.y + S(33.0f)), Palette::muted, description,
           o);
  // For a custom value this is -1, which matches no dot below, so none is lit.
  const int current = model.currentIndex(row);
  const std::string value = lk::ellipsize(*this, fonts[lk::kMedium], 15.0f, model.valueText(row),
                                          S(page_look::kSelectorWidth - 64.0f));
  const float cy = p0.y + H / 2.0f;
  const float sw = S(page_look::kSelectorWidth);
  list->AddRectFilled(ImVec2(m, cy - S(17.0f)), ImVec2(m + sw, cy + S(17.0f)), whiteAt(int(10.0f * h + 12.0f)),
                      S(9.0f));
  const ImVec2 vs = textSize(fonts[lk::kMedium], 15.0f, value.c_str());
  drawText(list, fonts[lk::kMedium], 15.0f, ImVec2(m + (sw - vs.x) / 2.0f, cy - vs.y / 2.0f), Palette::text,
           value.c_str());
  const ImU32 chevron = alphaOf(Palette::text, 0.45f + 0.5f * h);
  const float lx = m + S(20.0f), rx = m + sw - S(20.0f);
  const ImVec2 left[] = {{lx + S(2.25f), cy - S(4.5f)}, {lx - S(2.25f), cy}, {lx + S(2.25f), cy + S(4.5f)}};
  const ImVec2 right[] = {{rx - S(2.25f), cy - S(4.5f)}, {rx + S(2.25f), cy}, {rx - S(2.25f), cy + S(4.5f)}};
  // With flags 0 the polyline stays open, so three points draw a chevron and not a triangle.
  list->AddPolyline(left, 3, chevron, 0, S(1.8f));
  list->AddPolyline(right, 3, chevron, 0, S(1.8f));
  const size_t n = row.options.size();
  // The dots stand 7 units apart around the selector's middle at 125: three of them sit at 118,
  // 125 and 132.
  if (rowHasDots(n))
    for (size_t i = 0; i < n; ++i)
      list->AddCircleFilled(ImVec2(m + S(125.0f) - S(float(n - 1) * 3.5f) + S(7.0f * float(i)), cy + S(23.0f)),
                            S(1.6f), int(i) == current ? accent2 : whiteAt(0x28));
  // Applied after the drawing, so this frame shows the old value throughout and the next one the
  // new.
  if (step != 0) model.stepRow(row, step);
  ImGui::PopID();
}

void Launcher::drawBindings() {
  ImGui::Dummy(ImVec2(1.0f, S(14.0f)));
  text(fonts[lk::kSemibold], 13.0f, Palette::muted, translate("KEYBOARD AND MOUSE"));
  wrappedText(fonts[lk::kRegular], 13.0f, Palette::faint,
              translate("Click a row, then press the key or mouse button for it; Add gives it one more. The keys "
                        "stand for the PlayStation 2 pad's buttons, so the game's own button settings still apply. "
                        "A controller needs no setting."));
  ImGui::Dummy(ImVec2(1.0f, S(6.0f)));
  float widest = 0.0f;
  for (int i = 0; i < model.bindingCount; ++i)
    widest = std::max(widest, S(32.0f) + textSize(fonts[lk::kMedium], 14.0f, translate(model.bindingTable[i].label)).x);
  // The label column fits the widest label, but is at least 190 and at most 280 units;
  // drawBindingRow shortens a label that is still too long.
  labelColumnWidth = std::min(S(280.0f), std::max(S(190.0f), widest));
  for (int i = 0; i < model.bindingCount; ++i) drawBindingRow(i);
}

void Launcher::drawBindingRow(int row) {
  const zant::input::BindingRow& entry = model.bindingTable[row];
  ImGui::PushID(entry.settingsName);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Both buttons get the width of the longer translated word plus padding, and at least 64 units,
  // so they line up in columns down the list.
  const float bw = std::max(S(64.0f), std::max(textSize(fonts[lk::kSemibold], 13.0f, translate("Add")).x,
                                               textSize(fonts[lk::kSemibold], 13.0f, translate("Reset")).x) +
                                          S(16.0f));
  const std::string label =
      lk::ellipsize(*this, fonts[lk::kMedium], 14.0f, translate(entry.label), labelColumnWidth - S(22.0f));
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  // Leaves room for two buttons with a gap of 6 units before each, whether or not they are
  // offered, so the rows keep equal widths.
  const float w = ImGui::GetContentRegionAvail().x - 2.0f * (bw + S(6.0f));
  const float rowH = S(page_look::kBindingHeight);
  // Taken before the click below is handled, so a capture started in this frame shows its outline
  // and prompt from the next one.
  const bool capturingThis = model.captureRow == row;
  const bool clicked = lk::hitArea("##bind", ImVec2(w, rowH));
  const bool hot = lk::itemHot();
  float& h = animValue(ImGui::GetItemID());
  approach(h, hot || capturingThis ? 1.0f : 0.0f, page_look::kRowRate);
  const bool wasCapturing = model.capturing();
  // Passing false makes the new key replace the whole list. A click while any row is capturing is
  // ignored, since that press may be the button to be bound.
  if (clicked && busy == 0 && !wasCapturing) startCapture(row, false);
  list->AddRectFilled(p0, ImVec2(p0.x + w, p0.y + rowH), whiteAt(int(9.0f * h)), S(9.0f));
  if (capturingThis)
    list->AddRect(p0, ImVec2(p0.x + w, p0.y + rowH), lk::fade(accent2, 0.9f), S(9.0f), 0, S(1.5f));
  const float cy = p0.y + rowH / 2.0f;
  const ImVec2 ls = textSize(fonts[lk::kMedium], 14.0f, label.c_str());
  drawText(list, fonts[lk::kMedium], 14.0f, ImVec2(p0.x + S(14.0f), cy - ls.y / 2.0f), Palette::text, label.c_str());
  // D is the running left edge: each chip moves it on, and the prompt or "Not set" begins where it
  // ends.
  float D = p0.x + labelColumnWidth;
  const std::vector<std::string> keys = splitKeys(model.currentBinding(row));
  // A capture that replaces the keys hides the old chips, while one that adds a key keeps them
  // visible before the prompt.
  if (!(capturingThis && !model.captureAppend))
    for (const std::string& name : keys) {
      const std::string chip = keyChipLabel(name);
      const ImVec2 cs = textSize(fonts[lk::kSemibold], 13.0f, chip.c_str());
      const ImVec2 a(D, cy - S(13.0f)), b(D + cs.x + S(20.0f), cy + S(13.0f));
      list->AddRectFilled(a, b, whiteAt(0x16), S(6.0f));
      list->AddRect(a, b, whiteAt(0x1E), S(6.0f), 0, 1.0f);
      drawText(list, fonts[lk::kSemibold], 13.0f, ImVec2(D + S(10.0f), cy - cs.y / 2.0f), Palette::text,
               chip.c_str());
      D = b.x + S(8.0f);
    }
  if (capturingThis) {
    // The prompt may run across the places of Add and Reset, because neither is offered during a
    // capture. It stops 8 units before the right end.
    const float end = p0.x + w + 2.0f * (bw + S(6.0f)) - S(8.0f);
    const std::string prompt = lk::ellipsize(*this, fonts[lk::kMedium], 13.0f,
                                             translate("Press a key or a mouse button  \xC2\xB7  Esc cancels"), end - D);
    const ImVec2 ps = textSize(fonts[lk::kMedium], 13.0f, prompt.c_str());
    drawText(list, fonts[lk::kMedium], 13.0f, ImVec2(D, cy - ps.y / 2.0f), accent2, prompt.c_str());
  } else if (keys.empty()) {
    const ImVec2 ns = textSize(fonts[lk::kRegular], 13.0f, translate("Not set"));
    drawText(list, fonts[lk::kRegular], 13.0f, ImVec2(D, cy - ns.y / 2.0f), Palette::faint, translate("Not set"));
  }
  // Add and Reset: a button that is not offered leaves its place empty.
  const bool offers[2] = {model.addOffered(row), model.resetOffered(row)};
  const char* names[2] = {"Add", "Reset"};
  const char* ids[2] = {"##add", "##reset"};
  for (int i = 0; i < 2; ++i) {
    const float bx = p0.x + w + S(6.0f) + float(i) * (bw + S(6.0f));
    if (!offers[i]) continue;
    ImGui::SetCursorScreenPos(ImVec2(bx, p0.y));
    const bool pressed = lk::hitArea(ids[i], ImVec2(bw, rowH));
    const bool bhot = lk::itemHot();
    const char* t = translate(names[i]);
    const ImVec2 ts = textSize(fonts[lk::kSemibold], 13.0f, t);
    drawText(list, fonts[lk::kSemibold], 13.0f, ImVec2(bx + (bw - ts.x) / 2.0f, cy - ts.y / 2.0f),
             bhot ? Palette::text : Palette::muted, t);
    // The offers were worked out before the loop, so the capture state is asked again: if Add has
    // just started one, Reset must not act in the same frame.
    if (pressed && busy == 0 && !model.capturing()) {
      if (i == 0)
        startCapture(row, true);
      else
        model.resetBinding(row);
    }
  }
  // The buttons moved the cursor to the right, so it is put back under the row for the next one.
  // The empty Dummy makes the window count this position in its contents.
  ImGui::SetCursorScreenPos(ImVec2(p0.x, p0.y + rowH));
  ImGui::Dummy(ImVec2(0.0f, 0.0f));
  ImGui::PopID();
}

}  // namespace

// The page keeps a pointer to the context, so the context must outlive it.
std::unique_ptr<Page> makeLauncherPage(LauncherContext& context) { return std::make_unique<Launcher>(context); }

}  // namespace zant::launcher
