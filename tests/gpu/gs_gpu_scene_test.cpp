// GIF scenes drawn through the GPU bridge and the OpenGL executor on
// llvmpipe ("gpu" and "hybrid") against the software renderer on the same
// packets: after a sync reads everything back, local memory matches the
// software picture exactly or within the slack each kind of draw allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_present.h"
#include "gs/gs_cpu_backend.h"
#include "gs/gs_front_end.h"
#include "gs/gs_gpu_bridge.h"
#include "gs/gs_settings.h"
#include "platform/window.h"
#include "runtime/settings.h"
#include "tests/gs/gif_harness.h"
#include "tests/platform/x_server.h"

using namespace gstest;

namespace {

namespace p = zant::platform;

// Registers keep their value until written again. A write to kXyz2 or kXyzf2 completes a vertex
// with the colour and texture coordinate set last, so those have to come before it in a list.
constexpr std::uint8_t kPrim = 0x00, kRgbaq = 0x01, kUv = 0x03, kXyz2 = 0x05, kXyzf2 = 0x04, kTex0 = 0x06,
                       kClamp1 = 0x08, kTex1 = 0x14, kXyoffset1 = 0x18, kTexa = 0x3B, kFogcol = 0x3D,
                       kScissor1 = 0x40, kAlpha1 = 0x42, kTest1 = 0x47, kFrame1 = 0x4C, kZbuf1 = 0x4E,
                       kBitbltbuf = 0x50, kTrxpos = 0x51, kTrxreg = 0x52, kTrxdir = 0x53;
// The frame's size in pixels; 640 is the frame width of 10 in units of 64, the 10 passed to the
// pixel readers.
constexpr int kW = 640, kH = 448;

// Each component has to fit in 8 bits or it spills into the next. The upper half holds Q as the
// float 1.0. begin()'s colour packs to 0x80604020 in the lower half, the value the triangle test
// looks for as background.
std::uint64_t rgbaq(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | std::uint64_t{a} << 24 | std::uint64_t{floatBits(1.0f)} << 32;
}
// Positions have four fraction bits, so pixel 640 is stored as 10240. The scenes set the offset to
// 0, which makes these frame coordinates directly.
std::uint64_t at(std::uint32_t x, std::uint32_t y, std::uint32_t z = 0) { return xyz(x * 16, y * 16, z); }
// fbp counts pages and fbw units of 64 pixels. The write mask in the upper half stays 0, so every
// bit of a pixel can be written.
std::uint64_t frame(std::uint32_t fbp, std::uint32_t fbw, std::uint8_t psm) {
  return fbp | std::uint64_t{fbw} << 16 | std::uint64_t{psm} << 24;
}
std::uint64_t uv(std::uint32_t u, std::uint32_t v) { return (u * 16) | std::uint64_t{v * 16} << 16; }

// The frame set-up every scene starts with: CT32 at page 0, 640 wide, depth
// not used, a background.
Packet begin() {
  Packet s;
  // Depth is masked by bit 32 of ZBUF and its test set to ALWAYS, so the picture depends on
  // drawing order alone. The scissor's corners are inclusive while a sprite stops short of its
  // second corner, which is why 639 and 447 go with a sprite to 640, 448.
  s.adWrites({{kFrame1, frame(0, 10, GsPsm::CT32)},
              {kZbuf1, 300 | std::uint64_t{0} << 24 | std::uint64_t{1} << 32},
              {kScissor1, 0 | (639ull << 16) | (447ull << 48)},
              {kXyoffset1, 0},
              {kTest1, 1u << 17},
              {kPrim, prim(6)},
              {kRgbaq, rgbaq(0x20, 0x40, 0x60, 0x80)},
              {kXyz2, at(0, 0)},
              {kXyz2, at(640, 448)}});
  return s;
}

// An image of w x h CT32 texels at block `base`, every texel its own.
void uploadTexture(Packet& s, std::uint32_t base, std::uint32_t bw, int w, int h) {
  // The write to TRXDIR starts the transfer, so the buffer, position and size have to be set
  // before it, and the image data has to follow.
  s.adWrites({{kBitbltbuf, std::uint64_t{base} << 32 | std::uint64_t{bw} << 48},
              {kTrxpos, 0},
              {kTrxreg, std::uint64_t(w) | std::uint64_t(h) << 32},
              {kTrxdir, 0}});
  std::vector<std::uint8_t> data;
  // Texel (1, 2) gets the bytes 9, 245, 25, 32. Sums wrap at 256, but green still tells the row
  // and red then the column, for sizes up to 256, because 5 and 7 are odd. A texel fetched from
  // the wrong place therefore changes the colour.
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      data.push_back(static_cast<std::uint8_t>(u * 7 + v));
      data.push_back(static_cast<std::uint8_t>(255 - v * 5));
      data.push_back(static_cast<std::uint8_t>(u * 3 + v * 11));
      data.push_back(static_cast<std::uint8_t>((u * 16 + v * 8) & 0xFF));
    }
  s.image(data);
}

// tw and th are powers of two: 6 means 64 texels. th starts at bit 30 and crosses into the upper
// half, so it has to be widened before the shift.
std::uint64_t tex0(std::uint32_t tbp0, std::uint32_t tbw, std::uint8_t psm, int tw, int th, int tcc, int tfx) {
  return tbp0 | std::uint64_t{tbw} << 14 | std::uint64_t{psm} << 20 | std::uint64_t(tw) << 26 |
         std::uint64_t(th) << 30 | std::uint64_t(tcc) << 34 | std::uint64_t(tfx) << 35;
}

struct Outcome {
  int differing = 0;
  int largest = 0;
  // Indexed y * kW + x, with 0 where both pictures agree.
  std::vector<int> perPixel;  // largest channel difference per pixel
};

// Takes the worst of the four bytes, alpha included: 0x80604020 against 0x80624120 gives 2. The
// bytes become int before the subtraction, since an unsigned difference would wrap.
int channelDistance(std::uint32_t a, std::uint32_t b) {
  int d = 0;
  for (int i = 0; i < 32; i += 8) d = std::max(d, std::abs(int((a >> i) & 0xFF) - int((b >> i) & 0xFF)));
  return d;
}

class GpuScenes : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs, so
  // it has to cope with a window that was never opened.
  void SetUp() override {
    if (!::zant::test::XServer::instance().available()) GTEST_SKIP() << "no X display";
    GSGpu::testing::reset();
    p::WindowFlags flags;
    flags.hidden = true;
    ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
    ASSERT_TRUE(GSGpu::ensureSecondGlContext());
  }
  // Puts back all the state shared across tests, so no renderer or scale set by one scene reaches
  // the next. The GPU state is reset while the window is still open.
  void TearDown() override {
    gsPublishLocalMemory(nullptr);
    zant::settings::testing::reset();
    gs_settings::testing::reset();
    GSGpu::testing::reset();
    p::closeWindow();
  }

  // The packets through a front end and a back end over its own memory,
  // drawn with the renderer setting given ("" for software), then synced.
  std::vector<std::uint8_t> draw(const Packet& s, const char* renderer, GSCpuBackend::DispatchActivity* seen = nullptr,
                                 std::uint64_t* shufflePieces = nullptr) {
    zant::settings::set("display.renderer", renderer);
    // Reset after the setting is changed, so the back end made below doesn't work with a value
    // held from the previous run.
    gs_settings::testing::reset();
    // Each run has its own zeroed memory, so the software and GPU runs start alike and can't see
    // each other's pictures.
    std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0);
    std::uint64_t privileged[GsPriv::WORDS] = {};
    auto backend = std::make_unique<GSCpuBackend>();
    auto fe = std::make_unique<GsFrontEnd>();
    fe->backend = backend.get();
    fe->bindMemory(vram.data(), kGsLocalMemorySize, privileged);
    gsPublishLocalMemory(*renderer ? vram.data() : nullptr);
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    fe->processGifPacket(s.data(), s.size());
    // Has to come before the memory is looked at: until the sync, the GPU's picture need not be in
    // vram.
    backend->sync(4);
    if (*renderer) {
      // Without this check, a run that fell back to software would compare software with itself
      // and pass.
      EXPECT_NE(backend->gpuBridgeIfMade(), nullptr) << renderer;
      if (shufflePieces && backend->gpuBridgeIfMade()) *shufflePieces = backend->gpuBridgeIfMade()->counters().shufflePieces;
    }
    if (seen) *seen = backend->dispatchActivity();
    // The back end goes first, while the memory it was attached to is still there and published;
    // its counters had to be read before this.
    backend.reset();
    gsPublishLocalMemory(nullptr);
    return vram;
  }

  // Draws the packets twice, in software and then with the given renderer, and compares the whole
  // frame at page 0. Scenes with another frame address, such as the shuffle, need their own loop.
  Outcome compare(const Packet& s, const char* renderer, std::uint8_t psm = GsPsm::CT32) {
    const std::vector<std::uint8_t> cpu = draw(s, "");
    const std::vector<std::uint8_t> gpu = draw(s, renderer);
    const GsPixelReader read = gsPixelReader(psm);
    Outcome o;
    o.perPixel.assign(std::size_t(kW) * kH, 0);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const int d = channelDistance(read(cpu.data(), 0, 10, x, y), read(gpu.data(), 0, 10, x, y));
        o.perPixel[std::size_t(y) * kW + x] = d;
        o.differing += d != 0;
        o.largest = std::max(o.largest, d);
      }
    // Printed on success too, so the slack a scene really uses can be seen beside the bound it is
    // held to.
    std::printf("%s: %d pixels differ, largest difference %d\n", renderer, o.differing, o.largest);
    return o;
  }
};

TEST_F(GpuScenes, UntexturedAndNearestSampledSpritesAreExact) {
  Packet s = begin();
  // Block 0x3000 is page 384. The frame takes 10 x 14 = 140 pages from page 0, so the upload
  // doesn't touch it.
  uploadTexture(s, 0x3000, 1, 64, 64);
  // Both textured sprites cover as many pixels as texels, 64 by 64 and 48 by 56, so nearest
  // sampling never has to choose between two. In MODULATE 0x80 leaves a channel as it is, 0x40
  // halves it and 0xC0 takes it to 1.5 times, up to 255.
  s.adWrites({{kPrim, prim(6)},
              {kRgbaq, rgbaq(200, 10, 90, 0x70)},
              {kXyz2, at(16, 16)},
              {kXyz2, at(300, 200)},
              {kRgbaq, rgbaq(5, 250, 60, 0x90)},
              {kXyz2, at(100, 150)},
              {kXyz2, at(130, 420)},
              {kTex0, tex0(0x3000, 1, GsPsm::CT32, 6, 6, 1, 1)},
              {kTex1, 0},
              {kPrim, prim(6, TME | FST)},
              {kUv, uv(0, 0)},
              {kXyz2, at(400, 40)},
              {kUv, uv(64, 64)},
              {kXyz2, at(464, 104)},
              // MODULATE with the vertex colour, one texel per pixel.
              {kTex0, tex0(0x3000, 1, GsPsm::CT32, 6, 6, 1, 0)},
              {kRgbaq, rgbaq(0x40, 0x80, 0xC0, 0x80)},
              {kUv, uv(8, 4)},
              {kXyz2, at(500, 300)},
              {kUv, uv(56, 60)},
              {kXyz2, at(548, 356)}});
  for (const char* renderer : {"gpu", "hybrid"}) {
    const Outcome o = compare(s, renderer);
    EXPECT_EQ(o.differing, 0) << renderer;
  }
}

TEST_F(GpuScenes, FlatAxisAlignedLinesAtOneDepthAndFogAreExact) {
  Packet s = begin();
  // The fog value sits in the top 8 bits of the position and is the same at both ends, as the
  // colour is, so nothing is interpolated that could round differently. The fogged sprite sets no
  // colour and takes the red left by the line before it.
  s.adWrites({{kFogcol, 0x10C8E6},
              {kPrim, prim(1)},
              {kRgbaq, rgbaq(0xFF, 0xFF, 0xFF, 0x80)},
              {kXyz2, at(50, 400)},
              {kXyz2, at(150, 400)},
              {kRgbaq, rgbaq(0x10, 0x90, 0x30, 0x80)},
              {kXyz2, at(200, 20)},
              {kXyz2, at(200, 220)},
              {kPrim, prim(1, FGE)},
              {kRgbaq, rgbaq(0xF0, 0x20, 0x20, 0x80)},
              {kXyzf2, at(300, 300) | std::uint64_t{90} << 56},
              {kXyzf2, at(500, 300) | std::uint64_t{90} << 56},
              {kPrim, prim(6, FGE)},
              {kXyzf2, at(20, 20) | std::uint64_t{140} << 56},
              {kXyzf2, at(60, 60) | std::uint64_t{140} << 56}});
  for (const char* renderer : {"gpu", "hybrid"}) {
    const Outcome o = compare(s, renderer);
    EXPECT_EQ(o.differing, 0) << renderer;
  }
}

TEST_F(GpuScenes, BlendedAndBilinearSpritesAreWithinOne) {
  Packet s = begin();
  uploadTexture(s, 0x3000, 1, 64, 64);
  // An alpha of 0x40 is half, so white over the background's red 0x20 gives 32 + 223 / 2 = 143.5,
  // where the renderers may round apart. The textured sprite stretches 32 texels over 128 pixels,
  // so most samples are a weighted mix of neighbours.
  s.adWrites({{kAlpha1, 0x44},  // (Cs - Cd) x As + Cd
              {kPrim, prim(6, ABE)},
              {kRgbaq, rgbaq(0xFF, 0xFF, 0xFF, 0x40)},
              {kXyz2, at(400, 50)},
              {kXyz2, at(500, 150)},
              // Source alpha above 0x80, with no sum past 255.
              {kRgbaq, rgbaq(0x10, 0x90, 0x70, 0xA0)},
              {kXyz2, at(420, 100)},
              {kXyz2, at(600, 300)},
              {kTex0, tex0(0x3000, 1, GsPsm::CT32, 6, 6, 1, 1)},
              {kTex1, 1u << 5 | 1u << 6},  // linear both ways
              {kClamp1, 1 | 1u << 2},      // clamp
              {kPrim, prim(6, TME | FST)},
              {kUv, uv(0, 0)},
              {kXyz2, at(40, 200)},
              {kUv, uv(32, 32)},
              {kXyz2, at(168, 328)}});
  for (const char* renderer : {"gpu", "hybrid"}) {
    const Outcome o = compare(s, renderer);
    // Only the size of a difference is limited, not how many pixels have one.
    EXPECT_LE(o.largest, 1) << renderer;
  }
}

TEST_F(GpuScenes, GouraudLinesStayWithinTheirInterpolationBound) {
  Packet s = begin();
  // Horizontal from (50, 100), 101 pixels, red 0 -> 200; vertical 41 pixels.
  s.adWrites({{kPrim, prim(1, IIP)},
              {kRgbaq, rgbaq(0, 10, 20, 0x80)},
              {kXyz2, at(50, 100)},
              {kRgbaq, rgbaq(200, 10, 20, 0x80)},
              {kXyz2, at(150, 100)},
              {kRgbaq, rgbaq(30, 0, 250, 0x80)},
              {kXyz2, at(300, 40)},
              {kRgbaq, rgbaq(30, 160, 0, 0x80)},
              {kXyz2, at(300, 80)}});
  // |c1 - c0| / (2 (n + 1)) + 1 for n + 1 pixels: 200 / 202 + 1 and 250 / 82 + 1.
  const int bound = int(250.0 / 82.0 + 1.0);
  for (const char* renderer : {"gpu", "hybrid"}) {
    // One bound, 4, holds for the whole picture. It comes from the shorter line with the steeper
    // blue ramp, so it is looser than the red line's own 1.99.
    const Outcome o = compare(s, renderer);
    EXPECT_LE(o.largest, bound) << renderer;
  }
}

TEST_F(GpuScenes, TrianglesDifferOnlyOnTheirEdges) {
  Packet s = begin();
  // The second triangle's corners lie between pixels, in sixteenths, so its slanted edges test
  // which pixels count as covered at uneven positions.
  s.adWrites({{kPrim, prim(3, IIP)},
              {kRgbaq, rgbaq(255, 0, 0, 0x80)},
              {kXyz2, at(100, 100)},
              {kRgbaq, rgbaq(0, 255, 0, 0x80)},
              {kXyz2, at(300, 100)},
              {kRgbaq, rgbaq(0, 0, 255, 0x80)},
              {kXyz2, at(100, 300)},
              {kPrim, prim(3)},
              {kRgbaq, rgbaq(240, 240, 10, 0x80)},
              {kXyz2, xyz(400 * 16 + 5, 200 * 16 + 3, 0)},
              {kXyz2, xyz(600 * 16 + 11, 260 * 16 + 9, 0)},
              {kXyz2, xyz(450 * 16 + 7, 430 * 16 + 1, 0)}});
  // Pixels that differ by more than 1 must lie next to the background (an
  // edge); their count stays under the baseline (llvmpipe: none differ).
  constexpr int kBaseline = 64;
  for (const char* renderer : {"gpu", "hybrid"}) {
    const std::vector<std::uint8_t> cpu = draw(s, "");
    const std::vector<std::uint8_t> gpu = draw(s, renderer);
    const GsPixelReader read = gsPixelReader(GsPsm::CT32);
    int differing = 0, inside = 0;
    // The outermost pixels are left out so that the 3 x 3 look around each pixel stays inside the
    // frame.
    for (int y = 1; y < kH - 1; ++y)
      for (int x = 1; x < kW - 1; ++x) {
        const std::uint32_t c = read(cpu.data(), 0, 10, x, y);
        if (channelDistance(c, read(gpu.data(), 0, 10, x, y)) <= 1) continue;
        ++differing;
        // Gouraud colour steps between neighbours are small inside; an edge
        // meets the background colour.
        bool edge = false;
        // The pixel itself counts too, so one the software left as background and the GPU covered
        // is an edge. The background can't turn up inside the shaded triangle: its colour channels
        // add up to 255 there, against 0x20 + 0x40 + 0x60 = 192.
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            edge = edge || read(cpu.data(), 0, 10, x + dx, y + dy) == 0x80604020u;
        inside += !edge;
      }
    std::printf("%s: %d triangle pixels differ, %d of them away from an edge\n", renderer, differing, inside);
    EXPECT_EQ(inside, 0) << renderer;
    EXPECT_LE(differing, kBaseline) << renderer;
  }
}

TEST_F(GpuScenes, ChannelShufflesAreExact) {
  // A CT16 texture at page 200 (640 wide) moved into a CT16 frame at page 100:
  // the GPU draws it as 32-bit pieces that copy halves.
  Packet s;
  // begin() is not used, since its frame is CT32 at page 0 and this scene needs CT16. Addresses
  // here are in blocks, 32 to a page, while FRAME below counts pages.
  s.adWrites({{kBitbltbuf, std::uint64_t{200 * 32} << 32 | std::uint64_t{10} << 48 | std::uint64_t{GsPsm::CT16} << 56},
              {kTrxpos, 0},
              {kTrxreg, std::uint64_t(128) | std::uint64_t(64) << 32},
              {kTrxdir, 0}});
  std::vector<std::uint8_t> data;
  // Two bytes a pixel. The low byte differs across all 128 pixels of a row, so a swapped or
  // shifted column shows.
  for (int i = 0; i < 128 * 64; ++i) {
    data.push_back(static_cast<std::uint8_t>(i * 37));
    data.push_back(static_cast<std::uint8_t>(i * 11 + 3));
  }
  s.image(data);
  // TEXA makes the one alpha bit 0x80 or 0, whose top bit is what a CT16 frame stores, so the bit
  // survives the copy. With DECAL and one texel per pixel the destination should match the source
  // bit for bit.
  s.adWrites({{kFrame1, frame(100, 10, GsPsm::CT16)},
              {kZbuf1, 300 | std::uint64_t{1} << 32},
              {kScissor1, 0 | (639ull << 16) | (447ull << 48)},
              {kXyoffset1, 0},
              {kTest1, 1u << 17},
              {kTexa, 0x80ull << 32},
              {kTex0, tex0(200 * 32, 10, GsPsm::CT16, 10, 9, 1, 1)},
              {kTex1, 0},
              {kPrim, prim(6, TME | FST)},
              {kRgbaq, rgbaq(0x80, 0x80, 0x80, 0x80)},
              {kUv, uv(0, 0)},
              {kXyz2, at(0, 0)},
              {kUv, uv(128, 64)},
              {kXyz2, at(128, 64)}});
  const std::vector<std::uint8_t> cpu = draw(s, "");
  std::uint64_t pieces = 0;
  const std::vector<std::uint8_t> gpu = draw(s, "gpu", nullptr, &pieces);
  // Matching pictures alone would not show that the draw went through the shuffle path; this count
  // does.
  EXPECT_GT(pieces, 0u);
  const GsPixelReader read = gsPixelReader(GsPsm::CT16);
  int differing = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 128; ++x)
      differing += read(cpu.data(), 100 * 32, 10, x, y) != read(gpu.data(), 100 * 32, 10, x, y);
  std::printf("shuffle: %llu pieces, %d pixels differ\n", static_cast<unsigned long long>(pieces), differing);
  EXPECT_EQ(differing, 0);
}

TEST_F(GpuScenes, TheDisplayedSurfaceIsPresentedAtTheResolutionScale) {
  for (const char* scale : {"1", "2"}) {
    zant::settings::set("display.resolution", scale);
    zant::settings::set("display.renderer", "gpu");
    gs_settings::testing::reset();
    // Reads a single digit, so a scale of 10 or more would need real parsing.
    const std::uint32_t n = static_cast<std::uint32_t>(scale[0] - '0');
    // Set up by hand rather than through draw(), because the back end has to be alive when
    // outputFrame() is called.
    std::vector<std::uint8_t> vram(kGsLocalMemorySize, 0);
    std::uint64_t privileged[GsPriv::WORDS] = {};
    auto backend = std::make_unique<GSCpuBackend>();
    auto fe = std::make_unique<GsFrontEnd>();
    fe->backend = backend.get();
    fe->bindMemory(vram.data(), kGsLocalMemorySize, privileged);
    gsPublishLocalMemory(vram.data());
    backend->attachMemory(vram.data(), kGsLocalMemorySize);
    const Packet s = begin();
    fe->processGifPacket(s.data(), s.size());
    backend->finish();
    DisplayParams d;
    // Turns on the first display circuit only. It reads the frame begin() filled, and the display
    // size is stored less one, hence 639 and 447.
    d.pmode = 1;
    d.dispfb1 = 0 | (10ull << 9) | (std::uint64_t{GsPsm::CT32} << 15);
    d.display1 = (639ull << 32) | (447ull << 44);
    // Taken before the output, so the later check shows that this call presented a new frame and
    // not one left by the previous scale.
    const std::uint64_t before = GSGpu::presentedFrame().sequence;
    const FrameImage f = backend->outputFrame(d);
    // Width and height describe the scaled picture while rgba holds a single white pixel, so the
    // buffer must not be indexed by them.
    EXPECT_EQ(f.width, 640 * n) << scale;
    EXPECT_EQ(f.height, 448 * n) << scale;
    EXPECT_EQ(f.rgba, std::vector<std::uint8_t>(4, 0xFF)) << scale;  // the picture is on the GPU
    const GSGpu::PresentedFrame shown = GSGpu::presentedFrame();
    EXPECT_GT(shown.sequence, before);
    EXPECT_EQ(shown.width, int(640 * n));
    EXPECT_EQ(shown.height, int(448 * n));
    backend.reset();
    gsPublishLocalMemory(nullptr);
  }
}

}  // namespace
