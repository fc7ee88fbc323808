// The menu's controller, run once per host frame by the run loop: the toggle,
// opening and closing, the pad with its key repeat, the choose, restore and
// quit actions with the saving and its notice, the view, the performance
// read-out and the background policy.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu/display_settings.h"
#include "iop/host_audio.h"
#include "platform/input.h"
#include "platform/window.h"
#include "runtime/host_control.h"
#include "runtime/settings.h"
#include "shell/input.h"
#include "shell/lang.h"
#include "shell/menu.h"
#include "stubs/pad_input.h"

namespace B = zant::input;
namespace T = menu_timing;
using zant::lang::translate;

namespace zant::settings {
// -1 means not read yet: applyUnfocusedPolicy() looks the setting up at its first use, and the
// menu row writes the parsed value here directly.
int32_t unfocusedPolicy = -1;
// -1 means not read yet, 0 is off and 1 is on. updatePerfReadout() fills it in, and the menu row
// overwrites it.
int32_t perfOverlayEnabled = -1;
}  // namespace zant::settings

// The functions are matched to the fields of MenuHost by position, so their order here has to
// follow the struct's.
MenuHost defaultMenuHost() {
  namespace p = zant::platform;
  return MenuHost{zant::settings::padScriptEnabled, p::keyPressed, p::windowFocused, setWindowMode, p::setWindowSize,
                  p::windowFullscreen, p::windowBorderless};
}

// Hands out one table, built at the first call. The reference is not const, so a function replaced
// through it is what later calls use.
MenuHost& menuHost() {
  static MenuHost host = defaultMenuHost();
  return host;
}

namespace menu_testing {
// Puts a fresh Menu in place of the shared one and both cached settings back to "not read". The
// atomics in zant::host, menuOpen among them, keep their values.
void reset() {
  Menu::instance() = Menu{};
  zant::settings::unfocusedPolicy = -1;
  zant::settings::perfOverlayEnabled = -1;
}
}  // namespace menu_testing

namespace {

// The only buttons that repeat while held.
constexpr uint16_t kDirections = B::kPadUp | B::kPadRight | B::kPadDown | B::kPadLeft;
constexpr int kLeftThumb = zant::platform::kGamepadButtonLeftThumb;
constexpr int kRightThumb = zant::platform::kGamepadButtonRightThumb;

// Some gamepad has L3 and R3 down together.
bool comboHeld() {
  namespace p = zant::platform;
  // Both sticks have to be down on the same pad: L3 on one and R3 on another do not count.
  for (int pad = 0; pad < p::kMaxGamepads; ++pad)
    if (p::gamepadAvailable(pad) && p::gamepadButtonDown(pad, kLeftThumb) && p::gamepadButtonDown(pad, kRightThumb))
      return true;
  return false;
}

}  // namespace

// One frame of the menu: the toggle is worked out first, then the pad is read if the menu is open,
// and the view is built last so that it shows what this frame's input did.
void Menu::update(double now) {
  const MenuHost& host = menuHost();
  // view() sets overlayPresent, so until something has asked for the view the menu cannot open and
  // take the pad unseen.
  if (!overlayPresent || host.padScriptEnabled()) return;
  // Negative means the hint's clock has not started; it starts on the first frame that gets this
  // far, not at program start.
  if (hintStart < 0.0) hintStart = now;

  bool toggle = host.keyPressed(zant::platform::kKeyF2);
  if (comboHeld()) {
    // The latch makes a held combo count once, on the frame both sticks are first down together.
    // It is kept up while the menu is open too, or the combo that opened the menu would close it
    // on the next frame.
    if (!comboLatch) toggle = true;
    comboLatch = true;
  } else {
    comboLatch = false;
  }

  // While closed, the pad is not read here. The frame that opens the menu builds the view and
  // returns, so its buttons are first looked at one frame later.
  if (!zant::host::menuOpen.load(std::memory_order_relaxed)) {
    if (toggle) open();
    buildView(now);
    return;
  }

  const uint16_t pressed = readButtons(now);
  if (toggle) {
    close(now);
  } else if (pressed & (B::kPadCircle | B::kPadStart)) {
    // With the quit question up, Circle or Start takes back the question and leaves the menu open;
    // a second press closes it. The toggle above closes at once in either case.
    if (confirmQuit) confirmQuit = false;
    else close(now);
  } else {
    act(pressed);
  }
  buildView(now);
}

void Menu::open() {
  // Has to come before the loops below, which give the rows added here their values.
  addRuntimeRows(*this);
  if (!valuesLoaded) {
    valuesLoaded = true;
    for (MenuEntry& e : entries)
      e.setFromValue(zant::settings::lookup(e.envName.empty() ? nullptr : e.envName.c_str(), e.key.c_str()));
  }
  // Rows that can report the value in effect are read again at each opening, as it can change
  // outside the menu. A row whose choice still waits for the next start has differing indexes and
  // keeps that choice.
  for (MenuEntry& e : entries)
    if (e.currentValue && e.appliedIndex == e.currentIndex) e.setFromValue(e.currentValue().c_str());
  // Counts every button as already held, so whatever is down while the menu opens does nothing
  // until it is released and pressed again. Clearing repeatDirection does the same for the key
  // repeat.
  buttons = 0xFFFF;
  repeatDirection = 0;
  confirmQuit = false;
  noticeUntil = 0.0;
  zant::host::menuPadHold.store(1);
  zant::host::menuGrantFrames.store(0);
  // Stored after the hold and the grant count, so that both are in place before the menu is
  // announced as open.
  zant::host::menuOpen.store(true);
}

void Menu::close(double now) {
  confirmQuit = false;
  zant::host::menuOpen.store(false);
  int32_t held = 1;
  // Moves the hold from 1 to 2 only if it is still 1; a value stored by someone else in the
  // meantime is left alone.
  zant::host::menuPadHold.compare_exchange_strong(held, 2);
  // choose() saves after each change, so unsaved is set here only if the last such save failed.
  // This is a second try, and the notice appears if that fails as well.
  if (!unsaved) return;
  if (zant::settings::save()) {
    unsaved = false;
    return;
  }
  const char* path = zant::settings::path();
  notice = zant::lang::format(translate("{1} could not be written: the changes last until the game is closed"),
                              {path ? path : ""});
  noticeUntil = now + T::kNoticeSeconds;
}

// Returns the buttons that went down since the last call, plus a held direction whose repeat is
// due. Call it once per frame, since it replaces the stored state.
uint16_t Menu::readButtons(double now) {
  uint8_t pad[8] = {0, 0x73, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80};
  zant::input::pollPad(pad);
  // In bytes 2 and 3 a clear bit means pressed, hence the inversion: 0xFF and 0xBF join to 0xBFFF,
  // which gives 0x4000 as held. The initial 0xFF, 0xFF means no button.
  auto held = uint16_t(~(pad[2] | (pad[3] << 8)));
  // The stick sets the same bits as the pad's directions, so it shares their edge detection and
  // repeat, and pushing it the way a held direction already points is no new press.
  if (pad[6] < T::kStickLow) held |= B::kPadLeft;
  if (pad[6] > T::kStickHigh) held |= B::kPadRight;
  if (pad[7] < T::kStickLow) held |= B::kPadUp;
  if (pad[7] > T::kStickHigh) held |= B::kPadDown;

  auto pressed = uint16_t(held & ~buttons);
  buttons = held;
  if (pressed & kDirections) {
    // The newest direction takes over the repeat and starts the long delay again. Two directions
    // pressed in the same frame repeat together, and letting go of either ends it.
    repeatDirection = uint16_t(pressed & kDirections);
    repeatAt = now + T::kRepeatDelay;
  } else if (repeatDirection != 0) {
    if ((held & repeatDirection) == repeatDirection) {
      if (now >= repeatAt) {
        pressed |= repeatDirection;
        // Counted from now and not from the time that was due, so a long frame yields one repeat
        // and not a burst.
        repeatAt = now + T::kRepeatInterval;
      }
    } else {
      repeatDirection = 0;
    }
  }
  return pressed;
}

// Applies this frame's presses in a fixed order: page, then row, then the action on the row
// arrived at.
void Menu::act(uint16_t pressed) {
  const std::vector<std::string> pages = pageNames();
  // Without pages the remainders below would divide by zero.
  if (pages.empty()) return;
  const uint64_t pageCount = pages.size();
  // Moving to another row or page withdraws the quit question, so it cannot be found still open on
  // coming back.
  if (pressed & (B::kPadR1 | B::kPadL1 | B::kPadDown | B::kPadUp)) confirmQuit = false;
  if (pressed & B::kPadR1) {
    page = (page + 1) % pageCount;
    row = 0;
  }
  if (pressed & B::kPadL1) {
    page = (page + pageCount - 1) % pageCount;
    row = 0;
  }
  const std::vector<MenuEntry*> rows = rowsOfPage(pages[std::min(page, pageCount - 1)]);
  // Two fixed rows follow the settings: index count is Restore Defaults and count + 1 is Quit.
  // With 5 settings n is 7, and Up from row 0 gives (0 + 6) % 7 = 6, the Quit row.
  const uint64_t count = rows.size(), n = count + 2;
  if (pressed & B::kPadDown) row = (row + 1) % n;
  if (pressed & B::kPadUp) row = (row + n - 1) % n;

  if (row < count) {
    MenuEntry& e = *rows[row];
    const auto k = int64_t(e.options.size());
    // Left and Right may pass an index beyond either end, which choose() refuses, so they stop
    // there while Cross wraps around. From a custom value (-1), Right and Cross go to the first
    // option and Left to the last.
    if (pressed & B::kPadRight) choose(e, e.currentIndex < 0 ? 0 : int64_t(e.currentIndex) + 1);
    if (pressed & B::kPadLeft) choose(e, e.currentIndex < 0 ? k - 1 : int64_t(e.currentIndex) - 1);
    if ((pressed & B::kPadCross) && k > 0) choose(e, e.currentIndex < 0 ? 0 : (int64_t(e.currentIndex) + 1) % k);
  } else if (row == count) {
    // Goes through choose(), so each row that changes is stored, saved and applied like a single
    // choice, and rows already at their default are skipped.
    if (pressed & B::kPadCross)
      for (MenuEntry* e : rows) choose(*e, int64_t(e->defaultIndex()));
  } else if (!confirmQuit) {
    if (pressed & B::kPadCross) {
      confirmQuit = true;
      // The question starts at No, so pressing Cross twice does not quit: it takes Cross, Right,
      // Cross.
      quitYes = false;
    }
  } else {
    if (pressed & B::kPadRight) quitYes = true;
    if (pressed & B::kPadLeft) quitYes = false;
    if (pressed & B::kPadCross) {
      if (quitYes) {
        // A last try at a save that failed before; the game quits whatever the result.
        if (unsaved && zant::settings::save()) unsaved = false;
        zant::host::quitRequested.store(true);
      } else {
        confirmQuit = false;
      }
    }
  }
}

// Stores, saves and, where the row has a callback, applies one option. The setting is stored
// before the callback runs because applyAspect() reads it back from the settings.
void Menu::choose(MenuEntry& entry, int64_t index) {
  if (index == entry.currentIndex || index < 0 || index >= int64_t(entry.options.size())) return;
  entry.currentIndex = int32_t(index);
  const std::string value = entry.options[size_t(index)].value;
  zant::settings::set(entry.key.c_str(), value.c_str());
  unsaved = !zant::settings::save();
  // Without a callback appliedIndex stays behind, and from that difference buildView() marks the
  // row as waiting for the next start.
  if (!entry.onChange) return;
  entry.onChange(value);
  entry.appliedIndex = int32_t(index);
  entry.customValue.clear();
  zant::host::menuGrantFrames.store(T::kGrantFrames);
}

// Rebuilds the view from the menu's state each frame. perfText is not touched here, as it belongs
// to updatePerfReadout().
void Menu::buildView(double now) {
  MenuView& v = shown;
  v.open = zant::host::menuOpen.load(std::memory_order_relaxed);
  v.rows.clear();
  v.help.clear();
  v.notice.clear();
  v.noticeAlpha = 0.0f;

  if (!v.open) {
    if (now < noticeUntil) {
      v.notice = notice;
      // Full strength until the last second, then a linear fade: with 0.4 seconds left the alpha
      // is 0.4.
      v.noticeAlpha = float(std::min(1.0, noticeUntil - now));
    } else if (hintStart >= 0.0 && now - hintStart < T::kHintSeconds && !menuHost().padScriptEnabled()) {
      const double t = now - hintStart;
      v.notice = translate("F2 or L3 + R3: Settings");
      // Fades in over half a second (0.5 at t = 0.25) and out over the last second.
      v.noticeAlpha = float(std::min({1.0, 2.0 * t, T::kHintSeconds - t}));
    }
    return;
  }

  const std::vector<std::string> pages = pageNames();
  v.pages.clear();
  for (const std::string& name : pages) v.pages.push_back(translate(name.c_str()));
  // Page and row are brought back into range before they are used as indexes; the highest row,
  // count + 1, is Quit.
  page = pages.empty() ? 0 : std::min<uint64_t>(page, pages.size() - 1);
  v.page = page;
  const std::vector<MenuEntry*> rows = pages.empty() ? std::vector<MenuEntry*>{} : rowsOfPage(pages[page]);
  const uint64_t count = rows.size();
  row = std::min<uint64_t>(row, count + 1);
  v.row = row;

  for (const MenuEntry* e : rows) {
    MenuViewRow r;
    r.label = translate(e->label.c_str());
    if (e->currentIndex >= 0) r.value = translate(e->options[size_t(e->currentIndex)].label.c_str());
    else r.value = zant::lang::tr("Custom ({1})", e->customValue);
    // A custom value has index -1 and shows both arrows, matching what act() does with Left and
    // Right there.
    r.canLeft = e->currentIndex != 0;
    r.canRight = e->currentIndex == -1 || size_t(e->currentIndex) + 1 < e->options.size();
    r.nextStart = !e->onChange && e->currentIndex != e->appliedIndex;
    v.rows.push_back(std::move(r));
  }
  v.rows.push_back(MenuViewRow{translate("Restore Defaults"), "", false, false, false});
  if (!confirmQuit) {
    v.rows.push_back(MenuViewRow{translate("Quit to Desktop"), "", false, false, false});
  } else {
    // No lies to the left and Yes to the right, so just the arrow towards the other answer is lit.
    v.rows.push_back(
        MenuViewRow{translate("Quit to Desktop?"), translate(quitYes ? "Yes" : "No"), quitYes, !quitYes, false});
  }

  if (row < count) {
    const MenuEntry& e = *rows[row];
    v.help = translate(e.description.c_str());
    if (!e.onChange) {
      if (!v.help.empty()) v.help += ' ';
      v.help += translate("Takes effect the next time the game starts.");
    }
  } else if (row == count) {
    v.help = translate("Puts every setting on this page back to what it was at first.");
  } else if (!confirmQuit) {
    v.help = zant::lang::tr("Closes the game: press {1}, and it asks first. What you did since your last save is "
                            "lost, as when the window is closed.",
                            menuButtonName(B::kPadCross));
  } else {
    v.help = zant::lang::format(translate("Left and right pick No or Yes, {1} confirms and {2} goes back. What you "
                                          "did since your last save is lost."),
                                {menuButtonName(B::kPadCross), menuButtonName(B::kPadCircle)});
  }

  // A negative device means the keyboard, for which the help names the keys now bound to the
  // buttons.
  if (zant::input::activeDevice() < 0) {
    v.keys = zant::lang::format(
        translate("{1} / {2}  Select      {3} / {4}  Change      {5} / {6}  Page      {7} or F2  Close"),
        {menuKeyName(B::kPadUp), menuKeyName(B::kPadDown), menuKeyName(B::kPadLeft), menuKeyName(B::kPadRight),
         menuKeyName(B::kPadL1), menuKeyName(B::kPadR1), menuKeyName(B::kPadCircle)});
  } else {
    const bool xbox = isXboxController();
    v.keys = zant::lang::format(translate("D-Pad  Select and Change      {1}  Page      {2}  Close"),
                                {xbox ? "LB / RB" : "L1 / R1", xbox ? std::string("B") : translate("Circle")});
  }
}

void updatePerfReadout(double now, uint64_t vblanks) {
  int32_t& enabled = zant::settings::perfOverlayEnabled;
  // Read once and then kept; later changes come from applyPerfOverlay().
  if (enabled < 0) enabled = zant::settings::flag("ZANT_PERF_OVERLAY", "display.perf_overlay", false) ? 1 : 0;
  if (enabled == 0) return;
  Menu& m = Menu::instance();
  // A negative time starts a new interval. This call sets the starting point and is not itself
  // counted as a frame.
  if (m.perfUpdatedAt < 0.0) {
    m.perfUpdatedAt = now;
    m.perfVblankAtUpdate = vblanks;
    m.perfFrames = 0;
    return;
  }
  ++m.perfFrames;
  const double elapsed = now - m.perfUpdatedAt;
  if (elapsed < T::kPerfInterval) return;
  constexpr double kVblanksPerSecond = 59.94;
  const double fps = double(m.perfFrames) / elapsed;
  // A counter that has gone backwards counts as no progress; the unsigned subtraction would
  // otherwise wrap to a huge number.
  const double emulated = vblanks >= m.perfVblankAtUpdate ? double(vblanks - m.perfVblankAtUpdate) : 0.0;
  // 30 vblanks in 0.5 seconds give 30 / 59.94 / 0.5 * 100, about 100.1, shown as 100.
  const double speed = emulated / kVblanksPerSecond / elapsed * 100.0;
  char fpsText[32], speedText[32];
  std::snprintf(fpsText, sizeof fpsText, "%.0f", fps);
  std::snprintf(speedText, sizeof speedText, "%.0f", speed);
  m.shown.perfText = zant::lang::format(translate("{1} fps   {2}% speed"), {fpsText, speedText});
  m.perfUpdatedAt = now;
  m.perfVblankAtUpdate = vblanks;
  m.perfFrames = 0;
}

void applyUnfocusedPolicy() {
  const MenuHost& host = menuHost();
  if (host.padScriptEnabled()) return;
  const bool focused = host.windowFocused();
  int32_t& policy = zant::settings::unfocusedPolicy;
  if (policy < 0) policy = zant::settings::parseUnfocusedPolicy(zant::settings::lookup("ZANT_UNFOCUSED", "system.unfocused"));
  // Policy 1 mutes in the background and policy 2 pauses, which mutes as well.
  const bool muted = !focused && (policy == 1 || policy == 2);
  if (muted != HostAudio::muted()) HostAudio::setMuted(muted);
  const bool paused = !focused && policy == 2;
  // Past this line the pause has just begun or ended, so the pad hold below is set once per return
  // and not every frame.
  if (paused == zant::host::unfocusedPause.load(std::memory_order_relaxed)) return;
  zant::host::unfocusedPause.store(paused);
  // On return the pad goes through the same hold as after close(). If the menu is open its own
  // hold stays at 1 and close() moves it on.
  if (!paused && !zant::host::menuOpen.load()) {
    zant::host::menuPadHold.store(1);
    int32_t held = 1;
    zant::host::menuPadHold.compare_exchange_strong(held, 2);
  }
}

namespace {

// The short labels of keys that read better as a word, with the word.
struct KeyWord {
  const char* shortLabel;
  const char* word;
};
constexpr KeyWord kKeyWords[] = {
    {"UP", "Up"},     {"DN", "Down"},        {"LT", "Left"},         {"RT", "Right"},
    {"SPC", "Space"}, {"ENT", "Enter"},      {"ESC", "Esc"},         {"TAB", "Tab"},
    {"BKS", "Backspace"}, {"SHF", "Shift"},  {"CTL", "Ctrl"},        {"ALT", "Alt"},
    {"LMB", "Left Click"}, {"RMB", "Right Click"}, {"MMB", "Middle Click"},
};

}  // namespace

std::string menuKeyName(uint16_t button) {
  const char* label = zant::input::buttonLabel(button);
  // A button without a label still needs something to stand in the help line.
  if (!label || !*label) return "-";
  for (const KeyWord& k : kKeyWords)
    if (std::strcmp(k.shortLabel, label) == 0) return translate(k.word);
  return label;
}

bool isXboxController() {
  const std::string name = lowercaseAscii(zant::input::activeDeviceName());
  return name.find("xbox") != std::string::npos || name.find("xinput") != std::string::npos;
}

// On a controller this tells Cross from everything else, so pass it Cross or Circle; on the
// keyboard any button works.
std::string menuButtonName(uint16_t button) {
  if (zant::input::activeDevice() < 0) return menuKeyName(button);
  if (isXboxController()) return button == B::kPadCross ? "A" : "B";
  return translate(button == B::kPadCross ? "Cross" : "Circle");
}
