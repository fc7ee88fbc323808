/*
 * Checks the default settings text from three sides: its opening lines, its exact layout, and what
 * the settings loader makes of it. One table of keys, values and variables, kRows, is the
 * reference for the layout and for the loader. The layout test walks the text line by line through
 * the real parser and steps through the table in parallel, so order counts there. The last test
 * writes the text to a temporary file and loads it through the ZANT_SETTINGS variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/default_settings.h"
#include "runtime/settings.h"
#include "tests/support/temp_dir.h"

namespace {

// The key is the section and the setting's name joined by a dot, so "display.fov" stands for "fov"
// under "[display]".
struct Row {
  const char* key;
  const char* value;
  const char* env;  // "" when the setting has none
};

// The settings of a fresh file, in their order.
const Row kRows[] = {
    {"display.aspect", "16:9", "ZANT_ASPECT"},
    {"display.widescreen", "on", "SKORVANHEL2_WIDESCREEN"},
    {"display.hud", "fit", "SKORVANHEL2_HUD"},
    {"display.fov", "100", "SKORVANHEL2_FOV"},
    {"display.fields", "whole", "ZANT_GS_FIELDS"},
    {"display.renderer", "gpu", "ZANT_GS_RENDERER"},
    {"display.api", "opengl", "ZANT_GRAPHICS_API"},
    {"display.resolution", "3", "ZANT_GS_SCALE"},
    {"display.window", "1280x720", "ZANT_WINDOW"},
    {"display.fullscreen", "off", "ZANT_FULLSCREEN"},
    {"display.filter", "linear", "ZANT_FILTER"},
    {"display.vsync", "off", "ZANT_VSYNC"},
    {"display.perf_overlay", "off", "ZANT_PERF_OVERLAY"},
    {"input.cross", "space, x", ""},
    {"input.circle", "c, escape", ""},
    {"input.square", "mouse1, z, kp0", ""},
    {"input.triangle", "mouse2, v, kp1", ""},
    {"input.l1", "q", ""},
    {"input.r1", "e", ""},
    {"input.l2", "lshift", ""},
    {"input.r2", "rshift, f", ""},
    {"input.l3", "none", ""},
    {"input.r3", "mouse3", ""},
    {"input.start", "enter", ""},
    {"input.select", "tab", ""},
    {"input.up", "up", ""},
    {"input.down", "down", ""},
    {"input.left", "left", ""},
    {"input.right", "right", ""},
    {"input.stick_up", "w", ""},
    {"input.stick_down", "s", ""},
    {"input.stick_left", "a", ""},
    {"input.stick_right", "d", ""},
    {"input.mouse_look", "on", ""},
    {"input.mouse_sensitivity", "1.0", ""},
    {"input.deadzone", "0", "ZANT_DEADZONE"},
    {"input.prompts", "auto", "SKORVANHEL2_PROMPTS"},
    {"audio.volume", "100", "ZANT_VOLUME"},
    {"game.skip_intro", "off", "SKORVANHEL2_SKIP_INTRO"},
    {"game.voices", "english", "SKORVANHEL2_VOICES"},
    {"system.unfocused", "run", "ZANT_UNFOCUSED"},
    {"achievements.popups", "on", "ZANT_ACHIEVEMENT_POPUPS"},
    {"launcher.show", "on", "SKORVANHEL2_LAUNCHER"},
    {"launcher.updates", "on", "SKORVANHEL2_UPDATE_CHECK"},
    {"launcher.language", "", "ZANT_UI_LANGUAGE"},
    {"cheats.infinite_health", "off", "SKORVANHEL2_CHEAT_HEALTH"},
};

// A final newline ends the last line and adds no empty one, so "a\n" gives one entry and "a\n\n"
// gives two.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(DefaultSettingsText, BeginsWithTheHeaderLines) {
  const std::string text = kDefaultSettingsText;
  const std::string header =
      "; Settings for the Skorvanhel 2 recompilation, read when the game starts.\n"
      "; Anything here can also be given as the environment variable named in\n"
      "; brackets, which wins over this file.\n";
  // Comparing just the prefix lets the text after these lines change without touching this test.
  ASSERT_EQ(text.substr(0, header.size()), header);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Adding, removing or moving a setting in the text needs the same change in kRows, since row moves
// forward once per setting found.
TEST(DefaultSettingsText, SettingsInOrderWithTheirVariables) {
  const auto lines = linesOf(kDefaultSettingsText);
  std::string section;
  size_t row = 0;
  std::vector<std::string> sections;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_LE(line.size(), 76u) << line;
    auto parsed = zant::settings::parseLine(line);
    if (parsed.isSection) {
      section = parsed.section;
      sections.push_back(section);
      // The header must match exactly, without spaces or a trailing comment, even if the parser
      // would accept them.
      EXPECT_EQ(line, "[" + section + "]");
      continue;
    }
    if (parsed.key.empty()) continue;
    // Stops before reading past the table when the text holds more settings than kRows; the check
    // after the loop catches too few.
    ASSERT_LT(row, std::size(kRows)) << line;
    const Row& r = kRows[row++];
    EXPECT_EQ(section + "." + parsed.key, r.key);
    const std::string name = parsed.key;
    // An empty value must leave no space after the equals sign: launcher.language is written
    // "language =".
    EXPECT_EQ(line, *r.value ? name + " = " + r.value : name + " =");
    // Comment lines stand right before the setting; with a variable, the last
    // one ends with "[VAR]" at or before column 76.
    ASSERT_GT(i, 0u);
    const std::string& comment = lines[i - 1];
    ASSERT_EQ(comment.rfind("; ", 0), 0u) << "no comment before " << r.key;
    if (*r.env) {
      const std::string tag = std::string("[") + r.env + "]";
      ASSERT_GE(comment.size(), tag.size());
      EXPECT_EQ(comment.substr(comment.size() - tag.size()), tag) << r.key;
      // Together with the limit of 76 on line length, this makes the bracket end somewhere in
      // columns 70 to 76.
      EXPECT_GE(comment.size(), 70u) << "the bracket stands near column 76: " << comment;
    } else {
      EXPECT_EQ(comment.find("[ZANT_"), std::string::npos) << comment;
    }
    // A blank line separates settings.
    if (row < std::size(kRows) && i + 1 < lines.size()) {
      EXPECT_TRUE(lines[i + 1].empty()) << "after " << r.key;
      // The conversion to std::string compares characters; two const char pointers would be
      // compared by address.
      const bool endOfDisplay = r.key == std::string("display.perf_overlay");
      // After display.perf_overlay two blank lines are wanted before "[input]". After the other
      // settings that have a successor the second line must hold text.
      EXPECT_EQ(lines[i + 2].empty(), endOfDisplay) << "after " << r.key;
      if (endOfDisplay) {
        EXPECT_EQ(lines[i + 3], "[input]");
      }
    }
  }
  EXPECT_EQ(row, std::size(kRows));
  const std::vector<std::string> wantSections = {"display", "input", "audio", "game",
                                                 "system", "achievements", "launcher", "cheats"};
  EXPECT_EQ(sections, wantSections);
  // The text ends in a newline, which adds no line here, so an empty last entry would mean a blank
  // line at the end.
  EXPECT_FALSE(lines.back().empty()) << "the text ends with its last setting";
}

TEST(DefaultSettingsText, ReadsBackAsTheTable) {
  zant::test::TempDir dir;
  const std::string path = dir.file("settings.ini");
  zant::test::writeFile(path, kDefaultSettingsText);
  setenv("ZANT_SETTINGS", path.c_str(), 1);
  zant::settings::FileMap m = zant::settings::loadFile();
  // Removed right after loading, because the environment is shared with the tests that run later
  // in this process.
  unsetenv("ZANT_SETTINGS");
  // The count includes launcher.language, so a setting with an empty value must still get an entry
  // in the map.
  ASSERT_EQ(m.size(), std::size(kRows));
  for (const Row& r : kRows) EXPECT_EQ(m[r.key], r.value) << r.key;
}
