/*
 * Drives the window layer on a real X display: opening and closing, textures, drawing, fullscreen
 * switches, keys, mouse and gamepads. The window is process-wide state behind free functions, so
 * the fixture closes it after each test. Pixel tests upload a texture, draw it, read the screen
 * back before the frame ends and compare bytes. Input tests send events through the X server
 * helper and poll until the state changes, because events arrive some time after they are sent.
 * Tests that show their window ask for a private display first.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/gl_texture.h"
#include "platform/input.h"
#include "platform/shared_context.h"
#include "platform/window.h"
#include "tests/platform/x_server.h"

namespace p = zant::platform;

namespace {

// Alpha is fixed at 255 because drawing blends: a lower alpha would mix in the background, and the
// read-back could not equal the source.
std::vector<uint8_t> randomOpaque(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 255 : uint8_t(rng());
  return px;
}

// RGBA of pixel (x, y) in packed rows of width w.
std::vector<uint8_t> at(const std::vector<uint8_t>& px, int w, int x, int y) {
  // Four bytes a pixel, rows packed: in a picture 4 wide, pixel (2, 1) starts at (1 * 4 + 2) * 4 =
  // 24.
  size_t i = (size_t(y) * size_t(w) + size_t(x)) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

// Opens a window for one test and closes it after.
class WindowTest : public ::testing::Test {
 protected:
  void open(int w, int h, bool hidden = true) {
    std::string reason;
    ASSERT_TRUE(p::openWindow(w, h, "window test", {.resizable = true, .alwaysRun = true, .hidden = hidden},
                              &reason))
        << reason;
  }
  void SetUp() override { ZANT_REQUIRE_DISPLAY(); }
  // Runs after a failed assertion as well, so one test's window does not block the next one's
  // open. Closing again after a test closed it itself does nothing.
  void TearDown() override { p::closeWindow(); }
};

// Polls the window's events until `done` holds, a bounded number of times.
template <typename F>
bool pollUntil(F done) {
  // Gives up after 400 rounds of at least 5 ms, about two seconds. It polls before it asks, and
  // returns without another poll once `done` holds, so per-poll state such as a key press or mouse
  // movement is still there for the caller's next check.
  for (int i = 0; i < 400; ++i) {
    p::pollInputEvents();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// A plain TEST without the fixture, so it needs no display. It holds only while no window is open
// in the process.
TEST(WindowWithoutDisplay, EveryCallIsNeutralBeforeAWindowOpens) {
  EXPECT_FALSE(p::windowReady());
  EXPECT_FALSE(p::windowShouldClose());
  EXPECT_FALSE(p::windowFocused());
  EXPECT_FALSE(p::windowMinimized());
  EXPECT_FALSE(p::windowFullscreen());
  EXPECT_FALSE(p::windowBorderless());
  EXPECT_FALSE(p::vsyncEnabled());
  EXPECT_EQ(p::screenWidth(), 0);
  EXPECT_EQ(p::renderHeight(), 0);
  EXPECT_EQ(p::monitorWidth(0), 0);
  EXPECT_EQ(p::currentMonitor(), 0);
  EXPECT_TRUE(p::readScreenPixels().empty());
  // Without a window there is no GL context to create a texture in, so the record comes back with
  // id 0. The read-back and draw calls below then have to cope with that record.
  p::Texture t = p::loadTextureFilled(4, 4, {1, 2, 3, 4});
  EXPECT_EQ(t.id, 0u);
  std::vector<uint8_t> back;
  EXPECT_FALSE(p::readTexturePixels(t, back));
  EXPECT_FALSE(p::keyDown(p::kKeyF11));
  EXPECT_FALSE(p::gamepadAvailable(0));
  EXPECT_FALSE(p::updateGamepadMappings("x"));
  EXPECT_EQ(p::SharedGlContext::open("gs"), nullptr);
  // Actions do nothing and do not crash.
  p::beginDrawing();
  p::clearBackground({});
  p::drawTexture(t, {0, 0, 4, 4}, {0, 0, 4, 4});
  p::endDrawing();
  p::toggleFullscreen();
  p::toggleBorderlessWindowed();
  p::setVsync(true);
  p::captureMouse();
  p::hideWindow();
  p::closeWindow();
  EXPECT_FALSE(p::mouseCaptured());
}

TEST_F(WindowTest, OpensOnceWithTheAskedSizeAndReopensAfterClose) {
  open(320, 200);
  EXPECT_TRUE(p::windowReady());
  EXPECT_EQ(p::screenWidth(), 320);
  EXPECT_EQ(p::screenHeight(), 200);
  EXPECT_EQ(p::renderWidth(), 320);
  EXPECT_EQ(p::renderHeight(), 200);
  EXPECT_FALSE(p::windowShouldClose());
  EXPECT_FALSE(p::windowMinimized());

  std::string reason;
  // The second open has to fail without disturbing the first window, whose width is checked again
  // afterwards.
  EXPECT_FALSE(p::openWindow(100, 100, "second", {}, &reason));
  EXPECT_EQ(reason, "a window is already open");
  EXPECT_EQ(p::screenWidth(), 320);

  p::closeWindow();
  EXPECT_FALSE(p::windowReady());
  EXPECT_EQ(p::screenWidth(), 0);
  open(200, 100);
  EXPECT_EQ(p::screenWidth(), 200);
  // No poll follows, so the new size has to be visible as soon as the call returns.
  p::setWindowSize(300, 150);
  EXPECT_EQ(p::screenWidth(), 300);
  EXPECT_EQ(p::screenHeight(), 150);
}

TEST_F(WindowTest, RefusesSizesThatAreNotPositive) {
  const int sizes[][2] = {{0, 100}, {100, 0}, {-5, 10}};
  for (const auto& s : sizes) {
    std::string reason;
    // Calls openWindow directly, since the fixture's helper asserts success. A refusal has to
    // leave no window behind, or the next size would fail for another reason.
    EXPECT_FALSE(p::openWindow(s[0], s[1], "bad", {}, &reason));
    EXPECT_EQ(reason, "the window size is not positive");
    EXPECT_FALSE(p::windowReady());
  }
}

TEST_F(WindowTest, VsyncStateFollowsTheLastRequest) {
  open(64, 64);
  EXPECT_FALSE(p::vsyncEnabled());
  p::setVsync(true);
  EXPECT_TRUE(p::vsyncEnabled());
  p::setVsync(false);
  EXPECT_FALSE(p::vsyncEnabled());
}

// The picture road of every frame: a 640 x 512 frame texture drawn through the
// layer comes back from the screen with the same pixels.
TEST_F(WindowTest, FullFrameTextureReadsBackWithTheSamePixels) {
  open(640, 512);
  std::vector<uint8_t> frame = randomOpaque(640, 512, 1);
  p::Texture tex = p::loadTexture(640, 512, frame.data());
  ASSERT_NE(tex.id, 0u);
  EXPECT_EQ(tex.width, 640);
  EXPECT_EQ(tex.height, 512);
  EXPECT_EQ(tex.mipmaps, 1);
  // Drawn one texel to one pixel, so pixel centres fall on texel centres and bilinear filtering
  // has nothing to blend. Both filters must therefore give the exact source bytes.
  for (p::TextureFilter filter : {p::TextureFilter::Point, p::TextureFilter::Bilinear}) {
    SCOPED_TRACE(filter == p::TextureFilter::Point ? "point" : "bilinear");
    p::setTextureFilter(tex, filter);
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
    p::drawTexture(tex, {0, 0, 640, 512}, {0, 0, 640, 512});
    // Read before endDrawing, while the frame just drawn is still the one being built.
    std::vector<uint8_t> screen = p::readScreenPixels();
    p::endDrawing();
    ASSERT_EQ(screen.size(), frame.size());
    EXPECT_TRUE(screen == frame);
  }
  // An update replaces the whole picture.
  std::vector<uint8_t> next = randomOpaque(640, 512, 2);
  p::updateTexture(tex, next.data());
  std::vector<uint8_t> stored;
  ASSERT_TRUE(p::readTexturePixels(tex, stored));
  EXPECT_TRUE(stored == next);
  p::beginDrawing();
  // No clear is needed here: the picture is opaque and covers the whole window, so nothing of the
  // previous frame can show.
  p::drawTexture(tex, {0, 0, 640, 512}, {0, 0, 640, 512});
  EXPECT_TRUE(p::readScreenPixels() == next);
  p::endDrawing();
  p::unloadTexture(tex);
  // Unloading also resets the caller's record, so a stale id cannot be drawn or unloaded again by
  // mistake.
  EXPECT_EQ(tex.id, 0u);
  EXPECT_EQ(tex.width, 0);
}

// Source rectangles in texels, destinations in screen coordinates.
TEST_F(WindowTest, SourceAndDestinationRectanglesPlaceTexels) {
  open(64, 48);
  // 4 x 4 texels, each its own colour.
  std::vector<uint8_t> texels(4 * 4 * 4);
  // Red is 16 * i + 1, which differs for each texel and is never 0, so no texel can be confused
  // with the black background. Texel 15, for example, is (241, 15, 105).
  for (int i = 0; i < 16; ++i) {
    texels[size_t(i) * 4] = uint8_t(16 * i + 1);
    texels[size_t(i) * 4 + 1] = uint8_t(255 - 16 * i);
    texels[size_t(i) * 4 + 2] = uint8_t(i * 7);
    texels[size_t(i) * 4 + 3] = 255;
  }
  p::Texture tex = p::loadTexture(4, 4, texels.data());
  struct Case {
    const char* name;
    p::Rect source, dest;
  };
  const Case cases[] = {
      {"whole at its size", {0, 0, 4, 4}, {0, 0, 4, 4}},
      {"whole scaled by 3 and moved", {0, 0, 4, 4}, {10, 5, 12, 12}},
      {"inner 2x2 scaled by 4", {1, 1, 2, 2}, {20, 20, 8, 8}},
      {"one row stretched", {0, 2, 4, 1}, {0, 40, 64, 8}},
      {"top-left texel filling the screen", {0, 0, 1, 1}, {0, 0, 64, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
    p::drawTexture(tex, c.source, c.dest);
    std::vector<uint8_t> screen = p::readScreenPixels();
    p::endDrawing();
    // Counted rather than checked one by one, so a misplaced rectangle gives one failure and not
    // up to 3,072.
    int mismatches = 0;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        std::vector<uint8_t> want = {0, 0, 0, 255};
        // Works out the expected picture from pixel centres. With the case moved to x = 10 and 12
        // wide, pixel 13 has its centre at 13.5, and 3.5 / 12 * 4 = 1.17 picks texel column 1. The
        // right and bottom edges are exclusive: pixel 21 is covered, pixel 22 is not.
        float fx = x + 0.5f, fy = y + 0.5f;
        if (fx >= c.dest.x && fx < c.dest.x + c.dest.width && fy >= c.dest.y && fy < c.dest.y + c.dest.height) {
          int tx = int(c.source.x + (fx - c.dest.x) / c.dest.width * c.source.width);
          int ty = int(c.source.y + (fy - c.dest.y) / c.dest.height * c.source.height);
          want = at(texels, 4, tx, ty);
        }
        if (at(screen, 64, x, y) != want) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST_F(WindowTest, BilinearBlendsNeighboursWherePointKeepsAnEdge) {
  open(64, 8);
  const uint8_t texels[] = {0, 0, 0, 255, 255, 255, 255, 255};  // black, white
  p::Texture tex = p::loadTexture(2, 1, texels);
  auto row = [&](p::TextureFilter f) {
    p::setTextureFilter(tex, f);
    p::beginDrawing();
    p::clearBackground({0, 0, 0, 255});
    p::drawTexture(tex, {0, 0, 2, 1}, {0, 0, 64, 8});
    std::vector<uint8_t> s = p::readScreenPixels();
    p::endDrawing();
    std::vector<int> red;
    // Takes the red byte of row 4 of 8. The texture is one texel high, so the rows are alike and
    // one is enough.
    for (int x = 0; x < 64; ++x) red.push_back(s[size_t(4) * size_t(64 * 4 + x)]);
    return red;
  };
  std::vector<int> point = row(p::TextureFilter::Point);
  // Two texels over 64 pixels give 32 pixels each, with a hard step between 31 and 32.
  for (int x = 0; x < 64; ++x) EXPECT_EQ(point[size_t(x)], x < 32 ? 0 : 255) << x;
  std::vector<int> linear = row(p::TextureFilter::Bilinear);
  // Clamped at both ends, rising steadily through the middle.
  EXPECT_EQ(linear[0], 0);
  EXPECT_EQ(linear[63], 255);
  // Pixel 31 has its centre at 31.5 / 32 = 0.984 texels, which is 0.484 of the way from the black
  // centre at 0.5 to the white one at 1.5: 0.484 * 255 = 123.5. Pixel 32 gives 0.516 * 255 =
  // 131.5. The margin of 3 leaves room for the precision of the filter.
  EXPECT_NEAR(linear[31], 124, 3);
  EXPECT_NEAR(linear[32], 131, 3);
  for (int x = 1; x < 64; ++x) EXPECT_GE(linear[size_t(x)], linear[size_t(x - 1)]);
}

TEST_F(WindowTest, DrawingBlendsByAlphaOverTheClearColour) {
  open(16, 16);
  const uint8_t clear[] = {0, 0, 255, 0};        // alpha 0: the clear colour stays
  const uint8_t half[] = {255, 255, 255, 128};   // half over red
  p::Texture a = p::loadTexture(1, 1, clear);
  p::Texture b = p::loadTexture(1, 1, half);
  p::beginDrawing();
  p::clearBackground({255, 0, 0, 255});
  // The two textures cover separate halves, columns 0 to 7 and 8 to 15, so each blend is seen
  // against the red clear colour alone. The samples at x = 2 and x = 12 lie well inside them.
  p::drawTexture(a, {0, 0, 1, 1}, {0, 0, 8, 16});
  p::drawTexture(b, {0, 0, 1, 1}, {8, 0, 8, 16});
  std::vector<uint8_t> s = p::readScreenPixels();
  p::endDrawing();
  EXPECT_EQ(at(s, 16, 2, 2), (std::vector<uint8_t>{255, 0, 0, 255}));
  std::vector<uint8_t> mixed = at(s, 16, 12, 2);
  EXPECT_EQ(mixed[0], 255);
  // White at alpha 128 / 255 = 0.502 over red: green and blue become 0.502 * 255 = 128, and red
  // stays at 255 because both layers have it in full.
  EXPECT_NEAR(mixed[1], 128, 2);
  EXPECT_NEAR(mixed[2], 128, 2);
}

TEST_F(WindowTest, FilledTexturesAndForeignRecords) {
  open(32, 32);
  p::Texture t = p::loadTextureFilled(8, 4, {10, 20, 30, 40});
  std::vector<uint8_t> px;
  ASSERT_TRUE(p::readTexturePixels(t, px));
  ASSERT_EQ(px.size(), 8u * 4 * 4);
  // Turns the byte index back into a pixel: 32 bytes make a row of 8, so i = 36 is column 1 of row
  // 1. The alpha of 40 has to come back too, as this reads the stored texture and not a blended
  // screen.
  for (size_t i = 0; i < px.size(); i += 4) EXPECT_EQ(at(px, 8, int(i / 4 % 8), int(i / 32)), (std::vector<uint8_t>{10, 20, 30, 40}));
  // A record whose size is not the texture's real one is refused, not over-read.
  p::Texture wrong = t;
  // Only the copy is altered. `t` keeps its true size and is still the record to unload at the
  // end.
  wrong.width = 64;
  wrong.height = 64;
  EXPECT_FALSE(p::readTexturePixels(wrong, px));
  p::Texture none;
  EXPECT_FALSE(p::readTexturePixels(none, px));
  EXPECT_EQ(p::loadTexture(0, 4, nullptr).id, 0u);
  p::unloadTexture(t);
}

TEST_F(WindowTest, TexturesFromTheSharedContextDrawInTheMainWindow) {
  open(32, 32);
  std::unique_ptr<p::SharedGlContext> shared = p::SharedGlContext::open("gs");
  ASSERT_NE(shared, nullptr);
  std::vector<uint8_t> pixels = randomOpaque(32, 32, 7);
  GLuint made = 0;
  // A GL context is current for one thread at a time, so the worker makes the shared one current
  // for itself while the main window's context stays with the test thread.
  std::thread worker([&] {
    shared->makeCurrent();
    glGenTextures(1, &made);
    glBindTexture(GL_TEXTURE_2D, made);
    // GL's default minifying filter expects mipmaps, and a texture with level 0 alone would be
    // incomplete and would not sample properly. Nearest filtering avoids that and keeps the bytes
    // exact.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 32, 32, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // Waits until the upload has been carried out. Without it the main context could draw the
    // texture before its pixels are there.
    glFinish();
    // Lets go of the context before the thread ends, so it is not left current on a finished
    // thread.
    shared->release();
  });
  // The join also makes the worker's write to `made` visible here.
  worker.join();
  ASSERT_NE(made, 0u);
  // Wraps the bare GL name by hand, with the true size and one mip level, so the layer can draw a
  // texture it did not load.
  p::Texture record{made, 32, 32, 1, p::TextureFormat::Rgba8};
  p::beginDrawing();
  p::drawTexture(record, {0, 0, 32, 32}, {0, 0, 32, 32});
  EXPECT_TRUE(p::readScreenPixels() == pixels);
  p::endDrawing();
  p::unloadTexture(record);
  // Closing the main window ends the shared context; the object then does nothing.
  p::closeWindow();
  shared->makeCurrent();
  shared.reset();
}

TEST_F(WindowTest, FrameTimeCountsTheWholeFrame) {
  open(16, 16);
  // Turns pacing off, so the time measured below comes from the explicit wait and not from a frame
  // limit.
  p::setTargetFps(0);
  p::beginDrawing();
  p::endDrawing();
  // The wait lies between two frames. It shows up in the second frame's time only if that time
  // runs from frame end to frame end, drawing or not.
  p::waitSeconds(0.02);
  p::beginDrawing();
  p::endDrawing();
  EXPECT_GE(p::frameTime(), 0.02f);
  double before = p::clockSeconds();
  p::waitSeconds(0.01);
  EXPECT_GE(p::clockSeconds() - before, 0.01);
}

TEST_F(WindowTest, BorderlessAndFullscreenCoverTheMonitorAndComeBack) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  open(400, 300, false);
  int mw = p::monitorWidth(p::currentMonitor());
  int mh = p::monitorHeight(p::currentMonitor());
  // The steps below have the monitor size written in, so any other size ends the test here.
  ASSERT_EQ(mw, 1280);
  ASSERT_EQ(mh, 720);
  struct Step {
    void (*toggle)();
    bool fullscreen, borderless;
    int w, h;
  };
  // The order matters, since a step starts from the state the one before it left. Step 6 goes from
  // borderless to fullscreen, so step 7 shows that the remembered windowed size is 400 x 300 and
  // not the borderless 1280 x 720.
  const Step steps[] = {
      {&p::toggleBorderlessWindowed, false, true, 1280, 720},
      {&p::toggleBorderlessWindowed, false, false, 400, 300},
      {&p::toggleFullscreen, true, false, 1280, 720},
      {&p::toggleFullscreen, false, false, 400, 300},
      {&p::toggleBorderlessWindowed, false, true, 1280, 720},
      {&p::toggleFullscreen, true, false, 1280, 720},  // straight across
      {&p::toggleFullscreen, false, false, 400, 300},  // back to the windowed size left first
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    s.toggle();
    // The result is ignored on purpose: on a timeout the checks below say which value is wrong.
    // The wait is needed because the X server applies the resize later.
    pollUntil([&] { return p::screenWidth() == s.w && p::screenHeight() == s.h; });
    EXPECT_EQ(p::windowFullscreen(), s.fullscreen);
    EXPECT_EQ(p::windowBorderless(), s.borderless);
    EXPECT_EQ(p::screenWidth(), s.w);
    EXPECT_EQ(p::screenHeight(), s.h);
  }
}

TEST_F(WindowTest, AShownWindowHasTheFocusAndAHiddenOneDoesNot) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  open(100, 100, true);
  EXPECT_FALSE(p::windowFocused());
  p::closeWindow();
  open(100, 100, false);
  // Focus arrives as an event after the window is shown, hence the polling here and after the
  // hide.
  EXPECT_TRUE(pollUntil([] { return p::windowFocused(); }));
  p::hideWindow();
  EXPECT_TRUE(pollUntil([] { return !p::windowFocused(); }));
}

TEST_F(WindowTest, KeysReportDownAndPressedPerPoll) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  open(200, 200, false);
  // The X server sends key events to the window with the focus, so keys sent any earlier could be
  // lost.
  ASSERT_TRUE(pollUntil([] { return p::windowFocused(); }));
  auto& x = zant::test::XServer::instance();
  x.key("F11", true);
  ASSERT_TRUE(pollUntil([] { return p::keyDown(p::kKeyF11); }));
  // Valid because pollUntil stopped on the very poll that saw the key go down. One more poll ends
  // "pressed" while "down" goes on, as the next lines show.
  EXPECT_TRUE(p::keyPressed(p::kKeyF11));
  EXPECT_FALSE(p::keyPressed(p::kKeyF2));
  p::pollInputEvents();
  EXPECT_TRUE(p::keyDown(p::kKeyF11));
  EXPECT_FALSE(p::keyPressed(p::kKeyF11));  // held, not pressed again
  x.key("F11", false);
  ASSERT_TRUE(pollUntil([] { return !p::keyDown(p::kKeyF11); }));
  // A tap that begins and ends between two polls still counts as pressed.
  x.key("F2", true);
  x.key("F2", false);
  // Waits for "pressed" and not for "down", as the key is up again by the time the tap is seen.
  ASSERT_TRUE(pollUntil([] { return p::keyPressed(p::kKeyF2); }));
  EXPECT_FALSE(p::keyDown(p::kKeyF2));
  // Printable keys by their upper-case code.
  x.key("a", true);
  EXPECT_TRUE(pollUntil([] { return p::keyDown('A'); }));
  x.key("a", false);
  EXPECT_TRUE(pollUntil([] { return !p::keyDown('A'); }));
  // Codes outside the key range, on either side, read as not down.
  EXPECT_FALSE(p::keyDown(-1));
  EXPECT_FALSE(p::keyDown(p::kKeyCodeLimit));
}

TEST_F(WindowTest, MouseDeltaButtonsAndCapture) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  open(300, 300, false);
  ASSERT_TRUE(pollUntil([] { return p::windowFocused(); }));
  auto& x = zant::test::XServer::instance();
  x.moveTo(100, 100);
  // The result is ignored, because a pointer that already stood at (100, 100) produces no
  // movement. The poll after it clears whatever delta there was.
  pollUntil([] { return p::mouseDelta().x != 0.0f || p::mouseDelta().y != 0.0f; });
  p::pollInputEvents();
  EXPECT_EQ(p::mouseDelta().x, 0.0f);  // no movement since the last poll
  x.moveTo(112, 95);
  ASSERT_TRUE(pollUntil([] { return p::mouseDelta().x != 0.0f; }));
  // From (100, 100) to (112, 95) is +12 and -5, with y growing downwards.
  EXPECT_EQ(p::mouseDelta().x, 12.0f);
  EXPECT_EQ(p::mouseDelta().y, -5.0f);

  x.button(1, true);
  EXPECT_TRUE(pollUntil([] { return p::mouseButtonDown(0); }));
  x.button(1, false);
  EXPECT_TRUE(pollUntil([] { return !p::mouseButtonDown(0); }));
  // X numbers the right button 3, with 2 for the middle one, while this layer calls the right
  // button 1.
  x.button(3, true);
  EXPECT_TRUE(pollUntil([] { return p::mouseButtonDown(1); }));
  x.button(3, false);
  EXPECT_TRUE(pollUntil([] { return !p::mouseButtonDown(1); }));

  p::captureMouse();
  EXPECT_TRUE(p::mouseCaptured());
  EXPECT_EQ(p::mouseDelta().x, 0.0f);  // the change itself is not movement
  EXPECT_EQ(p::mouseDelta().y, 0.0f);
  p::pollInputEvents();
  x.moveTo(180, 140);
  // Only some movement is asked for here, not an exact amount, unlike the check made before the
  // capture.
  EXPECT_TRUE(pollUntil([] { return p::mouseDelta().x != 0.0f; }));
  p::releaseMouse();
  EXPECT_FALSE(p::mouseCaptured());
}

TEST_F(WindowTest, GamepadsAreAbsentAndMappingTextIsAccepted) {
  open(32, 32);
  // Runs from -1 up to and including the limit, so indexes just outside the range have to read as
  // absent too, not only the empty slots.
  for (int pad = -1; pad <= p::kMaxGamepads; ++pad) {
    EXPECT_FALSE(p::gamepadAvailable(pad));
    EXPECT_EQ(p::gamepadName(pad), "");
    for (int b = 0; b < 18; ++b) EXPECT_FALSE(p::gamepadButtonDown(pad, b));
    EXPECT_EQ(p::gamepadAxis(pad, 0), 0.0f);
  }
  FILE* f = std::fopen(ZANT_TESTDATA_DIR "/gamecontrollerdb/gamecontrollerdb.txt", "rb");
  ASSERT_NE(f, nullptr) << "the mapping database is missing from " ZANT_TESTDATA_DIR;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  // Guards the next check: an empty or cut-off file should fail here and not pass as accepted
  // mapping text.
  ASSERT_GT(text.size(), 10000u);
  EXPECT_TRUE(p::updateGamepadMappings(text.c_str()));
  EXPECT_TRUE(p::updateGamepadMappings(
      "030000005e0400008e02000010010000,Test Pad,a:b0,b:b1,x:b2,y:b3,platform:Linux,\n"));
  EXPECT_FALSE(p::updateGamepadMappings(nullptr));
}

// The stand-in pad of the tests reads as a connected device through event
// polls and a window reopened over it, and is gone once cleared.
TEST_F(WindowTest, FakePadReadsAsConnectedUntilCleared) {
  p::testing::FakePad fake;
  fake.name = "Xbox 360 Controller";
  fake.buttons[p::kGamepadButtonRightFaceDown] = true;
  fake.axes[0] = 0.5f;
  p::testing::setFakePad(2, fake);
  // The fake pad does not depend on a window, so it has to survive the open and the polls that
  // follow, which look at real devices.
  EXPECT_TRUE(p::gamepadAvailable(2));  // at once, before any window
  open(32, 32);
  p::pollInputEvents();
  p::pollInputEvents();
  EXPECT_TRUE(p::gamepadAvailable(2));
  EXPECT_FALSE(p::gamepadAvailable(1));
  EXPECT_EQ(p::gamepadName(2), "Xbox 360 Controller");
  EXPECT_TRUE(p::gamepadButtonDown(2, p::kGamepadButtonRightFaceDown));
  EXPECT_FALSE(p::gamepadButtonDown(2, p::kGamepadButtonRightFaceRight));
  EXPECT_EQ(p::gamepadAxis(2, 0), 0.5f);
  // The test sets axis 0 only, so axis 4 shows the fake's resting value. At -1 a trigger counts as
  // released.
  EXPECT_EQ(p::gamepadAxis(2, 4), -1.0f);
  // The fake is process-wide and the fixture closes only the window, so it is cleared here to keep
  // later tests free of it. The poll below checks that it does not come back.
  p::testing::clearFakePad(2);
  EXPECT_FALSE(p::gamepadAvailable(2));
  p::pollInputEvents();
  EXPECT_FALSE(p::gamepadAvailable(2));
  EXPECT_EQ(p::gamepadName(2), "");
  EXPECT_FALSE(p::gamepadButtonDown(2, p::kGamepadButtonRightFaceDown));
}
