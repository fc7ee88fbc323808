// A GIF stream drawn by the reference rasteriser, read out by frame output and
// shown in a window: the key pixels, worked out by hand from the pixel rules,
// are those of local memory, the frame image and the window. The window's
// picture is kept as window-scene.png under the working folder to compare by
// eye against a later run.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_front_end.h"
#include "platform/gl_texture.h"
#include "platform/png.h"
#include "platform/window.h"
#include "tests/gs/gif_harness.h"
#include "tests/platform/x_server.h"

using namespace gstest;

namespace {

namespace p = zant::platform;

using Rgb = std::array<int, 3>;

constexpr std::uint8_t kPrim = 0x00, kRgbaq = 0x01, kXyz2 = 0x05, kXyoffset1 = 0x18, kScissor1 = 0x40,
                       kAlpha1 = 0x42, kTest1 = 0x47, kFrame1 = 0x4C, kZbuf1 = 0x4E;

std::uint64_t rgbaq(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | std::uint64_t{a} << 24 | std::uint64_t{floatBits(1.0f)} << 32;
}
std::uint64_t at(std::uint32_t x, std::uint32_t y) { return xyz(x * 16, y * 16, 0); }

// The scene on a 640 x 448 CT32 frame at page 0:
// - a background sprite (0x20, 0x40, 0x60) over the whole frame;
// - a Gouraud triangle (100, 100) red, (300, 100) green, (100, 300) blue;
// - a white sprite at alpha 0x40 blended (Cs - Cd) As + Cd over (400, 50)-(500, 150);
// - a white line from (50, 400) to (150, 400).
Packet scene() {
  Packet s;
  s.adWrites({{kFrame1, 0 | (10u << 16) | (std::uint64_t{GsPsm::CT32} << 24)},
              {kZbuf1, 300 | (std::uint64_t{GsPsm::Z32 & 0xF} << 24)},
              {kScissor1, 0 | (639ull << 16) | (0ull << 32) | (447ull << 48)},
              {kXyoffset1, 0},
              {kTest1, 1u << 17},
              {kAlpha1, 0x44},
              {kPrim, prim(6)},
              {kRgbaq, rgbaq(0x20, 0x40, 0x60, 0x80)},
              {kXyz2, at(0, 0)},
              {kXyz2, at(640, 448)},
              {kPrim, prim(3, IIP)},
              {kRgbaq, rgbaq(255, 0, 0, 0x80)},
              {kXyz2, at(100, 100)},
              {kRgbaq, rgbaq(0, 255, 0, 0x80)},
              {kXyz2, at(300, 100)},
              {kRgbaq, rgbaq(0, 0, 255, 0x80)},
              {kXyz2, at(100, 300)},
              {kPrim, prim(6, ABE)},
              {kRgbaq, rgbaq(0xFF, 0xFF, 0xFF, 0x40)},
              {kXyz2, at(400, 50)},
              {kXyz2, at(500, 150)},
              {kPrim, prim(1)},
              {kRgbaq, rgbaq(0xFF, 0xFF, 0xFF, 0x80)},
              {kXyz2, at(50, 400)},
              {kXyz2, at(150, 400)}});
  return s;
}

struct KeyPixel {
  const char* name;
  int x, y;
  Rgb rgb;
};
const KeyPixel kKeys[] = {
    {"background", 10, 10, {0x20, 0x40, 0x60}},
    // Weights 0.995, 0.0025, 0.0025 -> trunc(253.725), 0, 0.
    {"triangle corner", 100, 100, {253, 0, 0}},
    // Weights 0.5, 0.4975, 0.0025 -> trunc(127.5), trunc(126.8625), 0.
    {"triangle top edge", 199, 100, {127, 126, 0}},
    {"beyond the hypotenuse", 250, 250, {0x20, 0x40, 0x60}},
    // ((0xFF - Cd) * 0x40 >> 7) + Cd: 111 + 0x20, 95 + 0x40, 79 + 0x60.
    {"blended", 450, 100, {0x8F, 0x9F, 0xAF}},
    {"line", 100, 400, {0xFF, 0xFF, 0xFF}},
    {"below the line", 100, 401, {0x20, 0x40, 0x60}},
};

Rgb rgbAt(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
  const std::uint8_t* q = rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {q[0], q[1], q[2]};
}

TEST(WindowScene, AGifStreamDrawnByReferenceReachesTheWindow) {
  std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0);
  auto backend = std::make_unique<GSCpuBackend>();
  auto fe = std::make_unique<GsFrontEnd>();
  std::uint64_t privileged[GsPriv::WORDS] = {};
  fe->backend = backend.get();
  fe->bindMemory(vram.data(), kGsLocalMemorySize, privileged);
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  const Packet s = scene();
  fe->processGifPacket(s.data(), s.size());
  backend->finish();

  for (const KeyPixel& k : kKeys) {
    const std::uint32_t v = backend->readPixelRaw(GsPsm::CT32, 0, 10, k.x, k.y);
    EXPECT_EQ((Rgb{static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF)}),
              k.rgb)
        << "memory, " << k.name;
  }

  DisplayParams d;
  d.pmode = 1;
  d.dispfb1 = 0 | (10ull << 9) | (std::uint64_t{GsPsm::CT32} << 15);
  d.display1 = (639ull << 32) | (447ull << 44);
  const FrameImage f = backend->outputFrame(d);
  ASSERT_EQ(f.width, 640u);
  ASSERT_EQ(f.height, 448u);
  for (const KeyPixel& k : kKeys) EXPECT_EQ(rgbAt(f.rgba, 640, k.x, k.y), k.rgb) << "frame image, " << k.name;

  ZANT_REQUIRE_DISPLAY();
  std::string reason;
  ASSERT_TRUE(p::openWindow(640, 448, "reference scene", {.alwaysRun = true, .hidden = true}, &reason)) << reason;
  p::Texture texture = p::loadTexture(640, 448, f.rgba.data());
  p::beginDrawing();
  p::drawTexture(texture, {0, 0, 640, 448}, {0, 0, 640, 448});
  const std::vector<std::uint8_t> screen = p::readScreenPixels();
  p::endDrawing();
  const int width = p::renderWidth(), height = p::renderHeight();
  p::unloadTexture(texture);
  p::closeWindow();
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 448);
  ASSERT_EQ(screen.size(), 640u * 448u * 4u);
  for (const KeyPixel& k : kKeys) EXPECT_EQ(rgbAt(screen, width, k.x, k.y), k.rgb) << "window, " << k.name;
  EXPECT_TRUE(p::writePng("window-scene.png", screen.data(), 640 * 4, 640, 448));
}

}  // namespace
