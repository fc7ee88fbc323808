/*
 * Checks the layer between the program and its back ends: how a name becomes a graphics API, what
 * a start prints and falls back to, and which calls then reach the back end. The fixture installs
 * a factory with useFake and starts the layer with startWith; the fake writes what it is asked
 * into the fixture's Record, and the tests compare that list. The order matters: the factory has
 * to be set before the start, and a window that the back end should receive has to be open by
 * then. Tests with a real window need an X display.
 */
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gpu/display_settings.h"
#include "gpu/video.h"
#include "platform/gl_texture.h"
#include "platform/window.h"
#include "runtime/settings.h"
#include "tests/platform/x_server.h"
#include "tests/support/temp_dir.h"

namespace video = zant::video;
namespace p = zant::platform;
using video::GraphicsApi;

namespace {

// A back end that records what it was asked.
struct Record {
  std::vector<std::string> calls;
  bool destroyed = false;
};

// Keeps a reference to the Record instead of owning one, so the notes can still be read after a
// failed start has deleted the fake. The Record therefore has to outlive the back end, whose
// destructor writes to it.
class FakeBackend : public video::Backend {
 public:
  FakeBackend(Record& r, bool succeed, const char* error) : r_(r), succeed_(succeed), error_(error) {}
  ~FakeBackend() override { r_.destroyed = true; }
  bool create(void* window, int w, int h, std::string& error) override {
    // Logs the incoming text of error as well, so a test sees the reason the caller filled in
    // beforehand, as in "create 1x1 none reason=not in this build".
    r_.calls.push_back("create " + std::to_string(w) + "x" + std::to_string(h) + (window ? " window" : " none") +
                       " reason=" + error);
    // A null error_ leaves that incoming text alone, so the caller's own default reason is what
    // gets printed.
    if (error_) error = error_;
    return succeed_;
  }
  void resize(int w, int h) override { r_.calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h)); }
  void setVsync(bool on) override { r_.calls.push_back(on ? "vsync on" : "vsync off"); }
  void uploadFrame(const uint8_t*, int, int) override {}
  void beginFrame(bool ready) override { r_.calls.push_back(ready ? "begin" : "begin not ready"); }
  void drawFrame(bool, float, float, float, float, float, float, bool) override { r_.calls.push_back("draw"); }
  void endFrame() override {}
  bool readPresentedSurface(std::vector<uint8_t>&, int&, int&) override { return false; }
  bool captureBackBuffer(std::vector<uint8_t>&, int&, int&) override {
    // Succeeds without filling the buffer: a test that gets true knows the call was passed on, and
    // one that gets false knows it was stopped before the back end.
    r_.calls.push_back("capture");
    return true;
  }
  const void* deviceInfo() const override { return nullptr; }
  void* commandList() override { return nullptr; }

 private:
  Record& r_;
  bool succeed_;
  const char* error_;
};

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the settings at a file in this test's own temporary directory, so a settings file
    // elsewhere on the machine cannot change the outcome.
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    unsetenv("ZANT_GRAPHICS_API");
    zant::settings::testing::reset();
    video::testing::reset();
  }
  void TearDown() override {
    p::closeWindow();
    // Environment variables belong to the whole process, so they are removed before the settings
    // are reset; a later test would otherwise inherit this one's choice.
    unsetenv("ZANT_GRAPHICS_API");
    unsetenv("ZANT_SETTINGS");
    zant::settings::testing::reset();
    video::testing::reset();
    display_testing::reset();
  }
  // Runs start with the variable as given and returns what it printed.
  std::string startWith(const char* api) {
    if (api) setenv("ZANT_GRAPHICS_API", api, 1);
    else unsetenv("ZANT_GRAPHICS_API");
    // Has to come after the variable is changed, so that the start below works from the new value.
    // The video layer is not reset here, so a back end from an earlier call is still in place.
    zant::settings::testing::reset();
    ::testing::internal::CaptureStderr();
    // Runs alone between the two capture calls, because gtest allows one stderr capture at a time
    // and the text must hold nothing but what the start printed.
    video::start();
    return ::testing::internal::GetCapturedStderr();
  }
  void useFake(bool succeed, const char* error) {
    // The error is captured as a bare pointer and read when create runs, so it must live at least
    // that long; the tests pass string literals.
    video::testing::setBackendFactory([this, succeed, error](GraphicsApi api) {
      record.calls.push_back(std::string("make ") + video::apiDisplayName(api));
      return std::make_unique<FakeBackend>(record, succeed, error);
    });
  }
  zant::test::TempDir dir;
  Record record;
};

}  // namespace

TEST(GraphicsApiChoice, NameTable) {
  struct Case {
    const char* value;
    GraphicsApi api;
    bool known;
  };
  // Letter case is ignored but spaces are not: "DX12" matches, while " vulkan" and "vulkan " do
  // not. An unknown name and an unset one both give OpenGL; known tells the default from a
  // mistake.
  const Case cases[] = {
      {nullptr, GraphicsApi::OpenGL, true},        {"d3d12", GraphicsApi::Direct3D12, true},
      {"dx12", GraphicsApi::Direct3D12, true},      {"DX12", GraphicsApi::Direct3D12, true},
      {"direct3d12", GraphicsApi::Direct3D12, true}, {"DirectX12", GraphicsApi::Direct3D12, true},
      {"directx", GraphicsApi::Direct3D12, true},   {"Direct3D", GraphicsApi::Direct3D12, true},
      {"vulkan", GraphicsApi::Vulkan, true},        {"VK", GraphicsApi::Vulkan, true},
      {"opengl", GraphicsApi::OpenGL, true},        {"GL", GraphicsApi::OpenGL, true},
      {" vulkan", GraphicsApi::OpenGL, false},      {"vulkan ", GraphicsApi::OpenGL, false},
      {"d3d11", GraphicsApi::OpenGL, false},        {"", GraphicsApi::OpenGL, false},
      {"metal", GraphicsApi::OpenGL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    video::ApiChoice choice = video::chooseGraphicsApi(c.value);
    EXPECT_EQ(choice.api, c.api);
    EXPECT_EQ(choice.known, c.known);
  }
  EXPECT_STREQ(video::apiDisplayName(GraphicsApi::OpenGL), "OpenGL");
  EXPECT_STREQ(video::apiDisplayName(GraphicsApi::Direct3D12), "Direct3D 12");
  EXPECT_STREQ(video::apiDisplayName(GraphicsApi::Vulkan), "Vulkan");
}

// What this build prints for each choice without a window: it draws with
// OpenGL in every case, Vulkan failing at the surface it cannot make.
TEST_F(VideoTest, StartLinesOfThisBuild) {
  struct Case {
    const char* value;
    const char* printed;
  };
  // Three outcomes: OpenGL, asked for or by default, prints nothing; a known API that fails names
  // its reason; an unknown name is repeated exactly as given, which is why " vulkan" shows two
  // spaces after the equals sign.
  const Case cases[] = {
      {nullptr, ""},
      {"opengl", ""},
      {"GL", ""},
      {"DX12", "[video] Direct3D 12 could not start (not in this build): drawing with OpenGL\n"},
      {"direct3d", "[video] Direct3D 12 could not start (not in this build): drawing with OpenGL\n"},
      {"vulkan", "[video] Vulkan could not start (no surface for the window): drawing with OpenGL\n"},
      {"Vk", "[video] Vulkan could not start (no surface for the window): drawing with OpenGL\n"},
      {"d3d11", "[video] display.api = d3d11 is not one this build has: OpenGL\n"},
      {" vulkan", "[video] display.api =  vulkan is not one this build has: OpenGL\n"},
      {"Metal", "[video] display.api = Metal is not one this build has: OpenGL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The rows can share one fixture because a start that falls back keeps no back end, so the
    // next start tries again from nothing.
    EXPECT_EQ(startWith(c.value), c.printed);
    EXPECT_EQ(video::graphicsApi(), 0);
    EXPECT_EQ(video::activeBackend(), nullptr);
  }
}

TEST_F(VideoTest, TheSettingsFileKeyChoosesToo) {
  // The first start has the variable unset, so "vk" can come only from this file. The Vulkan
  // failure line proves it was read, since the default prints nothing.
  zant::test::writeFile(dir.file("settings.ini"), "[display]\napi = vk\n");
  EXPECT_EQ(startWith(nullptr), "[video] Vulkan could not start (no surface for the window): drawing with OpenGL\n");
  EXPECT_EQ(startWith("gl"), "");  // the variable overrides the file
}

TEST_F(VideoTest, ABackEndThatStartsPresentsAndIsKept) {
  useFake(true, nullptr);
  video::setVsync(true);  // before any window: only stored, then handed to the back end
  EXPECT_EQ(startWith("vulkan"), "[video] Vulkan\n");
  EXPECT_EQ(video::graphicsApi(), 2);
  ASSERT_NE(video::activeBackend(), nullptr);
  // The list fixes the order too: vsync is handed over before create, so the back end knows the
  // mode when it is set up. Without a window it gets a null handle and the size 1x1.
  EXPECT_EQ(record.calls,
            (std::vector<std::string>{"make Vulkan", "vsync on", "create 1x1 none reason=not in this build"}));
  // A second start keeps the back end and prints nothing.
  EXPECT_EQ(startWith("d3d12"), "");
  EXPECT_EQ(video::graphicsApi(), 2);
  EXPECT_FALSE(record.destroyed);
  video::setVsync(false);
  // Once a back end is running, a vsync change is passed on at once instead of being stored for a
  // start.
  EXPECT_EQ(record.calls.back(), "vsync off");
}

TEST_F(VideoTest, ABackEndThatFailsGivesItsReasonAndIsDestroyed) {
  struct Case {
    const char* api;
    const char* error;  // what create writes; null leaves the text as given
    const char* printed;
  };
  const Case cases[] = {
      {"vulkan", "no device with presentation", "[video] Vulkan could not start (no device with presentation): drawing with OpenGL\n"},
      {"dx12", nullptr, "[video] Direct3D 12 could not start (not in this build): drawing with OpenGL\n"},
      {"vk", "", "[video] Vulkan could not start (not in this build): drawing with OpenGL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    // Assigning a new value keeps the object at the same address, so references to it stay valid,
    // while calls and destroyed start afresh for this row.
    record = Record{};
    useFake(false, c.error);
    EXPECT_EQ(startWith(c.api), c.printed);
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(video::graphicsApi(), 0);
    EXPECT_EQ(video::activeBackend(), nullptr);
  }
}

TEST_F(VideoTest, VsyncGoesToTheWindowOnceItIsOpen) {
  ZANT_REQUIRE_DISPLAY();
  video::setVsync(true);  // no window yet: stored only
  std::string reason;
  ASSERT_TRUE(p::openWindow(64, 48, "video", {.hidden = true}, &reason)) << reason;
  // Opening a window does not apply the stored wish; it takes another setVsync call once the
  // window exists.
  EXPECT_FALSE(p::vsyncEnabled());
  video::setVsync(true);
  EXPECT_TRUE(p::vsyncEnabled());
  video::setVsync(false);
  EXPECT_FALSE(p::vsyncEnabled());
  p::beginDrawing();
  p::endDrawing();
  // No back end was started here, so the layer reports the window's own frame time.
  EXPECT_EQ(video::frameTime(), p::frameTime());
}

TEST_F(VideoTest, ResizingTheWindowResizesTheBackEndOncePerSize) {
  ZANT_REQUIRE_DISPLAY();
  std::string reason;
  ASSERT_TRUE(p::openWindow(320, 200, "video", {.hidden = true}, &reason)) << reason;
  useFake(true, nullptr);
  startWith("vulkan");
  auto frame = [&] {
    // Empties the log first, so the returned list holds this frame's calls alone and not those of
    // the start.
    record.calls.clear();
    video::beginFrame();
    video::drawFrame(false, 640, 448, 0, 0, 320, 200, true);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    EXPECT_TRUE(video::captureBackBuffer(rgba, w, h));
    video::endFrame();
    return record.calls;
  };
  using Calls = std::vector<std::string>;
  // Created at the window's size: nothing to resize yet.
  EXPECT_EQ(frame(), (Calls{"begin", "draw", "capture"}));
  p::setWindowSize(400, 300);
  // The X server answers a resize later, so this polls for up to about two seconds (200 times 0.01
  // s). Drawing sooner could still see the width of 320.
  for (int i = 0; i < 200 && p::renderWidth() != 400; ++i) {
    p::waitSeconds(0.01);
    p::pollInputEvents();
  }
  ASSERT_EQ(p::renderWidth(), 400);
  // The new size is passed on before the frame begins, and the following frame at the same size
  // sends no second resize.
  EXPECT_EQ(frame(), (Calls{"resize 400x300", "begin", "draw", "capture"}));
  EXPECT_EQ(frame(), (Calls{"begin", "draw", "capture"}));
}

// Marks the main window iconic the way a window manager does (its WM_STATE
// property), which is what the window layer reads as minimised.
void setIconic(bool iconic) {
  GLFWwindow* window = static_cast<GLFWwindow*>(p::nativeWindow());
  Display* display = glfwGetX11Display();
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so a
  // 32-bit type would be read wrongly here.
  const long value[2] = {iconic ? 3L : 1L, 0L};  // IconicState or NormalState, no icon window
  XChangeProperty(display, glfwGetX11Window(window), wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value), 2);
  // Waits until the server has handled the change, so the query that follows in the test cannot
  // run ahead of it.
  XSync(display, False);
}

TEST_F(VideoTest, AMinimisedWindowDrawsAndCapturesNothingButStillPaces) {
  ZANT_REQUIRE_DISPLAY();
  std::string reason;
  // The program's window keeps its loop running while minimised.
  ASSERT_TRUE(p::openWindow(320, 200, "video", {.alwaysRun = true, .hidden = true}, &reason)) << reason;
  useFake(true, nullptr);
  startWith("vulkan");
  using Calls = std::vector<std::string>;
  auto frame = [&](bool& captured) {
    record.calls.clear();
    video::beginFrame();
    video::drawFrame(false, 640, 448, 0, 0, 320, 200, true);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    captured = video::captureBackBuffer(rgba, w, h);
    video::endFrame();
    return record.calls;
  };
  bool captured = false;
  setIconic(true);
  ASSERT_TRUE(p::windowMinimized());
  for (int i = 0; i < 3; ++i) {
    // The back end still hears of the frame but is told it is not ready; the draw and the capture
    // are dropped before they reach it. The fake's capture would have returned true, so false
    // comes from the layer.
    EXPECT_EQ(frame(captured), (Calls{"begin not ready"}));
    EXPECT_FALSE(captured);
    // One sixtieth of a second is about 16.67 ms, less 0.5 ms of tolerance. Without this wait the
    // loop would spin while minimised.
    EXPECT_GE(video::frameTime(), 1.0f / 60.0f - 0.0005f);
  }
  setIconic(false);
  ASSERT_FALSE(p::windowMinimized());
  EXPECT_EQ(frame(captured), (Calls{"begin", "draw", "capture"}));
  EXPECT_TRUE(captured);
}

TEST_F(VideoTest, EndFramePacesToSixtyFramesWithVsyncOnOrOff) {
  ZANT_REQUIRE_DISPLAY();
  std::string reason;
  ASSERT_TRUE(p::openWindow(320, 200, "video", {.hidden = true}, &reason)) << reason;
  useFake(true, nullptr);
  startWith("vulkan");
  for (const bool vsync : {true, false}) {
    video::setVsync(vsync);
    video::endFrame();  // the slot starts here
    video::endFrame();  // and this frame waits for its rest
    // Only a lower bound is checked, because a busy machine may take longer but a paced frame must
    // not be shorter.
    EXPECT_GE(video::frameTime(), 1.0f / 60.0f - 0.0005f) << "vsync " << vsync;
  }
}

TEST_F(VideoTest, ABackEndGetsTheWindowAndItsFramebufferSize) {
  ZANT_REQUIRE_DISPLAY();
  std::string reason;
  ASSERT_TRUE(p::openWindow(320, 200, "video", {.hidden = true}, &reason)) << reason;
  useFake(true, nullptr);
  EXPECT_EQ(startWith("direct3d12"), "[video] Direct3D 12\n");
  EXPECT_EQ(video::graphicsApi(), 1);
  // With a window open, create receives its handle and its size of 320x200 in place of the 1x1
  // used without one.
  EXPECT_EQ(record.calls.back(), "create 320x200 window reason=not in this build");
  // With a back end presenting, the frame texture is only a size record.
  p::Texture tex;
  // An id of 0 means that no OpenGL texture was made, while width and height still follow the call
  // for code that reads the frame size from here.
  resizeFrameTexture(tex, 720, 576);
  EXPECT_EQ(tex.id, 0u);
  EXPECT_EQ(tex.width, 720);
  EXPECT_EQ(tex.height, 576);
  // Vsync goes to the back end, not to the window.
  video::setVsync(true);
  EXPECT_EQ(record.calls.back(), "vsync on");
  EXPECT_FALSE(p::vsyncEnabled());
}
