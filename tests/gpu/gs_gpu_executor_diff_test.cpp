// The same replayed draws through the OpenGL executor (llvmpipe) and the
// Vulkan executor (lavapipe): the rows they land on and every pixel read back
// must agree (bilinear sampling within 1 per channel).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_renderer.h"
#include "gpu/gs_gpu_vulkan_executor.h"
#include "gpu/vulkan_device.h"
#include "platform/window.h"
#include "tests/platform/x_server.h"

namespace p = zant::platform;
using GSGpu::Op;

namespace {

// Small enough that ground() and texel() fill each byte without carrying into the next: x * 8
// reaches 248, y * 16 reaches 240 and u * 16 + v reaches 255.
constexpr int kW = 32, kH = 16, kTex = 16;
constexpr int kX0 = 4, kY0 = 2, kX1 = 28, kY1 = 13;  // the sprite: rows 2..12 only

// Colours change with x and y, so a misplaced row or column shows. Alpha lies on both sides of
// 0x80, so either destination alpha test finds pixels to accept and to refuse: (4, 2) holds alpha
// 48, (0, 8) holds 128.
uint32_t ground(int x, int y) {
  return uint32_t(x * 8) | uint32_t(y * 16) << 8 | uint32_t(255 - x * 8) << 16 | uint32_t((x * 4 + y * 16) & 0xFF) << 24;
}
uint32_t texel(int u, int v) {
  return uint32_t(u * 16 + v) | uint32_t(255 - v * 16) << 8 | uint32_t((u * 37 + v * 11) & 0xFF) << 16 |
         uint32_t((u * 16 + v * 8) & 0xFF) << 24;
}

// The scenes use designated initializers, which must follow declaration order, so moving a field
// breaks the lists below.
struct Scene {
  const char* name;
  uint8_t ate = 0, atst = 0, aref = 0, afail = 0;
  uint8_t abe = 0, a = 0, b = 0, c = 0, d = 0, fix = 0;
  uint8_t alpha = 0x40;
  uint8_t fge = 0, fog = 0;
  uint8_t tme = 0, tfx = 0, tcc = 0, linear = 0;
  uint8_t fba = 0, date = 0, datm = 0;
};

GSGpu::DrawRecord record(const Scene& s) {
  GSGpu::DrawRecord r;
  r.target = 1;
  r.ztst = 1;
  r.zmsk = 1;
  r.scissorX1 = kW - 1, r.scissorY1 = kH - 1;
  r.writeRgb = 1;
  r.writeAlpha = 1;
  r.ate = s.ate, r.atst = s.atst, r.aref = s.aref, r.afail = s.afail;
  r.abe = s.abe, r.blendA = s.a, r.blendB = s.b, r.blendC = s.c, r.blendD = s.d, r.fix = s.fix;
  // With c = 0 an alpha of 0xA0 sets this and 0x40 does not. With c = 1 or 2 the vertex alpha is
  // not the blend factor, so it stays clear.
  r.alphaOver128 = s.abe && (s.c == 0 || s.c == 3) && s.alpha > 0x80;
  r.fge = s.fge;
  r.fogR = 10, r.fogG = 220, r.fogB = 130;
  r.fba = s.fba;
  r.date = s.date, r.datm = s.datm;
  if (s.tme) {
    r.texture = 2;
    r.textureSource = 1;
    r.texWidth = r.texHeight = kTex;
    r.regionWidth = r.regionHeight = kTex;
    r.tfx = s.tfx, r.tcc = s.tcc;
    r.linearFilter = s.linear;
  }
  return r;
}

class ExecutorDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::zant::test::XServer::instance().available()) GTEST_SKIP() << "no X display";
    GSGpu::testing::reset();
    p::WindowFlags flags;
    flags.hidden = true;
    ASSERT_TRUE(p::openWindow(64, 64, "main", flags));
    ASSERT_TRUE(GSGpu::ensureSecondGlContext());
    std::string error;
    ASSERT_TRUE(device.createWithoutSurface(error)) << error;
    // makeVulkanExecutor takes no device, so the device has to be published before the Vulkan
    // renderer starts below.
    zant::video::publishVulkanDevice(&device);
    gl = GSGpu::Renderer::startWith([] { return std::make_unique<GSGpu::gl::GlExecutor>(); });
    vk = GSGpu::Renderer::startWith([] { return GSGpu::vulkan::makeVulkanExecutor(); });
  }
  void TearDown() override {
    // Both workers have to be finished before the device is withdrawn and destroyed and the window
    // closed.
    GSGpu::destroyRenderer(gl);
    GSGpu::destroyRenderer(vk);
    zant::video::publishVulkanDevice(nullptr);
    device.destroy();
    GSGpu::testing::reset();
    p::closeWindow();
  }

  // Surfaces 1 and 2 are defined and filled anew on each call, so a scene does not inherit pixels
  // from the one before it.
  static std::vector<uint8_t> replay(GSGpu::Renderer& r, const Scene& s) {
    GSGpu::Command& def = r.appendCommand(Op::DefineSurface);
    def.surface = 1, def.kind = GSGpu::kColourTarget, def.width = kW, def.height = kH;
    std::vector<uint8_t>& bytes = r.state().batch.bytes;
    // Taken before the bytes are pushed, so it marks where this picture starts in the batch's
    // shared byte pool.
    const uint64_t at = bytes.size();
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(ground(x, y) >> (8 * i)));
    GSGpu::Command& rows = r.appendCommand(Op::WriteColorRows);
    rows.surface = 1, rows.width = kW, rows.height = kH, rows.offset = at, rows.length = kW * kH * 4;
    GSGpu::Command& tex = r.appendCommand(Op::DefineSurface);
    tex.surface = 2, tex.kind = GSGpu::kTexture, tex.width = kTex, tex.height = kTex;
    std::vector<uint8_t> texels;
    for (int v = 0; v < kTex; ++v)
      for (int u = 0; u < kTex; ++u)
        for (int i = 0; i < 4; ++i) texels.push_back(uint8_t(texel(u, v) >> (8 * i)));
    r.uploadSurface(2, kTex, kTex, texels.data());
    const float xs[] = {kX0, kX1, kX0, kX1, kX1, kX0}, ys[] = {kY0, kY0, kY1, kY0, kY1, kY1};
    std::vector<GSGpu::Vertex> v;
    // Texture steps of 0.6 and 0.7 texel per pixel put samples between texel centres, which gives
    // the linear filter something to mix. The far corner reaches (14.4, 7.7), still inside the 16
    // x 16 texture.
    for (int i = 0; i < 6; ++i)
      v.push_back({xs[i], ys[i], 0, (xs[i] - kX0) * 0.6f, (ys[i] - kY0) * 0.7f, 1, 200, 100, 50, s.alpha,
                   float(s.fog)});
    const uint64_t first = r.state().batch.vertices.size();
    r.appendVertices(v.data(), v.size());
    r.state().batch.draws.push_back(record(s));
    GSGpu::Command& draw = r.appendCommand(Op::Draw);
    draw.offset = first, draw.length = 6, draw.drawIndex = uint32_t(r.state().batch.draws.size() - 1);
    draw.x = kX0, draw.y = kY0, draw.width = kX1 - kX0, draw.height = kY1 - kY0;
    // The request hands over the batch built so far, so no submitBatch is needed before waiting.
    auto back = r.requestReadBack(1, 0, 0, kW, kH);
    back->wait();
    EXPECT_TRUE(back->ok);
    return back->bytes;
  }

  zant::video::VulkanDevice device;
  std::unique_ptr<GSGpu::Renderer> gl, vk;
};

TEST_F(ExecutorDiff, TheReplayedDrawsAgreeRowForRowAndPixelForPixel) {
  std::vector<Scene> scenes = {{.name = "plain"}, {.name = "fog", .fge = 1, .fog = 90}, {.name = "fba", .fba = 1}};
  // The vertex alpha equals the reference, the case where a strict comparison and its or-equal
  // partner give opposite answers.
  for (uint8_t atst = 0; atst < 8; ++atst)
    for (uint8_t afail = 0; afail < 4; ++afail)
      scenes.push_back({.name = "alpha test", .ate = 1, .atst = atst, .aref = 0x50, .afail = afail, .alpha = 0x50});
  // b is the next code after a (0 with 1, 1 with 2, 2 with 0), so the two inputs of the
  // subtraction differ.
  for (uint8_t a = 0; a < 3; ++a)
    for (uint8_t c = 0; c < 3; ++c)
      for (uint8_t alpha : {uint8_t(0x40), uint8_t(0xA0)})
        scenes.push_back({.name = "blend", .abe = 1, .a = a, .b = uint8_t((a + 1) % 3), .c = c, .d = 1, .fix = 0x50,
                          .alpha = alpha});
  for (uint8_t tfx = 0; tfx < 4; ++tfx)
    for (uint8_t tcc = 0; tcc < 2; ++tcc)
      for (uint8_t linear = 0; linear < 2; ++linear)
        scenes.push_back({.name = "texture", .alpha = 0x60, .tme = 1, .tfx = tfx, .tcc = tcc, .linear = linear});
  for (uint8_t datm = 0; datm < 2; ++datm) scenes.push_back({.name = "destination alpha test", .date = 1, .datm = datm});
  for (size_t i = 0; i < scenes.size(); ++i) {
    const Scene& s = scenes[i];
    SCOPED_TRACE(std::string(s.name) + " #" + std::to_string(i));
    const std::vector<uint8_t> a = replay(*gl, s), b = replay(*vk, s);
    ASSERT_EQ(a.size(), size_t(kW * kH * 4));
    ASSERT_EQ(b.size(), a.size());
    const int slack = s.linear ? 1 : 0;
    int largest = 0, drawnRows = 0;
    for (int y = 0; y < kH; ++y) {
      bool changed = false;
      for (int x = 0; x < kW; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          const size_t at = (size_t(y) * kW + size_t(x)) * 4 + size_t(ch);
          largest = std::max(largest, std::abs(int(a[at]) - int(b[at])));
          // Change is measured on the Vulkan bytes; the largest difference ties the OpenGL ones to
          // them.
          changed |= b[at] != uint8_t(ground(x, y) >> (8 * ch));
        }
      drawnRows += changed;
      // Rows outside the sprite keep the ground in both.
      if (y < kY0 || y >= kY1) {
        EXPECT_FALSE(changed) << "row " << y;
      }
    }
    EXPECT_LE(largest, slack);
    // Textured and fogged scenes have to change all 11 sprite rows. The others are not held to
    // this, because an alpha or destination alpha test may reject whole rows.
    if (s.tme || s.fge) {
      EXPECT_EQ(drawnRows, kY1 - kY0);
    }
  }
}

}  // namespace
