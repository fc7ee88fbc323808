// The settings menu's cost per host frame while it is open: the controller
// and the view it builds, on a page of 20 rows.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "runtime/host_control.h"
#include "runtime/settings.h"
#include "shell/menu.h"

namespace {

void BM_MenuFrameOpenOnTwentyRows(benchmark::State& state) {
  setenv("ZANT_SETTINGS", "/nonexistent-folder/settings.ini", 1);
  zant::settings::testing::reset();
  menu_testing::reset();
  // The runtime's nine Graphics rows and eleven of the game's on the same page.
  for (int i = 0; i < 11; ++i) {
    MenuRow row;
    row.page = "Graphics";
    row.key = "game.option" + std::to_string(i);
    row.label = "Game Option " + std::to_string(i);
    row.description = "What this option of the game changes, in a sentence or two of help text.";
    row.options = {{"off", "Off"}, {"on", "On"}, {"auto", "Auto"}};
    zant::settings::registerRow(std::move(row));
  }
  Menu& menu = Menu::instance();
  menu.view();
  addRuntimeRows(menu);
  if (menu.rowsOfPage("Graphics").size() != 20) state.SkipWithError("the page does not hold 20 rows");
  menu.hintStart = 0.0;
  // Opened as the F2 toggle opens it.
  zant::host::menuOpen.store(true);
  menu.valuesLoaded = true;
  menu.row = 5;
  double now = 10.0;
  for (auto _ : state) {
    menu.update(now);
    benchmark::DoNotOptimize(menu.shown.rows.data());
    now += 1.0 / 60.0;
  }
  zant::host::menuOpen.store(false);
  menu_testing::reset();
  zant::settings::testing::reset();
}
BENCHMARK(BM_MenuFrameOpenOnTwentyRows);

}  // namespace

BENCHMARK_MAIN();
