#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/verbs.h"

struct GameInfo;

namespace zant::launcher {

// What the driver dispatches to: the command-line verbs and the window.
struct VerbTable {
  int (*install)(const std::filesystem::path&, const std::filesystem::path&,
                 const std::filesystem::path&) = &zant::launcher::installCli;
  int (*check)(const std::filesystem::path&) = &zant::launcher::checkCli;
  int (*prepare)(const std::filesystem::path&, const std::vector<std::string>&) = &zant::launcher::prepareCommand;
  int (*patch)(const std::filesystem::path&, const std::filesystem::path&,
               const std::filesystem::path&) = &zant::launcher::vcdiff::patchCli;
  int (*importSaves)(const std::filesystem::path&, const std::vector<std::string>&) = &zant::launcher::importSaves;
  int (*exportSave)(const std::filesystem::path&, const std::vector<std::string>&) = &zant::launcher::exportSave;
  int (*listSaves)(const std::filesystem::path&, const std::vector<std::string>&) = &zant::launcher::listSaves;
  int (*window)(const std::filesystem::path&, bool) = &zant::launcher::launcherApp;
};

// The program's driver: `main` hands it the command line and the game record
// (valid until it returns); its result is the process's exit code. Decides
// between a command-line verb, the launcher window and the game, started
// through the record's boot callback here or in a child process.
int runMain(int argc, char** argv, GameInfo* game);
// The same with the verbs and the window given.
int runMain(int argc, char** argv, GameInfo* game, const VerbTable& verbs);

// The record the driver keeps for the process (null before runMain).
const GameInfo* gameInfo();

// The game's prefix, "_" and the name (for example "<PREFIX>_INSTALL_BASE").
std::string envName(const char* name);
// That variable's value when set and not empty, else null.
const char* gameEnv(const char* name);
// Sets that variable in this process's environment.
void setGameEnv(const char* name, const char* value);

// The game's title followed by " Recompiled".
std::string windowTitle();

// The program's arguments after its own name, as given to runMain.
std::vector<std::string> commandLineArgs();

// Prints the usage on standard output; returns 1.
int printUsage();

// Runs this program again with "--play" and waits for it. True when the child
// ran; *exitCode then holds its exit code.
bool relaunchToPlay(int* exitCode);

// Tells, on standard error, that the window could not open and how to install
// from a command prompt instead.
void showNoWindowMessage(const std::filesystem::path& base);

namespace testing {
// Makes the record the one gameInfo answers, without running the driver.
void setGameInfo(const GameInfo* game);
}  // namespace testing

}  // namespace zant::launcher
