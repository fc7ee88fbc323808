#pragma once

// The settings menu's test bench: a settings file of its own in a fresh
// folder, a clean menu and host flags, the scripted host pad and the
// recording window double, and frames driven at chosen times.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "gpu/display_settings.h"
#include "gpu/video.h"
#include "iop/host_audio.h"
#include "runtime/host_control.h"
#include "runtime/settings.h"
#include "shell/input.h"
#include "shell/menu.h"
#include "tests/support/host_pad_double.h"
#include "tests/support/menu_host_double.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

inline void resetHostFlags() {
  zant::host::menuOpen.store(false);
  zant::host::menuPadHold.store(0);
  zant::host::menuGrantFrames.store(0);
  zant::host::quitRequested.store(false);
  zant::host::unfocusedPause.store(false);
  zant::host::mouseLookOverride.store(-1);
  zant::host::mouseSensitivityOverride.store(-1.0f);
  zant::host::deadZoneOverride.store(-1.0f);
}

class MenuBench : public ::testing::Test {
 protected:
  void SetUp() override {
    settingsFile = dir.file("settings.ini");
    setenv("ZANT_SETTINGS", settingsFile.c_str(), 1);
    setenv("ZANT_LANG_DIR", dir.path().c_str(), 1);
    zant::settings::testing::reset();
    zant::settings::loadTemplateDefaults("");
    menu_testing::reset();
    HostAudio::resetForTesting();
    display_testing::reset();
    zant::video::testing::reset();
    resetHostFlags();
    host.emplace();
  }
  void TearDown() override {
    host.reset();
    menu_testing::reset();
    resetHostFlags();
    zant::settings::testing::reset();
    unsetenv("ZANT_SETTINGS");
    unsetenv("ZANT_LANG_DIR");
  }

  Menu& menu() { return Menu::instance(); }
  // One host frame at `now` with these buttons held (F2 for that frame only).
  void frame(double now, uint16_t held = 0, bool f2 = false) {
    pad.pressed = held;
    host->f2 = f2;
    menu().update(now);
    host->f2 = false;
  }
  // The overlay present and the menu opened at `now`.
  void openMenu(double now = 0.0) {
    menu().view();
    frame(now, 0, true);
    ASSERT_TRUE(zant::host::menuOpen.load());
  }
  // Held for one frame, then released the next (pressed once).
  void press(double now, uint16_t button) {
    frame(now, button);
    frame(now + 0.001, 0);
  }
  MenuEntry& entry(const std::string& key) {
    for (MenuEntry& e : menu().entries)
      if (e.key == key) return e;
    ADD_FAILURE() << "no row " << key;
    return menu().entries.front();
  }

  TempDir dir;
  std::string settingsFile;
  HostPadDouble pad;
  std::optional<MenuHostDouble> host;
};

}  // namespace zant::test
