// PS2Runtime::run presenting through Vulkan on lavapipe: a present copy of
// the Vulkan executor on the renderer's worker is shown in the window, and
// the frame dump (the presented surface) and the window dump (the back
// buffer) hold what the OpenGL road's hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ee/ee_scheduler.h"
#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/gs_gpu_renderer.h"
#include "gpu/gs_gpu_vulkan_executor.h"
#include "gpu/video.h"
#include "gpu/vulkan_device.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "shell/frame_dump.h"
#include "tests/platform/x_server.h"
#include "tests/support/quiet_gs_backend.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

// The window dump is read once per process, before the first frame.
const bool windowDumps = [] { return setenv("ZANT_WINDOW_DUMP", "1", 1) == 0; }();

constexpr uint32_t kEntry = 0x100008;

void patientGuest(uint8_t*, R5900Context*, PS2Runtime* runtime) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ps2_runtime::checkYield(runtime, 294912);
}

// A CPU picture of 512 x 448, shown until the GPU's surface replaces it.
class GreyFrames final : public zant::test::QuietGsBackend {
 public:
  FrameImage outputFrame(const DisplayParams&) override {
    FrameImage f;
    f.width = 512;
    f.height = 448;
    f.rgba.assign(size_t(640) * 448 * 4, 90);
    return f;
  }
};

std::string rawRgba(const std::string& png) {
  auto r = zant::test::runProcess("/usr/bin/ffmpeg",
                                  {"ffmpeg", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

struct Hooks {
  std::function<void(PS2Runtime*, int)> onFrame;
  int frames = 0;
};

void onInitialised(PS2Runtime*, void*) {}  // the frame hook runs only after it
void onFrame(PS2Runtime* runtime, void* user) {
  auto* h = static_cast<Hooks*>(user);
  if (h->onFrame) h->onFrame(runtime, ++h->frames);
}

TEST(RunLoopVulkan, APresentCopyOfTheVulkanExecutorIsShownAndDumped) {
  if (!zant::test::XServer::instance().available()) GTEST_SKIP() << zant::test::XServer::instance().why();
  ASSERT_TRUE(windowDumps);
  zant::test::TempDir dir;
  setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
  setenv("ZANT_WINDOW_HIDDEN", "1", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("ZANT_GRAPHICS_API", "vulkan", 1);
  FrameDumpConfig dumps;
  dumps.directory = dir.file("dumps");
  dumps.everyFrames = 1;
  std::filesystem::create_directory(dumps.directory);
  zant::debug::testing::setFrameDumpConfig(dumps);

  GreyFrames frames;
  Hooks hooks;
  uint64_t presentedAt = 0, lastEmulated = 0;
  bool vulkanPresented = false;
  std::unique_ptr<GSGpu::Renderer> renderer;
  std::vector<std::shared_ptr<GSGpu::Reading::State>> copies;
  hooks.onFrame = [&](PS2Runtime* rt, int frame) {
    if (frame > 600) zant::host::quitRequested.store(true);
    const uint64_t emulated = rt->eeScheduler()->frameCount();
    if (!renderer && frame >= 3 && emulated >= 1) {
      vulkanPresented = zant::video::graphicsApi() == 2 && GSGpu::ensureSecondGlContext();
      if (!vulkanPresented) {
        zant::host::quitRequested.store(true);
        return;
      }
      renderer = GSGpu::Renderer::startWith([] { return GSGpu::vulkan::makeVulkanExecutor(); });
      GSGpu::Command& define = renderer->appendCommand(GSGpu::Op::DefineSurface);
      define.surface = 1, define.width = 320, define.height = 240;
      std::vector<uint8_t>& bytes = renderer->state().batch.bytes;
      for (int i = 0; i < 320 * 240; ++i) bytes.insert(bytes.end(), {30, 160, 220, 0});
      GSGpu::Command& rows = renderer->appendCommand(GSGpu::Op::WriteColorRows);
      rows.surface = 1, rows.width = 320, rows.height = 240, rows.length = bytes.size();
      presentedAt = emulated;
    }
    // Not waited for here: the hook runs while the back end holds the
    // present lock for the frame being drawn, which the copy needs.
    if (renderer && !zant::host::quitRequested.load()) copies.push_back(renderer->requestPresentCopy(1, 0, 0, 320, 240));
    lastEmulated = emulated;
    if (presentedAt != 0 && emulated >= presentedAt + 4) zant::host::quitRequested.store(true);
  };
  {
    PS2Runtime runtime;
    runtime.setHostHooks(&onInitialised, &onFrame, nullptr, &hooks);
    ASSERT_TRUE(runtime.initialize("run loop vulkan test"));
    runtime.gs.backend = &frames;
    PS2Runtime::setFunction(kEntry, &patientGuest);
    runtime.mainContext.pc = kEntry;
    runtime.run();
    GSGpu::destroyRenderer(renderer);
    PS2Runtime::setFunction(kEntry, nullptr);
  }
  GSGpu::publishPresentedFrame({});
  zant::debug::testing::setFrameDumpConfig(FrameDumpConfig{});
  zant::host::quitRequested.store(false);
  unsetenv("ZANT_GRAPHICS_API");
  ASSERT_TRUE(vulkanPresented) << "Vulkan did not start";
  ASSERT_FALSE(copies.empty());
  for (auto& copy : copies) {
    copy->wait();
    EXPECT_TRUE(copy->ok);
  }

  // The frame dump: the presented surface, opaque as the OpenGL road's.
  const std::string surface = rawRgba(zant::debug::dumpFileName(dumps.directory, 'f', presentedAt + 2));
  ASSERT_EQ(surface.size(), size_t(320) * 240 * 4);
  for (size_t i = 0; i < surface.size(); i += 4 * 997)
    ASSERT_EQ(surface.substr(i, 4), std::string("\x1E\xA0\xDC\xFF", 4)) << i / 4;
  // The window dump of that frame: the surface over the whole 960 x 720
  // window (4:3), in RGBA order.
  const std::string window = rawRgba(zant::debug::dumpFileName(dumps.directory, 'w', presentedAt + 2));
  ASSERT_EQ(window.size(), size_t(960) * 720 * 4);
  for (const size_t at : {size_t(10) * 960 + 10, size_t(360) * 960 + 480, size_t(700) * 960 + 950})
    EXPECT_EQ(window.substr(at * 4, 4), std::string("\x1E\xA0\xDC\xFF", 4)) << at;
  // Before the GPU presented, the CPU picture was dumped.
  EXPECT_EQ(rawRgba(zant::debug::dumpFileName(dumps.directory, 'f', 1)).size(), size_t(512) * 448 * 4);
  zant::video::testing::reset();
  GSGpu::testing::reset();
}

}  // namespace
