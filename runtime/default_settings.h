#pragma once

// The text of a fresh "settings.ini" for this game (the game descriptor's
// default settings text).
extern const char* const kDefaultSettingsText;
