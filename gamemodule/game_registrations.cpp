// The game's three overrides, registered while the program starts. This
// object is linked into the program itself so that the registrations are
// never dropped.

#include "gamemodule/game_attach.h"
#include "gamemodule/game_overrides.h"

namespace {
const game_overrides::Registration mainOverride{
    {"Skorvanhel 2 (USA)", "SLUS_999.17", 0x100008, 0, &skorvanhel2::applyOverrides}};
const game_overrides::Registration buttonPrompts{
    {"Skorvanhel 2 (USA): button prompts", "SLUS_999.17", 0x100008, 0, &skorvanhel2::applyButtonPrompts}};
const game_overrides::Registration settingsMenu{
    {"Skorvanhel 2 (USA): settings menu", "SLUS_999.17", 0x100008, 0, &skorvanhel2::applySettingsMenu}};
}  // namespace
