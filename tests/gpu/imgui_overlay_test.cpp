#include "gpu/imgui_overlay.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/video.h"
#include "gpu/vulkan_backend.h"
#include "gpu/vulkan_overlay.h"
#include "platform/gl_texture.h"
#include "platform/imgui_glue.h"
#include "platform/window.h"
#include "runtime/settings.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace p = zant::platform;
namespace video = zant::video;

namespace {

constexpr int kWidth = 320, kHeight = 240;
// The game picture under the overlay: one colour over the whole window.
constexpr uint8_t kFrame[4] = {30, 90, 150, 255};
constexpr uint8_t kRed[3] = {250, 40, 20};

// A fixed window with text, an opaque rectangle and a half-transparent one.
void drawScene() {
  ImGui::SetNextWindowPos(ImVec2(40, 30));
  ImGui::SetNextWindowSize(ImVec2(180, 120));
  ImGui::Begin("Overlay", nullptr, ImGuiWindowFlags_NoSavedSettings);
  ImGui::Text("Skorvanhel 2");
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(60, 90), ImVec2(110, 130), IM_COL32(kRed[0], kRed[1], kRed[2], 255));
  list->AddRectFilled(ImVec2(130, 90), ImVec2(200, 130), IM_COL32(20, 200, 60, 128));
  ImGui::End();
}

const uint8_t* at(const std::vector<uint8_t>& px, int x, int y) {
  return &px[(size_t(y) * size_t(kWidth) + size_t(x)) * 4];
}

// Pixels where the APIs must agree: the frame outside, the title bar, the
// window's background, both rectangles and a row through the text.
struct Probe {
  int x, y;
};
constexpr Probe kProbes[] = {{10, 10}, {300, 220}, {120, 36}, {45, 140}, {85, 110},
                             {165, 110}, {210, 80}, {50, 58}, {60, 58}, {70, 58}};

void expectPicture(const std::vector<uint8_t>& px, const char* api) {
  ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4) << api;
  for (const Probe& outside : {Probe{10, 10}, Probe{300, 220}, Probe{230, 100}})
    for (int c = 0; c < 3; ++c) EXPECT_EQ(at(px, outside.x, outside.y)[c], kFrame[c]) << api << " outside";
  for (int c = 0; c < 3; ++c) EXPECT_EQ(at(px, 85, 110)[c], kRed[c]) << api << " opaque rectangle";
  // Half green over the dark background: more green than the background,
  // less than the colour itself.
  const uint8_t* half = at(px, 165, 110);
  const uint8_t* background = at(px, 45, 140);
  EXPECT_GT(half[1], background[1] + 60) << api;
  EXPECT_LT(half[1], 200) << api;
  // The background is dark and almost opaque: the frame's blue barely shows.
  EXPECT_LT(background[2], 40) << api;
  EXPECT_GT(background[2], 8) << api;
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANT_REQUIRE_DISPLAY();
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    video::testing::reset();
  }
  void TearDown() override {
    close();
    unsetenv("ZANT_GRAPHICS_API");
    unsetenv("ZANT_SETTINGS");
    zant::settings::testing::reset();
  }
  void open(const char* api) {
    if (api) setenv("ZANT_GRAPHICS_API", api, 1);
    ASSERT_TRUE(p::openWindow(kWidth, kHeight, "overlay", {.alwaysRun = true, .hidden = true}));
    video::start();
    ASSERT_TRUE(p::gui::beginInit());
    ASSERT_TRUE(p::gui::endInit());
  }
  void close() {
    video::imguiOverlayShutdown();
    p::gui::shutdown();
    video::testing::reset();
    p::closeWindow();
  }
  video::Vulkan* vulkan() { return dynamic_cast<video::Vulkan*>(video::activeBackend()); }

  // One OpenGL frame: the picture, the overlay, the pixels read back.
  std::vector<uint8_t> openGlFrame() {
    p::beginDrawing();
    p::clearBackground({kFrame[0], kFrame[1], kFrame[2], 255});
    video::imguiOverlayNewFrame();
    drawScene();
    video::imguiOverlayRender();
    std::vector<uint8_t> px = p::readScreenPixels();
    p::endDrawing();
    return px;
  }
  // One Vulkan frame through the back end; ready false: a minimised window.
  std::vector<uint8_t> vulkanFrame(bool ready = true) {
    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = kFrame[i % 4];
    video::Vulkan* backend = vulkan();
    backend->beginFrame(ready);
    backend->uploadFrame(frame.data(), kWidth, kHeight);
    backend->drawFrame(false, kWidth, kHeight, 0, 0, kWidth, kHeight, false);
    video::imguiOverlayNewFrame();
    drawScene();
    video::imguiOverlayRender();
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    if (ready) {
      EXPECT_TRUE(backend->captureBackBuffer(px, w, h));
    }
    backend->endFrame();
    return px;
  }

  zant::test::TempDir dir;
};

TEST_F(OverlayTest, SameWindowOnOpenGlAndVulkan) {
  open(nullptr);
  ASSERT_EQ(video::graphicsApi(), 0);
  std::vector<uint8_t> gl;
  for (int i = 0; i < 3; ++i) gl = openGlFrame();
  EXPECT_EQ(video::imguiOverlayRenderer(), 0);  // OpenGL has none of its own
  expectPicture(gl, "OpenGL");
  close();

  open("vulkan");
  ASSERT_NE(vulkan(), nullptr);
  ASSERT_EQ(video::graphicsApi(), 2);
  std::vector<uint8_t> vk;
  for (int i = 0; i < 3; ++i) vk = vulkanFrame();
  EXPECT_EQ(video::imguiOverlayRenderer(), 2);
  ASSERT_NE(video::imguiOverlayVulkanRenderer(), nullptr);
  EXPECT_EQ(video::imguiOverlayVulkanRenderer()->pipelineFormat(), vulkan()->device().swapChainFormat);
  expectPicture(vk, "Vulkan");
  ASSERT_EQ(vk.size(), gl.size());
  for (const Probe& probe : kProbes)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(at(vk, probe.x, probe.y)[c], at(gl, probe.x, probe.y)[c], 2)
          << probe.x << "," << probe.y << " channel " << c;
  // Over the whole window the pictures agree too, text included.
  int apart = 0;
  for (int y = 30; y < 150; ++y)
    for (int x = 40; x < 220; ++x)
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(at(vk, x, y)[c]) - int(at(gl, x, y)[c])) > 2 && apart++ < 5)
          ADD_FAILURE() << x << "," << y << " channel " << c << ": " << int(at(vk, x, y)[c]) << " against "
                        << int(at(gl, x, y)[c]);
  EXPECT_EQ(apart, 0);
}

TEST_F(OverlayTest, FrameNotReadyRecordsNothingAndShutdownSetsUpAgain) {
  open("vulkan");
  ASSERT_NE(vulkan(), nullptr);
  vulkanFrame();
  ASSERT_EQ(video::imguiOverlayRenderer(), 2);
  const int recorded = video::imguiOverlayVulkanRenderer()->recordedFrames();
  EXPECT_EQ(recorded, 1);
  vulkanFrame(false);
  vulkanFrame(false);
  EXPECT_EQ(video::imguiOverlayVulkanRenderer()->recordedFrames(), recorded);
  EXPECT_EQ(ImGui::GetFrameCount(), 3);  // the frames still started and ended

  video::imguiOverlayShutdown();
  EXPECT_EQ(video::imguiOverlayRenderer(), 0);
  EXPECT_EQ(video::imguiOverlayVulkanRenderer(), nullptr);
  std::vector<uint8_t> px;
  for (int i = 0; i < 2; ++i) px = vulkanFrame();
  EXPECT_EQ(video::imguiOverlayRenderer(), 2);
  ASSERT_NE(video::imguiOverlayVulkanRenderer(), nullptr);
  EXPECT_EQ(video::imguiOverlayVulkanRenderer()->recordedFrames(), 2);  // counted anew
  expectPicture(px, "Vulkan after a shutdown");
}

// The atlas is copied once, and again after it was baked anew between frames
// (larger glyphs: the text row changes while the rest stays).
TEST_F(OverlayTest, AtlasBakedAgainIsUploadedAgain) {
  open("vulkan");
  ASSERT_NE(vulkan(), nullptr);
  std::vector<uint8_t> before;
  for (int i = 0; i < 3; ++i) before = vulkanFrame();
  ASSERT_NE(video::imguiOverlayVulkanRenderer(), nullptr);
  EXPECT_EQ(video::imguiOverlayVulkanRenderer()->fontUploads(), 1);
  ImFontConfig config;
  config.SizePixels = 26.0f;
  ImGui::GetIO().Fonts->AddFontDefault(&config);
  p::gui::rebuildAtlas();
  std::vector<uint8_t> after;
  for (int i = 0; i < 2; ++i) after = vulkanFrame();
  EXPECT_EQ(video::imguiOverlayVulkanRenderer()->fontUploads(), 2);
  expectPicture(after, "Vulkan after the atlas was baked again");
}

// The overlay's pipeline follows the format the back end chose for its swap
// chain, whichever of the two the surface is said to offer first.
TEST_F(OverlayTest, PipelineFollowsTheSwapChainFormat) {
  const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  const struct {
    std::vector<VkSurfaceFormatKHR> offered;
    VkFormat chosen;
  } cases[] = {
      {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, VK_FORMAT_B8G8R8A8_UNORM},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, VK_FORMAT_R8G8B8A8_UNORM},
  };
  for (const auto& c : cases) {
    video::testing::offerSurfaceFormats(c.offered);
    open("vulkan");
    ASSERT_NE(vulkan(), nullptr);
    EXPECT_EQ(vulkan()->device().swapChainFormat, c.chosen);
    std::vector<uint8_t> px;
    for (int i = 0; i < 2; ++i) px = vulkanFrame();
    ASSERT_NE(video::imguiOverlayVulkanRenderer(), nullptr);
    EXPECT_EQ(video::imguiOverlayVulkanRenderer()->pipelineFormat(), c.chosen);
    expectPicture(px, c.chosen == VK_FORMAT_R8G8B8A8_UNORM ? "R8G8B8A8" : "B8G8R8A8");
    close();
  }
  video::testing::offerSurfaceFormats({});
}

// The same draw data into an R8G8B8A8 target of a device without a surface
// reads back like the swap chain.
TEST(VulkanOverlayRenderer, FollowsTheTargetFormat) {
  video::VulkanDevice device;
  std::string error;
  ASSERT_TRUE(device.createWithoutSurface(error)) << error;
  device.swapChainFormat = VK_FORMAT_R8G8B8A8_UNORM;
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(kWidth, kHeight);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  {
    video::VulkanCommandContext context;
    ASSERT_TRUE(context.init(&device));
    video::VulkanOverlayRenderer renderer;
    ASSERT_TRUE(renderer.init(&device));
    EXPECT_EQ(renderer.pipelineFormat(), VK_FORMAT_R8G8B8A8_UNORM);
    video::VulkanTexture target = device.createTexture(GpuDevice::TextureKind::ColourTarget, kWidth, kHeight);
    std::vector<uint8_t> px(size_t(kWidth) * kHeight * 4);
    for (int frame = 0; frame < 3; ++frame) {
      ImGui::NewFrame();
      drawScene();
      ImGui::Render();
      context.begin();
      context.clear(target, kFrame[0] / 255.0f, kFrame[1] / 255.0f, kFrame[2] / 255.0f, 1.0f);
      context.setTargets(&target, nullptr, kWidth, kHeight);
      context.setScissor(0, 0, kWidth, kHeight);
      renderer.render(ImGui::GetDrawData(), context);
      context.endRendering();
      context.readBack(target, 0, 0, kWidth, kHeight, px.data(), kWidth);
    }
    EXPECT_EQ(renderer.recordedFrames(), 3);
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    expectPicture(px, "R8G8B8A8 target");
    context.releaseTexture(target);
    renderer.shutdown();
    context.shutdown();
  }
  ImGui::DestroyContext();
  device.destroy();
}

}  // namespace
