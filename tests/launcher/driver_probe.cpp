// A program built on the launcher driver with a made-up game record. Its boot
// callback, window and verbs print what they were given (one line each) and
// answer what the environment asks:
//   PROBE_BOOT_SHA1    the boot file digest the record expects
//   PROBE_BOOT_RESULT  what the boot callback answers (default 0)
//   PROBE_VERB_RESULT  what every verb answers (default 0)
//   PROBE_WINDOW       what the window answers (default -1, it cannot open)
//   PROBE_DELETE_SELF  the window deletes this program's file first
//   PROBE_SHOW_ENV     the boot callback also prints its environment
//   PROBE_WAIT_FLUSH   the boot callback waits for its own line to reach the log
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/driver.h"
#include "platform/program.h"
#include "runtime/game_info.h"
#include "tests/launcher/probe_game.h"

namespace fs = std::filesystem;

namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

const char* envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void printList(const char* what, const std::vector<std::string>& items) {
  std::printf("%s", what);
  for (const std::string& s : items) std::printf(" [%s]", s.c_str());
  std::printf("\n");
}

// Polls the log file until it holds the line, for at most 10 s.
bool lineReachesLog(const std::string& line) {
  const fs::path log = fs::path(envOr("PROBE_LOG", "")) ;
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int boot(int argc, char** argv) {
  printList("boot", std::vector<std::string>(argv, argv + argc));
  if (std::getenv("PROBE_SHOW_ENV")) {
    std::error_code ec;
    std::printf("title [%s] defaulted [%s] locale [%s] cwd [%s]\n", envOr("ZANT_WINDOW_TITLE", "(unset)"),
                envOr(probe::kDefaultedVariable, "(unset)"), std::setlocale(LC_ALL, nullptr),
                fs::current_path(ec).c_str());
  }
  if (std::getenv("PROBE_WAIT_FLUSH")) {
    std::printf("waiting for the flush\n");
    std::fprintf(stderr, "flushed: %s\n", lineReachesLog("waiting for the flush\n") ? "yes" : "no");
  }
  return envInt("PROBE_BOOT_RESULT", 0);
}

void rows() { std::printf("rows\n"); }

int window(const fs::path& base, bool showLauncher) {
  std::printf("window %s [%s]\n", showLauncher ? "launcher" : "setup", base.c_str());
  if (std::getenv("PROBE_DELETE_SELF")) {
    std::error_code ec;
    fs::remove(zant::platform::programPath(), ec);
  }
  return envInt("PROBE_WINDOW", -1);
}

int install(const fs::path& base, const fs::path& disc, const fs::path& patch) {
  std::printf("install [%s] [%s] [%s]\n", base.c_str(), disc.c_str(), patch.c_str());
  return envInt("PROBE_VERB_RESULT", 0);
}

int check(const fs::path& disc) {
  std::printf("check [%s]\n", disc.c_str());
  return envInt("PROBE_VERB_RESULT", 0);
}

int patch(const fs::path& p, const fs::path& file, const fs::path& result) {
  std::printf("patch [%s] [%s] [%s]\n", p.c_str(), file.c_str(), result.c_str());
  return envInt("PROBE_VERB_RESULT", 0);
}

template <const char* Name>
int listed(const fs::path& base, const std::vector<std::string>& args) {
  std::printf("%s [%s]", Name, base.c_str());
  printList("", args);
  return envInt("PROBE_VERB_RESULT", 0);
}

constexpr char kPrepare[] = "prepare";
constexpr char kImport[] = "import-saves";
constexpr char kExport[] = "export-save";
constexpr char kList[] = "list-saves";

}  // namespace

int main(int argc, char** argv) {
  GameInfo game;
  game.title = probe::kTitle;
  game.titleWord = "PROBE QUEST";
  game.id = probe::kId;
  game.envPrefix = probe::kPrefix;
  game.version = "v0.0.1-probe";
  game.bootElf = probe::kBootElf;
  game.bootElfSha1 = envOr("PROBE_BOOT_SHA1", "");
  game.plainReleaseAccepted = true;
  game.addSettingRows = &rows;
  game.defaultSettings = probe::kDefaultSettings;
  game.envDefaults = {{probe::kDefaultedVariable, "from-record"}};
  game.runGame = &boot;

  zant::launcher::VerbTable verbs;
  verbs.install = &install;
  verbs.check = &check;
  verbs.prepare = &listed<kPrepare>;
  verbs.patch = &patch;
  verbs.importSaves = &listed<kImport>;
  verbs.exportSave = &listed<kExport>;
  verbs.listSaves = &listed<kList>;
  verbs.window = &window;
  return zant::launcher::runMain(argc, argv, &game, verbs);
}
