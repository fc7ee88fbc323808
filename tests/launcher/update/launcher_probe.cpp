// A program on the launcher driver with a made-up game whose version is fixed
// when it is built (ZANT_PROBE_VERSION): the end-to-end update tests install
// one build over another and watch the new one start. Its only additions to
// the program's own start are the update's test seams, from its environment,
// and a window clock of 1/60 s a frame, so that its screenshot at frame 80
// shows the toast however loaded the machine is:
//   UPDATE_PROBE_CA      the only CA the download trusts
//   UPDATE_PROBE_PREFIX  the start of every acceptable archive address
#include <cstdlib>

#include "launcher/driver.h"
#include "launcher/update/https.h"
#include "launcher/window/look.h"
#include "runtime/game_info.h"

int main(int argc, char** argv) {
  static GameInfo game;
  game.title = "Testing Quest 2";
  game.titleWord = "TESTING";
  game.titleNumber = "2";
  game.id = "testingquest2";
  game.envPrefix = "SKORVANHEL2";
  game.version = ZANT_PROBE_VERSION;
  game.bootElf = "SLUS_999.17";
  game.bootElfSha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";  // an empty file
  game.updateRepository = "acme/game";
  static zant::launcher::testing::UpdateSeam seam;
  if (const char* ca = std::getenv("UPDATE_PROBE_CA")) seam.caFile = ca;
  if (const char* prefix = std::getenv("UPDATE_PROBE_PREFIX")) seam.downloadPrefix = prefix;
  zant::launcher::testing::setUpdateSeam(&seam);
  zant::launcher::look::testing::setFixedFrameStep(1.0f / 60.0f);
  return zant::launcher::runMain(argc, argv, &game);
}
