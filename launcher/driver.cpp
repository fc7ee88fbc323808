/*
 * Takes the process from its command line to an exit code. runMain stores the record and the
 * arguments in process-wide variables, which the helpers read, then sets up logging, puts
 * interrupted work right and dispatches on the first argument. Verbs go through the function
 * table; no argument, or a start option, leads to windowOrGame, which chooses between setup,
 * launcher and game. After the window asks to play, the game runs in a child process, or in this
 * one if no child can be started.
 */
#include "launcher/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "launcher/install.h"
#include "launcher/update/after_update.h"
#include "launcher/install_state.h"
#include "launcher/logging.h"
#include "launcher/text.h"
#include "platform/keyboard.h"
#include "platform/program.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/crash.h"
#include "shell/lang.h"

namespace fs = std::filesystem;

namespace zant::launcher {
namespace {

// Borrowed from runMain's caller, like the argument array below; neither is copied or freed here.
const GameInfo* currentGame = nullptr;
int mainArgc = 0;
char** mainArgv = nullptr;

// Lets text fields of the record be null: they read as empty.
const char* text(const char* s) { return s ? s : ""; }

// A variable that is set but empty counts as unset, here and in gameEnv.
bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// A path for a message: its UTF-8 text, or its bytes as they are when it has
// none, so that an odd path never ends the program.
std::string shownPath(const fs::path& path) {
  try {
    return pathToUtf8(path);
  } catch (const std::system_error&) {
    return path.native();
  }
}

// A path argument of a verb. Arguments are bytes on this system: a name that
// is not valid UTF-8 still names its file, so it is taken as it is.
fs::path pathArgument(const std::string& arg) { return fs::path(arg); }

// Runs the game in this process, first filling in the environment the record asks for. Variables
// the user has set are left alone.
int startGameHere(const GameInfo& game) {
  for (const EnvDefault& d : game.envDefaults) {
    // Overwriting is needed although isSet said no: a variable that exists but is empty would
    // otherwise keep its empty value.
    if (*text(d.name) && !isSet(d.name)) setenv(d.name, text(d.value), 1);
  }
  if (!isSet("ZANT_WINDOW_TITLE")) setenv("ZANT_WINDOW_TITLE", text(game.title), 1);
  if (!game.runGame) return 1;
  std::string program = mainArgc > 0 && mainArgv && mainArgv[0] ? mainArgv[0] : "";
  std::string boot = gameElfPath();
  // The callback gets an ordinary argument array: program name, boot file, closing null, with a
  // count of 2 that leaves out the null. Both strings are locals that live until the call returns.
  char* args[] = {program.data(), boot.data(), nullptr};
  return game.runGame(2, args);
}

enum class Start { SetupPage, LauncherPage, Game };

// Handles a start without a verb or with --play, --launcher or --setup. The working folder changes
// first, so relative paths used from here on resolve against the base.
int windowOrGame(const GameInfo& game, const fs::path& base, const std::string& verb, const VerbTable& verbs) {
  std::error_code ec;
  fs::current_path(base, ec);
  if (ec) {
    std::fprintf(stderr, "cannot enter %s: %s\n", shownPath(base).c_str(), errorText(ec).c_str());
    return 1;
  }
  writeSettingsWhenMissing(text(game.defaultSettings));
  const bool installed = installState(base).installed;

  Start start;
  // The order sets the priority. Without an install even --play leads to the setup; a start option
  // beats the shift key, and the shift key beats the setting, which shows the launcher by default.
  if (!installed || verb == "--setup") start = Start::SetupPage;
  else if (verb == "--launcher") start = Start::LauncherPage;
  else if (verb == "--play") start = Start::Game;
  else if (platform::shiftKeyHeld()) start = Start::LauncherPage;
  else
    start = zant::settings::flag(envName("LAUNCHER").c_str(), "launcher.show", true) ? Start::LauncherPage
                                                                                      : Start::Game;
  if (start == Start::Game) return startGameHere(game);

  if (game.addSettingRows) game.addSettingRows();
  // The window's answer: 1 ends the program with success, 0 asks for the game, -1 means that no
  // window could be opened. Any other value becomes the exit code as it is.
  const int result = verbs.window(base, start == Start::LauncherPage);
  if (result == 1) return 0;
  if (result == -1) {
    // Lack of a window does not keep an installed game from starting; without an install, the user
    // is told how to install from the command line.
    if (installed) return startGameHere(game);
    showNoWindowMessage(base);
    return 1;
  }
  if (result == 0) {
    int code = 0;
    // Returns the game's own exit code, so whoever started this program sees how the game ended.
    if (relaunchToPlay(&code)) return code;
    std::fputs("the game could not be started in a process of its own; starting it in this one\n", stderr);
    return startGameHere(game);
  }
  return result;
}

}  // namespace

const GameInfo* gameInfo() { return currentGame; }

namespace testing {
void setGameInfo(const GameInfo* game) { currentGame = game; }
}  // namespace testing

// With prefix "ABC", "LAUNCHER" gives "ABC_LAUNCHER". Before a record is set the prefix is empty
// and the result is "_LAUNCHER".
std::string envName(const char* name) {
  return std::string(text(currentGame ? currentGame->envPrefix : nullptr)) + "_" + text(name);
}

// The pointer leads into the environment itself; copy the text if the variable may be set again
// while it is in use.
const char* gameEnv(const char* name) {
  const char* v = std::getenv(envName(name).c_str());
  return v && *v ? v : nullptr;
}

// A null value is stored as empty text, which gameEnv then reports as not set.
void setGameEnv(const char* name, const char* value) { setenv(envName(name).c_str(), text(value), 1); }

std::string windowTitle() { return std::string(text(currentGame ? currentGame->title : nullptr)) + " Recompiled"; }

// Empty before runMain has stored the arguments. The count includes the verb, so "--check
// disc.iso" gives two entries.
std::vector<std::string> commandLineArgs() {
  std::vector<std::string> args;
  for (int i = 1; i < mainArgc && mainArgv; ++i) args.emplace_back(text(mainArgv[i]));
  return args;
}

int printUsage() {
  const char* id = text(currentGame ? currentGame->id : nullptr);
  // Width of the program's id. Printing an empty string in a field this wide indents the
  // continuation lines, so they line up whatever the id's length.
  const int w = int(std::strlen(id));
  std::printf("usage: %s                      start the game: the setup first if it is not installed,\n", id);
  std::printf("       %*s                      else the launcher\n", w, "");
  std::printf("       %s --play               start the game at once, without the launcher\n", id);
  std::printf("       %s --launcher           open the launcher\n", id);
  std::printf("       %s --setup              open the setup\n", id);
  std::printf("       %s --install <disc> [<patch>]\n", id);
  std::printf("       %*s                      install from an .iso or the folder holding the disc's files,\n", w, "");
  std::printf("       %*s                      and a patch of it the game knows (an undub's .xdelta)\n", w, "");
  std::printf("       %s --prepare [--game=<disc>]   the same install for another launcher: no window,\n", id);
  std::printf("       %*s                      its progress as lines\n", w, "");
  std::printf("       %s --check <disc>       say whether an .iso or a folder is the game's disc\n", id);
  std::printf("       %s --patch <patch> <file> <result>\n", id);
  std::printf("       %*s                      apply a patch (.xdelta, VCDIFF) to a file, into a new one\n", w, "");
  std::printf("       %s --import-saves <card or save> [--card=2] [--replace] [--all]\n", id);
  std::printf("       %*s                      put the game's saves from a memory card (.ps2, a folder)\n", w, "");
  std::printf("       %*s                      or a save (.psu, .max, .sps, .xps) on the game's card\n", w, "");
  std::printf("       %s --export-save <name> <file.psu> [--card=2]\n", id);
  std::printf("       %*s                      write a save of the game's card as a .psu\n", w, "");
  std::printf("       %s --list-saves [<card or save>]\n", id);
  std::printf("       %*s                      list the saves on the game's cards, or in a file\n", w, "");
  std::printf("       %s <guest executable>   run the runtime on that file\n", id);
  return 1;
}

// Everything buffered is flushed first because the child shares the output: text still held here
// would otherwise appear after the child's. With "--play" and a finished install the child goes
// straight to the game, without opening a window or starting another child.
bool relaunchToPlay(int* exitCode) {
  const fs::path program = exePath();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The child writes into this process's standard output and error, whatever
  // they are (the log file, a pipe, the terminal).
  platform::releaseUnusedMemory();
  return platform::runAndWait(program, {program.native(), "--play"}, exitCode);
}

void showNoWindowMessage(const fs::path& base) {
  const std::string message = trArgs(
      "Setup could not open its window.\n\nThe game can be installed from a command prompt instead:\n\n{1} "
      "--install <the disc's .iso, or the folder holding its files>\n\nIt is installed in {2}",
      {text(currentGame ? currentGame->id : nullptr), shownPath(base)});
  std::fprintf(stderr, "%s\n", message.c_str());
}

int runMain(int argc, char** argv, GameInfo* game) { return runMain(argc, argv, game, VerbTable{}); }

// The record and arguments are stored before anything else, since gameInfo, envName and
// commandLineArgs answer from them. Logging is set up ahead of the recovery steps, which report on
// standard error.
int runMain(int argc, char** argv, GameInfo* game, const VerbTable& verbs) {
  currentGame = game;
  mainArgc = argc;
  mainArgv = argv;
  zant::crash::install();
  if (!game) return 1;
  const fs::path base = installBase();
  setUpLogging(base);
  zant::settings::loadTemplateDefaults(text(game->defaultSettings));
  // Whatever an install, a save import or a settings write that was cut
  // short left is put right before anything reads the base.
  std::string recovered;
  // False means that another process holds the base and nothing was put right; true with a text
  // means that leftovers were dealt with. Neither outcome stops the start.
  if (!recoverBase(base, recovered))
    std::fprintf(stderr, "[launcher] %s\n", recovered.c_str());
  else if (!recovered.empty())
    std::fprintf(stderr, "[launcher] an interrupted run was put right: %s\n", recovered.c_str());
  // So is a self-update's swap that was cut short, in the program's folder.
  if (!recoverUpdate(exeFolder(), recovered) || !recovered.empty())
    std::fprintf(stderr, "[launcher] %s\n", recovered.c_str());

  const std::vector<std::string> args = commandLineArgs();
  const size_t count = args.size();
  const std::string verb = count ? args[0] : std::string();
  // The arguments after the verb. Needs at least one argument, which holds where it is called: a
  // verb has matched by then.
  auto after = [&args] { return std::vector<std::string>(args.begin() + 1, args.end()); };

  // Console output is UTF-8 on this system already: the verbs print as they are.
  if (verb == "--help" || verb == "-h") return printUsage();
  if (verb == "--install") {
    // The count includes the verb: 2 is a disc alone, 3 a disc and a patch. Without a patch the
    // command gets an empty path.
    if (count < 2 || count > 3) return printUsage();
    return verbs.install(base, pathArgument(args[1]), count == 3 ? pathArgument(args[2]) : fs::path());
  }
  if (verb == "--prepare") return verbs.prepare(base, after());
  if (verb == "--check") {
    if (count != 2) return printUsage();
    return verbs.check(pathArgument(args[1]));
  }
  if (verb == "--patch") {
    if (count != 4) return printUsage();
    return verbs.patch(pathArgument(args[1]), pathArgument(args[2]), pathArgument(args[3]));
  }
  if (verb == "--import-saves" || verb == "--export-save" || verb == "--list-saves") {
    // The three save commands share one signature, so the choice is a function pointer and the
    // call is written once.
    const auto command = verb == "--import-saves" ? verbs.importSaves
                         : verb == "--export-save" ? verbs.exportSave
                                                   : verbs.listSaves;
    const int result = command(base, after());
    // A result of 2 stands for wrong arguments: the usage is printed and the exit code becomes 1.
    return result == 2 ? printUsage() : result;
  }
  if (count == 0 || verb == "--play" || verb == "--launcher" || verb == "--setup") {
    // The start options take no further arguments.
    if (count > 1) return printUsage();
    return windowOrGame(*game, base, verb, verbs);
  }
  // A guest executable for the runtime, with the program's own arguments.
  return game->runGame ? game->runGame(argc, argv) : 1;
}

}  // namespace zant::launcher
