#pragma once

// The runtime's own rows of the settings menu and what their callbacks do:
// the window and picture settings, the volume, the mouse and stick settings,
// the background policy and the interface language.

#include <string>
#include <vector>

#include "shell/menu.h"

namespace menu_rows {

// atof in the C locale: the number a text starts with, or 0.
double leadingNumber(const std::string& text);

struct RuntimeRows {
  std::vector<MenuRow> main;    // the Graphics, Sound and Controls rows
  std::vector<MenuRow> system;  // the System rows
};
// Built fresh on each call; the language row only when languages are found.
RuntimeRows buildRuntimeRows();

// The change callbacks and the two current-value readers, by row.
void applyWindowMode(const std::string& value);
std::string currentWindowMode();
void applyWindowSize(const std::string& value);
void applyVsync(const std::string& value);
std::string currentVsync();
void applyAspect(const std::string& value);
void applyFilter(const std::string& value);
void applyPerfOverlay(const std::string& value);
void applyVolume(const std::string& value);
void applyMouseLook(const std::string& value);
void applyMouseSensitivity(const std::string& value);
void applyDeadZone(const std::string& value);
void applyUnfocusedPolicy(const std::string& value);
void applyLanguage(const std::string& value);

}  // namespace menu_rows
