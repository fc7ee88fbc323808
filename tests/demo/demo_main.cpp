// The demo game's program: the product's road from `main` through the
// launcher driver and the boot callback, with the demo guest program's
// translated code in the function table and one of its calls served by the
// host: a host wait. Its picture is the one the guest uploads, shown by the
// runtime's own GS back end.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "guest/demo/guest_code.h"
#include "launcher/driver.h"
#include "runtime/boot.h"
#include "runtime/game_info.h"
#include "runtime/ps2_runtime.h"

namespace {

void returnToCaller(R5900Context* ctx) { ctx->pc = ctx->r[31].u32[0]; }

// With DEMO_STUCK_HOST_WAIT set the wait ignores every stop request for 30 s.
void hostWait(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  if (std::getenv("DEMO_STUCK_HOST_WAIT")) std::this_thread::sleep_for(std::chrono::seconds(30));
  returnToCaller(ctx);
}

void serveFromHost(const char* name, GuestFunction function) {
  for (uint32_t i = 0; i < zt_demo::kFunctionCount; ++i)
    if (std::string(zt_demo::kFunctions[i].name) == name) PS2Runtime::setFunction(zt_demo::kFunctions[i].entry, function);
}

}  // namespace

int main(int argc, char** argv) {
  serveFromHost("host_wait", &hostWait);

  GameInfo game;
  game.title = "Zant demo";
  game.titleWord = "ZANT";
  game.titleNumber = "demo";
  game.id = "zantdemo";
  game.envPrefix = "ZANTDEMO";
  game.version = "v0.0.0-test";
  game.serial = "TEST-00001";
  game.region = "US";
  game.bootElf = "DEMO.ELF";
  game.runGame = &skorvanhel2::runGame;
  return zant::launcher::runMain(argc, argv, &game);
}
