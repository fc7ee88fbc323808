#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpu/d3d12_device.h"
#include "gpu/gs_gpu_context.h"
#include "gpu/video.h"
#include "gpu/vulkan_device.h"
#include "platform/window.h"
#include "runtime/settings.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace p = zant::platform;
namespace video = zant::video;

namespace {

// A presentation back end that starts, or not.
class StubBackend : public video::Backend {
 public:
  explicit StubBackend(bool starts) : starts_(starts) {}
  bool create(void*, int, int, std::string& error) override {
    if (!starts_) error = "no device";
    return starts_;
  }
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

 private:
  bool starts_;
};

class SecondContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    unsetenv("ZANT_GRAPHICS_API");
    zant::settings::testing::reset();
    video::testing::reset();
    GSGpu::testing::reset();
  }
  void TearDown() override {
    GSGpu::testing::reset();
    p::closeWindow();
    unsetenv("ZANT_GRAPHICS_API");
    zant::settings::testing::reset();
    video::testing::reset();
  }
  bool ensure(std::string& err) {
    ::testing::internal::CaptureStderr();
    const bool made = GSGpu::ensureSecondGlContext();
    err = ::testing::internal::GetCapturedStderr();
    return made;
  }
  zant::test::TempDir dir;
};

// Without the main window the answer is no, silently, and the context is
// made once the window is there.
TEST_F(SecondContextTest, WithoutTheMainWindowThereIsNoneUntilItOpens) {
  std::string err;
  EXPECT_FALSE(ensure(err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(ensure(err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(GSGpu::secondGlContext(), nullptr);
  ZANT_REQUIRE_DISPLAY();
  p::WindowFlags flags;
  flags.hidden = true;
  ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
  EXPECT_TRUE(ensure(err));
  EXPECT_EQ(err, "");
  EXPECT_NE(GSGpu::secondGlContext(), nullptr);
}

// Made once, on a hidden window of its own; a texture of the main context is
// visible from it on another thread.
TEST_F(SecondContextTest, SharesObjectsWithTheMainWindowsContext) {
  ZANT_REQUIRE_DISPLAY();
  p::WindowFlags flags;
  flags.hidden = true;
  ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glFinish();

  std::string err;
  ASSERT_TRUE(ensure(err));
  EXPECT_EQ(err, "");
  p::SharedGlContext* second = GSGpu::secondGlContext();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(ensure(err));
  EXPECT_EQ(GSGpu::secondGlContext(), second);

  bool visible = false;
  std::thread worker([&] {
    second->makeCurrent();
    visible = glIsTexture(texture) == GL_TRUE;
    second->release();
  });
  worker.join();
  EXPECT_TRUE(visible);
}

// With Vulkan presenting, the answer is whether its device was published: a
// stub back end publishes none, the real one on lavapipe does.
TEST_F(SecondContextTest, WithVulkanTheAnswerIsItsPublishedDevice) {
  ZANT_REQUIRE_DISPLAY();
  p::WindowFlags flags;
  flags.hidden = true;
  ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
  setenv("ZANT_GRAPHICS_API", "vulkan", 1);
  zant::settings::testing::reset();
  for (bool stub : {true, false}) {
    SCOPED_TRACE(stub ? "stub back end" : "Vulkan back end");
    video::testing::reset();
    if (stub)
      video::testing::setBackendFactory([](video::GraphicsApi) { return std::make_unique<StubBackend>(true); });
    ::testing::internal::CaptureStderr();
    video::start();
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(video::activeBackend(), nullptr);
    EXPECT_EQ(video::vulkanDevice() != nullptr, !stub);
    std::string err;
    EXPECT_EQ(ensure(err), !stub);
    EXPECT_EQ(err, "");
    EXPECT_EQ(GSGpu::secondGlContext(), nullptr);
  }
  video::testing::reset();
  EXPECT_EQ(video::vulkanDevice(), nullptr);
}

// With Direct3D 12 presenting, the answer is whether its device was
// published: a back end that starts without publishing one gives false, and
// no second OpenGL context is opened. This build's own back end does not
// start, so the window's OpenGL context is used and the second context is.
TEST_F(SecondContextTest, WithDirect3D12TheAnswerIsItsPublishedDevice) {
  ZANT_REQUIRE_DISPLAY();
  p::WindowFlags flags;
  flags.hidden = true;
  ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
  setenv("ZANT_GRAPHICS_API", "d3d12", 1);
  zant::settings::testing::reset();
  video::testing::setBackendFactory([](video::GraphicsApi) { return std::make_unique<StubBackend>(true); });
  ::testing::internal::CaptureStderr();
  video::start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[video] Direct3D 12\n");
  ASSERT_EQ(video::graphicsApi(), uint8_t(video::GraphicsApi::Direct3D12));
  EXPECT_EQ(video::d3d12Device(), nullptr);
  std::string err;
  EXPECT_FALSE(ensure(err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(GSGpu::secondGlContext(), nullptr);

  video::testing::reset();
  GSGpu::testing::reset();
  ::testing::internal::CaptureStderr();
  video::start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[video] Direct3D 12 could not start (not in this build): drawing with OpenGL\n");
  EXPECT_EQ(video::graphicsApi(), 0);
  EXPECT_TRUE(ensure(err));
  EXPECT_NE(GSGpu::secondGlContext(), nullptr);
}

}  // namespace
