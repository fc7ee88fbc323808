/*
 * Takes a real window through windowed, borderless and exclusive modes and checks the mode and
 * size it ends in. Each mode test hands a list of steps to run(), which applies one, polls until
 * the size settles and compares, so a step starts from where the one before left the window. The
 * last test uses the open window's GL context to check how a frame texture is remade at a new
 * size.
 */
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gpu/display_settings.h"
#include "gpu/video.h"
#include "platform/gl_texture.h"
#include "platform/window.h"
#include "tests/platform/x_server.h"

namespace p = zant::platform;

namespace {

class WindowModes : public ::testing::Test {
 protected:
  void SetUp() override {
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    // The first F11 test relies on no mode having been chosen yet, so the settings start fresh
    // whichever test ran before.
    display_testing::reset();
    std::string reason;
    ASSERT_TRUE(p::openWindow(400, 300, "modes", {.resizable = true, .alwaysRun = true}, &reason)) << reason;
  }
  void TearDown() override {
    p::closeWindow();
    display_testing::reset();
  }
};

// Uses the numbers setWindowMode takes. Fullscreen is asked first, so a window that reports both
// counts as 2.
int mode() { return p::windowFullscreen() ? 2 : p::windowBorderless() ? 1 : 0; }

// Lets the window system settle on a size.
void settle(int w, int h) {
  // Gives up after 200 rounds of 5 ms, about a second, without failing; the size checks in run()
  // then report it. A size that is already right returns without polling.
  for (int i = 0; i < 200 && (p::screenWidth() != w || p::screenHeight() != h); ++i) {
    p::pollInputEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Step {
  const char* what;
  int set;  // -1: F11 (applyWindowMode), else setWindowMode(set)
  int mode, width, height;
};

void run(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.set < 0) applyWindowMode();
    else setWindowMode(s.set);
    settle(s.width, s.height);
    EXPECT_EQ(mode(), s.mode);
    EXPECT_EQ(p::screenWidth(), s.width);
    EXPECT_EQ(p::screenHeight(), s.height);
  }
}

}  // namespace

TEST_F(WindowModes, F11GoesBorderlessFirstAndBack) {
  run({
      {"F11 from windowed, no earlier choice", -1, 1, 1280, 720},
      {"F11 again", -1, 0, 400, 300},
      {"and once more", -1, 1, 1280, 720},
  });
}

TEST_F(WindowModes, AfterChoosingExclusiveF11TogglesItAndRestoresTheSavedSize) {
  run({
      {"menu chooses exclusive", 2, 2, 1280, 720},
      {"F11 leaves it for the size saved on entry", -1, 0, 400, 300},
      {"F11 returns to exclusive", -1, 2, 1280, 720},
      {"F11 leaves it again", -1, 0, 400, 300},
  });
}

// Had windowed been stored as the remembered kind, the F11 of the third step could not bring back
// mode 2.
TEST_F(WindowModes, WindowedNeverOverwritesTheRememberedKindAndTheCurrentModeChangesNothing) {
  run({
      {"exclusive", 2, 2, 1280, 720},
      {"windowed", 0, 0, 400, 300},
      {"F11 remembers exclusive", -1, 2, 1280, 720},
      {"borderless straight from exclusive", 1, 1, 1280, 720},
      {"borderless again: nothing changes", 1, 1, 1280, 720},
      {"F11 to windowed", -1, 0, 400, 300},
      {"windowed again: nothing changes", 0, 0, 400, 300},
      {"F11 remembers borderless now", -1, 1, 1280, 720},
  });
}

TEST_F(WindowModes, ResizeFrameTextureRemakesItCleared) {
  // Filled with white so that kept contents (255) and cleared contents (0) can be told apart.
  p::Texture tex = p::loadTextureFilled(640, 512, {255, 255, 255, 255});
  unsigned original = tex.id;
  resizeFrameTexture(tex, 640, 512);  // same size: untouched
  EXPECT_EQ(tex.id, original);
  std::vector<uint8_t> px;
  ASSERT_TRUE(p::readTexturePixels(tex, px));
  EXPECT_EQ(px[0], 255);

  struct Case {
    int filterOverride;
    int width, height;
    GLint filter;
  };
  // The last case goes back to the starting size, but from 1280 x 1024, so it is a real change
  // again.
  const Case cases[] = {{0, 720, 576, GL_NEAREST}, {1, 1280, 1024, GL_LINEAR}, {0, 640, 512, GL_NEAREST}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    setFilterOverride(c.filterOverride);
    resizeFrameTexture(tex, c.width, c.height);
    ASSERT_NE(tex.id, 0u);
    EXPECT_EQ(tex.width, c.width);
    EXPECT_EQ(tex.height, c.height);
    ASSERT_TRUE(p::readTexturePixels(tex, px));
    EXPECT_EQ(px.size(), size_t(c.width) * size_t(c.height) * 4);
    EXPECT_EQ(std::vector<uint8_t>(px.size(), 0), px);  // transparent black
    GLint mag = 0, min = 0, wrapS = 0, wrapT = 0;
    // glGetTexParameteriv reads whatever texture is bound, so the new one is bound for the
    // queries.
    glBindTexture(GL_TEXTURE_2D, tex.id);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(mag, c.filter);
    EXPECT_EQ(min, c.filter);
    EXPECT_EQ(wrapS, GL_CLAMP_TO_EDGE);
    EXPECT_EQ(wrapT, GL_CLAMP_TO_EDGE);
  }
  p::unloadTexture(tex);
}
