// The picture choice's cost per vertical blank when nothing changes: the
// follow-the-window step, the screens' up test and the comparison with the
// last choice, in a widened scene and with nothing widened. The aim is below
// 1 us a vertical blank.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gamemodule/picture.h"
#include "runtime/function_table.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "tests/support/dma_peers.h"
#include "tests/support/guest_doubles.h"

namespace {

using namespace zant::test;

// Times repeated trackScreens calls on a runtime where empty functions stand in for the guest's
// camera, view, projection and screen code. Bench resets the picture state, fills the function
// table, installs the widescreen code and sets a 1920 x 1080 window. The wide case then plays a
// scene set-up through the table and lets trackScreens settle before the loop; the other fixes the
// aspect at 4:3 and sets up no scene.
void standIn(uint8_t*, R5900Context*, PS2Runtime*) {}
void ignoreBlock(const GsViewParams&) {}

struct Bench {
  Bench() {
    dmaPeers().reset();
    dmaPeers().countOnly = true;
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    auto owned = std::make_unique<SchedulerDouble>();
    // The runtime takes ownership on the next line, so this plain pointer is kept for setting the
    // frame number later; it must not be used after the runtime is gone.
    scheduler = owned.get();
    runtime->setScheduler(std::move(owned));
    skorvanhel2::testing::resetPictureState();
    skorvanhel2::testing::setViewBlockSink(&ignoreBlock);
    for (uint32_t f : {skorvanhel2::kCameraSetupFunction, skorvanhel2::kViewSetupFunction,
                       skorvanhel2::kScreenProjectionFunction})
      define(f, &standIn);
    for (const skorvanhel2::ScreenRow& row : skorvanhel2::kScreens) define(row.function, &standIn);
    skorvanhel2::installWidescreen(*runtime);
    zant::host::windowWidth.store(1920);
    zant::host::windowHeight.store(1080);
  }
  // The function table is static and outlives this runtime, so each address registered through
  // define is cleared again before the next Bench fills it.
  ~Bench() {
    for (uint32_t pc : registered) PS2Runtime::setFunction(pc, nullptr);
    skorvanhel2::testing::setViewBlockSink(nullptr);
  }
  void define(uint32_t pc, GuestFunction fn) {
    PS2Runtime::setFunction(pc, fn);
    registered.push_back(pc);
  }
  void call(uint32_t function, uint32_t object) {
    ctx.pc = function;
    // Register 4 carries the guest function's first argument, here the guest address of the camera
    // or view object.
    ctx.r[4].u64[0] = object;
    ps2_runtime::guestTableEntry(function)(runtime->memory.rdram, &ctx, runtime.get());
  }
  // The game sets up a 4:3 camera and its view on two vertical blanks.
  void setUpScene(uint64_t frame) {
    const float pair[2] = {320.0f, 240.0f};
    std::memcpy(runtime->memory.rdram + 0x200000 + skorvanhel2::kCameraWidthOffset, pair, 8);
    const float view[2] = {640.0f, 480.0f};
    std::memcpy(runtime->memory.rdram + 0x210000 + skorvanhel2::kViewWidthOffset, view, 8);
    // For frame = 10 the camera and view are set up at frame 9 and the view again at frame 10. The
    // frame must be at least 1, because the subtraction is unsigned and would wrap at 0.
    scheduler->frames = frame - 1;
    call(skorvanhel2::kCameraSetupFunction, 0x200000);
    call(skorvanhel2::kViewSetupFunction, 0x210000);
    scheduler->frames = frame;
    call(skorvanhel2::kViewSetupFunction, 0x210000);
  }
  std::unique_ptr<PS2Runtime> runtime;
  SchedulerDouble* scheduler = nullptr;
  R5900Context ctx;
  std::vector<uint32_t> registered;
};

void BM_PictureChoice_WideSceneUnchanged(benchmark::State& state) {
  Bench b;
  skorvanhel2::setAutoAspect(true);
  skorvanhel2::trackScreens(9);  // the target follows the window
  b.setUpScene(10);
  skorvanhel2::trackScreens(10);
  // Without a widened scene the loop would time the same case as the other benchmark, so the run
  // is marked as an error instead.
  if (!(skorvanhel2::appliedAspect() > 0.0f)) state.SkipWithError("the scene is not widened");
  for (auto _ : state) {
    // The frame number stays at 11, so from the second pass on each call repeats the one before
    // with nothing changed.
    skorvanhel2::trackScreens(11);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureChoice_WideSceneUnchanged);

void BM_PictureChoice_NothingWidened(benchmark::State& state) {
  Bench b;
  skorvanhel2::setFixedAspect(4.0f / 3.0f);
  skorvanhel2::trackScreens(10);
  for (auto _ : state) {
    skorvanhel2::trackScreens(11);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureChoice_NothingWidened);

}  // namespace

BENCHMARK_MAIN();
