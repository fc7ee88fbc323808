// CPU time of one overlay frame in a headless ImGui context (no renderer):
// NewFrame, the drawing, Render, in the UI font the overlay uses.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "shell/achievement_popups.h"
#include "shell/settings_panel.h"
#include "tests/support/headless_imgui.h"

namespace {

// Draws two fixed overlay screens over and over, an achievement card and a settings menu. Each
// benchmark sets the font variable, prepares its data and opens the ImGui context before the timed
// loop, so an iteration covers only the frame. The card's text comes through a popup source bound
// for the whole run; the menu is passed straight to its drawing call as a filled view.
class OnePopup : public zant::achievements::PopupSource {
 public:
  bool popupPending() override { return true; }
  bool currentPopup(zant::achievements::AchievementPopup& p) override {
    p.title = "Seven gates of the drowned citadel opened in one night";
    p.description = "Open every gate of the citadel before dawn without resting once.";
    p.points = 25;
    p.slide = 0.8f;
    return true;
  }
};

// The final 1 replaces a value already in the environment, so the caller's own font setting cannot
// change the measurement.
void useUiFont() { setenv("ZANT_UI_FONT", ZANT_SOURCE_DIR "/tests/data/fonts/DejaVuSans.ttf", 1); }

void BM_OverlayFrameWithAchievementCard(benchmark::State& state) {
  useUiFont();
  OnePopup source;
  zant::achievements::bindPopupSource(&source);
  zant::test::HeadlessImGui gui({1920, 1080}, true);
  for (auto _ : state) {
    gui.frame([] {
      if (zant::achievements::popupPending()) zant::achievements::drawPopups();
    });
    benchmark::DoNotOptimize(gui.vertices.data());
  }
  // The source lives on this function's stack, so it is unbound before it goes out of scope.
  zant::achievements::bindPopupSource(nullptr);
}
BENCHMARK(BM_OverlayFrameWithAchievementCard)->Unit(benchmark::kMicrosecond);

void BM_OverlayFrameWithTheSettingsPanelOnTwentyRows(benchmark::State& state) {
  useUiFont();
  MenuView view;
  view.open = true;
  view.pages = {"Display", "Sound", "Controls", "Game", "Achievements"};
  view.page = 0;
  view.row = 12;
  for (int i = 0; i < 20; ++i) {
    MenuViewRow row;
    row.label = "Setting number " + std::to_string(i);
    // Multiples of three get the longer text: row 12, the selected one, shows 1920x1080, can move
    // right and carries nextStart, while row 13 shows On and cannot move right.
    row.value = i % 3 ? "On" : "1920x1080";
    row.canLeft = true;
    row.canRight = i % 2 == 0;
    row.nextStart = i == 12;
    view.rows.push_back(row);
  }
  view.help = "Changes how the picture is scaled to the window. Takes effect the next time the game starts.";
  view.keys = "Up / Down  Select      Left / Right  Change      Q / E  Page      Esc or F2  Close";
  view.perfText = "60 fps   100% speed";
  zant::test::HeadlessImGui gui({1920, 1080}, true);
  for (auto _ : state) {
    gui.frame([&] { zant::overlay::drawSettingsMenu(view); });
    benchmark::DoNotOptimize(gui.vertices.data());
  }
}
BENCHMARK(BM_OverlayFrameWithTheSettingsPanelOnTwentyRows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
