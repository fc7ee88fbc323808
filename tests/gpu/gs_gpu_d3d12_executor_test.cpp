#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gpu/d3d12_device.h"
#include "gpu/gs_gpu_d3d12_executor.h"
#include "gpu/gs_gpu_renderer.h"
#include "gpu/video.h"
#include "runtime/settings.h"
#include "tests/support/temp_dir.h"

namespace video = zant::video;

namespace {

// A back end that starts without publishing a device, as a Direct3D 12 one
// whose device is still to come would.
class StartingBackend : public video::Backend {
 public:
  bool create(void*, int, int, std::string&) override { return true; }
  void resize(int, int) override {}
  void setVsync(bool) override {}
  void uploadFrame(const uint8_t*, int, int) override {}
  void beginFrame(bool) override {}
  void drawFrame(bool, float, float, float, float, float, float, bool) override {}
  void endFrame() override {}
  bool readPresentedSurface(std::vector<uint8_t>&, int&, int&) override { return false; }
  bool captureBackBuffer(std::vector<uint8_t>&, int&, int&) override { return false; }
  const void* deviceInfo() const override { return nullptr; }
  void* commandList() override { return nullptr; }
};

class D3d12ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    unsetenv("ZANT_GRAPHICS_API");
    zant::settings::testing::reset();
    video::testing::reset();
  }
  void TearDown() override {
    video::publishD3d12Device(nullptr);
    unsetenv("ZANT_GRAPHICS_API");
    unsetenv("ZANT_SETTINGS");
    zant::settings::testing::reset();
    video::testing::reset();
  }
  zant::test::TempDir dir;
};

// With Direct3D 12 presenting, the renderer gets the Direct3D 12 executor,
// which starts only on a published device it can record on.
TEST_F(D3d12ExecutorTest, ChosenForDirect3D12AndStartsOnlyOnAWorkingDevice) {
  setenv("ZANT_GRAPHICS_API", "dx12", 1);
  zant::settings::testing::reset();
  video::testing::setBackendFactory([](video::GraphicsApi) { return std::make_unique<StartingBackend>(); });
  ::testing::internal::CaptureStderr();
  video::start();
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(video::graphicsApi(), uint8_t(video::GraphicsApi::Direct3D12));

  std::unique_ptr<GSGpu::Executor> executor = GSGpu::makeExecutorForApi();
  ASSERT_NE(executor, nullptr);
  auto* d3d12 = dynamic_cast<GSGpu::d3d12::D3d12Executor*>(executor.get());
  ASSERT_NE(d3d12, nullptr);
  EXPECT_FALSE(d3d12->start());  // nothing published

  video::D3d12Device uncreated;  // published, but it has no device to record on
  video::publishD3d12Device(&uncreated);
  GSGpu::d3d12::D3d12Executor second;
  EXPECT_FALSE(second.start());
  EXPECT_FALSE(second.context().recording());
}

}  // namespace
