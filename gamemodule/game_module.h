#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zant {
struct Picture;
}

namespace skorvanhel2 {

// Keeps the built-in achievement definitions and the program's version for
// the start of the achievements (null counts as empty).
void setAchievementList(const char* definitions, const char* version);
const std::string& achievementDefinitions();
const std::string& achievementVersion();

// Registers the game's rows of the in-game settings menu; only the first call
// in the process does anything. Returns through `settingRowsAdded`. (With the
// callbacks they reach, in the game module's library: gamemodule/setting_rows.cpp.)
void addSettingRows();
bool settingRowsAdded();

// The launcher's backdrop: picture 10 of the opening movie, taken 0xEDB800
// bytes into it, from "K_MOVIE.BIN" in the game folder. False without a pack,
// with a wrong one, without the movie's entry or when the picture cannot be
// made. Called on the launcher's backdrop worker.
bool loadLauncherArt(const std::string& gameFolder, zant::Picture& out);

// What loadLauncherArt calls to make the picture (the launcher's
// zant::launcher::decodeMovieStill).
using StillDecoder = bool (*)(const std::filesystem::path& file, uint64_t offset, uint64_t skip, int32_t index,
                              zant::Picture* out);
namespace testing {
// Calls this instead (null: the launcher's own).
void setStillDecoder(StillDecoder decoder);
}  // namespace testing

}  // namespace skorvanhel2
