// The game's rows of the settings menu (the in-game menu and the launcher's
// settings page show the same rows) and the change callbacks of those that
// take effect at once. Registered once per process, on the thread that first
// asks (the launcher's main thread, or the main thread during the load); the
// callbacks run on the main thread and reach the game thread's state through
// the picture-shape mutex and atomics.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "gamemodule/achievements.h"
#include "gamemodule/game_attach.h"
#include "gamemodule/game_features.h"
#include "gamemodule/game_module.h"
#include "gamemodule/picture.h"
#include "gamemodule/setting_rows.h"
#include "gpu/display_settings.h"
#include "platform/c_number.h"
#include "runtime/settings.h"
#include "shell/menu.h"

namespace skorvanhel2 {
namespace {

// Turns true as registration begins, not once it has ended; nothing sets it back.
std::atomic<bool> rowsAdded{false};

using Callback = void (*)(const std::string&);

// One row as a table entry, which registerText copies into a MenuRow. The text pointers are
// borrowed, so give them string literals or other text that lives until the row is registered.
struct RowText {
  const char* page;
  const char* key;
  const char* envName;
  const char* label;
  const char* description;
  // The key of another row that this one follows: display.hud names display.widescreen, which in
  // turn names display.aspect.
  const char* after;
  std::vector<MenuOption> options;
  // Counts from 0 into options: 1 in the aspect row is "4:3", and 1 in the renderer row is
  // "software".
  uint64_t defaultOption;
  // Null for a row with nothing to do at the moment of change, as with the renderer, the voices
  // and the skipped intro.
  Callback onChange;
};

// Fits setPromptStyle, which takes a C string, to the Callback signature. The pointer is good only
// as long as value is.
void promptStyleChange(const std::string& value) { setPromptStyle(value.c_str()); }

// The rows in the order they are registered.
std::vector<RowText> gameRows() {
  // The first text of an option is the value the code compares, the second is what the player
  // reads. "auto", "stretch" and "on" are spelled out again in the callbacks below, so change both
  // places together. Each call builds a new table, which lets the caller move the options out of
  // it.
  return {
      {"Graphics", "display.aspect", "ZANT_ASPECT", "Aspect Ratio",
       "The shape of the picture. Automatic is the shape of the window, or of the screen in full screen. With "
       "Widescreen on, scenes fill it and the menus and movies stay 4:3.",
       "",
       {{"auto", "Automatic"}, {"4:3", "4:3"}, {"16:9", "16:9"}, {"16:10", "16:10"}, {"21:9", "21:9"}, {"32:9", "32:9"}},
       1,
       &applyAspectChange},
      {"Graphics", "display.widescreen", "SKORVANHEL2_WIDESCREEN", "Widescreen",
       "In a picture wider than 4:3: more of the scene to the sides, or the 4:3 picture stretched.", "display.aspect",
       {{"on", "More of the Scene"}, {"off", "Stretched"}}, 0, &applyAspectChange},
      {"Graphics", "display.hud", "SKORVANHEL2_HUD", "HUD",
       "With the wider scene, the gauges, the map and the text over it: in the shape they were made, or as wide as the "
       "picture.",
       "display.widescreen", {{"fit", "Original Shape"}, {"stretch", "Stretched"}}, 0, &applyHudChange},
      {"Graphics", "display.fov", "SKORVANHEL2_FOV", "Field of View",
       "How much of the scene is seen across and up: 120% is a fifth more than the game's own.", "display.hud",
       {{"100", "Original"}, {"110", "110%"}, {"120", "120%"}, {"130", "130%"}, {"140", "140%"}, {"150", "150%"}}, 0,
       &applyFovChange},
      {"Graphics", "display.renderer", "ZANT_GS_RENDERER", "Renderer",
       "What draws the picture: the graphics card, or the processor alone.", "display.fov",
       {{"gpu", "Graphics Card"}, {"software", "Software"}}, 1, nullptr},
      {"Controls", "input.prompts", "SKORVANHEL2_PROMPTS", "Button Prompts",
       "The buttons the game shows. Automatic follows the controller or the keyboard in use.", "",
       {{"auto", "Automatic"},
        {"playstation", "PlayStation"},
        {"xbox", "Xbox"},
        {"switch", "Nintendo Switch"},
        {"keyboard", "Keyboard and Mouse"}},
       0, &promptStyleChange},
      {"Sound", "game.voices", "SKORVANHEL2_VOICES", "Voices",
       "The voices and songs: the English release's, or the Japanese of the undub, which the setup installs beside "
       "them from its patch (Game Files).",
       "", {{"english", "English"}, {"japanese", "Japanese"}}, 0, nullptr},
      {"System", "game.skip_intro", "SKORVANHEL2_SKIP_INTRO", "Skip Intro",
       "Start at the title screen: the logos are left out and the opening movie is cut short as it begins.", "",
       {{"off", "Off"}, {"on", "On"}}, 0, nullptr},
      {"Cheats", "cheats.infinite_health", "SKORVANHEL2_CHEAT_HEALTH", "Infinite Health",
       "A cheat. On foot, your health is put back whenever it falls; enemies are hurt as usual. It does nothing yet in "
       "the missions flown on the dragon.",
       "", {{"off", "Off"}, {"on", "On"}}, 0, &applyCheatChange},
  };
}

// Empties text.options by the move, so an entry can be registered only once. The other fields are
// left as they were.
void registerText(RowText&& text) {
  MenuRow row;
  row.page = text.page;
  row.key = text.key;
  row.envName = text.envName;
  row.label = text.label;
  row.description = text.description;
  row.after = text.after;
  row.options = std::move(text.options);
  row.defaultOption = text.defaultOption;
  // Without a callback the row keeps the onChange a new MenuRow starts with.
  if (text.onChange != nullptr) row.onChange = text.onChange;
  zant::settings::registerRow(std::move(row));
}

}  // namespace

void addSettingRows() {
  // The exchange tests and sets in one step, so of two callers arriving together just one goes on
  // to register the rows.
  if (rowsAdded.exchange(true)) return;
  for (RowText& text : gameRows()) {
    // Compares the characters, not the pointers. The key stands in the table too: if it changed in
    // one place alone, the achievements row would no longer be added.
    const bool cheats = std::string(text.key) == "cheats.infinite_health";
    if (cheats) zant::achievements::addSettingRow();  // "Achievement Pop-ups" goes after "Skip Intro"
    registerText(std::move(text));
  }
}

bool settingRowsAdded() { return rowsAdded.load(); }

// Serves two rows, so the value it is given may belong to either one; it is ignored and both
// settings are looked up. The result is one of three: a shape that follows the window, a fixed
// wide scene, or a plain picture of the chosen shape.
void applyAspectChange(const std::string&) {
  const bool widescreen = zant::settings::flag("SKORVANHEL2_WIDESCREEN", "display.widescreen", true);
  const char* aspect = zant::settings::lookup("ZANT_ASPECT", "display.aspect");
  // The value is lowered first, so "AUTO" counts as well. This must come before the ratio is
  // worked out, since "auto" is not a pair of numbers.
  if (aspect != nullptr && lowercaseAscii(aspect) == "auto") {
    setAutoAspect(widescreen);
    return;
  }
  const float ratio = aspectRatioOf(aspect);
  // Written as a negation so that NaN is turned away along with zero and negative ratios; the
  // shape set earlier then stays.
  if (!(ratio > 0.0f)) return;
  // A ratio exactly at the limit does not count as wide and takes the path below.
  if (widescreen && ratio > kWiderThanFourThirds) {
    setFixedAspect(ratio);
    return;
  }
  // Puts 0 in place of a ratio that an earlier wide choice may have left, then hands the shape to
  // the presentation alone. With widescreen off and a ratio of 1.78, the calls are
  // setFixedAspect(0) and setPresentAspect(1.78).
  setFixedAspect(0.0f);
  setPresentAspect(ratio);
}

void applyHudChange(const std::string& value) { setHudFit(value != "stretch"); }

// The text is a percentage and is passed on as one: "120" arrives as 120.0, not 1.2. The variable
// starts at 0.0 so that it holds a defined number even if nothing is read into it.
void applyFovChange(const std::string& value) {
  double percent = 0.0;
  zant::readCNumber(value.c_str(), percent);
  setFovPercent(percent);
}

void applyCheatChange(const std::string& value) { setInfiniteHealth(value == "on"); }

}  // namespace skorvanhel2
