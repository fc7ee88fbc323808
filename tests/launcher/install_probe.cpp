// The driver with its real verbs, for a game record that describes the
// synthetic test disc. The record's digests and sizes come from the file
// named by PROBE_GAME_FILE (key=value lines, "file=<name> <size> <sha1>" for
// each file of the variant); PROBE_PATCH_NEEDED makes it the record of a port
// that takes only the variant; PROBE_SETLOCALE makes the process take the
// locale of its environment first; PROBE_STARTED gives the record a boot
// callback that writes its arguments into the file it names and answers 0.
#include <clocale>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher/driver.h"
#include "runtime/game_info.h"
#include "tests/launcher/install_game.h"

namespace {

std::deque<std::string> texts;  // the record's texts live as long as the process

const char* keep(const std::string& s) {
  texts.push_back(s);
  return texts.back().c_str();
}

int boot(int argc, char** argv) {
  std::ofstream out(std::getenv("PROBE_STARTED"), std::ios::binary);
  for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("PROBE_SETLOCALE")) std::setlocale(LC_ALL, "");
  GameInfo game;
  game.title = zant::test::kTitle;
  game.titleWord = "TESTING QUEST";
  game.id = "testquest";
  game.envPrefix = "TESTQUEST";
  game.version = "v0.0.1-test";
  game.serial = "SLUS-99917";
  game.region = "US";
  game.bootElf = zant::test::kBootName;
  game.plainReleaseAccepted = std::getenv("PROBE_PATCH_NEEDED") == nullptr;
  game.defaultSettings = zant::test::kDefaultSettings;
  if (std::getenv("PROBE_STARTED")) game.runGame = boot;
  GameVariant v;
  v.label = zant::test::kVariantLabel;
  v.key = zant::test::kVariantKey;
  v.settingsLine = "game.voices=japanese";
  v.patchFile = zant::test::kPatchName;

  const char* file = std::getenv("PROBE_GAME_FILE");
  std::ifstream in(file ? file : "");
  std::string line;
  const char* needed[4] = {"", "0", "", "0"};
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "bootSha1") game.bootElfSha1 = keep(value);
    else if (key == "neededBootSha1") needed[0] = keep(value);
    else if (key == "neededPatchSize") needed[1] = keep(value);
    else if (key == "neededPatchSha1") needed[2] = keep(value);
    else if (key == "neededBootSize") needed[3] = keep(value);
    else if (key == "patchSize") v.patchSize = std::stoull(value);
    else if (key == "patchSha1") v.patchSha1 = keep(value);
    else if (key == "sourceSize") v.sourceSize = std::stoull(value);
    else if (key == "sourceMd5") v.sourceMd5 = keep(value);
    else if (key == "file") {
      std::istringstream parts(value);
      std::string name, sha1;
      uint64_t size = 0;
      parts >> name >> size >> sha1;
      v.files.push_back(GameFile{keep(name), size, keep(sha1)});
    }
  }
  if (!game.plainReleaseAccepted) {
    // The port that takes only the variant, whose patch changes the boot file.
    v.bootElfSha1 = needed[0];
    v.patchSize = std::stoull(needed[1]);
    v.patchSha1 = needed[2];
    v.files.push_back(GameFile{game.bootElf, std::stoull(needed[3]), needed[0]});
  }
  game.variants = {v};
  return zant::launcher::runMain(argc, argv, &game);
}
