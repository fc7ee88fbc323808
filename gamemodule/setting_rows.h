#pragma once

// The change callbacks of the game's settings rows (main thread; each is
// given the new stored value).

#include <string>

namespace skorvanhel2 {

// The aspect and widescreen rows: both settings read afresh.
void applyAspectChange(const std::string& value);
// The HUD keeps its shape for every value but exactly "stretch".
void applyHudChange(const std::string& value);
void applyFovChange(const std::string& value);
// The cheat is on for exactly "on".
void applyCheatChange(const std::string& value);

}  // namespace skorvanhel2
