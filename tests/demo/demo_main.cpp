// The demo game's program: the product's road from `main` through the
// launcher driver and the boot callback, with the demo guest program's
// translated code in the function table and two of its calls served by the
// host: the display back end that draws the demo's pattern, and a host wait.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "guest/demo/guest_code.h"
#include "gs/gs_backend.h"
#include "tests/support/quiet_gs_backend.h"
#include "launcher/driver.h"
#include "runtime/boot.h"
#include "runtime/game_info.h"
#include "runtime/ps2_runtime.h"
#include "tests/demo/demo_pattern.h"

namespace {

// A GS back end that draws nothing and shows the demo's pattern of the
// frame, from the display registers the run loop hands it.
class PatternBackend final : public zant::test::QuietGsBackend {
 public:
  FrameImage outputFrame(const DisplayParams& params) override {
    FrameImage image;
    // Nothing is shown until the game switched a read circuit on.
    if ((params.pmode & 3) == 0) return image;
    image.width = demo::kFrameWidth;
    image.height = demo::kFrameHeight;
    image.rgba = demo::pattern(params.bgcolor, params.vblankCount, 640);
    return image;
  }
};

void returnToCaller(R5900Context* ctx) { ctx->pc = ctx->r[31].u32[0]; }

void attachDisplay(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  static PatternBackend backend;
  std::lock_guard<std::recursive_mutex> registers(runtime->gs.gifMutex);
  std::lock_guard<std::mutex> output(runtime->gs.presentMutex);
  runtime->gs.backend = &backend;
  returnToCaller(ctx);
}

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
  serveFromHost("display_attach", &attachDisplay);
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
