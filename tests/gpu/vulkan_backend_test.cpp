/*
 * Checks Vulkan presentation in two steps: first the plain functions that pick a present mode,
 * format, extent and image count, then the real back end in a window on an X display. The
 * fixture's open makes the window and starts the video layer, frame wraps drawing between
 * beginFrame and endFrame, and captures made inside a frame are compared with expected pixels.
 * Captures have to be taken while a frame is open. Changes of size or vsync take effect at a
 * following frame, which the rebuild counter makes visible.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/video.h"
#include "gpu/vulkan_backend.h"
#include "platform/gl_texture.h"
#include "platform/input.h"
#include "platform/window.h"
#include "runtime/settings.h"
#include "tests/gpu/vulkan_test_kit.h"
#include "tests/platform/x_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace p = zant::platform;
namespace video = zant::video;

namespace {

TEST(VulkanSwapChainRules, PresentModes) {
  const auto I = VK_PRESENT_MODE_IMMEDIATE_KHR, M = VK_PRESENT_MODE_MAILBOX_KHR, F = VK_PRESENT_MODE_FIFO_KHR,
             R = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
  // Without vsync, mailbox wins wherever it stands in the list, then immediate, then FIFO. Relaxed
  // FIFO is passed over, and an empty list still gives FIFO, the mode Vulkan requires surfaces to
  // support. With vsync the answer is FIFO even if mailbox is offered.
  const struct {
    bool vsync;
    std::vector<VkPresentModeKHR> offered;
    VkPresentModeKHR chosen;
  } cases[] = {
      {false, {I, M, F, R}, M}, {false, {M, I, F}, M}, {false, {F, I}, I},
      {false, {F, R}, F},       {false, {}, F},        {true, {I, M, F}, F},
  };
  for (const auto& c : cases) EXPECT_EQ(video::chooseVulkanPresentMode(c.vsync, c.offered), c.chosen);
}

TEST(VulkanSwapChainRules, FormatExtentAndImageCount) {
  const VkSurfaceFormatKHR bgra{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      rgba{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      other{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  // The first 8-bit UNORM format in the offered order wins, so the sRGB one is skipped; writing
  // through that would re-encode the colours. With neither UNORM format on offer, the first entry
  // is taken.
  EXPECT_EQ(video::chooseVulkanSurfaceFormat({srgb, bgra}).format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(video::chooseVulkanSurfaceFormat({srgb, rgba, bgra}).format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(video::chooseVulkanSurfaceFormat({other, srgb}).format, other.format);

  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageExtent = {16, 16};
  caps.maxImageExtent = {1000, 800};
  caps.currentExtent = {0, 0};  // a window with nothing to show
  EXPECT_EQ(video::vulkanSwapChainExtent(caps, 640, 480).width, 0u);
  // This value is Vulkan's way of saying that the swap chain sets the size. The requested 2000x4
  // is then clamped to the limits above, giving 1000x16.
  caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  const VkExtent2D clamped = video::vulkanSwapChainExtent(caps, 2000, 4);
  EXPECT_EQ(clamped.width, 1000u);
  EXPECT_EQ(clamped.height, 16u);
  // A definite current extent wins over the requested 640x480.
  caps.currentExtent = {320, 200};
  EXPECT_EQ(video::vulkanSwapChainExtent(caps, 640, 480).width, 320u);

  // Three images are wanted, raised to the minimum and cut to the maximum: 1 becomes 3, 4 stays 4,
  // and a range of 2 to 2 gives 2. A maximum of 0 means no upper limit in Vulkan.
  const struct {
    uint32_t min, max, count;
  } counts[] = {{1, 0, 3}, {2, 8, 3}, {4, 0, 4}, {2, 2, 2}};
  for (const auto& c : counts) {
    caps.minImageCount = c.min;
    caps.maxImageCount = c.max;
    EXPECT_EQ(video::vulkanSwapChainImages(caps), c.count) << c.min << ".." << c.max;
  }
}

// The main window under Xvfb with "display.api" = vulkan, started as the
// program starts it.
class VulkanBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANT_REQUIRE_DISPLAY();
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    setenv("ZANT_GRAPHICS_API", "vulkan", 1);
    zant::settings::testing::reset();
    video::testing::reset();
  }
  void TearDown() override {
    // Runs before the window is closed, because a Vulkan surface must not outlive the native
    // window it was made for.
    video::testing::reset();
    p::closeWindow();
    unsetenv("ZANT_GRAPHICS_API");
    unsetenv("ZANT_SETTINGS");
    zant::settings::testing::reset();
  }
  // Opens the window and starts the back end; the printed lines come back.
  std::string open(int width, int height, bool hidden = true) {
    p::WindowFlags flags;
    flags.hidden = hidden;
    flags.resizable = true;
    // EXPECT instead of ASSERT because a fatal gtest assertion can stand only in a function that
    // returns void. After a failed open the start below still runs.
    EXPECT_TRUE(p::openWindow(width, height, "vulkan", flags));
    ::testing::internal::CaptureStderr();
    video::start();
    return ::testing::internal::GetCapturedStderr();
  }
  // Looked up afresh on each call, so no pointer is kept across a reset. It gives null both when
  // nothing is active and when the back end is of another class, so one null check covers both.
  video::Vulkan* vulkan() { return dynamic_cast<video::Vulkan*>(video::activeBackend()); }
  // One frame of the road: the frame drawn into the rectangle, then `during`
  // while it is open.
  void frame(const std::function<void()>& during = {}) {
    video::beginFrame();
    if (during) during();
    video::endFrame();
  }

  zant::test::TempDir dir;
};

// A frame whose pixels tell their position: red x, green y, blue 7.
std::vector<uint8_t> positionFrame(int w, int h) {
  // Coordinates are stored in single bytes, so positions are unique only up to 256 in each
  // direction; the 240x240 frame used below stays within that.
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* o = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      o[0] = uint8_t(x);
      o[1] = uint8_t(y);
      o[2] = 7;
      o[3] = 40;  // shown opaque whatever the frame says
    }
  return px;
}

TEST_F(VulkanBackendTest, StartsOnLavapipeAndShowsTheLetterboxedFrameExactly) {
  const std::string err = open(960, 720);
  // The lavapipe driver reports its device under the name llvmpipe, so that is the text to look
  // for.
  EXPECT_NE(err.find("[vulkan] llvmpipe ("), std::string::npos) << err;
  EXPECT_NE(err.find("[video] Vulkan\n"), std::string::npos) << err;
  ASSERT_NE(vulkan(), nullptr);
  EXPECT_EQ(video::graphicsApi(), 2);
  EXPECT_EQ(video::vulkanDevice(), &vulkan()->device());
  EXPECT_TRUE(vulkan()->hasSwapChain());
  EXPECT_TRUE(vulkan()->canCapture());
  EXPECT_EQ(vulkan()->device().swapChainFormat, VK_FORMAT_B8G8R8A8_UNORM);
  const auto* record = static_cast<const video::Vulkan::DeviceRecord*>(vulkan()->deviceInfo());
  EXPECT_EQ(record->device, &vulkan()->device());
  EXPECT_GE(record->imageCount, 3u);

  // 240 x 240 at three times its size, pillarboxed into the 960 x 720 window.
  const std::vector<uint8_t> source = positionFrame(240, 240);
  std::vector<uint8_t> shot;
  int sw = 0, sh = 0;
  // Uploads and draws in three frames but captures only in the last, so the comparison also covers
  // what earlier frames leave behind.
  for (int i = 0; i < 3; ++i)
    frame([&] {
      vulkan()->uploadFrame(source.data(), 240, 240);
      video::drawFrame(false, 240, 240, 120, 0, 720, 720, false);
      if (i == 2) {
        // A failed ASSERT leaves only this lambda, so the frame is still closed properly; the size
        // checks after the loop then stop the test.
        ASSERT_TRUE(video::captureBackBuffer(shot, sw, sh));
      }
    });
  ASSERT_EQ(sw, 960);
  ASSERT_EQ(sh, 720);
  int wrong = 0;
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) {
      uint8_t want[4] = {0, 0, 0, 255};
      // The picture is 720 wide, which leaves 120 columns of opaque black on either side: columns
      // 120 to 839 belong to the picture.
      if (x >= 120 && x < 840) {
        // Each source pixel covers a 3x3 block: window pixel (125, 10) comes from column 1, row 3,
        // so red 1, green 3, blue 7 is expected. Blending between neighbours would show up as a
        // mismatch.
        const uint8_t* s = &source[(size_t(y / 3) * 240 + size_t((x - 120) / 3)) * 4];
        want[0] = s[0];
        want[1] = s[1];
        want[2] = s[2];
      }
      const uint8_t* got = &shot[(size_t(y) * size_t(sw) + size_t(x)) * 4];
      // The count goes up on every mismatch, but only the first five are printed, so a shifted
      // picture does not flood the log. Bytes are compared red first although the swap chain
      // stores blue first, so the capture has to reorder them.
      if (std::memcmp(got, want, 4) != 0 && wrong++ < 5)
        ADD_FAILURE() << x << "," << y << ": " << int(got[0]) << " " << int(got[1]) << " " << int(got[2]) << " "
                      << int(got[3]);
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(VulkanBackendTest, OneRebuildPerDistinctSize) {
  open(320, 240);
  ASSERT_NE(vulkan(), nullptr);
  // Building the first swap chain counts as one, which is why the steps below begin at 2.
  EXPECT_EQ(vulkan()->rebuilds(), 1);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(vulkan()->rebuilds(), 1);
  const struct {
    int w, h;
    int rebuilds;
  } steps[] = {{400, 300, 2}, {400, 300, 2}, {320, 240, 3}};
  for (const auto& s : steps) {
    p::setWindowSize(s.w, s.h);
    // Waits up to about 200 ms for the new size to arrive. Frames drawn before that would still
    // use the old one, and the counter would say nothing about this step.
    for (int i = 0; i < 20 && (p::renderWidth() != s.w || p::renderHeight() != s.h); ++i) {
      p::pollInputEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(vulkan()->rebuilds(), s.rebuilds) << s.w << "x" << s.h;
    EXPECT_EQ(vulkan()->swapChainSize().width, uint32_t(s.w));
    EXPECT_EQ(vulkan()->swapChainSize().height, uint32_t(s.h));
  }
}

TEST_F(VulkanBackendTest, VsyncToggledTwiceRebuildsOnceWithTheFinalMode) {
  open(160, 120);
  ASSERT_NE(vulkan(), nullptr);
  EXPECT_EQ(vulkan()->presentMode(), VK_PRESENT_MODE_MAILBOX_KHR);  // lavapipe offers both
  frame();
  // Counting from here leaves out the rebuilds of the start and the first frame.
  const int before = vulkan()->rebuilds();
  video::setVsync(true);
  // The calls go on, off, on, so the end state differs from the starting one and needs exactly one
  // rebuild, not three.
  video::setVsync(false);
  video::setVsync(true);
  EXPECT_EQ(vulkan()->rebuilds(), before);  // nothing until the next frame
  frame();
  frame();
  EXPECT_EQ(vulkan()->rebuilds(), before + 1);
  EXPECT_EQ(vulkan()->presentMode(), VK_PRESENT_MODE_FIFO_KHR);
  video::setVsync(true);  // no change: no rebuild
  frame();
  EXPECT_EQ(vulkan()->rebuilds(), before + 1);
}

TEST_F(VulkanBackendTest, ACaptureMidFrameKeepsThePictureForLaterDrawing) {
  open(64, 32);
  ASSERT_NE(vulkan(), nullptr);
  const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 0};
  std::vector<uint8_t> first, second;
  int w = 0, h = 0;
  frame([&] {
    vulkan()->uploadFrame(red, 1, 1);
    video::drawFrame(false, 1, 1, 0, 0, 32, 32, false);
    ASSERT_TRUE(video::captureBackBuffer(first, w, h));
    // The first draw is already recorded when this upload replaces the frame's content, yet the
    // left square has to stay red.
    vulkan()->uploadFrame(blue, 1, 1);
    video::drawFrame(false, 1, 1, 32, 0, 32, 32, false);
    ASSERT_TRUE(video::captureBackBuffer(second, w, h));
  });
  ASSERT_EQ(w, 64);
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4), std::vector<uint8_t>(red, red + 4));
  // Pixel 40 lies in the right half, which has not been drawn at the first capture, so it is
  // opaque black. The second capture finds blue there, opaque despite the uploaded alpha of 0.
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 40 * 4, first.begin() + 41 * 4), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 4), std::vector<uint8_t>(red, red + 4));
  EXPECT_EQ(std::vector<uint8_t>(second.begin() + 40 * 4, second.begin() + 41 * 4),
            (std::vector<uint8_t>{0, 0, 255, 255}));
  // Outside a frame there is nothing to capture.
  EXPECT_FALSE(vulkan()->captureBackBuffer(first, w, h));
}

TEST_F(VulkanBackendTest, TheGpuFrameIsThePresentTargetAndItsReadBackIsOpaque) {
  open(64, 64);
  ASSERT_NE(vulkan(), nullptr);
  video::VulkanDevice& device = vulkan()->device();
  std::vector<uint8_t> bytes;
  int w = 0, h = 0;
  EXPECT_FALSE(vulkan()->readPresentedSurface(bytes, w, h));  // nothing presented yet
  {
    // What an executor's present copy leaves: target 0, shown.
    std::lock_guard<std::mutex> lock(device.presentLock);
    device.presentTargets[0] = device.createTexture(GpuDevice::TextureKind::ColourTarget, 4, 2);
    vulkan()->context().clear(device.presentTargets[0], 0.0f, 1.0f, 0.0f, 0.0f);
    // The frame below samples this image, so it has to be in a shader-readable layout before the
    // work is submitted.
    vulkan()->context().transition(device.presentTargets[0], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    vulkan()->context().submit();
    // Selects target 0 as the picture shown; until now the read back had nothing to return. The
    // block then ends and frees presentLock, which one thread cannot lock twice.
    device.presentIndex = 0;
  }
  ASSERT_TRUE(vulkan()->readPresentedSurface(bytes, w, h));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  for (size_t i = 0; i < bytes.size(); i += 4)
    EXPECT_EQ((std::vector<uint8_t>(bytes.begin() + long(i), bytes.begin() + long(i) + 4)),
              (std::vector<uint8_t>{0, 255, 0, 255}));
  std::vector<uint8_t> shot;
  frame([&] {
    // The leading true selects the GPU's own picture. Nothing was uploaded in this test, so green
    // can come only from the target cleared above.
    video::drawFrame(true, 4, 2, 0, 0, 64, 64, false);
    ASSERT_TRUE(video::captureBackBuffer(shot, w, h));
  });
  EXPECT_EQ((std::vector<uint8_t>(shot.begin() + 33 * 64 * 4, shot.begin() + 33 * 64 * 4 + 4)),
            (std::vector<uint8_t>{0, 255, 0, 255}));
  // The present lock is free again after the frame.
  EXPECT_TRUE(device.presentLock.try_lock());
  // The successful try_lock took the mutex, so it has to be given back before the device is torn
  // down.
  device.presentLock.unlock();
}

TEST_F(VulkanBackendTest, AClickOverThePictureReachesTheMainWindow) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  // Shown instead of hidden, because the test needs a window that can take the focus and lie under
  // the pointer.
  open(200, 150, false);
  ASSERT_NE(vulkan(), nullptr);
  const uint8_t grey[4] = {128, 128, 128, 255};
  // Makes no poll call of its own: the frames themselves have to bring in the input events. It
  // gives up after 200 frames, so a lost event fails the test instead of hanging it.
  auto pollUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      frame([&] {
        vulkan()->uploadFrame(grey, 1, 1);
        video::drawFrame(false, 1, 1, 0, 0, 200, 150, false);
      });
      if (done()) return true;
    }
    return false;
  };
  ASSERT_TRUE(pollUntil([] { return p::windowFocused(); }));
  int x = 0, y = 0;
  p::windowPosition(&x, &y);
  auto& server = zant::test::XServer::instance();
  // The server works in screen coordinates, so the window's position is added; 100, 75 is the
  // middle of the 200x150 window.
  server.moveTo(x + 100, y + 75);
  server.button(1, true);
  // X numbers the left button 1, while the window layer counts it as 0.
  EXPECT_TRUE(pollUntil([] { return p::mouseButtonDown(0); }));
  server.button(1, false);
  EXPECT_TRUE(pollUntil([] { return !p::mouseButtonDown(0); }));
}

TEST_F(VulkanBackendTest, AFailedCreateLeavesTheWindowToOpenGl) {
  // Has to be armed before open, because the start inside it makes the swap chain.
  video::testing::failNextVulkanSwapChain();
  const std::string err = open(96, 64);
  EXPECT_NE(err.find("[video] Vulkan could not start (no swap chain): drawing with OpenGL\n"), std::string::npos)
      << err;
  EXPECT_EQ(video::activeBackend(), nullptr);
  EXPECT_EQ(video::graphicsApi(), 0);
  EXPECT_EQ(video::vulkanDevice(), nullptr);
  // OpenGL draws in the same window.
  p::beginDrawing();
  p::clearBackground({0, 200, 0, 255});
  // Read before endDrawing, since the content of an OpenGL back buffer is undefined after a swap.
  const std::vector<uint8_t> screen = p::readScreenPixels();
  p::endDrawing();
  ASSERT_EQ(screen.size(), size_t(96 * 64 * 4));
  // Takes the middle pixel, row 32 and column 48, which lies 4 * (32 * 96 + 48) = 12480 bytes in.
  EXPECT_EQ((std::vector<uint8_t>(screen.begin() + 4 * (32 * 96 + 48), screen.begin() + 4 * (32 * 96 + 48) + 4)),
            (std::vector<uint8_t>{0, 200, 0, 255}));
  // Nothing of the failed start is left on the window: Vulkan starts there
  // afterwards.
  video::testing::reset();
  ::testing::internal::CaptureStderr();
  // Called directly instead of through open, because the window of the failed start has to be the
  // one that is used again.
  video::start();
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(vulkan(), nullptr);
  EXPECT_TRUE(vulkan()->hasSwapChain());
  frame();
}

}  // namespace
